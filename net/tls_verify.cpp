// The certificate verification hook of the TLS credentials, and the same steps run
// after a resumed handshake (which calls no hook): GnuTLS's peer verification of
// the chain against the loaded trust and the connection's host name, the X.509 and
// host-name requirements, the stapled OCSP answer, OCSP requests for the
// certificates of the verified chain that the OCSP cache does not know (an HTTP POST
// to the responder), and the public-key pins of that chain. A chain that fails is
// rejected (the handshake then ends with a certificate error) while peer
// verification is on.
#include "http/internal.h"
#include "net/tls.h"

#include <gnutls/crypto.h>
#include <gnutls/abstract.h>
#include <gnutls/ocsp.h>
#include <gnutls/x509.h>

#include <cstring>
#include <ctime>
#include <mutex>

using namespace vorn::detail;

namespace {

constexpr int64_t ocsp_entry_lifetime = 3600;     // every cache entry we write lives one hour
constexpr size_t ocsp_nonce_bytes = 23;
constexpr int64_t ocsp_max_age_no_update = 259200; // 3 days for answers without next-update
// A responder that does not answer must not hold a handshake: the OCSP connection's
// connect and read waits are bounded by this when the TCP defaults set none.
constexpr int ocsp_io_bound_ms = 5000;
// OCSP requests started from inside an OCSP request's own handshake (an https
// responder) are not made: each level would open one more connection.
constexpr int max_ocsp_nesting = 1;

// GnuTLS ends the entries with "not available"; this only guards the loop.
constexpr unsigned max_aia_entries = 1024;

thread_local int ocsp_depth;

struct x509_cert {
	gnutls_x509_crt_t crt = nullptr;
	x509_cert() = default;
	x509_cert(const x509_cert &) = delete;
	x509_cert &operator=(const x509_cert &) = delete;
	~x509_cert() { reset(); }
	void reset()
	{
		if (crt)
			gnutls_x509_crt_deinit(crt);
		crt = nullptr;
	}
	// 0, or the GnuTLS error of making or importing the certificate.
	int import(const gnutls_datum_t &der)
	{
		reset();
		if (int rc = gnutls_x509_crt_init(&crt)) {
			crt = nullptr;
			return rc;
		}
		if (int rc = gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER)) {
			reset();
			return rc;
		}
		return 0;
	}
	void swap(x509_cert &o) noexcept
	{
		gnutls_x509_crt_t t = crt;
		crt = o.crt;
		o.crt = t;
	}
};

struct gnutls_block {
	gnutls_datum_t d = {nullptr, 0};
	~gnutls_block()
	{
		if (d.data)
			gnutls_free(d.data);
	}
};

vorn_ocsp_db *ocsp_cache(const ssl_config &c)
{
	return static_cast<vorn_ocsp_db *>(c.ocsp_db);
}

int64_t now_seconds()
{
	return static_cast<int64_t>(time(nullptr));
}

// Local time as "%c"; "[error]" when it cannot be converted.
struct time_text {
	char text[64];
	explicit time_text(time_t t)
	{
		struct tm tm;
		if (!localtime_r(&t, &tm) || !strftime(text, sizeof(text), "%c", &tm))
			std::strcpy(text, "[error]");
	}
};

// Records the verdict of a certificate whose fingerprint is known.
void record_fingerprint(const ssl_config &c, const char *fp, bool have_fp, int valid)
{
	if (have_fp && c.ocsp_db)
		vorn_ocsp_db_add_fingerprint(ocsp_cache(c), fp, now_seconds() + ocsp_entry_lifetime, valid);
}

void remove_host(const ssl_config &c, const char *host)
{
	if (host && c.ocsp_db)
		vorn_ocsp_db_add_host(ocsp_cache(c), host, 0);
}

// The responder address of a certificate's authority-information-access extension;
// false when it has none.
bool aia_ocsp_uri(gnutls_x509_crt_t crt, gnutls_datum_t *uri)
{
	for (unsigned seq = 0;; seq++) {
		int rc = gnutls_x509_crt_get_authority_info_access(crt, seq, GNUTLS_IA_OCSP_URI, uri, nullptr);
		if (rc == 0)
			return true;
		if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
			return false;
		// Other access methods at this index: look at the next one.
		if (seq >= max_aia_entries)
			return false;
	}
}

struct ocsp_resp_holder {
	gnutls_ocsp_resp_t r = nullptr;
	~ocsp_resp_holder()
	{
		if (r)
			gnutls_ocsp_resp_deinit(r);
	}
};

