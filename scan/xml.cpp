// The one-pass XML and HTML event parser, its file readers and the in-place decoder
// of character and entity references.
#include "scan/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace {

using vorn::detail::ascii_lower;
using vorn::detail::is_ascii_alpha;
using vorn::detail::is_ascii_digit;
using vorn::detail::is_doc_blank;

// Each level's path and the attribute name hold at most 255 characters (256-byte
// buffers): deeper paths and longer names are cut, never grown.
constexpr size_t path_max = 255;
constexpr size_t attr_name_max = 255;
// HTML close-tag names up to this length are copied into the attribute-name buffer;
// longer ones get a block of their own for the duration of the event.
constexpr size_t close_name_inline_max = 127;

// Byte classes of the tokenizer, one table lookup per byte in the hot loops.
enum : uint8_t {
	cls_blank = 0x01,      // 9..13 and space
	cls_name_stop = 0x02,  // ends a name: blank, '=', '>' or the terminating NUL
	cls_word_stop = 0x04,  // ends a word: blank or NUL
	cls_value_stop = 0x08, // ends an unquoted HTML value: blank, '<', '>' or NUL
	cls_name_start = 0x10, // ASCII letter or '_'
};

constexpr auto byte_classes = [] {
	struct table {
		uint8_t c[256];
	} t{};
	for (int i = 0; i < 256; i++) {
		uint8_t v = 0;
		if (is_doc_blank(static_cast<unsigned char>(i)))
			v |= cls_blank | cls_name_stop | cls_word_stop | cls_value_stop;
		if (i == 0)
			v |= cls_name_stop | cls_word_stop | cls_value_stop;
		if (i == '=' || i == '>')
			v |= cls_name_stop;
		if (i == '<' || i == '>')
			v |= cls_value_stop;
		if (is_ascii_alpha(static_cast<unsigned char>(i)) || i == '_')
			v |= cls_name_start;
		t.c[i] = v;
	}
	return t;
}();

inline bool has_class(char c, uint8_t cls) noexcept
{
	return byte_classes.c[static_cast<unsigned char>(c)] & cls;
}

// What a token is, by its first bytes; the parser acts on the kind, so a quoted
// ">" is data and never ends a tag.
enum class token_kind : uint8_t {
	none,          // the text ended (or a lone '/')
	name,          // letter or '_' up to a blank, '=' or '>'
	quoted,        // "..." or '...' without the quotes
	word,          // anything else, up to a blank
	tag_open,      // "<"
	end_tag_open,  // "</"
	pi_open,       // "<?"
	comment_open,  // "<!--"
	decl_open,     // "<!"
	empty_close,   // "/>"
	pi_close,      // "?>"
	comment_close, // "-->"
	equals,        // "="
	close,         // ">"
};

struct xml_parser_context {
	const char *buf;   // start of the document; positions count from here
	const char *p;     // cursor: the next byte to read
	const char *token; // start of the last token or text read
	int hints;
	size_t token_len;
	void *user_ctx;
	vorn_xml_callback callback;
	// Beyond the fields above: the terminating NUL, so no scan ever passes it, and
	// whether the debug channel was on when the parse began.
	const char *end;
	bool trace;
	bool html;
};

inline int trace_len(size_t len) noexcept
{
	return len > INT_MAX ? INT_MAX : static_cast<int>(len);
}

inline void emit(const xml_parser_context &ctx, int flags, const char *dir, const char *attr,
	const char *val, size_t len) noexcept
{
	if (ctx.callback)
		ctx.callback(ctx.user_ctx, flags, dir, attr, val, len,
			val ? static_cast<size_t>(val - ctx.buf) : 0);
}

inline const char *skip_blanks(const char *p) noexcept
{
	while (has_class(*p, cls_blank))
		p++;
	return p;
}

const char *find_text(const char *from, const char *end, const char *term, size_t term_len) noexcept
{
	if (term_len == 1)
		return static_cast<const char *>(std::memchr(from, *term, static_cast<size_t>(end - from)));
	return static_cast<const char *>(
		memmem(from, static_cast<size_t>(end - from), term, term_len));
}

