// TLS sessions on a connected TCP record: the GnuTLS client session with SNI,
// stapling request, ALPN and resumption, the non-blocking handshake under the
// connection's timeout, the statistics callbacks and the session report, and
// reads, writes and the close over the session.
#include "iri/internal.h"
#include "net/tcp.h"
#include "net/tls.h"

#include <gnutls/x509.h>

#include <cerrno>
#include <cstring>
#include <ctime>

using namespace vorn::detail;

namespace {

// Runs TLS over a socket that is already connected. vorn_ssl_open builds a session and its context
// and drives the handshake; on success the record owns the session and the session's user pointer
// leads to the context, on failure both are freed and the record is plain again. Reads and writes
// take the bare session and get the socket and context back from it, and vorn_ssl_close ends the
// session and frees both. Data for resumption is exported right after the handshake or, when not
// yet complete, by a later read that finds it ready.
constexpr int64_t session_lifetime = 64800;     // 18 hours for every stored session
constexpr int max_alpn_items = 16;              // later protocols of the setting are ignored
constexpr int close_notify_default_ms = 3000;   // bounds the close when the record has no timeout

// Process-wide and unlocked, so the callback and its context should be set before connections are
// opened.
vorn_tls_stats_callback tls_stats_fn;
void *tls_stats_ctx;

int transport_fd(gnutls_session_t s)
{
	return gnutls_transport_get_int(s);
}

// Tells whether False Start took place, not whether it was requested.
bool false_start_on(gnutls_session_t s)
{
	return (gnutls_session_get_flags(s) & GNUTLS_SFLAGS_FALSE_START) != 0;
}

// Whether exported session data would resume: a TLS 1.3 session only can once the
// server's ticket has arrived, which happens after the handshake.
bool session_resumable(gnutls_session_t s)
{
	if (gnutls_protocol_get_version(s) != GNUTLS_TLS1_3)
		return true;
	return (gnutls_session_get_flags(s) & GNUTLS_SFLAGS_SESSION_TICKET) != 0;
}

// Whether the OCSP cache holds a live entry for the host, which spares the stapling
// request.
bool ocsp_host_valid(void *ocsp_db, const char *host)
{
	return ocsp_db && vorn_ocsp_hostname_is_valid(static_cast<const vorn_ocsp_db *>(ocsp_db), host);
}

// Exports the session's data into the cache of the settings under the context's host.
// false when nothing could be exported; the caller may try again later.
bool save_session(gnutls_session_t s, const ssl_session_context *ctx, const char *failure_format)
{
	gnutls_datum_t data = {nullptr, 0};
	// On success GnuTLS allocates data.data, which is released with gnutls_free below.
	// failure_format must contain exactly one %s for the error text.
	if (int rc = gnutls_session_get_data2(s, &data)) {
		vorn_debug_printf(failure_format, gnutls_strerror(rc));
		return false;
	}
	// The cache may have been taken away since the open: then only free the export.
	if (vorn_tls_session_db *db = tls_config.session_db) {
		// The host is set here: a save, immediate or delayed, is arranged only for a connection
		// that has one.
		vorn_tls_session *rec = vorn_tls_session_new(ctx->hostname, session_lifetime, data.data, data.size);
		if (rec && rec->data_size == data.size)
			vorn_tls_session_db_add(db, rec);
		else
			vorn_tls_session_free(rec);
	}
	gnutls_free(data.data);
	// True even when no record was stored, so the delayed save in the read path is not repeated
	// for each record.
	return true;
}

// The name the TLS layer works with: "host." names the same host as "host", and
// certificates, pins and stores carry no final dot.
char *tls_host_name(const char *name)
{
	size_t n = std::strlen(name);
	if (n > 1 && name[n - 1] == '.')
		n--;
	return vorn_strmemdup(name, n);
}

void free_context(ssl_session_context *ctx)
{
	if (ctx) {
		vorn_free(ctx->hostname);
		vorn_free(ctx);
	}
}

struct context_free {
	void operator()(ssl_session_context *ctx) const noexcept { free_context(ctx); }
};

// A refused connection may show up only at the first send or receive of the handshake, and is then
// reported as a connect error. A push error with ECONNREFUSED gives VORN_ERR_CONNECT, the same
// error with EPIPE gives VORN_ERR_HANDSHAKE. err must be the errno left by the failed
// gnutls_handshake.
int map_handshake_error(int rc, int err)
{
	switch (rc) {
	case GNUTLS_E_CERTIFICATE_ERROR:
	case GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR:
		return VORN_ERR_CERTIFICATE;
	case GNUTLS_E_PUSH_ERROR:
		return err == ECONNREFUSED || err == ENOTCONN ? VORN_ERR_CONNECT : VORN_ERR_HANDSHAKE;
	case GNUTLS_E_PULL_ERROR:
		return err == ECONNREFUSED ? VORN_ERR_CONNECT : VORN_ERR_HANDSHAKE;
	case GNUTLS_E_PREMATURE_TERMINATION:
	case GNUTLS_E_UNEXPECTED_PACKET_LENGTH:
		return err == EAGAIN ? VORN_ERR_CONNECT : VORN_ERR_HANDSHAKE;
	default:
		return VORN_ERR_HANDSHAKE;
	}
}

// The first wait is spared on a socket known to be writable (its connect has just
// completed).
int ssl_do_handshake(gnutls_session_t s, int fd, int timeout, bool writable = false)
{
	if (!writable && vorn_ready_2_write(fd, timeout) <= 0)
		return VORN_ERR_TIMEOUT;
	for (;;) {
		int rc = gnutls_handshake(s);
		if (rc == 0) {
			vorn_debug_printf("TLS False Start: %s\n", false_start_on(s) ? "on" : "off");
			return VORN_ERR_OK;
		}
		if (gnutls_error_is_fatal(rc)) {
			int err = errno;
			vorn_debug_printf("gnutls_handshake: (%d) %s (errno=%d)\n", rc, gnutls_strerror(rc), err);
			return map_handshake_error(rc, err);
		}
		int ready = gnutls_record_get_direction(s) == 1 ? vorn_ready_2_write(fd, timeout)
								 : vorn_ready_2_read(fd, timeout);
		if (ready <= 0)
			return VORN_ERR_HANDSHAKE;
	}
}

// "%c" in local time, "[error]" when it cannot be formed.
void format_time(time_t t, char (&out)[64])
{
	struct tm tm;
	// strftime returns 0 when the text does not fit into the 64 bytes, which also ends in
	// "[error]".
	if (!localtime_r(&t, &tm) || !strftime(out, sizeof out, "%c", &tm))
		std::strcpy(out, "[error]");
}

void print_dh_or_ecdh(gnutls_session_t s, bool dh)
{
	if (dh)
		vorn_info_printf(_("Ephemeral DH using prime of %d bits\n"), gnutls_dh_get_prime_bits(s));
	else
		vorn_info_printf(_("Ephemeral ECDH using curve %s\n"), gnutls_ecc_curve_get_name(gnutls_ecc_curve_get(s)));
}

void print_certificate(gnutls_session_t s, const gnutls_datum_t &der, unsigned i)
{
	if (gnutls_certificate_type_get(s) != GNUTLS_CRT_X509) {
		vorn_info_printf(_("  Unknown certificate type %d\n"), static_cast<int>(gnutls_certificate_type_get(s)));
		return;
	}
	// From a successful init on, the handle is released at the end whether or not the import
	// works.
	gnutls_x509_crt_t crt;
	if (gnutls_x509_crt_init(&crt))
		return;
	if (gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER) == 0) {
		char when[64];
		vorn_info_printf(_("Certificate info [%u]:\n"), i);
		format_time(gnutls_x509_crt_get_activation_time(crt), when);
		vorn_info_printf(_("  Valid since: %s"), when);
		format_time(gnutls_x509_crt_get_expiration_time(crt), when);
		vorn_info_printf(_("  Expires: %s"), when);

		unsigned char digest[20];
		size_t digest_size = sizeof digest;
		// Sized for the larger user, the serial number: 40 bytes give 80 digits and a terminator.
		// The MD5 digest above fills 16 of its 20 bytes and so takes 32 digits.
		char hex[2 * 40 + 1];
		if (gnutls_fingerprint(GNUTLS_DIG_MD5, &der, digest, &digest_size) == 0) {
			vorn_memtohex(digest, digest_size, hex, sizeof hex);
			vorn_info_printf(_("  Fingerprint: %s\n"), hex);
		}
		unsigned char serial[40];
		size_t serial_size = sizeof serial;
		// A serial longer than 40 bytes makes the call fail, and its line is left out; the names
		// below behave the same way with their 128 bytes.
		if (gnutls_x509_crt_get_serial(crt, serial, &serial_size) == 0) {
			vorn_memtohex(serial, serial_size, hex, sizeof hex);
			vorn_info_printf(_("  Serial number: %s\n"), hex);
		}
		unsigned bits = 0;
		// A negative result is an error and has no name, hence the "Unknown" below.
		int algo = gnutls_x509_crt_get_pk_algorithm(crt, &bits);
		const char *algo_name = gnutls_pk_algorithm_get_name(static_cast<gnutls_pk_algorithm_t>(algo));
		vorn_info_printf(_("  Public key: %s, %s (%u bits)\n"), algo_name ? algo_name : "Unknown",
			gnutls_sec_param_get_name(gnutls_pk_bits_to_sec_param(static_cast<gnutls_pk_algorithm_t>(algo), bits)),
			bits);
		vorn_info_printf(_("  Version: #%d\n"), gnutls_x509_crt_get_version(crt));
		char text[128];
		size_t size = sizeof text;
		if (gnutls_x509_crt_get_dn(crt, text, &size) == 0)
			vorn_info_printf(_("  DN: %s\n"), text);
		size = sizeof text;
		if (gnutls_x509_crt_get_issuer_dn(crt, text, &size) == 0)
			vorn_info_printf(_("  Issuer's DN: %s\n"), text);
		size = sizeof text;
		if (gnutls_x509_crt_get_issuer_dn_oid(crt, 0, text, &size) == 0)
			vorn_info_printf(_("  Issuer's OID: %s\n"), text);
		// The identifier is raw bytes without a terminator: at most 127 are taken, so that
		// text[size] stays inside the array.
		size = sizeof text - 1;
		if (gnutls_x509_crt_get_issuer_unique_id(crt, text, &size) == 0) {
			text[size] = 0;
			vorn_info_printf(_("  Issuer's UID: %s\n"), text);
		}
	}
	gnutls_x509_crt_deinit(crt);
}

