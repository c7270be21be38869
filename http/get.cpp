// The one-call GET: options, connection reuse, redirects, one authentication retry,
// cookies and the body sinks.
#include "core/internal.h"
#include "http/connection.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int default_max_redirects = 5;

enum class sink_kind { collect, file, stream, callback, fd };

// Everything one call of vorn_http_get knows: its options and the state of its steps.
struct get_call {
	// Options.
	const char *url = nullptr;
	const char *url_charset = nullptr;
	const vorn_iri *given_iri = nullptr;
	vorn_vector *pairs = nullptr; // vorn_http_header_param records over the caller's texts
	vorn_http_connection **slot = nullptr;
	int max_redirects = default_max_redirects;
	FILE *stream = nullptr;
	int fd = -1;
	vorn_http_body_callback body_cb = nullptr;
	void *body_user_data = nullptr;
	vorn_http_header_callback header_cb = nullptr;
	void *header_user_data = nullptr;
	const char *method = "GET";
	const void *request_body = nullptr;
	size_t request_body_length = 0;
	bool body_dropped = false; // a 303 turned the request into a GET without its body
	const char *body_file = nullptr;
	bool debug_no_body = false;

	// State.
	const vorn_iri *iri = nullptr;
	vorn_iri *owned_iri = nullptr; // iri when the call parsed it itself
	char *first_host = nullptr;    // the origin of the first request
	uint16_t first_port = 0;
	vorn_iri_scheme first_scheme = VORN_SCHEME_HTTP;
	vorn_http_connection *conn = nullptr;
	vorn_vector *challenges = nullptr; // kept from a 401 for the retry
	int redirect_count = 0;
	vorn_cookie_db *cookie_db = nullptr;

	// The step whose response is being read.
	sink_kind sink = sink_kind::collect;
	FILE *sink_stream = nullptr;
	bool drop_body = false;       // the response will be followed, so its body goes nowhere
	bool sink_failed = false;     // a piece of the body could not be written
	vorn_iri *next_iri = nullptr; // where a redirect of this step leads

	~get_call()
	{
		vorn_vector_free(&pairs);
		vorn_http_free_challenges(&challenges);
		vorn_iri_free(&owned_iri);
		vorn_iri_free(&next_iri);
		vorn_free(first_host);
	}
};

bool is_credential_header(const char *name) noexcept
{
	return !vorn_strcasecmp_ascii(name, "Authorization") || !vorn_strcasecmp_ascii(name, "Proxy-Authorization") ||
		!vorn_strcasecmp_ascii(name, "Cookie");
}

// Caller headers that describe a request body: they go with the body when a 303
// drops it (a Content-Length without its body would make the server wait for it).
bool is_body_header(const char *name) noexcept
{
	for (const char *h : {"Content-Length", "Content-Type", "Content-Encoding", "Content-Language",
		     "Content-Location"})
		if (!vorn_strcasecmp_ascii(name, h))
			return true;
	return false;
}

// The idempotent methods of RFC 9110 section 9.2.2: a request with one of them may
// be sent once more when a kept connection ends before its answer (RFC 9112 section
// 9.3.1). Methods are case-sensitive.
bool is_idempotent(const char *method) noexcept
{
	for (const char *m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})
		if (!std::strcmp(method, m))
			return true;
	return false;
}

bool same_origin_as_first(const get_call &c) noexcept
{
	return c.iri->scheme == c.first_scheme && c.iri->port == c.first_port && !vorn_strcmp(c.iri->host, c.first_host);
}

bool is_final_status(int code) noexcept
{
	return code == 304 || (code >= 200 && code < 300) || code >= 400;
}

