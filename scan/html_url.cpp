// HTML link extraction: the URLs of a page's tags, srcset lists and inline CSS, with
// its base, character set and robots rule, as spans of the caller's document.
#include "scan/internal.h"

#include <array>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace {

using vorn::detail::is_doc_blank;
using vorn::detail::trim_blanks;

// Collects the URLs of an HTML page from parser callbacks, as pointer and length pairs into the
// caller's text, which must outlive the result. One context carries the growing result and the
// state of the current tag, which is reset at each begin event. Attributes arrive one per call, so
// rel and download both set state for a URL still to come and amend one already stored. Inline CSS
// goes through the CSS scanner, whose offsets are mapped back to the page. URLs are not resolved
// here; the base is only recorded.
constexpr int initial_url_slots = 32; // most pages name a few dozen URLs
// Meta values up to this size are copied on the stack; longer ones are rare.
constexpr size_t meta_stack_bytes = 256;

struct html_url_context {
	vorn_html_parsed_result result;
	vorn_vector *additional_tags;
	vorn_vector *ignore_tags;
	vorn_string download;
	// Position in result.uris of the URL that url_attribute stored last for this tag; negative
	// when there is none or storing failed. Entries from srcset and CSS leave it alone.
	int last_url_index;
	// Where the CSS text being scanned starts in html; the scanner's own offsets count from there.
	size_t css_offset;
	uint8_t meta_robots;
	uint8_t meta_content_type;
	uint8_t inline_link;
	const char *html;
	const char *css_attr;
	const char *css_tag;
};

// The first letters of the URL attributes, in both cases, so that most attribute
// names are turned away before any name comparison.
constexpr std::array<bool, 256> make_url_first_bytes()
{
	std::array<bool, 256> t{};
	// Must hold the first letter of every name in url_attributes: a name whose initial is absent
	// here would never be compared.
	for (char c : std::string_view("abcdfhilmpsu")) {
		t[static_cast<unsigned char>(c)] = true;
		t[static_cast<unsigned char>(c - 'a' + 'A')] = true;
	}
	return t;
}
constexpr std::array<bool, 256> url_first_bytes = make_url_first_bytes();

constexpr const char *url_attributes[] = {
	"action", "archive", "background", "code", "codebase", "cite", "classid", "data", "formaction",
	"href", "icon", "lowsrc", "longdesc", "manifest", "profile", "poster", "src", "srcset", "usemap",
};

bool is_url_attribute(const char *name) noexcept
{
	// An empty name fails the table test, as entry 0 is false, so name[1] is not read past the
	// terminator. The length tests rest on src, with three letters, being the shortest name in the
	// list.
	if (!url_first_bytes[static_cast<unsigned char>(name[0])] || !name[1] || !name[2])
		return false;
	for (const char *a : url_attributes)
		if (!vorn_strcasecmp_ascii(name, a))
			return true;
	return false;
}

bool is_one_of(const char *name, std::initializer_list<const char *> names) noexcept
{
	for (const char *n : names)
		if (!vorn_strcasecmp_ascii(name, n))
			return true;
	return false;
}

// A span equal to word as a whole, ASCII case-insensitively.
bool span_is(const char *p, size_t len, const char *word) noexcept
{
	return std::strlen(word) == len && !vorn_strncasecmp_ascii(p, word, len);
}

// Whether the caller's vector holds the whole tag or this attribute of it.
bool holds(const vorn_vector *tags, const char *tag, const char *attr) noexcept
{
	if (!tags)
		return false;
	vorn_html_tag key{tag, nullptr};
	if (vorn_vector_find(tags, &key) >= 0)
		return true;
	key.attribute = attr;
	return vorn_vector_find(tags, &key) >= 0;
}

// Keeps at most 15 characters and the terminator: a tag name of 20 characters is stored as its
// first 15.
void cut_copy(char (&dst)[16], const char *src) noexcept
{
	size_t n = std::strlen(src);
	if (n > sizeof(dst) - 1)
		n = sizeof(dst) - 1;
	std::memcpy(dst, src, n);
	dst[n] = 0;
}

