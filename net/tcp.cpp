// TCP connections: the vorn_tcp record with its built-in default, connecting to the
// resolved addresses in turn, and reads and writes on a non-blocking socket under
// the record's timeout.
#include "net/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

using namespace vorn::detail;

namespace {

constexpr size_t printf_stack_bytes = 4096; // most requests fit without the heap

vorn_tcp default_tcp = {
	.ssl_session = nullptr,
	.addrinfo = nullptr,
	.bind_addrinfo = nullptr,
	.host = nullptr,
	.ssl_hostname = nullptr,
	.ip = nullptr,
	.bind_interface = nullptr,
	.dns = nullptr,
	.sockfd = -1,
	.connect_timeout = -1,
	.timeout = -1,
	.family = AF_UNSPEC,
	.preferred_family = AF_UNSPEC,
	.protocol = VORN_PROTOCOL_HTTP_1_1,
	.hpkp_result = 0,
	.port = 0,
	.flags = 0,
};

vorn_tcp *record(vorn_tcp *tcp)
{
	return tcp ? tcp : &default_tcp;
}

int family_of(int selector)
{
	switch (selector) {
	case VORN_ADDR_FAMILY_IPV4: return AF_INET;
	case VORN_ADDR_FAMILY_IPV6: return AF_INET6;
	default: return AF_UNSPEC;
	}
}

int selector_of(int family)
{
	switch (family) {
	case AF_INET: return VORN_ADDR_FAMILY_IPV4;
	case AF_INET6: return VORN_ADDR_FAMILY_IPV6;
	default: return VORN_ADDR_FAMILY_ANY;
	}
}

void set_flag(vorn_tcp *t, uint8_t flag, int on)
{
	if (on & 1)
		t->flags |= flag;
	else
		t->flags &= static_cast<uint8_t>(~flag);
}

int clamp_int(size_t n)
{
	return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// Every record keeps a private one-element copy of its bind address (only the first
// element is ever used), so no record's list depends on another record or on the
// resolver's cache: releasing the default's never leaves a new record dangling.
struct addrinfo *copy_bind_address(const struct addrinfo *ai)
{
	size_t size;
	if (add_overflows(sizeof(struct addrinfo), ai->ai_addrlen, &size))
		return nullptr;
	auto *copy = static_cast<struct addrinfo *>(vorn_malloc_fn(size));
	if (!copy)
		return nullptr;
	*copy = *ai;
	copy->ai_addr = reinterpret_cast<struct sockaddr *>(copy + 1);
	std::memcpy(copy->ai_addr, ai->ai_addr, ai->ai_addrlen);
	copy->ai_canonname = nullptr;
	copy->ai_next = nullptr;
	return copy;
}

void release_bind_list(vorn_tcp *t)
{
	vorn_free(t->bind_addrinfo);
	t->bind_addrinfo = nullptr;
}

void log_address(const char *word, const struct addrinfo *ai)
{
	char host[1025], serv[32];
	int rc = getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, serv, sizeof serv,
		NI_NUMERICHOST | NI_NUMERICSERV);
	if (rc) {
		// Only the port is left to show; take it from the address itself.
		unsigned port = 0;
		if (ai->ai_family == AF_INET)
			port = ntohs(reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_port);
		else if (ai->ai_family == AF_INET6)
			port = ntohs(reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr)->sin6_port);
		vorn_snprintf(serv, sizeof serv, "%u", port);
		vorn_debug_printf("%s ???:%s (%s)...\n", word, serv, gai_strerror(rc));
	} else if (ai->ai_family == AF_INET6) {
		vorn_debug_printf("%s [%s]:%s...\n", word, host, serv);
	} else {
		vorn_debug_printf("%s %s:%s...\n", word, host, serv);
	}
}

void log_socket_error(const char *what, const char *host, int err)
{
	vorn_error_printf(_("%s (hostname='%s', errno=%d)\n"), what, host, err);
}

void close_socket(vorn_tcp *t)
{
	if (t->sockfd != -1) {
		close(t->sockfd);
		t->sockfd = -1;
	}
}