// The end of a name: the first blank, '=', '>' or the NUL from q on. Four bytes
// a round; each is looked at only after the one before it was no stop, so the
// NUL is never passed.
inline const char *scan_name_end(const char *q) noexcept
{
	for (;; q += 4) {
		if (has_class(q[0], cls_name_stop))
			return q;
		if (has_class(q[1], cls_name_stop))
			return q + 1;
		if (has_class(q[2], cls_name_stop))
			return q + 2;
		if (has_class(q[3], cls_name_stop))
			return q + 3;
	}
}

// Skips blanks and reads the next token into ctx.token and ctx.token_len. When
// the text ends inside a token the cursor stays at the end: nothing after the NUL
// is ever read.
token_kind xml_get_token(xml_parser_context &ctx) noexcept
{
	const char *p = skip_blanks(ctx.p);
	ctx.token = p;
	if (p == ctx.end) {
		ctx.p = p;
		return token_kind::none;
	}

	auto fixed = [&](token_kind kind, size_t n) {
		ctx.token_len = n;
		ctx.p = p + n;
		return kind;
	};

	char c = *p;
	if (has_class(c, cls_name_start)) {
		const char *q = scan_name_end(p + 1);
		ctx.p = q;
		if (q == ctx.end)
			return token_kind::none;
		ctx.token_len = static_cast<size_t>(q - p);
		return token_kind::name;
	}
	switch (c) {
	case '"':
	case '\'': {
		const char *close = static_cast<const char *>(
			std::memchr(p + 1, c, static_cast<size_t>(ctx.end - p - 1)));
		if (!close) {
			ctx.p = ctx.end;
			return token_kind::none;
		}
		ctx.token = p + 1;
		ctx.token_len = static_cast<size_t>(close - p - 1);
		ctx.p = close + 1;
		return token_kind::quoted;
	}
	case '<':
		switch (p[1]) {
		case '/':
			return fixed(token_kind::end_tag_open, 2);
		case '?':
			return fixed(token_kind::pi_open, 2);
		case '!':
			if (p[2] == '-' && p[3] == '-')
				return fixed(token_kind::comment_open, 4);
			return fixed(token_kind::decl_open, 2);
		case 0:
			ctx.p = p + 1;
			return token_kind::none;
		default:
			return fixed(token_kind::tag_open, 1);
		}
	case '/':
		if (p[1] == '>')
			return fixed(token_kind::empty_close, 2);
		// A stray '/' is no token; both bytes are passed, but never the NUL.
		ctx.p = p[1] ? p + 2 : p + 1;
		return token_kind::none;
	case '?':
		if (p[1] == '>')
			return fixed(token_kind::pi_close, 2);
		break;
	case '-':
		if (p[1] == '-' && p[2] == '>')
			return fixed(token_kind::comment_close, 3);
		break;
	case '=':
		return fixed(token_kind::equals, 1);
	case '>':
		return fixed(token_kind::close, 1);
	default:
		break;
	}

	const char *q = p + 1;
	while (!has_class(*q, cls_word_stop))
		q++;
	ctx.p = q;
	if (q == ctx.end)
		return token_kind::none;
	ctx.token_len = static_cast<size_t>(q - p);
	if (ctx.trace)
		vorn_debug_printf("getToken =%.*s\n", trace_len(ctx.token_len), ctx.token);
	return token_kind::word;
}

// xml_get_token with the tokens of most tags, names and '>', read in place.
[[gnu::always_inline]] inline token_kind next_token(xml_parser_context &ctx) noexcept
{
	const char *p = skip_blanks(ctx.p);
	if (has_class(*p, cls_name_start)) {
		const char *q = scan_name_end(p + 1);
		ctx.p = q;
		if (q == ctx.end)
			return token_kind::none;
		ctx.token = p;
		ctx.token_len = static_cast<size_t>(q - p);
		return token_kind::name;
	}
	if (*p == '>') {
		ctx.token = p;
		ctx.token_len = 1;
		ctx.p = p + 1;
		return token_kind::close;
	}
	ctx.p = p;
	return xml_get_token(ctx);
}

