// Local file names from an IRI's path and query, in a caller's charset, with the
// default page for directory URLs.
#include "iri/internal.h"

#include <cstring>

using namespace vorn::detail;

namespace {

// Borrowed from the caller of vorn_iri_set_defaultpage; process-wide, no lock.
const char *default_page = "index.html";
size_t default_page_length = 10;

bool empty_or_directory(const vorn_buffer *buf)
{
	return buf->length == 0 || buf->data[buf->length - 1] == '/';
}

void append_default_page(vorn_buffer *buf)
{
	if (default_page && empty_or_directory(buf))
		vorn_buffer_memcat(buf, default_page, default_page_length);
}

// A text taken from UTF-8 into the charset, or the text as it is when it cannot be
// converted; the converted block is freed with the view. Running out of memory is
// not "cannot be converted": then the view marks buf failed and is empty, so the
// caller never gets the unconverted text as if the conversion had worked.
class in_charset {
public:
	in_charset(const char *text, const char *charset, vorn_buffer *buf) noexcept
	{
		text_ = text;
		if (!vorn_strcasecmp_ascii(charset, "utf-8"))
			return;
		char *out = nullptr;
		int rc = vorn_memiconv("utf-8", text, std::strlen(text), charset, &out, nullptr);
		converted_.reset(out);
		if (rc == VORN_ERR_NO_MEMORY) {
			buf->flags |= VORN_BUFFER_ERROR;
			text_ = {};
		} else if (rc == VORN_ERR_OK && out) {
			text_ = out;
		}
	}
	std::string_view text() const noexcept { return text_; }

private:
	owned<char> converted_;
	std::string_view text_;
};

// Appends text with every "/" written as "%2F", so that it stays one file name.
void append_without_slashes(vorn_buffer *buf, std::string_view s)
{
	size_t start = 0;
	for (size_t slash; (slash = s.find('/', start)) != std::string_view::npos; start = slash + 1) {
		vorn_buffer_memcat(buf, s.data() + start, slash - start);
		vorn_buffer_memcat(buf, "%2F", 3);
	}
	vorn_buffer_memcat(buf, s.data() + start, s.size() - start);
}

bool is_dot_segment(std::string_view segment)
{
	return segment == "." || segment == "..";
}

// Whether a file path could reach outside the directory it is put in: it starts
// with "/" or holds a "." or ".." segment.
bool may_climb(std::string_view path)
{
	if (!path.empty() && path[0] == '/')
		return true;
	for (size_t start = 0;;) {
		size_t slash = path.find('/', start);
		if (is_dot_segment(path.substr(start, slash - start)))
			return true;
		if (slash == std::string_view::npos)
			return false;
		start = slash + 1;
	}
}

void append_query_as_filename(const vorn_iri *iri, vorn_buffer *buf, const char *charset)
{
	if (!iri->query)
		return;
	vorn_buffer_memcat(buf, "?", 1);
	append_without_slashes(buf, in_charset(iri->query, charset, buf).text());
}

} // namespace

extern "C" {

VORN_API const char *vorn_iri_get_path(const vorn_iri *iri, vorn_buffer *buf, const char *charset)
{
	if (!buf)
		return nullptr;
	if (!iri)
		return buf->data;
	if (buf->length && buf->data[buf->length - 1] != '/')
		vorn_buffer_memcat(buf, "/", 1);
	if (iri->path) {
		size_t start = buf->length;
		in_charset path(iri->path, charset, buf);
		vorn_buffer_memcat(buf, path.text().data(), path.text().size());
		// The parser drops dot segments, but a charset conversion (here or in the
		// parser) can make new ones: UTF-7 writes "/" in its base64 runs, EBCDIC has
		// "." and "/" where ASCII has letters. A URL must never name a file outside
		// the directory it is stored in.
		if (buf->length > start && may_climb({buf->data + start, buf->length - start}))
			buf->length = start + iri_normalize_path(buf->data + start, path_scope::whole_text);
	}
	append_default_page(buf);
	return buf->data;
}

VORN_API const char *vorn_iri_get_query_as_filename(const vorn_iri *iri, vorn_buffer *buf,
	const char *charset)
{
	if (!buf)
		return nullptr;
	if (iri)
		append_query_as_filename(iri, buf, charset);
	return buf->data;
}

VORN_API const char *vorn_iri_get_basename(const vorn_iri *iri, vorn_buffer *buf,
	const char *charset, int flags)
{
	if (!buf)
		return nullptr;
	if (!iri)
		return buf->data;
	if (iri->path) {
		const char *slash = std::strrchr(iri->path, '/');
		in_charset name(slash ? slash + 1 : iri->path, charset, buf);
		// One file name, never "." or ".." (which would name a directory), whatever
		// the charset made of it.
		if (!is_dot_segment(name.text()))
			append_without_slashes(buf, name.text());
	}
	append_default_page(buf);
	if (flags & VORN_BASENAME_WITH_QUERY)
		append_query_as_filename(iri, buf, charset);
	return buf->data;
}

VORN_API void vorn_iri_set_defaultpage(const char *page)
{
	default_page = page;
	default_page_length = page ? std::strlen(page) : 0;
}

} // extern "C"
