// The URLs of a style sheet: url() values and @import strings with their offsets,
// and the name of an @charset rule, found with the CSS tokenizer.
#include "core/internal.h"
#include "scan/css_tokens.h"

#include <climits>
#include <cstring>

namespace {

namespace css = vorn::detail::css;

// Runs the CSS tokenizer over a private copy of a style sheet and hands each URL, with its offset
// in the text, and each @charset name to callbacks. The pointers lead into that copy, which is
// gone when the parse returns, so a receiver that keeps a value duplicates it, as collect_url
// does. The functions that return a vector build on this: they collect records first, then resolve
// them against the base in a second pass. The vector is created at the first URL, so a text
// without URLs gives NULL.
constexpr bool is_css_blank(unsigned char c) noexcept
{
	return c == ' ' || (c >= 9 && c <= 13);
}

constexpr bool is_quote(char c) noexcept
{
	return c == '"' || c == '\'';
}

// Reports the URL of a STRING after @import or of a url() token.
void report_url(vorn_css_parse_uri_callback callback, void *context, const char *text, size_t length, size_t pos)
{
	if (is_quote(*text)) {
		// The quotes are cut off by position: "a.css" with 7 characters at offset 8 is reported as
		// 5 characters at offset 9.
		callback(context, text + 1, length >= 2 ? length - 2 : 0, pos + 1);
		return;
	}
	if (length < 5 || vorn_strncasecmp_ascii(text, "url(", 4))
		return;
	// For url( "a.png" ) with 14 characters, end starts at 13 and drops to 12 over the blank, p
	// moves from 4 to 5; dropping the quotes leaves 6 to 11, so a.png is reported at pos + 6.
	const char *p = text + 4, *end = text + length - 1; // without the closing parenthesis
	while (end > p && is_css_blank(static_cast<unsigned char>(end[-1])))
		end--;
	while (p < end && is_css_blank(static_cast<unsigned char>(*p)))
		p++;
	if (p < end && is_quote(*p)) {
		p++;
		// The test of p against end matters when a lone quote is the whole content: end would
		// otherwise move below p and the length would wrap around.
		if (p < end && is_quote(end[-1]))
			end--;
	}
	callback(context, p, static_cast<size_t>(end - p), pos + static_cast<size_t>(p - text));
}

// Owns a tokenizer instance scanning a private copy of a text.
class scan {
public:
	scan(const char *buf, size_t len) noexcept
	{
		// The copy ends in the two NUL bytes the scanner stops at.
		if (!(copy_ = static_cast<char *>(vorn_malloc_fn(len + 2))))
			return;
		std::memcpy(copy_, buf, len);
		copy_[len] = copy_[len + 1] = 0;
		if (yylex_init(&scanner_) != 0) {
			scanner_ = nullptr;
			return;
		}
		yy_scan_buffer(copy_, len + 2, scanner_);
	}
	~scan()
	{
		// yylex_destroy leaves a buffer given to yy_scan_buffer to its owner, so the copy is freed
		// separately, after the instance that points into it.
		if (scanner_)
			yylex_destroy(scanner_);
		vorn_free(copy_);
	}
	scan(const scan &) = delete;
	scan &operator=(const scan &) = delete;

	bool ok() const noexcept { return scanner_; }
	int next() noexcept { return yylex(scanner_); }
	const char *text() const noexcept { return yyget_text(scanner_); }
	size_t length() const noexcept { return static_cast<size_t>(yyget_leng(scanner_)); }
	// Where the current token starts in the text: the scanner works in place on the
	// copy, so text that it drops without a token is counted too.
	size_t pos() const noexcept { return static_cast<size_t>(text() - copy_); }