// Reports the text from the cursor up to term (1 to 3 bytes) with flag, and moves
// past term. Without a terminator the rest of the text is reported when there is
// any. The trace shows the construct with path in front.
void xml_get_text_until(xml_parser_context &ctx, int flag, const char *term, size_t term_len,
	const char *path, const char *trace_fmt) noexcept
{
	const char *start = ctx.p;
	if (start == ctx.end)
		return;
	const char *found = find_text(start, ctx.end, term, term_len);
	size_t len;
	if (found) {
		len = static_cast<size_t>(found - start);
		ctx.p = found + term_len;
	} else {
		len = static_cast<size_t>(ctx.end - start);
		ctx.p = ctx.end;
		if (!len)
			return;
	}
	ctx.token = start;
	ctx.token_len = len;
	if (ctx.trace)
		vorn_debug_printf(trace_fmt, path, trace_len(len), start);
	emit(ctx, flag, nullptr, nullptr, start, len);
}

bool equals_ascii_nocase(const char *s, size_t n, const char *lower) noexcept
{
	size_t i = 0;
	for (; i < n && lower[i]; i++)
		if (ascii_lower(static_cast<unsigned char>(s[i])) != static_cast<unsigned char>(lower[i]))
			return false;
	return i == n && !lower[i];
}

// Whether p starts with the lower-case text, ASCII case-insensitively; stops at the
// first mismatch, so it never reads past a NUL.
bool starts_ascii_nocase(const char *p, const char *lower) noexcept
{
	for (; *lower; p++, lower++)
		if (ascii_lower(static_cast<unsigned char>(*p)) != static_cast<unsigned char>(*lower))
			return false;
	return true;
}

// The text of a script or style element, from the cursor to its close tag, sent
// as one CONTENT|END event that stands for the element's end.
void html_raw_text(xml_parser_context &ctx, bool script) noexcept
{
	const char *name = script ? "script" : "style";
	const size_t name_len = script ? 6 : 5;
	const char *start = ctx.p;
	const char *end = ctx.end;
	const char *last_close = nullptr;
	const char *q = start;
	bool complete = false;

	while (q < end) {
		const char *c;
		if (script) {
			c = static_cast<const char *>(std::memchr(q, '<', static_cast<size_t>(end - q)));
		} else {
			c = q;
			while (c < end && *c != '<' && *c != '/')
				c++;
			if (c == end)
				c = nullptr;
		}
		if (!c)
			break;
		if (script && c[1] == '!' && c[2] == '-' && c[3] == '-') {
			const char *r = find_text(c + 4, end, "-->", 3);
			if (!r)
				break;
			q = r + 3;
			continue;
		}
		if (!script && c[0] == '/' && c[1] == '*') {
			const char *r = find_text(c + 2, end, "*/", 2);
			if (!r)
				break;
			q = r + 2;
			continue;
		}
		if (c[0] == '<' && c[1] == '/' && starts_ascii_nocase(c + 2, name)) {
			last_close = c;
			const char *r = skip_blanks(c + 2 + name_len);
			if (*r == '>') {
				ctx.p = r + 1;
				complete = true;
				break;
			}
			if (r == end)
				break;
			q = r + 1; // the byte after the closing sequence is not looked at again
			continue;
		}
		q = c + 1;
	}
	if (!complete)
		ctx.p = end;

	size_t len = static_cast<size_t>((last_close ? last_close : end) - start);
	if (ctx.p == end && !len)
		return;
	if (ctx.trace)
		vorn_debug_printf("%s=%.*s\n", name, trace_len(len), start);
	emit(ctx, VORN_XML_FLAG_CONTENT | VORN_XML_FLAG_END, name, nullptr, start, len);
}

