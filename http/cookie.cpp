// One cookie: the record, reading it from a Set-Cookie value, checking it against the
// request that received it, the domain and path rules used to choose cookies, and
// its Set-Cookie text form.
#include "http/internal.h"
#include "iri/internal.h"

#include <cstring>
#include <ctime>

namespace {

using vorn::detail::is_control_byte;

void set_flag(vorn_cookie *c, uint8_t bit, bool on) noexcept
{
	c->flags = static_cast<uint8_t>(on ? c->flags | bit : c->flags & ~bit);
}

bool has_flag(const vorn_cookie *c, uint8_t bit) noexcept
{
	return c->flags & bit;
}

bool starts_with(const char *s, const char *prefix) noexcept
{
	return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Replaces *field by a copy of text; false (and the field NULL) without memory.
bool replace_text(char **field, const char *text, size_t n) noexcept
{
	vorn_free(*field);
	*field = vorn_strmemdup(text, n);
	return *field != nullptr;
}

// The path a cookie without a usable Path attribute gets from its request: the
// directory part of the request path. It keeps the leading "/" that IRI paths
// drop, so that the default and an explicit Path of the same directory are one
// cookie (a server can replace or expire the cookie it set without a Path).
char *default_path(const char *request_path) noexcept
{
	const char *last = request_path ? std::strrchr(request_path, '/') : nullptr;
	if (!last || last == request_path)
		return vorn_strdup("/");
	size_t n = static_cast<size_t>(last - request_path);
	char *path = static_cast<char *>(vorn_malloc_fn(n + 2));
	if (path) {
		path[0] = '/';
		std::memcpy(path + 1, request_path, n);
		path[n + 1] = 0;
	}
	return path;
}

// The prefix rules on the cookie name; true when the cookie passes them.
bool prefix_rules_hold(const vorn_iri *iri, const vorn_cookie *cookie) noexcept
{
	const char *name = cookie->name ? cookie->name : "";
	bool host_prefix = starts_with(name, "__Host-");
	if (!host_prefix && !starts_with(name, "__Secure-"))
		return true;
	if (!has_flag(cookie, VORN_COOKIE_SECURE_ONLY) || iri->scheme != VORN_SCHEME_HTTPS) {
		vorn_debug_printf("Cookie prefix requires secure origin: %s %s\n", name, iri->host);
		return false;
	}
	if (!host_prefix)
		return true;
	if (cookie->domain && *cookie->domain && std::strcmp(cookie->domain, iri->host) != 0) {
		vorn_debug_printf("Cookie prefix requires hostonly flag: %s %s\n", name, iri->host);
		return false;
	}
	if (!cookie->path || std::strcmp(cookie->path, "/") != 0) {
		vorn_debug_printf("Cookie prefix requires path \"/\": %s %s\n", name, iri->host);
		return false;
	}
	return true;
}

// A plain-HTTP response cannot set a Secure cookie (RFC 6265bis): anyone on the
// path could then plant what HTTPS requests carry.
bool secure_origin_holds(const vorn_iri *iri, const vorn_cookie *cookie) noexcept
{
	if (!has_flag(cookie, VORN_COOKIE_SECURE_ONLY) || iri->scheme == VORN_SCHEME_HTTPS)
		return true;
	vorn_debug_printf("Secure cookie from an insecure origin: %s %s\n", cookie->name ? cookie->name : "",
		iri->host);
	return false;
}

// What a cookie's (lower-cased) domain makes of it for the request host.
enum class domain_verdict { refused, host_only, host_only_on_request_host, domain_wide };

domain_verdict settle_domain(const char *domain, const char *host) noexcept
{
	if (!domain || !*domain)
		return domain_verdict::host_only_on_request_host;
	if (std::strcmp(domain, host) == 0)
		return domain_verdict::host_only;
	// A single label is a top-level domain: no server may set a cookie for all of it.
	if (std::strchr(domain, '.') && cookie_domain_match(domain, host))
		return domain_verdict::domain_wide;
	vorn_debug_printf("Domain mismatch: %s %s\n", domain, host);
	return domain_verdict::refused;
}

bool has_ascii_upper(const char *s) noexcept
{
	for (; *s; s++)
		if (*s >= 'A' && *s <= 'Z')
			return true;
	return false;
}

// ---- Set-Cookie values ----

// White space of a Set-Cookie value: HT, LF, VT, FF, CR and space.
constexpr bool is_cookie_space(unsigned char c) noexcept
{
	return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// An attribute value ends at ';', a control byte or DEL; spaces, '=' and bytes of
// 0x80 and above belong to it.
constexpr bool ends_value(unsigned char c) noexcept
{
	return c == ';' || is_control_byte(c);
}

// The cookie's own pair ends only at ';' or the end of the text, so that a control
// byte inside the name or value is seen and refuses the cookie, instead of cutting
// it short.
constexpr bool ends_pair_value(unsigned char c) noexcept
{
	return c == ';' || c == 0;
}

constexpr bool ends_pair_name(unsigned char c) noexcept
{
	return c == '=' || ends_pair_value(c);
}

const char *skip_cookie_space(const char *s) noexcept
{
	while (is_cookie_space(static_cast<unsigned char>(*s)))
		s++;
	return s;
}

// The end of [begin, end) without its trailing white space.
const char *trim_end(const char *begin, const char *end) noexcept
{
	while (end > begin && is_cookie_space(static_cast<unsigned char>(end[-1])))
		end--;
	return end;
}

template <class Pred> const char *scan_until(const char *s, Pred stop) noexcept
{
	while (!stop(static_cast<unsigned char>(*s)))
		s++;
	return s;
}

struct span {
	const char *begin, *end;
	size_t size() const { return static_cast<size_t>(end - begin); }
	bool is(const char *keyword) const
	{
		return size() == std::strlen(keyword) && vorn_strncasecmp_ascii(begin, keyword, size()) == 0;
	}
};

bool has_control(span text) noexcept
{
	for (const char *q = text.begin; q != text.end; q++)
		if (is_control_byte(static_cast<unsigned char>(*q)))
			return true;
	return false;
}

// Max-Age: seconds from now. A value of 0 or below expires the cookie at once (a
// server logging the user out), so it becomes the earliest time there is, as 0
// stands for none. A value without digits sets nothing.
int64_t maxage_from(span value, int64_t now) noexcept
{
	const char *digits = value.begin + (*value.begin == '-' || *value.begin == '+');
	if (digits >= value.end || !vorn::detail::is_ascii_digit(static_cast<unsigned char>(*digits)))
		return 0;
	int32_t seconds = vorn::detail::parse_decimal_i32(value.begin);
	return seconds > 0 ? now + seconds : 1;
}

void apply_flag_attribute(vorn_cookie *c, span name) noexcept
{
	if (name.is("secure"))
		set_flag(c, VORN_COOKIE_SECURE_ONLY, true);
	else if (name.is("httponly"))
		set_flag(c, VORN_COOKIE_HTTP_ONLY, true);
	else
		vorn_debug_printf("Unsupported cookie-av '%.*s'\n", static_cast<int>(name.size()), name.begin);
}

// False when memory ran out for the attribute.
[[nodiscard]] bool apply_valued_attribute(vorn_cookie *c, span name, span value) noexcept
{
	if (value.size() > vorn::detail::max_cookie_attribute_bytes) {
		vorn_debug_printf("Cookie attribute '%.*s' too long, ignored\n", static_cast<int>(name.size()),
			name.begin);
		return true;
	}
	if (name.is("expires")) {
		// The date reader sees the attribute alone, not the attributes after it.
		char *text = vorn_strmemdup(value.begin, value.size());
		if (!text)
			return false;
		c->expires = vorn_http_parse_full_date(text);
		// The epoch (the usual way to delete a cookie) would read as 0, which stands
		// for none: it becomes the earliest time there is, long past.
		if (c->expires <= 0) {
			int64_t seconds;
			if (vorn::detail::parse_http_date(text, &seconds))
				c->expires = 1;
		}
		vorn_free(text);
	} else if (name.is("max-age")) {
		c->maxage = maxage_from(value, static_cast<int64_t>(time(nullptr)));
	} else if (name.is("domain")) {
		if (!value.size())
			return true;
		const char *d = value.begin;
		while (d < value.end && *d == '.')
			d++;
		set_flag(c, VORN_COOKIE_DOMAIN_DOT, d != value.begin);
		return replace_text(&c->domain, d, static_cast<size_t>(value.end - d));
	} else if (name.is("path")) {
		return replace_text(&c->path, value.begin, value.size());
	} else {
		apply_flag_attribute(c, name);
	}
	return true;
}

} // namespace

namespace vorn::detail {

bool cookie_path_covers(const char *cookie_path, size_t length, const char *request_path) noexcept
{
	const char *p = cookie_path;
	if (length && *p == '/') {
		p++;
		length--;
	}
	// The root path (or none at all) covers every request.
	if (!length)
		return true;
	if (!request_path)
		return false;
	const char *q = request_path[0] == '/' ? request_path + 1 : request_path;
	// A cookie path covers the same path and what lies below it as a directory:
	// /docs gives /docs, /docs/ and /docs/x but not /docsx/y.
	if (std::strncmp(q, p, length) != 0)
		return false;
	return q[length] == 0 || q[length] == '/' || p[length - 1] == '/';
}

} // namespace vorn::detail

extern "C" {

VORN_API vorn_cookie *vorn_cookie_init(vorn_cookie *cookie)
{
	if (!cookie) {
		cookie = static_cast<vorn_cookie *>(vorn_malloc_fn(sizeof(vorn_cookie)));
		if (!cookie)
			return nullptr;
	}
	std::memset(cookie, 0, sizeof *cookie);
	cookie->creation = cookie->last_access = static_cast<int64_t>(time(nullptr));
	return cookie;
}

VORN_API void vorn_cookie_deinit(vorn_cookie *cookie)
{
	if (!cookie)
		return;
	for (char **field : {&cookie->name, &cookie->value, &cookie->domain, &cookie->path}) {
		vorn_free(*field);
		*field = nullptr;
	}
}

VORN_API void vorn_cookie_free(vorn_cookie **cookie)
{
	if (cookie) {
		cookie_free(*cookie);
		*cookie = nullptr;
	}
}

VORN_API void cookie_free(void *cookie)
{
	if (cookie) {
		vorn_cookie_deinit(static_cast<vorn_cookie *>(cookie));
		vorn_free(cookie);
	}
}

} // extern "C"

const char *vorn::detail::cookie_parse_setcookie(const char *s, vorn_cookie **out, bool &lost) noexcept
{
	if (out)
		*out = nullptr;
	if (!s)
		return nullptr;
	vorn_cookie *c = vorn_cookie_init(nullptr);
	if (!c) {
		lost = true;
		return s;
	}

	span name{skip_cookie_space(s), nullptr};
	const char *p = scan_until(name.begin, ends_pair_name);
	name.end = trim_end(name.begin, p);
	if (!name.size() || *p != '=') {
		cookie_free(c);
		vorn_error_printf("%s", _("Cookie without name or assignment ignored\n"));
		return p;
	}
	span value{skip_cookie_space(p + 1), nullptr};
	p = scan_until(value.begin, ends_pair_value);
	value.end = trim_end(value.begin, p);
	// A control byte would go back out in a Cookie header, where it could end the line.
	if (has_control(name) || has_control(value)) {
		cookie_free(c);
		vorn_error_printf("%s", _("Cookie with a control character in its name or value ignored\n"));
		return p;
	}
	if (name.size() + value.size() > vorn::detail::max_cookie_bytes) {
		cookie_free(c);
		vorn_error_printf(_("Cookie of %zu bytes ignored: longer than %zu bytes\n"), name.size() + value.size(),
			vorn::detail::max_cookie_bytes);
		return p;
	}
	if (!replace_text(&c->name, name.begin, name.size()) || !replace_text(&c->value, value.begin, value.size())) {
		cookie_free(c);
		lost = true;
		return p;
	}

	for (;;) {
		const char *semicolon = std::strchr(p, ';');
		if (!semicolon) {
			p += std::strlen(p);
			break;
		}
		p = skip_cookie_space(semicolon + 1);
		if (!*p)
			break;
		span attr{p, vorn::detail::skip_token(p)};
		p = attr.end + std::strcspn(attr.end, "=;");
		if (*p != '=') {
			apply_flag_attribute(c, attr);
			continue;
		}
		span attr_value{skip_cookie_space(p + 1), nullptr};
		p = scan_until(attr_value.begin, ends_value);
		attr_value.end = trim_end(attr_value.begin, p);
		// Without one of its attributes it would be another cookie (a session
		// cookie instead of an expired one, another path): none is made.
		if (!apply_valued_attribute(c, attr, attr_value)) {
			cookie_free(c);
			lost = true;
			return p + std::strlen(p);
		}
	}

	if (out)
		*out = c;
	else
		cookie_free(c);
	return p;
}

extern "C" {

VORN_API const char *vorn_cookie_parse_setcookie(const char *s, vorn_cookie **out)
{
	bool lost = false;
	return vorn::detail::cookie_parse_setcookie(s, out, lost);
}

VORN_API const char *vorn_http_parse_setcookie(const char *s, vorn_cookie **cookie)
{
	return vorn_cookie_parse_setcookie(s, cookie);
}

VORN_API int vorn_cookie_normalize(const vorn_iri *iri, vorn_cookie *cookie)
{
	if (!cookie)
		return -1;
	set_flag(cookie, VORN_COOKIE_NORMALIZED, false);
	// Everything is checked and made on the side and stored only at the end, so that
	// a cookie that is refused, or that memory runs out for, stays as it was.
	vorn_cookie c = *cookie; // its texts still belong to cookie
	if (c.maxage)
		c.expires = c.maxage;
	set_flag(&c, VORN_COOKIE_PERSISTENT, c.expires != 0);

	vorn::detail::owned<char> lowered, domain, path;
	if (iri) {
		if (c.domain && has_ascii_upper(c.domain)) {
			lowered.reset(vorn_strdup(c.domain));
			if (!lowered)
				return -1;
			vorn_strtolower(lowered.get());
			c.domain = lowered.get();
		}
		if (!iri->host || !prefix_rules_hold(iri, &c) || !secure_origin_holds(iri, &c))
			return -1;
		domain_verdict verdict = settle_domain(c.domain, iri->host);
		if (verdict == domain_verdict::refused)
			return -1;
		set_flag(&c, VORN_COOKIE_HOST_ONLY, verdict != domain_verdict::domain_wide);
		if (verdict == domain_verdict::host_only_on_request_host) {
			domain.reset(vorn_strdup(iri->host));
			if (!domain)
				return -1;
		}
		if (!c.path || *c.path != '/') {
			path.reset(default_path(iri->path));
			if (!path)
				return -1;
		}
	}

	cookie->expires = c.expires;
	cookie->flags = c.flags;
	vorn_strtolower(cookie->domain);
	if (domain) {
		vorn_free(cookie->domain);
		cookie->domain = domain.release();
	}
	if (path) {
		vorn_free(cookie->path);
		cookie->path = path.release();
	}
	set_flag(cookie, VORN_COOKIE_NORMALIZED, true);
	set_flag(cookie, vorn::detail::cookie_insecure_origin, iri && iri->scheme != VORN_SCHEME_HTTPS);
	return 0;
}

VORN_API void vorn_cookie_normalize_cookies(const vorn_iri *iri, const vorn_vector *cookies)
{
	int n = vorn_vector_size(cookies);
	for (int i = 0; i < n; i++)
		vorn_cookie_normalize(iri, static_cast<vorn_cookie *>(vorn_vector_get(cookies, i)));
}

VORN_API int cookie_domain_match(const char *domain, const char *host)
{
	if (!domain || !host)
		return 0;
	vorn_debug_printf("domain_match(%s,%s)", domain, host);
	if (std::strcmp(domain, host) == 0)
		return 1;
	size_t dlen = std::strlen(domain), hlen = std::strlen(host);
	if (dlen >= hlen || host[hlen - dlen - 1] != '.' || std::strcmp(host + hlen - dlen, domain) != 0)
		return 0;
	// The tail of an address is no domain: 0.1 must not reach 10.0.0.1.
	return !vorn::detail::is_ip_address(host);
}

VORN_API int cookie_path_match(const char *cookie_path, const char *request_path)
{
	if (!cookie_path)
		return 0;
	vorn_debug_printf("path_match(/%s,/%s)\n", cookie_path[0] == '/' ? cookie_path + 1 : cookie_path,
		request_path ? request_path : "");
	return vorn::detail::cookie_path_covers(cookie_path, std::strlen(cookie_path), request_path);
}

VORN_API char *vorn_cookie_to_setcookie(const vorn_cookie *cookie)
{
	if (!cookie)
		return vorn_strdup("(null)");
	char date[32];
	bool dated = cookie->expires && *vorn_http_print_date(cookie->expires, date, sizeof date);
	return vorn_aprintf("%s=%s%s%s%s%s; domain=%s%s%s%s", cookie->name, cookie->value,
		dated ? "; expires=" : "", dated ? date : "", cookie->path ? "; path=" : "",
		cookie->path ? cookie->path : "", has_flag(cookie, VORN_COOKIE_HOST_ONLY) ? "" : ".", cookie->domain,
		has_flag(cookie, VORN_COOKIE_HTTP_ONLY) ? "; HttpOnly" : "",
		has_flag(cookie, VORN_COOKIE_SECURE_ONLY) ? "; Secure" : "");
}

VORN_API int vorn_cookie_check_psl(const vorn_cookie_db *, const vorn_cookie *)
{
	return 0;
}

VORN_API int vorn_cookie_db_load_psl(vorn_cookie_db *, const char *)
{
	return -1;
}

} // extern "C"