// The IRI a redirect leads to, or nullptr when its Location does not resolve or parse.
vorn_iri *redirect_target(const vorn_iri *base, const char *location) noexcept
{
	char storage[1024];
	vorn_buffer buf;
	vorn_buffer_init(&buf, storage, sizeof(storage));
	vorn_iri *next = nullptr;
	if (vorn_iri_relative_to_abs(base, location, strlen(location), &buf) && !(buf.flags & VORN_BUFFER_ERROR))
		next = vorn_iri_parse(buf.data, nullptr);
	vorn_buffer_deinit(&buf);
	return next;
}

// Runs between the header and the body of each response: settles whether the call
// follows this response (a retried 401 or a followed redirect), so that such a body
// never reaches the caller's sink, and finds the redirect's target once.
int on_header(vorn_http_response *resp, void *context)
{
	auto *c = static_cast<get_call *>(context);
	c->drop_body = false;
	if (resp->code == 401) {
		c->drop_body = vorn_vector_size(resp->challenges) > 0 && c->redirect_count == 0 && c->max_redirects != 0;
	} else if (!is_final_status(resp->code) && resp->location) {
		vorn_iri_free(&c->next_iri);
		c->next_iri = redirect_target(c->iri, resp->location);
		c->drop_body = c->next_iri && c->redirect_count + 1 <= c->max_redirects;
	}
	if (c->header_cb)
		c->header_cb(resp, c->header_user_data);
	return 0;
}

// The sinks return -1 when the piece was not written whole.
int http_get_stream_sink(FILE *stream, const char *data, size_t length)
{
	size_t written = std::fwrite(data, 1, length, stream);
	if (written < length) {
		vorn_error_printf(_("Failed to fwrite %zu bytes of data (%d)\n"), length, errno);
		return -1;
	}
	return 0;
}

int http_get_fd_sink(int fd, const char *data, size_t length)
{
	// A pipe or socket may take a piece in parts; only a failed write loses data.
	while (length > 0) {
		ssize_t n = ::write(fd, data, length);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			vorn_error_printf(_("Failed to write %zu bytes of data (%d)\n"), length, errno);
			return -1;
		}
		data += n;
		length -= static_cast<size_t>(n);
	}
	return 0;
}

// Ends a body file or stream after its last piece: what stdio still buffers may fail
// to reach the file only now. True when everything was written.
bool finish_sink(get_call &c) noexcept
{
	if (c.sink == sink_kind::file) {
		bool closed = std::fclose(c.sink_stream) == 0;
		c.sink_stream = nullptr;
		if (!closed && !c.sink_failed)
			vorn_error_printf(_("Failed to write '%s' (%d)\n"), c.body_file, errno);
		return closed;
	}
	if (c.sink == sink_kind::stream && std::fflush(c.sink_stream) != 0) {
		if (!c.sink_failed)
			vorn_error_printf(_("Failed to flush the body stream (%d)\n"), errno);
		return false;
	}
	return true;
}

int on_body(vorn_http_response *resp, void *context, const char *data, size_t length)
{
	auto *c = static_cast<get_call *>(context);
	if (c->drop_body || c->sink_failed)
		return 0;
	int rc = 0;
	switch (c->sink) {
	case sink_kind::file:
	case sink_kind::stream:
		rc = http_get_stream_sink(c->sink_stream, data, length);
		break;
	case sink_kind::callback:
		return c->body_cb(resp, c->body_user_data, data, length);
	case sink_kind::fd:
		rc = http_get_fd_sink(c->fd, data, length);
		break;
	case sink_kind::collect:
		break;
	}
	if (rc) {
		// The reader stops at its next read and drops the response.
		c->sink_failed = true;
		c->conn->flags |= vorn::detail::conn_flag_sink_failed;
	}
	return rc;
}

