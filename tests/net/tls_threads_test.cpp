// TLS from several threads at once: the first opens set GnuTLS up exactly once, and
// the connections share one session cache for resumption.
#include "net/tcp.h"
#include "support/log_capture.h"
#include "support/test_pki.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(TlsThreads, FirstOpensSetUpOnceAndShareTheSessionCache)
{
	const vorn::test::test_pki *pki = vorn::test::test_pki::get();
	if (!pki)
		GTEST_SKIP() << vorn::test::test_pki::error();
	vorn::test::tls_server::options o;
	o.priority = "NORMAL:-VERS-ALL:+VERS-TLS1.2";
	vorn::test::tls_server server(o);
	ASSERT_TRUE(server.ok());
	// There is deliberately no vorn_ssl_init here: the set-up has to happen inside the first
	// connects, which race for it. Settings and cache are in place before the threads start.
	vorn_ssl_set_config_string(VORN_TLS_CA_DIR, nullptr);
	vorn_ssl_set_config_string(VORN_TLS_CA_FILE, pki->root_cert.c_str());
	vorn_tls_session_db *db = vorn_tls_session_db_init(nullptr);
	vorn_ssl_set_config_object(VORN_TLS_SESSION_DB, db);

	vorn::test::log_capture debug(VORN_LOG_DEBUG);
	// Six threads with three connections each make the 18 successes expected below.
	constexpr int threads = 6, rounds = 3;
	std::atomic<int> ok{0}, resumed{0};
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++) {
		pool.emplace_back([&] {
			for (int r = 0; r < rounds; r++) {
				vorn_tcp *tcp = vorn_tcp_init();
				vorn_tcp_set_ssl(tcp, 1);
				vorn_tcp_set_ssl_hostname(tcp, "localhost");
				vorn_tcp_set_timeout(tcp, 10000);
				vorn_tcp_set_connect_timeout(tcp, 10000);
				if (vorn_tcp_connect(tcp, "127.0.0.1", server.port()) == 0) {
					ok++;
					if (gnutls_session_is_resumed(static_cast<gnutls_session_t>(tcp->ssl_session)))
						resumed++;
					const char req[] = "GET / HTTP/1.0\r\n\r\n";
					vorn_tcp_write(tcp, req, sizeof req - 1);
					char buf[1024];
					vorn_tcp_read(tcp, buf, sizeof buf);
				}
				vorn_tcp_deinit(&tcp);
			}
		});
	}
	for (auto &t : pool)
		t.join();
	EXPECT_EQ(ok.load(), threads * rounds);
	// No exact number can be expected: connections that start before the first session is stored
	// do a full handshake, and how many do so depends on timing.
	EXPECT_GT(resumed.load(), 0);
	// The capture was opened before the threads started, so a second set-up by a competing thread
	// would be counted.
	EXPECT_EQ(debug.count_starting("GnuTLS init\n"), 1);
	EXPECT_EQ(debug.count_starting("GnuTLS init done\n"), 1);
	// After the joins no thread can still be using the cache, so it can be detached and freed.
	vorn_ssl_set_config_object(VORN_TLS_SESSION_DB, nullptr);
	vorn_tls_session_db_free(&db);
	vorn_ssl_deinit();
}

} // namespace
