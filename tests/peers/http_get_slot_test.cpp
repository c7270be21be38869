// The one-call GET with a connection slot across calls: kept connections that the
// server let go (nginx's idle timeout, tinyproxy closing after every answer, scripted
// closes and resets), failed and malformed answers followed by good calls, bytes
// after an answer that must not become the next answer, 303 redirects, and requests
// that cannot be sent as asked.
#include "http/connection.h"
#include "net/tcp.h"
#include "support/alloc_hooks.h"
#include "support/ci.h"
#include "support/http_peers.h"
#include "support/log_capture.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <string>

using vorn::test::log_capture;
using vorn::test::nginx_peer;
using vorn::test::response_ptr;
using vorn::test::script_server;
using vorn::test::tinyproxy_peer;

namespace {

using vorn::test::in_ci;

// A slot that is closed when the test ends.
struct slot_holder {
	~slot_holder() { vorn_http_close(&conn); }
	vorn_http_connection *conn = nullptr;
};

vorn_http_response *get(slot_holder &slot, const std::string &url, const char *method = "GET",
	const char *body = nullptr)
{
	if (body)
		return vorn_http_get(VORN_HTTP_URL, url.c_str(), VORN_HTTP_CONNECTION_SLOT, &slot.conn, VORN_HTTP_METHOD,
			method, VORN_HTTP_REQUEST_BODY, body, std::strlen(body), 0);
	return vorn_http_get(VORN_HTTP_URL, url.c_str(), VORN_HTTP_CONNECTION_SLOT, &slot.conn, VORN_HTTP_METHOD, method,
		0);
}

// Waits (bounded) until something arrives on the slot's socket: the server's close,
// its reset, or bytes of its own.
bool wait_readable(const slot_holder &slot, int timeout_ms = 10000)
{
	if (!slot.conn || !slot.conn->tcp)
		return false;
	pollfd p{slot.conn->tcp->sockfd, POLLIN, 0};
	return poll(&p, 1, timeout_ms) == 1;
}

// The default TCP read timeout for the connections of one test.
struct default_timeout {
	explicit default_timeout(int ms) { vorn_tcp_set_timeout(nullptr, ms); }
	~default_timeout() { vorn_tcp_set_timeout(nullptr, -1); }
};

// Python helpers shared by the scripts: an answer that names the connection and
// the request line it answers, and closing with a reset.
const char *script_helpers = R"(
import socket, struct, time
def own_answer(conn, n, req):
    body = b"%d %s" % (n, req.split(b"\r\n")[0])
    send(conn, b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
def reset(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()
)";

std::string script(const std::string &body)
{
	return script_helpers + body;
}

// A kept-alive server that answers each path in table (a Python dict) with its
// bytes: None stays silent until the client closes, a pair sends its second part a
// moment after the first; other paths get their own answer. Each request is
// recorded, followed by "|". prelude: Python lines the table may use.
std::string table_script(const std::string &table, const std::string &prelude = "")
{
	return script(prelude + "\nTABLE = " + table + R"(
def handle(conn, n):
    while True:
        req = read_request(conn)
        if not req:
            return
        record(req + b"|")
        reply = TABLE.get(req.split(b" ")[1], b"")
        if reply is None:
            wait_closed(conn)
            return
        if isinstance(reply, tuple):
            send(conn, reply[0])
            time.sleep(0.1)
            reply = reply[1]
        if reply:
            send(conn, reply)
        else:
            own_answer(conn, n, req)
)");
}

class HttpGetSlot : public testing::Test {
protected:
	void SetUp() override
	{
		if (!vorn::test::have_program("/usr/bin/python3") && !vorn::test::have_program("/usr/local/bin/python3")) {
			if (in_ci())
				FAIL() << "the scripted server did not start";
			GTEST_SKIP() << "python3 is missing";
		}
	}
};

// A server whose first connection answers one request and ends itself (how: a
// Python statement) when the next one arrives; later connections answer all.
std::string ends_on_second_request(const std::string &how)
{
	return script(R"(
def handle(conn, n):
    first = True
    while True:
        req = read_request(conn)
        if not req:
            return
        record(b"%d %s\n" % (n, req.split(b"\r\n")[0]))
        if n == 0 and not first:
            )" + how + R"(
            return
        first = False
        own_answer(conn, n, req)
)");
}

// The server ends the kept connection as the next request arrives, before any byte
// of its answer: a repeatable request goes once more on a new connection; a POST is
// never sent twice on its own and its failure is reported.
TEST_F(HttpGetSlot, KeptConnectionEndedBeforeTheAnswer)
{
	for (const char *how : {"conn.close()", "reset(conn)"}) {
		SCOPED_TRACE(how);
		script_server server(ends_on_second_request(how));
		ASSERT_TRUE(server.start());
		slot_holder slot;
		response_ptr r(get(slot, server.url("a")));
		ASSERT_TRUE(r);
		ASSERT_TRUE(slot.conn);
		log_capture debug(VORN_LOG_DEBUG);
		r = get(slot, server.url("b"));
		ASSERT_TRUE(r) << debug.all();
		EXPECT_EQ(r.body(), "1 GET /b HTTP/1.1");
		EXPECT_NE(debug.all().find("ended before an answer, sending again"), std::string::npos);
		r = get(slot, server.url("c"));
		ASSERT_TRUE(r);
		EXPECT_EQ(r.body(), "1 GET /c HTTP/1.1");
		EXPECT_EQ(server.recorded(), "0 GET /a HTTP/1.1\n0 GET /b HTTP/1.1\n1 GET /b HTTP/1.1\n1 GET /c HTTP/1.1\n");
	}

	script_server server(ends_on_second_request("conn.close()"));
	ASSERT_TRUE(server.start());
	slot_holder slot;
	response_ptr r(get(slot, server.url("a"), "POST", "x=1"));
	ASSERT_TRUE(r);
	r = get(slot, server.url("b"), "POST", "x=2");
	EXPECT_FALSE(r);
	EXPECT_EQ(slot.conn, nullptr);
	r = get(slot, server.url("c"), "POST", "x=3");
	ASSERT_TRUE(r);
	EXPECT_EQ(r.body(), "1 POST /c HTTP/1.1");
	EXPECT_EQ(server.recorded(), "0 POST /a HTTP/1.1\n0 POST /b HTTP/1.1\n1 POST /c HTTP/1.1\n");
}

// The repetition happens once: when the new connection ends unanswered too, the
// call reports it.
TEST_F(HttpGetSlot, OnlyOneRepetition)
{
	script_server server(script(R"(
def handle(conn, n):
    req = read_request(conn)
    record(b"%d %s\n" % (n, req.split(b"\r\n")[0]))
    if n == 0:
        own_answer(conn, n, req)
        req = read_request(conn)
        record(b"%d %s\n" % (n, req.split(b"\r\n")[0]))
    conn.close()
)"));
	ASSERT_TRUE(server.start());
	slot_holder slot;
	response_ptr r(get(slot, server.url("a")));
	ASSERT_TRUE(r);
	r = get(slot, server.url("b"));
	EXPECT_FALSE(r);
	EXPECT_EQ(slot.conn, nullptr);
	EXPECT_EQ(server.recorded(), "0 GET /a HTTP/1.1\n0 GET /b HTTP/1.1\n1 GET /b HTTP/1.1\n");
}

// A server that closes after every answer without saying so: every call is
// answered, whether its close has arrived before the next call or not.
TEST_F(HttpGetSlot, ServerClosingAfterEveryAnswer)
{
	script_server server(script(R"(
def handle(conn, n):
    req = read_request(conn)
    if req:
        own_answer(conn, n, req)
    conn.close()
)"));
	ASSERT_TRUE(server.start());
	for (bool wait : {true, false}) {
		SCOPED_TRACE(wait ? "after the close arrived" : "at once");
		slot_holder slot;
		for (int i = 0; i < 3; i++) {
			if (wait && i) {
				ASSERT_TRUE(wait_readable(slot));
			}
			log_capture debug(VORN_LOG_DEBUG);
			response_ptr r(get(slot, server.url(std::to_string(i))));
			ASSERT_TRUE(r) << i << debug.all();
			EXPECT_EQ(r->code, 200);
			EXPECT_NE(r.body().find("GET /" + std::to_string(i) + " "), std::string::npos);
			if (wait && i) {
				EXPECT_NE(debug.all().find("kept connection 127.0.0.1 cannot be reused\n"), std::string::npos);
			}
		}
	}
}

// A failed or malformed exchange leaves nothing broken in the slot: the next call
// on it gets its own answer.
TEST_F(HttpGetSlot, FailedExchangeThenGoodCall)
{
	script_server server(table_script(R"({
    b"/silent": None,
    b"/not-http": b"SSH-2.0-OpenSSH_9.0\r\n\r\n",
    b"/huge-header": b"HTTP/1.1 200 OK\r\nX-Big: " + b"h" * (300 * 1024) + b"\r\n\r\n",
    b"/bad-length": b"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nxyz",
    b"/negative-length": b"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello",
    b"/two-lengths": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
    b"/nul": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: \0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    b"/status-600": b"HTTP/1.1 600 Odd\r\nContent-Length: 0\r\n\r\n",
    b"/status-099": b"HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n",
})"));
	ASSERT_TRUE(server.start());
	default_timeout bound(1000);
	struct Case { const char *path, *error; };
	static const Case cases[] = {
		{"silent", "Timed out waiting for the response header"},
		{"not-http", "HTTP response header not found"},
		{"huge-header", "Response header larger than"},
		{"bad-length", "Invalid Content-Length"},
		{"negative-length", "Invalid Content-Length"},
		{"two-lengths", "Invalid Content-Length"},
		{"nul", "NUL byte inside the response header"},
		{"status-600", "HTTP response header not found"},
		{"status-099", "HTTP response header not found"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		slot_holder slot;
		response_ptr r(get(slot, server.url("before")));
		ASSERT_TRUE(r);
		ASSERT_TRUE(slot.conn);
		{
			log_capture errors;
			r = get(slot, server.url(c.path));
			EXPECT_FALSE(r);
			EXPECT_EQ(slot.conn, nullptr);
			EXPECT_NE(errors.all().find(c.error), std::string::npos) << errors.all();
			// A malformed answer is refused at once, not by a timeout.
			if (std::string(c.path) != "silent") {
				EXPECT_EQ(errors.all().find("Timed out"), std::string::npos) << errors.all();
			}
		}
		r = get(slot, server.url("after"));
		ASSERT_TRUE(r);
		EXPECT_NE(r.body().find("GET /after "), std::string::npos);
		EXPECT_TRUE(slot.conn);
	}
}

// Bytes after a complete answer belong to no request: they never become the next
// call's answer, and the connection they came on is not used again.
TEST_F(HttpGetSlot, NoBytesCarriedToTheNextAnswer)
{
	const std::string smuggled = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nSMUGGL";
	script_server server(table_script(R"({
    b"/length": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" + SMUGGLED,
    b"/chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + SMUGGLED,
    b"/204": b"HTTP/1.1 204 No Content\r\n\r\n" + SMUGGLED,
    b"/304": b"HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n" + SMUGGLED,
    b"/head": b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nSMUGGL",
    b"/late": (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", SMUGGLED),
})", R"(SMUGGLED = b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nSMUGGL")"));
	ASSERT_TRUE(server.start());
	struct Case {
		const char *path, *method;
		int code;
		const char *body;
		bool mismatch, kept;
		const char *error;
	};
	static const Case cases[] = {
		{"length", "GET", 200, "hello", true, false, "Body too large: "},
		{"chunked", "GET", 200, "hello", false, false, "unexpected bytes after the response"},
		{"204", "GET", 204, "", false, false, "unexpected bytes after the response"},
		{"304", "GET", 304, "", false, false, "unexpected bytes after the response"},
		{"head", "HEAD", 200, "", false, false, "unexpected bytes after the response"},
		// Arriving after the call ended: found when the slot is reused.
		{"late", "GET", 200, "hello", false, true, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		slot_holder slot;
		log_capture errors, debug(VORN_LOG_DEBUG);
		response_ptr r(get(slot, server.url(c.path), c.method));
		ASSERT_TRUE(r);
		EXPECT_EQ(r->code, c.code);
		EXPECT_EQ(r.body(), c.body);
		EXPECT_EQ((r->flags & VORN_HTTP_RESPONSE_LENGTH_MISMATCH) != 0, c.mismatch);
		EXPECT_EQ(r->keep_alive, c.kept);
		EXPECT_EQ(slot.conn != nullptr, c.kept);
		EXPECT_NE((c.mismatch ? errors : debug).all().find(c.error), std::string::npos) << errors.all();
		if (c.mismatch) {
			std::string want = "Body too large: " + std::to_string(5 + smuggled.size()) + " instead of 5 bytes";
			EXPECT_NE(errors.all().find(want), std::string::npos) << errors.all();
		}
		if (c.kept) {
			ASSERT_TRUE(wait_readable(slot));
		}
		for (const char *next : {"own", "again"}) {
			r = get(slot, server.url(next));
			ASSERT_TRUE(r);
			EXPECT_EQ(r->code, 200);
			EXPECT_NE(r.body().find(std::string("GET /") + next + " "), std::string::npos) << r.body();
		}
	}
}

// A 303 is followed with a GET without the body (a HEAD stays a HEAD); 307 keeps the
// method and the body.
TEST_F(HttpGetSlot, SeeOtherBecomesGet)
{
	script_server server(table_script(R"({
    b"/see-other": b"HTTP/1.1 303 See Other\r\nLocation: /result\r\nContent-Length: 0\r\n\r\n",
    b"/temporary": b"HTTP/1.1 307 Temporary Redirect\r\nLocation: /result\r\nContent-Length: 0\r\n\r\n",
})"));
	ASSERT_TRUE(server.start());
	// body: the redirected request carries the body; body_headers: and the caller's
	// Content-Type.
	struct Case { const char *path, *method, *want; bool body, body_headers; };
	static const Case cases[] = {
		{"see-other", "POST", "GET /result HTTP/1.1\r\n", false, false},
		{"see-other", "PUT", "GET /result HTTP/1.1\r\n", false, false},
		{"see-other", "HEAD", "HEAD /result HTTP/1.1\r\n", false, true},
		{"temporary", "POST", "POST /result HTTP/1.1\r\n", true, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.method) + " " + c.path);
		std::string before = server.recorded();
		bool head = !std::strcmp(c.method, "HEAD");
		response_ptr r(vorn_http_get(VORN_HTTP_URL, server.url(c.path).c_str(), VORN_HTTP_METHOD, c.method,
			VORN_HTTP_ADD_HEADER, "Content-Type", "application/x-www-form-urlencoded", VORN_HTTP_ADD_HEADER,
			"X-Kept", "1", VORN_HTTP_REQUEST_BODY, head ? nullptr : "a=1&b=2", head ? size_t{0} : size_t{7}, 0));
		ASSERT_TRUE(r);
		EXPECT_EQ(r->code, 200);
		std::string second = server.recorded().substr(before.size());
		second = second.substr(second.find('|') + 1);
		EXPECT_EQ(second.rfind(c.want, 0), 0u) << second;
		EXPECT_NE(second.find("X-Kept: 1\r\n"), std::string::npos) << second;
		EXPECT_EQ(second.find("Content-Length: 7\r\n\r\na=1&b=2|") != std::string::npos, c.body) << second;
		EXPECT_EQ(second.find("Content-Type") != std::string::npos, c.body_headers) << second;
	}
}

// A method or caller header that would change the request fails the call before
// anything is sent, and so does a caller header that cannot be added for lack of
// memory.
TEST_F(HttpGetSlot, RequestsThatCannotBeSentAsAsked)
{
	script_server server(script(R"(
def handle(conn, n):
    while True:
        req = read_request(conn)
        if not req:
            return
        record(req)
        if b"\r\nX-Must: 1\r\n" in req:
            own_answer(conn, n, req)
        else:
            send(conn, b"HTTP/1.1 400 Missing\r\nContent-Length: 0\r\n\r\n")
)"));
	ASSERT_TRUE(server.start());
	const std::string url = server.url("x");
	{
		log_capture errors;
		EXPECT_EQ(vorn_http_get(VORN_HTTP_URL, url.c_str(), VORN_HTTP_METHOD, "G\r\nX:y", 0), nullptr);
		EXPECT_EQ(vorn_http_get(VORN_HTTP_URL, url.c_str(), VORN_HTTP_METHOD, "GET /x HTTP/1.1\r\n\r\nGET", 0),
			nullptr);
		EXPECT_EQ(vorn_http_get(VORN_HTTP_URL, url.c_str(), VORN_HTTP_ADD_HEADER, "X-Must", "1", VORN_HTTP_ADD_HEADER,
			"X A", "v", 0), nullptr);
		EXPECT_EQ(vorn_http_get(VORN_HTTP_URL, url.c_str(), VORN_HTTP_ADD_HEADER, "X-Must", "1\r\nX-Evil: 1", 0),
			nullptr);
	}
	EXPECT_EQ(server.recorded(), "");

	vorn::test::torture([&](const vorn::test::torture_run &run) {
		vorn_http_response *resp = vorn_http_get(VORN_HTTP_URL, url.c_str(), VORN_HTTP_ADD_HEADER, "X-Must", "1", 0);
		if (!run.failed()) {
			ASSERT_TRUE(resp);
		}
		// What comes back was asked for with every header the caller gave.
		if (resp) {
			EXPECT_EQ(resp->code, 200);
		}
		vorn_http_free_response(&resp);
	});
}

class HttpGetSlotPeers : public testing::Test {
protected:
	void SetUp() override
	{
		if (!nginx_peer::available()) {
			if (in_ci())
				FAIL() << "nginx is not installed";
			GTEST_SKIP() << "nginx is not installed";
		}
	}
};

// nginx closes an idle kept connection after a second: three calls with that much
// idle time between them are all answered.
TEST_F(HttpGetSlotPeers, NginxIdleTimeout)
{
	nginx_peer nginx;
	nginx.set_keepalive_timeout("1s");
	nginx.add_file("small.txt", "a small file\n");
	ASSERT_TRUE(nginx.start());
	slot_holder slot;
	for (int i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		// The idle close has happened when the socket turns readable.
		if (i) {
			ASSERT_TRUE(wait_readable(slot, 10000));
		}
		log_capture debug(VORN_LOG_DEBUG);
		response_ptr r(get(slot, nginx.url("small.txt")));
		ASSERT_TRUE(r);
		EXPECT_EQ(r->code, 200);
		EXPECT_EQ(r.body(), "a small file\n");
		EXPECT_TRUE(slot.conn);
		EXPECT_NE(debug.all().find("opened connection 127.0.0.1\n"), std::string::npos);
	}
}

// tinyproxy closes the client connection after each answer without saying so.
TEST_F(HttpGetSlotPeers, TinyproxyClosingAfterEveryAnswer)
{
	if (!tinyproxy_peer::available()) {
		if (in_ci())
			FAIL() << "tinyproxy is not installed";
		GTEST_SKIP() << "tinyproxy is not installed";
	}
	nginx_peer nginx;
	nginx.add_file("small.txt", "a small file\n");
	ASSERT_TRUE(nginx.start());
	tinyproxy_peer proxy;
	ASSERT_TRUE(proxy.start({nginx.port()}));
	ASSERT_EQ(vorn_http_set_http_proxy(proxy.url().c_str(), nullptr), 1);
	slot_holder slot;
	for (int i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		response_ptr r(get(slot, nginx.url("small.txt")));
		ASSERT_TRUE(r);
		EXPECT_EQ(r->code, 200);
		EXPECT_EQ(r.body(), "a small file\n");
	}
	vorn_http_set_http_proxy(nullptr, nullptr);
	std::string log = proxy.log();
	size_t n = 0;
	for (size_t at = 0; (at = log.find("GET http://127.0.0.1:", at)) != std::string::npos; at++)
		n++;
	EXPECT_GE(n, 3u) << log;
}

} // namespace
