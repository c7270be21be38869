// The record behind vorn_http_connection and the socket reads the HTTP client
// shares between its connection, request and response-reading modules.
#ifndef VORN_HTTP_CONNECTION_H
#define VORN_HTTP_CONNECTION_H

#include "core/internal.h"

#include <atomic>

struct vorn_http_connection {
	vorn_tcp *tcp;                 // owned
	char *host;                    // owned: the origin's host, also through a proxy
	vorn_buffer *buf;              // owned: request text and response bytes
	vorn_vector *pending_requests; // borrowed requests, oldest first
	vorn_iri_scheme scheme;
	uint16_t port;                 // the origin's port
	int8_t protocol;               // VORN_PROTOCOL_*
	// conn_flag_* bits. Atomic, so that an abort set from another thread while the
	// reader sets a bit of its own is never lost.
	std::atomic<uint8_t> flags;
	size_t held;                   // bytes of the next response already read into buf
	// The last answer's header phase ended before any byte of it arrived, because the
	// peer closed or reset the connection: a kept connection the server had let go.
	bool closed_unanswered;
};

namespace vorn::detail {

constexpr uint8_t conn_flag_aborted = 0x02;
constexpr uint8_t conn_flag_proxied = 0x04;
constexpr uint8_t conn_flag_receive_only = 0x08;
// The framing of a response was lost: nothing more may be sent or read.
constexpr uint8_t conn_flag_broken = 0x10;
// A body sink of the library could not store a piece (a failed write): the
// transfer stops at its next read and its response is dropped.
constexpr uint8_t conn_flag_sink_failed = 0x20;

// Capacity of a connection's buffer, so that most responses need no growth.
constexpr size_t conn_buffer_bytes = 102400;

// How one read of a connection ended.
enum class read_end { data, closed, timeout, error };

// One read of at most count bytes. Unlike vorn_tcp_read it tells a peer that closed
// (read_end::closed) from a wait that ran out (read_end::timeout). Returns the bytes
// read (above 0 only with read_end::data), 0, or the TCP layer's negative result.
// expect_wait: the bytes are not likely there yet (the start of an answer).
[[nodiscard]] ssize_t conn_read(vorn_tcp *tcp, char *buf, size_t count, read_end *end,
	bool expect_wait = false) noexcept;

// Writes all count bytes (a TLS layer may take fewer per call); false when a write
// fails or stalls.
[[nodiscard]] bool conn_write_all(vorn_tcp *tcp, const char *buf, size_t count) noexcept;

// Whether a kept connection can carry the next request: its last exchange ended
// cleanly, no answer is owed on it and none of its bytes are waiting, and a check
// that does not wait finds that the peer has neither closed nor reset it.
[[nodiscard]] bool http_connection_reusable(vorn_http_connection *conn) noexcept;

// Sends CONNECT for host:port on a connected record and reads the proxy's reply up
// to its empty line; 0 when the tunnel stands, -1 otherwise.
[[nodiscard]] int http_proxy_connect(vorn_tcp *tcp, const char *host, uint16_t port);

// The default body callback of a request: collects the body in resp->body.
int http_collect_body(vorn_http_response *resp, void *user_data, const char *data, size_t length);

// The server statistics hook as last installed, or nullptr.
[[nodiscard]] vorn_server_stats_callback http_stats_hook() noexcept;

} // namespace vorn::detail

#endif