// Called after failed handshakes too, so it has to cope with a session that has no peer
// certificates.
void print_session_report(gnutls_session_t s)
{
	gnutls_kx_algorithm_t kx = gnutls_kx_get(s);
	vorn_info_printf(_("----\n"));
	int type = gnutls_auth_get_type(s);
	switch (type) {
	case GNUTLS_CRD_CERTIFICATE: {
		unsigned n = 0;
		const gnutls_datum_t *chain = gnutls_certificate_get_peers(s, &n);
		// chain is NULL when the peer sent no certificates.
		for (unsigned i = 0; chain && i < n; i++)
			print_certificate(s, chain[i], i);
		vorn_info_printf(_("----\n"));
		if (kx == GNUTLS_KX_DHE_DSS || kx == GNUTLS_KX_DHE_RSA)
			print_dh_or_ecdh(s, true);
		else if (kx == GNUTLS_KX_ECDHE_RSA || kx == GNUTLS_KX_ECDHE_ECDSA)
			print_dh_or_ecdh(s, false);
		break;
	}
	case GNUTLS_CRD_ANON:
		vorn_info_printf(_("Anonymous authentication.\n"));
		vorn_info_printf(_("----\n"));
		if (kx == GNUTLS_KX_ANON_DH)
			print_dh_or_ecdh(s, true);
		else if (kx == GNUTLS_KX_ANON_ECDH)
			print_dh_or_ecdh(s, false);
		break;
	case GNUTLS_CRD_PSK:
		if (const char *hint = gnutls_psk_client_get_hint(s))
			vorn_info_printf(_("PSK authentication. PSK hint '%s'\n"), hint);
		if (const char *user = gnutls_psk_server_get_username(s))
			vorn_info_printf(_("PSK authentication. Connected as '%s'\n"), user);
		vorn_info_printf(_("----\n"));
		if (kx == GNUTLS_KX_DHE_PSK)
			print_dh_or_ecdh(s, true);
		else if (kx == GNUTLS_KX_ECDHE_PSK)
			print_dh_or_ecdh(s, false);
		break;
	case GNUTLS_CRD_SRP:
		vorn_info_printf(_("----\n"));
		break;
	case 5: // the retired TLS/IA credential type
		vorn_info_printf(_("TLS/IA session\n"));
		vorn_info_printf(_("----\n"));
		break;
	case -1:
		vorn_info_printf(_("Transport authentication failure\n"));
		vorn_info_printf(_("----\n"));
		break;
	default:
		vorn_info_printf(_("Unsupported credential type %d.\n"), type);
		vorn_info_printf(_("----\n"));
	}
	vorn_info_printf(_("Key Exchange: %s\n"), gnutls_kx_get_name(kx));
	vorn_info_printf(_("Protocol: %s\n"), gnutls_protocol_get_name(gnutls_protocol_get_version(s)));
	vorn_info_printf(_("Certificate Type: %s\n"), gnutls_certificate_type_get_name(gnutls_certificate_type_get(s)));
	vorn_info_printf(_("Cipher: %s\n"), gnutls_cipher_get_name(gnutls_cipher_get(s)));
	vorn_info_printf(_("MAC: %s\n"), gnutls_mac_get_name(gnutls_mac_get(s)));
	vorn_info_printf(_("----\n"));
}