// The own path lengths of the open XML levels. A child's path is its parent's path
// with a name appended and cut at 255 characters, so the lengths never decrease
// from a level to the next: kept as runs of equal lengths, at most 256 runs hold
// any depth, and one path buffer serves all levels. Deep nesting thus costs
// neither stack nor heap.
class level_stack {
public:
	void push(size_t len) noexcept
	{
		if (runs_ && run_[runs_ - 1].len == len) {
			run_[runs_ - 1].count++;
			return;
		}
		run_[runs_].len = static_cast<uint8_t>(len);
		run_[runs_].count = 1;
		runs_++;
	}
	// Leaves the innermost level; false when it was the outermost.
	bool pop() noexcept
	{
		if (--run_[runs_ - 1].count == 0)
			runs_--;
		return runs_ > 0;
	}
	size_t top() const noexcept { return run_[runs_ - 1].len; }

private:
	struct run {
		uint8_t len;
		size_t count;
	};
	run run_[path_max + 1]{};
	size_t runs_ = 0;
};

// The parser core: the element loop of every level, with the levels of XML mode on
// a level_stack instead of the call stack. A level that ends hands control back to
// its parent, which goes on from wherever the cursor stopped; only the outermost
// level's result is returned.
int xml_parse_element(xml_parser_context &ctx) noexcept
{
	const bool html = ctx.html;
	char path[path_max + 1];
	char attr[attr_name_max + 1];
	size_t plen = 0;
	level_stack levels;
	size_t level_len = 0; // the current level's own path length

	if (!html) {
		path[0] = '/';
		plen = level_len = 1;
		levels.push(level_len);
	}
	path[plen] = 0;

	auto cut_path = [&] {
		plen = level_len;
		path[plen] = 0;
	};

	int rc;
	for (;;) {
		// 1. Text up to the next '<'.
		{
			const char *start = ctx.p;
			const char *lt = static_cast<const char *>(
				std::memchr(start, '<', static_cast<size_t>(ctx.end - start)));
			if (!lt)
				lt = ctx.end;
			if (lt != start) {
				size_t len = static_cast<size_t>(lt - start);
				ctx.token = start;
				ctx.token_len = len;
				if (ctx.trace)
					vorn_debug_printf("%s='%.*s'\n", path, trace_len(len), start);
				emit(ctx, VORN_XML_FLAG_CONTENT, path, nullptr, start, len);
			}
			ctx.p = lt;
		}

		// 2. The markup at the '<' (the cursor is there or at the end), read as
		// xml_get_token would read it.
		token_kind markup = token_kind::none;
		if (ctx.p != ctx.end) {
			const char *p = ctx.p;
			switch (p[1]) {
			case '/':
				markup = token_kind::end_tag_open;
				ctx.p = p + 2;
				break;
			case '?':
				markup = token_kind::pi_open;
				ctx.p = p + 2;
				break;
			case '!':
				if (p[2] == '-' && p[3] == '-') {
					markup = token_kind::comment_open;
					ctx.p = p + 4;
				} else {
					markup = token_kind::decl_open;
					ctx.p = p + 2;
				}
				break;
			case 0:
				ctx.p = p + 1;
				break;
			default:
				markup = token_kind::tag_open;
				ctx.p = p + 1;
				break;
			}
		}
		switch (markup) {
		case token_kind::comment_open:
			xml_get_text_until(ctx, VORN_XML_FLAG_COMMENT, "-->", 3, path, "%s=<!--%.*s-->\n");
			continue;
		case token_kind::pi_open:
			xml_get_text_until(ctx, VORN_XML_FLAG_PROCESSING, "?>", 2, path, "%s=<?%.*s?>\n");
			continue;
		case token_kind::decl_open:
			xml_get_text_until(ctx, VORN_XML_FLAG_SPECIAL, ">", 1, path, "%s=<!%.*s>\n");
			continue;
		case token_kind::end_tag_open:
			goto close_tag;
		case token_kind::tag_open:
			goto start_tag;
		default:
			rc = 0;
			goto leave_level;
		}

	close_tag:
		// 4. Close tag. XML mode ends the current element whatever name it carries.
		if (next_token(ctx) == token_kind::none) {
			rc = VORN_ERR_XML_PARSE;
			goto leave_level;
		}
		if (!html) {
			emit(ctx, VORN_XML_FLAG_END, path, nullptr, nullptr, 0);
		} else if (ctx.token_len <= close_name_inline_max) {
			std::memcpy(attr, ctx.token, ctx.token_len);
			attr[ctx.token_len] = 0;
			emit(ctx, VORN_XML_FLAG_END, attr, nullptr, nullptr, 0);
		} else if (char *name = vorn_strmemdup(ctx.token, ctx.token_len)) {
			emit(ctx, VORN_XML_FLAG_END, name, nullptr, nullptr, 0);
			vorn_free(name);
		}
		if (next_token(ctx) == token_kind::none) {
			rc = VORN_ERR_XML_PARSE;
			goto leave_level;
		}
		if (!html) {
			rc = 0;
			goto leave_level;
		}
		continue;

	start_tag:
		// 3. Start tag: its name (any kind of token), then its attributes.
		if (next_token(ctx) == token_kind::none) {
			rc = VORN_ERR_XML_PARSE;
			goto leave_level;
		}
		{
			size_t room;
			if (html) {
				plen = 0;
			} else if (plen && path[plen - 1] != '/' && plen < path_max) {
				path[plen++] = '/';
			}
			room = path_max - plen;
			size_t n = ctx.token_len < room ? ctx.token_len : room;
			std::memcpy(path + plen, ctx.token, n);
			plen += n;
			path[plen] = 0;
		}
		{
			int begin = VORN_XML_FLAG_BEGIN;
			for (;;) {
				token_kind kind = next_token(ctx);
				if (kind == token_kind::none) {
					rc = 0; // the tag never ended: the rest of this level is dropped
					goto leave_level;
				}
				if (kind == token_kind::empty_close) {
					emit(ctx, VORN_XML_FLAG_END | begin, path, nullptr, nullptr, 0);
					cut_path();
					break;
				}
				if (kind == token_kind::close) {
					emit(ctx, VORN_XML_FLAG_CLOSE | begin, path, nullptr, nullptr, 0);
					if (!html) {
						// The element's content is a new level with the element's path.
						level_len = plen;
						levels.push(level_len);
						break;
					}
					bool script = equals_ascii_nocase(path, plen, "script");
					if (script || equals_ascii_nocase(path, plen, "style")) {
						if (script && ctx.trace)
							vorn_debug_printf("*** need special <script> handling\n");
						html_raw_text(ctx, script);
					}
					cut_path();
					break;
				}

				// An attribute: its name, then '=' and a value, or nothing.
				size_t n = ctx.token_len < attr_name_max ? ctx.token_len : attr_name_max;
				std::memcpy(attr, ctx.token, n);
				attr[n] = 0;
				const char *p = skip_blanks(ctx.p);
				if (p == ctx.end) {
					rc = VORN_ERR_XML_PARSE;
					goto leave_level;
				}
				const char *val = nullptr;
				size_t len = 0;
				if (*p != '=') {
					ctx.p = p;
				} else if (!html) {
					ctx.p = p + 1;
					if (next_token(ctx) == token_kind::none) {
						rc = VORN_ERR_XML_PARSE;
						goto leave_level;
					}
					val = ctx.token;
					len = ctx.token_len;
				} else {
					p = skip_blanks(p + 1);
					if (p == ctx.end) {
						rc = VORN_ERR_XML_PARSE;
						goto leave_level;
					}
					char q = *p;
					if (q == '"' || q == '\'' || q == '`') {
						const char *close = static_cast<const char *>(
							std::memchr(p + 1, q, static_cast<size_t>(ctx.end - p - 1)));
						if (!close) {
							ctx.p = ctx.end;
							rc = VORN_ERR_XML_PARSE;
							goto leave_level;
						}
						val = p + 1;
						len = static_cast<size_t>(close - val);
						ctx.p = close + 1;
					} else {
						// The first byte belongs to the value whatever it is.
						const char *e = p + 1;
						while (!has_class(*e, cls_value_stop))
							e++;
						ctx.p = e;
						if (e == ctx.end) {
							rc = VORN_ERR_XML_PARSE;
							goto leave_level;
						}
						val = p;
						len = static_cast<size_t>(e - p);
						if (ctx.trace)
							vorn_debug_printf("getHTMLValue =%.*s\n", trace_len(len), val);
					}
				}
				if (!len)
					val = nullptr; // an empty value reads like a bare attribute
				if (ctx.trace) {
					if (val)
						vorn_debug_printf("%s/@%s=%.*s\n", path, attr, trace_len(len), val);
					else
						vorn_debug_printf("%s/@%s\n", path, attr);
				}
				emit(ctx, VORN_XML_FLAG_ATTRIBUTE | begin, path, attr, val, len);
				begin = 0;
			}
		}
		continue;

	leave_level:
		if (html || !levels.pop())
			return rc;
		// The parent goes on at the cursor; the nested level's result is not looked at.
		level_len = levels.top();
		cut_path();
	}
}

