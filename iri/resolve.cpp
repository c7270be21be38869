// Relative references against a base IRI, parsing with a base, the connection part
// and the ordering of IRIs.
#include "iri/internal.h"

#include <cstring>

using namespace vorn::detail;

namespace {

// References shorter than this are copied onto the stack, so ordinary ones cost
// no allocation.
constexpr size_t stack_reference_size = 4096;

// A buffer for parse_base that holds typical resolved URLs without the heap.
constexpr size_t parse_base_storage = 256;

// An absolute reference begins with a scheme: a letter, then letters, digits, "+",
// "-" or ".", then ":". A ":" further on (a/b:c, page?t=12:30) is just a byte.
bool begins_with_scheme(std::string_view ref)
{
	if (ref.empty() || !is_ascii_alpha(ref[0]))
		return false;
	for (size_t i = 1; i < ref.size(); i++) {
		unsigned char c = ref[i];
		if (c == ':')
			return true;
		if (!is_scheme_char(c))
			return false;
	}
	return false;
}

// A scratch copy of a reference: on the stack when short, else on the heap.
class reference_copy {
public:
	reference_copy(std::string_view ref) noexcept
	{
		if (ref.size() < stack_reference_size) {
			text_ = stack_;
		} else {
			heap_.reset(static_cast<char *>(vorn_malloc_fn(ref.size() + 1)));
			text_ = heap_.get();
		}
		if (text_) {
			std::memcpy(text_, ref.data(), ref.size());
			text_[ref.size()] = 0;
		}
	}
	reference_copy(const reference_copy &) = delete;
	reference_copy &operator=(const reference_copy &) = delete;

	char *text() const noexcept { return text_; }

private:
	char stack_[stack_reference_size];
	owned<char> heap_;
	char *text_ = nullptr;
};

const char *finish(vorn_buffer *buf)
{
	return (buf->flags & VORN_BUFFER_ERROR) ? nullptr : buf->data;
}

// A reference that begins with "/": network-path or absolute-path.
const char *resolve_rooted(const vorn_iri *base, std::string_view ref, vorn_buffer *buf)
{
	reference_copy copy(ref);
	char *text = copy.text();
	if (!text)
		return nullptr;
	vorn_buffer_reset(buf);
	if (ref.size() > 1 && ref[1] == '/') {
		// The authority ends at the first "/" before any "?" or "#".
		size_t authority_end = std::strcspn(text + 2, "/?#") + 2;
		size_t length = ref.size();
		if (text[authority_end] == '/')
			length = authority_end + 1 + iri_normalize_path(text + authority_end + 1);
		const char *name = vorn_iri_scheme_get_name(base->scheme);
		vorn_buffer_strcat(buf, name ? name : "");
		vorn_buffer_memcat(buf, ":", 1);
		vorn_buffer_memcat(buf, text, length);
	} else {
		size_t length = iri_normalize_path(text);
		iri_append_connection_part(buf, base);
		vorn_buffer_memcat(buf, "/", 1);
		vorn_buffer_memcat(buf, text, length);
	}
	return finish(buf);
}

// A relative path, query or fragment against the base.
const char *resolve_relative(const vorn_iri *base, std::string_view ref, vorn_buffer *buf)
{
	vorn_buffer_reset(buf);
	iri_append_connection_part(buf, base);
	vorn_buffer_memcat(buf, "/", 1);
	size_t path_start = buf->length;

	// The base's parts are stored decoded: write them back escaped, so that parsing
	// the result does not decode them a second time.
	std::string_view path = base->path ? base->path : "";
	bool same_document = ref.empty() || ref[0] == '#';
	if (same_document || ref[0] == '?') {
		iri_escape_path_append(buf, path);
		if (same_document && base->query) {
			vorn_buffer_memcat(buf, "?", 1);
			iri_escape_stored_query_append(buf, base->query);
		}
	} else if (size_t slash = path.rfind('/'); slash != std::string_view::npos) {
		iri_escape_path_append(buf, path.substr(0, slash + 1));
	}
	vorn_buffer_memcat(buf, ref.data(), ref.size());
	if (buf->flags & VORN_BUFFER_ERROR)
		return nullptr;
	buf->length = path_start + iri_normalize_path(buf->data + path_start);
	return buf->data;
}

} // namespace