// Offers the protocols of the comma-separated setting, empty pieces skipped.
void offer_alpn(gnutls_session_t s, const char *alpn)
{
	// The entries are pointers with lengths into the setting itself, without terminators.
	// "h2,,http/1.1" gives pieces of 2, 0 and 8 bytes, of which the empty one is dropped, leaving
	// n at 2.
	gnutls_datum_t items[max_alpn_items];
	unsigned n = 0;
	for (const char *p = alpn; *p && n < max_alpn_items;) {
		const char *end = std::strchr(p, ',');
		size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
		if (len) {
			items[n].data = reinterpret_cast<unsigned char *>(const_cast<char *>(p));
			items[n].size = static_cast<unsigned>(len);
			vorn_debug_printf("ALPN offering %.*s\n", static_cast<int>(len), p);
			n++;
		}
		if (!end)
			break;
		// After a trailing comma p stands on the terminator, and the loop condition ends the scan.
		p = end + 1;
	}
	if (n == 0)
		return;
	// Flags of 0 do not make agreement mandatory: the handshake may finish without a common
	// protocol, and vorn_ssl_open then decides.
	if (int rc = gnutls_alpn_set_protocols(s, items, n, 0))
		vorn_debug_printf("GnuTLS: Set ALPN: %s\n", gnutls_strerror(rc));
}

