// The IRI record: the scheme table, the parser, copy and release, the scheme switch
// and the IP-literal test.
#include "iri/internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

using namespace vorn::detail;

namespace {

constexpr byte_set authority_end("/?#");
constexpr byte_set path_end("?#");
constexpr byte_set query_end("#");
constexpr byte_set colon(":");

struct iri_scheme_entry {
	uint16_t port;
	char name[6];
};

// Indexed by scheme number; only the ports change, through vorn_iri_set_defaultport.
iri_scheme_entry scheme_table[2] = {
	{80, "http"},
	{443, "https"},
};

bool known_scheme(int scheme)
{
	return scheme == VORN_SCHEME_HTTP || scheme == VORN_SCHEME_HTTPS;
}


// Length of the scheme in front of a ":" that is not followed by a digit, else 0
// (host:8080 names a port, not a scheme).
size_t scheme_length(const char *s)
{
	if (!is_ascii_alpha(*s))
		return 0;
	size_t n = 1;
	while (is_scheme_char(s[n]))
		n++;
	if (s[n] != ':' || is_ascii_digit(s[n + 1]))
		return 0;
	return n;
}

// Whether any of n bytes has its top bit set, eight at a time.
bool has_high_byte(const char *s, size_t n)
{
	uint64_t any = 0;
	size_t i = 0;
	for (; i + 8 <= n; i += 8) {
		uint64_t word;
		std::memcpy(&word, s + i, 8);
		any |= word;
	}
	for (; i < n; i++)
		any |= static_cast<unsigned char>(s[i]);
	return any & 0x8080808080808080ull;
}

// A byte that must never reach a Host header or a CONNECT line.
bool has_blank_or_control(const char *s)
{
	for (; *s; s++)
		if (is_blank_or_control(static_cast<unsigned char>(*s)))
			return true;
	return false;
}

char *mutable_text(const char *p)
{
	return const_cast<char *>(p);
}

// The URL as it may appear in a log message: without the user part of its
// authority, so that no password is ever written out. Since an encoded "@" ends
// the user part as well, the cut goes behind the last "@" or "%40" of the raw
// authority. Returns text itself when there is nothing to cut, else the buffer's
// text ("" when the buffer cannot hold it).
const char *loggable(const char *text, vorn_buffer *buf)
{
	size_t start = scheme_length(text);
	if (start)
		start++; // the ":"
	while (text[start] == '/')
		start++;
	size_t end = start + span_until(text + start, authority_end);
	size_t cut = 0;
	for (size_t i = start; i < end; i++) {
		if (text[i] == '@')
			cut = i + 1;
		else if (text[i] == '%' && text[i + 1] == '4' && text[i + 2] == '0')
			cut = i + 3;
	}
	if (!cut)
		return text;
	vorn_buffer_memcat(buf, text, start);
	vorn_buffer_strcat(buf, text + cut);
	return (buf->flags & VORN_BUFFER_ERROR) ? "" : buf->data;
}

// Logs a message about a URL through a channel's printf, the URL without its
// user part, and with the bytes a peer may have put into a redirect escaped.
template <class Printf>
void log_url(Printf print, const char *format, const char *url)
{
	char storage[256];
	vorn_buffer buf;
	vorn_buffer_init(&buf, storage, sizeof storage);
	print(format, log_safe(loggable(url, &buf)).c_str());
	vorn_buffer_deinit(&buf);
}

// Builds uri without the user part from the stored parts; NULL without memory.
char *build_safe_uri(const vorn_iri *iri)
{
	const char *name = scheme_table[iri->scheme].name;
	size_t need = std::strlen(name) + 3 + 2 + 6 + 3;
	for (const char *part : {iri->host, iri->path, iri->query, iri->fragment})
		if (part)
			need += std::strlen(part);
	vorn_buffer buf;
	if (vorn_buffer_init(&buf, nullptr, need))
		return nullptr;
	iri_append_connection_part(&buf, iri);
	if (iri->path) {
		vorn_buffer_memcat(&buf, "/", 1);
		vorn_buffer_strcat(&buf, iri->path);
	}
	if (iri->query) {
		vorn_buffer_memcat(&buf, "?", 1);
		vorn_buffer_strcat(&buf, iri->query);
	}
	if (iri->fragment) {
		vorn_buffer_memcat(&buf, "#", 1);
		vorn_buffer_strcat(&buf, iri->fragment);
	}
	if (buf.flags & VORN_BUFFER_ERROR) {
		vorn_buffer_deinit(&buf);
		return nullptr;
	}
	return buf.data; // a heap block of the hooks, released with vorn_free
}

// The charset's text in UTF-8, as vorn_str_to_utf8 makes it, or NULL when the text
// does not convert. False only when memory ran out: unlike a text that does not
// convert, that must fail the parse rather than leave a part silently unconverted.
bool to_utf8(const char *text, const char *charset, char **utf8)
{
	return str_to_utf8(text, charset, utf8) != VORN_ERR_NO_MEMORY;
}

// Converts a part with bytes at or above 0x80 to UTF-8; on failure it keeps its
// bytes. False when memory ran out.
bool part_to_utf8(vorn_iri *iri, const char *vorn_iri::*field, uint8_t allocated_bit,
	const char *charset)
{
	const char *text = iri->*field;
	if (!vorn_str_needs_encoding(text))
		return true;
	char *utf8;
	if (!to_utf8(text, charset, &utf8))
		return false;
	if (utf8) {
		if (iri->flags & allocated_bit)
			vorn_free(mutable_text(text));
		iri->*field = utf8;
		iri->flags |= allocated_bit;
	}
	return true;
}

bool port_refused()
{
	vorn_error_printf("%s", _("Port number must be in the range 1..65535\n"));
	return false;
}

// Splits the raw authority into user part, host and port, then decodes each part
// on its own: an encoded "@" or ":" stays inside the part it was written in and
// never acts as a delimiter. The user part ends at the last "@", the user name at
// the first ":" within it. *bracketed tells that the host was written in "[" "]".
// False when the port is out of range.
bool split_authority(vorn_iri *iri, char *authority, bool *high_bytes, bool *bracketed)
{
	char *hostpart = authority;
	if (char *at = std::strrchr(authority, '@')) {
		*at = 0;
		iri->userinfo = authority;
		if (char *sep = authority + span_until(authority, colon); *sep) {
			*sep = 0;
			iri->password = sep + 1;
			iri_unescape(sep + 1, unescape_mode::plain);
		}
		iri_unescape(authority, unescape_mode::plain);
		hostpart = at + 1;
	}
	char *port_colon = nullptr;
	*bracketed = *hostpart == '[';
	if (*bracketed) {
		iri->host = hostpart + 1;
		if (char *close = std::strrchr(hostpart + 1, ']')) {
			*close = 0;
			if (close[1] == ':')
				port_colon = close + 1;
			else if (std::strchr(close + 1, '%')) // an escaped ":" and port
				return port_refused();
		}
	} else {
		iri->host = hostpart;
		port_colon = hostpart + span_until(hostpart, colon);
		if (*port_colon)
			*port_colon = 0;
		else
			port_colon = nullptr;
	}
	iri_unescape(hostpart, unescape_mode::plain, high_bytes);
	// The port is never decoded, and one written with escapes (":8%30") is refused:
	// a reader that decodes first would connect to another port than we do.
	if (port_colon && std::strchr(port_colon + 1, '%'))
		return port_refused();
	if (port_colon && is_ascii_digit(port_colon[1])) {
		uint16_t port;
		if (!parse_port_digits(port_colon + 1, &port) || port == 0)
			return port_refused();
		iri->port = port;
		iri->flags |= VORN_IRI_PORT_GIVEN;
	}
	return true;
}

// Bytes a host may not hold: they would end it, or start another part, when the
// host is written back into a URL (a backslash counts as "/" for some readers, and
// a host written as "[" ... reads as an IPv6 literal).
constexpr byte_set host_forbidden("/?#@%\\:[]");

// Whether the final host can be written back so that it parses as the same host:
// not empty, no blank or control byte, none of host_forbidden (a ":" only in an
// IPv6 literal, which is written in brackets), and a bracketed host must be one.
bool host_is_unambiguous(const vorn_iri *iri, bool bracketed)
{
	const char *host = iri->host;
	if (!*host || has_blank_or_control(host))
		return false;
	bool ipv6 = (iri->flags & VORN_IRI_HOST_IS_IP) && std::strchr(host, ':');
	if (bracketed)
		return ipv6;
	if (ipv6)
		return true;
	return !host[span_until(host, host_forbidden)];
}

// Lower case, the charset's text to UTF-8, then the ASCII (IDNA) form.
// high_bytes is false when no byte of the URL or of its decoded parts is at or
// above 0x80; then the host is ASCII and its conversions change nothing.
// False when memory ran out.
bool convert_host(vorn_iri *iri, const char *charset, bool high_bytes)
{
	vorn_strtolower(mutable_text(iri->host));
	if (high_bytes && vorn_str_needs_encoding(iri->host)) {
		char *utf8;
		if (!to_utf8(iri->host, charset, &utf8))
			return false;
		if (utf8) {
			iri->host = utf8;
			iri->flags |= VORN_IRI_HOST_ALLOCATED;
		}
	}
	const char *ascii = iri->host;
	if (high_bytes && vorn::detail::str_to_ascii(iri->host, &ascii))
		return false;
	if (ascii != iri->host) {
		if (iri->flags & VORN_IRI_HOST_ALLOCATED)
			vorn_free(mutable_text(iri->host));
		iri->host = ascii;
		iri->flags |= VORN_IRI_HOST_ALLOCATED;
	}
	// An IPv4 literal starts with a digit and an IPv6 one holds a ":"; the test is
	// asked only for hosts that can be one.
	const char *host = iri->host;
	if ((is_ascii_digit(*host) && vorn_ip_is_family(host, VORN_ADDR_FAMILY_IPV4)) ||
	    (host[span_until(host, colon)] && vorn_ip_is_family(host, VORN_ADDR_FAMILY_IPV6)))
		iri->flags |= VORN_IRI_HOST_IS_IP;
	return true;
}

// The parts that may live in blocks of their own, with their allocated bits.
struct separate_part {
	const char *vorn_iri::*field;
	uint8_t allocated_bit;
};
constexpr separate_part separate_parts[] = {
	{&vorn_iri::host, VORN_IRI_HOST_ALLOCATED},
	{&vorn_iri::path, VORN_IRI_PATH_ALLOCATED},
	{&vorn_iri::query, VORN_IRI_QUERY_ALLOCATED},
	{&vorn_iri::fragment, VORN_IRI_FRAGMENT_ALLOCATED},
};

vorn_iri *fail(vorn_iri *iri)
{
	vorn_iri_free(&iri);
	return nullptr;
}

char *slot(vorn_iri *iri, int n)
{
	return reinterpret_cast<char *>(iri + 1) + n * iri->msize;
}

// Moves a pointer into the old block to the same place in the new one.
const char *relocate(const char *p, const vorn_iri *from, vorn_iri *to)
{
	if (!p)
		return nullptr;
	return reinterpret_cast<const char *>(to) + (p - reinterpret_cast<const char *>(from));
}

} // namespace

