// TLS sessions against gnutls-serv and openssl s_server on loopback with a test PKI:
// chains accepted and rejected, ALPN, a stalled handshake, resumption on TLS 1.2 and
// 1.3 (in one process and across two through the session file) and its
// verification, False Start's delayed save, the statistics callback and the session
// report, the CRL and protocol settings, and the server name sent.
#include "net/tcp.h"
#include "net/tls.h"
#include "net_support.h"
#include "support/alloc_hooks.h"
#include "support/ci.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

#include <gnutls/gnutls.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

using vorn::test::chain;
using vorn::test::listener;
using vorn::test::log_capture;
using vorn::test::numeric_list;
using vorn::test::pki_cert;
using vorn::test::temp_dir;
using vorn::test::test_pki;
using vorn::test::tls_server;

using vorn::test::in_ci;

// Declares `pki` for the rest of the test and returns from it when there is no PKI, as a failure
// in CI and a skip elsewhere. It therefore belongs first in a test body that returns void.
#define NEED_PKI()                                                                                                \
	const test_pki *pki = test_pki::get();                                                                     \
	if (!pki) {                                                                                                \
		if (in_ci())                                                                                       \
			FAIL() << test_pki::error();                                                               \
		GTEST_SKIP() << test_pki::error();                                                                 \
	}

// Trust in the test root only, a fresh set-up for each test's settings.
void trust(const test_pki *pki)
{
	// The values are changed between the shutdown and the new init, which reads them. Other
	// settings are left alone: a test can set the CRL file or the protocol before calling this and
	// have it take effect here, and a test that changes such a setting must put it back itself.
	vorn_ssl_deinit();
	vorn_ssl_set_config_string(VORN_TLS_CA_DIR, nullptr);
	vorn_ssl_set_config_string(VORN_TLS_CA_FILE, pki->root_cert.c_str());
	vorn_ssl_init();
}

// Owns one TCP record set up for TLS and frees it when the scope ends, also when an ASSERT leaves
// the test early. Tests put it in an inner block when the connection must be closed before they go
// on.
struct tcp_owner {
	vorn_tcp *tcp = vorn_tcp_init();
	// A null host means that no name is set for the TLS side. The timeout, in milliseconds, is
	// used both for connecting and for later reads and writes.
	explicit tcp_owner(const char *host = "localhost", int timeout = 10000)
	{
		vorn_tcp_set_ssl(tcp, 1);
		vorn_tcp_set_ssl_hostname(tcp, host);
		vorn_tcp_set_timeout(tcp, timeout);
		vorn_tcp_set_connect_timeout(tcp, timeout);
	}
	~tcp_owner() { vorn_tcp_deinit(&tcp); }
};

// A failed start is recorded without ending the test, since this function returns a value; each
// caller asserts ok() before it uses the port.
std::unique_ptr<tls_server> start(const tls_server::options &o)
{
	auto s = std::make_unique<tls_server>(o);
	EXPECT_TRUE(s->ok()) << "server did not start; log " << s->log();
	return s;
}

// The options keep the address of the certificate, so callers pass one that belongs to the PKI
// object and not a temporary.
tls_server::options gnutls_with(const pki_cert *cert, std::string priority = "")
{
	tls_server::options o;
	o.cert = cert;
	o.priority = std::move(priority);
	return o;
}

// Sends a GET and reads until the end of the response header.
std::string get_root(vorn_tcp *tcp)
{
	const char req[] = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
	// The length leaves out the terminating zero of the array, which is no part of the request.
	EXPECT_EQ(vorn_tcp_write(tcp, req, sizeof req - 1), static_cast<ssize_t>(sizeof req - 1));
	std::string got;
	char buf[4096];
	// The search runs over all the text received so far, so a blank line split between two reads
	// is still found. The limit of 100 reads ends the loop for a peer that never completes its
	// header.
	for (int i = 0; i < 100 && got.find("\r\n\r\n") == std::string::npos; i++) {
		// A timeout, an error and the end of the stream all stop the loop, and the caller gets
		// what has arrived. Callers therefore look for "HTTP/1." in the result instead of a
		// status.
		ssize_t n = vorn_tcp_read(tcp, buf, sizeof buf);
		if (n <= 0)
			break;
		got.append(buf, static_cast<size_t>(n));
	}
	return got;
}