// Releases the session on every early return of vorn_ssl_open, which clears s once the record has
// taken the session over.
struct session_owner {
	gnutls_session_t s = nullptr;
	~session_owner()
	{
		if (s)
			gnutls_deinit(s);
	}
};

} // namespace

extern "C" {

VORN_API void vorn_ssl_set_stats_callback_tls(vorn_tls_stats_callback fn, void *ctx)
{
	tls_stats_fn = fn;
	tls_stats_ctx = ctx;
}

VORN_API void vorn_ssl_set_stats_callback_ocsp(vorn_ocsp_stats_callback fn, void *ctx)
{
	tls_ocsp_stats_fn = fn;
	tls_ocsp_stats_ctx = ctx;
}

} // extern "C"

namespace vorn::detail {

int ssl_open(vorn_tcp *tcp, bool writable) noexcept
{
	if (!tcp)
		return VORN_ERR_INVALID_VALUE;
	// Without a socket the first wait would poll nothing, without end when the
	// record has no timeout.
	if (tcp->sockfd < 0)
		return VORN_ERR_CONNECT;
	std::unique_ptr<ssl_session_context, context_free> ctx(
		static_cast<ssl_session_context *>(vorn_calloc_fn(1, sizeof(ssl_session_context))));
	if (!ctx)
		return VORN_ERR_NO_MEMORY;
	if (!tls_initialised())
		vorn_ssl_init();
	// A set-up that failed leaves no credentials: a session without them would run
	// no verification at all.
	if (!tls_initialised() || !tls_credentials()) {
		vorn_error_printf(_("TLS is not available: the set-up failed\n"));
		return VORN_ERR_NO_TLS;
	}
	const ssl_config &c = tls_config;
	if (tcp->ssl_hostname && !(ctx->hostname = tls_host_name(tcp->ssl_hostname)))
		return VORN_ERR_NO_MEMORY;
	const char *host = ctx->hostname;
	int fd = tcp->sockfd;
	// As for the connect, a timeout of 0 or less sets no limit.
	int timeout = tcp->connect_timeout > 0 ? tcp->connect_timeout : -1;

	unsigned init_flags = GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL;
	if (tcp->flags & tcp_flag_tls_false_start) {
		vorn_debug_printf("TLS False Start requested\n");
		init_flags |= GNUTLS_ENABLE_FALSE_START;
	}
	session_owner session;
	if (int rc = gnutls_init(&session.s, init_flags)) {
		session.s = nullptr;
		return rc == GNUTLS_E_MEMORY_ERROR ? VORN_ERR_NO_MEMORY : VORN_ERR_HANDSHAKE;
	}
	gnutls_session_t s = session.s;
	if (int rc = gnutls_priority_set(s, tls_priority_cache()))
		vorn_error_printf(_("GnuTLS: Failed to set priorities: %s\n"), gnutls_strerror(rc));
	if (c.protocol && !vorn_strcasecmp_ascii(c.protocol, "auto"))
		gnutls_session_enable_compatibility_mode(s);

	if (host) {
		// RFC 6066 allows no address as the server name.
		if (!is_ip_address(host)) {
			gnutls_server_name_set(s, GNUTLS_NAME_DNS, host, std::strlen(host));
			vorn_debug_printf("SNI %s\n", host);
		}
		gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, tls_credentials());
		if (ocsp_host_valid(c.ocsp_db, host))
			ctx->flags |= tls_ctx_host_valid;
		if (!(ctx->flags & tls_ctx_host_valid)) {
			if (int rc = gnutls_ocsp_status_request_enable_client(s, nullptr, 0, nullptr)) {
				vorn_error_printf("GnuTLS: %s\n", gnutls_strerror(rc));
			} else {
				vorn_debug_printf("OCSP stapling requested for %s\n", host);
				ctx->flags |= tls_ctx_stapling_requested;
			}
		}
	} else {
		gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, tls_credentials());
	}
	bool alpn = c.alpn && *c.alpn;
	if (alpn)
		offer_alpn(s, c.alpn);

	tcp->ssl_session = s;
	gnutls_session_set_ptr(s, ctx.get());
	gnutls_transport_set_int(s, fd);

	if (host) {
		void *data = nullptr;
		size_t size = 0;
		if (vorn_tls_session_get(c.session_db, host, &data, &size) == 0) {
			vorn_debug_printf("found cached session data for %s\n", host);
			if (int rc = gnutls_session_set_data(s, data, size))
				vorn_error_printf(_("GnuTLS: Failed to set session data: %s\n"), gnutls_strerror(rc));
			vorn_free(data);
		}
	}

	vorn_tls_stats_callback stats_fn = tls_stats_fn;
	void *stats_ctx = tls_stats_ctx;
	vorn_tls_stats_record stats = {};
	stats.hostname = tcp->ssl_hostname;
	stats.version = -1;
	stats.false_start = 1;
	stats.always_one = 1;
	int64_t start = stats_fn ? vorn_get_timemillis() : 0;

	int rc = ssl_do_handshake(s, fd, timeout, writable);
	if (rc == VORN_ERR_OK && !(ctx->flags & tls_ctx_verify_ran)) {
		// A resumed handshake calls no verification hook: the stored session must
		// not stand in for the checks of the certificates it kept.
		vorn_debug_printf("Verifying the certificates of the resumed session\n");
		if (ssl_verify_resumed(s) != 0) {
			rc = VORN_ERR_CERTIFICATE;
			// What failed is not offered again.
			if (c.session_db && host)
				vorn_tls_session_db_add(c.session_db, vorn_tls_session_new(host, 0, nullptr, 0));
		}
	}

	if (stats_fn) {
		stats.tls_ms = vorn_get_timemillis() - start;
		stats.timed = 1;
		stats.false_start = false_start_on(s) ? 1 : 0;
	}
	owned<char> alpn_copy;
	if (rc == VORN_ERR_OK && alpn) {
		gnutls_datum_t chosen = {nullptr, 0};
		if (int arc = gnutls_alpn_get_selected_protocol(s, &chosen)) {
			vorn_debug_printf("GnuTLS: Get ALPN: %s\n", gnutls_strerror(arc));
			if (!std::strstr(c.alpn, "http/1.1"))
				rc = VORN_ERR_CONNECT;
		} else {
			vorn_debug_printf("ALPN: Server accepted protocol '%s'\n",
				log_safe(std::string_view(reinterpret_cast<const char *>(chosen.data), chosen.size)).c_str());
			if (stats_fn) {
				alpn_copy.reset(vorn_strmemdup(chosen.data, chosen.size));
				stats.alpn_protocol = alpn_copy.get();
			}
			if (chosen.size >= 2 && std::memcmp(chosen.data, "h2", 2) == 0) {
				tcp->protocol = VORN_PROTOCOL_HTTP_2;
				stats.http_protocol = 1;
			}
		}
	}
	if (c.flags & tls_show_info)
		print_session_report(s);

	if (rc != VORN_ERR_OK) {
		if (stats_fn)
			stats_fn(&stats, stats_ctx);
		tcp->hpkp_result = ctx->hpkp_result;
		if (rc == VORN_ERR_TIMEOUT)
			vorn_debug_printf("Handshake timed out\n");
		tcp->ssl_session = nullptr;
		ctx.reset();
		return rc;
	}

	bool resumed = gnutls_session_is_resumed(s) != 0;
	if (stats_fn) {
		stats.resumed = resumed ? 1 : 0;
		stats.version = static_cast<int>(gnutls_protocol_get_version(s));
		unsigned n = 0;
		gnutls_certificate_get_peers(s, &n);
		stats.cert_chain_size = n;
	}
	if (resumed) {
		vorn_debug_printf("Handshake completed%s\n", " (resumed session)");
	} else {
		vorn_debug_printf("Handshake completed%s\n", "");
		// Only a chain that was verified and passed may be skipped by a later
		// resumption.
		if (c.session_db && host && (ctx->flags & tls_ctx_verified)) {
			// False Start data, and TLS 1.3 data before the server's ticket, would not
			// resume: store them at the first read that has them complete.
			if ((tcp->flags & tcp_flag_tls_false_start) || !session_resumable(s))
				ctx->flags |= tls_ctx_save_delayed;
			else
				save_session(s, ctx.get(), "Failed to get session data: %s");
		}
	}
	if (stats_fn)
		stats_fn(&stats, stats_ctx);
	tcp->hpkp_result = ctx->hpkp_result;
	ctx.release();
	session.s = nullptr;
	return VORN_ERR_OK;
}

} // namespace vorn::detail

