// Fuzzes the IRI parser and the resolution of references: the input is a base URL,
// a newline, then a reference (resolved both whole and cut to a length).
#include <vorn.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <memory>
#include <string>

namespace {

void exercise(const vorn_iri *iri)
{
	char storage[128];
	vorn_buffer buf;
	vorn_buffer_init(&buf, storage, sizeof storage);
	vorn_iri_get_escaped_resource(iri, &buf);
	vorn_iri_get_escaped_host(iri, &buf);
	vorn_buffer_reset(&buf);
	vorn_iri_get_connection_part(iri, &buf);
	vorn_buffer_reset(&buf);
	vorn_iri_get_path(iri, &buf, "utf-8");
	vorn_iri_get_basename(iri, &buf, "utf-8", VORN_BASENAME_WITH_QUERY);
	vorn_buffer_deinit(&buf);
}

bool same_text(const char *a, const char *b)
{
	return a == b || (a && b && !std::strcmp(a, b));
}

// What every parsed IRI promises its users: a host that is safe in a Host header,
// a port that can be connected to, and a clone equal to it part for part.
void check(const vorn_iri *iri)
{
	if (!iri->host || !iri->uri || !iri->port)
		__builtin_trap();
	for (const char *h = iri->host; *h; h++)
		if (static_cast<unsigned char>(*h) < 0x21 || *h == 0x7F)
			__builtin_trap();
	if (!iri->userinfo && iri->safe_uri != iri->uri)
		__builtin_trap();
	vorn_iri *copy = vorn_iri_clone(iri);
	if (!copy)
		return;
	if (!same_text(copy->uri, iri->uri) || !same_text(copy->safe_uri, iri->safe_uri) ||
	    !same_text(copy->userinfo, iri->userinfo) || !same_text(copy->password, iri->password) ||
	    !same_text(copy->host, iri->host) || !same_text(copy->path, iri->path) ||
	    !same_text(copy->query, iri->query) || !same_text(copy->fragment, iri->fragment) ||
	    copy->port != iri->port || copy->scheme != iri->scheme || copy->flags != iri->flags)
		__builtin_trap();
	vorn_iri_set_scheme(copy, copy->scheme == VORN_SCHEME_HTTP ? VORN_SCHEME_HTTPS : VORN_SCHEME_HTTP);
	vorn_iri_set_scheme(copy, iri->scheme);
	// A switch back and forth restores the text, the scheme name in lower case.
	size_t name = std::strlen(vorn_iri_scheme_get_name(iri->scheme));
	if (strncasecmp(copy->uri, iri->uri, name) || std::strcmp(copy->uri + name, iri->uri + name))
		__builtin_trap();
	vorn_iri_compare(iri, copy);
	vorn_iri_free(&copy);
}

// Written back as connection part, "/" and escaped resource, the URL parses to the
// same host, port and path, and to the same query as it goes on the wire (control
// bytes of a query are escaped there, and a query is never decoded): no decoded
// byte became a delimiter.
std::string escaped_resource(const vorn_iri *iri)
{
	vorn_buffer buf;
	vorn_buffer_init(&buf, nullptr, 0);
	vorn_iri_get_escaped_resource(iri, &buf);
	std::string text = (buf.flags & VORN_BUFFER_ERROR) ? std::string() : buf.data;
	vorn_buffer_deinit(&buf);
	return text;
}

void check_round_trip(const vorn_iri *iri)
{
	vorn_buffer buf;
	vorn_buffer_init(&buf, nullptr, 0);
	vorn_iri_get_connection_part(iri, &buf);
	vorn_buffer_memcat(&buf, "/", 1);
	vorn_iri_get_escaped_resource(iri, &buf);
	vorn_iri *again = (buf.flags & VORN_BUFFER_ERROR) ? nullptr : vorn_iri_parse(buf.data, "utf-8");
	vorn_buffer_deinit(&buf);
	if (!again)
		__builtin_trap();
	if (!same_text(again->host, iri->host) || again->port != iri->port ||
	    !same_text(again->path, iri->path ? iri->path : "") || !iri->query != !again->query ||
	    escaped_resource(again) != escaped_resource(iri))
		__builtin_trap();
	vorn_iri_free(&again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string input(reinterpret_cast<const char *>(data), size);
	size_t newline = input.find('\n');
	std::string base_text = input.substr(0, newline);
	std::string ref = newline == std::string::npos ? std::string() : input.substr(newline + 1);

	vorn_iri *base = vorn_iri_parse(base_text.c_str(), "utf-8");
	if (base) {
		check(base);
		check_round_trip(base);
		exercise(base);
	}

	vorn_buffer buf;
	vorn_buffer_init(&buf, nullptr, 0);
	vorn_iri_relative_to_abs(base, ref.c_str(), SIZE_MAX, &buf);
	// The length must bound the reading: the cut reference lies in a block of its
	// own with no NUL behind it, so ASan reports any read at or past the length.
	size_t cut = ref.size() / 2;
	std::unique_ptr<char[]> part(new char[cut ? cut : 1]);
	std::memcpy(part.get(), ref.data(), cut);
	vorn_iri_relative_to_abs(base, part.get(), cut, &buf);
	if (!base)
		vorn_iri_relative_to_abs(nullptr, part.get(), cut, nullptr);
	vorn_buffer_deinit(&buf);

	vorn_iri *resolved = vorn_iri_parse_base(base, ref.c_str(), nullptr);
	if (resolved) {
		check(resolved);
		exercise(resolved);
		vorn_iri_free(&resolved);
	}
	vorn_iri_free(&base);

	std::string text = input;
	vorn_iri_unescape_inline(text.data());
	text = input;
	vorn_iri_unescape_url_inline(text.data());
	return 0;
}