// Waits for a connect in progress. 0 when connected, else the errno to report:
// ETIMEDOUT when the timeout passed (timeout <= 0 waits without limit).
int wait_connected(int fd, int timeout)
{
	struct pollfd pfd = {fd, POLLOUT, 0};
	int rc = poll_retrying(&pfd, timeout > 0 ? timeout : -1);
	if (rc == 0)
		return ETIMEDOUT;
	if (rc < 0)
		return errno;
	int err = 0;
	socklen_t len = sizeof err;
	if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len))
		return errno;
	return err;
}

void set_socket_options(int fd)
{
	int on = 1;
	if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on))
		vorn_error_printf(_("Failed to set socket option REUSEADDR\n"));
	on = 1;
	if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on))
		vorn_error_printf(_("Failed to set socket option NODELAY\n"));
}

void set_send_timeout(const vorn_tcp *t, int fd)
{
	if (t->connect_timeout > 0) {
		struct timeval tv;
		tv.tv_sec = t->connect_timeout / 1000;
		tv.tv_usec = (t->connect_timeout % 1000) * 1000;
		if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv))
			vorn_error_printf(_("Failed to set socket option SO_SNDTIMEO\n"));
	}
}

} // namespace

extern "C" {

void vorn_tcp_set_dns(vorn_tcp *tcp, vorn_dns *dns)
{
	record(tcp)->dns = dns;
}

void vorn_tcp_set_tcp_fastopen(vorn_tcp *tcp, int tcp_fastopen)
{
	// TCP Fast Open is not used: the switch is accepted and ignored.
	(void)tcp, (void)tcp_fastopen;
}

int vorn_tcp_get_tcp_fastopen(vorn_tcp *tcp)
{
	return (record(tcp)->flags & tcp_flag_fastopen) ? 1 : 0;
}

void vorn_tcp_set_tls_false_start(vorn_tcp *tcp, int false_start)
{
	set_flag(record(tcp), tcp_flag_tls_false_start, false_start);
}

int vorn_tcp_get_tls_false_start(vorn_tcp *tcp)
{
	return (record(tcp)->flags & tcp_flag_tls_false_start) ? 1 : 0;
}

void vorn_tcp_set_protocol(vorn_tcp *tcp, int protocol)
{
	record(tcp)->protocol = protocol;
}

int vorn_tcp_get_protocol(vorn_tcp *tcp)
{
	return record(tcp)->protocol;
}

void vorn_tcp_set_family(vorn_tcp *tcp, int family)
{
	record(tcp)->family = family_of(family);
}

int vorn_tcp_get_family(vorn_tcp *tcp)
{
	return selector_of(record(tcp)->family);
}

void vorn_tcp_set_preferred_family(vorn_tcp *tcp, int family)
{
	record(tcp)->preferred_family = family_of(family);
}

int vorn_tcp_get_preferred_family(vorn_tcp *tcp)
{
	return selector_of(record(tcp)->preferred_family);
}

void vorn_tcp_set_connect_timeout(vorn_tcp *tcp, int timeout)
{
	record(tcp)->connect_timeout = timeout;
}

void vorn_tcp_set_timeout(vorn_tcp *tcp, int timeout)
{
	record(tcp)->timeout = timeout;
}

int vorn_tcp_get_timeout(vorn_tcp *tcp)
{
	return record(tcp)->timeout;
}

void vorn_tcp_set_bind_address(vorn_tcp *tcp, const char *bind_address)
{
	vorn_tcp *t = record(tcp);
	release_bind_list(t);
	if (!bind_address)
		return;

	std::string_view text(bind_address), host, rest;
	if (text.starts_with('[')) {
		size_t end = text.rfind(']');
		if (end == std::string_view::npos) {
			host = text.substr(1);
		} else {
			host = text.substr(1, end - 1);
			rest = text.substr(end + 1);
		}
	} else {
		size_t colon = text.find(':');
		host = text.substr(0, colon);
		if (colon != std::string_view::npos)
			rest = text.substr(colon);
	}

	uint16_t port = 0;
	if (rest.starts_with(':')) {
		rest.remove_prefix(1);
		if (rest.empty() || !is_ascii_digit(rest[0]))
			return;
		// rest runs to the end of bind_address, so its digits end at a NUL at the latest.
		if (!parse_port_digits(rest.data(), &port)) {
			vorn_error_printf(_("Invalid port in bind address '%s'\n"), bind_address);
			return;
		}
	}

	char *name = vorn_strmemdup(host.data(), host.size());
	if (!name)
		return;
	struct addrinfo *list = vorn_dns_resolve(t->dns, name, port, t->family, t->preferred_family);
	vorn_free(name);
	if (list) {
		t->bind_addrinfo = copy_bind_address(list);
		vorn_dns_freeaddrinfo(t->dns, &list);
	}
}

void vorn_tcp_set_bind_interface(vorn_tcp *tcp, const char *bind_interface)
{
	record(tcp)->bind_interface = bind_interface;
}

void vorn_tcp_set_ssl(vorn_tcp *tcp, int ssl)
{
	set_flag(record(tcp), tcp_flag_ssl, ssl);
}

int vorn_tcp_get_ssl(vorn_tcp *tcp)
{
	return (record(tcp)->flags & tcp_flag_ssl) ? 1 : 0;
}

void vorn_tcp_set_ssl_hostname(vorn_tcp *tcp, const char *hostname)
{
	vorn_tcp *t = record(tcp);
	// Copy first: the new name may be the stored one.
	char *copy = hostname ? vorn_strdup(hostname) : nullptr;
	vorn_free(t->ssl_hostname);
	t->ssl_hostname = copy;
	// A name that could not be kept must not turn into TLS without a server name.
	set_flag(t, tcp_flag_ssl_hostname_lost, hostname && !copy);
}

const char *vorn_tcp_get_ssl_hostname(vorn_tcp *tcp)
{
	return record(tcp)->ssl_hostname;
}

const char *vorn_tcp_get_ip(vorn_tcp *tcp)
{
	return tcp ? tcp->ip : nullptr;
}

int vorn_tcp_get_local_port(vorn_tcp *tcp)
{
	if (!tcp || tcp->sockfd == -1)
		return 0;
	struct sockaddr_storage addr;
	socklen_t len = sizeof addr;
	if (getsockname(tcp->sockfd, reinterpret_cast<struct sockaddr *>(&addr), &len))
		return 0;
	char serv[32];
	if (getnameinfo(reinterpret_cast<struct sockaddr *>(&addr), len, nullptr, 0, serv, sizeof serv,
		    NI_NUMERICSERV))
		return 0;
	return atoi(serv);
}

vorn_tcp *vorn_tcp_init(void)
{
	auto *t = static_cast<vorn_tcp *>(vorn_malloc_fn(sizeof(vorn_tcp)));
	if (!t)
		return nullptr;
	*t = default_tcp;
	t->ssl_hostname = nullptr;
	t->bind_addrinfo = nullptr;
	if (default_tcp.ssl_hostname && !(t->ssl_hostname = vorn_strdup(default_tcp.ssl_hostname))) {
		vorn_free(t);
		return nullptr;
	}
	if (default_tcp.bind_addrinfo && !(t->bind_addrinfo = copy_bind_address(default_tcp.bind_addrinfo))) {
		vorn_free(t->ssl_hostname);
		vorn_free(t);
		return nullptr;
	}
	return t;
}

int vorn_tcp_connect(vorn_tcp *tcp, const char *host, uint16_t port)
{
	if (!tcp)
		return VORN_ERR_INVALID_VALUE;
	if ((tcp->flags & tcp_flag_ssl) && (tcp->flags & tcp_flag_ssl_hostname_lost))
		return VORN_ERR_NO_MEMORY;
	bool debug = vorn_logger_is_active(vorn_get_logger(VORN_LOG_DEBUG));

	// A record connected before must not leak its socket or session.
	vorn_ssl_close(tcp);
	close_socket(tcp);
	vorn_dns_freeaddrinfo(tcp->dns, &tcp->addrinfo);
	// The host argument may be the record's own host text: free it only on the way out.
	owned<char> previous_host(tcp->host);
	tcp->host = nullptr;

	tcp->addrinfo = vorn_dns_resolve(tcp->dns, host, port, tcp->family, tcp->preferred_family);
	tcp->port = port;
	if (!tcp->addrinfo)
		return VORN_ERR_CONNECT;

	int result = VORN_ERR_GENERAL;
	for (struct addrinfo *ai = tcp->addrinfo; ai; ai = ai->ai_next) {
		if (ai->ai_socktype != SOCK_STREAM)
			continue;
		if (debug)
			log_address("trying", ai);

		// Non-blocking from the start, so the connect timeout holds and no later
		// change of the flags can fail.
		int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK, ai->ai_protocol);
		if (fd == -1) {
			log_socket_error(_("Failed to create socket"), host, errno);
			result = VORN_ERR_GENERAL;
			continue;
		}
		set_socket_options(fd);

		if (tcp->bind_interface) {
			size_t len = std::strlen(tcp->bind_interface);
			if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, tcp->bind_interface,
				    static_cast<socklen_t>(len))) {
				log_socket_error(_("Failed to set socket option BINDTODEVICE"), host, errno);
				close(fd);
				return VORN_ERR_GENERAL;
			}
		}
		set_send_timeout(tcp, fd);

		if (tcp->bind_addrinfo) {
			if (debug)
				log_address("binding to", tcp->bind_addrinfo);
			if (bind(fd, tcp->bind_addrinfo->ai_addr, tcp->bind_addrinfo->ai_addrlen)) {
				log_socket_error(_("Failed to bind"), host, errno);
				close(fd);
				return VORN_ERR_GENERAL;
			}
		}

		int err = 0;
		if (connect(fd, ai->ai_addr, ai->ai_addrlen)) {
			err = errno;
			if (err == EINPROGRESS || err == EAGAIN || err == EINTR)
				err = wait_connected(fd, tcp->connect_timeout);
		}
		if (err) {
			log_socket_error(_("Failed to connect"), host, err);
			close(fd);
			result = err == ETIMEDOUT ? VORN_ERR_TIMEOUT : VORN_ERR_CONNECT;
			continue;
		}
		tcp->sockfd = fd;

		if (tcp->flags & tcp_flag_ssl) {
			int rc = ssl_open(tcp, true);
			if (rc == VORN_ERR_CERTIFICATE) {
				vorn_tcp_close(tcp);
				return rc;
			}
			if (rc) {
				result = rc;
				// Only the session and the socket go: the list is still being walked.
				vorn_ssl_close(tcp);
				close_socket(tcp);
				continue;
			}
		}

		char ip[1025];
		vorn_free(tcp->ip);
		tcp->ip = nullptr;
		bool copied = true;
		if (!getnameinfo(ai->ai_addr, ai->ai_addrlen, ip, sizeof ip, nullptr, 0, NI_NUMERICHOST))
			copied = (tcp->ip = vorn_strdup(ip)) != nullptr;
		if (copied && host)
			copied = (tcp->host = vorn_strdup(host)) != nullptr;
		if (!copied) {
			// A connection whose peer it cannot name is not reported as made.
			vorn_tcp_close(tcp);
			return VORN_ERR_NO_MEMORY;
		}
		return VORN_ERR_OK;
	}
	return result;
}