void vorn::detail::iri_append_connection_part(vorn_buffer *buf, const vorn_iri *iri) noexcept
{
	const char *name = vorn_iri_scheme_get_name(iri->scheme);
	const char *host = iri->host ? iri->host : "";
	vorn_buffer_strcat(buf, name ? name : "");
	vorn_buffer_memcat(buf, "://", 3);
	// host_is_ip covers both families; only an IPv6 literal holds a ":".
	bool ipv6 = (iri->flags & VORN_IRI_HOST_IS_IP) && std::strchr(host, ':');
	if (ipv6) {
		vorn_buffer_memcat(buf, "[", 1);
		vorn_buffer_strcat(buf, host);
		vorn_buffer_memcat(buf, "]", 1);
	} else {
		vorn_buffer_strcat(buf, host);
	}
	if (iri->flags & VORN_IRI_PORT_GIVEN) {
		vorn_buffer_memcat(buf, ":", 1);
		iri_append_port(buf, iri->port);
	}
}

extern "C" {

VORN_API const char *vorn_iri_get_connection_part(const vorn_iri *iri, vorn_buffer *buf)
{
	if (!buf)
		return nullptr;
	if (iri)
		iri_append_connection_part(buf, iri);
	return buf->data;
}

VORN_API const char *vorn_iri_relative_to_abs(const vorn_iri *base, const char *ref, size_t len,
	vorn_buffer *buf)
{
	if (!ref)
		return nullptr;
	// The length bounds the reading; a NUL inside it ends the reference too.
	size_t given = len;
	len = len == SIZE_MAX ? std::strlen(ref) : strnlen(ref, len);
	std::string_view text(ref, len);
	// Handing back the reference itself is right only when a NUL ends it within the
	// length. The byte at the length is never read: it may lie beyond the caller's
	// memory, so a reference that fills its length exactly needs a buffer.
	auto terminated = [&] { return given == SIZE_MAX || len < given; };

	if (base && !buf)
		return nullptr;
	if (!text.empty() && text[0] == '/')
		return base ? resolve_rooted(base, text, buf) : nullptr;
	if (begins_with_scheme(text)) {
		if (!buf)
			return terminated() ? ref : nullptr;
		vorn_buffer_memcpy(buf, ref, len);
		return finish(buf);
	}
	if (!base) {
		if (terminated())
			return ref;
		// Cut from a longer text: only a copy ends where the reference does.
		if (!buf)
			return nullptr;
		vorn_buffer_memcpy(buf, ref, len);
		return finish(buf);
	}
	return resolve_relative(base, text, buf);
}

VORN_API vorn_iri *vorn_iri_parse_base(const vorn_iri *base, const char *ref, const char *charset)
{
	if (!base) {
		const char *url = vorn_iri_relative_to_abs(nullptr, ref, SIZE_MAX, nullptr);
		return url ? vorn_iri_parse(url, charset) : nullptr;
	}
	char storage[parse_base_storage];
	vorn_buffer buf;
	vorn_buffer_init(&buf, storage, sizeof storage);
	const char *url = vorn_iri_relative_to_abs(base, ref, SIZE_MAX, &buf);
	vorn_iri *iri = url ? vorn_iri_parse(url, charset) : nullptr;
	vorn_buffer_deinit(&buf);
	return iri;
}

VORN_API int vorn_iri_compare(const vorn_iri *a, const vorn_iri *b)
{
	if (!a)
		return b ? -1 : 0;
	if (!b)
		return 1;
	if (int n = vorn_strcasecmp(a->path, b->path))
		return n;
	if (int n = vorn_strcasecmp(a->query, b->query))
		return n;
	if (a->scheme != b->scheme)
		return a->scheme < b->scheme ? -1 : 1;
	if (a->port != b->port)
		return static_cast<int>(a->port) - static_cast<int>(b->port);
	return vorn_strcmp(a->host, b->host);
}

} // extern "C"