// Reads the option list; false (after the message) for an unknown key or no memory.
bool read_options(get_call &c, int key, va_list args) noexcept
{
	for (; key; key = va_arg(args, int)) {
		switch (key) {
		case VORN_HTTP_URL:
			c.url = va_arg(args, const char *);
			break;
		case VORN_HTTP_URL_CHARSET:
			c.url_charset = va_arg(args, const char *);
			break;
		case VORN_HTTP_IRI:
			c.given_iri = va_arg(args, const vorn_iri *);
			break;
		case VORN_HTTP_ADD_HEADER: {
			auto *pair = static_cast<vorn_http_header_param *>(vorn_malloc_fn(sizeof(vorn_http_header_param)));
			if (!pair)
				return false;
			pair->name = va_arg(args, const char *);
			pair->value = va_arg(args, const char *);
			if (vorn_vector_add(c.pairs, pair) < 0) {
				vorn_free(pair);
				return false;
			}
			break;
		}
		case VORN_HTTP_CONNECTION_SLOT:
			c.slot = va_arg(args, vorn_http_connection **);
			break;
		case VORN_HTTP_KEEP_HEADER:
			(void)va_arg(args, int);
			break;
		case VORN_HTTP_MAX_REDIRECTS:
			c.max_redirects = va_arg(args, int);
			break;
		case VORN_HTTP_BODY_TO_STREAM:
			c.stream = va_arg(args, FILE *);
			break;
		case VORN_HTTP_BODY_TO_FD:
			c.fd = va_arg(args, int);
			break;
		case VORN_HTTP_BODY_CALLBACK:
			c.body_cb = va_arg(args, vorn_http_body_callback);
			c.body_user_data = va_arg(args, void *);
			break;
		case VORN_HTTP_HEADER_CALLBACK:
			c.header_cb = va_arg(args, vorn_http_header_callback);
			c.header_user_data = va_arg(args, void *);
			break;
		case VORN_HTTP_METHOD:
			c.method = va_arg(args, const char *);
			break;
		case VORN_HTTP_REQUEST_BODY:
			c.request_body = va_arg(args, const void *);
			c.request_body_length = va_arg(args, size_t);
			break;
		case VORN_HTTP_BODY_TO_FILE:
			c.body_file = va_arg(args, const char *);
			break;
		case VORN_HTTP_DEBUG_NO_BODY:
			c.debug_no_body = true;
			break;
		default:
			vorn_error_printf(_("Unknown option %d\n"), key);
			return false;
		}
	}
	return true;
}

// Adds a header the call must not send its request without; false (after a
// message) when it could not be added.
bool add_required_header(vorn_http_request *req, const char *name, const char *value) noexcept
{
	if (vorn_http_add_header(req, name, value) == 0)
		return true;
	vorn_error_printf(_("Failed to add the header %s to the request\n"), name);
	return false;
}

// The request of one step with its headers in order: Host, the caller's pairs, the
// answer to a kept challenge, Cookie, Connection; its body and the callbacks through
// which its answer reaches the call. NULL when any of it could not be had.
vorn_http_request *build_request(get_call &c) noexcept
{
	vorn_http_request *req = vorn_http_create_request(c.iri, c.method);
	if (!req)
		return nullptr;
	bool ok = true;
	// Credentials the caller wrote for one site must not follow a redirect to another.
	bool cross_origin = !same_origin_as_first(c);
	for (int i = 0; ok && i < vorn_vector_size(c.pairs); i++) {
		auto *pair = static_cast<const vorn_http_header_param *>(vorn_vector_get(c.pairs, i));
		if ((cross_origin && is_credential_header(pair->name)) || (c.body_dropped && is_body_header(pair->name)))
			continue;
		ok = add_required_header(req, pair->name, pair->value);
	}
	if (ok && c.challenges) {
		vorn_http_add_credentials(req, static_cast<const vorn_http_challenge *>(vorn_vector_get(c.challenges, 0)),
			nullptr, nullptr, 0);
		vorn_http_free_challenges(&c.challenges);
	}
	if (ok && c.cookie_db) {
		if (char *cookies = vorn_cookie_create_request_header(c.cookie_db, c.iri)) {
			ok = add_required_header(req, "Cookie", cookies);
			vorn_free(cookies);
		}
	}
	if (ok && c.slot)
		ok = add_required_header(req, "Connection", "keep-alive");
	if (ok && c.request_body && c.request_body_length) {
		void *copy = vorn_memdup(c.request_body, c.request_body_length);
		if (copy)
			vorn_http_request_set_body(req, nullptr, static_cast<char *>(copy), c.request_body_length);
		ok = copy != nullptr;
	}
	if (!ok) {
		vorn_http_free_request(&req);
		return nullptr;
	}
	if (c.debug_no_body)
		req->flags |= VORN_HTTP_REQUEST_DEBUG_SKIP_BODY;
	vorn_http_request_set_header_cb(req, on_header, &c);
	vorn_http_request_set_int(req, VORN_HTTP_KEEP_HEADER, 1);
	c.sink = c.body_file ? sink_kind::file
		: c.stream      ? sink_kind::stream
		: c.body_cb     ? sink_kind::callback
		: c.fd != -1    ? sink_kind::fd
		                : sink_kind::collect;
	if (c.sink != sink_kind::collect)
		vorn_http_request_set_body_cb(req, on_body, &c);
	return req;
}