// Stores one entry; its position, or a negative value when it could not be stored.
int add_url(html_url_context *ctx, vorn_string url, vorn_string download, bool inline_link,
	const char *attr, const char *tag) noexcept
{
	vorn_vector *&uris = ctx->result.uris;
	if (!uris && !(uris = vorn_vector_create(initial_url_slots, nullptr)))
		return VORN_ERR_NO_MEMORY;
	vorn_html_parsed_url entry{};
	entry.url = url;
	entry.download = download;
	cut_copy(entry.attr, attr);
	cut_copy(entry.tag, tag);
	entry.flags = inline_link ? VORN_HTML_URL_INLINE_LINK : 0;
	return vorn_vector_add_memdup(uris, &entry, sizeof(entry));
}

vorn_html_parsed_url *last_url(html_url_context *ctx) noexcept
{
	if (ctx->last_url_index < 0)
		return nullptr;
	return static_cast<vorn_html_parsed_url *>(vorn_vector_get(ctx->result.uris, ctx->last_url_index));
}

// A NUL-terminated copy of a value: on the stack when short, else allocated. data()
// is NULL when the allocation failed.
class value_copy {
public:
	value_copy(const char *val, size_t len) noexcept
	{
		// The strict comparison leaves room for the terminator: 255 bytes still fit on the stack,
		// 256 take a block of 257. The SIZE_MAX test keeps len + 1 from wrapping to 0.
		if (len < meta_stack_bytes)
			p_ = stack_;
		else if (len < SIZE_MAX)
			p_ = heap_ = static_cast<char *>(vorn_malloc_fn(len + 1));
		if (p_) {
			std::memcpy(p_, val, len);
			p_[len] = 0;
		}
	}
	~value_copy() { vorn_free(heap_); }
	value_copy(const value_copy &) = delete;
	value_copy &operator=(const value_copy &) = delete;
	const char *data() const noexcept { return p_; }

private:
	char stack_[meta_stack_bytes];
	char *heap_ = nullptr;
	char *p_ = nullptr;
};

// A robots content: tokens at blanks and commas; the last of all, follow, nofollow
// and none decides.
void apply_robots(html_url_context *ctx, const char *val, size_t len) noexcept
{
	value_copy copy(val, len);
	const char *s = copy.data();
	if (!s)
		return;
	const char *end = s + len;
	while (s < end) {
		while (s < end && (is_doc_blank(static_cast<unsigned char>(*s)) || *s == ','))
			s++;
		const char *word = s;
		while (s < end && !is_doc_blank(static_cast<unsigned char>(*s)) && *s != ',')
			s++;
		size_t n = static_cast<size_t>(s - word);
		if (!n)
			break;
		// The flag is set from the start, so words not listed leave it as it is: "noindex,
		// nofollow" passes over the first word and clears the flag at the second.
		if (span_is(word, n, "all") || span_is(word, n, "follow"))
			ctx->result.flags |= VORN_HTML_RESULT_FOLLOW;
		else if (span_is(word, n, "nofollow") || span_is(word, n, "none"))
			ctx->result.flags &= static_cast<uint8_t>(~VORN_HTML_RESULT_FOLLOW);
	}
}

void meta_attribute(html_url_context *ctx, const char *attr, const char *val, size_t len) noexcept
{
	// The flags set by name and http-equiv decide how a content attribute that follows in the same
	// tag is read.
	if (!ctx->meta_robots && !vorn_strcasecmp_ascii(attr, "name") && span_is(val, len, "robots")) {
		ctx->meta_robots = 1;
		return;
	}
	if (ctx->meta_robots && !vorn_strcasecmp_ascii(attr, "content")) {
		apply_robots(ctx, val, len);
		return;
	}
	// The first character set found is kept. The robots tests come before this return, so they
	// still work once an encoding is known.
	if (ctx->result.encoding)
		return;
	if (ctx->meta_content_type) {
		if (!vorn_strcasecmp_ascii(attr, "content")) {
			value_copy copy(val, len);
			const char *charset = nullptr;
			if (copy.data())
				(void)vorn_http_parse_content_type(copy.data(), nullptr, &charset);
			// The parser hands out an allocated copy, which the result owns.
			ctx->result.encoding = const_cast<char *>(charset);
		}
	} else if (!vorn_strcasecmp_ascii(attr, "http-equiv") && span_is(val, len, "Content-Type")) {
		ctx->meta_content_type = 1;
	} else if (!vorn_strcasecmp_ascii(attr, "charset")) {
		ctx->result.encoding = vorn_strmemdup(val, len);
	}
}