TEST(TlsHandshake, TrustedChainAcceptedOthersRejected)
{
	NEED_PKI();
	trust(pki);
	auto good = start(gnutls_with(&pki->leaf));
	auto expired = start(gnutls_with(&pki->expired));
	auto wrong = start(gnutls_with(&pki->wrong_host));
	auto untrusted = start(gnutls_with(&pki->untrusted));
	ASSERT_TRUE(good->ok() && expired->ok() && wrong->ok() && untrusted->ok());

	// The leaf has to be accepted both for its DNS name and for its IP address. The connection
	// goes to the same address in both rounds; only the name to verify changes.
	for (const char *host : {"localhost", "127.0.0.1"}) {
		SCOPED_TRACE(host);
		tcp_owner t(host);
		ASSERT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", good->port()), 0);
		ASSERT_NE(t.tcp->ssl_session, nullptr);
		EXPECT_NE(get_root(t.tcp).find("HTTP/1."), std::string::npos);
		vorn_tcp_close(t.tcp);
		EXPECT_EQ(t.tcp->ssl_session, nullptr);
	}

	struct Case {
		const char *what;
		const tls_server *server;
		const char *reported;
	};
	// Each server differs from the good one in a single respect. The last column is a part of the
	// message that must be logged, so a rejection for another reason does not pass.
	const Case cases[] = {
		{"expired", expired.get(), "expired"},
		{"wrong host", wrong.get(), "does not match"},
		{"untrusted", untrusted.get(), "issuer is unknown"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Two addresses of one name: a certificate failure must not go on to the second.
		vorn_dns *dns = nullptr;
		vorn_dns_cache *cache = nullptr;
		ASSERT_EQ(vorn_dns_init(&dns), 0);
		ASSERT_EQ(vorn_dns_cache_init(&cache), 0);
		vorn_dns_set_cache(dns, cache);
		// The same address twice, stored in the resolver cache under "localhost" and the server's
		// port. The connect by name below then finds two candidates without any real lookup.
		addrinfo *list = chain({numeric_list("127.0.0.1", c.server->port()), numeric_list("127.0.0.1", c.server->port())});
		ASSERT_EQ(vorn_dns_cache_add(cache, "localhost", c.server->port(), &list), 0);
		tcp_owner t;
		vorn_tcp_set_dns(t.tcp, dns);
		log_capture error(VORN_LOG_ERROR);
		log_capture debug(VORN_LOG_DEBUG);
		EXPECT_EQ(vorn_tcp_connect(t.tcp, "localhost", c.server->port()), VORN_ERR_CERTIFICATE);
		EXPECT_EQ(t.tcp->ssl_session, nullptr);
		EXPECT_EQ(t.tcp->sockfd, -1);
		// One "trying" line per address attempted. A second one would mean that the certificate
		// error was treated like an unreachable address.
		EXPECT_EQ(debug.count_starting("trying "), 1) << "not retried on the next address";
		EXPECT_NE(error.all().find("ERROR: "), std::string::npos) << error.all();
		EXPECT_NE(error.all().find(c.reported), std::string::npos) << error.all();
		// Freed by hand at this point because the record uses `dns`, and `dns` in turn uses
		// `cache`; they have to go in this order.
		vorn_tcp_deinit(&t.tcp);
		vorn_dns_free(&dns);
		vorn_dns_cache_free(&cache);
	}
}

TEST(TlsHandshake, VerificationSettings)
{
	NEED_PKI();
	trust(pki);
	auto untrusted = start(gnutls_with(&pki->untrusted));
	auto wrong = start(gnutls_with(&pki->wrong_host));
	ASSERT_TRUE(untrusted->ok() && wrong->ok());
	{
		// Failures not reported: still rejected, nothing on the error channel.
		vorn_ssl_set_config_int(VORN_TLS_REPORT_FAILURES, 0);
		log_capture error(VORN_LOG_ERROR);
		tcp_owner t;
		EXPECT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", untrusted->port()), VORN_ERR_CERTIFICATE);
		EXPECT_EQ(error.all().find("ERROR"), std::string::npos) << error.all();
		vorn_ssl_set_config_int(VORN_TLS_REPORT_FAILURES, 1);
	}
	{
		// A value whose low byte is zero never turns verification off.
		vorn_ssl_set_config_int(VORN_TLS_VERIFY_PEER, 256);
		tcp_owner t;
		EXPECT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", untrusted->port()), VORN_ERR_CERTIFICATE);
	}
	for (bool report : {true, false}) {
		// No host name while the host check is on: rejected, and said when failures
		// are reported.
		SCOPED_TRACE(report ? "reported" : "not reported");
		vorn_ssl_set_config_int(VORN_TLS_REPORT_FAILURES, report);
		log_capture error(VORN_LOG_ERROR);
		tcp_owner t(nullptr);
		// Without a name there is nothing to compare the certificate with, and the open must fail
		// instead of leaving the check out. The message is expected once with reporting on and not
		// at all with it off.
		EXPECT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", wrong->port()), VORN_ERR_CERTIFICATE);
		EXPECT_EQ(error.count_starting("ERROR: No host name to check the certificate against\n"), report ? 1 : 0)
			<< error.all();
		vorn_ssl_set_config_int(VORN_TLS_REPORT_FAILURES, 1);
	}
	{
		// Verification off: the problem is a warning and the handshake succeeds.
		vorn_ssl_set_config_int(VORN_TLS_VERIFY_PEER, 0);
		log_capture error(VORN_LOG_ERROR);
		tcp_owner t;
		EXPECT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", untrusted->port()), 0);
		EXPECT_NE(error.all().find("WARNING: "), std::string::npos) << error.all();
		// trust() does not reset this setting, so leaving it at 0 would let every later test
		// accept any certificate.
		vorn_ssl_set_config_int(VORN_TLS_VERIFY_PEER, 1);
	}
}

TEST(TlsHandshake, NoHostNameMeansNoSniNoStaplingNoSession)
{
	NEED_PKI();
	trust(pki);
	// With the host check on, a connection without a name is rejected, as the test before this one
	// shows, and the points of interest here would never be reached.
	vorn_ssl_set_config_int(VORN_TLS_VERIFY_HOST, 0);
	auto good = start(gnutls_with(&pki->leaf));
	ASSERT_TRUE(good->ok());
	vorn_tls_session_db *db = vorn_tls_session_db_init(nullptr);
	vorn_ssl_set_config_object(VORN_TLS_SESSION_DB, db);
	{
		log_capture debug(VORN_LOG_DEBUG);
		tcp_owner t(nullptr);
		ASSERT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", good->port()), 0);
		EXPECT_EQ(debug.count_starting("SNI "), 0);
		EXPECT_EQ(debug.count_starting("OCSP stapling requested"), 0);
		// Reading a response gives a TLS 1.3 server the chance to deliver its ticket, so the empty
		// cache below is not merely the result of having read nothing.
		get_root(t.tcp);
		EXPECT_EQ(vorn_hashmap_size(db->entries), 0);
	}
	{
		log_capture debug(VORN_LOG_DEBUG);
		tcp_owner t("localhost");
		ASSERT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", good->port()), 0);
		EXPECT_EQ(debug.count_starting("SNI localhost\n"), 1);
		// The same server with a name: both the server name and the stapling request appear, which
		// shows that it was the missing name that held them back.
		EXPECT_EQ(debug.count_starting("OCSP stapling requested for localhost\n"), 1);
	}
	vorn_ssl_set_config_object(VORN_TLS_SESSION_DB, nullptr);
	vorn_tls_session_db_free(&db);
	vorn_ssl_set_config_int(VORN_TLS_VERIFY_HOST, 1);
}

TEST(TlsHandshake, AlpnChoices)
{
	NEED_PKI();
	trust(pki);
	tls_server::options none = gnutls_with(&pki->leaf);
	tls_server::options h2 = gnutls_with(&pki->leaf);
	h2.alpn = {"h2"};
	tls_server::options h1 = gnutls_with(&pki->leaf);
	h1.alpn = {"http/1.1"};
	auto s_none = start(none), s_h2 = start(h2), s_h1 = start(h1);
	auto s_bad = start(gnutls_with(&pki->untrusted));
	ASSERT_TRUE(s_none->ok() && s_h2->ok() && s_h1->ok() && s_bad->ok());

	struct Case {
		const char *alpn;
		const tls_server *server;
		int result, protocol;
		const char *accepted; // in the statistics record
	};
	// With only "h2" offered and no choice by the server the open fails with VORN_ERR_CONNECT,
	// while a list that also has "http/1.1", or no list, falls back to HTTP/1.1. The last row
	// fails on the certificate and must still produce a statistics record.
	const Case cases[] = {
		{"h2", s_none.get(), VORN_ERR_CONNECT, 0, nullptr},
		{"h2,http/1.1", s_none.get(), 0, VORN_PROTOCOL_HTTP_1_1, nullptr},
		{"", s_none.get(), 0, VORN_PROTOCOL_HTTP_1_1, nullptr},
		{"h2,http/1.1", s_h2.get(), 0, VORN_PROTOCOL_HTTP_2, "h2"},
		{"h2,http/1.1", s_h1.get(), 0, VORN_PROTOCOL_HTTP_1_1, "http/1.1"},
		{"h2", s_bad.get(), VORN_ERR_CERTIFICATE, 0, nullptr},
	};
	struct seen {
		int calls = 0;
		std::string alpn;
		uint8_t http_protocol = 0;
	} stats;
	// The lambda captures nothing so that it can serve as a plain function pointer; the results
	// travel through the context pointer to `stats`.
	vorn_ssl_set_stats_callback_tls(
		[](const vorn_tls_stats_record *r, void *ctx) {
			auto *s = static_cast<seen *>(ctx);
			s->calls++;
			// Copied into a string while the callback runs, with null turned into an empty text so
			// that it can be compared with the table.
			s->alpn = r->alpn_protocol ? r->alpn_protocol : "";
			s->http_protocol = r->http_protocol;
		},
		&stats);
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.alpn) + " port " + std::to_string(c.server->port()));
		vorn_ssl_set_config_string(VORN_TLS_ALPN, c.alpn);
		stats = {};
		tcp_owner t;
		EXPECT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", c.server->port()), c.result);
		EXPECT_EQ(stats.calls, 1);
		if (c.result == 0) {
			EXPECT_EQ(vorn_tcp_get_protocol(t.tcp), c.protocol);
			EXPECT_EQ(stats.alpn, c.accepted ? c.accepted : "");
			// The record holds 1 for HTTP/2 and 0 for HTTP/1.1, which is not the numbering of the
			// VORN_PROTOCOL constants.
			EXPECT_EQ(stats.http_protocol, c.protocol == VORN_PROTOCOL_HTTP_2);
		} else {
			EXPECT_EQ(t.tcp->ssl_session, nullptr);
		}
	}
	// `stats` is a local variable, so the callback must be gone before the test returns.
	vorn_ssl_set_stats_callback_tls(nullptr, nullptr);

	// Empty pieces are skipped and at most 16 items are offered.
	const struct {
		const char *setting;
		int offered;
	} lists[] = {
		{",,h2,,http/1.1,", 2},
		{"a1,a2,a3,a4,a5,a6,a7,a8,a9,a10,a11,a12,a13,a14,a15,a16,a17,a18,a19,http/1.1", 16},
	};
	for (const auto &l : lists) {
		SCOPED_TRACE(l.setting);
		vorn_ssl_set_config_string(VORN_TLS_ALPN, l.setting);
		log_capture debug(VORN_LOG_DEBUG);
		tcp_owner t;
		// The result is of no interest, since the offers are logged whether or not the server
		// picks one. Of the pieces in ",,h2,,http/1.1," only two are not empty; the second list
		// has 20 names, of which 16 are offered.
		vorn_tcp_connect(t.tcp, "127.0.0.1", s_none->port());
		EXPECT_EQ(debug.count_starting("ALPN offering "), l.offered);
	}
	vorn_ssl_set_config_string(VORN_TLS_ALPN, nullptr);
}

