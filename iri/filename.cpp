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

// Appends UTF-8 text in the charset; the text as it is when it cannot be converted.
// Every "/" is written as "%2F" when slashes_escaped is set.
void append_converted(vorn_buffer *buf, const char *text, const char *charset, bool slashes_escaped)
{
	char *converted = nullptr;
	if (vorn_strcasecmp_ascii(charset, "utf-8"))
		converted = vorn_utf8_to_str(text, charset);
	std::string_view s = converted ? converted : text;
	if (!slashes_escaped) {
		vorn_buffer_memcat(buf, s.data(), s.size());
	} else {
		size_t start = 0;
		for (size_t slash; (slash = s.find('/', start)) != std::string_view::npos; start = slash + 1) {
			vorn_buffer_memcat(buf, s.data() + start, slash - start);
			vorn_buffer_memcat(buf, "%2F", 3);
		}
		vorn_buffer_memcat(buf, s.data() + start, s.size() - start);
	}
	vorn_free(converted);
}

void append_query_as_filename(const vorn_iri *iri, vorn_buffer *buf, const char *charset)
{
	if (!iri->query)
		return;
	vorn_buffer_memcat(buf, "?", 1);
	append_converted(buf, iri->query, charset, true);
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
	if (iri->path)
		append_converted(buf, iri->path, charset, false);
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
		append_converted(buf, slash ? slash + 1 : iri->path, charset, false);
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
