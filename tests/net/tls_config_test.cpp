// TLS settings and set-up: the setters' key tables, the priority table, the CA
// directory filter, trust with verification off, a lone client key, and the set-up
// and teardown running once.
#include "net/tls.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

using vorn::detail::tls_config;
using vorn::test::log_capture;
using vorn::test::temp_dir;

// Reads the process-wide tls_config as it stands at program start, so it has to run before the
// tests below: they change ca_dir and ca_file and don't put the starting values back.
TEST(TlsConfig, Defaults)
{
	EXPECT_STREQ(tls_config.protocol, "AUTO");
	EXPECT_STREQ(tls_config.ca_dir, "system");
	EXPECT_STREQ(tls_config.ca_file, "system");
	// 0x47 is 0x40 + 0x04 + 0x02 + 0x01: stapling, host check, failure reports and peer check on,
	// the four other bits off. The bits are paired with their keys in SetterTables.
	EXPECT_EQ(tls_config.flags, 0x47);
	EXPECT_EQ(tls_config.reserved_24, 0);
	EXPECT_STREQ(vorn_ssl_default_cert_dir(), "/etc/ssl/certs");
	EXPECT_STREQ(vorn_ssl_default_ca_bundle_path(), "/etc/ssl/certs/ca-certificates.crt");
}

