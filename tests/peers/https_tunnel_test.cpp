// HTTPS end to end: a fetch from a TLS server directly and through a CONNECT tunnel
// across tinyproxy, the tunnel made by vorn_http_open for an https target.
#include "http/connection.h"
#include "support/http_peers.h"
#include "support/log_capture.h"
#include "support/test_pki.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

using vorn::test::test_pki;
using vorn::test::tls_server;

namespace {

// Fetches one page over TLS, first directly and then, if tinyproxy can be started, through a
// CONNECT tunnel, and also checks that an untrusted server is refused. Setup reloads the TLS
// settings with the test root as CA file and starts a new server for each test; teardown clears
// the proxy and the TLS state. The proxy has to be set before the open, since that is where the
// tunnel is made.
bool in_ci()
{
	const char *ci = std::getenv("CI");
	return ci && *ci && std::string(ci) != "false";
}

struct iri_ptr {
	explicit iri_ptr(const std::string &url) : p(vorn_iri_parse(url.c_str(), nullptr)) {}
	~iri_ptr() { vorn_iri_free(&p); }
	vorn_iri *p;
};

class HttpsTunnel : public testing::Test {
protected:
	void SetUp() override
	{
		pki = test_pki::get();
		if (!pki) {
			if (in_ci())
				FAIL() << test_pki::error();
			GTEST_SKIP() << test_pki::error();
		}
		// Deinit comes first so that the following init starts afresh with the test root.
		vorn_ssl_deinit();
		vorn_ssl_set_config_string(VORN_TLS_CA_DIR, nullptr);
		vorn_ssl_set_config_string(VORN_TLS_CA_FILE, pki->root_cert.c_str());
		vorn_ssl_init();
		tls_server::options o;
		o.cert = &pki->leaf;
		server = std::make_unique<tls_server>(o);
		ASSERT_TRUE(server->ok()) << server->log();
	}
	void TearDown() override
	{
		// Done here rather than in the test, so the proxy is cleared even when an ASSERT leaves
		// the test early.
		vorn_http_set_https_proxy(nullptr, nullptr);
		vorn_ssl_deinit();
	}

	// GET / on the connection; the response (gnutls-serv answers with a page about
	// the session and closes).
	vorn_http_response *get(vorn_http_connection *conn, const std::string &url, vorn_http_request **req)
	{
		iri_ptr iri(url);
		*req = vorn_http_create_request(iri.p, "GET");
		if (vorn_http_send_request(conn, *req))
			return nullptr;
		return vorn_http_get_response(conn);
	}

	const test_pki *pki = nullptr;
	std::unique_ptr<tls_server> server;
};

TEST_F(HttpsTunnel, DirectAndThroughTunnel)
{
	std::string url = "https://localhost:" + std::to_string(server->port()) + "/";
	vorn::test::tinyproxy_peer proxy;
	bool with_proxy = proxy.available() && proxy.start({server->port()});
	// Without a running proxy only the direct pass is made, and the log check at the end is left
	// out as well.
	for (int through = 0; through < (with_proxy ? 2 : 1); through++) {
		SCOPED_TRACE(through ? "through tinyproxy" : "direct");
		if (through) {
			ASSERT_EQ(vorn_http_set_https_proxy(proxy.url().c_str(), nullptr), 1);
		}
		iri_ptr iri(url);
		vorn_http_connection *conn = nullptr;
		ASSERT_EQ(vorn_http_open(&conn, iri.p), 0);
		// Holds for the tunnel too: the flag marks absolute-form proxying, whereas here the
		// requests travel inside TLS to the server itself.
		EXPECT_FALSE(conn->flags & vorn::detail::conn_flag_proxied);
		vorn_tcp_set_timeout(conn->tcp, 10000);
		vorn_http_request *req;
		vorn_http_response *r = get(conn, url, &req);
		ASSERT_TRUE(r);
		EXPECT_EQ(r->code, 200);
		ASSERT_TRUE(r->body);
		EXPECT_NE(std::string(r->body->data, r->body->length).find("GnuTLS"), std::string::npos);
		EXPECT_FALSE(r->flags & VORN_HTTP_RESPONSE_LENGTH_MISMATCH);
		vorn_http_free_response(&r);
		vorn_http_free_request(&req);
		vorn_http_close(&conn);
	}
	if (with_proxy) {
		EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos);
	}
}

TEST_F(HttpsTunnel, UntrustedServerFailsTheOpenAndReachesTheHook)
{
	static int hook_calls;
	hook_calls = 0;
	vorn_server_set_stats_callback([](vorn_http_connection *, vorn_http_response *resp) {
		// Adds 1 only for a call without a response, so the expected total of 1 means a single
		// report of the failed open.
		hook_calls += resp == nullptr;
		return 0;
	});
	tls_server::options o;
	o.cert = &pki->untrusted;
	tls_server bad(o);
	ASSERT_TRUE(bad.ok());
	iri_ptr iri("https://localhost:" + std::to_string(bad.port()) + "/");
	vorn_http_connection *conn = nullptr;
	vorn::test::log_capture errors;
	int rc = vorn_http_open(&conn, iri.p);
	vorn_server_set_stats_callback(nullptr);
	EXPECT_EQ(rc, VORN_ERR_CERTIFICATE);
	EXPECT_EQ(conn, nullptr);
	EXPECT_EQ(hook_calls, 1);
}

} // namespace