void rel_attribute(html_url_context *ctx, const char *val, size_t len) noexcept
{
	ctx->inline_link = 0;
	const char *s = val, *end = val + len;
	while (s < end && !ctx->inline_link) {
		while (s < end && is_doc_blank(static_cast<unsigned char>(*s)))
			s++;
		const char *word = s;
		while (s < end && !is_doc_blank(static_cast<unsigned char>(*s)))
			s++;
		size_t n = static_cast<size_t>(s - word);
		for (const char *k : {"icon", "manifest", "modulepreload", "stylesheet", "prefetch", "preload"})
			if (n && span_is(word, n, k))
				ctx->inline_link = 1;
	}
	// Covers a URL that came before rel: in link href="a.css" rel="stylesheet" the entry was
	// stored without the flag and gets it now. With rel first, url_attribute takes the flag from
	// the context.
	if (vorn_html_parsed_url *u = last_url(ctx)) {
		if (ctx->inline_link)
			u->flags |= VORN_HTML_URL_INLINE_LINK;
		else
			u->flags &= static_cast<uint8_t>(~VORN_HTML_URL_INLINE_LINK);
	}
}

void download_attribute(html_url_context *ctx, const char *val, size_t len) noexcept
{
	vorn_string d = trim_blanks(val, len);
	if (!d.len)
		return;
	// Kept for a URL attribute still to come, while the lines below amend one already stored, so
	// the order of href and download does not matter.
	ctx->download = d;
	if (vorn_html_parsed_url *u = last_url(ctx))
		u->download = d;
}

bool starts_with_data(const char *p, size_t len) noexcept
{
	return len >= 5 && !vorn_strncasecmp_ascii(p, "data:", 5);
}

// Candidates at commas: a URL up to a blank or comma (a data: URL keeps its first
// comma), then a descriptor skipped up to the next comma.
void add_srcset(html_url_context *ctx, vorn_string value, const char *attr, const char *tag) noexcept
{
	const char *s = value.p, *end = value.p + value.len;
	auto stops_url = [](char c) { return c == ',' || is_doc_blank(static_cast<unsigned char>(c)); };
	while (s < end) {
		while (s < end && is_doc_blank(static_cast<unsigned char>(*s)))
			s++;
		if (s == end)
			break;
		const char *url = s;
		while (s < end && !stops_url(*s))
			s++;
		// In "data:image/png;base64,AAAA 1x, b.png 2x" the first stop is the comma after base64;
		// the scan goes on to the blank, so the URL ends in AAAA. The descriptor 1x is then
		// skipped and b.png is next.
		if (s < end && *s == ',' && starts_with_data(url, static_cast<size_t>(s - url))) {
			s++;
			while (s < end && !stops_url(*s))
				s++;
		}
		if (s > url)
			(void)add_url(ctx, vorn_string{url, static_cast<size_t>(s - url)}, vorn_string{},
				ctx->inline_link, attr, tag);
		while (s < end && *s != ',')
			s++;
		// Stepping over the comma guarantees progress even for an empty candidate, as between the
		// commas of "a.png,,b.png", which stores nothing.
		if (s < end)
			s++;
	}
}

void html_css_url_callback(void *context, const char *, size_t len, size_t pos)
{
	auto *ctx = static_cast<html_url_context *>(context);
	// The scanner's pointer is ignored because it leads into a copy that is freed after the scan.
	// With css_offset 100, the URL of url(a.png) at offset 4 becomes the span at html + 104.
	vorn_string url{ctx->html + ctx->css_offset + pos, len};
	(void)add_url(ctx, url, vorn_string{}, true, ctx->css_attr, ctx->css_tag);
}

void scan_css(html_url_context *ctx, const char *tag, const char *attr, const char *val, size_t len,
	size_t pos) noexcept
{
	// These fields must be set before the scan starts, since the callback reads them for each URL
	// it stores.
	ctx->css_tag = tag;
	ctx->css_attr = attr;
	ctx->css_offset = pos;
	vorn_css_parse_buffer(val, len, html_css_url_callback, nullptr, ctx);
}