TEST(TlsConfig, SetterTables)
{
	const char *text = "value";
	struct StringCase {
		int key;
		// Address of the setting itself, so the loop reads its current value after the setter has
		// run.
		const char *const *field;
	};
	const StringCase strings[] = {
		{VORN_TLS_PROTOCOL, &tls_config.protocol}, {VORN_TLS_CA_DIR, &tls_config.ca_dir},
		{VORN_TLS_CA_FILE, &tls_config.ca_file}, {VORN_TLS_CLIENT_CERT, &tls_config.client_cert},
		{VORN_TLS_CLIENT_KEY, &tls_config.client_key}, {VORN_TLS_CRL_FILE, &tls_config.crl_file},
		{VORN_TLS_OCSP_URL, &tls_config.ocsp_url}, {VORN_TLS_ALPN, &tls_config.alpn},
	};
	for (const auto &c : strings) {
		SCOPED_TRACE(c.key);
		const char *saved = *c.field;
		vorn_ssl_set_config_string(c.key, text);
		// On two const char pointers EXPECT_EQ compares addresses, not text. A setter that copied
		// the string would fail here, and callers must keep their text alive for as long as the
		// setting is used.
		EXPECT_EQ(*c.field, text) << "kept by pointer";
		vorn_ssl_set_config_string(c.key, saved);
	}
	// Only its address matters; the value is never read.
	int object;
	vorn_ssl_set_config_object(VORN_TLS_OCSP_DB, &object);
	EXPECT_EQ(tls_config.ocsp_db, &object);
	vorn_ssl_set_config_object(VORN_TLS_SESSION_DB, &object);
	EXPECT_EQ(static_cast<void *>(tls_config.session_db), &object);
	vorn_ssl_set_config_object(VORN_TLS_PIN_DB, &object);
	EXPECT_EQ(tls_config.pin_db, &object);
	// The settings still point at a local variable, so they are cleared before it goes out of
	// scope. The check on ocsp_db at the end of the test also relies on this null.
	for (int key : {VORN_TLS_OCSP_DB, VORN_TLS_SESSION_DB, VORN_TLS_PIN_DB})
		vorn_ssl_set_config_object(key, nullptr);

	struct FlagCase {
		int key;
		uint8_t bit;
	};
	const FlagCase flags[] = {
		{VORN_TLS_VERIFY_PEER, 0x01}, {VORN_TLS_REPORT_FAILURES, 0x02}, {VORN_TLS_VERIFY_HOST, 0x04},
		{VORN_TLS_SHOW_INFO, 0x08}, {VORN_TLS_OCSP_CHECK, 0x10}, {VORN_TLS_OCSP_AGE, 0x20},
		{VORN_TLS_STAPLING, 0x40}, {VORN_TLS_OCSP_NONCE, 0x80},
	};
	// The loop ends each key on a non-zero value, which leaves all eight bits set, so the whole
	// byte is saved here and put back afterwards.
	uint8_t saved_flags = tls_config.flags;
	for (const auto &c : flags) {
		SCOPED_TRACE(c.key);
		// Any value but 0 is on: 256 and -256 too, whose low byte is zero.
		for (int on : {1, 2, 255, 256, -256, 0x10000}) {
			// Clearing first makes the next check meaningful: the bit has to go from 0 to 1 for
			// every value tried.
			vorn_ssl_set_config_int(c.key, 0);
			EXPECT_EQ(tls_config.flags & c.bit, 0);
			vorn_ssl_set_config_int(c.key, on);
			EXPECT_EQ(tls_config.flags & c.bit, c.bit) << on;
		}
	}
	tls_config.flags = saved_flags;
	vorn_ssl_set_config_int(VORN_TLS_RESERVED_24, 512);
	// 512 is stored as 1: the field holds on or off, not the number passed or its low byte, which
	// would be 0.
	EXPECT_EQ(tls_config.reserved_24, 1);
	vorn_ssl_set_config_int(VORN_TLS_RESERVED_24, 0);
	EXPECT_EQ(tls_config.reserved_24, 0);

	// Formats keep their low 8 bits; only 1 is DER.
	vorn_ssl_set_config_int(VORN_TLS_CA_FORMAT, 0x101);
	// 0x101 & 0xff is 1, so this counts as DER.
	EXPECT_EQ(tls_config.ca_format, 1);
	vorn_ssl_set_config_int(VORN_TLS_CERT_FORMAT, 7);
	EXPECT_EQ(tls_config.cert_format, 7);
	vorn_ssl_set_config_int(VORN_TLS_KEY_FORMAT, VORN_TLS_FORMAT_DER);
	EXPECT_EQ(tls_config.key_format, 1);
	for (int key : {VORN_TLS_CA_FORMAT, VORN_TLS_CERT_FORMAT, VORN_TLS_KEY_FORMAT})
		vorn_ssl_set_config_int(key, VORN_TLS_FORMAT_PEM);

	// Keys a setter does not handle: reported, nothing stored.
	log_capture error(VORN_LOG_ERROR);
	vorn_ssl_set_config_string(VORN_TLS_OCSP_DB, "x");
	vorn_ssl_set_config_string(12, "x");
	vorn_ssl_set_config_object(VORN_TLS_ALPN, &object);
	vorn_ssl_set_config_object(12, &object);
	vorn_ssl_set_config_int(VORN_TLS_CA_DIR, 1);
	vorn_ssl_set_config_int(12, 1);
	vorn_ssl_set_config_int(0, 1);
	vorn_ssl_set_config_int(25, 1);
	auto m = error.messages();
	// Fatal on a mismatch, since the lines below index up to m[7]. Messages come in call order: 0
	// and 1 from the string setter, 2 and 3 from the object setter, 4 to 7 from the integer
	// setter.
	ASSERT_EQ(m.size(), 8u);
	EXPECT_EQ(m[0], "Unknown config key 17 (or value must not be a string)\n");
	EXPECT_EQ(m[1], "Unknown config key 12 (or value must not be a string)\n");
	EXPECT_EQ(m[2], "Unknown config key 18 (or value must not be an object)\n");
	EXPECT_EQ(m[4], "Unknown config key 2 (or value must not be an integer)\n");
	EXPECT_EQ(m[7], "Unknown config key 25 (or value must not be an integer)\n");
	EXPECT_EQ(tls_config.ocsp_db, nullptr);
	EXPECT_EQ(tls_config.alpn, nullptr);
	EXPECT_EQ(tls_config.flags, saved_flags);
}

