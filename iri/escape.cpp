// Character classes of URL text, the in-place decoders, the component escapers and
// the dot-segment normaliser of paths.
#include "iri/internal.h"

#include <cstring>

namespace vorn::detail {
namespace {

// The highest code point; a reference beyond it is not a character.
constexpr uint32_t max_code_point = 0x10FFFF;

// A numeric character reference at r ("#65;" or "#x41;"): its byte and its length
// when it stands for a character from 1 to 127, else 0.
size_t char_reference(const char *r, char *out) noexcept
{
	const char *p = r + 1;
	uint32_t value = 0;
	bool any = false;
	if (*p == 'x') {
		int h;
		for (p++; (h = hex_value(*p)) >= 0; p++) {
			// Stop at overflow so a long reference never wraps into a small byte.
			if (value > max_code_point)
				return 0;
			value = value * 16 + h;
			any = true;
		}
	} else {
		for (; is_ascii_digit(*p); p++) {
			if (value > max_code_point)
				break;
			value = value * 10 + (*p - '0');
			any = true;
		}
	}
	if (!any || *p != ';' || value < 1 || value > 127)
		return 0;
	*out = static_cast<char>(value);
	return p + 1 - r;
}

void append_escaped_byte(vorn_buffer *buf, unsigned char c) noexcept
{
	const char esc[3] = {'%', hex_digits_upper[c >> 4], hex_digits_upper[c & 15]};
	vorn_buffer_memcat(buf, esc, 3);
}

// Whether the first n bytes start with "/" or ".", or hold a "/" followed by "/"
// or "."; a path without any of these is already normal.
bool needs_normalizing(const char *path, size_t n) noexcept
{
	if (n && (path[0] == '/' || path[0] == '.'))
		return true;
	const char *end = path + n;
	for (const char *p = path; (p = static_cast<const char *>(std::memchr(p, '/', end - p))); p++)
		if (p + 1 < end && (p[1] == '/' || p[1] == '.'))
			return true;
	return false;
}

} // namespace

// The bytes the decoder acts on; every other byte is copied as it is.
constexpr byte_set decoder_stops("%#\r\n");
constexpr byte_set query_or_fragment("?#");

bool iri_unescape(char *text, unescape_mode mode, bool *high_byte) noexcept
{
	if (!text)
		return false;
	// Most parts hold nothing to decode: skip to the first byte that matters
	// without writing.
	char *w = text + span_until(text, decoder_stops);
	bool decoded = false;
	const char *r = w;
	while (*r) {
		unsigned char c = *r;
		if (!decoder_stops.member[c]) {
			*w++ = *r++;
			continue;
		}
		if (c == '\r' || c == '\n') {
			r++;
			continue;
		}
		if (c == '%') {
			int hi = hex_value(r[1]);
			int lo = hi >= 0 ? hex_value(r[2]) : -1;
			if (lo >= 0) {
				unsigned char byte = static_cast<unsigned char>(hi * 16 + lo);
				// %00 stays as written: a decoded NUL would silently cut the part
				// short. In URL mode delimiters and "%" keep their escapes.
				bool keep = byte == 0 ||
				            (mode == unescape_mode::url &&
				             (byte == '%' || iri_has_class(byte, iri_gen_delim)));
				if (!keep) {
					if (byte >= 0x80 && high_byte)
						*high_byte = true;
					*w++ = static_cast<char>(byte);
					r += 3;
					decoded = true;
					continue;
				}
			}
		} else if (c == '#') {
			char byte;
			if (size_t n = char_reference(r, &byte)) {
				*w++ = byte;
				r += n;
				continue;
			}
		}
		*w++ = *r++;
	}
	*w = 0;
	return decoded;
}

size_t iri_normalize_path(char *path, path_scope scope) noexcept
{
	if (!path)
		return 0;
	size_t total = std::strlen(path);
	size_t end = scope == path_scope::whole_text ? total : span_until(path, query_or_fragment);
	bool region_is_text = end == total;
	vorn_debug_printf("path %s ->\n", path);

	// Most paths hold no dot segment and no doubled slash: leave them untouched.
	if (!needs_normalizing(path, end)) {
		vorn_debug_printf("     %s\n", path);
		return total;
	}

	const char *in = path;
	const char *in_end = path + end;
	// A segment "." or ".." counts as a dot segment when a "/" follows it, or when
	// it ends the whole text; in front of "?" or "#" it is ordinary.
	auto dots_at = [&](const char *p) -> int {
		size_t room = in_end - p;
		if (room >= 2 && p[0] == '.' && p[1] == '.' &&
		    ((room > 2 && p[2] == '/') || (room == 2 && region_is_text)))
			return 2;
		if (room >= 1 && p[0] == '.' &&
		    ((room > 1 && p[1] == '/') || (room == 1 && region_is_text)))
			return 1;
		return 0;
	};

	// Leading "/", "./" and "../" go, as often as they occur.
	for (;;) {
		if (in < in_end && *in == '/') {
			in++;
		} else if (int d = dots_at(in); d && in + d < in_end) {
			in += d + 1;
		} else {
			break;
		}
	}
	// The text is now only "." or "..": nothing is left of it.
	if (int d = dots_at(in); d && in + d == in_end)
		in = in_end;

	char *out = path;
	char *w = out;
	while (in < in_end) {
		if (*in != '/') {
			*w++ = *in++;
			continue;
		}
		while (in < in_end && *in == '/')
			in++; // a run of slashes is one
		int d = dots_at(in);
		if (d == 1) {
			in += 1;
			if (in == in_end) {
				if (w != out)
					*w++ = '/';
			}
			continue; // the "/" behind the "." is handled as the next slash
		}
		if (d == 2) {
			in += 2;
			// The last output segment goes; at the end of the text its "/" stays.
			char *cut = w;
			while (cut > out && cut[-1] != '/')
				cut--;
			if (in == in_end)
				w = cut;
			else
				w = cut > out ? cut - 1 : out;
			continue;
		}
		if (w != out)
			*w++ = '/';
	}
	// The part from "?" or "#" on is kept as it is.
	size_t rest = total - end;
	std::memmove(w, path + end, rest + 1);
	size_t length = (w - out) + rest;
	vorn_debug_printf("     %s\n", path);
	return length;
}

void iri_escape_append(vorn_buffer *buf, std::string_view text, uint8_t keep_classes,
	std::string_view keep_extra) noexcept
{
	const char *p = text.data();
	const char *end = p + text.size();
	while (p < end) {
		const char *run = p;
		while (p < end && (iri_has_class(static_cast<unsigned char>(*p), keep_classes) ||
		                   keep_extra.find(*p) != std::string_view::npos))
			p++;
		if (p > run)
			vorn_buffer_memcat(buf, run, p - run);
		if (p < end)
			append_escaped_byte(buf, static_cast<unsigned char>(*p++));
	}
}

void iri_escape_path_append(vorn_buffer *buf, std::string_view path) noexcept
{
	iri_escape_append(buf, path, iri_unreserved | iri_sub_delim, "/:@");
}

void iri_escape_stored_query_append(vorn_buffer *buf, std::string_view query) noexcept
{
	const char *p = query.data();
	const char *end = p + query.size();
	while (p < end) {
		const char *run = p;
		while (p < end && !is_blank_or_control(static_cast<unsigned char>(*p)))
			p++;
		if (p > run)
			vorn_buffer_memcat(buf, run, p - run);
		if (p < end) {
			unsigned char c = static_cast<unsigned char>(*p++);
			// Control bytes must never reach a request line.
			if (c == ' ')
				vorn_buffer_memcat(buf, "+", 1);
			else
				append_escaped_byte(buf, c);
		}
	}
}

void iri_append_port(vorn_buffer *buf, uint16_t port) noexcept
{
	char digits[5];
	size_t n = 0;
	do {
		digits[sizeof digits - ++n] = static_cast<char>('0' + port % 10);
		port /= 10;
	} while (port);
	vorn_buffer_memcat(buf, digits + sizeof digits - n, n);
}

} // namespace vorn::detail

