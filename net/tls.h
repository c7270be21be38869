// What the TLS modules share: the process-wide settings record and GnuTLS state of
// the set-up, the per-connection context, and the certificate verification hook.
#ifndef VORN_NET_TLS_H
#define VORN_NET_TLS_H

#include "core/internal.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace vorn::detail {

// Bits of ssl_config::flags.
constexpr uint8_t tls_verify_peer = 0x01;
constexpr uint8_t tls_report_failures = 0x02;
constexpr uint8_t tls_verify_host = 0x04;
constexpr uint8_t tls_show_info = 0x08;
constexpr uint8_t tls_ocsp_check = 0x10;
constexpr uint8_t tls_ocsp_age = 0x20;
constexpr uint8_t tls_stapling = 0x40;
constexpr uint8_t tls_ocsp_nonce = 0x80;

// The settings, read without a lock by every open and verification. Texts and
// objects are the application's, kept by pointer.
struct ssl_config {
	const char *protocol;
	const char *ca_dir;
	const char *ca_file;
	const char *client_cert;
	const char *client_key;
	const char *crl_file;
	const char *ocsp_url;
	const char *alpn;
	void *ocsp_db;              // vorn_ocsp_db
	vorn_tls_session_db *session_db;
	void *pin_db;               // vorn_hpkp_db
	uint8_t ca_format;
	uint8_t cert_format;
	uint8_t key_format;
	uint8_t flags;
	uint8_t reserved_24;
};

extern ssl_config tls_config;

// The GnuTLS state made by the set-up; NULL while the module is not initialised.
gnutls_certificate_credentials_t tls_credentials() noexcept;
gnutls_priority_t tls_priority_cache() noexcept;
bool tls_initialised() noexcept;

// The priority string for a protocol setting (NULL too); with *use_default set it
// is to be appended to GnuTLS's own defaults.
const char *tls_priority_string(const char *protocol, bool *use_default) noexcept;

// Bits of ssl_session_context::flags.
constexpr uint8_t tls_ctx_stapling_requested = 0x01;
constexpr uint8_t tls_ctx_host_valid = 0x02;
constexpr uint8_t tls_ctx_save_delayed = 0x04;
constexpr uint8_t tls_ctx_verify_ran = 0x08;  // the verification ran in this handshake
constexpr uint8_t tls_ctx_verified = 0x10;    // ... with peer verification on, and passed
// The peer ended its side with close_notify: a read's 0 is the end of the stream.
constexpr uint8_t tls_ctx_peer_closed = 0x20;

// One per TLS connection, the GnuTLS session's user pointer.
struct ssl_session_context {
	char *hostname;   // owned; NULL when the record has no TLS host name
	int hpkp_result;  // 0 no pins, 1 match, 2 mismatch, 3 error
	uint8_t flags;
};

// The hook registered with the credentials: 0 accepts the chain, -1 rejects it.
int ssl_verify_certificate(gnutls_session_t session) noexcept;

// The hook's checks for a handshake that did not call it (GnuTLS calls none when it
// resumes a session), on the certificates the session kept; 0 accepts, -1 rejects.
int ssl_verify_resumed(gnutls_session_t session) noexcept;

// Forgets the certificate pairs whose signatures passed, so that checks after a new
// set-up run under its GnuTLS state.
void ssl_forget_signed_pairs() noexcept;

// The pin check of one chain certificate: -1 on a pin mismatch or when a pinned
// host's key could not be checked, else 0; writes the context's
// hpkp_result.
int ssl_check_pinning(gnutls_x509_crt_t crt, const char *host, gnutls_session_t session) noexcept;

// The lower-case hex SHA-256 fingerprint of the DER certificate into fp (129 bytes);
// false (and "00") when it cannot be computed.
bool ssl_cert_fingerprint(gnutls_x509_crt_t crt, char *fp, size_t fp_size) noexcept;

// One OCSP answer about cert: 1 valid, 0 revoked, -1 not usable.
int check_ocsp_response(const gnutls_datum_t &body, gnutls_x509_crt_t cert, gnutls_x509_crt_t issuer,
	const gnutls_datum_t &nonce) noexcept;

// The OCSP statistics callback, for the verification.
extern vorn_ocsp_stats_callback tls_ocsp_stats_fn;
extern void *tls_ocsp_stats_ctx;

} // namespace vorn::detail

#endif