extern "C" {

VORN_API int vorn_ssl_open(vorn_tcp *tcp)
{
	return ssl_open(tcp, false);
}

// Sends the close notification, then frees session and context even if that failed. The socket
// stays open, and a second call finds no session and returns.
VORN_API void vorn_ssl_close(vorn_tcp *tcp)
{
	if (!tcp || !tcp->ssl_session)
		return;
	auto s = static_cast<gnutls_session_t>(tcp->ssl_session);
	// Fetched now because the user pointer is gone after gnutls_deinit.
	auto *ctx = static_cast<ssl_session_context *>(gnutls_session_get_ptr(s));
	// A peer that never reads must not hold the close: the repeat has a deadline.
	int budget = tcp->timeout > 0 ? tcp->timeout : close_notify_default_ms;
	// One deadline covers all repeats together: a timeout of 500 allows 500 ms in all, while 0 or
	// -1 allows 3000.
	int64_t deadline = vorn_get_timemillis() + budget;
	int rc;
	for (;;) {
		// GNUTLS_SHUT_WR sends our notification without waiting for the peer's.
		rc = gnutls_bye(s, GNUTLS_SHUT_WR);
		if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED)
			break;
		int64_t left = deadline - vorn_get_timemillis();
		if (left <= 0)
			break;
		int fd = transport_fd(s);
		int ready = gnutls_record_get_direction(s) == 1 ? vorn_ready_2_write(fd, static_cast<int>(left))
								 : vorn_ready_2_read(fd, static_cast<int>(left));
		if (ready <= 0)
			break;
	}
	if (rc < 0)
		vorn_debug_printf("TLS shutdown failed: %s\n", gnutls_strerror(rc));
	gnutls_deinit(s);
	tcp->ssl_session = nullptr;
	free_context(ctx);
}