void url_attribute(html_url_context *ctx, const char *tag, const char *attr, const char *val,
	size_t len) noexcept
{
	vorn_string url = trim_blanks(val, len);
	if (!vorn_strcasecmp_ascii(tag, "base"))
		ctx->result.base = url;
	else if (!vorn_strcasecmp_ascii(attr, "srcset"))
		add_srcset(ctx, url, attr, tag);
	else
		ctx->last_url_index = add_url(ctx, url, ctx->download, ctx->inline_link, attr, tag);
}

void html_get_urls_callback(void *context, int flags, const char *dir, const char *attr,
	const char *val, size_t len, size_t pos)
{
	auto *ctx = static_cast<html_url_context *>(context);
	// No return or else follows, so a call that carries the begin flag along with another one
	// starts from clean state and is still processed.
	if (flags & VORN_XML_FLAG_BEGIN) {
		ctx->download = vorn_string{};
		ctx->last_url_index = -1;
		ctx->inline_link = 0;
		ctx->meta_robots = 0;
		ctx->meta_content_type = 0;
	}
	if (flags & VORN_XML_FLAG_ATTRIBUTE) {
		if (!val || !dir || !attr)
			return;
		const char *tag = dir;
		// Handled before the ignore list, so ignoring meta does not affect the robots rule or the
		// character set.
		if (!vorn_strcasecmp_ascii(tag, "meta")) {
			meta_attribute(ctx, attr, val, len);
			return;
		}
		// Comes before the style test, so the inline CSS of an ignored tag or attribute is not
		// scanned either.
		if (holds(ctx->ignore_tags, tag, attr))
			return;
		if (!vorn_strcasecmp_ascii(attr, "style")) {
			scan_css(ctx, tag, "style", val, len, pos);
			return;
		}
		if (!vorn_strcasecmp_ascii(tag, "link") && !vorn_strcasecmp_ascii(attr, "rel")) {
			rel_attribute(ctx, val, len);
			return;
		}
		if (is_one_of(tag, {"a", "area"}) && !vorn_strcasecmp_ascii(attr, "download")) {
			download_attribute(ctx, val, len);
			return;
		}
		if (is_url_attribute(attr) || holds(ctx->additional_tags, tag, attr))
			url_attribute(ctx, tag, attr, val, len);
	} else if (flags & VORN_XML_FLAG_CONTENT) {
		if (val && len && dir && !vorn_strcasecmp_ascii(dir, "style"))
			scan_css(ctx, "style", "", val, len, pos);
	}
}

} // namespace

extern "C" {

VORN_API vorn_html_parsed_result *vorn_html_get_urls_inline(const char *html, vorn_vector *additional_tags,
	vorn_vector *ignore_tags)
{
	html_url_context ctx{};
	ctx.result.flags = VORN_HTML_RESULT_FOLLOW;
	ctx.additional_tags = additional_tags;
	ctx.ignore_tags = ignore_tags;
	// Zero would name the first entry, so the zeroed context needs this explicit value for no URL
	// yet.
	ctx.last_url_index = -1;
	ctx.html = html;
	(void)vorn_html_parse_buffer(html, html_get_urls_callback, &ctx, 0);

	auto *res = static_cast<vorn_html_parsed_result *>(vorn_malloc_fn(sizeof(vorn_html_parsed_result)));
	// Until the copy below, the vector and the encoding belong to the local context, so they have
	// to be released here.
	if (!res) {
		vorn_vector_free(&ctx.result.uris);
		vorn_free(ctx.result.encoding);
		return nullptr;
	}
	*res = ctx.result;
	return res;
}

// Releases what the result owns, but not the page text its spans point into. Clearing the caller's
// pointer makes a second call do nothing.
VORN_API void vorn_html_free_urls_inline(vorn_html_parsed_result **res)
{
	if (!res || !*res)
		return;
	vorn_free((*res)->encoding);
	vorn_vector_free(&(*res)->uris);
	vorn_free(*res);
	*res = nullptr;
}

} // extern "C"
