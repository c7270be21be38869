// Answers to Basic and Digest challenges: the Authorization or Proxy-Authorization
// header of a request.
#include "core/internal.h"
#include "http/internal.h"

#include <gnutls/crypto.h>

#include <cstdarg>
#include <string_view>

namespace {

// Room for one hex digest: 64 digits of SHA-256 and the NUL.
constexpr size_t digest_hex_bytes = 65;

bool equals_nocase(std::string_view a, std::string_view b) noexcept
{
	return a.size() == b.size() && !vorn_strncasecmp_ascii(a.data(), b.data(), a.size());
}

const char *param(const vorn_http_challenge *challenge, const char *name) noexcept
{
	void *value = nullptr;
	if (!challenge->params || !vorn_hashmap_get(challenge->params, name, &value))
		return nullptr;
	return static_cast<const char *>(value);
}

// A parameter as the server meant it: the parser keeps a quoted string's backslash
// escapes, which the digest must not see (they are written again when quoting).
struct unescaped {
	explicit unescaped(const char *raw) noexcept
	{
		vorn_buffer_init(&buf, storage, sizeof(storage));
		if (!raw)
			return;
		for (const char *s = raw; *s; s++) {
			if (*s == '\\' && s[1])
				s++;
			vorn_buffer_memcat(&buf, s, 1);
		}
		text = buf.flags & VORN_BUFFER_ERROR ? nullptr : buf.data;
		failed = !text;
	}
	~unescaped() { vorn_buffer_deinit(&buf); }
	unescaped(const unescaped &) = delete;
	unescaped &operator=(const unescaped &) = delete;