TEST(TlsHandshake, StalledHandshakeEndsWithinItsTimeout)
{
	NEED_PKI();
	trust(pki);
	listener silent; // accepts (through its backlog) and never answers
	ASSERT_TRUE(silent.ok());
	// The kernel completes the TCP connection from the listener's backlog, so the connect itself
	// succeeds and the 300 ms run out while waiting for the server's first TLS message.
	tcp_owner t("localhost", 300);
	int64_t start = vorn_get_timemillis();
	int rc = vorn_tcp_connect(t.tcp, "127.0.0.1", silent.port());
	int64_t took = vorn_get_timemillis() - start;
	// Which wait runs out depends on timing, so both codes are accepted. What matters is the bound
	// below, ten times the limit to allow for a slow machine.
	EXPECT_TRUE(rc == VORN_ERR_HANDSHAKE || rc == VORN_ERR_TIMEOUT) << rc;
	EXPECT_LT(took, 3000);
	EXPECT_EQ(t.tcp->ssl_session, nullptr);

	// A peer that closes at once is a handshake or connection failure, never success.
	int accepted = -1;
	{
		tcp_owner t2("localhost", 2000);
		std::thread closer([&] {
			accepted = silent.accept_one(5000);
			if (accepted >= 0)
				close(accepted);
		});
		rc = vorn_tcp_connect(t2.tcp, "127.0.0.1", silent.port());
		// Joined before `accepted` goes out of scope, because the thread writes to it by
		// reference.
		closer.join();
	}
	EXPECT_NE(rc, 0);
}

TEST(TlsHandshake, FailedHandshakeStillReportsStatistics)
{
	NEED_PKI();
	trust(pki);
	auto bad = start(gnutls_with(&pki->untrusted));
	auto good = start(gnutls_with(&pki->leaf));
	ASSERT_TRUE(bad->ok() && good->ok());
	// One copy of the record for each handshake, in the order of the two blocks below. Only its
	// numbers are looked at, not any text the record may point to.
	std::vector<vorn_tls_stats_record> seen;
	vorn_ssl_set_stats_callback_tls(
		[](const vorn_tls_stats_record *r, void *ctx) {
			static_cast<std::vector<vorn_tls_stats_record> *>(ctx)->push_back(*r);
		},
		&seen);
	{
		tcp_owner t;
		EXPECT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", bad->port()), VORN_ERR_CERTIFICATE);
	}
	{
		tcp_owner t;
		EXPECT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", good->port()), 0);
	}
	vorn_ssl_set_stats_callback_tls(nullptr, nullptr);
	ASSERT_EQ(seen.size(), 2u);
	// A failed handshake is reported with a version of -1 and a chain size of 0, so a consumer of
	// the statistics can tell it from a completed one, whose version is positive.
	EXPECT_EQ(seen[0].version, -1);
	EXPECT_EQ(seen[0].resumed, 0);
	EXPECT_EQ(seen[0].cert_chain_size, 0u);
	EXPECT_EQ(seen[0].timed, 1);
	EXPECT_EQ(seen[0].always_one, 1);
	EXPECT_GT(seen[1].version, 0);
	EXPECT_EQ(seen[1].cert_chain_size, 2u) << "leaf and intermediate";
	EXPECT_GE(seen[1].tls_ms, 0);
}