int vorn_tcp_tls_start(vorn_tcp *tcp)
{
	if (tcp && (tcp->flags & tcp_flag_ssl_hostname_lost))
		return VORN_ERR_NO_MEMORY;
	return vorn_ssl_open(tcp);
}

void vorn_tcp_tls_stop(vorn_tcp *tcp)
{
	if (tcp)
		vorn_ssl_close(tcp);
}

int vorn_tcp_ready_2_transfer(vorn_tcp *tcp, int flags)
{
	// poll skips a descriptor of -1, so a wait without limit would never end.
	if (!tcp || tcp->sockfd == -1)
		return -1;
	return vorn_ready_2_transfer(tcp->sockfd, tcp->timeout, flags);
}

ssize_t vorn_tcp_read(vorn_tcp *tcp, char *buf, size_t count)
{
	if (!tcp || !buf)
		return 0;
	ssize_t n;
	if (tcp->ssl_session) {
		n = vorn_ssl_read_timeout(tcp->ssl_session, buf, clamp_int(count), tcp->timeout);
	} else {
		// Without a socket a wait without limit would never end.
		if (tcp->sockfd == -1)
			return VORN_ERR_GENERAL;
		if (tcp->timeout) {
			int rc = vorn_ready_2_read(tcp->sockfd, tcp->timeout);
			if (rc <= 0)
				return rc;
		}
		do
			n = recvfrom(tcp->sockfd, buf, count, 0, nullptr, nullptr);
		while (n < 0 && errno == EINTR);
		// Nothing waiting on the non-blocking socket is a timeout, not an error.
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return 0;
	}
	if (n < 0)
		vorn_error_printf(_("Failed to read %zu bytes (hostname='%s', ip=%s, errno=%d)\n"), count,
			tcp->host, tcp->ip, errno);
	return n;
}

