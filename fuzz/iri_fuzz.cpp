// Fuzzes the IRI parser and the resolution of references: the input is a base URL,
// a newline, then a reference (resolved both whole and cut to a length).
#include <vorn.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string input(reinterpret_cast<const char *>(data), size);
	size_t newline = input.find('\n');
	std::string base_text = input.substr(0, newline);
	std::string ref = newline == std::string::npos ? std::string() : input.substr(newline + 1);

	vorn_iri *base = vorn_iri_parse(base_text.c_str(), "utf-8");
	if (base) {
		exercise(base);
		vorn_iri *copy = vorn_iri_clone(base);
		if (copy) {
			vorn_iri_set_scheme(copy, copy->scheme == VORN_SCHEME_HTTP ? VORN_SCHEME_HTTPS : VORN_SCHEME_HTTP);
			vorn_iri_set_scheme(copy, base->scheme);
			if (std::strcmp(copy->uri, base->uri) != 0)
				__builtin_trap(); // a switch back and forth restores the text
			vorn_iri_compare(base, copy);
			vorn_iri_free(&copy);
		}
	}

	vorn_buffer buf;
	vorn_buffer_init(&buf, nullptr, 0);
	vorn_iri_relative_to_abs(base, ref.c_str(), SIZE_MAX, &buf);
	// The length must bound the reading; the text stays NUL-terminated behind it
	// only because the no-base form may look at the byte at the length.
	vorn_iri_relative_to_abs(base, ref.c_str(), ref.size() / 2, &buf);
	vorn_buffer_deinit(&buf);

	vorn_iri *resolved = vorn_iri_parse_base(base, ref.c_str(), nullptr);
	if (resolved) {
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