TEST(TlsHandshake, SessionReport)
{
	NEED_PKI();
	trust(pki);
	auto good = start(gnutls_with(&pki->leaf));
	ASSERT_TRUE(good->ok());
	vorn_ssl_set_config_int(VORN_TLS_SHOW_INFO, 1);
	// Capturing starts before the connect, because the report is printed while the session is
	// being opened.
	log_capture info(VORN_LOG_INFO);
	tcp_owner t;
	ASSERT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", good->port()), 0);
	vorn_ssl_set_config_int(VORN_TLS_SHOW_INFO, 0);
	std::string text = info.all();
	for (const char *want : {"Certificate info [0]:\n", "Certificate info [1]:\n", "  Fingerprint: ",
		     "  DN: CN=localhost\n", "Protocol: TLS1.", "Cipher: ", "MAC: ", "Key Exchange: "})
		EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
	// The last separator must be the end of the text: it is 5 characters long with its newline, so
	// it has to begin at size - 5.
	EXPECT_EQ(text.rfind("----\n"), text.size() - 5);
}

// Connects, reads one response (which brings a TLS 1.3 ticket) and tells whether
// the session was resumed.
bool fetch(uint16_t port, bool false_start = false, const char *host = "localhost")
{
	tcp_owner t(host);
	vorn_tcp_set_tls_false_start(t.tcp, false_start);
	EXPECT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", port), 0);
	// A failed connect is already recorded by the line above; returning here avoids asking GnuTLS
	// about a session that does not exist.
	if (!t.tcp->ssl_session)
		return false;
	// Asked while the session is open, because the record's destructor ends it on return.
	bool resumed = gnutls_session_is_resumed(static_cast<gnutls_session_t>(t.tcp->ssl_session)) != 0;
	// The read is not just a check. A TLS 1.3 server sends its ticket after the handshake, so
	// without it the cache would have nothing for the next connection to resume.
	EXPECT_NE(get_root(t.tcp).find("HTTP/1."), std::string::npos);
	return resumed;
}

TEST(TlsResumption, TwoConnectionsOnTls12AndTls13)
{
	NEED_PKI();
	trust(pki);
	struct Case {
		const char *what;
		tls_server::kind program;
		const char *priority;
	};
	const Case cases[] = {
		{"gnutls-serv TLS 1.2", tls_server::kind::gnutls_serv, "NORMAL:-VERS-ALL:+VERS-TLS1.2"},
		{"gnutls-serv TLS 1.3", tls_server::kind::gnutls_serv, "NORMAL:-VERS-ALL:+VERS-TLS1.3"},
		{"s_server TLS 1.2", tls_server::kind::openssl_s_server, "-tls1_2"},
		{"s_server TLS 1.3", tls_server::kind::openssl_s_server, "-tls1_3"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		tls_server::options o;
		o.program = c.program;
		// gnutls-serv takes the version as a GnuTLS priority string and s_server as a command line
		// switch, so the same column goes into different options.
		if (c.program == tls_server::kind::gnutls_serv)
			o.priority = c.priority;
		else
			o.extra = {c.priority};
		auto server = start(o);
		ASSERT_TRUE(server->ok());
		vorn_tls_session_db *db = vorn_tls_session_db_init(nullptr);
		vorn_ssl_set_config_object(VORN_TLS_SESSION_DB, db);
		// The cache is new for each case, so the first connection has to be a full handshake. If
		// it were resumed, the second result would prove nothing.
		EXPECT_FALSE(fetch(server->port()));
		// Returns 0 when there is an entry. Both outputs are null because only its existence
		// matters here.
		EXPECT_EQ(vorn_tls_session_get(db, "localhost", nullptr, nullptr), 0) << "stored for the host";
		EXPECT_TRUE(fetch(server->port())) << "second connection resumes";
		vorn_ssl_set_config_object(VORN_TLS_SESSION_DB, nullptr);
		vorn_tls_session_db_free(&db);
	}
}

TEST(TlsResumption, FalseStartStoresAtTheFirstRead)
{
	NEED_PKI();
	trust(pki);
	// Held to TLS 1.2, the version False Start belongs to. The client may send data there before
	// it has the server's last handshake message, so the session is not yet complete when the open
	// returns.
	auto server = start(gnutls_with(&pki->leaf, "NORMAL:-VERS-ALL:+VERS-TLS1.2"));
	ASSERT_TRUE(server->ok());
	vorn_tls_session_db *db = vorn_tls_session_db_init(nullptr);
	vorn_ssl_set_config_object(VORN_TLS_SESSION_DB, db);
	{
		// Closed before any read: nothing stored.
		log_capture debug(VORN_LOG_DEBUG);
		tcp_owner t;
		vorn_tcp_set_tls_false_start(t.tcp, 1);
		ASSERT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", server->port()), 0);
		EXPECT_EQ(debug.count_starting("TLS False Start requested\n"), 1);
	}
	// Checked after the block, when the connection is closed: closing must not store the session
	// that was still waiting for its first read.
	EXPECT_EQ(vorn_hashmap_size(db->entries), 0);
	{
		log_capture debug(VORN_LOG_DEBUG);
		tcp_owner t;
		vorn_tcp_set_tls_false_start(t.tcp, 1);
		ASSERT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", server->port()), 0);
		// Together with the check after get_root() this pins down the moment of storing: 0 entries
		// after the open, 1 after the first read.
		EXPECT_EQ(vorn_hashmap_size(db->entries), 0) << "not at open";
		get_root(t.tcp);
		EXPECT_EQ(vorn_hashmap_size(db->entries), 1) << "at the first read";
		EXPECT_EQ(debug.count_starting("Got delayed session data\n"), 1);
	}
	// The entry stored late has to be as usable as one stored at once, and it is resumed here with
	// False Start requested again.
	EXPECT_TRUE(fetch(server->port(), true));

	// A cache taken away before the first read: the export is freed, nothing stored.
	vorn_tls_session_db *other = vorn_tls_session_db_init(nullptr);
	vorn_ssl_set_config_object(VORN_TLS_SESSION_DB, other);
	{
		tcp_owner t("127.0.0.1");
		vorn_tcp_set_tls_false_start(t.tcp, 1);
		ASSERT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", server->port()), 0);
		// The cache is removed between the open and the first read, while the session data is
		// still waiting to be stored. The read must cope with having no cache.
		vorn_ssl_set_config_object(VORN_TLS_SESSION_DB, nullptr);
		get_root(t.tcp);
	}
	EXPECT_EQ(vorn_hashmap_size(other->entries), 0);
	// By now neither cache is in the configuration, so both can be freed.
	vorn_tls_session_db_free(&other);
	vorn_tls_session_db_free(&db);
}

TEST(TlsResumption, AcrossTwoProcessesThroughTheSessionFile)
{
	NEED_PKI();
	temp_dir dir;
	std::string file = dir.file("sessions");
	for (const char *priority : {"NORMAL:-VERS-ALL:+VERS-TLS1.2", "NORMAL:-VERS-ALL:+VERS-TLS1.3"}) {
		SCOPED_TRACE(priority);
		// Removes the file of the previous round, so that a child which fails to write cannot pass
		// with the TLS 1.2 session still lying there.
		unlink(file.c_str());
		// Started before the fork: both processes have to talk to the same server, as another one
		// could not resume a session it did not issue.
		auto server = start(gnutls_with(&pki->leaf, priority));
		ASSERT_TRUE(server->ok());
		pid_t child = fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			// The first process: one full handshake, then the file.
			trust(pki);
			vorn_tls_session_db *db = vorn_tls_session_db_init(nullptr);
			vorn_ssl_set_config_object(VORN_TLS_SESSION_DB, db);
			bool resumed = fetch(server->port());
			int rc = vorn_tls_session_db_save(db, file.c_str());
			// _exit skips destructors and exit handlers. The child holds copies of `server` and
			// `dir`, and running their destructors would tear down what the parent still uses.
			_exit(!resumed && rc == 0 ? 0 : 1);
		}
		int status = 0;
		ASSERT_EQ(waitpid(child, &status, 0), child);
		ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		struct stat st;
		ASSERT_EQ(stat(file.c_str(), &st), 0);
		// Whoever can read the file could resume the sessions in it, so only the owner may have
		// access.
		EXPECT_EQ(st.st_mode & 0777, 0600u) << "session data is secret";

		trust(pki);
		// A new, empty cache in the parent. Since the handshake took place in the child, anything
		// found in it can only have come from the file.
		vorn_tls_session_db *db = vorn_tls_session_db_init(nullptr);
		ASSERT_EQ(vorn_tls_session_db_load(db, file.c_str()), 0);
		vorn_ssl_set_config_object(VORN_TLS_SESSION_DB, db);
		EXPECT_TRUE(fetch(server->port())) << "resumed from the other process's session";
		vorn_ssl_set_config_object(VORN_TLS_SESSION_DB, nullptr);
		vorn_tls_session_db_free(&db);
	}
}

