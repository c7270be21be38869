// The response record: building it from a received header block, dispatching each
// header field to its parser, and releasing it with its lists.
#include "http/internal.h"

#include <cstring>
#include <string_view>

namespace {

using namespace vorn::detail;

// Value copies shorter than this stay on the stack.
constexpr size_t value_stack_bytes = 256;
// A Content-Length whose value was found invalid or contradicted: ignored for the
// rest of the block, also when a later line repeats a valid value.
constexpr size_t content_length_refused = SIZE_MAX;

constexpr bool is_scan_space(unsigned char c) noexcept
{
	return c == ' ' || (c >= 9 && c <= 13);
}

// Reads 1 to max decimal digits at p into *v; false when there is none.
bool read_digits(const char *&p, int max, int16_t *v) noexcept
{
	int n = 0, value = 0;
	while (n < max && is_ascii_digit(static_cast<unsigned char>(p[n]))) {
		value = value * 10 + (p[n] - '0');
		n++;
	}
	if (!n)
		return false;
	p += n;
	*v = static_cast<int16_t>(value);
	return true;
}

constexpr bool is_status_code(int code) noexcept
{
	return code >= 100 && code <= 599;
}

// The status code: exactly three digits, not followed by a fourth, 100 to 599.
bool read_status(const char *&p, int16_t *code) noexcept
{
	const char *start = p;
	if (!read_digits(p, 3, code) || p - start != 3 || is_ascii_digit(static_cast<unsigned char>(*p)) ||
		!is_status_code(*code)) {
		p = start;
		*code = 0;
		return false;
	}
	return true;
}

// The reason phrase: the rest of the status line, at most 31 bytes. It is taken from
// this line only: a status line without one has an empty reason.
void read_reason(const char *p, char *reason, size_t size) noexcept
{
	while (*p == ' ' || *p == '\t')
		p++;
	size_t n = 0;
	while (p[n] && p[n] != '\r' && p[n] != '\n' && n < size - 1)
		n++;
	std::memcpy(reason, p, n);
	reason[n] = 0;
}

// Parses "HTTP/x.y ddd reason" or "ICY ddd reason"; returns where the status line's
// scan ended (the line's LF is searched from there), nullptr without a status line.
const char *parse_status_line(const char *s, vorn_http_response *resp) noexcept
{
	const char *p = s;
	while (is_scan_space(static_cast<unsigned char>(*p)))
		p++;
	if (!std::strncmp(p, "HTTP/", 5)) {
		const char *q = p + 5;
		if (read_digits(q, 3, &resp->major) && *q == '.' && (++q, read_digits(q, 3, &resp->minor))) {
			while (is_scan_space(static_cast<unsigned char>(*q)) && *q != '\n')
				q++;
			if (read_status(q, &resp->code)) {
				read_reason(q, resp->reason, sizeof resp->reason);
				return q;
			}
		}
		resp->major = resp->minor = 0;
	}
	if (!std::strncmp(p, "ICY", 3)) {
		const char *q = p + 3;
		while (is_scan_space(static_cast<unsigned char>(*q)) && *q != '\n')
			q++;
		if (q > p + 3 && read_status(q, &resp->code)) {
			read_reason(q, resp->reason, sizeof resp->reason);
			return q;
		}
	}
	return nullptr;
}

// A Content-Length value: decimal digits with optional blanks around them, or a
// comma list of such numbers that are all equal (RFC 9112 section 6.3); false for
// anything else and for a value that does not fit.
bool parse_content_length(const char *s, size_t *length) noexcept
{
	uint64_t first = UINT64_MAX; // the list's first value, once read
	for (;;) {
		s = skip_blanks(s);
		if (!is_ascii_digit(static_cast<unsigned char>(*s)))
			return false;
		uint64_t v = 0;
		for (; is_ascii_digit(static_cast<unsigned char>(*s)); s++) {
			if (__builtin_mul_overflow(v, 10, &v) ||
				__builtin_add_overflow(v, static_cast<uint64_t>(*s - '0'), &v))
				return false;
		}
		if (v >= content_length_refused || (first != UINT64_MAX && v != first))
			return false;
		first = v;
		s = skip_blanks(s);
		if (!*s) {
			*length = static_cast<size_t>(v);
			return true;
		}
		if (*s++ != ',')
			return false;
	}
}

void set_content_length(vorn_http_response *resp, const char *value) noexcept
{
	size_t length;
	bool had = resp->flags & VORN_HTTP_RESPONSE_HAS_CONTENT_LENGTH;
	if (!had && resp->content_length == content_length_refused)
		return;
	if (!parse_content_length(value, &length) || (had && length != resp->content_length)) {
		// A length that is garbage, or two that disagree, cannot frame the body: it
		// counts as absent, and the connection is not used again (a whole header
		// block with it is refused).
		resp->flags &= static_cast<uint8_t>(~VORN_HTTP_RESPONSE_HAS_CONTENT_LENGTH);
		resp->content_length = content_length_refused;
		resp->keep_alive = 0;
		return;
	}
	resp->content_length = length;
	resp->flags |= VORN_HTTP_RESPONSE_HAS_CONTENT_LENGTH;
}

// Appends elem to *list, creating the list on first use; false (elem not taken)
// when memory runs out.
bool append(vorn_vector **list, int capacity, vorn_vector_destructor destructor, void *elem) noexcept
{
	if (!*list) {
		if (!(*list = vorn_vector_create(capacity, nullptr)))
			return false;
		vorn_vector_set_destructor(*list, destructor);
	}
	return vorn_vector_add(*list, elem) >= 0;
}

// Parses value into a new record of type T and appends it to *list (made on first
// use with room for capacity), also when the parser found nothing in it; -2 when
// memory runs out for the record, for something the parser found, the list or the
// append.
template <class T, const char *(*parse)(const char *, T *, bool &), void (*release)(T *)>
int add_parsed(vorn_vector **list, int capacity, const char *value) noexcept
{
	auto *record = static_cast<T *>(vorn_calloc_fn(1, sizeof(T)));
	if (!record)
		return VORN_ERR_NO_MEMORY;
	bool lost = false;
	parse(value, record, lost);
	if (lost || !append(list, capacity, [](void *p) { release(static_cast<T *>(p)); }, record)) {
		release(record);
		return VORN_ERR_NO_MEMORY;
	}
	return 0;
}

bool is_name(std::string_view name, std::string_view want) noexcept
{
	return name.size() == want.size() && !vorn_strncasecmp_ascii(name.data(), want.data(), want.size());
}

bool is_redirect(const vorn_http_response *resp) noexcept
{
	return resp->code >= 300 && resp->code <= 399;
}

// Dispatches one field whose value is NUL-terminated.
int dispatch(vorn_http_response *resp, std::string_view name, const char *value)
{
	switch (ascii_lower(static_cast<unsigned char>(name[0]))) {
	case ':':
		if (name == ":status") {
			if (std::strlen(value) != 3 || !is_ascii_digit(static_cast<unsigned char>(value[0])) ||
				!is_ascii_digit(static_cast<unsigned char>(value[1])) ||
				!is_ascii_digit(static_cast<unsigned char>(value[2])))
				return -1;
			int code = (value[0] - '0') * 100 + (value[1] - '0') * 10 + (value[2] - '0');
			if (!is_status_code(code))
				return -1;
			resp->code = static_cast<int16_t>(code);
			return 0;
		}
		return -1;
	case 'c':
		if (is_name(name, "content-encoding")) {
			vorn_http_parse_content_encoding(value, &resp->content_encoding);
			return 0;
		}
		if (is_name(name, "content-type")) {
			if (!resp->content_type && !resp->charset) {
				bool lost = false;
				parse_content_type(value, &resp->content_type, &resp->charset, lost);
				if (lost) {
					// A type without its charset is not what the server sent.
					release_text(resp->content_type);
					release_text(resp->charset);
					return VORN_ERR_NO_MEMORY;
				}
			}
			return 0;
		}
		if (is_name(name, "content-length")) {
			set_content_length(resp, value);
			return 0;
		}
		if (is_name(name, "content-disposition")) {
			bool lost = false;
			if (!resp->filename)
				parse_content_disposition(value, &resp->filename, lost);
			return lost ? VORN_ERR_NO_MEMORY : 0;
		}
		if (is_name(name, "connection")) {
			vorn_http_parse_connection(value, &resp->keep_alive);
			return 0;
		}
		if (is_name(name, "content-security-policy")) {
			resp->flags |= VORN_HTTP_RESPONSE_CSP_SEEN;
			return 0;
		}
		return -1;
	case 'd':
		if (is_name(name, "digest")) {
			return add_parsed<vorn_http_digest, parse_digest, vorn_http_free_digest>(&resp->digests, 4, value);
		}
		return -1;
	case 'e':
		if (is_name(name, "etag")) {
			if (!resp->etag) {
				vorn_http_parse_etag(value, &resp->etag);
				if (!resp->etag)
					return VORN_ERR_NO_MEMORY;
			}
			return 0;
		}
		return -1;
	case 'i':
		if (is_name(name, "icy-metaint")) {
			resp->icy_metaint = parse_decimal_i32(skip_blanks(value));
			return 0;
		}
		return -1;
	case 'l':
		if (is_name(name, "last-modified")) {
			resp->last_modified = vorn_http_parse_full_date(value);
			return 0;
		}
		if (is_name(name, "location")) {
			if (!is_redirect(resp))
				return -1;
			if (!resp->location) {
				vorn_http_parse_location(value, &resp->location);
				if (!resp->location)
					return VORN_ERR_NO_MEMORY;
			}
			return 0;
		}
		if (is_name(name, "link")) {
			if (!is_redirect(resp))
				return -1;
			return add_parsed<vorn_http_link, parse_link, vorn_http_free_link>(&resp->links, 8, value);
		}
		return -1;
	case 'p':
		if (is_name(name, "public-key-pins")) {
			if (!resp->hpkp) {
				if (!(resp->hpkp = vorn_hpkp_new()))
					return VORN_ERR_NO_MEMORY;
				bool lost = false;
				parse_public_key_pins(value, resp->hpkp, lost);
				if (lost) {
					// Pins short of one would refuse the server's own key.
					vorn_http_free_hpkp_entries(&resp->hpkp);
					return VORN_ERR_NO_MEMORY;
				}
				vorn_debug_printf("new host pubkey pinnings added to hpkp db\n");
			}
			return 0;
		}
		if (is_name(name, "proxy-authenticate"))
			goto challenge;
		return -1;
	case 'w':
		if (is_name(name, "www-authenticate"))
			goto challenge;
		return -1;
	case 's':
		if (is_name(name, "set-cookie")) {
			vorn_cookie *cookie = nullptr;
			bool lost = false;
			cookie_parse_setcookie(value, &cookie, lost);
			if (lost)
				return VORN_ERR_NO_MEMORY;
			if (cookie && !append(&resp->cookies, 4, cookie_free, cookie)) {
				vorn_cookie_free(&cookie);
				return VORN_ERR_NO_MEMORY;
			}
			return 0;
		}
		if (is_name(name, "strict-transport-security")) {
			// A header with a negative max-age is invalid as a whole: it counts as
			// not sent, so it can neither be applied as max-age 0 (which removes the
			// stored policy) nor undo an earlier valid header.
			int64_t maxage;
			uint8_t include_subdomains;
			bool lost = false;
			if (parse_strict_transport_security(value, &maxage, &include_subdomains, lost)) {
				resp->flags |= VORN_HTTP_RESPONSE_HSTS_SEEN;
				resp->hsts_maxage = maxage;
				resp->hsts_include_subdomains = include_subdomains;
			}
			return lost ? VORN_ERR_NO_MEMORY : 0;
		}
		return -1;
	case 't':
		if (is_name(name, "transfer-encoding")) {
			int te = 0;
			vorn_http_parse_transfer_encoding(value, &te);
			resp->transfer_encoding = te;
			return 0;
		}
		return -1;
	case 'x':
		if (is_name(name, "x-archive-orig-last-modified")) {
			resp->last_modified = vorn_http_parse_full_date(value);
			return 0;
		}
		return -1;
	default:
		return -1;
	}

challenge:
	return add_parsed<vorn_http_challenge, parse_challenge, vorn_http_free_challenge>(&resp->challenges, 2,
		value);
}

// One header line from name to the NUL that ends it. The value already ends in
// that NUL, so it needs no copy of its own. False when memory ran out for the field.
[[nodiscard]] bool dispatch_line(vorn_http_response *resp, const char *line)
{
	const char *name;
	size_t namelen;
	const char *value = vorn_parse_name_fixed(line, &name, &namelen);
	return !name || !namelen || dispatch(resp, std::string_view(name, namelen), value) != VORN_ERR_NO_MEMORY;
}

} // namespace

