// Parsers of the header field values the client understands, and the small records
// (link, digest, challenge) they fill.
#include "http/internal.h"

#include <cstring>
#include <utility>

namespace {

using namespace vorn::detail;

// Name and value of one parameter, released when they go out of scope unless taken.
// lost stays set once a name or value of any parameter parsed could not be copied.
struct param {
	const char *name = nullptr;
	const char *value = nullptr;
	bool lost = false;
	~param() { clear(); }
	void clear() noexcept
	{
		release_text(name);
		release_text(value);
	}
	const char *parse(const char *s) noexcept
	{
		clear();
		return parse_param(s, &name, &value, lost);
	}
	bool is(const char *want) const noexcept { return !vorn_strcasecmp_ascii(name, want); }
	const char *take_name() noexcept { return std::exchange(name, nullptr); }
	const char *take_value() noexcept { return std::exchange(value, nullptr); }
};

// Hands every named parameter up to the end of the text to f; returns the end.
template <class F> const char *each_param(const char *s, bool &lost, F f) noexcept
{
	param p;
	while (*s) {
		s = p.parse(s);
		if (p.name)
			f(p);
	}
	if (p.lost)
		lost = true;
	return s;
}

const char *skip_to_blank(const char *s) noexcept
{
	while (*s && !is_http_blank(static_cast<unsigned char>(*s)))
		s++;
	return s;
}

// The position after the last '/' or '\' of s, or s when it has neither.
char *after_last_slash(char *s) noexcept
{
	char *base = s;
	for (char *p = s; *p; p++)
		if (*p == '/' || *p == '\\')
			base = p + 1;
	return base;
}

// Keeps the last path segment of a received file name, or releases it and gives
// NULL when what is left could name the directory itself or its parent.
const char *file_name_from(char *name) noexcept
{
	char *base = after_last_slash(name);
	if (!*base || !std::strcmp(base, ".") || !std::strcmp(base, "..")) {
		vorn_free(name);
		return nullptr;
	}
	if (base != name)
		std::memmove(name, base, std::strlen(base) + 1);
	return name;
}

// A "filename" value: percent-decoded in place, then taken as UTF-8 when it is
// valid UTF-8, else read as ISO-8859-1. Takes over value; *filename is NULL when
// nothing usable remains. False when memory ran out.
bool plain_file_name(char *value, const char **filename) noexcept
{
	*filename = nullptr;
	vorn_percent_unescape(value);
	char *name = value;
	if (!vorn_str_is_valid_utf8(value)) {
		int rc = str_to_utf8(value, "iso-8859-1", &name);
		vorn_free(value);
		if (rc == VORN_ERR_NO_MEMORY)
			return false;
		if (!name)
			return true;
	}
	*filename = file_name_from(name);
	return true;
}

// A "filename*" value, charset'language'encoded-text. Takes over value. Returns
// false when the form is incomplete (the parameter is then skipped).
bool extended_file_name(char *value, const char **filename, bool &lost) noexcept
{
	char *q1 = std::strchr(value, '\'');
	char *q2 = q1 ? std::strchr(q1 + 1, '\'') : nullptr;
	if (!q2 || !q2[1]) {
		vorn_free(value);
		return false;
	}
	*q1 = 0;
	char *encoded = q2 + 1;
	vorn_percent_unescape(encoded);
	char *name = nullptr;
	if (vorn_str_needs_encoding(encoded)) {
		if (str_to_utf8(encoded, value, &name) == VORN_ERR_NO_MEMORY)
			lost = true;
	} else if (!(name = vorn_strdup(encoded))) {
		lost = true;
	}
	vorn_free(value);
	*filename = name ? file_name_from(name) : nullptr;
	return true;
}

// The content codings by the names that servers send for them.
struct coding_name {
	const char *name;
	int8_t coding;
};

constexpr coding_name coding_names[] = {
	{"gzip", VORN_ENCODING_GZIP}, {"x-gzip", VORN_ENCODING_GZIP},
	{"deflate", VORN_ENCODING_DEFLATE}, {"bzip2", VORN_ENCODING_BZIP2},
	// xz streams are read by the lzma decoders, so xz counts as lzma.
	{"xz", VORN_ENCODING_LZMA}, {"lzma", VORN_ENCODING_LZMA}, {"x-lzma", VORN_ENCODING_LZMA},
	{"br", VORN_ENCODING_BROTLI}, {"zstd", VORN_ENCODING_ZSTD}, {"lzip", VORN_ENCODING_LZIP},
};

} // namespace