TEST(TlsSession, ReadWriteAndCloseEdges)
{
	NEED_PKI();
	trust(pki);
	EXPECT_EQ(vorn_ssl_open(nullptr), VORN_ERR_INVALID_VALUE);
	vorn_ssl_close(nullptr);
	tcp_owner t;
	vorn_ssl_close(t.tcp); // no session: nothing happens
	vorn_tcp_tls_stop(t.tcp);
	// With a negative timeout there is no limit to the wait, so a start without a socket has to
	// fail by itself and not by running out of time.
	vorn_tcp_set_connect_timeout(t.tcp, -1);
	EXPECT_EQ(vorn_tcp_tls_start(t.tcp), VORN_ERR_CONNECT) << "no socket: fails at once";
	vorn_tcp_set_connect_timeout(t.tcp, 10000);
	EXPECT_EQ(vorn_ssl_read_timeout(nullptr, nullptr, 0, 0), -1);

	auto server = start(gnutls_with(&pki->leaf));
	ASSERT_TRUE(server->ok());
	// Plain connect first, then TLS on the connected socket.
	vorn_tcp_set_ssl(t.tcp, 0);
	// TLS was switched off for the connect, so this yields a bare TCP connection, on which the
	// next line performs the handshake.
	ASSERT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", server->port()), 0);
	ASSERT_EQ(vorn_tcp_tls_start(t.tcp), 0);
	ASSERT_NE(t.tcp->ssl_session, nullptr);
	// Nothing sent yet: a read with a short timeout gives 0.
	char buf[64];
	// The HTTP server stays quiet until it gets a request, so 50 ms pass without data. That gives
	// 0 and not -1, and the session stays usable, as the request that follows shows.
	EXPECT_EQ(vorn_ssl_read_timeout(t.tcp->ssl_session, buf, sizeof buf, 50), 0);
	EXPECT_NE(get_root(t.tcp).find("HTTP/1."), std::string::npos);
	vorn_tcp_tls_stop(t.tcp);
	EXPECT_EQ(t.tcp->ssl_session, nullptr);
}

} // namespace

namespace {

using vorn::test::inproc_tls_server;

TEST(TlsSession, CloseIsBoundedWhenThePeerNeverReads)
{
	NEED_PKI();
	trust(pki);
	// Atomic because the handler polls it on the server's side while the test sets it.
	std::atomic<bool> release{false};
	// The handler keeps the connection open without ever reading, so what the client writes piles
	// up in the socket buffers.
	inproc_tls_server stalled({}, [&](gnutls_session_t, int) {
		while (!release.load())
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
	});
	ASSERT_TRUE(stalled.ok());
	tcp_owner t("localhost", 200);
	ASSERT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", stalled.port()), 0);
	// Fill the socket buffers until a write times out.
	std::string chunk(65536, 'x');
	int rounds = 0;
	// Ends at the first write that cannot complete within the 200 ms timeout. The limit of 10000
	// rounds, some 655 MB, only guards against a loop without end.
	while (vorn_tcp_write(t.tcp, chunk.data(), chunk.size()) > 0 && rounds < 10000)
		rounds++;
	int64_t start = vorn_get_timemillis();
	// Ending a TLS session normally sends a closing alert, for which the full buffers have no
	// room. The close must give up on it within its own limit instead of waiting for the peer.
	vorn_tcp_close(t.tcp);
	EXPECT_LT(vorn_get_timemillis() - start, 2000);
	EXPECT_EQ(t.tcp->ssl_session, nullptr);
	// Lets the handler's loop end, so that the server can be taken down when the test returns.
	release = true;
}

TEST(TlsSession, ClosedPeerGivesAnErrorNotASignal)
{
	NEED_PKI();
	trust(pki);
	// SIGPIPE at its default would end this test process.
	struct sigaction dfl{}, old{};
	// The default action is set explicitly, as the process may have been started with SIGPIPE
	// ignored, which would hide a signal. The old action is kept and put back at the end.
	dfl.sa_handler = SIG_DFL;
	sigaction(SIGPIPE, &dfl, &old);
	inproc_tls_server server({}, [](gnutls_session_t, int fd) {
		// Lingering switched on with a time of 0 makes the server's close drop the connection with
		// a reset instead of an orderly shutdown.
		linger reset{1, 0};
		setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
	});
	ASSERT_TRUE(server.ok());
	tcp_owner t("localhost", 2000);
	ASSERT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", server.port()), 0);
	char buf[16];
	EXPECT_LE(vorn_tcp_read(t.tcp, buf, sizeof buf), 0);
	ssize_t rc = 0;
	// The first write after the peer has gone may still be accepted by the kernel, with the error
	// showing up only on a later one. Hence up to five attempts, stopping at the first failure.
	for (int i = 0; i < 5 && rc >= 0; i++)
		rc = vorn_tcp_write(t.tcp, "after close", 11);
	EXPECT_LT(rc, 0);
	sigaction(SIGPIPE, &old, nullptr);
}

TEST(TlsHandshake, StallAfterTheServerHelloGivesHandshakeError)
{
	NEED_PKI();
	trust(pki);
	// The peer reads the ClientHello and answers nothing: a later wait runs out (-6).
	inproc_tls_server::options o;
	// The server side does no handshake; its handler gets the bare socket and plays the peer
	// itself.
	o.handshake = false;
	inproc_tls_server server(o, [&](gnutls_session_t, int fd) {
		char hello[4096];
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, 5000) == 1)
			(void)!read(fd, hello, sizeof hello);
		// Keeps the connection open without a word for up to 2 seconds, so the client meets
		// silence and not a closed socket. It returns earlier when the client hangs up, because
		// the end of the stream also counts as readable.
		pollfd q{fd, POLLIN, 0};
		poll(&q, 1, 2000);
	});
	ASSERT_TRUE(server.ok());
	tcp_owner t("localhost", 300);
	int64_t start = vorn_get_timemillis();
	EXPECT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", server.port()), VORN_ERR_HANDSHAKE);
	EXPECT_LT(vorn_get_timemillis() - start, 2000);
}

} // namespace

