// TLS settings and the one-time GnuTLS set-up: credentials with trust, CRL, client
// certificate and key and the verification hook, and the priority cache.
#include "net/tls.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace vorn::detail {

// Defaults in force until the application changes them through the vorn_ssl_set_config functions.
// The file names, formats and CRL are read by vorn_ssl_init, so a change after the set-up counts
// only from the next deinit and init. The ALPN list and the session and OCSP databases are read by
// each open and count at once. The flags start as 0x01 | 0x02 | 0x04 | 0x40 = 0x47.
ssl_config tls_config = {
	.protocol = "AUTO",
	.ca_dir = "system",
	.ca_file = "system",
	.client_cert = nullptr,
	.client_key = nullptr,
	.crl_file = nullptr,
	.ocsp_url = nullptr,
	.alpn = nullptr,
	.ocsp_db = nullptr,
	.session_db = nullptr,
	.pin_db = nullptr,
	.ca_format = VORN_TLS_FORMAT_PEM,
	.cert_format = VORN_TLS_FORMAT_PEM,
	.key_format = VORN_TLS_FORMAT_PEM,
	.flags = tls_verify_peer | tls_report_failures | tls_verify_host | tls_stapling,
	.reserved_24 = 0,
};

} // namespace vorn::detail

using namespace vorn::detail;

namespace {

// The state of the one set-up. It is a zero-initialised static, so the mutex, credentials and
// priority cache start out empty, and the checks for "not made yet" rely on that.
struct tls_module {
	// Serialises vorn_ssl_init and vorn_ssl_deinit; the accessors used by an open do not take it.
	vorn_thread_mutex mutex;
	// Read without the mutex by every open: set last (release) so that an open that
	// sees it also sees the credentials and priorities.
	std::atomic<int> initialised;
	gnutls_certificate_credentials_t credentials;
	gnutls_priority_t priority_cache;
};

tls_module tls;

void ssl_exit_cleanup()
{
	if (tls.mutex)
		vorn_thread_mutex_destroy(&tls.mutex);
}

// Runs at load time, and again from init and deinit in case another constructor calls those first.
// The test of the mutex makes repeats harmless, so the exit handler is registered once.
__attribute__((constructor)) void ssl_global_init()
{
	if (!tls.mutex && vorn_thread_mutex_init(&tls.mutex) == 0)
		std::atexit(ssl_exit_cleanup);
}

// Whatever is not the DER constant counts as PEM, so an unknown format number falls back to PEM.
gnutls_x509_crt_fmt_t gnutls_format(uint8_t format)
{
	// Our numbering is the other way round from GnuTLS's.
	return format == VORN_TLS_FORMAT_DER ? GNUTLS_X509_FMT_DER : GNUTLS_X509_FMT_PEM;
}

void set_flag(uint8_t bit, bool on)
{
	// The complement is computed as an int and must be narrowed again. Clearing tls_verify_host
	// (0x04) gives the mask 0xFB, which turns the default 0x47 into 0x43 and leaves the other bits
	// alone.
	if (on)
		tls_config.flags |= bit;
	else
		tls_config.flags &= static_cast<uint8_t>(~bit);
}

// GnuTLS's defaults still offer TLS 1.0 and 1.1, which RFC 8996 retires: the
// default setting takes them without those. The settings that name a version keep it.
constexpr char auto_priority_floor[] = "-VERS-SSL3.0:-VERS-TLS1.0:-VERS-TLS1.1";

bool has_pem_suffix(const char *name)
{
	size_t n = std::strlen(name);
	// The length test keeps the pointer from going before the start of a short name. For "a.PEM" n
	// is 5, and the comparison starts at index 1, ignoring case.
	return n >= 4 && vorn_strcasecmp_ascii(name + n - 4, ".pem") == 0;
}

// Loads every regular *.pem file of the directory; the count of certificates added.
int load_ca_dir(const char *dir)
{
	int loaded = 0;
	DIR *d = opendir(dir);
	if (!d) {
		vorn_error_printf(_("Failed to opendir %s\n"), dir);
		return 0;
	}
	while (dirent *e = readdir(d)) {
		if (!has_pem_suffix(e->d_name))
			continue;
		// Each path belongs to one pass of the loop and is freed at its end, on the continue
		// branches too.
		owned<char> path(vorn_aprintf("%s/%s", dir, e->d_name));
		if (!path) {
			vorn_error_printf(_("Failed to allocate file name for cert '%s/%s'\n"), dir, e->d_name);
			continue;
		}
		struct stat st;
		// stat follows symbolic links, so a link to a regular file is loaded as well, while a
		// directory named like a certificate is skipped.
		if (stat(path.get(), &st) != 0 || !S_ISREG(st.st_mode))
			continue;
		vorn_debug_printf("GnuTLS loading %s\n", path.get());
		int rc = gnutls_certificate_set_x509_trust_file(tls.credentials, path.get(), GNUTLS_X509_FMT_PEM);
		// GnuTLS returns the number of certificates it took from the file, or a negative error.
		// One bad file is only logged and the rest of the directory still counts.
		if (rc > 0)
			loaded += rc;
		else
			vorn_debug_printf("Failed to load cert '%s': (%d)\n", path.get(), rc);
	}
	closedir(d);
	return loaded;
}

// The trust of the CA directory setting; -1 when it is skipped.
int load_directory_trust()
{
	// With peer verification off the directory is not read at all; the CA file in vorn_ssl_init
	// has no such condition.
	if (!tls_config.ca_dir || !*tls_config.ca_dir || !(tls_config.flags & tls_verify_peer))
		return -1;
	if (std::strcmp(tls_config.ca_dir, "system") == 0) {
		int rc = gnutls_certificate_set_x509_system_trust(tls.credentials);
		// An empty system store (0) is accepted as the answer. Only a negative result leads to the
		// default directory, which then replaces "system" in the settings, so a later set-up reads
		// that directory directly.
		if (rc >= 0) {
			if (rc == 0)
				vorn_debug_printf("GnuTLS system certificate store is empty\n");
			return rc;
		}
		vorn_debug_printf("GnuTLS system certificate store error %d\n", rc);
		tls_config.ca_dir = vorn_ssl_default_cert_dir();
	}
	return load_ca_dir(tls_config.ca_dir);
}

void load_client_key()
{
	ssl_config &c = tls_config;
	if (!c.client_cert && !c.client_key)
		return;
	// Certificate and key may share one file: when just one of the two is set, it stands for both
	// and brings its format along. The settings themselves are changed, so both names stay set for
	// a later set-up.
	if (!c.client_key) {
		c.client_key = c.client_cert;
		c.key_format = c.cert_format;
	} else if (!c.client_cert) {
		c.client_cert = c.client_key;
		c.cert_format = c.key_format;
	}
	if (c.cert_format != c.key_format)
		vorn_error_printf(_("GnuTLS requires the key and the cert to be of the same type.\n"));
	// GnuTLS takes a single format for both files, here the key's. A failure is reported but does
	// not stop the set-up.
	if (gnutls_certificate_set_x509_key_file(tls.credentials, c.client_cert, c.client_key,
		    gnutls_format(c.key_format)))
		vorn_error_printf(_("No certificates or keys were found\n"));
}

} // namespace

