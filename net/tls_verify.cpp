// The certificate verification hook of the TLS credentials: GnuTLS's peer
// verification of the chain against the loaded trust and the connection's host
// name, and the X.509 and host-name requirements. A chain that fails is rejected
// (the handshake then ends with a certificate error) while peer verification is on.
#include "net/tls.h"

#include <gnutls/x509.h>

using namespace vorn::detail;

namespace {

struct x509_cert {
	gnutls_x509_crt_t crt = nullptr;
	~x509_cert()
	{
		if (crt)
			gnutls_x509_crt_deinit(crt);
	}
};

} // namespace

namespace vorn::detail {

vorn_ocsp_stats_callback tls_ocsp_stats_fn;
void *tls_ocsp_stats_ctx;

int ssl_verify_certificate(gnutls_session_t session) noexcept
{
	const ssl_config &c = tls_config;
	bool verify = c.flags & tls_verify_peer;
	bool report = c.flags & tls_report_failures;
	const char *tag = verify ? _("ERROR") : _("WARNING");
	int reject = verify ? -1 : 0;
	auto *ctx = static_cast<ssl_session_context *>(gnutls_session_get_ptr(session));
	const char *host = ctx ? ctx->hostname : nullptr;

	unsigned status = 0;
	if (gnutls_certificate_verify_peers3(session, host, &status) != 0) {
		if (report)
			vorn_error_printf(_("%s: Certificate verification error\n"), tag);
		return reject;
	}
	if (status) {
		gnutls_datum_t text = {nullptr, 0};
		if (gnutls_certificate_verification_status_print(status, gnutls_certificate_type_get(session), &text,
			    0) == 0) {
			if (report)
				vorn_error_printf("%s: %s\n", tag, reinterpret_cast<const char *>(text.data));
			gnutls_free(text.data);
		}
		return reject;
	}
	if (gnutls_certificate_type_get(session) != GNUTLS_CRT_X509) {
		if (report)
			vorn_error_printf(_("%s: Certificate must be X.509\n"), tag);
		return reject;
	}

	x509_cert leaf;
	if (gnutls_x509_crt_init(&leaf.crt) != 0) {
		leaf.crt = nullptr;
		if (report)
			vorn_error_printf(_("%s: Error initializing X.509 certificate\n"), tag);
		return reject;
	}
	unsigned n = 0;
	const gnutls_datum_t *chain = gnutls_certificate_get_peers(session, &n);
	if (!chain || n == 0) {
		if (report)
			vorn_error_printf(_("%s: No certificate was found!\n"), tag);
		return reject;
	}
	if (int rc = gnutls_x509_crt_import(leaf.crt, &chain[0], GNUTLS_X509_FMT_DER)) {
		if (report)
			vorn_error_printf(_("%s: Failed to parse certificate: %s\n"), tag, gnutls_strerror(rc));
		return reject;
	}
	if ((c.flags & tls_verify_host) && (!host || !gnutls_x509_crt_check_hostname(leaf.crt, host)))
		return reject;
	// Stapled OCSP answers, OCSP requests and public-key pins are checked here once
	// the OCSP and pinning stores are wired in.
	return 0;
}

} // namespace vorn::detail
