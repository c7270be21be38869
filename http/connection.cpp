// HTTP connections: opening them directly, through a proxy or through a CONNECT
// tunnel, closing them, the process-wide proxy and no-proxy lists, the abort flags,
// the server statistics hook and the module's set-up.
#include "http/connection.h"
#include "http/internal.h"

#include "iri/internal.h"
#include "net/tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>

namespace {

using namespace vorn::detail;

// A proxy URL or no-proxy item longer than this is skipped: no real one is.
constexpr size_t max_list_item_bytes = 255;
// A proxy's reply to CONNECT is a status line and a few headers; a peer must not make
// us read without end before the tunnel starts.
constexpr size_t max_connect_reply_bytes = 16 * 1024;
// Reads that return nothing while the socket still holds bytes (a TLS layer working
// through records of its own) before the end is taken as the peer's close.
constexpr int max_empty_reads = 8;

struct proxy_list {
	vorn_vector *iris = nullptr;
	int32_t last = -1; // index of the proxy picked last, -1 before the first pick
};

struct http_module {
	proxy_list http;
	proxy_list https;
	vorn_vector *no_proxy = nullptr;
	vorn_thread_mutex mutex = nullptr;
	uint8_t abort_all = 0;                  // read and written atomically
	vorn_server_stats_callback stats = nullptr; // read and written atomically
	bool initialised = false;
	bool exit_registered = false;
};

http_module state;

void http_module_exit()
{
	if (state.initialised) {
		vorn_thread_mutex_destroy(&state.mutex);
		state.initialised = false;
	}
}

__attribute__((constructor)) void http_module_init()
{
	if (state.initialised)
		return;
	if (vorn_thread_mutex_init(&state.mutex) != 0)
		return;
	state.initialised = true;
	if (!state.exit_registered)
		state.exit_registered = std::atexit(http_module_exit) == 0;
}

vorn_server_stats_callback stats_hook() noexcept
{
	return __atomic_load_n(&state.stats, __ATOMIC_ACQUIRE);
}

void http_proxy_iri_free(void *iri)
{
	vorn_iri *p = static_cast<vorn_iri *>(iri);
	vorn_iri_free(&p);
}

constexpr bool is_white(unsigned char c) noexcept
{
	return c == ' ' || (c >= 9 && c <= 13);
}

int http_parse_proxy_list(proxy_list *list, const char *text, const char *encoding)
{
	vorn_vector_free(&list->iris);
	if (!text)
		return 0;
	for (const char *s = text; *s;) {
		const char *end = strchrnul(s, ',');
		size_t n = static_cast<size_t>(end - s);
		if (n && n <= max_list_item_bytes) {
			char item[max_list_item_bytes + 1];
			std::memcpy(item, s, n);
			item[n] = 0;
			if (vorn_iri *iri = vorn_iri_parse(item, encoding)) {
				if (!list->iris) {
					list->iris = vorn_vector_create(8, nullptr);
					if (list->iris)
						vorn_vector_set_destructor(list->iris, http_proxy_iri_free);
				}
				if (!list->iris || vorn_vector_add(list->iris, iri) < 0)
					vorn_iri_free(&iri);
			}
		}
		s = *end ? end + 1 : end;
	}
	return vorn_vector_size(list->iris);
}

// Round robin under the module mutex; the index stays inside the list, so the
// counter never runs towards overflow however many connections are opened.
const vorn_iri *pick_proxy(proxy_list *list)
{
	mutex_lock lock(state.mutex);
	int size = vorn_vector_size(list->iris);
	if (size <= 0)
		return nullptr;
	int32_t next = list->last < 0 || list->last >= size - 1 ? 0 : list->last + 1;
	list->last = next;
	return static_cast<const vorn_iri *>(vorn_vector_get(list->iris, next));
}

// An IPv4 network entry "a.b.c.d/n" matched against an IPv4 host.
bool match_network(const char *entry, const char *slash, const in_addr &host)
{
	const char *digits = slash + 1;
	// "10.0.0.0/" or "10.0.0.0/x" names no prefix: it must not act as a /0 that
	// exempts every address.
	if (!is_ascii_digit(static_cast<unsigned char>(*digits)))
		return false;
	int bits = 0;
	for (const char *p = digits; is_ascii_digit(static_cast<unsigned char>(*p)); p++) {
		bits = bits * 10 + (*p - '0');
		if (bits > 32)
			return false;
	}
	size_t n = static_cast<size_t>(slash - entry);
	char net_text[INET_ADDRSTRLEN];
	if (n >= sizeof net_text)
		return false;
	std::memcpy(net_text, entry, n);
	net_text[n] = 0;
	in_addr net;
	if (inet_pton(AF_INET, net_text, &net) != 1)
		return false;
	uint32_t mask = bits ? htonl(~uint32_t{0} << (32 - bits)) : 0;
	return (net.s_addr & mask) == (host.s_addr & mask);
}

// Reads the proxy's reply to CONNECT up to its empty line and not one byte further:
// what follows belongs to the tunnel. The reply, NUL-terminated, goes into out.
bool read_connect_reply(vorn_tcp *tcp, char *out, size_t size, size_t *length)
{
	size_t have = 0;
	auto terminated = [&](size_t from) -> size_t {
		// Position after the empty line, 0 while there is none.
		size_t start = from > 3 ? from - 3 : 0;
		for (size_t i = start; i + 1 < have; i++) {
			if (out[i] == '\n' && out[i + 1] == '\n')
				return i + 2;
			if (i + 3 < have && out[i] == '\r' && out[i + 1] == '\n' && out[i + 2] == '\r' &&
				out[i + 3] == '\n')
				return i + 4;
		}
		return 0;
	};
	while (have < size - 1) {
		size_t room = size - 1 - have;
		if (!tcp->ssl_session && tcp->sockfd != -1) {
			// Look first, then take only what belongs to the reply.
			if (tcp->timeout && vorn_ready_2_read(tcp->sockfd, tcp->timeout) <= 0)
				break;
			ssize_t n;
			do
				n = recv(tcp->sockfd, out + have, room, MSG_PEEK);
			while (n < 0 && errno == EINTR);
			if (n <= 0)
				break;
			size_t before = have;
			have += static_cast<size_t>(n);
			size_t end = terminated(before);
			size_t take = end ? end - before : static_cast<size_t>(n);
			have = before;
			do
				n = recv(tcp->sockfd, out + have, take, 0);
			while (n < 0 && errno == EINTR);
			if (n <= 0)
				break;
			have += static_cast<size_t>(n);
			if (end && have == end) {
				out[have] = 0;
				*length = have;
				return true;
			}
		} else {
			// Inside TLS there is no looking ahead: one byte at a time.
			read_end how;
			ssize_t n = conn_read(tcp, out + have, 1, &how);
			if (n <= 0)
				break;
			have++;
			if (terminated(have - 1)) {
				out[have] = 0;
				*length = have;
				return true;
			}
		}
	}
	out[have] = 0;
	*length = have;
	return false;
}

int proxy_connect(vorn_tcp *tcp, const char *host, uint16_t port)
{
	// A host with a blank or a control byte would split the request line.
	for (const char *p = host; *p; p++) {
		if (is_blank_or_control(static_cast<unsigned char>(*p))) {
			vorn_error_printf(_("Invalid host name for a proxy tunnel\n"));
			return -1;
		}
	}
	char storage[1024];
	vorn_buffer buf;
	vorn_buffer_init(&buf, storage, sizeof storage);
	if (vorn_ip_is_family(host, VORN_ADDR_FAMILY_IPV6))
		vorn_buffer_printf(&buf, "CONNECT [%s]:%hu HTTP/1.1\r\nHost: [%s]:%hu\r\n\r\n", host, port,
			host, port);
	else
		vorn_buffer_printf(&buf, "CONNECT %s:%hu HTTP/1.1\r\nHost: %s:%hu\r\n\r\n", host, port, host,
			port);
	bool written = !(buf.flags & VORN_BUFFER_ERROR) && conn_write_all(tcp, buf.data, buf.length);
	vorn_buffer_deinit(&buf);
	if (!written)
		return -1;

	char reply[max_connect_reply_bytes + 1];
	size_t length = 0;
	bool complete = read_connect_reply(tcp, reply, sizeof reply, &length);
	while (length && is_white(static_cast<unsigned char>(reply[length - 1])))
		reply[--length] = 0;
	// The status must be 200 itself, not a longer number that starts with it.
	bool ok = complete && (!vorn_strncasecmp_ascii(reply, "HTTP/1.1 200", 12) ||
		!vorn_strncasecmp_ascii(reply, "HTTP/1.0 200", 12));
	if (ok && (!reply[12] || is_white(static_cast<unsigned char>(reply[12])))) {
		vorn_debug_printf("Proxy connection established: %s\n", log_safe({reply, length}, true).c_str());
		return 0;
	}
	vorn_error_printf(_("Proxy connection failed with: %s\n"), log_safe({reply, length}, true).c_str());
	return -1;
}

void http_connection_free(vorn_http_connection *conn)
{
	vorn_debug_printf("closing connection\n");
	vorn_tcp_deinit(&conn->tcp);
	vorn_free(conn->host);
	vorn_buffer_free(&conn->buf);
	if (conn->pending_requests) {
		vorn_vector_clear_nofree(conn->pending_requests);
		vorn_vector_free(&conn->pending_requests);
	}
	vorn_free(conn);
}

// Closes, frees and clears the caller's pointer; returns rc for a tail call.
int fail_open(vorn_http_connection **conn, int rc)
{
	http_connection_free(*conn);
	*conn = nullptr;
	return rc;
}

void report_certificate_failure(vorn_http_connection *conn, int rc)
{
	if (rc == VORN_ERR_CERTIFICATE) {
		if (vorn_server_stats_callback hook = stats_hook())
			hook(conn, nullptr);
	}
}

} // namespace