namespace vorn::detail {

const char *tls_priority_string(const char *protocol, bool *use_default) noexcept
{
	*use_default = false;
	if (!protocol) {
		*use_default = true;
		return auto_priority_floor;
	}
	if (!vorn_strcasecmp_ascii(protocol, "PFS"))
		return "PFS:-VERS-SSL3.0";
	// Matches by prefix, so "SSLv3" lands here too. This is the one named setting that fixes a
	// single version; the TLSv1 names below remove older versions and so act as a minimum.
	if (!vorn_strncasecmp_ascii(protocol, "SSL", 3))
		return "NORMAL:-VERS-TLS-ALL:+VERS-SSL3.0";
	// The whole name is compared, so "TLSv1_2" does not stop here and goes on to its own case.
	if (!vorn_strcasecmp_ascii(protocol, "TLSv1"))
		return "NORMAL:-VERS-SSL3.0";
	if (!vorn_strcasecmp_ascii(protocol, "TLSv1_1"))
		return "NORMAL:-VERS-SSL3.0:-VERS-TLS1.0";
	if (!vorn_strcasecmp_ascii(protocol, "TLSv1_2"))
		return "NORMAL:-VERS-SSL3.0:-VERS-TLS1.0:-VERS-TLS1.1";
	if (!vorn_strcasecmp_ascii(protocol, "TLSv1_3"))
		return "NORMAL:-VERS-SSL3.0:-VERS-TLS1.0:-VERS-TLS1.1:-VERS-TLS1.2";
	if (!vorn_strcasecmp_ascii(protocol, "auto") || !*protocol) {
		*use_default = true;
		return auto_priority_floor;
	}
	// Any other text is handed to GnuTLS unchanged as a priority string of its own; if it is
	// malformed, init_priorities reports it.
	return protocol;
}

} // namespace vorn::detail