void print_verify_status(unsigned v)
{
	static constexpr struct {
		unsigned bit;
		const char *text;
	} bits[] = {
		{GNUTLS_OCSP_VERIFY_SIGNER_NOT_FOUND, ", Signer cert not found"},
		{GNUTLS_OCSP_VERIFY_SIGNER_KEYUSAGE_ERROR, ", Signer cert keyusage error"},
		{GNUTLS_OCSP_VERIFY_UNTRUSTED_SIGNER, ", Signer cert is not trusted"},
		{GNUTLS_OCSP_VERIFY_INSECURE_ALGORITHM, ", Insecure algorithm"},
		{GNUTLS_OCSP_VERIFY_SIGNATURE_FAILURE, ", Signature failure"},
		{GNUTLS_OCSP_VERIFY_CERT_NOT_ACTIVATED, ", Signer cert not yet activated"},
		{GNUTLS_OCSP_VERIFY_CERT_EXPIRED, ", Signer cert expired"},
	};
	vorn_debug_printf("*** Verifying OCSP Response: ");
	vorn_debug_printf("Failure");
	for (const auto &b : bits)
		if (v & b.bit)
			vorn_debug_printf("%s", b.text);
	vorn_debug_printf("\n");
}

} // namespace

namespace vorn::detail {

vorn_ocsp_stats_callback tls_ocsp_stats_fn;
void *tls_ocsp_stats_ctx;

bool ssl_cert_fingerprint(gnutls_x509_crt_t crt, char *fp, size_t fp_size) noexcept
{
	unsigned char digest[64];
	size_t size = sizeof(digest);
	if (int rc = gnutls_x509_crt_get_fingerprint(crt, GNUTLS_DIG_SHA256, digest, &size)) {
		vorn_debug_printf("Failed to get fingerprint: %s\n", gnutls_strerror(rc));
		if (fp_size >= 3)
			std::memcpy(fp, "00", 3);
		return false;
	}
	vorn_memtohex(digest, size, fp, fp_size);
	return true;
}

int check_ocsp_response(const gnutls_datum_t &body, gnutls_x509_crt_t cert, gnutls_x509_crt_t issuer,
	const gnutls_datum_t &nonce) noexcept
{
	const ssl_config &c = tls_config;
	int64_t now = now_seconds();
	ocsp_resp_holder resp;
	if (int rc = gnutls_ocsp_resp_init(&resp.r)) {
		resp.r = nullptr;
		vorn_debug_printf("ocsp_resp_init: %s", gnutls_strerror(rc));
		return -1;
	}
	if (int rc = gnutls_ocsp_resp_import(resp.r, &body)) {
		vorn_debug_printf("importing response: %s", gnutls_strerror(rc));
		return -1;
	}
	if (int rc = gnutls_ocsp_resp_check_crt(resp.r, 0, cert)) {
		if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
			vorn_debug_printf("got OCSP response with no data (ignoring)\n");
		else
			vorn_debug_printf("got OCSP response on an unrelated certificate (ignoring)\n");
		return -1;
	}
	unsigned verify = 0;
	if (int rc = gnutls_ocsp_resp_verify_direct(resp.r, issuer, &verify, 0)) {
		vorn_debug_printf("gnutls_ocsp_resp_verify_direct: %s", gnutls_strerror(rc));
		return -1;
	}
	if (verify) {
		print_verify_status(verify);
		return -1;
	}
	unsigned status = 0;
	time_t this_update = 0, next_update = 0, revocation = 0;
	if (int rc = gnutls_ocsp_resp_get_single(resp.r, 0, nullptr, nullptr, nullptr, nullptr, &status,
		    &this_update, &next_update, &revocation, nullptr)) {
		vorn_debug_printf("reading response: %s", gnutls_strerror(rc));
		return -1;
	}
	if (status == GNUTLS_OCSP_CERT_REVOKED) {
		vorn_debug_printf("*** Certificate was revoked at %s", time_text(revocation).text);
		return 0;
	}
	vorn_debug_printf("*** OCSP issued time: %s\n", time_text(this_update).text);
	vorn_debug_printf("*** OCSP update time  : %s\n", time_text(next_update).text);
	if (next_update == static_cast<time_t>(-1)) {
		if ((c.flags & tls_ocsp_age) && now - this_update > ocsp_max_age_no_update) {
			vorn_debug_printf("*** The OCSP response is old (was issued at: %s) ignoring",
				time_text(this_update).text);
			return -1;
		}
	} else if (next_update < now) {
		vorn_debug_printf("*** The OCSP response was issued at: %s", time_text(this_update).text);
		vorn_debug_printf("    but there is a newer issue at %s", time_text(next_update).text);
		return -1;
	}
	gnutls_block got;
	int rc = gnutls_ocsp_resp_get_nonce(resp.r, nullptr, &got.d);
	if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) {
		vorn_debug_printf("*** The OCSP reply did not include the requested nonce.\n");
	} else if (rc) {
		vorn_debug_printf("could not read response's nonce: %s\n", gnutls_strerror(rc));
		return -1;
	} else if ((c.flags & tls_ocsp_nonce) &&
		   (got.d.size != nonce.size || std::memcmp(got.d.data, nonce.data, nonce.size) != 0)) {
		vorn_debug_printf("nonce in the response doesn't match\n");
		return -1;
	}
	// "unknown" says the responder knows nothing about the certificate: no
	// statement that it is good, so the answer is not used.
	if (status != GNUTLS_OCSP_CERT_GOOD) {
		vorn_debug_printf("*** OCSP responder does not know the certificate (status %u) ignoring\n", status);
		return -1;
	}
	vorn_debug_printf("OCSP server flags certificate not revoked as of %s", time_text(this_update).text);
	return 1;
}

