// What the IRI modules share: the byte classes of URL text, the decoder, the path
// normaliser and the escaping helpers the parser and the resolver build on.
#ifndef VORN_IRI_INTERNAL_H
#define VORN_IRI_INTERNAL_H

#include "core/internal.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace vorn::detail {

inline constexpr uint8_t iri_gen_delim = 1;
inline constexpr uint8_t iri_sub_delim = 2;
inline constexpr uint8_t iri_unreserved = 4;

constexpr std::array<uint8_t, 256> make_iri_classes() noexcept
{
	std::array<uint8_t, 256> t{};
	for (unsigned char c : std::string_view(":/?#[]@"))
		t[c] |= iri_gen_delim;
	for (unsigned char c : std::string_view("!$&'()*+,;="))
		t[c] |= iri_sub_delim;
	for (int c = 'A'; c <= 'Z'; c++)
		t[c] |= iri_unreserved;
	for (int c = 'a'; c <= 'z'; c++)
		t[c] |= iri_unreserved;
	for (int c = '0'; c <= '9'; c++)
		t[c] |= iri_unreserved;
	for (unsigned char c : std::string_view("-._~"))
		t[c] |= iri_unreserved;
	return t;
}

inline constexpr std::array<uint8_t, 256> iri_classes = make_iri_classes();

inline bool iri_has_class(unsigned char c, uint8_t classes) noexcept
{
	return iri_classes[c] & classes;
}

// A set of bytes that ends a scan; the NUL always belongs to it. For the short
// parts of a URL a table scan beats strcspn, whose set-up dominates there.
struct byte_set {
	std::array<bool, 256> member{};
	constexpr explicit byte_set(std::string_view bytes) noexcept
	{
		member[0] = true;
		for (unsigned char c : bytes)
			member[c] = true;
	}
};

// Length of the run of s before the first byte of the set (or its NUL).
inline size_t span_until(const char *s, const byte_set &set) noexcept
{
	const char *p = s;
	while (!set.member[static_cast<unsigned char>(*p)])
		p++;
	return p - s;
}

enum class unescape_mode { plain, url };

// Decodes in place; true when at least one percent escape was decoded. When
// high_byte is given, it is set once an escape decodes to a byte at or above 0x80.
bool iri_unescape(char *text, unescape_mode mode, bool *high_byte = nullptr) noexcept;

enum class path_scope {
	to_query,   // stop at the first "?" or "#" and copy the rest unchanged
	whole_text  // the text is a path alone: "?" and "#" are ordinary bytes
};

// Removes dot segments and repeated slashes in place; returns the new length of
// the whole text.
size_t iri_normalize_path(char *path, path_scope scope = path_scope::to_query) noexcept;

// Appends text, keeping bytes of the given classes and the extra bytes, escaping
// the others as %XX.
void iri_escape_append(vorn_buffer *buf, std::string_view text, uint8_t keep_classes,
	std::string_view keep_extra) noexcept;

// The path escaping of request lines (unreserved, sub-delims, "/", ":", "@").
void iri_escape_path_append(vorn_buffer *buf, std::string_view path) noexcept;

// A stored query as it goes into a request line: spaces as "+", control bytes
// escaped, everything else unchanged.
void iri_escape_stored_query_append(vorn_buffer *buf, std::string_view query) noexcept;

// A blank or a control byte: neither may reach a Host header or a request line.
constexpr bool is_blank_or_control(unsigned char c) noexcept
{
	return c < 0x21 || c == 0x7F;
}

// A byte that may follow the first letter of a scheme name.
constexpr bool is_scheme_char(unsigned char c) noexcept
{
	return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// vorn_iri_parse, also setting no_memory (never clearing it) when the NULL result
// is for want of memory rather than for the URL itself.
vorn_iri *iri_parse(const char *url, const char *charset, bool &no_memory) noexcept;

// Whether name (without brackets) is an IPv4 or IPv6 address: such a host names
// itself alone, so no domain rule (a parent's policy or cookie, a server name)
// applies to it. Cheap for names that cannot be addresses.
[[nodiscard]] bool is_ip_address(std::string_view name) noexcept;

// Appends the decimal digits of a port.
void iri_append_port(vorn_buffer *buf, uint16_t port) noexcept;

// Appends scheme "://" host (an IPv6 literal in brackets), then ":" port when the
// URL gave one: the front of the connection part and of the safe URI.
void iri_append_connection_part(vorn_buffer *buf, const vorn_iri *iri) noexcept;

} // namespace vorn::detail

#endif
