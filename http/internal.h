// What the HTTP modules share but the public API does not show: the byte classes
// and scanners of header text, bounded number readers, and the caps on what a peer
// may send.
#ifndef VORN_HTTP_INTERNAL_H
#define VORN_HTTP_INTERNAL_H

#include "core/internal.h"

#include <climits>
#include <cstddef>
#include <cstdint>

namespace vorn::detail {

// ---- Caps on what a peer sends ----

// The decoder hands inflated data to its sink in blocks of this size, from a stack
// area, so a body never makes it hold more than one block.
inline constexpr size_t inflate_block_bytes = 10240;

// A Set-Cookie whose name and value together are longer is refused: a server must
// not make us keep, and resend with every request, what it sent once without end.
inline constexpr size_t max_cookie_bytes = 4096;

// A cookie Domain or Path value (or any other attribute value) longer than this is
// ignored: no host name or path we would match it against is that long.
inline constexpr size_t max_cookie_attribute_bytes = 1024;

// A response header block larger than this is refused: a peer must not make us
// buffer without end before the body starts.
inline constexpr size_t max_header_block_bytes = 256 * 1024;
// A chunk-size line (hex digits and extensions) is short; a longer one is an attack
// or garbage.
inline constexpr size_t max_chunk_line_bytes = 512;
// Trailer fields after the last chunk, bounded like a header block.
inline constexpr size_t max_trailer_bytes = 256 * 1024;
// Interim (1xx) answers before the final one; each needs real bytes, but a peer must
// not keep a request unanswered without end.
inline constexpr int max_interim_responses = 64;
// The largest chunk size accepted, so sizes stay clear of signed 32-bit overflow.
inline constexpr uint64_t max_chunk_size = 0x7ffffffd;

// ---- Byte classes of header text ----

inline constexpr uint8_t http_class_separator = 0x01; // one of the 19 separators
inline constexpr uint8_t http_class_token = 0x02;     // 0x21..0x7E and not a separator
inline constexpr uint8_t http_class_blank = 0x04;     // space or tab

struct http_byte_classes {
	uint8_t bits[256];
};

constexpr http_byte_classes make_http_byte_classes() noexcept
{
	http_byte_classes t{};
	constexpr const char separators[] = "\t \"(),/:;<=>?@[\\]{}";
	for (const char *p = separators; *p; p++)
		t.bits[static_cast<unsigned char>(*p)] |= http_class_separator;
	for (int c = 0x21; c <= 0x7E; c++)
		if (!(t.bits[c] & http_class_separator))
			t.bits[c] |= http_class_token;
	t.bits[' '] |= http_class_blank;
	t.bits['\t'] |= http_class_blank;
	return t;
}

inline constexpr http_byte_classes http_bytes = make_http_byte_classes();

constexpr bool is_http_separator(unsigned char c) noexcept
{
	return http_bytes.bits[c] & http_class_separator;
}

constexpr bool is_http_token(unsigned char c) noexcept
{
	return http_bytes.bits[c] & http_class_token;
}

// Control bytes (the NUL among them) and DEL: none may stand in a cookie's name or
// value, where one could end the header line it is sent in.
constexpr bool is_control_byte(unsigned char c) noexcept
{
	return c < 0x20 || c == 0x7F;
}

constexpr bool is_http_blank(unsigned char c) noexcept
{
	return c == ' ' || c == '\t';
}

// ---- Scanners over NUL-terminated header text ----

// The first byte at or after s that is not a space or tab.
inline const char *skip_blanks(const char *s) noexcept
{
	while (is_http_blank(static_cast<unsigned char>(*s)))
		s++;
	return s;
}

// The end of the (possibly empty) token run at s.
inline const char *skip_token(const char *s) noexcept
{
	while (is_http_token(static_cast<unsigned char>(*s)))
		s++;
	return s;
}

// A new NUL-terminated copy of [begin, end); NULL without memory.
inline const char *copy_span(const char *begin, const char *end) noexcept
{
	return vorn_strmemdup(begin, static_cast<size_t>(end - begin));
}

// Releases a text field of a record and clears it.
inline void release_text(const char *&field) noexcept
{
	vorn_free(const_cast<char *>(field));
	field = nullptr;
}

// s points just after an opening '"'. Returns where the quoted text ends: at the
// closing '"', or at the end of the text when it is missing. A backslash takes the
// byte after it into the text (so \" does not end it) unless that byte is the NUL.
inline const char *scan_quoted(const char *s) noexcept
{
	for (; *s && *s != '"'; s++) {
		if (*s == '\\' && s[1])
			s++;
	}
	return s;
}

// The value of an optional sign and the decimal digits after it, up to the first
// other byte (0 when there are none). A value beyond the type's range saturates at
// its limit, so no digits from a peer can wrap into a small or negative number.
[[nodiscard]] inline int64_t parse_decimal_i64(const char *s) noexcept
{
	bool negative = false;
	if (*s == '-' || *s == '+')
		negative = *s++ == '-';
	// Accumulate towards the negative side, which holds one more value.
	int64_t v = 0;
	for (; is_ascii_digit(static_cast<unsigned char>(*s)); s++) {
		int digit = *s - '0';
		if (v < (INT64_MIN + digit) / 10) {
			v = INT64_MIN;
			break;
		}
		v = v * 10 - digit;
	}
	if (negative)
		return v;
	return v == INT64_MIN ? INT64_MAX : -v;
}

[[nodiscard]] inline int32_t parse_decimal_i32(const char *s) noexcept
{
	int64_t v = parse_decimal_i64(s);
	return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

// ---- Field parsers that tell a lost copy ----

// The public field parsers hand out NULL for a copy they could not make and go on.
// These forms give the same results and also set lost (never clear it) when memory
// ran out for something they found, so that the response header parser does not
// take an incomplete field for the whole one.
const char *parse_param(const char *s, const char **name, const char **value, bool &lost) noexcept;
const char *parse_link(const char *s, vorn_http_link *link, bool &lost) noexcept;
const char *parse_digest(const char *s, vorn_http_digest *digest, bool &lost) noexcept;
// A challenge that lost a copy is released and comes back rejected (NULL scheme).
const char *parse_challenge(const char *s, vorn_http_challenge *challenge, bool &lost) noexcept;
// A lost parameter ends the search for the charset, which then stays NULL.
const char *parse_content_type(const char *s, const char **content_type, const char **charset,
	bool &lost) noexcept;
// A lost parameter or file name gives no file name, rather than a later one.
const char *parse_content_disposition(const char *s, const char **filename, bool &lost) noexcept;
const char *parse_public_key_pins(const char *s, vorn_hpkp *hpkp, bool &lost) noexcept;
const char *parse_strict_transport_security(const char *s, int64_t *maxage, uint8_t *include_subdomains,
	bool &lost) noexcept;
// A cookie that lost its name, value or an attribute is released: *cookie is NULL.
const char *cookie_parse_setcookie(const char *s, vorn_cookie **cookie, bool &lost) noexcept;

// ---- Cookies ----

// Set by normalisation on a cookie that a plain-HTTP request received, in a bit of
// vorn_cookie.flags that the public record leaves free: the database does not let
// such a cookie replace a Secure one, and then takes the bit for its own use.
inline constexpr uint8_t cookie_insecure_origin = 0x80;

// The seconds of an HTTP date as vorn_http_parse_full_date reads it, without its
// message; false when the text is no date (the epoch itself is a date, 0).
[[nodiscard]] bool parse_http_date(const char *s, int64_t *seconds) noexcept;

// The path rule of cookie_path_match without its debug message, for a cookie path
// whose length is known: 1 when the path covers the IRI path (NULL for none).
[[nodiscard]] bool cookie_path_covers(const char *cookie_path, size_t length, const char *request_path) noexcept;

// vorn_http_open whose connect and read waits, where the TCP defaults leave them
// without limit, end after bound_ms (0: as the defaults say).
int http_open_bounded(vorn_http_connection **conn, const vorn_iri *iri, int bound_ms) noexcept;

// Tests fix the Digest client nonce to check published examples; nullptr (the
// default) draws a fresh one for every answer.
void digest_set_fixed_cnonce(const char *cnonce) noexcept;

} // namespace vorn::detail

#endif