extern "C" {

VORN_API int vorn_ip_is_family(const char *src, int family)
{
	if (!src)
		return 0;
	unsigned char scratch[sizeof(struct in6_addr)];
	switch (family) {
	case VORN_ADDR_FAMILY_IPV4:
		return inet_pton(AF_INET, src, scratch) == 1;
	case VORN_ADDR_FAMILY_IPV6:
		return inet_pton(AF_INET6, src, scratch) == 1;
	default:
		return 0;
	}
}

VORN_API vorn_iri *vorn_iri_parse(const char *url, const char *charset)
{
	bool no_memory = false;
	return iri_parse(url, charset, no_memory);
}

} // extern "C"

bool vorn::detail::is_ip_address(std::string_view name) noexcept
{
	// An IPv4 address ends in a digit, an IPv6 address holds a colon: most names are
	// neither and need no conversion.
	if (name.empty() || (!is_ascii_digit(static_cast<unsigned char>(name.back())) &&
				    name.find(':') == std::string_view::npos))
		return false;
	char text[64]; // longer than any address text
	if (name.size() >= sizeof text)
		return false;
	std::memcpy(text, name.data(), name.size());
	text[name.size()] = '\0';
	return vorn_ip_is_family(text, VORN_ADDR_FAMILY_IPV4) || vorn_ip_is_family(text, VORN_ADDR_FAMILY_IPV6);
}

