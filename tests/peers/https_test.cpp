// HTTPS end to end through the HTTP layer against nginx with the test PKI: a 100 MB
// file checked by digest on one connection (then a second request on it), a
// resumed second connection, TLS through a CONNECT tunnel of tinyproxy, and bodies
// that end at the server's close_notify (openssl s_server, a GnuTLS server).
#include "http/connection.h"
#include "net/tcp.h"
#include "support/http_peers.h"
#include "support/log_capture.h"
#include "support/test_pki.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>

namespace {

using vorn::test::inproc_tls_server;
using vorn::test::log_capture;
using vorn::test::nginx_peer;
using vorn::test::test_pki;
using vorn::test::tinyproxy_peer;
using vorn::test::tls_server;

using vorn::test::digest_sink;

using iri_owner = vorn::test::iri_ptr;

class Https : public ::testing::Test {
protected:
	void SetUp() override
	{
		pki = test_pki::get();
		if (!pki || !nginx_peer::available()) {
			const char *ci = std::getenv("CI");
			if (ci && *ci && std::string(ci) != "false")
				FAIL() << "nginx or certtool missing: " << test_pki::error();
			GTEST_SKIP() << "nginx or certtool missing: " << test_pki::error();
		}
		vorn_ssl_deinit();
		vorn_ssl_set_config_string(VORN_TLS_CA_DIR, nullptr);
		vorn_ssl_set_config_string(VORN_TLS_CA_FILE, pki->root_cert.c_str());
		vorn_ssl_init();
		nginx.enable_tls(pki->leaf.chain, pki->leaf.key);
	}
	// One GET on the connection, its body hashed; the response status.
	int get(vorn_http_connection *conn, const vorn_iri *iri, digest_sink *sink)
	{
		vorn_http_request *req = vorn_http_create_request(iri, "GET");
		vorn_http_request_set_body_cb(req, digest_sink::on_body, sink);
		int code = -1;
		if (vorn_http_send_request(conn, req) == 0) {
			vorn_http_response *resp = vorn_http_get_response(conn);
			if (resp)
				code = resp->code;
			vorn_http_free_response(&resp);
		}
		vorn_http_free_request(&req);
		return code;
	}

	const test_pki *pki = nullptr;
	nginx_peer nginx;
};

TEST_F(Https, HundredMegabytesCheckedByDigest)
{
	std::string path = nginx.add_random_file("big.bin", 100u << 20, 7);
	nginx.add_file("small.txt", "small\n");
	ASSERT_TRUE(nginx.start());
	std::string want = vorn::test::sha256_file(path);
	vorn_tls_session_db *db = vorn_tls_session_db_init(nullptr);
	vorn_ssl_set_config_object(VORN_TLS_SESSION_DB, db);

	iri_owner big(nginx.tls_url("big.bin")), small(nginx.tls_url("small.txt"));
	vorn_http_connection *conn = nullptr;
	ASSERT_EQ(vorn_http_open(&conn, big.p), 0);
	vorn_tcp_set_timeout(conn->tcp, 20000);
	ASSERT_NE(conn->tcp->ssl_session, nullptr);
	digest_sink sink;
	EXPECT_EQ(get(conn, big.p, &sink), 200);
	EXPECT_EQ(sink.bytes, 100u << 20);
	EXPECT_EQ(sink.hex(), want);
	// The connection stays usable for the next request.
	digest_sink again;
	EXPECT_EQ(get(conn, small.p, &again), 200);
	EXPECT_EQ(again.bytes, 6u);
	vorn_http_close(&conn);

	// A second connection resumes the session stored by the first.
	ASSERT_EQ(vorn_http_open(&conn, small.p), 0);
	EXPECT_TRUE(gnutls_session_is_resumed(static_cast<gnutls_session_t>(conn->tcp->ssl_session)));
	digest_sink third;
	EXPECT_EQ(get(conn, small.p, &third), 200);
	vorn_http_close(&conn);
	vorn_ssl_set_config_object(VORN_TLS_SESSION_DB, nullptr);
	vorn_tls_session_db_free(&db);
}

TEST_F(Https, ThroughAConnectTunnel)
{
	tinyproxy_peer proxy;
	if (!proxy.available())
		GTEST_SKIP() << "tinyproxy is not installed";
	nginx.add_file("hello.txt", "hello over TLS through the tunnel\n");
	ASSERT_TRUE(nginx.start());
	ASSERT_TRUE(proxy.start({nginx.tls_port()}));
	ASSERT_EQ(vorn_http_set_https_proxy(proxy.url().c_str(), nullptr), 1);
	iri_owner url(nginx.tls_url("hello.txt"));
	vorn_http_connection *conn = nullptr;
	ASSERT_EQ(vorn_http_open(&conn, url.p), 0);
	vorn_tcp_set_timeout(conn->tcp, 5000);
	digest_sink sink;
	EXPECT_EQ(get(conn, url.p, &sink), 200);
	EXPECT_EQ(sink.bytes, 34u);
	vorn_http_close(&conn);
	vorn_http_set_https_proxy(nullptr, nullptr);
	EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos);
}

