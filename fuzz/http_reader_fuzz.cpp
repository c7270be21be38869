// Fuzzes the response reader with a whole response (header and body) that arrives
// from memory through one end of a socket pair, then the end of the stream.
#include "http/connection.h"
#include "net/tcp.h"

#include <vorn.h>

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int discard(vorn_http_response *, void *, const char *, size_t)
{
	return 0;
}

struct quiet {
	quiet()
	{
		vorn_logger_set_func(vorn_get_logger(VORN_LOG_ERROR), nullptr);
		vorn_logger_set_func(vorn_get_logger(VORN_LOG_DEBUG), nullptr);
	}
} quiet_logs;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The first byte picks the method and the body sink; the rest is the response.
	if (size < 1 || size > 200000)
		return 0;
	uint8_t mode = data[0];
	data++;
	size--;
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv))
		return 0;
	int bufsize = 1 << 20;
	setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
	setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
	size_t done = 0;
	while (done < size) {
		ssize_t n = write(sv[1], data + done, size - done);
		if (n <= 0)
			break;
		done += static_cast<size_t>(n);
	}
	close(sv[1]);

	vorn_iri *iri = vorn_iri_parse((mode & 4) ? "http://fuzz/file.tgz" : "http://fuzz/x", nullptr);
	auto *conn = static_cast<vorn_http_connection *>(vorn_calloc_fn(1, sizeof(vorn_http_connection)));
	conn->tcp = vorn_tcp_init();
	conn->tcp->sockfd = sv[0];
	vorn_tcp_set_timeout(conn->tcp, 1000);
	conn->host = vorn_strdup("fuzz");
	conn->buf = vorn_buffer_alloc(vorn::detail::conn_buffer_bytes);
	conn->pending_requests = vorn_vector_create(16, nullptr);
	vorn_http_request *req = vorn_http_create_request(iri, (mode & 1) ? "HEAD" : "GET");
	if (mode & 2)
		vorn_http_request_set_body_cb(req, discard, nullptr);
	if (mode & 8)
		vorn_http_request_set_int(req, VORN_HTTP_KEEP_HEADER, 1);
	if (mode & 16)
		vorn_http_request_set_int(req, VORN_HTTP_IGNORE_LENGTH, 1);
	// Two requests, so that what is held after the first answer is read as the next.
	vorn_http_request *second = vorn_http_create_request(iri, "GET");
	vorn_vector_add(conn->pending_requests, req);
	vorn_vector_add(conn->pending_requests, second);
	for (int i = 0; i < 2; i++) {
		vorn_http_response *resp = vorn_http_get_response(conn);
		vorn_http_free_response(&resp);
	}
	vorn_http_free_request(&req);
	vorn_http_free_request(&second);
	vorn_http_close(&conn);
	vorn_iri_free(&iri);
	return 0;
}