int parse_buffer(const char *buf, vorn_xml_callback callback, void *user_ctx, int hints) noexcept
{
	if (!buf)
		return VORN_ERR_INVALID_VALUE;
	xml_parser_context ctx{};
	ctx.buf = ctx.p = ctx.token = buf;
	ctx.hints = hints;
	ctx.user_ctx = user_ctx;
	ctx.callback = callback;
	ctx.end = buf + std::strlen(buf);
	ctx.trace = vorn_logger_is_active(vorn_get_logger(VORN_LOG_DEBUG));
	ctx.html = (hints & VORN_XML_HINT_HTML) != 0;
	return xml_parse_element(ctx);
}

// Standard input in blocks until it ends; NULL (after a message) when it cannot be
// read whole, so a half-read document is never parsed as if it were complete.
char *read_stdin_whole(size_t *size) noexcept
{
	constexpr size_t block = 4096;
	vorn_buffer buf;
	if (vorn_buffer_init(&buf, nullptr, block) != 0) {
		vorn_error_printf(_("Failed to allocate %zu bytes for XML parse buffer\n"), block + 1);
		return nullptr;
	}
	char chunk[block];
	for (;;) {
		ssize_t got = vorn::detail::read_retrying(0, chunk, block);
		if (got == 0)
			break;
		if (got < 0) {
			vorn_error_printf(_("Failed to open %s\n"), "-");
			vorn_buffer_deinit(&buf);
			return nullptr;
		}
		vorn_buffer_memcat(&buf, chunk, static_cast<size_t>(got));
		if (buf.flags & VORN_BUFFER_ERROR) {
			vorn_error_printf(_("Failed to allocate %zu bytes for XML parse buffer\n"),
				buf.length + static_cast<size_t>(got) + 1);
			vorn_buffer_deinit(&buf);
			return nullptr;
		}
	}
	*size = buf.length;
	if (!buf.length) {
		vorn_buffer_deinit(&buf);
		return nullptr;
	}
	return buf.data; // a heap block of the buffer's own (it was made without storage)
}