namespace {

constexpr int ocsp_no_contact = -2;

// An answer with its signer certificates is a few KB; a responder must not make us
// hold more.
constexpr size_t max_ocsp_response_bytes = 256 * 1024;

struct ocsp_sink {
	vorn_http_connection *conn;
	bool too_big;
};

int collect_ocsp_body(vorn_http_response *resp, void *user_data, const char *data, size_t length)
{
	auto *sink = static_cast<ocsp_sink *>(user_data);
	if (sink->too_big)
		return 0;
	size_t have = resp->body ? resp->body->length : 0;
	if (length > max_ocsp_response_bytes - have) {
		sink->too_big = true;
		vorn_http_abort_connection(sink->conn);
		return 0;
	}
	if (!resp->body && !(resp->body = vorn_buffer_alloc(4096)))
		return 0;
	vorn_buffer_memcat(resp->body, data, length);
	return 0;
}

// Sends the DER request to the responder and takes the answer's body; ocsp_no_contact
// when the exchange did not happen, -1 when no body came back.
int post_ocsp_request(const vorn_iri *iri, const gnutls_datum_t &der, vorn_buffer **body)
{
	vorn_http_request *req = vorn_http_create_request(iri, "POST");
	if (!req)
		return ocsp_no_contact;
	vorn_http_add_header(req, "Accept-Encoding", "identity");
	vorn_http_add_header(req, "Accept", "*/*");
	vorn_http_add_header(req, "Connection", "close");

	vorn_http_connection *conn = nullptr;
	int result = ocsp_no_contact;
	if (http_open_bounded(&conn, iri, ocsp_io_bound_ms) == 0) {
		char *copy = static_cast<char *>(vorn_malloc_fn(der.size ? der.size : 1));
		if (copy) {
			std::memcpy(copy, der.data, der.size);
			vorn_http_request_set_body(req, "application/ocsp-request", copy, der.size);
			req->flags |= VORN_HTTP_REQUEST_DEBUG_SKIP_BODY;
			ocsp_sink sink = {conn, false};
			vorn_http_request_set_body_cb(req, collect_ocsp_body, &sink);
			if (vorn_http_send_request(conn, req) == 0) {
				if (vorn_http_response *resp = vorn_http_get_response(conn)) {
					*body = resp->body;
					resp->body = nullptr;
					vorn_http_free_response(&resp);
					result = *body ? 0 : -1;
				}
			}
			if (sink.too_big || (*body && ((*body)->flags & VORN_BUFFER_ERROR))) {
				vorn_debug_printf("OCSP response longer than %zu bytes or not stored (ignoring)\n",
					max_ocsp_response_bytes);
				vorn_buffer_free(body);
				result = -1;
			}
		}
		vorn_http_close(&conn);
	}
	vorn_http_free_request(&req);
	return result;
}

// One OCSP exchange about cert (issued by issuer): 1 valid, 0 revoked, -1 not usable,
// ocsp_no_contact when no answer could be had.
int ask_ocsp(const ssl_config &c, gnutls_x509_crt_t cert, gnutls_x509_crt_t issuer)
{
	unsigned char nonce_bytes[ocsp_nonce_bytes];
	if (int rc = gnutls_rnd(GNUTLS_RND_NONCE, nonce_bytes, sizeof(nonce_bytes))) {
		vorn_debug_printf("gnutls_rnd: %s", gnutls_strerror(rc));
		return -1;
	}
	gnutls_datum_t nonce = {nonce_bytes, sizeof(nonce_bytes)};

	owned<char> url;
	if (c.ocsp_url && *c.ocsp_url) {
		url.reset(vorn_strdup(c.ocsp_url));
	} else {
		gnutls_datum_t uri = {nullptr, 0};
		if (!aia_ocsp_uri(cert, &uri) && !aia_ocsp_uri(issuer, &uri)) {
			vorn_debug_printf("Cannot find URL from issuer: %s\n",
				gnutls_strerror(GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE));
			return ocsp_no_contact;
		}
		url.reset(vorn_strmemdup(uri.data, uri.size));
		gnutls_free(uri.data);
	}
	if (!url)
		return ocsp_no_contact;
	vorn_iri *iri = vorn_iri_parse(url.get(), nullptr);
	if (!iri)
		return ocsp_no_contact;

	gnutls_block der;
	{
		gnutls_ocsp_req_t req = nullptr;
		int rc = gnutls_ocsp_req_init(&req);
		if (rc) {
			vorn_debug_printf("ocsp_req_init: %s", gnutls_strerror(rc));
			vorn_iri_free(&iri);
			return ocsp_no_contact;
		}
		const char *step = nullptr;
		if ((rc = gnutls_ocsp_req_add_cert(req, GNUTLS_DIG_SHA1, issuer, cert)))
			step = "ocsp_req_add_cert: %s";
		else if ((rc = gnutls_ocsp_req_set_nonce(req, 0, &nonce)))
			step = "ocsp_req_set_nonce: %s";
		else if ((rc = gnutls_ocsp_req_export(req, &der.d)))
			step = "ocsp_req_export: %s";
		gnutls_ocsp_req_deinit(req);
		if (step) {
			vorn_debug_printf(step, gnutls_strerror(rc));
			vorn_iri_free(&iri);
			return ocsp_no_contact;
		}
	}

	vorn_buffer *body = nullptr;
	ocsp_depth++;
	int rc = post_ocsp_request(iri, der.d, &body);
	ocsp_depth--;
	vorn_iri_free(&iri);
	if (rc == ocsp_no_contact)
		return ocsp_no_contact;
	if (!body) {
		vorn_debug_printf("Missing response from OCSP server\n");
		return -1;
	}
	gnutls_datum_t data = {reinterpret_cast<unsigned char *>(body->data), static_cast<unsigned>(body->length)};
	int result = check_ocsp_response(data, cert, issuer, nonce);
	vorn_buffer_free(&body);
	return result;
}

// Whether issuer signed cert depends on the two certificates' bytes alone (no time,
// no trust list), and a server sends the same chain on every connection: pairs that
// passed are remembered by the SHA-256 digests of both DER forms, so the signature
// of a known pair is not checked again. Only passes are kept; a pair that is not
// found is checked in full.
constexpr size_t sha256_bytes = 32;
constexpr size_t signed_pairs_kept = 16; // a few servers' chains; the oldest pair makes room

struct signed_pair {
	unsigned char cert[sha256_bytes];
	unsigned char issuer[sha256_bytes];
};

struct signed_pair_table {
	std::mutex lock;
	signed_pair pairs[signed_pairs_kept];
	size_t used = 0;
	size_t next = 0; // the slot the next pass is written to: the oldest once the table is full
};

signed_pair_table signed_pairs;

bool pair_digest(const gnutls_datum_t &cert_der, const gnutls_datum_t &issuer_der, signed_pair *pair)
{
	return gnutls_hash_fast(GNUTLS_DIG_SHA256, cert_der.data, cert_der.size, pair->cert) == 0 &&
		gnutls_hash_fast(GNUTLS_DIG_SHA256, issuer_der.data, issuer_der.size, pair->issuer) == 0;
}

bool pair_known(const signed_pair &pair)
{
	std::lock_guard<std::mutex> guard(signed_pairs.lock);
	for (size_t i = 0; i < signed_pairs.used; i++)
		if (std::memcmp(&signed_pairs.pairs[i], &pair, sizeof pair) == 0)
			return true;
	return false;
}

void remember_pair(const signed_pair &pair)
{
	std::lock_guard<std::mutex> guard(signed_pairs.lock);
	for (size_t i = 0; i < signed_pairs.used; i++)
		if (std::memcmp(&signed_pairs.pairs[i], &pair, sizeof pair) == 0)
			return; // another connection got there first
	signed_pairs.pairs[signed_pairs.next] = pair;
	signed_pairs.next = (signed_pairs.next + 1) % signed_pairs_kept;
	if (signed_pairs.used < signed_pairs_kept)
		signed_pairs.used++;
}

// Whether issuer signed cert: the names chain and the signature checks out with
// the issuer's key (time and trust are the peer verification's business).
bool issued_by(gnutls_x509_crt_t cert, const gnutls_datum_t &cert_der, gnutls_x509_crt_t issuer,
	const gnutls_datum_t &issuer_der)
{
	signed_pair pair;
	bool have_digest = pair_digest(cert_der, issuer_der, &pair);
	if (have_digest && pair_known(pair))
		return true;
	if (!gnutls_x509_crt_check_issuer(cert, issuer))
		return false;
	unsigned status = 0;
	unsigned flags = GNUTLS_VERIFY_DISABLE_TIME_CHECKS | GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS;
	if (gnutls_x509_crt_verify(cert, &issuer, 1, flags, &status) != 0 || status != 0)
		return false;
	if (have_digest)
		remember_pair(pair);
	return true;
}

// Folds one certificate's pin result into the chain's: a match wins, then an error,
// then a mismatch.
int merge_pin_result(int chain, int one)
{
	static constexpr int rank[] = {0, 3, 1, 2}; // by hpkp_result: none, match, mismatch, error
	return rank[one] > rank[chain] ? one : chain;
}

// GnuTLS verifies no chain deeper than this by default, so a chain that passed its
// verification is never cut here.
constexpr unsigned max_chain_certs = 16;

// One run of the verification, handed from step to step.
struct verification {
	explicit verification(gnutls_session_t s) noexcept
		: session(s), c(tls_config), ctx(static_cast<ssl_session_context *>(gnutls_session_get_ptr(s)))
	{
		verify = c.flags & tls_verify_peer;
		report = c.flags & tls_report_failures;
		tag = verify ? _("ERROR") : _("WARNING");
		host = ctx ? ctx->hostname : nullptr;
		ctx_flags = ctx ? ctx->flags : 0;
	}
	verification(const verification &) = delete;
	verification &operator=(const verification &) = delete;

