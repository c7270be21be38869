// HTTPS end to end through the HTTP layer against nginx with the test PKI: a 100 MB
// file checked by digest on one connection (then a second request on it), a
// resumed second connection, and TLS through a CONNECT tunnel of tinyproxy.
#include "http/connection.h"
#include "net/tcp.h"
#include "support/http_peers.h"
#include "support/test_pki.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using vorn::test::nginx_peer;
using vorn::test::test_pki;
using vorn::test::tinyproxy_peer;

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

} // namespace
