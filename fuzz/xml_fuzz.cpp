// Fuzzes the event parser in both modes, the extractors built on it and the
// reference decoder: every value span must lie inside the document at its
// position, and decoding never makes a text longer.
#include <vorn.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

struct bounds {
	const char *doc;
	size_t len;
};

void check_event(void *ctx, int flags, const char *dir, const char *attr, const char *val,
	size_t len, size_t pos)
{
	auto *b = static_cast<bounds *>(ctx);
	if (val) {
		if (val < b->doc || pos > b->len || len > b->len - pos || val != b->doc + pos)
			__builtin_trap();
	} else if (len || pos) {
		__builtin_trap();
	}
	if (flags & (VORN_XML_FLAG_ATTRIBUTE | VORN_XML_FLAG_CLOSE | VORN_XML_FLAG_END)) {
		// Paths are cut at 255 characters; only HTML close-tag names are whole.
		if (!dir || (!(flags & VORN_XML_FLAG_END) && std::strlen(dir) > 255))
			__builtin_trap();
	}
	if ((flags & VORN_XML_FLAG_ATTRIBUTE) && (!attr || std::strlen(attr) > 255))
		__builtin_trap();
}

void check_spans(vorn_vector *v, const bounds &b)
{
	for (int i = 0; i < vorn_vector_size(v); i++) {
		auto *s = static_cast<vorn_string *>(vorn_vector_get(v, i));
		if (s->p < b.doc || s->p + s->len > b.doc + b.len)
			__builtin_trap();
	}
	vorn_vector_free(&v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	bounds b{text.c_str(), std::strlen(text.c_str())};
	vorn_xml_parse_buffer(b.doc, check_event, &b, 0);
	vorn_html_parse_buffer(b.doc, check_event, &b, 0);

	vorn_vector *urls = nullptr, *maps = nullptr;
	vorn_atom_get_urls_inline(b.doc, &urls);
	check_spans(urls, b);
	vorn_rss_get_urls_inline(b.doc, &urls);
	check_spans(urls, b);
	vorn_sitemap_get_urls_inline(b.doc, &urls, &maps);
	check_spans(urls, b);
	check_spans(maps, b);

	std::string copy = b.doc;
	size_t before = copy.size();
	vorn_xml_decode_entities_inline(copy.data());
	if (std::strlen(copy.c_str()) > before)
		__builtin_trap();
	return 0;
}
