// HTTP requests: the record with its header lines and body, the request text
// written on the wire, and sending it on a connection.
#include "http/connection.h"
#include "http/internal.h"

#include <cstring>
#include <string_view>

namespace {

using namespace vorn::detail;

// Start capacity of a body collected in memory.
constexpr size_t collected_body_bytes = 102400;

// Any scheme but HTTPS falls to 80. vorn_http_create_request compares the IRI's port with this to
// decide whether the Host value carries a port.
constexpr uint16_t standard_port(vorn_iri_scheme scheme) noexcept
{
	return scheme == VORN_SCHEME_HTTPS ? 443 : 80;
}

// A method or header name is an HTTP token (RFC 9110 section 5.6.2): anything else
// (a blank, a colon, a control byte) could turn caller text into other request
// lines.
bool is_token(const char *s) noexcept
{
	return *s && !*skip_token(s);
}

// A value may hold a line break only as its own final line end ("\r\n" or "\n"),
// which the request text then uses as that line's end. Any other line break would
// let caller text start a header or a request of its own.
bool splits_request(const char *value) noexcept
{
	std::string_view v(value);
	if (v.size() >= 2 && v.substr(v.size() - 2) == "\r\n")
		v.remove_suffix(2);
	else if (!v.empty() && v.back() == '\n')
		v.remove_suffix(1);
	return v.find_first_of("\r\n") != std::string_view::npos;
}

// Takes over name and value in every case.
int http_request_add_header_pair(vorn_http_request *req, char *name, char *value)
{
	if (!req || !name || !value) {
		vorn_free(name);
		vorn_free(value);
		return VORN_ERR_NO_MEMORY;
	}
	if (!is_token(name)) {
		vorn_error_printf(_("Header refused: its name is not an HTTP token\n"));
		vorn_free(name);
		vorn_free(value);
		return VORN_ERR_INVALID_VALUE;
	}
	if (splits_request(value)) {
		vorn_error_printf(_("Header refused: a CR or LF inside its value\n"));
		vorn_free(name);
		vorn_free(value);
		return VORN_ERR_INVALID_VALUE;
	}
	auto *param = static_cast<vorn_http_header_param *>(vorn_malloc_fn(sizeof(vorn_http_header_param)));
	if (!param) {
		vorn_free(name);
		vorn_free(value);
		return VORN_ERR_NO_MEMORY;
	}
	param->name = name;
	param->value = value;
	if (vorn_vector_add(req->headers, param) < 0) {
		vorn_http_free_param(param);
		return VORN_ERR_NO_MEMORY;
	}
	return VORN_ERR_OK;
}

// Fits vorn_http_free_param to the vector's untyped destructor, so that freeing the header vector
// also frees the records in it.
void param_destructor(void *param)
{
	vorn_http_free_param(static_cast<vorn_http_header_param *>(param));
}

void unknown_key(const char *function, int key)
{
	vorn_error_printf(_("%s: Unknown key %d (or value must not be an integer)\n"), function, key);
}

// Writes the decimal digits of v at p; returns the end.
char *put_decimal(char *p, size_t v) noexcept
{
	// A 64-bit size_t has at most 20 digits. They come out lowest first, so 120 is stored as 0, 2,
	// 1 and copied backwards. The do loop runs once even for 0, which gives "0". No NUL is
	// written.
	char digits[24];
	int n = 0;
	do
		digits[n++] = static_cast<char>('0' + v % 10);
	while (v /= 10);
	while (n)
		*p++ = digits[--n];
	return p;
}

// The line is not NUL-terminated, so the size test comes first: it keeps both the colon lookup and
// the comparison inside the line. Asking for the colon right after the name keeps "Cookie" from
// matching "Cookie2: x".
bool is_header(std::string_view line, std::string_view name) noexcept
{
	return line.size() > name.size() && line[name.size()] == ':' &&
		!vorn_strncasecmp_ascii(line.data(), name.data(), name.size());
}

// The debug copy of the request text: the values of credentials and cookies stand
// as "*", the body is left out when asked.
void debug_sent(const vorn_http_request *req, const char *text, size_t length)
{
	// Relies on the text coming from vorn_http_request_to_buffer for this same request, which puts
	// the body last: what precedes its body_length bytes is the head.
	size_t body = req->body && req->body_length ? req->body_length : 0;
	size_t head = length - body;
	char storage[4096];
	vorn_buffer out;
	vorn_buffer_init(&out, storage, sizeof storage);
	std::string_view rest(text, head);
	while (!rest.empty()) {
		size_t nl = rest.find('\n');
		// The line keeps its LF, so even an empty line takes bytes off rest and the loop ends.
		std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
		rest.remove_prefix(line.size());
		if (is_header(line, "Authorization") || is_header(line, "Proxy-Authorization") ||
			is_header(line, "Cookie")) {
			size_t colon = line.find(':');
			vorn_buffer_memcat(&out, line.data(), colon + 1);
			vorn_buffer_strcat(&out, " *");
			// The head's lines end in LF, so a line end is found here. It is copied as sent, which
			// shows in the log whether the line closed with CR LF or a bare LF.
			size_t eol = line.find_first_of("\r\n");
			vorn_buffer_memcat(&out, line.data() + eol, line.size() - eol);
		} else {
			vorn_buffer_memcat(&out, line.data(), line.size());
		}
	}
	if (req->flags & VORN_HTTP_REQUEST_DEBUG_SKIP_BODY)
		vorn_debug_printf("# sent %zd bytes:\n%.*s<body skipped>", static_cast<ssize_t>(length),
			static_cast<int>(out.length), out.data);
	else
		vorn_debug_printf("# sent %zd bytes:\n%.*s%.*s", static_cast<ssize_t>(length),
			static_cast<int>(out.length), out.data, static_cast<int>(body), text + head);
	vorn_buffer_deinit(&out);
}

} // namespace