ssize_t vorn_tcp_write(vorn_tcp *tcp, const char *buf, size_t count)
{
	if (!tcp || !buf)
		return -1;
	if (tcp->ssl_session)
		return vorn_ssl_write_timeout(tcp->ssl_session, buf, clamp_int(count), tcp->timeout);
	if (!count)
		return 0;
	if (tcp->sockfd == -1)
		return -1;

	size_t sent = 0;
	bool waited_unconnected = false;
	while (sent < count) {
		// MSG_NOSIGNAL: a peer that went away gives EPIPE here, not SIGPIPE.
		ssize_t n = send(tcp->sockfd, buf + sent, count - sent, MSG_NOSIGNAL);
		if (n >= 0) {
			sent += static_cast<size_t>(n);
			waited_unconnected = false;
			continue;
		}
		int err = errno;
		if (err == EINTR)
			continue;
		bool unconnected = err == ENOTCONN || err == EINPROGRESS;
		if ((err == EAGAIN || err == EWOULDBLOCK || unconnected) && !(unconnected && waited_unconnected)) {
			waited_unconnected = unconnected;
			// With timeout 0 this only tests, so a full socket ends the write.
			int rc = vorn_ready_2_write(tcp->sockfd, tcp->timeout);
			if (rc <= 0)
				return sent ? static_cast<ssize_t>(sent) : rc;
			continue;
		}
		vorn_error_printf(_("Failed to send %zu bytes (hostname='%s', ip=%s, errno=%d)\n"),
			count - sent, tcp->host, tcp->ip, err);
		return -1;
	}
	return static_cast<ssize_t>(sent);
}