namespace {

using vorn::test::torture;
using vorn::test::torture_run;

TEST(TlsSession, AllocationFailureDuringOpen)
{
	NEED_PKI();
	trust(pki);
	// Started outside the torture, so the failing allocations hit the client's open and not the
	// start of the server.
	auto server = start(gnutls_with(&pki->leaf, "NORMAL:-VERS-ALL:+VERS-TLS1.2"));
	ASSERT_TRUE(server->ok());
	torture([&](const torture_run &run) {
		// Made by hand and not through tcp_owner, so that a null result can be checked before the
		// record is used. It is only acceptable when an allocation did fail in this run.
		vorn_tcp *tcp = vorn_tcp_init();
		if (!tcp) {
			EXPECT_TRUE(run.failed());
			return;
		}
		vorn_tcp_set_ssl(tcp, 1);
		vorn_tcp_set_ssl_hostname(tcp, "localhost");
		vorn_tcp_set_timeout(tcp, 5000);
		int rc = vorn_tcp_connect(tcp, "127.0.0.1", server->port());
		// A run without a failure has to connect. With one, the open may still succeed if the
		// allocation was not essential, but when it fails it must leave no session behind.
		if (!run.failed()) {
			EXPECT_EQ(rc, 0);
		} else if (rc != 0) {
			EXPECT_EQ(tcp->ssl_session, nullptr);
		}
		vorn_tcp_deinit(&tcp);
	});
}

} // namespace