	const char *text = nullptr;
	bool failed = false;
	vorn_buffer buf;
	char storage[128];
};

enum class qop_kind { none, auth, auth_int, unsupported };

// A qop value may list several options ("auth,auth-int"): plain auth is preferred,
// since it needs nothing of the body.
qop_kind choose_qop(const char *qop) noexcept
{
	if (!qop)
		return qop_kind::none;
	bool auth_int = false;
	std::string_view rest(qop);
	while (!rest.empty()) {
		size_t comma = rest.find(',');
		std::string_view item = rest.substr(0, comma);
		while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
			item.remove_prefix(1);
		while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
			item.remove_suffix(1);
		if (equals_nocase(item, "auth"))
			return qop_kind::auth;
		if (equals_nocase(item, "auth-int"))
			auth_int = true;
		rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
	}
	return auth_int ? qop_kind::auth_int : qop_kind::unsupported;
}

const char *fixed_cnonce = nullptr;

// Room for the client nonce: eight hex digits, or a fixed text of a test.
constexpr size_t cnonce_bytes = 64;

// The client nonce: eight hex digits from GnuTLS's nonce generator, which is meant for
// values a peer must not predict; the shared generator stands in should it fail.
void make_cnonce(char (&cnonce)[cnonce_bytes]) noexcept
{
	if (fixed_cnonce) {
		vorn_strlcpy(cnonce, fixed_cnonce, sizeof(cnonce));
		return;
	}
	uint32_t r;
	if (gnutls_rnd(GNUTLS_RND_NONCE, &r, sizeof(r)) != 0)
		r = static_cast<uint32_t>(vorn_random());
	vorn_snprintf(cnonce, sizeof(cnonce), "%08x", r);
}

// The hex digest of a formatted text into out; false when it could not be made.
[[nodiscard]] bool hex_digest(vorn_hash_algorithm hash, char (&out)[digest_hex_bytes], const char *fmt, ...)
	VORN_PRINTF_FORMAT(3, 4);
bool hex_digest(vorn_hash_algorithm hash, char (&out)[digest_hex_bytes], const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int rc = vorn::detail::hash_vprintf_hex(hash, out, sizeof out, fmt, args);
	va_end(args);
	return rc == VORN_ERR_OK;
}

// Appends text as the inside of a quoted string: '"' and '\' get a backslash.
void append_quoted(vorn_buffer *buf, const char *text) noexcept
{
	vorn_buffer_memcat(buf, "\"", 1);
	for (const char *s = text; *s;) {
		size_t run = 0;
		while (s[run] && s[run] != '"' && s[run] != '\\')
			run++;
		vorn_buffer_memcat(buf, s, run);
		s += run;
		if (*s) {
			char pair[2] = {'\\', *s++};
			vorn_buffer_memcat(buf, pair, 2);
		}
	}
	vorn_buffer_memcat(buf, "\"", 1);
}

void add_digest(vorn_http_request *req, const vorn_http_challenge *challenge, const char *user,
	const char *pass, const char *header_name) noexcept
{
	unescaped realm_text(param(challenge, "realm")), opaque_text(param(challenge, "opaque")),
		nonce_text(param(challenge, "nonce"));
	const char *realm = realm_text.text, *opaque = opaque_text.text, *nonce = nonce_text.text;
	const char *qop = param(challenge, "qop");
	const char *algorithm = param(challenge, "algorithm");

	qop_kind kind = choose_qop(qop);
	if (kind == qop_kind::unsupported) {
		vorn_error_printf(_("Unsupported quality of protection '%s'.\n"), qop);
		return;
	}

	vorn_hash_algorithm hash;
	bool sess = false;
	if (!algorithm || !vorn_strcasecmp_ascii(algorithm, "MD5"))
		hash = VORN_HASH_MD5;
	else if (!vorn_strcasecmp_ascii(algorithm, "MD5-sess"))
		hash = VORN_HASH_MD5, sess = true;
	else if (!vorn_strcasecmp_ascii(algorithm, "SHA-256"))
		hash = VORN_HASH_SHA256;
	else if (!vorn_strcasecmp_ascii(algorithm, "SHA-256-sess"))
		hash = VORN_HASH_SHA256, sess = true;
	else {
		vorn_error_printf(_("Unsupported algorithm '%s'.\n"), algorithm);
		return;
	}

	if (!realm || !nonce || realm_text.failed || opaque_text.failed || nonce_text.failed)
		return;
	if (static_cast<size_t>(vorn_hash_get_len(hash)) * 2 + 1 > digest_hex_bytes)
		return;

	char cnonce[cnonce_bytes] = "";
	char a1[digest_hex_bytes], a2[digest_hex_bytes], response[digest_hex_bytes];
	const char *resource = req->escaped_resource.data;

	// Without any one of the digests there is no answer: a header with a digest of
	// nothing would only be refused.
	if (!hex_digest(hash, a1, "%s:%s:%s", user, realm, pass))
		return;
	if (sess) {
		make_cnonce(cnonce);
		if (!hex_digest(hash, a1, "%s:%s:%s", a1, nonce, cnonce))
			return;
	}

	if (kind == qop_kind::auth_int) {
		// auth-int protects the entity body too: its digest joins the method and URI.
		char body_hex[digest_hex_bytes];
		unsigned char body_digest[32];
		if (vorn_hash_fast(hash, req->body ? req->body : "", req->body ? req->body_length : 0, body_digest))
			return;
		vorn_memtohex(body_digest, static_cast<size_t>(vorn_hash_get_len(hash)), body_hex, sizeof(body_hex));
		if (!hex_digest(hash, a2, "%s:/%s:%s", req->method, resource, body_hex))
			return;
	} else if (!hex_digest(hash, a2, "%s:/%s", req->method, resource)) {
		return;
	}

	const char *qop_text = kind == qop_kind::auth ? "auth" : "auth-int";
	bool answered;
	if (kind != qop_kind::none) {
		if (!*cnonce)
			make_cnonce(cnonce);
		answered = hex_digest(hash, response, "%s:%s:00000001:%s:%s:%s", a1, nonce, cnonce, qop_text, a2);
	} else {
		answered = hex_digest(hash, response, "%s:%s:%s", a1, nonce, a2);
	}
	if (!answered)
		return;

	char storage[256];
	vorn_buffer buf;
	vorn_buffer_init(&buf, storage, sizeof(storage));
	vorn_buffer_strcat(&buf, "Digest username=");
	append_quoted(&buf, user);
	vorn_buffer_strcat(&buf, ", realm=");
	append_quoted(&buf, realm);
	vorn_buffer_strcat(&buf, ", nonce=");
	append_quoted(&buf, nonce);
	vorn_buffer_printf_append(&buf, ", uri=\"/%s\", response=\"%s\"", resource, response);
	if (kind != qop_kind::none)
		vorn_buffer_printf_append(&buf, ", qop=%s, nc=00000001, cnonce=\"%s\"", qop_text, cnonce);
	if (opaque) {
		vorn_buffer_strcat(&buf, ", opaque=");
		append_quoted(&buf, opaque);
	}
	if (algorithm)
		vorn_buffer_printf_append(&buf, ", algorithm=%s", algorithm);
	if (!(buf.flags & VORN_BUFFER_ERROR))
		vorn_http_add_header(req, header_name, buf.data);
	vorn_buffer_deinit(&buf);
}

} // namespace

void vorn::detail::digest_set_fixed_cnonce(const char *cnonce) noexcept
{
	fixed_cnonce = cnonce;
}

extern "C" {

VORN_API void vorn_http_add_credentials(vorn_http_request *req, const vorn_http_challenge *challenge,
	const char *username, const char *password, int proxied)
{
	if (!req || !challenge || !challenge->auth_scheme)
		return;
	const char *user = username ? username : "";
	const char *pass = password ? password : "";
	const char *header_name = proxied ? "Proxy-Authorization" : "Authorization";

	if (!vorn_strcasecmp_ascii(challenge->auth_scheme, "basic")) {
		char *encoded = vorn_base64_encode_printf_alloc("%s:%s", user, pass);
		if (encoded) {
			vorn_http_add_header_printf(req, header_name, "Basic %s", encoded);
			vorn_free(encoded);
		}
		return;
	}
	if (!vorn_strcasecmp_ascii(challenge->auth_scheme, "digest"))
		add_digest(req, challenge, user, pass, header_name);
}

} // extern "C"