	// Gives the first token that is not white space; this can be the 0 at the end of the text,
	// which callers must test for.
	int next_after_blanks() noexcept
	{
		int token;
		while ((token = next()) == css::S) {
		}
		return token;
	}

private:
	char *copy_ = nullptr;
	yyscan_t scanner_ = nullptr;
};

void parse_buffer(const char *buf, size_t len, vorn_css_parse_uri_callback callback_uri,
	vorn_css_parse_encoding_callback callback_encoding, void *context) noexcept
{
	if (!len)
		return;
	// The scanner counts in int; a longer text would be cut without notice.
	if (len > static_cast<size_t>(INT_MAX) - 2) {
		vorn_error_printf(_("CSS text of %zu bytes is too long to scan\n"), len);
		return;
	}
	scan s(buf, len);
	if (!s.ok())
		return;
	for (int token = s.next(); token; token = s.next()) {
		if (token == css::IMPORT_SYM) {
			// Only a string is dealt with here. Any other token falls through to the tests below,
			// which is how @import url(a.css) gets reported.
			token = s.next_after_blanks();
			if (token == css::STRING) {
				if (callback_uri)
					report_url(callback_uri, context, s.text(), s.length(), s.pos());
				continue;
			}
			// The loop step would call the scanner again after it has reported the end, so the end
			// is handled here.
			if (!token)
				break;
		}
		if (token == css::URI && callback_uri) {
			report_url(callback_uri, context, s.text(), s.length(), s.pos());
		} else if (token == css::CHARSET_SYM && callback_encoding) {
			token = s.next_after_blanks();
			if (token == css::STRING) {
				const char *text = s.text();
				size_t length = s.length();
				if (is_quote(*text) && length >= 2)
					callback_encoding(context, text + 1, length - 2);
				else
					callback_encoding(context, text, length);
			} else {
				vorn_error_printf(_("Unknown token after @charset: %d\n"), token);
				if (!token)
					break;
			}
		}
	}
}

void free_parsed_url(void *p)
{
	auto *u = static_cast<vorn_css_parsed_url *>(p);
	vorn_free(const_cast<char *>(u->url));
	vorn_free(const_cast<char *>(u->abs_url));
	vorn_free(u);
}

struct collector {
	const char **encoding;
	vorn_vector *urls;
};

void collect_url(void *context, const char *url, size_t len, size_t pos)
{
	auto *c = static_cast<collector *>(context);
	// Zeroed memory keeps abs_url NULL until resolve_all sets it, so free_parsed_url can take a
	// record at any stage.
	auto *rec = static_cast<vorn_css_parsed_url *>(vorn_calloc_fn(1, sizeof(vorn_css_parsed_url)));
	if (!rec)
		return;
	if (!(rec->url = vorn_strmemdup(url, len))) {
		vorn_free(rec);
		return;
	}
	rec->len = len;
	rec->pos = pos;
	if (!c->urls) {
		if (!(c->urls = vorn_vector_create(16, nullptr))) {
			free_parsed_url(rec);
			return;
		}
		vorn_vector_set_destructor(c->urls, free_parsed_url);
	}
	// A negative result means that the vector did not take the record, which then still belongs to
	// this function.
	if (vorn_vector_add(c->urls, rec) < 0)
		free_parsed_url(rec);
}

void collect_encoding(void *context, const char *encoding, size_t len)
{
	auto *c = static_cast<collector *>(context);
	// The first name wins. The caller's variable must therefore be NULL beforehand, as any other
	// value is kept and no name is stored.
	if (*c->encoding)
		return;
	if ((*c->encoding = vorn_strmemdup(encoding, len)))
		vorn_debug_printf("URI content encoding = '%s'\n", *c->encoding);
}

void resolve_all(vorn_vector *urls, const vorn_iri *base) noexcept
{
	if (!urls || !base)
		return;
	vorn_buffer buf;
	if (vorn_buffer_init(&buf, nullptr, 1024) != 0)
		return;
	for (int i = 0; i < vorn_vector_size(urls); i++) {
		auto *u = static_cast<vorn_css_parsed_url *>(vorn_vector_get(urls, i));
		// A URL that cannot be resolved stays in the vector with its text as written and abs_url
		// NULL.
		if (vorn_iri_relative_to_abs(base, u->url, u->len, &buf) && !(buf.flags & VORN_BUFFER_ERROR))
			u->abs_url = vorn_strmemdup(buf.data, buf.length);
		else
			vorn_error_printf(_("Cannot resolve relative URI '%s'\n"), u->url);
	}
	vorn_buffer_deinit(&buf);
}

} // namespace

extern "C" {

VORN_API void vorn_css_parse_buffer(const char *buf, size_t len, vorn_css_parse_uri_callback callback_uri,
	vorn_css_parse_encoding_callback callback_encoding, void *context)
{
	if (buf)
		parse_buffer(buf, len, callback_uri, callback_encoding, context);
}

VORN_API void vorn_css_parse_file(const char *fname, vorn_css_parse_uri_callback callback_uri,
	vorn_css_parse_encoding_callback callback_encoding, void *context)
{
	size_t size = 0;
	char *data = vorn_read_file(fname, &size);
	if (!data)
		return;
	parse_buffer(data, size, callback_uri, callback_encoding, context);
	vorn_free(data);
}

VORN_API vorn_vector *vorn_css_get_urls(const char *css, size_t len, const vorn_iri *base, const char **encoding)
{
	collector c{encoding, nullptr};
	// Without a place for the name no encoding callback is passed, so collect_encoding can
	// dereference its pointer unchecked.
	vorn_css_parse_buffer(css, len, collect_url, encoding ? collect_encoding : nullptr, &c);
	resolve_all(c.urls, base);
	return c.urls;
}

VORN_API vorn_vector *vorn_css_get_urls_from_localfile(const char *fname, const vorn_iri *base,
	const char **encoding)
{
	collector c{encoding, nullptr};
	vorn_css_parse_file(fname, collect_url, encoding ? collect_encoding : nullptr, &c);
	resolve_all(c.urls, base);
	return c.urls;
}

} // extern "C"