void open_connection(get_call &c) noexcept
{
	if (vorn_http_open(&c.conn, c.iri) == 0)
		vorn_debug_printf("opened connection %s\n", vorn_http_get_host(c.conn));
}

// Keeps the held connection when it goes to the IRI's origin and is still usable,
// else opens one. True when the held connection was kept.
bool connect_step(get_call &c) noexcept
{
	if (c.conn) {
		if (!vorn_strcmp(vorn_http_get_host(c.conn), c.iri->host) &&
			vorn_http_get_scheme(c.conn) == static_cast<int>(c.iri->scheme) &&
			vorn_http_get_port(c.conn) == c.iri->port) {
			if (vorn::detail::http_connection_reusable(c.conn)) {
				vorn_debug_printf("reuse connection %s\n", vorn_http_get_host(c.conn));
				return true;
			}
			// Mostly a server that closed the idle connection.
			vorn_debug_printf("kept connection %s cannot be reused\n", vorn_http_get_host(c.conn));
		}
		vorn_debug_printf("close connection %s\n", vorn_http_get_host(c.conn));
		vorn_http_close(&c.conn);
	}
	open_connection(c);
	return false;
}

// Sends the request on the held connection and reads its response into the sink.
// *unanswered: the connection ended before any byte of an answer arrived (the send
// failed, or the peer closed or reset it first).
vorn_http_response *exchange(get_call &c, vorn_http_request *req, bool *unanswered) noexcept
{
	*unanswered = false;
	c.drop_body = c.sink_failed = false;
	vorn_iri_free(&c.next_iri);
	if (vorn_http_send_request(c.conn, req) != 0) {
		*unanswered = true;
		return nullptr;
	}

	if (c.sink == sink_kind::file) {
		c.sink_stream = std::fopen(c.body_file, "wb");
		if (!c.sink_stream) {
			vorn_debug_printf("Failed to open '%s' for writing\n", c.body_file);
			// The unread answer would be taken for the next request's.
			vorn_http_close(&c.conn);
			return nullptr;
		}
	} else {
		c.sink_stream = c.stream;
	}
	vorn_http_response *resp = vorn_http_get_response(c.conn);
	*unanswered = !resp && c.conn->closed_unanswered;
	if (!finish_sink(c))
		c.sink_failed = true;
	if (c.sink_failed) {
		// What reached the sink is not the whole body, so the step failed; the
		// connection may still hold the unread rest of it.
		vorn_http_free_response(&resp);
		vorn_http_close(&c.conn);
	}
	return resp;
}

