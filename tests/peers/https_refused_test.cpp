// Opening an https connection to a server whose chain is not trusted: the open
// fails with the certificate error and the statistics hook hears of it.
#include "support/ci.h"
#include "support/http_peers.h"
#include "support/log_capture.h"
#include "support/test_pki.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using vorn::test::test_pki;
using vorn::test::tls_server;

namespace {

using vorn::test::in_ci;

using vorn::test::iri_ptr;

// Checks that an https open fails when the server's certificate does not lead to the configured
// root. SetUp restarts the TLS layer with the test root as its CA file, the test connects to a
// server presenting the untrusted certificate, and TearDown shuts the layer down.
class HttpsRefused : public testing::Test {
protected:
	void SetUp() override
	{
		pki = test_pki::get();
		if (!pki) {
			if (in_ci())
				FAIL() << test_pki::error();
			GTEST_SKIP() << test_pki::error();
		}
		vorn_ssl_deinit();
		vorn_ssl_set_config_string(VORN_TLS_CA_DIR, nullptr);
		vorn_ssl_set_config_string(VORN_TLS_CA_FILE, pki->root_cert.c_str());
		vorn_ssl_init();
	}
	void TearDown() override
	{
		vorn_ssl_deinit();
	}

	const test_pki *pki = nullptr;
};

TEST_F(HttpsRefused, UntrustedServerFailsTheOpenAndReachesTheHook)
{
	static int hook_calls;
	// The lambda has to be captureless to serve as a plain callback, hence the static counter,
	// which a repeated run would otherwise find already raised.
	hook_calls = 0;
	vorn_server_set_stats_callback([](vorn_http_connection *, vorn_http_response *resp) {
		// Counts only calls without a response, the form a failed open takes.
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
