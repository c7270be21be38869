// Fuzzes Set-Cookie parsing and normalisation: the input is a request URL, a
// newline, then a Set-Cookie value. An accepted cookie is stored and chosen for the
// same request, and its Set-Cookie text is read back.
#include <vorn.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

bool has_control(const char *s)
{
	for (; s && *s; s++)
		if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7F)
			return true;
	return false;
}

// What a stored cookie promises: a domain the request host may set, a path from
// the root, and no byte that could end a header line.
void check(const vorn_iri *iri, const vorn_cookie *c)
{
	if (!c->name || !*c->name || !c->value || !c->domain || !c->path || c->path[0] != '/')
		__builtin_trap();
	if (has_control(c->name) || has_control(c->value))
		__builtin_trap();
	for (const char *d = c->domain; *d; d++)
		if (*d >= 'A' && *d <= 'Z')
			__builtin_trap();
	if (c->flags & VORN_COOKIE_HOST_ONLY) {
		if (std::strcmp(c->domain, iri->host) != 0)
			__builtin_trap();
	} else if (!cookie_domain_match(c->domain, iri->host) || !std::strchr(c->domain, '.')) {
		__builtin_trap();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string input(reinterpret_cast<const char *>(data), size);
	size_t newline = input.find('\n');
	std::string url = newline == std::string::npos ? "https://www.example.com/a/b" : input.substr(0, newline);
	std::string value = newline == std::string::npos ? input : input.substr(newline + 1);

	vorn_iri *iri = vorn_iri_parse(url.c_str(), "utf-8");
	if (!iri)
		iri = vorn_iri_parse("http://www.example.com/", nullptr);

	vorn_cookie *cookie = nullptr;
	const char *end = vorn_cookie_parse_setcookie(value.c_str(), &cookie);
	if (end < value.c_str() || end > value.c_str() + value.size())
		__builtin_trap();
	if (cookie) {
		char *text = vorn_cookie_to_setcookie(cookie);
		vorn_cookie *again = nullptr;
		vorn_cookie_parse_setcookie(text, &again);
		if (!again || std::strcmp(again->name, cookie->name) != 0 || std::strcmp(again->value, cookie->value) != 0)
			__builtin_trap();
		cookie_free(again);
		vorn_free(text);

		if (vorn_cookie_normalize(iri, cookie) == 0) {
			check(iri, cookie);
			vorn_cookie_db *db = vorn_cookie_db_init(nullptr);
			vorn_cookie_store_cookie(db, cookie);
			char *header = vorn_cookie_create_request_header(db, iri);
			if (header && has_control(header))
				__builtin_trap();
			vorn_free(header);
			vorn_cookie_db_free(&db);
		} else {
			cookie_free(cookie);
		}
	}
	vorn_iri_free(&iri);
	return 0;
}