namespace {

void init_priorities()
{
	const char *protocol = tls_config.protocol;
	bool use_default;
	const char *prio = tls_priority_string(protocol, &use_default);
	if (use_default) {
		// The string holds only removals, so it needs a base: the flag makes GnuTLS append it to
		// its default priorities.
		int rc = gnutls_priority_init2(&tls.priority_cache, prio, nullptr, GNUTLS_PRIORITY_INIT_DEF_APPEND);
		if (rc) {
			tls.priority_cache = nullptr;
			if (!protocol)
				vorn_error_printf(_("GnuTLS: Unsupported default priority 'NULL': %s\n"), gnutls_strerror(rc));
			else
				vorn_error_printf(_("GnuTLS: Unsupported priority string '%s': %s\n"), "(null)",
					gnutls_strerror(rc));
		}
		return;
	}
	int rc = gnutls_priority_init(&tls.priority_cache, prio, nullptr);
	// protocol cannot be NULL here, because tls_priority_string sets use_default for NULL and that
	// branch has returned.
	if (rc && !vorn_strcasecmp_ascii(protocol, "PFS")) {
		// Older GnuTLS has no PFS keyword: the same idea spelled out.
		prio = "NORMAL:-RSA:-VERS-SSL3.0";
		rc = gnutls_priority_init(&tls.priority_cache, prio, nullptr);
	}
	if (rc) {
		// The NULL tells vorn_ssl_deinit that there is nothing to release.
		tls.priority_cache = nullptr;
		vorn_error_printf(_("GnuTLS: Unsupported priority string '%s': %s\n"), prio, gnutls_strerror(rc));
	}
}

} // namespace

namespace vorn::detail {

gnutls_certificate_credentials_t tls_credentials() noexcept
{
	return tls.credentials;
}

gnutls_priority_t tls_priority_cache() noexcept
{
	return tls.priority_cache;
}

bool tls_initialised() noexcept
{
	// The acquire pairs with the release store at the end of vorn_ssl_init: a thread that reads 1
	// also sees the credentials and priority cache written before it.
	return tls.initialised.load(std::memory_order_acquire) != 0;
}

} // namespace vorn::detail

