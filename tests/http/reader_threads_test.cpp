// Aborting a connection from another thread: it stops a body transfer at the next
// read, and the partial response comes back; set while the header is being read, it
// is never lost to the reader's own changes of the connection's flags.
#include "http/connection.h"
#include "support/http_peers.h"
#include "support/log_capture.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

// The reader thread adds to this counter while the test thread polls it, so it has to be atomic.
std::atomic<size_t> received{0};

int count_body(vorn_http_response *, void *, const char *, size_t n)
{
	received += n;
	return 0;
}

// A GET sent on a connection of its own, its response not read yet; all of it is
// released with the holder.
struct sent_get {
	vorn_iri *iri = nullptr;
	vorn_http_connection *conn = nullptr;
	vorn_http_request *req = nullptr;

	bool send(const std::string &url, vorn_http_body_callback body_cb = nullptr)
	{
		if (!(iri = vorn_iri_parse(url.c_str(), nullptr)) || vorn_http_open(&conn, iri) != 0)
			return false;
		vorn_tcp_set_timeout(conn->tcp, 10000);
		if (!(req = vorn_http_create_request(iri, "GET")))
			return false;
		if (body_cb)
			vorn_http_request_set_body_cb(req, body_cb, nullptr);
		return vorn_http_send_request(conn, req) == 0;
	}
	~sent_get()
	{
		vorn_http_free_request(&req);
		vorn_http_close(&conn);
		vorn_iri_free(&iri);
	}
};

TEST(HttpReaderThreads, AbortFromAnotherThreadStopsTheBody)
{
	// A body announced as 1 GB that trickles in without end.
	vorn::test::script_server server(
		"import time\n"
		"def handle(conn, n):\n"
		"    read_request(conn)\n"
		"    send(conn, b'HTTP/1.1 200 OK\\r\\nContent-Length: 1000000000\\r\\n\\r\\n')\n"
		"    for i in range(3000):\n"
		"        try:\n"
		"            send(conn, b'x' * 1024)\n"
		"        except OSError:\n"
		"            return\n"
		"        time.sleep(0.01)\n");
	ASSERT_TRUE(server.start());
	sent_get get;
	ASSERT_TRUE(get.send(server.url("slow"), count_body));
	vorn_http_connection *conn = get.conn;

	vorn_http_response *resp = nullptr;
	vorn::test::log_capture errors;
	std::thread reader([&] { resp = vorn_http_get_response(conn); });
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (received < 4096 && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	auto abort_time = std::chrono::steady_clock::now();
	vorn_http_abort_connection(conn);
	reader.join();
	auto stop_time = std::chrono::steady_clock::now();

	ASSERT_TRUE(resp);
	EXPECT_GE(received.load(), 4096u);
	EXPECT_LT(received.load(), 1000000000u);
	EXPECT_TRUE(resp->flags & VORN_HTTP_RESPONSE_LENGTH_MISMATCH);
	EXPECT_EQ(resp->keep_alive, 0);
	EXPECT_EQ(resp->content_length, received.load());
	EXPECT_LT(stop_time - abort_time, std::chrono::seconds(2));
	EXPECT_EQ(http_connection_is_aborted(conn), 1);
	vorn_http_free_response(&resp);
}

// A plain connection to the server and back, the test's signal to its script.
bool knock(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(static_cast<uint16_t>(port));
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
	if (fd >= 0)
		close(fd);
	return ok;
}

TEST(HttpReaderThreads, AbortDuringTheHeaderReadIsKept)
{
	// The first connection gets no answer until a second one knocks; then it closes,
	// so the reader fails the header while the abort is set from this thread.
	vorn::test::script_server server(
		"import threading\n"
		"knocked = threading.Event()\n"
		"def handle(conn, n):\n"
		"    if n > 0:\n"
		"        knocked.set()\n"
		"        return\n"
		"    read_request(conn)\n"
		"    record(b'asked')\n"
		"    knocked.wait(20)\n");
	ASSERT_TRUE(server.start());
	sent_get get;
	ASSERT_TRUE(get.send(server.url("wait")));
	vorn_http_connection *conn = get.conn;

	vorn_http_response *resp = nullptr;
	vorn::test::log_capture errors;
	std::thread reader([&] { resp = vorn_http_get_response(conn); });
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (server.recorded() != "asked" && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	vorn_http_abort_connection(conn);
	EXPECT_TRUE(knock(server.port()));
	reader.join();

	EXPECT_EQ(resp, nullptr);
	EXPECT_EQ(http_connection_is_aborted(conn), 1);
	// The reader's own mark is there too: nothing more is sent on this connection.
	EXPECT_NE(vorn_http_send_request(conn, get.req), 0);
	vorn_http_free_response(&resp);
}

} // namespace