TEST(TlsConfig, PriorityTable)
{
	struct Case {
		const char *protocol;
		const char *want; // nullptr: GnuTLS's defaults without TLS 1.0 and 1.1
	};
	// Protocol names match in any letter case, and null or empty text means the same as AUTO. Text
	// that is no known name, such as TLSv1_4, comes back unchanged as a priority string, leaving
	// it to GnuTLS to accept or reject it.
	const Case cases[] = {
		{"AUTO", nullptr},
		{"auto", nullptr},
		{"", nullptr},
		{nullptr, nullptr},
		{"pfs", "PFS:-VERS-SSL3.0"},
		{"sslv3", "NORMAL:-VERS-TLS-ALL:+VERS-SSL3.0"},
		{"SSL", "NORMAL:-VERS-TLS-ALL:+VERS-SSL3.0"},
		{"TLSv1", "NORMAL:-VERS-SSL3.0"},
		{"tlsv1_1", "NORMAL:-VERS-SSL3.0:-VERS-TLS1.0"},
		{"tlsv1_2", "NORMAL:-VERS-SSL3.0:-VERS-TLS1.0:-VERS-TLS1.1"},
		{"TLSv1_3", "NORMAL:-VERS-SSL3.0:-VERS-TLS1.0:-VERS-TLS1.1:-VERS-TLS1.2"},
		{"SECURE256:+SECURE128", "SECURE256:+SECURE128"},
		{"TLSv1_4", "TLSv1_4"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.protocol ? c.protocol : "NULL");
		bool use_default = false;
		const char *got = vorn::detail::tls_priority_string(c.protocol, &use_default);
		EXPECT_EQ(use_default, c.want == nullptr);
		// In the default case the returned text holds just the versions to remove; use_default
		// tells the caller to apply it on top of the library's defaults.
		EXPECT_STREQ(got, c.want ? c.want : "-VERS-SSL3.0:-VERS-TLS1.0:-VERS-TLS1.1");
	}

	// A rejected string is reported and the set-up goes on; GnuTLS's defaults show as "(null)".
	vorn_ssl_set_config_string(VORN_TLS_CA_DIR, nullptr);
	vorn_ssl_set_config_string(VORN_TLS_CA_FILE, nullptr);
	vorn_ssl_set_config_string(VORN_TLS_PROTOCOL, "NO-SUCH-KEYWORD");
	{
		log_capture error(VORN_LOG_ERROR);
		vorn_ssl_init();
		EXPECT_EQ(error.count_starting("GnuTLS: Unsupported priority string 'NO-SUCH-KEYWORD': "), 1) << error.all();
		EXPECT_TRUE(vorn::detail::tls_initialised());
	}
	// Needed before the next test: while set up, another vorn_ssl_init does nothing and new
	// settings would not be applied.
	vorn_ssl_deinit();
	vorn_ssl_set_config_string(VORN_TLS_PROTOCOL, "AUTO");
}

// Of the five entries, three are tried: a.PEM (suffix in any case), .pem (a bare suffix is enough)
// and x.pem. The name b.pem.bak ends wrongly and c.pem is a directory. x.pem then fails to parse,
// which leaves 2 loaded.
TEST(TlsConfig, CaDirectoryFilter)
{
	const vorn::test::test_pki *pki = vorn::test::test_pki::get();
	if (!pki)
		GTEST_SKIP() << vorn::test::test_pki::error();
	temp_dir dir;
	std::string pem = temp_dir::read(pki->root_cert);
	dir.write("a.PEM", pem);
	dir.write("b.pem.bak", pem);
	dir.write(".pem", pem);
	dir.write("x.pem", "not a certificate\n");
	mkdir(dir.file("c.pem").c_str(), 0700);
	vorn_ssl_set_config_string(VORN_TLS_CA_DIR, dir.path().c_str());
	vorn_ssl_set_config_string(VORN_TLS_CA_FILE, nullptr);
	log_capture debug(VORN_LOG_DEBUG);
	vorn_ssl_init();
	EXPECT_EQ(debug.count_starting("GnuTLS loading " + dir.file("a.PEM") + "\n"), 1);
	EXPECT_EQ(debug.count_starting("GnuTLS loading " + dir.file(".pem") + "\n"), 1);
	EXPECT_EQ(debug.count_starting("GnuTLS loading " + dir.file("x.pem") + "\n"), 1);
	EXPECT_EQ(debug.count_starting("Failed to load cert '" + dir.file("x.pem") + "': ("), 1);
	EXPECT_EQ(debug.count_starting("GnuTLS loading "), 3) << debug.all();
	// Both good files hold the same root certificate, so the total counts loads, not distinct
	// certificates.
	EXPECT_EQ(debug.count_starting("Certificates loaded: 2\n"), 1) << debug.all();
	vorn_ssl_deinit();

	// Verification off: the directory is skipped, the CA file still loaded.
	debug.clear();
	vorn_ssl_set_config_int(VORN_TLS_VERIFY_PEER, 0);
	vorn_ssl_set_config_string(VORN_TLS_CA_FILE, pki->root_cert.c_str());
	{
		log_capture error(VORN_LOG_ERROR);
		vorn_ssl_init();
		// A CA file that yields nothing is reported on the error channel, so silence here shows
		// that it was loaded.
		EXPECT_TRUE(error.messages().empty()) << error.all();
	}
	EXPECT_EQ(debug.count_starting("GnuTLS loading "), 0);
	// -1 means the directory was not read at all, as opposed to 0 certificates found in it.
	EXPECT_EQ(debug.count_starting("Certificates loaded: -1\n"), 1);
	vorn_ssl_deinit();
	vorn_ssl_set_config_int(VORN_TLS_VERIFY_PEER, 1);

	// A directory that cannot be opened.
	std::string missing = dir.file("missing"); // the setting borrows the text
	vorn_ssl_set_config_string(VORN_TLS_CA_DIR, missing.c_str());
	log_capture error(VORN_LOG_ERROR);
	vorn_ssl_init();
	EXPECT_EQ(error.count_starting("Failed to opendir " + dir.file("missing") + "\n"), 1);
	vorn_ssl_deinit();
}

