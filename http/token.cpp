// The lexical layer of header text: byte classes, tokens, quoted strings, parameters
// and header names.
#include "http/internal.h"

#include <cstring>

namespace {

using namespace vorn::detail;

// A name left NULL by a failed copy is still comparable: it sorts before every text.
int compare_param_names(const void *a, const void *b)
{
	return vorn_strcasecmp_ascii(static_cast<const vorn_http_header_param *>(a)->name,
		static_cast<const vorn_http_header_param *>(b)->name);
}

} // namespace

extern "C" {

VORN_API int vorn_http_isseparator(char c)
{
	return is_http_separator(static_cast<unsigned char>(c));
}

VORN_API int vorn_http_istoken(char c)
{
	return is_http_token(static_cast<unsigned char>(c));
}

VORN_API const char *vorn_http_parse_token(const char *s, const char **token)
{
	const char *end = skip_token(s);
	*token = copy_span(s, end);
	return end;
}

VORN_API const char *vorn_http_parse_quoted_string(const char *s, const char **qstring)
{
	if (*s != '"') {
		*qstring = nullptr;
		return s;
	}
	const char *end = scan_quoted(s + 1);
	*qstring = copy_span(s + 1, end);
	// The closing quote is stepped over only when it is there: `"ab"c` returns at c, while `"ab`
	// returns at the NUL and not beyond it.
	return *end ? end + 1 : end;
}

VORN_API const char *vorn_http_parse_param(const char *s, const char **param, const char **value)
{
	// The flag is dropped here, so callers of this form see a failed value copy as NULL, just like
	// a parameter without "=".
	bool lost = false;
	return parse_param(s, param, value, lost);
}

VORN_API const char *vorn_parse_name_fixed(const char *s, const char **name, size_t *namelen)
{
	s = skip_blanks(s);
	const char *end = skip_token(s);
	*name = s;
	*namelen = static_cast<size_t>(end - s);
	// The search starts behind the token, so bytes between name and colon are skipped: "Host : x"
	// gives the name "Host" and returns " x", blank included.
	const char *colon = std::strchr(end, ':');
	return colon ? colon + 1 : end + std::strlen(end);
}

VORN_API const char *vorn_http_parse_name(const char *s, const char **name)
{
	size_t n;
	const char *start;
	const char *after = vorn_parse_name_fixed(s, &start, &n);
	*name = vorn_strmemdup(start, n);
	return after;
}

VORN_API int vorn_http_add_param(vorn_vector **params, vorn_http_header_param *param)
{
	if (!params || !param)
		return VORN_ERR_INVALID_VALUE;
	if (!*params && !(*params = vorn_vector_create(4, compare_param_names)))
		return VORN_ERR_NO_MEMORY;
	// Only the record is duplicated, not its strings; once this succeeds the list's copy shares
	// them, and the caller must not free them.
	return vorn_vector_add_memdup(*params, param, sizeof(*param));
}

VORN_API void vorn_http_free_param(vorn_http_header_param *param)
{
	if (param) {
		release_text(param->name);
		release_text(param->value);
		vorn_free(param);
	}
}

} // extern "C"

// Any non-empty text moves the position forward, so a loop that calls this until the NUL ends even
// on garbage. lost is only ever set, never cleared, so one flag can serve a whole loop.
const char *vorn::detail::parse_param(const char *s, const char **param, const char **value, bool &lost) noexcept
{
	*param = *value = nullptr;
	s = skip_blanks(s);
	if (*s == ';')
		s = skip_blanks(s + 1);
	if (!*s)
		return s;

	const char *end = skip_token(s);
	if (!(*param = copy_span(s, end)))
		lost = true;
	s = skip_blanks(end);
	if (!*s)
		return s;
	if (*s != '=')
		return s + 1; // whatever the byte is, it is consumed

	s = skip_blanks(s + 1);
	if (*s == '"') {
		s = vorn_http_parse_quoted_string(s, value);
	} else {
		end = skip_token(s);
		*value = copy_span(s, end);
		s = end;
	}
	// After "=" even a missing value is copied as an empty text ("a=" gives ""), so NULL here can
	// only mean that the copy failed.
	if (!*value)
		lost = true;
	return s;
}