// The whole file in one block with a NUL behind it; NULL when it cannot be opened
// or read (reported alike), memory runs out (reported), its size cannot be taken
// or it is empty (silent).
char *read_file_whole(const char *fname, size_t *size) noexcept
{
	int fd = open(fname, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		vorn_error_printf(_("Failed to open %s\n"), fname);
		return nullptr;
	}
	struct stat st;
	if (fstat(fd, &st) != 0) {
		close(fd);
		return nullptr;
	}
	size_t expected = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
	size_t alloc = SIZE_MAX;
	char *data = nullptr;
	if (!vorn::detail::add_overflows(expected, 1, &alloc))
		data = static_cast<char *>(vorn_malloc_fn(alloc));
	if (!data) {
		vorn_error_printf(_("Failed to allocate %zu bytes for XML parse buffer\n"), alloc);
		close(fd);
		return nullptr;
	}
	size_t done = 0;
	while (done < expected) {
		ssize_t got = vorn::detail::read_retrying(fd, data + done, expected - done);
		if (got == 0)
			break;
		if (got < 0) {
			vorn_error_printf(_("Failed to open %s\n"), fname);
			vorn_free(data);
			close(fd);
			return nullptr;
		}
		done += static_cast<size_t>(got);
	}
	close(fd);
	if (!done) {
		vorn_free(data);
		return nullptr;
	}
	data[done] = 0;
	*size = done;
	return data;
}