vorn_iri *vorn::detail::iri_parse(const char *url, const char *charset, bool &no_memory) noexcept
{
	if (!url)
		return nullptr;
	while (*url == ' ' || (*url >= 0x09 && *url <= 0x0D))
		url++;
	if (!*url)
		return nullptr;

	size_t length = std::strlen(url);
	size_t name_length = scheme_length(url);
	// Without a byte at or above 0x80, before or after decoding, there is nothing
	// to convert to UTF-8 or to IDNA, and those steps are skipped.
	bool high_bytes = has_high_byte(url, length);
	constexpr size_t prefix_length = 7; // "http://"
	size_t msize, total;
	if (add_overflows(length, name_length ? 1 : prefix_length + 2, &msize) ||
	    mul_overflows(msize, 2, &total) || add_overflows(total, sizeof(vorn_iri), &total))
		return nullptr;
	// malloc and a clear rather than calloc: glibc's calloc skips its per-thread
	// cache, and this block is made and released for every URL.
	auto *iri = static_cast<vorn_iri *>(vorn_malloc_fn(total));
	if (!iri) {
		no_memory = true;
		return nullptr;
	}
	std::memset(static_cast<void *>(iri), 0, total);
	iri->msize = msize;
	char *first = slot(iri, 0);
	char *second = slot(iri, 1);
	iri->uri = first;

	char *p;
	if (name_length) {
		std::memcpy(first, url, length + 1);
		std::memcpy(second, url, length + 1);
		second[name_length] = 0;
		iri_unescape(second, unescape_mode::plain);
		vorn_strtolower(second);
		if (!std::strcmp(second, "http")) {
			iri->scheme = VORN_SCHEME_HTTP;
		} else if (!std::strcmp(second, "https")) {
			iri->scheme = VORN_SCHEME_HTTPS;
		} else {
			log_url(vorn_debug_printf, "Unsupported scheme in '%s'\n", url);
			return fail(iri);
		}
		p = second + name_length + 1;
	} else {
		std::memcpy(first, "http://", prefix_length);
		std::memcpy(first + prefix_length, url, length + 1);
		std::memcpy(second, first, prefix_length + length + 1);
		iri->scheme = VORN_SCHEME_HTTP;
		p = second + prefix_length;
	}
	iri->port = scheme_table[iri->scheme].port;

	while (*p == '/')
		p++;
	// The authority is decoded part by part once it has been split.
	char *authority = p;
	p += span_until(p, authority_end);
	char delimiter = *p;
	if (delimiter)
		*p++ = 0;

	if (delimiter == '/') {
		char *path = p;
		p += span_until(p, path_end);
		delimiter = *p;
		if (delimiter)
			*p++ = 0;
		iri_unescape(path, unescape_mode::plain, &high_bytes);
		// The path was cut at its real delimiters before decoding: a decoded "?" or
		// "#" is an ordinary byte, and no ".." may survive behind one of them.
		iri_normalize_path(path, path_scope::whole_text);
		iri->path = path;
	}
	if (delimiter == '?') {
		char *query = p;
		p += span_until(p, query_end);
		delimiter = *p;
		if (delimiter)
			*p++ = 0;
		for (char *q = query; *q; q++)
			if (*q == '+')
				*q = ' ';
		iri->query = query;
	}
	if (delimiter == '#') {
		iri_unescape(p, unescape_mode::plain, &high_bytes);
		iri->fragment = p;
	}

	bool bracketed = false;
	if (*authority) {
		if (!split_authority(iri, authority, &high_bytes, &bracketed))
			return fail(iri);
		if (!convert_host(iri, charset, high_bytes)) {
			no_memory = true;
			return fail(iri);
		}
	}
	// An empty host, or one that would not be written back as the same host, is
	// no host: a reference resolved against it must reach the host it names.
	if (!iri->host || !host_is_unambiguous(iri, bracketed)) {
		log_url(vorn_error_printf, _("Missing host/domain in URI '%s'\n"), iri->uri);
		return fail(iri);
	}

	if (high_bytes &&
	    (!part_to_utf8(iri, &vorn_iri::path, VORN_IRI_PATH_ALLOCATED, charset) ||
	     !part_to_utf8(iri, &vorn_iri::query, VORN_IRI_QUERY_ALLOCATED, charset) ||
	     !part_to_utf8(iri, &vorn_iri::fragment, VORN_IRI_FRAGMENT_ALLOCATED, charset))) {
		no_memory = true;
		return fail(iri);
	}
	// A charset may map ordinary bytes to "." and "/" (EBCDIC does), so a converted
	// path can hold dot segments again: remove them, as for any parsed path.
	if (iri->flags & VORN_IRI_PATH_ALLOCATED)
		iri_normalize_path(mutable_text(iri->path), path_scope::whole_text);

	if (iri->userinfo) {
		// Without memory for it the IRI would carry a NULL safe_uri: fail instead.
		iri->safe_uri = build_safe_uri(iri);
		if (!iri->safe_uri) {
			no_memory = true;
			return fail(iri);
		}
	} else {
		iri->safe_uri = iri->uri;
	}
	return iri;
}