VORN_API ssize_t vorn_ssl_read_timeout(void *session, char *buf, int count, int timeout)
{
	if (!session || !buf || count < 0)
		return -1;
	auto s = static_cast<gnutls_session_t>(session);
	auto *ctx = static_cast<ssl_session_context *>(gnutls_session_get_ptr(s));
	int fd = transport_fd(s);
	// The socket is non-blocking: try first and wait only when nothing is there, which
	// spares a poll per record on a busy stream.
	bool wait = false;
	for (;;) {
		if (wait && gnutls_record_check_pending(s) == 0 && vorn_ready_2_read(fd, timeout) <= 0)
			return 0;
		wait = true;
		ssize_t r = gnutls_record_recv(s, buf, static_cast<size_t>(count));
		if (ctx && (ctx->flags & tls_ctx_save_delayed) && session_resumable(s)) {
			if (save_session(s, ctx, "No delayed session data%s\n")) {
				vorn_debug_printf("Got delayed session data\n");
				ctx->flags &= static_cast<uint8_t>(~tls_ctx_save_delayed);
			}
		}
		if (r == GNUTLS_E_REHANDSHAKE) {
			vorn_debug_printf("*** REHANDSHAKE while reading\n");
			if (ssl_do_handshake(s, fd, timeout) != 0)
				return -1;
			continue;
		}
		if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED)
			continue;
		if (r == 0 && ctx)
			ctx->flags |= tls_ctx_peer_closed;
		if (r <= 0)
			return r == 0 ? 0 : -1;
		// Data GnuTLS already holds fills the rest of the buffer; anything else (a
		// rehandshake, the end of the stream) is met by the next call.
		ssize_t total = r;
		while (total < count && gnutls_record_check_pending(s) > 0) {
			r = gnutls_record_recv(s, buf + total, static_cast<size_t>(count - total));
			if (r == 0 && ctx)
				ctx->flags |= tls_ctx_peer_closed;
			if (r <= 0)
				break;
			total += r;
		}
		return total;
	}
}

