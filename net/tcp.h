// The record behind vorn_tcp, shared by the TCP layer, the TLS layer and the HTTP
// client.
#ifndef VORN_NET_TCP_H
#define VORN_NET_TCP_H

#include "core/internal.h"

struct addrinfo;

struct vorn_tcp {
	void *ssl_session;              // TLS session, NULL while the connection is plain
	struct addrinfo *addrinfo;      // the last connect's addresses, released through dns
	struct addrinfo *bind_addrinfo; // owned one-element copy of the local address to bind to
	char *host;                     // owned: the host the last connect reached
	char *ssl_hostname;             // owned: SNI and certificate host name
	char *ip;                       // owned: numeric address of the peer
	const char *bind_interface;     // borrowed
	vorn_dns *dns;                  // borrowed; NULL is the default resolver
	int sockfd;                     // -1 when there is none
	int connect_timeout;            // ms, applied when above 0
	int timeout;                    // ms per readiness wait; -1 no limit, 0 no wait
	int family;                     // AF_UNSPEC, AF_INET or AF_INET6
	int preferred_family;           // tried first when family is AF_UNSPEC
	int protocol;                   // VORN_PROTOCOL_*
	int hpkp_result;                // 0 none, 1 match, 2 mismatch, 3 error
	uint16_t port;                  // port of the last connect
	uint8_t flags;                  // tcp_flag_* bits
};

namespace vorn::detail {

constexpr uint8_t tcp_flag_ssl = 0x01;
constexpr uint8_t tcp_flag_tls_false_start = 0x02;
constexpr uint8_t tcp_flag_fastopen = 0x04;
// vorn_tcp_set_ssl_hostname could not copy its name: TLS must not start without it.
constexpr uint8_t tcp_flag_ssl_hostname_lost = 0x08;

// True once the TLS peer of this session ended its side with close_notify, so that
// a read's 0 means the end of the stream rather than a wait that ran out.
[[nodiscard]] bool ssl_peer_closed(void *session) noexcept;

// vorn_ssl_open; with writable set the caller knows the socket is writable (its
// connect has just completed), so the handshake sends at once instead of waiting.
int ssl_open(vorn_tcp *tcp, bool writable) noexcept;

} // namespace vorn::detail

#endif