namespace vorn::detail {

// The default body callback, called with each decoded block. A failed append leaves its mark in
// the buffer's flags, which vorn_http_get_response_cb tests again after the transfer to drop a
// response whose body has a hole.
int http_collect_body(vorn_http_response *resp, void *, const char *data, size_t length)
{
	if (!resp->body && !(resp->body = vorn_buffer_alloc(collected_body_bytes)))
		return VORN_ERR_NO_MEMORY;
	vorn_buffer_memcat(resp->body, data, length);
	return resp->body->flags & VORN_BUFFER_ERROR ? VORN_ERR_NO_MEMORY : 0;
}

} // namespace vorn::detail

extern "C" {

VORN_API vorn_http_request *vorn_http_create_request(const vorn_iri *iri, const char *method)
{
	if (!iri || !method)
		return nullptr;
	if (!is_token(method)) {
		vorn_error_printf(_("Request method refused: not an HTTP token\n"));
		return nullptr;
	}
	auto *req = static_cast<vorn_http_request *>(vorn_calloc_fn(1, sizeof(vorn_http_request)));
	if (!req)
		return nullptr;
	vorn_buffer_init(&req->escaped_resource, req->esc_resource_buf, sizeof req->esc_resource_buf);
	vorn_buffer_init(&req->escaped_host, req->esc_host_buf, sizeof req->esc_host_buf);
	req->scheme = iri->scheme;
	vorn_strlcpy(req->method, method, sizeof req->method);
	vorn_iri_get_escaped_resource(iri, &req->escaped_resource);
	if (vorn_ip_is_family(iri->host, VORN_ADDR_FAMILY_IPV6))
		vorn_buffer_printf(&req->escaped_host, "[%s]", iri->host);
	else
		vorn_iri_get_escaped_host(iri, &req->escaped_host);
	req->headers = vorn_vector_create(8, nullptr);
	if (req->headers)
		vorn_vector_set_destructor(req->headers, param_destructor);
	req->body_callback = http_collect_body;
	if (!req->headers || ((req->escaped_resource.flags | req->escaped_host.flags) & VORN_BUFFER_ERROR)) {
		vorn_http_free_request(&req);
		return nullptr;
	}
	// The origin names its port when it is not the scheme's own; the absolute form
	// of a proxied request line names it always.
	char *host = iri->port == standard_port(iri->scheme)
		? vorn_strmemdup(req->escaped_host.data, req->escaped_host.length)
		: vorn_aprintf("%s:%hu", req->escaped_host.data, iri->port);
	if (http_request_add_header_pair(req, vorn_strdup("Host"), host)) {
		vorn_http_free_request(&req);
		return nullptr;
	}
	return req;
}

// Releases what the record owns, the body and headers included, and clears the caller's pointer.
// The user data pointers stay the caller's to release.
VORN_API void vorn_http_free_request(vorn_http_request **req)
{
	if (!req || !*req)
		return;
	vorn_http_request *r = *req;
	vorn_buffer_deinit(&r->escaped_resource);
	vorn_buffer_deinit(&r->escaped_host);
	vorn_vector_free(&r->headers);
	vorn_free(r->body);
	vorn_free(r);
	*req = nullptr;
}

// Stores copies, so the caller keeps its own strings. A name or value with a stray line break is
// refused with VORN_ERR_INVALID_VALUE.
VORN_API int vorn_http_add_header(vorn_http_request *req, const char *name, const char *value)
{
	return http_request_add_header_pair(req, vorn_strdup(name), vorn_strdup(value));
}

VORN_API int vorn_http_add_header_vprintf(vorn_http_request *req, const char *name,
	const char *fmt, va_list args)
{
	return http_request_add_header_pair(req, vorn_strdup(name), vorn_vaprintf(fmt, args));
}

VORN_API int vorn_http_add_header_printf(vorn_http_request *req, const char *name,
	const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int rc = vorn_http_add_header_vprintf(req, name, fmt, args);
	va_end(args);
	return rc;
}

VORN_API int vorn_http_add_header_param(vorn_http_request *req, const vorn_http_header_param *param)
{
	if (!param)
		return VORN_ERR_INVALID_VALUE;
	return http_request_add_header_pair(req, vorn_strdup(param->name), vorn_strdup(param->value));
}

// Takes over body without copying it: the next call or vorn_http_free_request releases it with
// vorn_free, so it must come from the matching allocator. With length 0 the request is sent as one
// without a body.
VORN_API void vorn_http_request_set_body(vorn_http_request *req, const char *mimetype,
	char *body, size_t length)
{
	if (!req)
		return;
	if (mimetype)
		vorn_http_add_header(req, "Content-Type", mimetype);
	vorn_free(req->body);
	req->body = body;
	req->body_length = length;
}

VORN_API void vorn_http_request_set_header_cb(vorn_http_request *req,
	vorn_http_header_callback callback, void *user_data)
{
	if (req) {
		req->header_callback = callback;
		req->header_user_data = user_data;
	}
}

// Replaces http_collect_body, so resp->body is no longer filled by default. With a NULL callback
// the reader still consumes the body but drops its bytes.
VORN_API void vorn_http_request_set_body_cb(vorn_http_request *req,
	vorn_http_body_callback callback, void *user_data)
{
	if (req) {
		req->body_callback = callback;
		req->body_user_data = user_data;
	}
}

VORN_API void vorn_http_request_set_int(vorn_http_request *req, int key, int value)
{
	uint8_t bit = key == VORN_HTTP_KEEP_HEADER ? VORN_HTTP_REQUEST_KEEP_HEADER
		: key == VORN_HTTP_IGNORE_LENGTH ? VORN_HTTP_REQUEST_IGNORE_LENGTH : 0;
	// No known key maps to 0, so a zero bit stands for an unknown key and the flags stay
	// untouched.
	if (!bit) {
		unknown_key("vorn_http_request_set_int", key);
		return;
	}
	if (value)
		req->flags |= bit;
	else
		req->flags &= static_cast<uint8_t>(~bit);
}

// Gives 1 or 0 for a known flag; -1 marks an unknown key, so a result used as a plain truth value
// would take it for set.
VORN_API int vorn_http_request_get_int(vorn_http_request *req, int key)
{
	if (key == VORN_HTTP_KEEP_HEADER)
		return req->flags & VORN_HTTP_REQUEST_KEEP_HEADER ? 1 : 0;
	if (key == VORN_HTTP_IGNORE_LENGTH)
		return req->flags & VORN_HTTP_REQUEST_IGNORE_LENGTH ? 1 : 0;
	unknown_key("vorn_http_request_get_int", key);
	return -1;
}

VORN_API void vorn_http_request_set_ptr(vorn_http_request *req, int key, void *value)
{
	if (key == VORN_HTTP_USER_DATA)
		req->user_data = value;
	else
		unknown_key("vorn_http_request_set_ptr", key);
}

VORN_API void *vorn_http_request_get_ptr(vorn_http_request *req, int key)
{
	if (key == VORN_HTTP_USER_DATA)
		return req->user_data;
	unknown_key("vorn_http_request_get_ptr", key);
	return nullptr;
}

VORN_API ssize_t vorn_http_request_to_buffer(vorn_http_request *req, vorn_buffer *buf, int proxied,
	int port)
{
	if (!req || !buf)
		return -1;
	bool has_body = req->body && req->body_length;
	const char *scheme = vorn_iri_scheme_get_name(req->scheme);
	size_t method_len = std::strlen(req->method);
	int n_headers = vorn_vector_size(req->headers);

	// Measure first, so the text is written into storage grown at most once.
	size_t total = method_len + 1 + 1 + req->escaped_resource.length + 11 + 2;
	// The sum so far is exact: "GET /a HTTP/1.1" with its line end and the empty line is
	// 3+1+1+1+11+2 = 19 bytes. The absolute form adds "://" as 3, and a colon with up to five port
	// digits as 6.
	if (proxied)
		total += std::strlen(scheme) + 3 + req->escaped_host.length + 6;
	bool has_length = false;
	for (int i = 0; i < n_headers; i++) {
		auto *h = static_cast<const vorn_http_header_param *>(vorn_vector_get(req->headers, i));
		if (!h)
			continue;
		// Counts a line end for each header, even where the value brings its own, so the total may
		// be a little too large but not too small.
		total += std::strlen(h->name) + 2 + std::strlen(h->value) + 2;
		if (has_body && !vorn_strcasecmp_ascii(h->name, "Content-Length"))
			has_length = true;
	}
	if (has_body) {
		total += req->body_length;
		if (!has_length)
			total += sizeof "Content-Length: \r\n" + 20;
	}

	// The buffer is reused for every request: an old failure says nothing about
	// this text, a failure now must not let a cut text go out.
	buf->flags &= static_cast<uint8_t>(~VORN_BUFFER_ERROR);
	vorn_buffer_reset(buf);
	if (vorn_buffer_ensure_capacity(buf, total) || !buf->data) {
		buf->flags |= VORN_BUFFER_ERROR;
		return -1;
	}
	// Taken only after the buffer has grown, since growing may move the storage.
	char *p = buf->data;
	// Copies without a bounds check: the total measured above is the only guard, so anything newly
	// written below must be counted there too.
	auto put = [&p](const char *s, size_t n) {
		std::memcpy(p, s, n);
		p += n;
	};
	put(req->method, method_len);
	*p++ = ' ';
	if (proxied) {
		put(scheme, std::strlen(scheme));
		put("://", 3);
		put(req->escaped_host.data, req->escaped_host.length);
		*p++ = ':';
		// The mask keeps the port within 65535, so it fits the five digits counted for it.
		p = put_decimal(p, static_cast<size_t>(static_cast<unsigned>(port) & 0xFFFF));
	}
	*p++ = '/';
	put(req->escaped_resource.data, req->escaped_resource.length);
	put(" HTTP/1.1\r\n", 11);
	for (int i = 0; i < n_headers; i++) {
		auto *h = static_cast<const vorn_http_header_param *>(vorn_vector_get(req->headers, i));
		if (!h)
			continue;
		size_t vlen = std::strlen(h->value);
		put(h->name, std::strlen(h->name));
		put(": ", 2);
		put(h->value, vlen);
		// A value that ends in LF already closes its line; a second line end would be the empty
		// line that ends the header block. The length test keeps an empty value from being read
		// before its start.
		if (!vlen || h->value[vlen - 1] != '\n')
			put("\r\n", 2);
	}
	// A Content-Length header set by the caller takes the place of this one, so the field is not
	// sent twice.
	if (has_body && !has_length) {
		put("Content-Length: ", 16);
		p = put_decimal(p, req->body_length);
		put("\r\n", 2);
	}
	put("\r\n", 2);
	if (has_body)
		put(req->body, req->body_length);
	*p = 0;
	buf->length = static_cast<size_t>(p - buf->data);
	return static_cast<ssize_t>(buf->length);
}

// Sends the request and queues it on the connection. The queue keeps the pointer itself, so after
// success req must stay alive until its answer has been read. Returns 0, or -1 on failure, where
// req is not freed.
VORN_API int vorn_http_send_request(vorn_http_connection *conn, vorn_http_request *req)
{
	if (!conn || !req)
		return -1;
	if (conn->flags & conn_flag_broken) {
		vorn_error_printf(_("The connection to %s lost its framing and cannot be used again\n"),
			conn->host);
		return -1;
	}
	// Bytes of a pipelined answer already read stay where they are; the text then
	// goes into a buffer of its own.
	vorn_buffer spare;
	vorn_buffer *out = conn->buf;
	if (conn->held) {
		vorn_buffer_init(&spare, nullptr, 0);
		out = &spare;
	}
	ssize_t n = vorn_http_request_to_buffer(req, out, conn->flags & conn_flag_proxied ? 1 : 0,
		conn->port);
	bool ok = n >= 0;
	if (!ok)
		vorn_error_printf(_("Failed to create request buffer\n"));
	req->sent_time = vorn_get_timemillis();
	// Nothing is written unless the full text was built, so a cut request does not reach the peer.
	ok = ok && conn_write_all(conn->tcp, out->data, out->length);
	if (ok && vorn_logger_is_active(vorn_get_logger(VORN_LOG_DEBUG)))
		debug_sent(req, out->data, out->length);
	// Only now is the text no longer needed, as debug_sent reads it too. The comparison also tells
	// whether spare was set up at all.
	if (out != conn->buf)
		vorn_buffer_deinit(&spare);
	if (!ok)
		return -1;
	// Added at the end, while vorn_http_get_response_cb takes from the front: answers to pipelined
	// requests are matched purely by the order of sending.
	if (vorn_vector_add(conn->pending_requests, req) < 0) {
		// Sent but not queued: its answer could never be matched to it.
		vorn_error_printf(_("Failed to queue the request\n"));
		return -1;
	}
	return 0;
}

} // extern "C"