const char *vorn::detail::parse_link(const char *s, vorn_http_link *link, bool &lost) noexcept
{
	*link = {};
	s = skip_blanks(s);
	if (*s != '<')
		return s;
	const char *close = std::strchr(s + 1, '>');
	if (!close)
		return nullptr;
	if (!(link->uri = copy_span(s + 1, close)))
		lost = true;

	s = skip_blanks(close + 1);
	param p;
	while (*s == ';') {
		s = p.parse(s);
		if (p.name && p.value) {
			if (p.is("rel")) {
				if (!vorn_strcasecmp_ascii(p.value, "describedby"))
					link->rel = VORN_HTTP_LINK_REL_DESCRIBEDBY;
				else if (!vorn_strcasecmp_ascii(p.value, "duplicate"))
					link->rel = VORN_HTTP_LINK_REL_DUPLICATE;
			} else if (p.is("pri")) {
				link->pri = parse_decimal_i32(p.value);
			} else if (p.is("type") && !link->type) {
				link->type = p.take_value();
			}
		}
		s = skip_blanks(s);
	}
	if (p.lost)
		lost = true;
	return skip_to_blank(s);
}

const char *vorn::detail::parse_digest(const char *s, vorn_http_digest *digest, bool &lost) noexcept
{
	digest->algorithm = digest->value = nullptr;
	s = skip_blanks(s);
	const char *end = skip_token(s);
	if (!(digest->algorithm = copy_span(s, end)))
		lost = true;
	s = skip_blanks(end);
	if (*s == '=') {
		s = skip_blanks(s + 1);
		if (*s == '"') {
			s = vorn_http_parse_quoted_string(s, &digest->value);
		} else {
			// Base64 '=', '/' and '+' belong to the value.
			end = s + std::strcspn(s, "\t ,;");
			digest->value = copy_span(s, end);
			s = end;
		}
		if (!digest->value)
			lost = true;
	}
	return skip_to_blank(s);
}

namespace {

// The parameters of a challenge whose scheme has been read, from s on; returns
// where the next challenge starts or where parsing stopped. Sets lost, and stops,
// when a parameter could not be kept.
const char *challenge_params(const char *s, vorn_http_challenge *challenge, bool &lost) noexcept
{
	param p;
	for (;;) {
		const char *start = s;
		s = p.parse(s);
		if (p.lost) {
			lost = true;
			return s;
		}
		if (p.name && !*p.name && !p.value) {
			// A stray separator between parameters.
			if (!*s)
				return s;
			continue;
		}
		if (p.name && !p.value) {
			// A bare token starts the next challenge.
			return start;
		}
		if (p.name) {
			if (!challenge->params && !(challenge->params = vorn_stringmap_create_nocase(8))) {
				lost = true;
				return s;
			}
			if (vorn_hashmap_put(challenge->params, p.name, p.value) < 0) {
				lost = true;
				return s;
			}
			p.take_name();
			p.take_value();
		}
		s = skip_blanks(s);
		if (*s != ',')
			return s;
		s++;
		if (!*s)
			return s;
	}
}

} // namespace