void parse_file(const char *fname, vorn_xml_callback callback, void *user_ctx, int hints) noexcept
{
	if (!fname)
		return;
	size_t size = 0;
	char *data = std::strcmp(fname, "-") ? read_file_whole(fname, &size) : read_stdin_whole(&size);
	if (!data)
		return;
	(void)parse_buffer(data, callback, user_ctx, hints);
	vorn_free(data);
}

// The value of a character reference as strtol reads it (leading white space, a
// sign, digits; base 16 also takes a "0x" prefix), saturating instead of wrapping.
// *end is where the number stops, at from when it has no digits.
long read_reference_number(const char *from, int base, const char **end) noexcept
{
	const char *p = from;
	while (*p == ' ' || (*p >= 9 && *p <= 13))
		p++;
	bool negative = false;
	if (*p == '+' || *p == '-')
		negative = *p++ == '-';
	if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
	    vorn::detail::hex_value(static_cast<unsigned char>(p[2])) >= 0)
		p += 2;
	long value = 0;
	const char *digits = p;
	for (;; p++) {
		int d = base == 16 ? vorn::detail::hex_value(static_cast<unsigned char>(*p))
		                   : (is_ascii_digit(static_cast<unsigned char>(*p)) ? *p - '0' : -1);
		if (d < 0)
			break;
		if (value <= 256)
			value = value * base + d; // anything past 255 is out of range anyway
	}
	if (p == digits) {
		*end = from;
		return 0;
	}
	*end = p;
	return negative ? -value : value;
}

} // namespace

extern "C" {

VORN_API int vorn_xml_parse_buffer(const char *buf, vorn_xml_callback callback, void *user_ctx,
	int hints)
{
	return parse_buffer(buf, callback, user_ctx, hints);
}

VORN_API int vorn_html_parse_buffer(const char *buf, vorn_xml_callback callback, void *user_ctx,
	int hints)
{
	return parse_buffer(buf, callback, user_ctx, hints | VORN_XML_HINT_HTML);
}

VORN_API void vorn_xml_parse_file(const char *fname, vorn_xml_callback callback, void *user_ctx,
	int hints)
{
	parse_file(fname, callback, user_ctx, hints);
}

VORN_API void vorn_html_parse_file(const char *fname, vorn_xml_callback callback, void *user_ctx,
	int hints)
{
	parse_file(fname, callback, user_ctx, hints | VORN_XML_HINT_HTML);
}

VORN_API char *vorn_xml_decode_entities_inline(char *buf)
{
	if (!buf)
		return nullptr;
	static constexpr struct {
		const char *text; // after the '&'
		size_t len;
		char c;
	} entities[] = {
		{"amp;", 4, '&'}, {"lt;", 3, '<'}, {"gt;", 3, '>'}, {"quot;", 5, '"'}, {"apos;", 5, '\''},
	};

	bool changed = false;
	const char *r = buf;
	char *w = buf;
	while (*r) {
		if (*r != '&') {
			*w++ = *r++;
			continue;
		}
		if (r[1] == '#') {
			const char *end;
			bool hex = r[2] == 'x';
			long value = read_reference_number(r + (hex ? 3 : 2), hex ? 16 : 10, &end);
			// Outside 1..255 there is no byte to write (0 would cut the text), so
			// such a reference stays as written.
			if (end != r + (hex ? 3 : 2) && value >= 1 && value <= 255) {
				*w++ = value == 32 ? '+' : static_cast<char>(value);
				r = *end == ';' ? end + 1 : end;
				changed = true;
				continue;
			}
		} else {
			bool matched = false;
			for (const auto &e : entities) {
				if (!std::strncmp(r + 1, e.text, e.len)) {
					*w++ = e.c;
					r += 1 + e.len;
					matched = changed = true;
					break;
				}
			}
			if (matched)
				continue;
		}
		*w++ = *r++;
	}
	*w = 0;
	return changed ? buf : nullptr;
}

} // extern "C"