TEST(TlsConfig, LoneDerKeyIsCertificateAndKey)
{
	temp_dir dir;
	// The explicit length keeps the final zero byte; built from the bare literal, the string would
	// stop after four bytes.
	std::string key = dir.write("key.der", std::string("\x30\x03\x02\x01\x00", 5));
	vorn_ssl_set_config_string(VORN_TLS_CA_DIR, nullptr);
	vorn_ssl_set_config_string(VORN_TLS_CA_FILE, nullptr);
	vorn_ssl_set_config_string(VORN_TLS_CLIENT_KEY, key.c_str());
	vorn_ssl_set_config_int(VORN_TLS_KEY_FORMAT, VORN_TLS_FORMAT_DER);
	log_capture error(VORN_LOG_ERROR);
	vorn_ssl_init();
	// With a key but no certificate set, the set-up writes the key's path and format into the
	// certificate settings, so both halves are read from one file.
	EXPECT_STREQ(tls_config.client_cert, key.c_str());
	EXPECT_EQ(tls_config.cert_format, VORN_TLS_FORMAT_DER);
	EXPECT_EQ(error.count_starting("GnuTLS requires the key and the cert"), 0);
	EXPECT_EQ(error.count_starting("No certificates or keys were found\n"), 1) << "not a real key pair";
	vorn_ssl_deinit();
	// Teardown leaves the certificate path that the set-up filled in, so both settings are cleared
	// while the local string they borrow is still alive.
	vorn_ssl_set_config_string(VORN_TLS_CLIENT_KEY, nullptr);
	vorn_ssl_set_config_string(VORN_TLS_CLIENT_CERT, nullptr);
}

TEST(TlsConfig, SetUpAndTeardownRunOnce)
{
	vorn_ssl_set_config_string(VORN_TLS_CA_DIR, nullptr);
	// A missing file makes a real set-up log an error, so a second set-up that did any work would
	// show on the error channel too.
	vorn_ssl_set_config_string(VORN_TLS_CA_FILE, "/nonexistent/ca.pem");
	{
		log_capture debug(VORN_LOG_DEBUG);
		log_capture error(VORN_LOG_ERROR);
		vorn_ssl_deinit(); // without set-up: nothing
		vorn_ssl_init();
		EXPECT_EQ(debug.count_starting("GnuTLS init\n"), 1);
		EXPECT_EQ(debug.count_starting("GnuTLS init done\n"), 1);
		EXPECT_EQ(error.count_starting("No CAs were found in '/nonexistent/ca.pem'\n"), 1);
		debug.clear();
		error.clear();
		vorn_ssl_init();
		EXPECT_TRUE(debug.messages().empty());
		EXPECT_TRUE(error.messages().empty());
	}
	// One teardown ends the set-up although vorn_ssl_init was called twice: calls are not counted,
	// so the first deinit shuts TLS down for all users.
	vorn_ssl_deinit();
	EXPECT_FALSE(vorn::detail::tls_initialised());

	// "system" for the CA file becomes the default bundle at set-up.
	vorn_ssl_set_config_string(VORN_TLS_CA_FILE, "system");
	vorn_ssl_init();
	// The set-up overwrites the setting itself, so "system" is gone from then on and a later
	// set-up sees the plain path.
	EXPECT_STREQ(tls_config.ca_file, vorn_ssl_default_ca_bundle_path());
	vorn_ssl_deinit();
	EXPECT_STREQ(tls_config.ca_file, vorn_ssl_default_ca_bundle_path()) << "kept after teardown";
}

} // namespace