VORN_API ssize_t vorn_ssl_write_timeout(void *session, const char *buf, int count, int timeout)
{
	if (!session || !buf || count < 0)
		return -1;
	auto s = static_cast<gnutls_session_t>(session);
	int fd = transport_fd(s);
	// The wait comes first, so a socket that stays full times out before GnuTLS holds
	// anything. A record the socket then takes only in part is kept by GnuTLS: it is
	// finished after the next wait by passing the same data again, as GnuTLS
	// requires, rather than reported as a timeout that did not happen.
	for (;;) {
		if (vorn_ready_2_write(fd, timeout) <= 0)
			return 0;
		ssize_t r = gnutls_record_send(s, buf, static_cast<size_t>(count));
		if (r >= 0)
			return r;
		if (r == GNUTLS_E_REHANDSHAKE) {
			vorn_debug_printf("*** REHANDSHAKE while writing\n");
			r = ssl_do_handshake(s, fd, timeout);
			if (r == 0)
				continue;
		}
		if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED)
			continue;
		return -1;
	}
}

} // extern "C"

namespace vorn::detail {

bool ssl_peer_closed(void *session) noexcept
{
	if (!session)
		return false;
	auto *ctx = static_cast<ssl_session_context *>(gnutls_session_get_ptr(static_cast<gnutls_session_t>(session)));
	return ctx && (ctx->flags & tls_ctx_peer_closed);
}

} // namespace vorn::detail