extern "C" {

VORN_API vorn_http_response *vorn_http_parse_response_header(char *buf)
{
	if (!buf)
		return nullptr;
	auto *resp = static_cast<vorn_http_response *>(vorn_calloc_fn(1, sizeof(vorn_http_response)));
	if (!resp)
		return nullptr;
	const char *end_of_status = parse_status_line(buf, resp);
	if (!end_of_status) {
		vorn_error_printf(_("HTTP response header not found\n"));
		vorn_free(resp);
		return nullptr;
	}
	resp->keep_alive = resp->major > 1 || (resp->major == 1 && resp->minor > 0);

	char *line = std::strchr(buf + (end_of_status - buf), '\n');
	if (!line)
		return resp;
	// A block that lost a field (a cookie, a challenge, a pin) to a lack of memory
	// is not the response the server sent.
	bool whole = true;
	for (line++; whole && *line && *line != '\r' && *line != '\n';) {
		char *eol = std::strchr(line, '\n');
		// Folded lines continue after a line break followed by a blank.
		while (eol && (eol[1] == ' ' || eol[1] == '\t')) {
			*eol = ' ';
			if (eol > line && eol[-1] == '\r')
				eol[-1] = ' ';
			eol = std::strchr(eol + 1, '\n');
		}
		if (!eol) {
			whole = dispatch_line(resp, line);
			break;
		}
		if (eol > line && eol[-1] == '\r')
			eol[-1] = 0;
		*eol = 0;
		whole = dispatch_line(resp, line);
		line = eol + 1;
	}
	if (!whole) {
		vorn_http_free_response(&resp);
		return nullptr;
	}
	if (resp->content_length == content_length_refused) {
		// RFC 9112 section 6.3: the framing of such a message is lost; the client
		// must discard it and close the connection.
		vorn_error_printf(_("Invalid Content-Length in the response header\n"));
		vorn_http_free_response(&resp);
		return nullptr;
	}
	return resp;
}

VORN_API int vorn_http_parse_header_line(vorn_http_response *resp, const char *name, size_t namelen,
	const char *value, size_t valuelen)
{
	if (!resp || !name || !value)
		return VORN_ERR_INVALID_VALUE;
	if (!namelen)
		return -1;
	char storage[value_stack_bytes];
	char *copy = vorn_strmemcpy_a(storage, sizeof storage, value, valuelen);
	if (!copy)
		return VORN_ERR_NO_MEMORY;
	int rc = dispatch(resp, std::string_view(name, namelen), copy);
	if (copy != storage)
		vorn_free(copy);
	return rc;
}

VORN_API void vorn_http_free_links(vorn_vector **links)
{
	vorn_vector_free(links);
}

VORN_API void vorn_http_free_digests(vorn_vector **digests)
{
	vorn_vector_free(digests);
}

VORN_API void vorn_http_free_challenges(vorn_vector **challenges)
{
	vorn_vector_free(challenges);
}

VORN_API void vorn_http_free_cookies(vorn_vector **cookies)
{
	vorn_vector_free(cookies);
}

VORN_API void vorn_http_free_hpkp_entries(struct vorn_hpkp **hpkp)
{
	if (hpkp) {
		vorn_hpkp_free(*hpkp);
		*hpkp = nullptr;
	}
}

VORN_API void vorn_http_free_response(vorn_http_response **resp)
{
	if (!resp || !*resp)
		return;
	vorn_http_response *r = *resp;
	vorn_http_free_links(&r->links);
	vorn_http_free_digests(&r->digests);
	vorn_http_free_challenges(&r->challenges);
	vorn_http_free_cookies(&r->cookies);
	vorn_http_free_hpkp_entries(&r->hpkp);
	vorn_free(const_cast<char *>(r->content_type));
	vorn_free(const_cast<char *>(r->charset));
	vorn_free(const_cast<char *>(r->filename));
	vorn_free(const_cast<char *>(r->location));
	vorn_free(const_cast<char *>(r->etag));
	vorn_buffer_free(&r->header);
	vorn_buffer_free(&r->body);
	vorn_free(r);
	*resp = nullptr;
}

} // extern "C"