namespace vorn::detail {

ssize_t conn_read(vorn_tcp *tcp, char *buf, size_t count, read_end *end, bool expect_wait) noexcept
{
	if (tcp && !tcp->ssl_session && tcp->sockfd != -1) {
		// A plain socket: take what is there first and wait only when nothing is,
		// which saves a wait per read while a body streams in. An answer just asked
		// for is rarely there yet: then the wait comes first.
		for (bool wait = expect_wait && tcp->timeout;; wait = true) {
			if (wait) {
				int rc = tcp->timeout ? vorn_ready_2_read(tcp->sockfd, tcp->timeout) : 0;
				if (rc == 0) {
					*end = read_end::timeout;
					return 0;
				}
				if (rc < 0) {
					*end = read_end::error;
					return -1;
				}
			}
			ssize_t n = recv(tcp->sockfd, buf, count, MSG_DONTWAIT);
			if (n > 0) {
				*end = read_end::data;
				return n;
			}
			if (n == 0) {
				*end = read_end::closed;
				return 0;
			}
			int err = errno;
			if (err == EINTR) {
				wait = false;
				continue;
			}
			if (err != EAGAIN && err != EWOULDBLOCK) {
				vorn_error_printf(_("Failed to read %zu bytes (hostname='%s', ip=%s, errno=%d)\n"), count,
					tcp->host, tcp->ip, err);
				*end = read_end::error;
				return -1;
			}
		}
	}
	for (int empty = 0;; empty++) {
		ssize_t n = vorn_tcp_read(tcp, buf, count);
		if (n > 0) {
			*end = read_end::data;
			return n;
		}
		if (n < 0) {
			*end = read_end::error;
			return n;
		}
		// Through TLS, vorn_tcp_read gives 0 both when its wait ran out and when the
		// peer closed. A close_notify says so; a closed socket stays readable and a
		// peek finds no bytes; after a timeout the socket is not readable.
		if (!tcp || tcp->sockfd == -1 || (tcp->ssl_session && ssl_peer_closed(tcp->ssl_session))) {
			*end = read_end::closed;
			return 0;
		}
		pollfd p{tcp->sockfd, POLLIN, 0};
		int rc = poll(&p, 1, 0);
		if (rc == 0) {
			*end = read_end::timeout;
			return 0;
		}
		char c;
		ssize_t k = recv(tcp->sockfd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
		if (k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
			empty >= max_empty_reads) {
			*end = read_end::closed;
			return 0;
		}
		if (k < 0) {
			*end = read_end::timeout;
			return 0;
		}
		// Bytes arrived right after the wait gave up: read them.
	}
}

int http_proxy_connect(vorn_tcp *tcp, const char *host, uint16_t port)
{
	return proxy_connect(tcp, host, port);
}

bool http_connection_reusable(vorn_http_connection *conn) noexcept
{
	if (!conn || !conn->tcp || conn->tcp->sockfd == -1 || (conn->flags & conn_flag_broken) || conn->held ||
		vorn_vector_size(conn->pending_requests) > 0)
		return false;
	vorn_tcp *tcp = conn->tcp;
	pollfd p{tcp->sockfd, POLLIN, 0};
	int rc;
	do
		rc = poll(&p, 1, 0);
	while (rc < 0 && errno == EINTR);
	if (rc == 0)
		return true; // nothing arrived: the peer still waits for a request
	if (rc < 0 || !tcp->ssl_session)
		return false; // the end of the stream, a reset, or bytes no request asked for
	// A TLS peer may have sent records of the protocol's own (session tickets): read
	// without waiting. Data, an error or close_notify end the connection; the
	// protocol's records alone leave it idle.
	char c;
	ssize_t n = vorn_ssl_read_timeout(tcp->ssl_session, &c, 1, 0);
	return n == 0 && !ssl_peer_closed(tcp->ssl_session);
}

bool conn_write_all(vorn_tcp *tcp, const char *buf, size_t count) noexcept
{
	size_t done = 0;
	while (done < count) {
		ssize_t n = vorn_tcp_write(tcp, buf + done, count - done);
		if (n <= 0)
			return false;
		done += static_cast<size_t>(n);
	}
	return true;
}

} // namespace vorn::detail

extern "C" {

VORN_API void vorn_http_init(void)
{
	http_module_init();
}

VORN_API void vorn_http_exit(void)
{
	http_module_exit();
}

VORN_API int vorn_http_open(vorn_http_connection **_conn, const vorn_iri *iri)
{
	return http_open_bounded(_conn, iri, 0);
}

} // extern "C"

namespace vorn::detail {

int http_open_bounded(vorn_http_connection **_conn, const vorn_iri *iri, int bound_ms) noexcept
{
	if (!_conn)
		return VORN_ERR_INVALID_VALUE;
	*_conn = nullptr;
	if (!iri)
		return VORN_ERR_INVALID_VALUE;
	void *mem = vorn_malloc_fn(sizeof(vorn_http_connection));
	if (!mem)
		return VORN_ERR_NO_MEMORY;
	auto *conn = new (mem) vorn_http_connection{};
	*_conn = conn;

	const char *host = iri->host;
	uint16_t port = iri->port;
	bool tunnel = false;
	if (!(conn->tcp = vorn_tcp_init()))
		return fail_open(_conn, VORN_ERR_NO_MEMORY);
	if (bound_ms > 0) {
		if (conn->tcp->connect_timeout <= 0)
			vorn_tcp_set_connect_timeout(conn->tcp, bound_ms);
		if (conn->tcp->timeout < 0)
			vorn_tcp_set_timeout(conn->tcp, bound_ms);
	}

	if (!vorn_http_match_no_proxy(state.no_proxy, iri->host)) {
		bool https = iri->scheme == VORN_SCHEME_HTTPS;
		proxy_list *list = https ? &state.https : &state.http;
		if (list->iris) {
			const vorn_iri *proxy = pick_proxy(list);
			if (!proxy)
				return fail_open(_conn, VORN_ERR_GENERAL);
			host = proxy->host;
			port = proxy->port;
			if (https)
				tunnel = true;
			else
				conn->flags |= conn_flag_proxied;
			if (proxy->scheme == VORN_SCHEME_HTTPS) {
				if (tunnel) {
					// The TLS layer starts sessions on the bare socket only, so a TLS
					// session with the origin cannot run inside the one with the proxy.
					vorn_error_printf(_("Cannot reach https://%s through the https proxy %s: "
						"TLS inside a TLS proxy connection is not supported\n"), iri->host, proxy->host);
					return fail_open(_conn, VORN_ERR_UNSUPPORTED);
				}
				vorn_tcp_set_ssl(conn->tcp, 1);
				vorn_tcp_set_ssl_hostname(conn->tcp, proxy->host);
			}
		}
	}
	if (host == iri->host && iri->scheme == VORN_SCHEME_HTTPS) {
		vorn_tcp_set_ssl(conn->tcp, 1);
		vorn_tcp_set_ssl_hostname(conn->tcp, iri->host);
	}

	int rc = vorn_tcp_connect(conn->tcp, host, port);
	if (rc) {
		report_certificate_failure(conn, rc);
		return fail_open(_conn, rc);
	}
	if (tunnel) {
		if (http_proxy_connect(conn->tcp, iri->host, iri->port))
			return fail_open(_conn, VORN_ERR_CONNECT);
		vorn_tcp_set_ssl(conn->tcp, 1);
		vorn_tcp_set_ssl_hostname(conn->tcp, iri->host);
		if ((rc = vorn_tcp_tls_start(conn->tcp))) {
			report_certificate_failure(conn, rc);
			return fail_open(_conn, rc);
		}
	}

	conn->host = vorn_strdup(iri->host);
	conn->port = iri->port;
	conn->scheme = iri->scheme;
	conn->buf = vorn_buffer_alloc(conn_buffer_bytes);
	conn->pending_requests = vorn_vector_create(16, nullptr);
	if (!conn->host || !conn->buf || !conn->pending_requests)
		return fail_open(_conn, VORN_ERR_NO_MEMORY);
	return VORN_ERR_OK;
}

} // namespace vorn::detail

extern "C" {

VORN_API void vorn_http_close(vorn_http_connection **conn)
{
	if (conn && *conn) {
		http_connection_free(*conn);
		*conn = nullptr;
	}
}

VORN_API int vorn_http_set_http_proxy(const char *proxy, const char *encoding)
{
	return http_parse_proxy_list(&state.http, proxy, encoding);
}

VORN_API int vorn_http_set_https_proxy(const char *proxy, const char *encoding)
{
	return http_parse_proxy_list(&state.https, proxy, encoding);
}

VORN_API int vorn_http_set_no_proxy(const char *no_proxy, const char *encoding)
{
	vorn_vector_free(&state.no_proxy);
	if (!no_proxy)
		return -1;
	vorn_vector *list = vorn_vector_create(8, nullptr);
	if (!list)
		return -1;
	for (const char *s = no_proxy; *s;) {
		const char *end = strchrnul(s, ',');
		size_t n = static_cast<size_t>(end - s);
		const char *item = s;
		s = *end ? end + 1 : end;
		if (!n || n > max_list_item_bytes)
			continue;
		while (n && is_white(static_cast<unsigned char>(*item))) {
			item++;
			n--;
		}
		if (!n)
			continue;
		char *copy = vorn_strmemdup(item, n);
		if (!copy)
			continue;
		vorn_strtolower(copy);
		if (vorn_str_needs_encoding(copy)) {
			if (char *utf8 = vorn_str_to_utf8(copy, encoding)) {
				vorn_free(copy);
				copy = utf8;
			}
		}
		const char *ascii = vorn_str_to_ascii(copy);
		if (ascii != copy) {
			vorn_free(copy);
			copy = const_cast<char *>(ascii);
		}
		if (vorn_vector_add(list, copy) < 0)
			vorn_free(copy);
	}
	state.no_proxy = list;
	return 0;
}

VORN_API const vorn_vector *vorn_http_get_no_proxy(void)
{
	return state.no_proxy;
}

VORN_API int vorn_http_match_no_proxy(const vorn_vector *no_proxy, const char *host)
{
	if (!host || vorn_vector_size(no_proxy) <= 0)
		return 0;
	in_addr host_addr;
	bool ipv4 = inet_pton(AF_INET, host, &host_addr) == 1;
	for (int i = 0; i < vorn_vector_size(no_proxy); i++) {
		const char *entry = static_cast<const char *>(vorn_vector_get(no_proxy, i));
		if (!entry)
			continue;
		if (!std::strcmp(entry, host))
			return 1;
		if (ipv4) {
			if (const char *slash = std::strchr(entry, '/')) {
				if (match_network(entry, slash, host_addr))
					return 1;
				continue;
			}
		}
		if (*entry == '.' && vorn_match_tail(host, entry))
			return 1;
	}
	return 0;
}

VORN_API void vorn_http_abort_connection(vorn_http_connection *conn)
{
	if (conn)
		conn->flags.fetch_or(conn_flag_aborted, std::memory_order_release);
	else
		__atomic_store_n(&state.abort_all, 1, __ATOMIC_RELEASE);
}

VORN_API int http_connection_is_aborted(vorn_http_connection *conn)
{
	if (__atomic_load_n(&state.abort_all, __ATOMIC_ACQUIRE))
		return 1;
	return conn && (conn->flags.load(std::memory_order_acquire) & conn_flag_aborted) ? 1 : 0;
}

VORN_API int vorn_http_connection_receive_only(vorn_http_connection *conn)
{
	return conn && (conn->flags.load(std::memory_order_acquire) & conn_flag_receive_only) ? 1 : 0;
}

VORN_API void vorn_server_set_stats_callback(vorn_server_stats_callback fn)
{
	__atomic_store_n(&state.stats, fn, __ATOMIC_RELEASE);
}

VORN_API const char *vorn_http_get_host(const vorn_http_connection *conn)
{
	return conn ? conn->host : nullptr;
}

VORN_API uint16_t vorn_http_get_port(const vorn_http_connection *conn)
{
	return conn ? conn->port : 0;
}

VORN_API int vorn_http_get_scheme(const vorn_http_connection *conn)
{
	return conn ? conn->scheme : 0;
}

VORN_API int vorn_http_get_protocol(const vorn_http_connection *conn)
{
	return conn ? conn->protocol : 0;
}

} // extern "C"

namespace vorn::detail {

vorn_server_stats_callback http_stats_hook() noexcept
{
	return stats_hook();
}

} // namespace vorn::detail