extern "C" {

VORN_API vorn_iri *vorn_iri_clone(const vorn_iri *iri)
{
	if (!iri || !iri->uri)
		return nullptr;
	size_t total = sizeof(vorn_iri) + 2 * iri->msize;
	auto *copy = static_cast<vorn_iri *>(vorn_malloc_fn(total));
	if (!copy)
		return nullptr;
	std::memcpy(copy, iri, total);
	copy->uri = relocate(iri->uri, iri, copy);
	copy->userinfo = relocate(iri->userinfo, iri, copy);
	copy->password = relocate(iri->password, iri, copy);
	copy->safe_uri = nullptr;

	bool ok = true;
	for (const separate_part &pt : separate_parts) {
		const char *text = iri->*pt.field;
		if (!(iri->flags & pt.allocated_bit)) {
			copy->*pt.field = relocate(text, iri, copy);
			continue;
		}
		char *dup = text ? vorn_strdup(text) : nullptr;
		if (text && !dup) {
			ok = false;
			copy->flags &= ~pt.allocated_bit;
		}
		copy->*pt.field = dup;
	}
	if (copy->userinfo) {
		if (iri->safe_uri) {
			copy->safe_uri = vorn_strdup(iri->safe_uri);
			ok = ok && copy->safe_uri;
		}
	} else {
		copy->safe_uri = copy->uri;
	}
	if (!ok)
		return fail(copy);
	return copy;
}

VORN_API void vorn_iri_free_content(vorn_iri *iri)
{
	if (!iri)
		return;
	if (iri->userinfo)
		vorn_free(mutable_text(iri->safe_uri));
	iri->safe_uri = nullptr;
	for (const separate_part &pt : separate_parts) {
		if (iri->flags & pt.allocated_bit) {
			vorn_free(mutable_text(iri->*pt.field));
			iri->*pt.field = nullptr;
			iri->flags &= ~pt.allocated_bit;
		}
	}
}

VORN_API void vorn_iri_free(vorn_iri **iri)
{
	if (!iri || !*iri)
		return;
	vorn_iri_free_content(*iri);
	vorn_free(*iri);
	*iri = nullptr;
}

VORN_API int vorn_iri_supported(const vorn_iri *iri)
{
	return iri && known_scheme(iri->scheme);
}

VORN_API const char *vorn_iri_scheme_get_name(vorn_iri_scheme scheme)
{
	return known_scheme(scheme) ? scheme_table[scheme].name : nullptr;
}

VORN_API int vorn_iri_set_defaultport(vorn_iri_scheme scheme, uint16_t port)
{
	if (!known_scheme(scheme))
		return -1;
	scheme_table[scheme].port = port;
	return 0;
}

VORN_API vorn_iri_scheme vorn_iri_set_scheme(vorn_iri *iri, vorn_iri_scheme scheme)
{
	if (!iri)
		return scheme;
	vorn_iri_scheme old = iri->scheme;
	if (scheme == old || !known_scheme(scheme) || !known_scheme(old))
		return old;
	uint16_t old_port = iri->port;
	iri->scheme = scheme;
	if (iri->port == scheme_table[old].port)
		iri->port = scheme_table[scheme].port;

	// The new safe URI comes first: without memory for it the record stays as it
	// was rather than lose its safe_uri.
	if (iri->userinfo) {
		char *safe = build_safe_uri(iri);
		if (!safe) {
			iri->scheme = old;
			iri->port = old_port;
			return old;
		}
		vorn_free(mutable_text(iri->safe_uri));
		iri->safe_uri = safe;
	}

	const char *old_name = scheme_table[old].name;
	const char *new_name = scheme_table[scheme].name;
	size_t old_length = std::strlen(old_name);
	size_t new_length = std::strlen(new_name);
	char *uri = mutable_text(iri->uri);
	// The parser took the scheme in any case (HTTP://h/p), so it is recognised here
	// the same way. Growing by one byte may move the text's NUL into the first byte
	// of the second slot, which holds only the cut-off scheme text that no field
	// uses. The move takes the text with its NUL, so that shrinking again keeps it
	// terminated.
	if (uri && !vorn_strncasecmp_ascii(uri, old_name, old_length) && uri[old_length] == ':') {
		size_t rest = std::strlen(uri + old_length) + 1;
		if (new_length + rest - 1 <= iri->msize) {
			std::memmove(uri + new_length, uri + old_length, rest);
			std::memcpy(uri, new_name, new_length);
		}
	}
	if (!iri->userinfo)
		iri->safe_uri = iri->uri;
	return old;
}

} // extern "C"