const char *vorn::detail::parse_challenge(const char *s, vorn_http_challenge *challenge, bool &lost) noexcept
{
	challenge->auth_scheme = nullptr;
	challenge->params = nullptr;
	s = skip_blanks(s);
	const char *end = skip_token(s);
	// A scheme stands alone only before a space; a bare one is rejected.
	if (*end != ' ')
		return end;
	if (!(challenge->auth_scheme = copy_span(s, end))) {
		lost = true;
		return end;
	}
	bool incomplete = false;
	s = challenge_params(end + 1, challenge, incomplete);
	// A challenge without one of its parameters would be answered wrongly (another
	// algorithm, no qop): it is not kept at all.
	if (incomplete) {
		lost = true;
		release_text(challenge->auth_scheme);
		vorn_hashmap_free(&challenge->params);
	}
	return s;
}

const char *vorn::detail::parse_content_type(const char *s, const char **content_type, const char **charset,
	bool &lost) noexcept
{
	s = skip_blanks(s);
	const char *end = s;
	while (is_http_token(static_cast<unsigned char>(*end)) || *end == '/')
		end++;
	if (content_type && !(*content_type = copy_span(s, end)))
		lost = true;
	if (!charset)
		return end;

	*charset = nullptr;
	s = end;
	param p;
	while (*s) {
		s = p.parse(s);
		if (p.lost) {
			lost = true;
			return s;
		}
		if (p.name && p.is("charset")) {
			*charset = p.take_value();
			return s;
		}
	}
	return s;
}

const char *vorn::detail::parse_content_disposition(const char *s, const char **filename, bool &lost) noexcept
{
	if (!filename)
		return s;
	*filename = nullptr;
	param p;
	while (*s && !*filename) {
		s = p.parse(s);
		if (p.lost) {
			lost = true;
			return s;
		}
		if (!p.name || !p.value)
			continue;
		if (p.is("filename")) {
			if (!plain_file_name(const_cast<char *>(p.take_value()), filename)) {
				lost = true;
				return s;
			}
		} else if (p.is("filename*")) {
			if (extended_file_name(const_cast<char *>(p.take_value()), filename, lost))
				return s;
		}
	}
	return s;
}

const char *vorn::detail::parse_public_key_pins(const char *s, vorn_hpkp *hpkp, bool &lost) noexcept
{
	if (!hpkp)
		return s + std::strlen(s);
	vorn_hpkp_set_include_subdomains(hpkp, 0);
	return each_param(s, lost, [hpkp, &lost](const param &p) {
		if (p.value) {
			if (p.is("max-age"))
				vorn_hpkp_set_maxage(hpkp, parse_decimal_i64(p.value));
			else if (!vorn_strncasecmp_ascii(p.name, "pin-", 4) &&
				vorn_hpkp_pin_add(hpkp, p.name + 4, p.value) == VORN_ERR_NO_MEMORY)
				lost = true;
		} else if (p.is("includeSubDomains")) {
			vorn_hpkp_set_include_subdomains(hpkp, 1);
		}
	});
}

const char *vorn::detail::parse_strict_transport_security(const char *s, int64_t *maxage,
	uint8_t *include_subdomains, bool &lost) noexcept
{
	*maxage = 0;
	*include_subdomains = 0;
	bool invalid = false, incomplete = false;
	s = each_param(s, incomplete, [&](const param &p) {
		if (p.value) {
			if (p.is("max-age")) {
				int64_t age = parse_decimal_i64(p.value);
				if (age < 0)
					invalid = true;
				else
					*maxage = age;
			}
		} else if (p.is("includeSubDomains")) {
			*include_subdomains = 1;
		}
	});
	// A negative age is no age: the header must be ignored, not read as max-age 0,
	// which would remove the host's stored policy. A header whose parameter could
	// not be read is ignored just the same: its max-age may be the lost one.
	if (invalid || incomplete) {
		*maxage = 0;
		*include_subdomains = 0;
		if (incomplete)
			lost = true;
		return nullptr;
	}
	return s;
}

