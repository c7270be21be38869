// URLs of Atom and RSS feeds and of XML sitemaps and sitemap indexes, as spans of
// the document.
#include "scan/internal.h"

#include <cstring>
#include <initializer_list>

namespace {

using vorn::detail::trim_blanks;

// Appends the trimmed value as a new span record, creating the vector on the first
// one; a value that cannot be stored is dropped.
void add_span(vorn_vector **urls, const char *val, size_t len) noexcept
{
	if (!val || !len)
		return;
	if (!*urls && !(*urls = vorn_vector_create(32, nullptr)))
		return;
	auto *span = static_cast<vorn_string *>(vorn_malloc_fn(sizeof(vorn_string)));
	if (!span)
		return;
	*span = trim_blanks(val, len);
	if (vorn_vector_add(*urls, span) < 0)
		vorn_free(span);
}

bool is_one_of(const char *name, std::initializer_list<const char *> names) noexcept
{
	for (const char *n : names)
		if (!vorn_strcasecmp_ascii(name, n))
			return true;
	return false;
}

// Namespace declarations name URLs too: xmlns and every xmlns:prefix.
bool is_url_attribute(const char *attr, std::initializer_list<const char *> names) noexcept
{
	return is_one_of(attr, names) || !vorn_strncasecmp_ascii(attr, "xmlns:", 6);
}

// The element of a path: what follows its last '/'; NULL for a path without one.
const char *element_name(const char *dir) noexcept
{
	const char *slash = dir ? std::strrchr(dir, '/') : nullptr;
	return slash ? slash + 1 : nullptr;
}

void atom_get_url_cb(void *ctx, int flags, const char *dir, const char *attr, const char *val,
	size_t len, size_t)
{
	auto **urls = static_cast<vorn_vector **>(ctx);
	if (flags & VORN_XML_FLAG_ATTRIBUTE) {
		if (is_url_attribute(attr, {"href", "uri", "src", "scheme", "xmlns"}))
			add_span(urls, val, len);
	} else if (flags & VORN_XML_FLAG_CONTENT) {
		const char *name = element_name(dir);
		if (name && is_one_of(name, {"icon", "id", "logo"}))
			add_span(urls, val, len);
	}
}

void rss_parse_callback(void *ctx, int flags, const char *dir, const char *attr, const char *val,
	size_t len, size_t)
{
	auto **urls = static_cast<vorn_vector **>(ctx);
	if (flags & VORN_XML_FLAG_ATTRIBUTE) {
		if (is_url_attribute(attr, {"url", "href", "src", "domain", "xmlns"}))
			add_span(urls, val, len);
	} else if (flags & VORN_XML_FLAG_CONTENT) {
		const char *name = element_name(dir);
		if (name && is_one_of(name, {"guid", "link", "comments", "docs"}))
			add_span(urls, val, len);
	}
}

struct sitemap_context {
	vorn_vector *sitemap_urls;
	vorn_vector *urls;
};

void sitemap_url_callback(void *ctx, int flags, const char *dir, const char *, const char *val,
	size_t len, size_t)
{
	auto *c = static_cast<sitemap_context *>(ctx);
	if (!(flags & VORN_XML_FLAG_CONTENT))
		return;
	if (!vorn_strcasecmp_ascii(dir, "/sitemapindex/sitemap/loc"))
		add_span(&c->sitemap_urls, val, len);
	else if (!vorn_strcasecmp_ascii(dir, "/urlset/url/loc"))
		add_span(&c->urls, val, len);
}

// Hands the vector over, or releases it when the caller did not ask for it.
void hand_over(vorn_vector *v, vorn_vector **out) noexcept
{
	if (out)
		*out = v;
	else
		vorn_vector_free(&v);
}

} // namespace

extern "C" {

VORN_API void vorn_atom_get_urls_inline(const char *data, vorn_vector **urls)
{
	vorn_vector *found = nullptr;
	(void)vorn_xml_parse_buffer(data, atom_get_url_cb, &found, 0);
	hand_over(found, urls);
}

VORN_API void vorn_rss_get_urls_inline(const char *data, vorn_vector **urls)
{
	vorn_vector *found = nullptr;
	(void)vorn_xml_parse_buffer(data, rss_parse_callback, &found, 0);
	hand_over(found, urls);
}

VORN_API void vorn_sitemap_get_urls_inline(const char *data, vorn_vector **urls,
	vorn_vector **sitemap_urls)
{
	sitemap_context ctx{};
	(void)vorn_xml_parse_buffer(data, sitemap_url_callback, &ctx, 0);
	hand_over(ctx.urls, urls);
	hand_over(ctx.sitemap_urls, sitemap_urls);
}

} // extern "C"