namespace {

using vorn::test::inproc_tls_server;
using vorn::test::run_command;

// A pin for localhost that no key of the test PKI has.
vorn_hpkp_db *mismatching_pin()
{
	vorn_hpkp_db *db = vorn_hpkp_db_init(nullptr, nullptr);
	vorn_hpkp *e = vorn_hpkp_new();
	vorn_hpkp_set_host(e, "localhost");
	vorn_hpkp_set_maxage(e, 3600);
	EXPECT_EQ(vorn_hpkp_pin_add(e, "sha256", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="), 0);
	// The entry passes to the database here. The caller frees the database, after clearing
	// VORN_TLS_PIN_DB.
	vorn_hpkp_db_add(db, &e);
	return db;
}

// A session the cache holds for localhost that a later connection resumes under
// other settings or another name.
struct resumption_case {
	const char *what;
	tls_server::kind program;
	const pki_cert *cert;   // the server's
	bool unverified;        // the session comes from a handshake with verification off
	bool pin_added;         // a mismatching pin for localhost exists when it is resumed
	const char *resume_as;  // the entry is renamed to this host and resumed for it
	// A part of the message that must be logged, so that the rejection is for the reason of the
	// case.
	const char *reported;
};

// Fills the cache as the case says, in this process or in the one that saves the file.
void store_session(const test_pki *pki, const resumption_case &c, uint16_t port, vorn_tls_session_db *db)
{
	// Starts from a fresh set-up, since the function runs either in the test process or in a
	// forked child that has inherited the parent's state.
	trust(pki);
	vorn_ssl_set_config_object(VORN_TLS_SESSION_DB, db);
	if (c.unverified) {
		vorn_ssl_set_config_int(VORN_TLS_VERIFY_PEER, 0);
		tcp_owner t;
		ASSERT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", port), 0);
		get_root(t.tcp);
		vorn_ssl_set_config_int(VORN_TLS_VERIFY_PEER, 1);
		EXPECT_EQ(vorn_hashmap_size(db->entries), 0) << "a handshake that was not verified stores nothing";
		// What an earlier release stored after such a handshake.
		gnutls_datum_t data = {nullptr, 0};
		// The session is exported directly from GnuTLS and filed by hand, because the library
		// itself stored nothing after the unverified handshake. The data is allocated by GnuTLS
		// and so released with gnutls_free.
		ASSERT_EQ(gnutls_session_get_data2(static_cast<gnutls_session_t>(t.tcp->ssl_session), &data), 0);
		vorn_tls_session_db_add(db, vorn_tls_session_new("localhost", 3600, data.data, data.size));
		gnutls_free(data.data);
	} else {
		EXPECT_FALSE(fetch(port));
	}
	void *data = nullptr;
	size_t size = 0;
	// Reads the entry back in both branches, which confirms that there is one and gives the data
	// needed for the rename.
	ASSERT_EQ(vorn_tls_session_get(db, "localhost", &data, &size), 0);
	if (std::strcmp(c.resume_as, "localhost") != 0) {
		vorn_tls_session_db_add(db, vorn_tls_session_new(c.resume_as, 3600, data, size));
		// Takes out the old name with an entry that has no data and a lifetime of 0, so that only
		// the new host is left to resume.
		vorn_tls_session_db_add(db, vorn_tls_session_new("localhost", 0, nullptr, 0));
	}
	vorn_free(data);
	// Only the configuration lets go of the cache; `db` keeps its entries for the caller, who
	// resumes from it or saves it.
	vorn_ssl_set_config_object(VORN_TLS_SESSION_DB, nullptr);
}

void expect_resumption_rejected(const test_pki *pki, const resumption_case &c, uint16_t port,
	vorn_tls_session_db *db)
{
	// Trust is set up again with verification on, so that the session is resumed under stricter
	// conditions than it may have been stored under.
	trust(pki);
	vorn_hpkp_db *pins = c.pin_added ? mismatching_pin() : nullptr;
	vorn_ssl_set_config_object(VORN_TLS_PIN_DB, pins);
	vorn_ssl_set_config_object(VORN_TLS_SESSION_DB, db);
	{
		log_capture error(VORN_LOG_ERROR);
		log_capture debug(VORN_LOG_DEBUG);
		tcp_owner t(c.resume_as);
		EXPECT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", port), VORN_ERR_CERTIFICATE);
		// Proves that the session was in fact resumed. A full handshake would fail with the same
		// certificate errors, and the case would pass without testing resumption.
		EXPECT_EQ(debug.count_starting("Verifying the certificates of the resumed session\n"), 1)
			<< "resumed: " << debug.all();
		EXPECT_NE(error.all().find(std::string("ERROR: ")), std::string::npos) << error.all();
		EXPECT_NE(error.all().find(c.reported), std::string::npos) << error.all();
	}
	// Anything but 0 means no entry. If the rejected session stayed in the cache, every later
	// connection to the host would run into it again.
	EXPECT_NE(vorn_tls_session_get(db, c.resume_as, nullptr, nullptr), 0) << "a session that failed is not offered again";
	vorn_ssl_set_config_object(VORN_TLS_SESSION_DB, nullptr);
	vorn_ssl_set_config_object(VORN_TLS_PIN_DB, nullptr);
	// Freed after the setting is cleared; in the cases without an added pin the pointer is null.
	vorn_hpkp_db_free(&pins);
}

TEST(TlsResumption, ResumedSessionsAreVerifiedLikeNewOnes)
{
	NEED_PKI();
	temp_dir dir;
	std::string file = dir.file("sessions");
	constexpr auto gnutls = tls_server::kind::gnutls_serv, openssl = tls_server::kind::openssl_s_server;
	const resumption_case cases[] = {
		{"stored unverified, untrusted chain", gnutls, &pki->untrusted, true, false, "localhost",
			"issuer is unknown"},
		{"stored unverified, certificate without the name", gnutls, &pki->wrong_host, true, false, "localhost",
			"does not match"},
		{"pin added after the session was stored", gnutls, &pki->leaf, false, true, "localhost",
			"Pubkey pinning mismatch!"},
		// gnutls-serv resumes no session for another server name; s_server does.
		{"entry renamed to another host", openssl, &pki->leaf, false, false, "renamed.test", "does not match"},
	};
	// The second digit of the TLS version. With two versions, four cases and two ways to hand the
	// session over, this makes 16 rejected resumptions.
	for (int version : {2, 3}) {
		for (const auto &c : cases) {
			tls_server::options o;
			o.program = c.program;
			o.cert = c.cert;
			if (c.program == gnutls)
				o.priority = version == 2 ? "NORMAL:-VERS-ALL:+VERS-TLS1.2" : "NORMAL:-VERS-ALL:+VERS-TLS1.3";
			else
				o.extra = {version == 2 ? "-tls1_2" : "-tls1_3"};
			// One server serves both rounds of the inner loop, and in the second one also both
			// processes, because the resuming connection must meet the server that issued the
			// session.
			auto server = start(o);
			ASSERT_TRUE(server->ok());
			for (bool through_file : {false, true}) {
				SCOPED_TRACE("TLS 1." + std::to_string(version) + ", " + c.what +
					(through_file ? ", through the file" : ""));
				vorn_tls_session_db *db = vorn_tls_session_db_init(nullptr);
				if (!through_file) {
					store_session(pki, c, server->port(), db);
				} else {
					unlink(file.c_str());
					// Failures recorded before the fork also show in the child. Comparing with
					// this value keeps an old failure from being reported again by every later
					// child.
					bool failed_before = ::testing::Test::HasFailure(); // the child inherits them
					pid_t child = fork();
					ASSERT_GE(child, 0);
					if (child == 0) {
						store_session(pki, c, server->port(), db);
						int rc = vorn_tls_session_db_save(db, file.c_str());
						// The checks inside store_session() cannot reach the parent's results from
						// here, so the exit code carries them over. _exit also keeps the child
						// from destroying the server and the directory of the parent.
						_exit(rc == 0 && ::testing::Test::HasFailure() == failed_before ? 0 : 1);
					}
					int status = 0;
					ASSERT_EQ(waitpid(child, &status, 0), child);
					ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
					// The child filled its own copy of `db`; the parent's is still empty and gets
					// its entry from the file alone.
					ASSERT_EQ(vorn_tls_session_db_load(db, file.c_str()), 0);
				}
				expect_resumption_rejected(pki, c, server->port(), db);
				vorn_tls_session_db_free(&db);
			}
		}
	}
}

TEST(TlsSetUp, CrlThatCannotBeLoadedFailsTheSetUp)
{
	NEED_PKI();
	temp_dir dir;
	// A list of the intermediate that revokes the good leaf.
	std::string crl = dir.file("revoking.crl");
	std::string tmpl = dir.write("crl.tmpl", "crl_next_update = 30\ncrl_number = 1\n");
	// The list is signed with the intermediate's key because the intermediate issued the leaf, and
	// a revocation list counts only when it comes from the issuer.
	ASSERT_EQ(run_command("certtool --generate-crl --load-ca-privkey '" + pki->intermediate.key +
			      "' --load-ca-certificate '" + pki->intermediate.cert + "' --load-certificate '" +
			      pki->leaf.cert + "' --template '" + tmpl + "' --outfile '" + crl + "'"),
		0);
	auto server = start(gnutls_with(&pki->leaf));
	ASSERT_TRUE(server->ok());
	struct Case {
		const char *what;
		std::string file;
		int rc;
	};
	// The first two files cannot give a list, so the set-up fails and a connect returns
	// VORN_ERR_NO_TLS instead of going on without the check. The second is a readable PEM file
	// that holds a certificate. The third loads and rejects the leaf as revoked.
	const Case cases[] = {
		{"missing file", dir.file("missing.crl"), VORN_ERR_NO_TLS},
		{"no list in the file", pki->leaf.cert, VORN_ERR_NO_TLS},
		{"list revoking the leaf", crl, VORN_ERR_CERTIFICATE},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		vorn_ssl_deinit();
		vorn_ssl_set_config_string(VORN_TLS_CRL_FILE, c.file.c_str());
		// Installed before trust(), because the list is loaded during the init in there and the
		// message appears at that moment, not at the connect.
		log_capture error(VORN_LOG_ERROR);
		trust(pki);
		EXPECT_EQ(error.count_starting("Failed to load CRL '" + c.file + "': ("), c.rc == VORN_ERR_NO_TLS ? 1 : 0)
			<< error.all();
		tcp_owner t;
		EXPECT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", server->port()), c.rc);
	}
	// Cleared while the names in `cases` still exist. The shutdown after it drops the loaded list,
	// which would otherwise make later tests reject the good leaf.
	vorn_ssl_set_config_string(VORN_TLS_CRL_FILE, nullptr);
	vorn_ssl_deinit();
}

TEST(TlsHandshake, AutoOffersNoTls10Or11)
{
	NEED_PKI();
	// Each server speaks exactly one old version, so the handshake succeeds only if the client
	// offers that version.
	auto tls10 = start(gnutls_with(&pki->leaf, "NORMAL:-VERS-ALL:+VERS-TLS1.0"));
	auto tls11 = start(gnutls_with(&pki->leaf, "NORMAL:-VERS-ALL:+VERS-TLS1.1"));
	ASSERT_TRUE(tls10->ok() && tls11->ok());
	struct Case {
		const char *protocol;
		const tls_server *server;
		int version; // 0: the handshake fails
	};
	// An empty or null setting behaves like "AUTO". "TLSv1" and "TLSv1_1" act as lower bounds: the
	// first reaches 1.0 and 1.1, the second fails against the 1.0 server. "NORMAL" is a GnuTLS
	// priority string and brings the versions of that string with it.
	const Case cases[] = {
		{"AUTO", tls10.get(), 0},
		{"AUTO", tls11.get(), 0},
		{"", tls10.get(), 0},
		{nullptr, tls11.get(), 0},
		{"TLSv1", tls10.get(), GNUTLS_TLS1_0},
		{"TLSv1", tls11.get(), GNUTLS_TLS1_1},
		{"TLSv1_1", tls10.get(), 0},
		{"TLSv1_1", tls11.get(), GNUTLS_TLS1_1},
		{"NORMAL", tls10.get(), GNUTLS_TLS1_0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.protocol ? c.protocol : "NULL") + " to port " + std::to_string(c.server->port()));
		// Set before trust(), so that the new init in there picks the value up.
		vorn_ssl_set_config_string(VORN_TLS_PROTOCOL, c.protocol);
		trust(pki);
		tcp_owner t;
		int rc = vorn_tcp_connect(t.tcp, "127.0.0.1", c.server->port());
		if (c.version) {
			ASSERT_EQ(rc, 0);
			EXPECT_EQ(gnutls_protocol_get_version(static_cast<gnutls_session_t>(t.tcp->ssl_session)), c.version);
		} else {
			EXPECT_EQ(rc, VORN_ERR_HANDSHAKE);
		}
	}
	vorn_ssl_set_config_string(VORN_TLS_PROTOCOL, "AUTO");
	vorn_ssl_deinit();
}

TEST(TlsHandshake, ConnectTimeoutOfZeroSetsNoLimit)
{
	NEED_PKI();
	trust(pki);
	auto server = start(gnutls_with(&pki->leaf));
	ASSERT_TRUE(server->ok());
	// Neither value may be taken as a limit that has already run out; a handshake that needs
	// several round trips must still complete.
	for (int timeout : {0, -1}) {
		SCOPED_TRACE(timeout);
		tcp_owner t;
		vorn_tcp_set_connect_timeout(t.tcp, timeout);
		EXPECT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", server->port()), 0);
	}
}

TEST(TlsNames, ServerNameOnlyForNamesAndWithoutTheFinalDot)
{
	NEED_PKI();
	trust(pki);
	// Guards `seen`, which the servers' handlers write on their side and the test reads on its
	// own.
	std::mutex m;
	std::string seen;
	auto record_sni = [&](gnutls_session_t s, int) {
		char name[256];
		// Goes in as the size of the buffer and comes back as the length of the name.
		size_t len = sizeof name;
		unsigned type = 0;
		{
			std::lock_guard<std::mutex> lock(m);
			// A failing call means that the client sent no server name. It is recorded as
			// "(none)", so that the name of the previous case cannot remain.
			seen = gnutls_server_name_get(s, name, &len, &type, 0) == 0 ? std::string(name, len) : "(none)";
		}
		gnutls_record_send(s, "x", 1); // tells the client the name is recorded
	};
	inproc_tls_server::options v6;
	v6.ipv6 = true;
	inproc_tls_server server4({}, record_sni), server6(v6, record_sni);
	ASSERT_TRUE(server4.ok() && server6.ok());
	struct Case {
		const char *host, *address;
		const char *sni;
	};
	// An address is never sent as a server name, in either family, and a final dot is removed.
	// Each connection is also verified, so the certificate has to match the addresses too.
	const Case cases[] = {
		{"localhost", "127.0.0.1", "localhost"},
		{"localhost.", "127.0.0.1", "localhost"},
		{"127.0.0.1", "127.0.0.1", "(none)"},
		{"::1", "::1", "(none)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.host);
		tcp_owner t(c.host);
		// A colon occurs only in the IPv6 address, which is enough to choose the server listening
		// there.
		const inproc_tls_server &server = std::strchr(c.address, ':') ? server6 : server4;
		ASSERT_EQ(vorn_tcp_connect(t.tcp, c.address, server.port()), 0) << "verified for the name";
		char byte;
		// Waiting for this byte sets the order: the handler sends it after it has stored the name,
		// so the comparison below cannot see the value of an earlier case.
		ASSERT_EQ(vorn_tcp_read(t.tcp, &byte, 1), 1);
		std::lock_guard<std::mutex> lock(m);
		EXPECT_EQ(seen, c.sni);
	}
}

TEST(TlsNames, FinalDotSharesTheNamesSession)
{
	NEED_PKI();
	trust(pki);
	auto server = start(gnutls_with(&pki->leaf));
	ASSERT_TRUE(server->ok());
	vorn_tls_session_db *db = vorn_tls_session_db_init(nullptr);
	vorn_ssl_set_config_object(VORN_TLS_SESSION_DB, db);
	EXPECT_FALSE(fetch(server->port(), false, "localhost."));
	// Filed under the name without the dot, although the connection was opened with it. The dotted
	// form has no entry of its own, which the lookup on the next line reports as 1.
	EXPECT_EQ(vorn_tls_session_get(db, "localhost", nullptr, nullptr), 0);
	EXPECT_EQ(vorn_tls_session_get(db, "localhost.", nullptr, nullptr), 1);
	// Either spelling resumes from the one shared entry, whichever of them was used to store it.
	EXPECT_TRUE(fetch(server->port(), false, "localhost"));
	EXPECT_TRUE(fetch(server->port(), false, "localhost."));
	vorn_ssl_set_config_object(VORN_TLS_SESSION_DB, nullptr);
	vorn_tls_session_db_free(&db);
}

} // namespace