extern "C" {

VORN_API const char *vorn_http_parse_link(const char *s, vorn_http_link *link)
{
	bool lost = false;
	return parse_link(s, link, lost);
}

VORN_API const char *vorn_http_parse_digest(const char *s, vorn_http_digest *digest)
{
	bool lost = false;
	return parse_digest(s, digest, lost);
}

VORN_API const char *vorn_http_parse_challenge(const char *s, vorn_http_challenge *challenge)
{
	bool lost = false;
	return parse_challenge(s, challenge, lost);
}

VORN_API const char *vorn_http_parse_challenges(const char *s, vorn_vector *challenges)
{
	while (*s) {
		vorn_http_challenge challenge;
		const char *next = vorn_http_parse_challenge(s, &challenge);
		if (challenge.auth_scheme &&
		    vorn_vector_add_memdup(challenges, &challenge, sizeof(challenge)) < 0) {
			release_text(challenge.auth_scheme);
			vorn_hashmap_free(&challenge.params);
		}
		// What no challenge can start with is stepped over, so every round moves on.
		s = next > s ? next : s + 1;
	}
	return s;
}

VORN_API const char *vorn_http_parse_location(const char *s, const char **location)
{
	s = skip_blanks(s);
	const char *end = s + std::strcspn(s, "\r\n");
	while (end > s && is_http_blank(static_cast<unsigned char>(end[-1])))
		end--;
	*location = copy_span(s, end);
	return end;
}

VORN_API const char *vorn_http_parse_transfer_encoding(const char *s, int *transfer_encoding)
{
	s = skip_blanks(s);
	*transfer_encoding = vorn_strcasecmp_ascii(s, "identity") ? 1 : 0;
	return skip_token(s);
}

VORN_API const char *vorn_http_parse_content_type(const char *s, const char **content_type,
	const char **charset)
{
	bool lost = false;
	return parse_content_type(s, content_type, charset, lost);
}

VORN_API const char *vorn_http_parse_content_disposition(const char *s, const char **filename)
{
	bool lost = false;
	return parse_content_disposition(s, filename, lost);
}

VORN_API const char *vorn_http_parse_public_key_pins(const char *s, vorn_hpkp *hpkp)
{
	bool lost = false;
	const char *end = parse_public_key_pins(s, hpkp, lost);
	return lost ? nullptr : end;
}

VORN_API const char *vorn_http_parse_strict_transport_security(const char *s, int64_t *maxage,
	uint8_t *include_subdomains)
{
	bool lost = false;
	return parse_strict_transport_security(s, maxage, include_subdomains, lost);
}

VORN_API const char *vorn_http_parse_content_encoding(const char *s, int8_t *content_encoding)
{
	s = skip_blanks(s);
	*content_encoding = VORN_ENCODING_IDENTITY;
	for (const coding_name &c : coding_names) {
		if (!vorn_strcasecmp_ascii(s, c.name)) {
			*content_encoding = c.coding;
			break;
		}
	}
	return skip_token(s);
}

VORN_API const char *vorn_http_parse_connection(const char *s, uint8_t *keep_alive)
{
	*keep_alive = 0;
	while (*s) {
		const char *item = skip_blanks(s);
		const char *end = item + std::strcspn(item, ",");
		if (end - item >= 10 && !vorn_strncasecmp_ascii(item, "keep-alive", 10))
			*keep_alive = 1;
		s = *end ? end + 1 : end;
	}
	return s;
}

VORN_API const char *vorn_http_parse_etag(const char *s, const char **etag)
{
	s = skip_blanks(s);
	const char *end = skip_to_blank(s);
	*etag = copy_span(s, end);
	return end;
}

VORN_API void vorn_http_free_link(vorn_http_link *link)
{
	if (link) {
		release_text(link->uri);
		release_text(link->type);
		vorn_free(link);
	}
}

VORN_API void vorn_http_free_digest(vorn_http_digest *digest)
{
	if (digest) {
		release_text(digest->algorithm);
		release_text(digest->value);
		vorn_free(digest);
	}
}

VORN_API void vorn_http_free_challenge(vorn_http_challenge *challenge)
{
	if (challenge) {
		release_text(challenge->auth_scheme);
		vorn_hashmap_free(&challenge->params);
		vorn_free(challenge);
	}
}

} // extern "C"
