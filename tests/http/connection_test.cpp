// Connections: no-proxy matching, proxy lists and their round robin, CONNECT
// tunnels against a scripted proxy and tinyproxy, and the connection's accessors.
#include "http/connection.h"
#include "net/tcp.h"
#include "support/http_peers.h"
#include "support/log_capture.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using vorn::test::log_capture;
using vorn::test::script_server;

namespace {

using vorn::test::iri_ptr;

// Leaves the process-wide lists empty after each test.
class HttpConnection : public testing::Test {
protected:
	// gtest calls this after a failed ASSERT too, so a list set before the failure cannot decide
	// how a later test in the same process connects.
	void TearDown() override
	{
		vorn_http_set_http_proxy(nullptr, nullptr);
		vorn_http_set_https_proxy(nullptr, nullptr);
		vorn_http_set_no_proxy(nullptr, nullptr);
	}
};

// Polls cond about every 2 ms until it holds or ms milliseconds have passed. cond is tried before
// the deadline, so a condition that already holds returns true without sleeping. The steady clock
// keeps a change of the system time from stretching or cutting the wait.
bool wait_for(const std::function<bool()> &cond, int ms = 5000)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	while (!cond()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return true;
}

TEST_F(HttpConnection, NoProxyMatching)
{
	// Leading blanks of an entry are skipped, but a trailing blank stays part of it: "  spaced"
	// matches the host "spaced", while " trailing " does not match "trailing". Letter case is
	// ignored, so LocalHost matches "localhost".
	ASSERT_EQ(vorn_http_set_no_proxy(".example.com,  spaced, trailing ,10.0.0.0/8,"
		"192.168.1.0/33,172.16.0.0/x,127.0.0.0/,LocalHost,,0.0.0.0/0", nullptr), 0);
	const vorn_vector *list = vorn_http_get_no_proxy();
	ASSERT_TRUE(list);
	struct Case { const char *host; int want; };
	// A leading dot demands a label before the domain, which is why "example.com" itself and
	// "badexample.com" fail. The /0 entry covers IPv4 addresses but not names, so "host10" stays
	// unmatched.
	static const Case cases[] = {
		{"www.example.com", 1}, {"a.b.example.com", 1}, {"example.com", 0}, {"badexample.com", 0},
		{"spaced", 1}, {"trailing", 0}, {"localhost", 1}, {"10.1.2.3", 1},
		{"192.168.1.5", 1}, // only by the /0 entry at the end
		{"11.1.2.3", 1},    // the same
		{"host10", 0}, {nullptr, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.host ? c.host : "(null)");
		EXPECT_EQ(vorn_http_match_no_proxy(list, c.host), c.want);
	}

	// Without the /0 entry: a prefix of 33 is ignored, and "/x" or "/" names no
	// network at all (they must not exempt every address as a /0 would).
	ASSERT_EQ(vorn_http_set_no_proxy("10.0.0.0/8,192.168.1.0/33,172.16.0.0/x,127.0.0.0/", nullptr), 0);
	list = vorn_http_get_no_proxy();
	static const Case nets[] = {
		{"10.1.2.3", 1}, {"11.1.2.3", 0}, {"192.168.1.5", 0}, {"172.16.0.1", 0}, {"127.0.0.1", 0},
		{"10.example", 0},
	};
	for (const auto &c : nets) {
		SCOPED_TRACE(c.host);
		EXPECT_EQ(vorn_http_match_no_proxy(list, c.host), c.want);
	}
	EXPECT_EQ(vorn_http_match_no_proxy(nullptr, "x"), 0);
	// Clearing with null returns -1 here but still empties the list, as the next line checks. The
	// HTTP proxy setter returns 0 for the same call.
	EXPECT_EQ(vorn_http_set_no_proxy(nullptr, nullptr), -1);
	EXPECT_EQ(vorn_http_get_no_proxy(), nullptr);
}

TEST_F(HttpConnection, ProxyListParsing)
{
	// The result counts the accepted entries: the empty one and the ftp one are dropped, leaving
	// the two http proxies.
	EXPECT_EQ(vorn_http_set_http_proxy("http://127.0.0.1:1,,ftp://x,http://127.0.0.1:2", nullptr), 2);
	EXPECT_EQ(vorn_http_set_http_proxy("ftp://a,gopher://b", nullptr), 0);
	EXPECT_EQ(vorn_http_set_http_proxy(nullptr, nullptr), 0);
	// A host of 260 characters is longer than a DNS name may be (253), and the entry is not
	// counted.
	std::string longest = "http://" + std::string(260, 'a') + "/";
	EXPECT_EQ(vorn_http_set_https_proxy(longest.c_str(), nullptr), 0);
}

// Two proxies that only accept: three opens go to the first, the second and the
// first again; a no-proxy host goes direct.
TEST_F(HttpConnection, RoundRobinOverProxies)
{
	// The script holds the connection and sends nothing. An open for a plain http target still
	// succeeds, because it needs no CONNECT reply from the proxy.
	const char *hold = "def handle(conn, n):\n    wait_closed(conn, 10)\n";
	script_server a(hold), b(hold), origin(hold);
	ASSERT_TRUE(a.start() && b.start() && origin.start());
	std::string list = a.url() + "," + b.url();
	ASSERT_EQ(vorn_http_set_http_proxy(list.c_str(), nullptr), 2);
	iri_ptr target("http://192.0.2.1/x"); // never reached: the proxies take it
	vorn_http_connection *conns[3] = {};
	for (auto &c : conns) {
		ASSERT_EQ(vorn_http_open(&c, target.p), 0);
		// The accessors describe the target, not the proxy: the host comes from the target IRI and
		// port 80 is the default of its http scheme, although the socket leads to a loopback port.
		EXPECT_TRUE(c->flags & vorn::detail::conn_flag_proxied);
		EXPECT_STREQ(vorn_http_get_host(c), "192.0.2.1");
		EXPECT_EQ(vorn_http_get_port(c), 80);
		EXPECT_EQ(vorn_http_get_scheme(c), 0);
		EXPECT_EQ(vorn_http_get_protocol(c), 0);
		EXPECT_EQ(vorn_http_connection_receive_only(c), 0);
	}
	// The client's connect can return before the script has counted the connection, hence the
	// polling. Three opens over two proxies give 2 and 1.
	EXPECT_TRUE(wait_for([&] { return a.connections() == 2 && b.connections() == 1; }));

	// The proxy list is still set, so only the no-proxy entry can make the next open go direct.
	ASSERT_EQ(vorn_http_set_no_proxy("127.0.0.1", nullptr), 0);
	iri_ptr direct(origin.url("x"));
	vorn_http_connection *d = nullptr;
	ASSERT_EQ(vorn_http_open(&d, direct.p), 0);
	EXPECT_FALSE(d->flags & vorn::detail::conn_flag_proxied);
	EXPECT_TRUE(wait_for([&] { return origin.connections() == 1; }));
	EXPECT_EQ(a.connections(), 2);
	vorn_http_close(&d);
	for (auto &c : conns) {
		vorn_http_close(&c);
		EXPECT_EQ(c, nullptr);
	}
	// The first close set d to null, so this one checks that closing twice through the same
	// variable does nothing.
	vorn_http_close(&d);
	vorn_http_close(nullptr);
}

TEST_F(HttpConnection, FailedOpensLeaveNoConnection)
{
	// A non-null start value lets the later check prove that a failed open stores null, not just
	// that it left the variable alone.
	vorn_http_connection *c = reinterpret_cast<vorn_http_connection *>(1);
	EXPECT_EQ(vorn_http_open(nullptr, nullptr), VORN_ERR_INVALID_VALUE);
	iri_ptr closed("http://127.0.0.1:" + std::to_string(vorn::test::free_loopback_port()) + "/");
	EXPECT_LT(vorn_http_open(&c, closed.p), 0);
	EXPECT_EQ(c, nullptr);

	// TLS inside TLS is refused with its own message before anything is sent.
	ASSERT_EQ(vorn_http_set_https_proxy("https://127.0.0.1:9/", nullptr), 1);
	iri_ptr https("https://example.com/");
	log_capture errors;
	EXPECT_EQ(vorn_http_open(&c, https.p), VORN_ERR_UNSUPPORTED);
	EXPECT_EQ(c, nullptr);
	EXPECT_NE(errors.all().find("TLS inside a TLS proxy connection is not supported"), std::string::npos);
}

// Connects a bare TCP record to the scripted proxy.
vorn_tcp *connect_to(const script_server &s)
{
	// The caller owns the result. On a failed connect the deinit also clears the pointer, so null
	// is returned and the callers' ASSERT_TRUE catches it. The timeout of 5000 ms keeps a stuck
	// script from hanging the test.
	vorn_tcp *tcp = vorn_tcp_init();
	vorn_tcp_set_timeout(tcp, 5000);
	if (vorn_tcp_connect(tcp, "127.0.0.1", static_cast<uint16_t>(s.port())))
		vorn_tcp_deinit(&tcp);
	return tcp;
}

std::string read_all(vorn_tcp *tcp, size_t want)
{
	// want is a lower bound: a read takes up to 256 bytes, so more may come back. End of stream,
	// timeout and error alike end the loop early with what has arrived.
	std::string got;
	char buf[256];
	while (got.size() < want) {
		ssize_t n = vorn_tcp_read(tcp, buf, sizeof buf);
		if (n <= 0)
			break;
		got.append(buf, static_cast<size_t>(n));
	}
	return got;
}

TEST_F(HttpConnection, ConnectReplySplitOverReadsKeepsTunnelBytes)
{
	// The reply comes a byte at a time, and the first bytes of the tunnel follow it
	// at once: none of them may be eaten by the reply reader.
	script_server proxy(
		"def handle(conn, n):\n"
		"    record(read_request(conn))\n"
		"    send(conn, b'http/1.0 200 Connection established\\r\\nX-A: b\\r\\n\\r\\nTUNNEL', 1, 0.001)\n"
		"    wait_closed(conn)\n");
	ASSERT_TRUE(proxy.start());
	vorn_tcp *tcp = connect_to(proxy);
	ASSERT_TRUE(tcp);
	log_capture debug(VORN_LOG_DEBUG);
	EXPECT_EQ(vorn::detail::http_proxy_connect(tcp, "example.com", 443), 0);
	EXPECT_EQ(read_all(tcp, 6), "TUNNEL");
	EXPECT_NE(debug.all().find("Proxy connection established: http/1.0 200 Connection established\nX-A: b\n"),
		std::string::npos);
	vorn_tcp_deinit(&tcp);
	EXPECT_EQ(proxy.recorded(), "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n");
}

TEST_F(HttpConnection, ConnectRequestAndRefusals)
{
	struct Case {
		const char *reply, *host;
		int want;
		const char *request;
	};
	static const Case cases[] = {
		{"HTTP/1.1 200 OK\r\n\r\n", "::1", 0, "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n"},
		{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "h", -1,
			"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n"},
		// Only the code 200 itself, with or without a reason phrase.
		{"HTTP/1.1 2000\r\n\r\n", "h", -1, "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n"},
		{"HTTP/1.0 2001 OK\r\n\r\n", "h", -1, "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n"},
		{"HTTP/1.1 200\r\n\r\n", "h", 0, "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n"},
		// A reply that never ends its header block is no tunnel.
		{"HTTP/1.1 200 OK\r\n", "h", -1, "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n"},
		// Refused before a byte is written.
		{"HTTP/1.1 200 OK\r\n\r\n", "a b", -1, ""},
		{"HTTP/1.1 200 OK\r\n\r\n", "a\r\nb", -1, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.reply);
		script_server proxy(std::string("def handle(conn, n):\n"
			"    conn.settimeout(1.0)\n"
			"    try:\n"
			"        record(read_request(conn))\n"
			"    except OSError:\n"
			"        return\n"
			"    send(conn, ") + testing::PrintToString(std::string(c.reply)) + ")\n"
			"    conn.shutdown(1)\n    wait_closed(conn)\n");
		ASSERT_TRUE(proxy.start());
		vorn_tcp *tcp = connect_to(proxy);
		ASSERT_TRUE(tcp);
		log_capture errors;
		EXPECT_EQ(vorn::detail::http_proxy_connect(tcp, c.host, 443), c.want);
		vorn_tcp_deinit(&tcp);
		proxy.stop();
		EXPECT_EQ(proxy.recorded(), c.request);
		if (c.want && *c.request) {
			EXPECT_NE(errors.all().find("Proxy connection failed with: "), std::string::npos);
		}
	}
}

// What the proxy answers reaches the logs with its control bytes escaped: it must
// not drive the terminal that shows the log, nor end a line where it has none.
TEST_F(HttpConnection, ConnectReplyIsLoggedEscaped)
{
	struct Case {
		const char *reply;
		int channel;
		const char *logged;
	};
	static const Case cases[] = {
		{"HTTP/1.1 200 OK\x1b]0;owned\x07\r\nX-A: \rb\x7f\r\n\r\n", VORN_LOG_DEBUG,
			"Proxy connection established: HTTP/1.1 200 OK\\x1b]0;owned\\x07\nX-A: \\x0db\\x7f\n"},
		{"HTTP/1.1 403 \x1b[2J\xc2\x9b\r\n\r\n", VORN_LOG_ERROR,
			"Proxy connection failed with: HTTP/1.1 403 \\x1b[2J\\xc2\\x9b\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.logged);
		script_server proxy(std::string("def handle(conn, n):\n"
			"    record(read_request(conn))\n"
			"    send(conn, ") + testing::PrintToString(std::string(c.reply)) +
			")\n    conn.shutdown(1)\n    wait_closed(conn)\n");
		ASSERT_TRUE(proxy.start());
		vorn_tcp *tcp = connect_to(proxy);
		ASSERT_TRUE(tcp);
		log_capture log(c.channel);
		EXPECT_EQ(vorn::detail::http_proxy_connect(tcp, "example.com", 443), c.channel == VORN_LOG_DEBUG ? 0 : -1);
		vorn_tcp_deinit(&tcp);
		EXPECT_NE(log.all().find(c.logged), std::string::npos) << log.all();
	}
}

TEST_F(HttpConnection, ConnectThroughTinyproxy)
{
	vorn::test::nginx_peer nginx;
	vorn::test::tinyproxy_peer proxy;
	if (!nginx.available() || !proxy.available())
		GTEST_SKIP() << "nginx or tinyproxy is not installed";
	nginx.add_file("hello.txt", "hello through the tunnel\n");
	ASSERT_TRUE(nginx.start());
	// The port passed here is the one the proxy lets CONNECT reach, which makes port 1 at the end
	// of the test a refused one.
	ASSERT_TRUE(proxy.start({nginx.port()}));

	vorn_tcp *tcp = vorn_tcp_init();
	vorn_tcp_set_timeout(tcp, 5000);
	ASSERT_EQ(vorn_tcp_connect(tcp, "127.0.0.1", static_cast<uint16_t>(proxy.port())), 0);
	ASSERT_EQ(vorn::detail::http_proxy_connect(tcp, "127.0.0.1", static_cast<uint16_t>(nginx.port())), 0);
	// "Connection: close" makes nginx end the stream after the body. read_all asks for 1 MiB, far
	// more than is sent, and so stops at that end rather than at the 5 second timeout.
	std::string get = "GET /hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
	ASSERT_TRUE(vorn::detail::conn_write_all(tcp, get.data(), get.size()));
	std::string got = read_all(tcp, 1 << 20);
	EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
	EXPECT_NE(got.find("\r\n\r\nhello through the tunnel\n"), std::string::npos);
	vorn_tcp_deinit(&tcp);

	// A port the proxy does not allow: the tunnel is refused, the open gives -5.
	vorn_tcp *other = vorn_tcp_init();
	vorn_tcp_set_timeout(other, 5000);
	ASSERT_EQ(vorn_tcp_connect(other, "127.0.0.1", static_cast<uint16_t>(proxy.port())), 0);
	log_capture errors;
	EXPECT_EQ(vorn::detail::http_proxy_connect(other, "127.0.0.1", 1), -1);
	vorn_tcp_deinit(&other);
}

TEST_F(HttpConnection, ReadTellsTimeoutFromClose)
{
	// The 0.5 s pause lies between the two client timeouts: a read limited to 100 ms gives up
	// during it, and one limited to 5000 ms lasts until the close.
	script_server server(
		"def handle(conn, n):\n"
		"    read_request(conn)\n"
		"    send(conn, b'ab')\n"
		"    import time\n"
		"    time.sleep(0.5)\n"
		"    conn.close()\n");
	ASSERT_TRUE(server.start());
	vorn_tcp *tcp = connect_to(server);
	ASSERT_TRUE(tcp);
	ASSERT_TRUE(vorn::detail::conn_write_all(tcp, "x\r\n\r\n", 5));
	vorn_tcp_set_timeout(tcp, 100);
	char buf[16];
	vorn::detail::read_end end;
	ssize_t n = vorn::detail::conn_read(tcp, buf, sizeof buf, &end);
	EXPECT_EQ(n, 2);
	EXPECT_EQ(end, vorn::detail::read_end::data);
	// Both this read and the last one return 0; the value stored in end is what tells a caller
	// whether to wait longer or to stop.
	EXPECT_EQ(vorn::detail::conn_read(tcp, buf, sizeof buf, &end), 0);
	EXPECT_EQ(end, vorn::detail::read_end::timeout);
	vorn_tcp_set_timeout(tcp, 5000);
	EXPECT_EQ(vorn::detail::conn_read(tcp, buf, sizeof buf, &end), 0);
	EXPECT_EQ(end, vorn::detail::read_end::closed);
	vorn_tcp_deinit(&tcp);
}

} // namespace