	gnutls_session_t session;
	const ssl_config &c;
	ssl_session_context *ctx;
	const char *host;
	const char *tag;
	bool verify, report;
	uint8_t ctx_flags;
	const gnutls_datum_t *sent = nullptr; // the certificates the server sent, leaf first
	unsigned nsent = 0;
	// The verified chain: the leaf, then each certificate sent that signed the one
	// before it. Certificates after the first that does not are no part of the path
	// to the trust anchor, however they got there, and count for nothing.
	x509_cert chain[max_chain_certs];
	unsigned len = 0;
	int nvalid = 0, nrevoked = 0, nignored = 0;
	bool leaf_settled = false; // the stapled answer decided the leaf's OCSP state
	int result = 0;            // -1 once a revocation or a pin mismatch is found
};

// GnuTLS's verification of the chain against the trust and the host name, then the
// leaf's own requirements. false rejects the chain.
bool check_chain_and_host(verification &v)
{
	unsigned status = 0;
	if (gnutls_certificate_verify_peers3(v.session, v.host, &status) != 0) {
		if (v.report)
			vorn_error_printf(_("%s: Certificate verification error\n"), v.tag);
		return false;
	}
	v.sent = gnutls_certificate_get_peers(v.session, &v.nsent);
	if (!v.sent)
		v.nsent = 0;
	if ((status & GNUTLS_CERT_REVOKED) && v.c.ocsp_db) {
		remove_host(v.c, v.host);
		if ((v.ctx_flags & tls_ctx_stapling_requested) && v.nsent) {
			x509_cert leaf;
			char fp[129];
			if (leaf.import(v.sent[0]) == 0)
				record_fingerprint(v.c, fp, ssl_cert_fingerprint(leaf.crt, fp, sizeof(fp)), 0);
		}
	}
	if (status) {
		gnutls_datum_t text = {nullptr, 0};
		if (gnutls_certificate_verification_status_print(status, gnutls_certificate_type_get(v.session), &text,
			    0) == 0) {
			if (v.report)
				vorn_error_printf("%s: %s\n", v.tag, reinterpret_cast<const char *>(text.data));
			gnutls_free(text.data);
		}
		return false;
	}
	if (gnutls_certificate_type_get(v.session) != GNUTLS_CRT_X509) {
		if (v.report)
			vorn_error_printf(_("%s: Certificate must be X.509\n"), v.tag);
		return false;
	}

	x509_cert &leaf = v.chain[0];
	if (gnutls_x509_crt_init(&leaf.crt) != 0) {
		leaf.crt = nullptr;
		if (v.report)
			vorn_error_printf(_("%s: Error initializing X.509 certificate\n"), v.tag);
		return false;
	}
	if (v.nsent == 0) {
		if (v.report)
			vorn_error_printf(_("%s: No certificate was found!\n"), v.tag);
		return false;
	}
	if (int rc = gnutls_x509_crt_import(leaf.crt, &v.sent[0], GNUTLS_X509_FMT_DER)) {
		if (v.report)
			vorn_error_printf(_("%s: Failed to parse certificate: %s\n"), v.tag, gnutls_strerror(rc));
		return false;
	}
	v.len = 1;
	if (v.c.flags & tls_verify_host) {
		if (!v.host) {
			if (v.report)
				vorn_error_printf(_("%s: No host name to check the certificate against\n"), v.tag);
			return false;
		}
		if (!gnutls_x509_crt_check_hostname(leaf.crt, v.host)) {
			if (v.report)
				vorn_error_printf(_("%s: The certificate does not match the host name '%s'\n"), v.tag,
					v.host);
			return false;
		}
	}
	return true;
}

// Parses the rest of the verified chain after the leaf.
void collect_verified_chain(verification &v)
{
	for (unsigned i = 1; i < v.nsent && v.len < max_chain_certs; i++) {
		x509_cert &cert = v.chain[v.len];
		if (int rc = cert.import(v.sent[i])) {
			if (v.report)
				vorn_error_printf(_("%s: Failed to parse certificate[%u]: %s\n"), v.tag, i, gnutls_strerror(rc));
			return;
		}
		// chain[j] holds sent[j] for every j below len, which equals i here.
		if (!issued_by(v.chain[v.len - 1].crt, v.sent[i - 1], cert.crt, v.sent[i])) {
			cert.reset();
			return;
		}
		v.len++;
	}
}

// Whether the stapled answer, which GnuTLS found to be in order, says the leaf is
// good: GnuTLS passes "unknown" as well, which is no statement about the leaf.
bool stapled_answer_is_good(gnutls_session_t session, gnutls_x509_crt_t leaf)
{
	gnutls_datum_t raw = {nullptr, 0}; // the session's own
	if (gnutls_ocsp_status_request_get(session, &raw) != 0)
		return false;
	ocsp_resp_holder resp;
	if (gnutls_ocsp_resp_init(&resp.r) != 0) {
		resp.r = nullptr;
		return false;
	}
	unsigned status = 0;
	return gnutls_ocsp_resp_import(resp.r, &raw) == 0 && gnutls_ocsp_resp_check_crt(resp.r, 0, leaf) == 0 &&
		gnutls_ocsp_resp_get_single(resp.r, 0, nullptr, nullptr, nullptr, nullptr, &status, nullptr, nullptr,
			nullptr, nullptr) == 0 &&
		status == GNUTLS_OCSP_CERT_GOOD;
}

// The OCSP answer the server stapled to a full handshake.
void check_stapled_answer(verification &v)
{
	if (!(v.c.flags & tls_stapling))
		return;
	if (v.ctx_flags & tls_ctx_host_valid) {
		vorn_debug_printf("OCSP: Host '%s' is valid (from cache)\n", v.host);
		return;
	}
	if (!(v.ctx_flags & tls_ctx_stapling_requested))
		return;
	if (gnutls_ocsp_status_request_is_checked(v.session, 0)) {
		if (!stapled_answer_is_good(v.session, v.chain[0].crt)) {
			// As an answer of the responders: ignored, and the leaf is asked about
			// or left unverified as the settings say.
			vorn_debug_printf("The stapled OCSP answer does not say the certificate is good (ignoring)\n");
			return;
		}
		vorn_debug_printf("Server certificate is valid regarding OCSP stapling\n");
		char fp[129];
		if (v.c.ocsp_db)
			record_fingerprint(v.c, fp, ssl_cert_fingerprint(v.chain[0].crt, fp, sizeof(fp)), 1);
		v.leaf_settled = true;
		v.nvalid = 1;
	} else if (gnutls_ocsp_status_request_is_checked(v.session, GNUTLS_OCSP_SR_IS_AVAIL)) {
		if (v.report)
			vorn_error_printf(_("WARNING: The certificate's (stapled) OCSP status is invalid\n"));
		v.leaf_settled = true;
	} else if (!(v.c.flags & tls_ocsp_check)) {
		vorn_debug_printf("OCSP stapling is not supported by '%s'\n", v.host);
	} else if (v.report) {
		vorn_error_printf(
			_("WARNING: OCSP stapling is not supported by '%s', but OCSP validation has been requested.\n"),
			v.host);
		vorn_error_printf(
			_("WARNING: This implies a privacy leak: the client sends the certificate serial ID over HTTP to the CA.\n"));
	}
}

// The public-key pins of the host, checked on each certificate of the verified chain:
// one that does not mismatch passes the chain.
void check_pins(verification &v)
{
	if (!v.c.pin_db || !v.host)
		return;
	// Host names compare in any case; pins are kept under lower-case names.
	owned<char> host(vorn_strtolower(vorn_strdup(v.host)));
	bool passed = false;
	int chain_hpkp = -1;
	if (host) {
		for (unsigned i = 0; i < v.len; i++) {
			if (ssl_check_pinning(v.chain[i].crt, host.get(), v.session) == 0)
				passed = true;
			if (v.ctx)
				chain_hpkp = chain_hpkp < 0 ? v.ctx->hpkp_result : merge_pin_result(chain_hpkp, v.ctx->hpkp_result);
		}
	} else {
		vorn_debug_printf("Error while checking pubkey pinning\n");
		chain_hpkp = 3;
	}
	if (v.ctx && chain_hpkp >= 0)
		v.ctx->hpkp_result = chain_hpkp;
	if (!passed) {
		if (v.report)
			vorn_error_printf(_("%s: Pubkey pinning mismatch!\n"), v.tag);
		v.result = -1;
	}
}

// Counts one certificate's OCSP outcome and records it in the cache.
void count_ocsp_outcome(verification &v, unsigned i, const char *fp, bool have_fp, int outcome)
{
	if (outcome == ocsp_no_contact) {
		vorn_debug_printf("Cannot contact OCSP server\n");
		outcome = -1;
	}
	vorn_debug_printf("check_ocsp_response() returned %d\n", outcome);
	if (outcome == 1) {
		vorn_debug_printf("Certificate[%u] of '%s' is valid (via OCSP)\n", i, v.host);
		record_fingerprint(v.c, fp, have_fp, 1);
		v.nvalid++;
	} else if (outcome == 0) {
		vorn_debug_printf("%s: Certificate[%u] of '%s' has been revoked (via OCSP)\n", v.tag, i, v.host);
		record_fingerprint(v.c, fp, have_fp, 0);
		v.nrevoked++;
	} else {
		vorn_debug_printf("WARNING: OCSP response not available or ignored\n");
		v.nignored++;
	}
}

// The OCSP state of each certificate of the verified chain, from the cache or a
// responder; the leaf is skipped when its stapled answer settled it.
void check_ocsp_along_chain(verification &v)
{
	if (!(v.c.flags & tls_ocsp_check))
		return;
	for (unsigned i = 0; i < v.len; i++) {
		if (i == 0 && v.leaf_settled)
			continue;
		gnutls_x509_crt_t cert = v.chain[i].crt;
		char fp[129];
		bool have_fp = ssl_cert_fingerprint(cert, fp, sizeof(fp));
		int revoked = 0;
		if (have_fp && v.c.ocsp_db && vorn_ocsp_fingerprint_in_cache(ocsp_cache(v.c), fp, &revoked)) {
			if (revoked) {
				vorn_debug_printf("Certificate[%u] of '%s' has been revoked (cached)\n", i, v.host);
				v.nrevoked++;
			} else {
				vorn_debug_printf("Certificate[%u] of '%s' is valid (cached)\n", i, v.host);
				v.nvalid++;
			}
			continue;
		}
		// The issuer: from the trust list, else the next certificate of the chain,
		// which signed this one.
		gnutls_x509_crt_t issuer = nullptr;
		int rc = gnutls_certificate_get_issuer(tls_credentials(), cert, &issuer, 0);
		if (rc != 0 || !issuer) {
			if (i + 1 >= v.len) {
				vorn_debug_printf("Cannot find issuer: %s\n", gnutls_strerror(rc));
				continue;
			}
			issuer = v.chain[i + 1].crt;
		}
		int outcome;
		if (ocsp_depth >= max_ocsp_nesting) {
			vorn_debug_printf("OCSP request skipped inside an OCSP request's own connection\n");
			outcome = -1;
		} else {
			outcome = ask_ocsp(v.c, cert, issuer);
		}
		count_ocsp_outcome(v, i, fp, have_fp, outcome);
	}
}

// The statistics callback and the host's entry in the OCSP cache.
void record_ocsp_verdict(verification &v)
{
	if ((v.c.flags & tls_ocsp_check) && tls_ocsp_stats_fn) {
		vorn_ocsp_stats_record stats = {v.host, v.nvalid, v.nrevoked, v.nignored,
			(v.ctx_flags & tls_ctx_stapling_requested) ? 1 : 0};
		tls_ocsp_stats_fn(&stats, tls_ocsp_stats_ctx);
	}
	if (!(v.c.flags & (tls_stapling | tls_ocsp_check)))
		return;
	if (v.nvalid == static_cast<int>(v.len)) {
		if (v.host && v.c.ocsp_db)
			vorn_ocsp_db_add_host(ocsp_cache(v.c), v.host, now_seconds() + ocsp_entry_lifetime);
	} else if (v.nrevoked > 0) {
		remove_host(v.c, v.host);
		v.result = -1;
	}
}

// The steps of the verification; the stapled answer only exists in a full handshake.
int run_verification(gnutls_session_t session, bool full_handshake) noexcept
{
	verification v(session);
	if (v.ctx)
		v.ctx->flags = static_cast<uint8_t>((v.ctx->flags | tls_ctx_verify_ran) & ~tls_ctx_verified);
	bool passed = check_chain_and_host(v);
	if (passed) {
		collect_verified_chain(v);
		if (full_handshake)
			check_stapled_answer(v);
		check_pins(v);
		check_ocsp_along_chain(v);
		record_ocsp_verdict(v);
		passed = v.result == 0;
	}
	// Only a chain that was checked and passed may be resumed later without a
	// handshake of its own.
	if (passed && v.verify && v.ctx)
		v.ctx->flags |= tls_ctx_verified;
	return v.verify && !passed ? -1 : 0;
}

} // namespace