vorn_http_response *run_steps(get_call &c) noexcept
{
	vorn_http_response *resp = nullptr;
	for (;;) {
		vorn_http_free_response(&resp);
		vorn_http_request *req = build_request(c);
		if (!req)
			break;
		bool kept = connect_step(c);
		if (c.conn) {
			bool unanswered;
			resp = exchange(c, req, &unanswered);
			// The server let the kept connection go just as the request went out; a
			// request that may be repeated goes once more on a new connection.
			if (!resp && kept && unanswered && is_idempotent(req->method)) {
				vorn_debug_printf("kept connection %s ended before an answer, sending again\n",
					vorn_http_get_host(c.conn));
				vorn_http_close(&c.conn);
				open_connection(c);
				if (c.conn)
					resp = exchange(c, req, &unanswered);
			}
		}
		vorn_http_free_request(&req);
		if (!resp) {
			// What failed is never handed back for reuse.
			vorn_http_close(&c.conn);
			break;
		}
		resp->req = nullptr; // freed with its step

		if (!resp->keep_alive)
			vorn_http_close(&c.conn);
		if (c.cookie_db) {
			vorn_cookie_normalize_cookies(c.iri, resp->cookies);
			vorn_cookie_store_cookies(c.cookie_db, resp->cookies);
		}

		if (resp->code == 401) {
			if (vorn_vector_size(resp->challenges) > 0 && c.redirect_count == 0 && c.max_redirects != 0) {
				c.challenges = resp->challenges;
				resp->challenges = nullptr;
				// After the retry no redirect is followed.
				c.redirect_count = c.max_redirects;
				continue;
			}
			break;
		}
		if (is_final_status(resp->code) || !resp->location)
			break;

		// RFC 9110 section 15.4.4: the target of a 303 is fetched with GET, without
		// the body (a HEAD stays a HEAD). Other redirects keep method and body.
		if (resp->code == 303 && vorn_strcasecmp_ascii(c.method, "HEAD")) {
			if (std::strcmp(c.method, "GET") || c.request_body_length)
				c.body_dropped = true;
			c.method = "GET";
			c.request_body = nullptr;
			c.request_body_length = 0;
		}
		vorn_iri *next = c.next_iri ? c.next_iri : redirect_target(c.iri, resp->location);
		c.next_iri = nullptr;
		vorn_iri_free(&c.owned_iri);
		c.owned_iri = next;
		c.iri = next;
		c.redirect_count++;
		if (!next || c.redirect_count > c.max_redirects)
			break;
	}
	return resp;
}

} // namespace

extern "C" {

VORN_API vorn_http_response *vorn_http_get(int first_key, ...)
{
	get_call c;
	bool cookies_on = vorn_global_get_int(VORN_GLOBAL_COOKIES_ENABLED) != 0;

	if (!(c.pairs = vorn_vector_create(8, nullptr))) {
		vorn_debug_printf("no memory\n");
		return nullptr;
	}
	va_list args;
	va_start(args, first_key);
	bool ok = read_options(c, first_key, args);
	va_end(args);
	if (!ok)
		return nullptr;

	if (c.given_iri) {
		c.iri = c.given_iri;
	} else if (c.url) {
		if (!(c.owned_iri = vorn_iri_parse(c.url, c.url_charset))) {
			vorn_error_printf(_("Error parsing URL\n"));
			return nullptr;
		}
		c.iri = c.owned_iri;
	} else {
		vorn_error_printf(_("Missing URL/URI\n"));
		return nullptr;
	}
	if (cookies_on)
		c.cookie_db = static_cast<vorn_cookie_db *>(vorn_global_get_ptr(VORN_GLOBAL_COOKIE_DB));
	if (c.max_redirects < 0)
		return nullptr;

	c.first_scheme = c.iri->scheme;
	c.first_port = c.iri->port;
	if (c.iri->host && !(c.first_host = vorn_strdup(c.iri->host)))
		return nullptr;
	if (c.slot)
		c.conn = *c.slot;

	vorn_http_response *resp = run_steps(c);

	if (c.slot)
		*c.slot = c.conn;
	else
		vorn_http_close(&c.conn);
	return resp;
}

} // extern "C"