// A body read until the server ends the connection ends with the server's
// close_notify, whether the server then closes at once or waits for ours; a
// server that only stops sending is a timeout.
TEST_F(Https, BodyEndingAtCloseNotify)
{
	const std::string body(100000, 'b');
	struct Case { const char *name; bool close_notify, then_close; };
	static const Case cases[] = {
		{"close_notify, then waits for ours", true, false},
		{"close_notify and close", true, true},
		{"stops sending", false, false},
	};
	// The default read timeout of the connections this test opens.
	struct default_timeout {
		default_timeout() { vorn_tcp_set_timeout(nullptr, 1000); }
		~default_timeout() { vorn_tcp_set_timeout(nullptr, -1); }
	} bound;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		inproc_tls_server server({}, [&](gnutls_session_t s, int fd) {
			std::string req;
			char buf[4096];
			while (req.find("\r\n\r\n") == std::string::npos) {
				ssize_t n = gnutls_record_recv(s, buf, sizeof buf);
				if (n <= 0)
					return;
				req.append(buf, static_cast<size_t>(n));
			}
			std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
			for (size_t done = 0; done < answer.size();) {
				ssize_t n = gnutls_record_send(s, answer.data() + done, answer.size() - done);
				if (n <= 0)
					return;
				done += static_cast<size_t>(n);
			}
			if (c.close_notify)
				gnutls_bye(s, GNUTLS_SHUT_WR);
			if (c.then_close)
				return;
			// Wait, bounded, for the client to end the connection.
			pollfd p{fd, POLLIN, 0};
			for (int i = 0; i < 200; i++) {
				if (poll(&p, 1, 50) > 0 && recv(fd, buf, sizeof buf, 0) <= 0)
					break;
			}
		});
		ASSERT_TRUE(server.ok());
		std::string url = "https://localhost:" + std::to_string(server.port()) + "/page";
		log_capture errors;
		vorn_http_response *resp = vorn_http_get(VORN_HTTP_URL, url.c_str(), 0);
		if (c.close_notify) {
			ASSERT_TRUE(resp) << errors.all();
			EXPECT_EQ(resp->code, 200);
			ASSERT_TRUE(resp->body);
			EXPECT_EQ(resp->body->length, body.size());
			EXPECT_FALSE(resp->flags & VORN_HTTP_RESPONSE_LENGTH_MISMATCH);
			EXPECT_EQ(errors.all(), "");
		} else {
			EXPECT_EQ(resp, nullptr);
			EXPECT_NE(errors.all().find("Timed out reading the body"), std::string::npos) << errors.all();
		}
		vorn_http_free_response(&resp);
	}

	// openssl s_server -www answers HTTP/1.0 and ends with close_notify.
	tls_server::options opts;
	opts.program = tls_server::kind::openssl_s_server;
	tls_server s_server(opts);
	ASSERT_TRUE(s_server.ok()) << s_server.log();
	std::string url = "https://localhost:" + std::to_string(s_server.port()) + "/";
	log_capture errors;
	vorn_http_response *resp = vorn_http_get(VORN_HTTP_URL, url.c_str(), 0);
	ASSERT_TRUE(resp) << errors.all();
	EXPECT_EQ(resp->code, 200);
	ASSERT_TRUE(resp->body);
	std::string page(resp->body->data, resp->body->length);
	EXPECT_NE(page.find("</HTML>"), std::string::npos) << page;
	vorn_http_free_response(&resp);
}

} // namespace