using namespace vorn::detail;

extern "C" {

VORN_API int vorn_iri_isgendelim(char c)
{
	return iri_has_class(static_cast<unsigned char>(c), iri_gen_delim);
}

VORN_API int vorn_iri_issubdelim(char c)
{
	return iri_has_class(static_cast<unsigned char>(c), iri_sub_delim);
}

VORN_API int vorn_iri_isreserved(char c)
{
	return iri_has_class(static_cast<unsigned char>(c), iri_gen_delim | iri_sub_delim);
}

VORN_API int vorn_iri_isunreserved(char c)
{
	return iri_has_class(static_cast<unsigned char>(c), iri_unreserved);
}

VORN_API char *vorn_iri_unescape_inline(char *src)
{
	return iri_unescape(src, unescape_mode::plain) ? src : nullptr;
}

VORN_API char *vorn_iri_unescape_url_inline(char *src)
{
	return iri_unescape(src, unescape_mode::url) ? src : nullptr;
}

VORN_API const char *vorn_iri_escape(const char *src, vorn_buffer *buf)
{
	if (!buf)
		return nullptr;
	if (src)
		iri_escape_append(buf, src, iri_unreserved, {});
	return buf->data;
}

VORN_API const char *vorn_iri_escape_path(const char *src, vorn_buffer *buf)
{
	if (!buf)
		return nullptr;
	if (src)
		iri_escape_path_append(buf, src);
	return buf->data;
}

VORN_API const char *vorn_iri_escape_query(const char *src, vorn_buffer *buf)
{
	if (!buf)
		return nullptr;
	if (!src)
		return buf->data;
	std::string_view text(src);
	size_t start = 0;
	while (start < text.size()) {
		size_t space = text.find(' ', start);
		std::string_view piece = text.substr(start, space - start);
		iri_escape_append(buf, piece, iri_unreserved, "=&");
		if (space == std::string_view::npos)
			break;
		vorn_buffer_memcat(buf, "+", 1);
		start = space + 1;
	}
	return buf->data;
}

VORN_API const char *vorn_iri_get_escaped_host(const vorn_iri *iri, vorn_buffer *buf)
{
	if (!buf)
		return nullptr;
	if (iri && iri->host)
		iri_escape_append(buf, iri->host, iri_unreserved, {});
	return buf->data;
}

VORN_API const char *vorn_iri_get_escaped_resource(const vorn_iri *iri, vorn_buffer *buf)
{
	if (!buf)
		return nullptr;
	if (!iri)
		return buf->data;
	if (iri->path)
		iri_escape_path_append(buf, iri->path);
	if (iri->query) {
		vorn_buffer_memcat(buf, "?", 1);
		iri_escape_stored_query_append(buf, iri->query);
	}
	return buf->data;
}

} // extern "C"