int ssl_check_pinning(gnutls_x509_crt_t crt, const char *host, gnutls_session_t session) noexcept
{
	const ssl_config &c = tls_config;
	if (!c.pin_db || !host)
		return 0;
	auto *ctx = static_cast<ssl_session_context *>(gnutls_session_get_ptr(session));

	gnutls_pubkey_t key = nullptr;
	gnutls_block der;
	bool exported = false;
	if (int rc = gnutls_pubkey_init(&key)) {
		key = nullptr;
		vorn_error_printf(_("Failed to import pubkey: %s\n"), gnutls_strerror(rc));
	} else if (int rc2 = gnutls_pubkey_import_x509(key, crt, 0)) {
		vorn_error_printf(_("Failed to import pubkey: %s\n"), gnutls_strerror(rc2));
	} else if (int rc3 = gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &der.d)) {
		vorn_error_printf(_("Failed to export pubkey: %s\n"), gnutls_strerror(rc3));
	} else {
		exported = true;
	}
	if (key)
		gnutls_pubkey_deinit(key);

	// A key we cannot read matches no pin: asked with no key, a host without pins
	// still passes and a pinned host mismatches.
	static const unsigned char no_key[1] = {0};
	auto *db = static_cast<const vorn_hpkp_db *>(c.pin_db);
	int r = exported ? vorn_hpkp_db_check_pubkey(db, host, der.d.data, der.d.size)
			 : vorn_hpkp_db_check_pubkey(db, host, no_key, 0);
	if (!exported && r == 1)
		r = -2;
	int result = 0;
	int hpkp = 0;
	switch (r) {
	case -2:
		hpkp = 2;
		result = -1;
		break;
	case 0:
		vorn_debug_printf("host has no pubkey pinnings stored in hpkp db\n");
		hpkp = 0;
		break;
	case 1:
		vorn_debug_printf("pubkey is matching a pinning\n");
		hpkp = 1;
		break;
	default:
		// The host has pins but the key could not be checked against them (no
		// memory): that is no pass.
		vorn_debug_printf("Error while checking pubkey pinning\n");
		hpkp = 3;
		result = -1;
		break;
	}
	if (ctx)
		ctx->hpkp_result = hpkp;
	return result;
}

void ssl_forget_signed_pairs() noexcept
{
	std::lock_guard<std::mutex> guard(signed_pairs.lock);
	signed_pairs.used = 0;
	signed_pairs.next = 0;
}

int ssl_verify_certificate(gnutls_session_t session) noexcept
{
	return run_verification(session, true);
}

int ssl_verify_resumed(gnutls_session_t session) noexcept
{
	return run_verification(session, false);
}

} // namespace vorn::detail