ssize_t vorn_tcp_vprintf(vorn_tcp *tcp, const char *fmt, va_list args)
{
	char storage[printf_stack_bytes];
	vorn_buffer buf;
	vorn_buffer_init(&buf, storage, sizeof storage);
	vorn_buffer_vprintf(&buf, fmt, args);
	if (buf.flags & VORN_BUFFER_ERROR) {
		// A text cut short by a failed allocation must not go on the wire.
		vorn_buffer_deinit(&buf);
		return VORN_ERR_NO_MEMORY;
	}
	ssize_t n = vorn_tcp_write(tcp, buf.data, buf.length);
	if (n > 0) {
		vorn_debug_write(buf.data, static_cast<size_t>(n));
		if (static_cast<size_t>(n) != buf.length)
			vorn_error_printf(_("%s: internal error: length mismatch %zu != %zd\n"),
				"vorn_tcp_vprintf", buf.length, n);
	}
	vorn_buffer_deinit(&buf);
	return n;
}

ssize_t vorn_tcp_printf(vorn_tcp *tcp, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	ssize_t n = vorn_tcp_vprintf(tcp, fmt, args);
	va_end(args);
	return n;
}

void vorn_tcp_close(vorn_tcp *tcp)
{
	if (!tcp)
		return;
	vorn_ssl_close(tcp);
	close_socket(tcp);
	vorn_dns_freeaddrinfo(tcp->dns, &tcp->addrinfo);
	vorn_free(tcp->host);
	tcp->host = nullptr;
}

void vorn_tcp_deinit(vorn_tcp **tcp)
{
	if (!tcp) {
		vorn_free(default_tcp.ssl_hostname);
		default_tcp.ssl_hostname = nullptr;
		return;
	}
	vorn_tcp *t = *tcp;
	if (!t)
		return;
	vorn_tcp_close(t);
	release_bind_list(t);
	vorn_free(t->ssl_hostname);
	vorn_free(t->ip);
	vorn_free(t);
	*tcp = nullptr;
}

int vorn_net_init(void)
{
	// Linux sockets need no start-up.
	return 0;
}

int vorn_net_deinit(void)
{
	return 0;
}

} // extern "C"
