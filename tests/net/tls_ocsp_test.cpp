// Certificate verification beyond the chain: OCSP answers fetched from openssl ocsp
// and from a scripted responder with hostile answers, stapled answers from
// gnutls-serv, the OCSP cache and statistics, OCSP and public-key pins only along the
// verified chain, and the host names they are looked up under.
#include "net/tcp.h"
#include "net/tls.h"
#include "net_support.h"
#include "support/alloc_hooks.h"
#include "support/ci.h"
#include "support/log_capture.h"
#include "support/ocsp_peers.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>

namespace {

using vorn::test::log_capture;
using vorn::test::ocsp_pki;
using vorn::test::openssl_responder;
using vorn::test::pki_cert;
using vorn::test::scripted_responder;
using vorn::test::test_pki;
using vorn::test::tls_server;

using vorn::test::in_ci;

// Declares `pki` in the calling test, so it has to stand at the top of a test body and once only.
// FAIL and GTEST_SKIP both return from the enclosing function, which therefore must return void.
// When the OCSP PKI exists but the plain one does not, the reason comes from test_pki; in CI
// either lack is a failure, elsewhere a skip.
#define NEED_PEERS()                                                                                               \
	const ocsp_pki *pki = ocsp_pki::get();                                                                     \
	if (!pki || !test_pki::get()) {                                                                            \
		std::string why = pki ? test_pki::error() : ocsp_pki::error();                                      \
		if (in_ci())                                                                                       \
			FAIL() << why;                                                                             \
		GTEST_SKIP() << why;                                                                               \
	}

// A file that cannot be opened gives an empty string, not an error. The caller notices it later,
// as crt does when the import of an empty text fails.
std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds one parsed certificate for the length of a scope, so the handle is released on every way
// out of fingerprint().
struct crt {
	gnutls_x509_crt_t c = nullptr;
	explicit crt(const std::string &pem_file)
	{
		std::string pem = read_file(pem_file);
		// The datum only points into `pem`, which has to stay alive and unchanged until the import
		// below has parsed it.
		gnutls_datum_t d = {reinterpret_cast<unsigned char *>(pem.data()), static_cast<unsigned>(pem.size())};
		gnutls_x509_crt_init(&c);
		EXPECT_EQ(gnutls_x509_crt_import(c, &d, GNUTLS_X509_FMT_PEM), 0) << pem_file;
	}
	~crt() { gnutls_x509_crt_deinit(c); }
};

// Gives the text under which the OCSP cache files a certificate, computed by the library's own
// function. Tests can pass it straight to settings::cached(). The return copies the local buffer
// into a string.
std::string fingerprint(const std::string &pem_file)
{
	crt c(pem_file);
	char fp[129];
	EXPECT_TRUE(vorn::detail::ssl_cert_fingerprint(c.c, fp, sizeof fp));
	return fp;
}

// SHA-256 of the DER SubjectPublicKeyInfo, as a pin holds it, made with openssl.
std::string spki_digest(const std::string &pem_file)
{
	// The key is taken out of the certificate, rewritten as DER and hashed. With -binary the last
	// step prints the 32 raw bytes instead of hex text, and pin_db() does the base64 encoding
	// later.
	std::string cmd = "openssl x509 -in '" + pem_file +
		"' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary";
	std::string digest;
	if (FILE *p = popen(cmd.c_str(), "r")) {
		// Twice the expected length on purpose: output longer than 32 bytes is read too, and the
		// size check below then fails, where a 32 byte buffer would cut it off unnoticed.
		char buf[64];
		// fread waits for 64 bytes or the end of the pipe, so one call collects the whole digest
		// even if it arrives in pieces.
		size_t n = fread(buf, 1, sizeof buf, p);
		digest.assign(buf, n);
		pclose(p);
	}
	// Also catches a popen that failed, since the digest is then still empty. The function returns
	// a value, so only a non-fatal check can be used here.
	EXPECT_EQ(digest.size(), 32u) << pem_file;
	return digest;
}

// Turns a base name into the three paths of a certificate: "good" gives good.pem, good.key and
// good-chain.pem in the PKI's directory.
pki_cert leaf(const ocsp_pki *pki, const std::string &base)
{
	return {pki->path(base + ".pem"), pki->path(base + ".key"), pki->path(base + "-chain.pem")};
}

// Written by on_ocsp_stats() and read by EXPECT_STATS. The settings constructor clears both; a
// test that opens more than once under one settings object has to zero stats_calls itself between
// the opens.
vorn_ocsp_stats_record last_stats;
int stats_calls;

void on_ocsp_stats(const vorn_ocsp_stats_record *s, void *)
{
	last_stats = *s;
	// The record is copied member by member, so the name would still point at the library's text.
	// It is dropped here because nothing in these tests promises that the text outlives the
	// callback.
	last_stats.hostname = nullptr;
	stats_calls++;
}

// The settings of one test, back to the defaults when it ends.
struct settings {
	// Each settings object has an OCSP cache of its own that starts empty. A test uses a new block
	// with new settings whenever the responders must be asked again rather than the cache.
	vorn_ocsp_db *db = vorn_ocsp_db_init(nullptr, nullptr);
	std::string ca_file; // the settings keep texts by pointer
	explicit settings(const ocsp_pki *pki, bool ocsp_check = true, bool stapling = false)
		: ca_file(pki->path("root.pem"))
	{
		// Undoes whatever set-up an earlier test left, so that the vorn_ssl_init() below reads the
		// CA file and the values given here. With no CA directory, root.pem is the only source of
		// trust.
		vorn_ssl_deinit();
		vorn_ssl_set_config_string(VORN_TLS_CA_DIR, nullptr);
		vorn_ssl_set_config_string(VORN_TLS_CA_FILE, ca_file.c_str());
		vorn_ssl_set_config_int(VORN_TLS_OCSP_CHECK, ocsp_check);
		vorn_ssl_set_config_int(VORN_TLS_STAPLING, stapling);
		vorn_ssl_set_config_object(VORN_TLS_OCSP_DB, db);
		vorn_ssl_init();
		vorn_ssl_set_stats_callback_ocsp(on_ocsp_stats, nullptr);
		// Cleared after the set-up and after the callback is in place, so the counts start with
		// the first open of the test.
		stats_calls = 0;
		last_stats = {};
	}
	~settings()
	{
		// The callback and the two databases are taken out of the global configuration before
		// anything is freed; otherwise a later test could reach a cache that no longer exists.
		vorn_ssl_set_stats_callback_ocsp(nullptr, nullptr);
		vorn_ssl_set_config_object(VORN_TLS_OCSP_DB, nullptr);
		vorn_ssl_set_config_object(VORN_TLS_PIN_DB, nullptr);
		vorn_ssl_set_config_string(VORN_TLS_OCSP_URL, nullptr);
		// Note that the defaults restored here are the reverse of the constructor's default
		// arguments: normally responders are not asked and stapling is on, while a plain
		// settings(pki) asks responders and leaves stapling off.
		vorn_ssl_set_config_int(VORN_TLS_OCSP_CHECK, 0);
		vorn_ssl_set_config_int(VORN_TLS_STAPLING, 1);
		vorn_ssl_set_config_int(VORN_TLS_OCSP_NONCE, 0);
		vorn_ssl_set_config_int(VORN_TLS_OCSP_AGE, 0);
		vorn_ssl_set_config_int(VORN_TLS_VERIFY_PEER, 1);
		vorn_ssl_deinit();
		// Comes last, after the configuration has let go of the cache and the TLS layer is shut
		// down.
		vorn_ocsp_db_free(&db);
	}
	// -1 no entry, 0 revoked, 1 valid.
	int cached(const std::string &fp) const
	{
		// Only looked at when the lookup reports an entry; the starting value of -1 never leaves
		// this function as "valid".
		int revoked = -1;
		if (!vorn_ocsp_fingerprint_in_cache(db, fp.c_str(), &revoked))
			return -1;
		return revoked ? 0 : 1;
	}
};

// One TLS open to the server as localhost; its result and the TCP record's pin result.
struct open_result {
	// The first value is 0 on success or a VORN_ERR code. The second is 0 when no pins apply to
	// the host, 1 when a pin matched and 2 on a mismatch. It is filled in for failed opens as
	// well, so tests can tell a pin rejection from another certificate error.
	int rc;
	int hpkp;
};

open_result open_tls(uint16_t port, const char *host = "localhost")
{
	vorn_tcp *tcp = vorn_tcp_init();
	// Reported as a result and not as a test failure, because the allocation failure test calls
	// this function while allocations are being made to fail.
	if (!tcp)
		return {VORN_ERR_NO_MEMORY, 0};
	vorn_tcp_set_ssl(tcp, 1);
	vorn_tcp_set_ssl_hostname(tcp, host);
	vorn_tcp_set_timeout(tcp, 20000);
	vorn_tcp_set_connect_timeout(tcp, 10000);
	// Values in braces are evaluated from left to right, so the pin result is read after the
	// connect has finished. Both are taken before the record is freed on the next line.
	open_result r = {vorn_tcp_connect(tcp, "127.0.0.1", port), tcp->hpkp_result};
	vorn_tcp_deinit(&tcp);
	return r;
}

// Starts a server for one certificate, gnutls-serv unless `openssl_with` is given. A server that
// does not start is recorded here as a non-fatal failure, and the callers then stop with
// ASSERT_TRUE on ok().
std::unique_ptr<tls_server> serve(const pki_cert &cert, const std::string &staple = "",
	const ocsp_pki *openssl_with = nullptr)
{
	tls_server::options o;
	o.cert = &cert;
	o.ocsp_response = staple;
	if (openssl_with) {
		// gnutls-serv will not staple a revocation; openssl s_server does.
		o.program = tls_server::kind::openssl_s_server;
		// Names the intermediate for s_server explicitly, so the client still receives the leaf
		// together with its issuer.
		o.extra = {"-cert_chain", openssl_with->path("intermediate.pem")};
	}
	auto s = std::make_unique<tls_server>(o);
	EXPECT_TRUE(s->ok()) << s->log();
	return s;
}

// Counts overlapping matches too, since the search resumes one character after the last hit: "aa"
// is found twice in "aaa". The log lines counted here do not overlap themselves.
size_t count(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

// openssl ocsp for the leaves and for the intermediate, on the ports the certificates
// name.
struct responders {
	// Two processes are needed because an OCSP answer is signed on behalf of the issuer: the
	// leaves are answered for by the intermediate, the intermediate by the root.
	openssl_responder leaves, cas;
	explicit responders(const ocsp_pki *pki)
		: leaves(*pki, pki->leaf_port, "leaf-index.txt", "intermediate"),
		  cas(*pki, pki->ca_port, "ca-index.txt", "root")
	{
	}
	bool ok() const { return leaves.ok() && cas.ok(); }
};

// A macro and not a function, so a failure is reported at the line of the test. It demands exactly
// one callback since the last reset and takes the numbers of valid, revoked and ignored
// certificates in that order. For a leaf with its intermediate they add up to 2.
#define EXPECT_STATS(v, r, i)                                                                                      \
	do {                                                                                                       \
		EXPECT_EQ(stats_calls, 1);                                                                         \
		EXPECT_EQ(last_stats.nvalid, v);                                                                   \
		EXPECT_EQ(last_stats.nrevoked, r);                                                                 \
		EXPECT_EQ(last_stats.nignored, i);                                                                 \
	} while (0)

TEST(TlsOcsp, AnswersFromOpensslOcsp)
{
	NEED_PEERS();
	responders answering(pki);
	ASSERT_TRUE(answering.ok());
	pki_cert good = leaf(pki, "good"), revoked = leaf(pki, "revoked"), unknown = leaf(pki, "unknown");
	auto good_server = serve(good), revoked_server = serve(revoked), unknown_server = serve(unknown);
	ASSERT_TRUE(good_server->ok() && revoked_server->ok() && unknown_server->ok());
	std::string inter_fp = fingerprint(pki->path("intermediate.pem"));

	{
		settings s(pki);
		log_capture debug(VORN_LOG_DEBUG);
		EXPECT_EQ(open_tls(good_server->port()).rc, 0);
		// Leaf and intermediate were each answered as valid. The root is not counted.
		EXPECT_STATS(2, 0, 0);
		EXPECT_EQ(s.cached(fingerprint(good.cert)), 1);
		EXPECT_EQ(s.cached(inter_fp), 1);
		EXPECT_EQ(vorn_ocsp_hostname_is_valid(s.db, "localhost"), 1);
		EXPECT_EQ(count(debug.all(), "Certificate[0] of 'localhost' is valid (via OCSP)"), 1u)
			<< debug.all() << answering.leaves.log() << answering.cas.log();

		// Within the hour both certificates come from the cache, no responder asked.
		debug.clear();
		// Without this reset the second open would make the count 2 and EXPECT_STATS would fail,
		// as it expects one call.
		stats_calls = 0;
		EXPECT_EQ(open_tls(good_server->port()).rc, 0);
		EXPECT_STATS(2, 0, 0);
		EXPECT_EQ(count(debug.all(), "is valid (cached)"), 2u) << debug.all();
		// The absence of this line shows that no answer was processed at all, while the two
		// "cached" lines account for both certificates.
		EXPECT_EQ(count(debug.all(), "check_ocsp_response()"), 0u);

		// Revoked: rejected, the leaf recorded revoked, the host entry gone.
		debug.clear();
		stats_calls = 0;
		EXPECT_EQ(open_tls(revoked_server->port()).rc, VORN_ERR_CERTIFICATE);
		// The one valid certificate is the intermediate, shared by all leaves and already in the
		// cache; the revoked one is the leaf.
		EXPECT_STATS(1, 1, 0);
		EXPECT_EQ(s.cached(fingerprint(revoked.cert)), 0);
		EXPECT_EQ(vorn_ocsp_hostname_is_valid(s.db, "localhost"), 0);
		EXPECT_NE(debug.all().find("ERROR: Certificate[0] of 'localhost' has been revoked (via OCSP)"),
			std::string::npos)
			<< debug.all();
	}
	{
		// "unknown" is no statement that the certificate is good: ignored, not cached.
		settings s(pki);
		EXPECT_EQ(open_tls(unknown_server->port()).rc, 0);
		EXPECT_STATS(1, 0, 1);
		EXPECT_EQ(s.cached(fingerprint(unknown.cert)), -1);
		// A host entry needs every certificate of the chain to be valid. Here the intermediate is
		// and the leaf is not, so the open succeeds without leaving one.
		EXPECT_EQ(vorn_ocsp_hostname_is_valid(s.db, "localhost"), 0);
	}
	{
		// Verification off: the revocation is reported with WARNING and accepted.
		settings s(pki);
		// Set after the constructor, which does not touch this setting; the destructor turns
		// verification back on.
		vorn_ssl_set_config_int(VORN_TLS_VERIFY_PEER, 0);
		log_capture debug(VORN_LOG_DEBUG);
		EXPECT_EQ(open_tls(revoked_server->port()).rc, 0);
		// The statistics are the same as for the rejected open above. Turning verification off
		// changes the outcome and the prefix of the message, not what is found out about the
		// certificates.
		EXPECT_STATS(1, 1, 0);
		EXPECT_NE(debug.all().find("WARNING: Certificate[0] of 'localhost' has been revoked (via OCSP)"),
			std::string::npos)
			<< debug.all();
	}
}

TEST(TlsOcsp, StapledAnswers)
{
	NEED_PEERS();
	responders answering(pki);
	ASSERT_TRUE(answering.ok());
	pki_cert good = leaf(pki, "good"), revoked = leaf(pki, "revoked");
	auto good_server = serve(good, pki->path("staple-good.der"));
	// Passing `pki` as the last argument selects openssl s_server for the revoked leaf.
	auto revoked_server = serve(revoked, pki->path("staple-revoked.der"), pki);
	ASSERT_TRUE(good_server->ok() && revoked_server->ok());

	// Stapling and responders are both on, so a certificate the staple leaves open can still be
	// asked about.
	settings s(pki, true, true);
	log_capture debug(VORN_LOG_DEBUG);
	EXPECT_EQ(open_tls(good_server->port()).rc, 0);
	EXPECT_STATS(2, 0, 0);
	EXPECT_EQ(last_stats.stapling, 1);
	EXPECT_NE(debug.all().find("Server certificate is valid regarding OCSP stapling"), std::string::npos)
		<< debug.all();
	// The stapled answer settles the leaf: only the intermediate is asked.
	EXPECT_EQ(count(debug.all(), "check_ocsp_response() returned 1"), 1u) << debug.all();
	EXPECT_EQ(s.cached(fingerprint(good.cert)), 1);
	EXPECT_EQ(vorn_ocsp_hostname_is_valid(s.db, "localhost"), 1);

	// The host valid within the hour: no stapling request on the next open.
	debug.clear();
	stats_calls = 0;
	EXPECT_EQ(open_tls(good_server->port()).rc, 0);
	EXPECT_NE(debug.all().find("OCSP: Host 'localhost' is valid (from cache)"), std::string::npos) << debug.all();
	EXPECT_EQ(debug.all().find("OCSP stapling requested"), std::string::npos) << debug.all();
	// Both certificates still count as valid, now from the cache that the first open filled. Only
	// the stapling flag of the record differs.
	EXPECT_STATS(2, 0, 0);
	EXPECT_EQ(last_stats.stapling, 0);

	// A stapled revocation fails the chain itself.
	log_capture error(VORN_LOG_ERROR);
	EXPECT_EQ(open_tls(revoked_server->port()).rc, VORN_ERR_CERTIFICATE);
	EXPECT_NE(error.all().find("ERROR: "), std::string::npos) << error.all();
	EXPECT_NE(error.all().find("revoked"), std::string::npos) << error.all();
	// The entry that the good opens earned for this host is withdrawn by the failed one.
	EXPECT_EQ(vorn_ocsp_hostname_is_valid(s.db, "localhost"), 0);
}

TEST(TlsOcsp, StapledUnknownAnswerIsIgnored)
{
	NEED_PEERS();
	responders answering(pki);
	ASSERT_TRUE(answering.ok());
	pki_cert unknown = leaf(pki, "unknown");
	auto server = serve(unknown, pki->path("staple-unknown.der"));
	ASSERT_TRUE(server->ok());
	std::string leaf_fp = fingerprint(unknown.cert);
	// Run once with the staple as the only source and once with the responders asked too. In the
	// first round no statistics are checked, as the counts belong to the responder check.
	for (bool ocsp_check : {false, true}) {
		SCOPED_TRACE(ocsp_check ? "responders asked" : "stapling only");
		settings s(pki, ocsp_check, true);
		log_capture debug(VORN_LOG_DEBUG);
		EXPECT_EQ(open_tls(server->port()).rc, 0);
		EXPECT_EQ(count(debug.all(), "The stapled OCSP answer does not say the certificate is good"), 1u)
			<< debug.all();
		if (ocsp_check) {
			// The leaf is asked about (the responder does not know it either).
			EXPECT_STATS(1, 0, 1);
			// Two answers, one for the leaf and one for the intermediate: a staple that says
			// "unknown" does not settle the leaf. In the test above, with a good staple, only one
			// was needed.
			EXPECT_EQ(count(debug.all(), "check_ocsp_response() returned"), 2u) << debug.all();
		}
		EXPECT_EQ(s.cached(leaf_fp), -1) << "not recorded valid";
		EXPECT_EQ(vorn_ocsp_hostname_is_valid(s.db, "localhost"), 0);
	}
}

TEST(TlsOcsp, OnlyTheVerifiedChainIsAsked)
{
	NEED_PEERS();
	responders answering(pki);
	ASSERT_TRUE(answering.ok());
	// The good chain with a certificate and its issuer appended, the certificate
	// naming a responder that must never be asked.
	vorn::test::listener trap;
	// The trap is a bare listener on a free port. Its port number goes into the stray certificate,
	// so a request to that responder would show up as a connection here.
	ASSERT_TRUE(trap.ok());
	std::string port = std::to_string(trap.port());
	pki_cert stray = test_pki::get()->make_leaf("stray-" + port, {"stray.test"}, {},
		"expiration_days = 30\nocsp_uri = \"http://127.0.0.1:" + port + "/\"\n");
	ASSERT_FALSE(stray.cert.empty());
	pki_cert good = leaf(pki, "good"), appended = good;
	appended.chain = pki->path("stray-appended-chain.pem");
	// The stream is a temporary, closed and flushed at the end of this statement, so the file is
	// complete before serve() starts a server that reads it.
	std::ofstream(appended.chain) << read_file(good.chain) << read_file(stray.chain);
	auto server = serve(appended), plain = serve(good);
	ASSERT_TRUE(server->ok() && plain->ok());
	{
		settings s(pki);
		EXPECT_EQ(open_tls(server->port()).rc, 0);
		// Two certificates are counted although the server was given more than two. The appended
		// ones add nothing, not even to the ignored.
		EXPECT_STATS(2, 0, 0);
		EXPECT_EQ(vorn_ocsp_hostname_is_valid(s.db, "localhost"), 1) << "all of the verified chain is valid";
		// A wait of 0 is enough: the open has returned, so a connection made during it would
		// already sit in the listener's queue.
		EXPECT_LT(trap.accept_one(0), 0) << "a request reached the appended certificate's responder";
	}
	{
		// A final dot is no other host: the host entry is the name's.
		settings s(pki);
		EXPECT_EQ(open_tls(plain->port(), "localhost.").rc, 0);
		EXPECT_EQ(vorn_ocsp_hostname_is_valid(s.db, "localhost"), 1);
		// Only the form without the dot is a key of the cache; the lookup itself does not strip
		// it, the open does.
		EXPECT_EQ(vorn_ocsp_hostname_is_valid(s.db, "localhost."), 0);
	}
}

TEST(TlsOcsp, HostileResponderAnswers)
{
	NEED_PEERS();
	scripted_responder responder(*pki);
	ASSERT_TRUE(responder.ok());
	pki_cert good = leaf(pki, "good");
	auto server = serve(good);
	ASSERT_TRUE(server->ok());
	std::string leaf_fp = fingerprint(good.cert);
	const std::string url = responder.url();

	// One scripted answer with the request settings it meets: `nonce` and `age` switch on
	// VORN_TLS_OCSP_NONCE and VORN_TLS_OCSP_AGE, the other fields are the expected result of the
	// open, the three counts and the state of the leaf in the cache.
	struct Case {
		const char *mode;
		bool nonce, age;
		int rc, nvalid, nrevoked, nignored;
		int leaf_cached; // -1 none, 0 revoked, 1 valid
	};
	// In every row the three counts add up to 2, and where the leaf is ignored the intermediate
	// still counts as valid. The same mode appears twice where a setting decides: "wrong_nonce" is
	// ignored with the nonce on, giving 1, 0, 1, and accepted with it off, giving 2, 0, 0; "old"
	// does the same with the age check.
	const Case cases[] = {
		{"good", true, true, 0, 2, 0, 0, 1},
		{"revoked", false, false, VORN_ERR_CERTIFICATE, 1, 1, 0, 0},
		{"unknown", false, false, 0, 1, 0, 1, -1},
		{"wrong_nonce", true, false, 0, 1, 0, 1, -1},
		{"wrong_nonce", false, false, 0, 2, 0, 0, 1},
		{"no_nonce", true, false, 0, 2, 0, 0, 1},
		{"old", false, true, 0, 1, 0, 1, -1},
		{"old", false, false, 0, 2, 0, 0, 1},
		{"expired_next", false, false, 0, 1, 0, 1, -1},
		{"bad_sig", false, false, 0, 1, 0, 1, -1},
		{"unrelated", false, false, 0, 1, 0, 1, -1},
		{"silent", false, false, 0, 1, 0, 1, -1},
		{"huge", false, false, 0, 1, 0, 1, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.mode) + (c.nonce ? " nonce" : "") + (c.age ? " age" : ""));
		settings s(pki);
		// Sends all requests to the scripted responder in place of the addresses named in the
		// certificates. `url` is declared outside the loop because the setting keeps only the
		// pointer.
		vorn_ssl_set_config_string(VORN_TLS_OCSP_URL, url.c_str());
		vorn_ssl_set_config_int(VORN_TLS_OCSP_NONCE, c.nonce);
		vorn_ssl_set_config_int(VORN_TLS_OCSP_AGE, c.age);
		responder.mode(c.mode);
		auto start = std::chrono::steady_clock::now();
		log_capture error(VORN_LOG_ERROR);
		log_capture debug(VORN_LOG_DEBUG);
		EXPECT_EQ(open_tls(server->port()).rc, c.rc) << error.all() << debug.all();
		// The bound lies under the 20 second timeout that open_tls() sets. A "silent" responder
		// that held up the open for that whole time would fail here.
		EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
		EXPECT_STATS(c.nvalid, c.nrevoked, c.nignored);
		EXPECT_EQ(s.cached(leaf_fp), c.leaf_cached) << debug.all();
		// A host entry is expected exactly when both certificates were valid; a single ignored
		// answer is enough to prevent it.
		EXPECT_EQ(vorn_ocsp_hostname_is_valid(s.db, "localhost"), c.nvalid == 2);
	}
}

// A pin database holding the given SHA-256 key digests for localhost (none: empty).
vorn_hpkp_db *pin_db(const std::set<std::string> &digests, int64_t maxage = 3600)
{
	vorn_hpkp_db *db = vorn_hpkp_db_init(nullptr, nullptr);
	// A database without an entry for the host is the "no pins" case, which leaves the pin result
	// at 0.
	if (digests.empty())
		return db;
	vorn_hpkp *e = vorn_hpkp_new();
	vorn_hpkp_set_host(e, "localhost");
	vorn_hpkp_set_maxage(e, maxage);
	for (auto &d : digests) {
		// A pin is added in its base64 form, while the digests are raw bytes that may contain
		// zeros, hence the explicit length. The text allocated here is freed with vorn_free.
		char *b64 = vorn_base64_encode_alloc(d.data(), d.size());
		EXPECT_EQ(vorn_hpkp_pin_add(e, "sha256", b64), 0);
		vorn_free(b64);
	}
	// The entry is handed over by address and not freed here. The database is the caller's to
	// free, after it has been taken out of the configuration.
	vorn_hpkp_db_add(db, &e);
	return db;
}

TEST(TlsOcsp, HttpsResponderStartsNoFurtherRequests)
{
	NEED_PEERS();
	pki_cert good = leaf(pki, "good");
	// The second server also serves HTTPS with the good chain and stands in as the responder. It
	// gives no OCSP answers, so the requests can only end as ignored.
	auto server = serve(good), responder = serve(good);
	ASSERT_TRUE(server->ok() && responder->ok());
	settings s(pki);
	const std::string url = "https://127.0.0.1:" + std::to_string(responder->port()) + "/";
	vorn_ssl_set_config_string(VORN_TLS_OCSP_URL, url.c_str());
	log_capture debug(VORN_LOG_DEBUG);
	EXPECT_EQ(open_tls(server->port()).rc, 0);
	// Each of the two responder handshakes skips its own two certificates.
	EXPECT_EQ(count(debug.all(), "OCSP request skipped inside an OCSP request's own connection"), 4u)
		<< debug.all();
	// One call for the outer open and one for each of the two handshakes with the responder, which
	// is why EXPECT_STATS with its single call does not fit.
	EXPECT_EQ(stats_calls, 3);
	// The nested handshakes finish before the outer check does, so the last record is that of the
	// outer open: neither certificate got an answer, and the open is still accepted.
	EXPECT_EQ(last_stats.nvalid, 0);
	EXPECT_EQ(last_stats.nignored, 2);
}

TEST(TlsPinning, PinsAlongTheVerifiedChain)
{
	NEED_PEERS();
	const test_pki *other = test_pki::get();
	pki_cert good = leaf(pki, "good");
	// The good chain with a certificate appended that signs nothing in it.
	pki_cert appended = good;
	appended.chain = pki->path("appended-chain.pem");
	std::ofstream(appended.chain) << read_file(good.chain) << read_file(other->intermediate.cert);
	auto server = serve(good), appended_server = serve(appended);
	ASSERT_TRUE(server->ok() && appended_server->ok());

	// OCSP and stapling are both off, so that after the chain is verified the pins alone decide
	// the result.
	settings s(pki, false, false);

	struct Case {
		const char *what;
		std::set<std::string> pins;
		const tls_server *server;
		bool verify;
		int rc, hpkp;
	};
	std::string inter = spki_digest(pki->path("intermediate.pem"));
	std::string unrelated = spki_digest(other->intermediate.cert);
	// The expected pin result is 0 without pins, 1 on a match and 2 on a mismatch. A match with
	// either certificate of the verified chain is enough, while a pin for the appended certificate
	// does not help. With verification off the mismatch is still recorded as 2 but the open
	// returns 0.
	const Case cases[] = {
		{"no pins", {}, server.get(), true, 0, 0},
		{"intermediate pinned", {inter}, server.get(), true, 0, 1},
		{"leaf pinned", {spki_digest(good.cert)}, server.get(), true, 0, 1},
		{"other key pinned", {unrelated}, server.get(), true, VORN_ERR_CERTIFICATE, 2},
		{"appended certificate carries the pin", {unrelated}, appended_server.get(), true, VORN_ERR_CERTIFICATE, 2},
		{"mismatch with verification off", {unrelated}, server.get(), false, 0, 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		vorn_hpkp_db *db = pin_db(c.pins);
		vorn_ssl_set_config_object(VORN_TLS_PIN_DB, db);
		vorn_ssl_set_config_int(VORN_TLS_VERIFY_PEER, c.verify);
		log_capture error(VORN_LOG_ERROR);
		open_result r = open_tls(c.server->port());
		EXPECT_EQ(r.rc, c.rc);
		EXPECT_EQ(r.hpkp, c.hpkp);
		bool mismatch = c.hpkp == 2;
		// Compared for equality with `mismatch`, so the message is required on a mismatch and
		// forbidden otherwise. Its prefix is ERROR when the open is rejected and WARNING when
		// verification is off.
		EXPECT_EQ(error.all().find(c.verify ? "ERROR: Pubkey pinning mismatch!" : "WARNING: Pubkey pinning mismatch!") !=
				std::string::npos,
			mismatch)
			<< error.all();
		// The setting is cleared before the database is freed, because it holds the same pointer.
		vorn_ssl_set_config_object(VORN_TLS_PIN_DB, nullptr);
		vorn_hpkp_db_free(&db);
	}
	{
		// Failures not reported: still rejected, nothing on the error channel.
		vorn_hpkp_db *db = pin_db({unrelated});
		vorn_ssl_set_config_object(VORN_TLS_PIN_DB, db);
		vorn_ssl_set_config_int(VORN_TLS_VERIFY_PEER, 1);
		vorn_ssl_set_config_int(VORN_TLS_REPORT_FAILURES, 0);
		log_capture error(VORN_LOG_ERROR);
		EXPECT_EQ(open_tls(server->port()).rc, VORN_ERR_CERTIFICATE);
		EXPECT_EQ(error.all(), "");
		// Has to be restored by hand, as the settings destructor does not cover this setting and
		// later tests expect their errors to be logged.
		vorn_ssl_set_config_int(VORN_TLS_REPORT_FAILURES, 1);
		vorn_ssl_set_config_object(VORN_TLS_PIN_DB, nullptr);
		vorn_hpkp_db_free(&db);
	}
}

TEST(TlsPinning, CertificateThatSignsNothingEarnsNoPinAfterItsLeafPassed)
{
	NEED_PEERS();
	const test_pki *other = test_pki::get();
	pki_cert good = leaf(pki, "good");
	// The leaf's own issuer is trusted, so the leaf followed by a stranger passes
	// GnuTLS's verification; the stranger signs nothing and must earn no pin, also
	// after the leaf passed with its real issuer. openssl s_server sends its chain
	// certificates as given (gnutls-serv keeps only those that chain), here the
	// other PKI's intermediate.
	tls_server::options o;
	o.program = tls_server::kind::openssl_s_server;
	o.cert = &good;
	// The first server sends the leaf with its real issuer, the second the same leaf with the
	// stranger.
	auto server = serve(good);
	auto stranger_server = std::make_unique<tls_server>(o);
	ASSERT_TRUE(server->ok() && stranger_server->ok()) << stranger_server->log();
	settings s(pki, false, false);
	// Assigning a new text may move the string's buffer, and the configuration keeps only a
	// pointer to it. That is why the CA file is set again below even though `s` already set it.
	s.ca_file = pki->path("root-and-intermediate.pem");
	std::ofstream(s.ca_file) << read_file(pki->path("root.pem")) << read_file(pki->path("intermediate.pem"));
	// The trusted certificates are read during set-up, so the new file, written just above, takes
	// effect only after this shutdown and a new init.
	vorn_ssl_deinit();
	vorn_ssl_set_config_string(VORN_TLS_CA_FILE, s.ca_file.c_str());
	vorn_ssl_init();

	// Opened before any pins are configured. It lets the library see the leaf pass with its real
	// issuer, which must not make the next open more lenient.
	EXPECT_EQ(open_tls(server->port()).rc, 0) << "the leaf with its real issuer";
	vorn_hpkp_db *db = pin_db({spki_digest(other->intermediate.cert)});
	vorn_ssl_set_config_object(VORN_TLS_PIN_DB, db);
	log_capture error(VORN_LOG_ERROR);
	open_result r = open_tls(stranger_server->port());
	EXPECT_EQ(r.rc, VORN_ERR_CERTIFICATE);
	// A result of 2 proves that the pins were compared and did not match, so the rejection is not
	// a plain chain error.
	EXPECT_EQ(r.hpkp, 2);
	EXPECT_NE(error.all().find("ERROR: Pubkey pinning mismatch!"), std::string::npos) << error.all();
	vorn_ssl_set_config_object(VORN_TLS_PIN_DB, nullptr);
	vorn_hpkp_db_free(&db);
}

TEST(TlsPinning, HostNameInAnyCaseOrWithAFinalDot)
{
	NEED_PEERS();
	pki_cert good = leaf(pki, "good");
	auto server = serve(good);
	ASSERT_TRUE(server->ok());
	settings s(pki, false, false);
	std::string inter = spki_digest(pki->path("intermediate.pem"));
	std::string unrelated = spki_digest(test_pki::get()->intermediate.cert);
	struct Case {
		const char *host;
		std::string pin; // for localhost
		int rc, hpkp;
	};
	// The pins are stored for "localhost" in lower case and without a dot. The first three rows
	// must still find them and mismatch, giving 2; a failed lookup would give 0 and accept the
	// server. The last row finds a matching pin through the upper-case name.
	const Case cases[] = {
		{"LOCALHOST", unrelated, VORN_ERR_CERTIFICATE, 2},
		{"LocalHost.", unrelated, VORN_ERR_CERTIFICATE, 2},
		{"localhost.", unrelated, VORN_ERR_CERTIFICATE, 2},
		{"LOCALHOST", inter, 0, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.host);
		vorn_hpkp_db *db = pin_db({c.pin});
		vorn_ssl_set_config_object(VORN_TLS_PIN_DB, db);
		open_result r = open_tls(server->port(), c.host);
		EXPECT_EQ(r.rc, c.rc);
		EXPECT_EQ(r.hpkp, c.hpkp);
		vorn_ssl_set_config_object(VORN_TLS_PIN_DB, nullptr);
		vorn_hpkp_db_free(&db);
	}
}

TEST(TlsOcsp, AllocationFailureDuringAVerifiedOpen)
{
	NEED_PEERS();
	scripted_responder responder(*pki);
	pki_cert good = leaf(pki, "good");
	auto server = serve(good);
	ASSERT_TRUE(responder.ok() && server->ok());
	const std::string url = responder.url();
	for (bool pinned_elsewhere : {false, true}) {
		SCOPED_TRACE(pinned_elsewhere ? "pins mismatch" : "pins match");
		settings s(pki);
		vorn_ssl_set_config_string(VORN_TLS_OCSP_URL, url.c_str());
		// Built before the torture starts, so that the pins are complete in every run and only the
		// open itself meets failing allocations.
		vorn_hpkp_db *pins = pin_db({spki_digest(pinned_elsewhere ? test_pki::get()->intermediate.cert
									    : pki->path("intermediate.pem"))});
		vorn_ssl_set_config_object(VORN_TLS_PIN_DB, pins);
		vorn::test::torture([&](const vorn::test::torture_run &run) {
			// A cache of the run's own, so that its entries are gone when the run ends.
			vorn_ocsp_db *db = vorn_ocsp_db_init(nullptr, nullptr);
			// Replaces the cache of `s` in the configuration. A result cached by one run would
			// otherwise let the next one skip the requests, and with them the allocations to be
			// tested.
			vorn_ssl_set_config_object(VORN_TLS_OCSP_DB, db);
			int rc = open_tls(server->port()).rc;
			vorn_ssl_set_config_object(VORN_TLS_OCSP_DB, nullptr);
			vorn_ocsp_db_free(&db);
			// Whatever allocation fails, a chain whose pins mismatch is never accepted.
			if (pinned_elsewhere) {
				// Holds in failing runs too. With matching pins a run that had a failure may end
				// either way, so success is demanded only when nothing failed.
				EXPECT_NE(rc, 0);
			} else if (!run.failed()) {
				EXPECT_EQ(rc, 0);
			}
		});
		vorn_ssl_set_config_object(VORN_TLS_PIN_DB, nullptr);
		vorn_hpkp_db_free(&pins);
	}
}

} // namespace