extern "C" {

// Only the pointer is stored, so the text must outlive its use by later set-ups and opens. An
// unknown key is reported and changes nothing.
VORN_API void vorn_ssl_set_config_string(int key, const char *value)
{
	switch (key) {
	case VORN_TLS_PROTOCOL: tls_config.protocol = value; break;
	case VORN_TLS_CA_DIR: tls_config.ca_dir = value; break;
	case VORN_TLS_CA_FILE: tls_config.ca_file = value; break;
	case VORN_TLS_CLIENT_CERT: tls_config.client_cert = value; break;
	case VORN_TLS_CLIENT_KEY: tls_config.client_key = value; break;
	case VORN_TLS_CRL_FILE: tls_config.crl_file = value; break;
	case VORN_TLS_OCSP_URL: tls_config.ocsp_url = value; break;
	case VORN_TLS_ALPN: tls_config.alpn = value; break;
	default: vorn_error_printf(_("Unknown config key %d (or value must not be a string)\n"), key);
	}
}

VORN_API void vorn_ssl_set_config_object(int key, void *value)
{
	switch (key) {
	case VORN_TLS_OCSP_DB: tls_config.ocsp_db = value; break;
	case VORN_TLS_SESSION_DB: tls_config.session_db = static_cast<vorn_tls_session_db *>(value); break;
	case VORN_TLS_PIN_DB: tls_config.pin_db = value; break;
	default: vorn_error_printf(_("Unknown config key %d (or value must not be an object)\n"), key);
	}
}

VORN_API void vorn_ssl_set_config_int(int key, int value)
{
	// Any value but 0 turns a flag on: 256 must never turn verification off.
	bool on = value != 0;
	switch (key) {
	case VORN_TLS_CA_FORMAT: tls_config.ca_format = static_cast<uint8_t>(value); break;
	case VORN_TLS_CERT_FORMAT: tls_config.cert_format = static_cast<uint8_t>(value); break;
	case VORN_TLS_KEY_FORMAT: tls_config.key_format = static_cast<uint8_t>(value); break;
	case VORN_TLS_VERIFY_PEER: set_flag(tls_verify_peer, on); break;
	case VORN_TLS_VERIFY_HOST: set_flag(tls_verify_host, on); break;
	case VORN_TLS_SHOW_INFO: set_flag(tls_show_info, on); break;
	case VORN_TLS_STAPLING: set_flag(tls_stapling, on); break;
	case VORN_TLS_OCSP_CHECK: set_flag(tls_ocsp_check, on); break;
	case VORN_TLS_OCSP_AGE: set_flag(tls_ocsp_age, on); break;
	case VORN_TLS_REPORT_FAILURES: set_flag(tls_report_failures, on); break;
	case VORN_TLS_OCSP_NONCE: set_flag(tls_ocsp_nonce, on); break;
	case VORN_TLS_RESERVED_24: tls_config.reserved_24 = on ? 1 : 0; break;
	default: vorn_error_printf(_("Unknown config key %d (or value must not be an integer)\n"), key);
	}
}

VORN_API const char *vorn_ssl_default_cert_dir(void)
{
	return "/etc/ssl/certs";
}

VORN_API const char *vorn_ssl_default_ca_bundle_path(void)
{
	return "/etc/ssl/certs/ca-certificates.crt";
}

// Does nothing when the set-up is already done. The early failures leave initialised at 0 and the
// credentials NULL, so ssl_open refuses the connection and its next call tries the set-up again.
VORN_API void vorn_ssl_init(void)
{
	ssl_global_init();
	mutex_lock lock(tls.mutex);
	if (tls.initialised)
		return;

	vorn_debug_printf("GnuTLS init\n");
	if (int rc = gnutls_global_init()) {
		vorn_error_printf(_("GnuTLS: Failed to initialise: %s\n"), gnutls_strerror(rc));
		return;
	}
	if (int rc = gnutls_certificate_allocate_credentials(&tls.credentials)) {
		vorn_error_printf(_("GnuTLS: Failed to allocate credentials: %s\n"), gnutls_strerror(rc));
		tls.credentials = nullptr;
		gnutls_global_deinit();
		return;
	}
	gnutls_certificate_set_verify_function(tls.credentials, ssl_verify_certificate);

	// Counts the directory's certificates only and serves just the debug line below: -1 means the
	// directory was skipped, and what the CA file adds is not included.
	int loaded = load_directory_trust();
	if (tls_config.crl_file) {
		int rc = gnutls_certificate_set_x509_crl_file(tls.credentials, tls_config.crl_file, GNUTLS_X509_FMT_PEM);
		if (rc <= 0) {
			// Without the list a revoked certificate would pass: no TLS rather than
			// TLS that skips the revocations it was given.
			vorn_error_printf(_("Failed to load CRL '%s': (%d)\n"), tls_config.crl_file, rc);
			gnutls_certificate_free_credentials(tls.credentials);
			tls.credentials = nullptr;
			gnutls_global_deinit();
			return;
		}
	}
	load_client_key();
	if (tls_config.ca_file) {
		if (std::strcmp(tls_config.ca_file, "system") == 0)
			tls_config.ca_file = vorn_ssl_default_ca_bundle_path();
		// A missing or empty CA file is reported only; trust already loaded from the directory
		// stays in the credentials.
		if (gnutls_certificate_set_x509_trust_file(tls.credentials, tls_config.ca_file,
			    gnutls_format(tls_config.ca_format)) <= 0)
			vorn_error_printf(_("No CAs were found in '%s'\n"), tls_config.ca_file);
	}
	vorn_debug_printf("Certificates loaded: %d\n", loaded);
	init_priorities();

	tls.initialised.store(1, std::memory_order_release);
	vorn_debug_printf("GnuTLS init done\n");
}

// GnuTLS sessions refer to the credentials without copying them, so every TLS connection must be
// closed before this call. The settings are kept, and a later vorn_ssl_init builds a new state
// from them.
VORN_API void vorn_ssl_deinit(void)
{
	ssl_global_init();
	mutex_lock lock(tls.mutex);
	if (!tls.initialised)
		return;
	gnutls_certificate_free_credentials(tls.credentials);
	tls.credentials = nullptr;
	if (tls.priority_cache)
		gnutls_priority_deinit(tls.priority_cache);
	tls.priority_cache = nullptr;
	gnutls_global_deinit();
	ssl_forget_signed_pairs();
	tls.initialised.store(0, std::memory_order_release);
}

} // extern "C"
