// Fuzzes the HTML link extractor, with and without the caller's tag lists: every
// span it returns must lie inside the document, and the record's texts must be
// terminated within their fields.
#include <vorn.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Orders tags by name, then by attribute, both without regard to ASCII case, so "A" with "HREF"
// equals "a" with "href".
int compare_tags(const void *a, const void *b)
{
	auto *x = static_cast<const vorn_html_tag *>(a);
	auto *y = static_cast<const vorn_html_tag *>(b);
	if (int r = vorn_strcasecmp_ascii(x->name, y->name))
		return r;
	// A tag without an attribute sorts before one of the same name that has one; two without are
	// equal.
	if (!x->attribute || !y->attribute)
		return x->attribute == y->attribute ? 0 : x->attribute ? 1 : -1;
	return vorn_strcasecmp_ascii(x->attribute, y->attribute);
}

void check_span(const vorn_string &s, const char *doc, size_t len)
{
	// Testing s.len > len first keeps len - s.len from wrapping. In a 10-byte document a 4-byte
	// span may start at offset 6 at the latest.
	if (s.p && (s.p < doc || s.len > len || s.p - doc > static_cast<ptrdiff_t>(len - s.len)))
		__builtin_trap();
	if (!s.p && s.len)
		__builtin_trap();
}

void check(const char *doc, size_t len, vorn_vector *additional, vorn_vector *ignore)
{
	vorn_html_parsed_result *res = vorn_html_get_urls_inline(doc, additional, ignore);
	if (!res)
		return;
	for (int i = 0; i < vorn_vector_size(res->uris); i++) {
		auto *u = static_cast<vorn_html_parsed_url *>(vorn_vector_get(res->uris, i));
		// The search stops at the field's size, where strlen would run past an unterminated text.
		if (!u->url.p || !memchr(u->attr, 0, sizeof(u->attr)) || !memchr(u->tag, 0, sizeof(u->tag)))
			__builtin_trap();
		check_span(u->url, doc, len);
		check_span(u->download, doc, len);
	}
	check_span(res->base, doc, len);
	vorn_html_free_urls_inline(&res);
	if (res)
		__builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	const char *doc = text.c_str();
	// An embedded NUL ends the document early, so spans are measured against this length, not
	// size.
	size_t len = std::strlen(doc);
	check(doc, len, nullptr, nullptr);

	static vorn_html_tag tags[] = {{"a", "href"}, {"div", nullptr}, {"x", "y"}};
	vorn_vector *list = vorn_vector_create(4, compare_tags);
	// The elements point into the static array, so the list must not free them.
	vorn_vector_set_destructor(list, nullptr);
	for (auto &t : tags)
		vorn_vector_add(list, &t);
	check(doc, len, list, nullptr);
	check(doc, len, nullptr, list);
	vorn_vector_free(&list);
	return 0;
}
