// The Metalink 3 and 4 reader: file name, size, mirrors, whole-file and piece
// hashes, and the sorting of mirrors by priority.
#include "iri/internal.h"
#include "scan/internal.h"

#include <cstring>

namespace {

using vorn::detail::is_ascii_alpha;
using vorn::detail::is_ascii_digit;

constexpr int lowest_priority = 999999;
// Values up to this size are copied on the stack; longer ones get a block.
constexpr size_t value_inline_max = 1023;

struct metalink_context {
	vorn_metalink *metalink;
	int priority;
	char hash[128];
	char hash_type[16];
	char location[8];
	int64_t length;
	// Where the next piece starts. Kept here rather than read from the last stored
	// piece, so that a piece that could not be stored does not shift the ones after.
	int64_t next_position;
	bool name_seen; // a file name was given, even if it could not be copied
};

// White space as the scanf family skips it in the C locale.
constexpr bool is_scan_space(char c) noexcept
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

const char *skip_scan_space(const char *p) noexcept
{
	while (is_scan_space(*p))
		p++;
	return p;
}

// The first word of text (after white space), at most max characters, into dst;
// false with dst unchanged when there is none.
bool first_word(const char *text, char *dst, size_t max) noexcept
{
	const char *p = skip_scan_space(text);
	size_t n = 0;
	while (p[n] && !is_scan_space(p[n]) && n < max)
		n++;
	if (!n)
		return false;
	std::memcpy(dst, p, n);
	dst[n] = 0;
	return true;
}

// A signed decimal number after white space, as atoll reads it, but checked:
// no digits or a value beyond 64 bits gives 0, never a wrapped number.
int64_t parse_int64(const char *text) noexcept
{
	const char *p = skip_scan_space(text);
	bool negative = false;
	if (*p == '+' || *p == '-')
		negative = *p++ == '-';
	// Accumulated negatively, so that INT64_MIN fits.
	int64_t value = 0;
	for (; is_ascii_digit(static_cast<unsigned char>(*p)); p++) {
		int64_t digit = *p - '0';
		if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, digit, &value))
			return 0;
	}
	if (negative)
		return value;
	return value == INT64_MIN ? 0 : -value;
}

// A number of at most six characters (sign included) after white space; false
// when there is none.
bool parse_priority(const char *text, int *out) noexcept
{
	const char *p = skip_scan_space(text);
	size_t width = 6;
	bool negative = false;
	if (*p == '+' || *p == '-') {
		negative = *p++ == '-';
		width--;
	}
	int value = 0;
	size_t n = 0;
	for (; n < width && is_ascii_digit(static_cast<unsigned char>(p[n])); n++)
		value = value * 10 + (p[n] - '0');
	if (!n)
		return false;
	*out = negative ? -value : value;
	return true;
}

void metalink_free_mirror(void *elem)
{
	auto *mirror = static_cast<vorn_metalink_mirror *>(elem);
	if (mirror) {
		vorn_iri_free(&mirror->iri);
		vorn_free(mirror);
	}
}

int metalink_compare_mirror(const void *a, const void *b)
{
	return static_cast<const vorn_metalink_mirror *>(a)->priority -
	       static_cast<const vorn_metalink_mirror *>(b)->priority;
}

// Appends a copy of the record, creating the vector first; a failure drops it.
void add_copy(vorn_vector **v, int capacity, const void *record, size_t size) noexcept
{
	if (!*v && !(*v = vorn_vector_create(capacity, nullptr)))
		return;
	(void)vorn_vector_add_memdup(*v, record, size);
}

// text is NULL when it could not be copied: that piece is lost, but the ones after
// it keep their positions.
void metalink_add_piece(metalink_context &ctx, const char *text) noexcept
{
	if (text)
		first_word(text, ctx.hash, sizeof ctx.hash - 1);
	if (ctx.length && ctx.hash_type[0] && (ctx.hash[0] || !text)) {
		vorn_metalink_piece piece{};
		std::memcpy(piece.hash.type, ctx.hash_type, sizeof ctx.hash_type);
		std::memcpy(piece.hash.hash_hex, ctx.hash, sizeof ctx.hash);
		piece.length = ctx.length;
		piece.position = ctx.next_position;
		if (ctx.length <= 0 || __builtin_add_overflow(piece.position, ctx.length, &ctx.next_position))
			ctx.next_position = 0;
		if (text)
			add_copy(&ctx.metalink->pieces, 32, &piece, sizeof piece);
	}
	ctx.hash[0] = 0;
}

// text is NULL when it could not be copied.
void metalink_add_hash(metalink_context &ctx, const char *text) noexcept
{
	if (text)
		first_word(text, ctx.hash, sizeof ctx.hash - 1);
	if (text && ctx.hash_type[0] && ctx.hash[0]) {
		vorn_metalink_hash hash{};
		std::memcpy(hash.type, ctx.hash_type, sizeof ctx.hash_type);
		std::memcpy(hash.hash_hex, ctx.hash, sizeof ctx.hash);
		add_copy(&ctx.metalink->hashes, 4, &hash, sizeof hash);
	}
	ctx.hash[0] = 0;
	ctx.hash_type[0] = 0;
}

// text is NULL when it could not be copied.
void metalink_add_mirror(metalink_context &ctx, const char *text) noexcept
{
	bool no_memory = !text;
	vorn_iri *iri = text ? vorn::detail::iri_parse(text, nullptr, no_memory) : nullptr;
	// A URL that does not parse leaves its attributes to the next url element; one
	// that memory ran out for is a mirror lost, and its attributes go with it.
	if (!iri && !no_memory)
		return;
	if (iri && !vorn_iri_supported(iri)) {
		vorn_error_printf(_("Mirror scheme not supported: '%s'\n"), vorn::detail::log_safe(text).c_str());
		vorn_iri_free(&iri);
		return;
	}
	vorn_vector *&mirrors = ctx.metalink->mirrors;
	if (iri && !mirrors && (mirrors = vorn_vector_create(4, nullptr)))
		vorn_vector_set_destructor(mirrors, metalink_free_mirror);
	auto *mirror = iri && mirrors ? static_cast<vorn_metalink_mirror *>(vorn_malloc_fn(sizeof(vorn_metalink_mirror)))
	                              : nullptr;
	if (mirror) {
		mirror->iri = iri;
		mirror->priority = ctx.priority;
		std::memcpy(mirror->location, ctx.location, sizeof ctx.location);
		if (vorn_vector_add(mirrors, mirror) < 0)
			metalink_free_mirror(mirror);
	} else {
		vorn_iri_free(&iri);
	}
	// The attributes of one url element apply to its own text only.
	ctx.location[0] = 0;
	ctx.priority = lowest_priority;
}

bool is(const char *sub, const char *name) noexcept
{
	return !vorn_strcasecmp_ascii(sub, name);
}

void on_attribute(metalink_context &ctx, bool v3, const char *sub, const char *attr,
	const char *value) noexcept
{
	if (!*sub) {
		// The first file's name, even when it could not be copied: never a later
		// file's name in its place.
		if (is(attr, "name") && !ctx.name_seen) {
			ctx.name_seen = true;
			ctx.metalink->name = value ? vorn_strdup(value) : nullptr;
		}
	} else if (!value) {
		// A value too long for the stack that could not be copied: as if absent.
	} else if (is(sub, v3 ? "/verification/pieces" : "/pieces")) {
		if (is(attr, "type"))
			first_word(value, ctx.hash_type, sizeof ctx.hash_type - 1);
		else if (is(attr, "length"))
			ctx.length = parse_int64(value);
	} else if (is(sub, v3 ? "/verification/hash" : "/hash")) {
		if (is(attr, "type"))
			first_word(value, ctx.hash_type, sizeof ctx.hash_type - 1);
	} else if (is(sub, v3 ? "/resources/url" : "/url")) {
		if (is(attr, "location")) {
			const char *p = skip_scan_space(value);
			size_t n = 0;
			while (n < 2 && is_ascii_alpha(static_cast<unsigned char>(p[n])))
				n++;
			if (n) {
				std::memcpy(ctx.location, p, n);
				ctx.location[n] = 0;
			}
		} else if (is(attr, "preference") || (!v3 && is(attr, "priority"))) {
			parse_priority(value, &ctx.priority);
			if (ctx.priority < 1 || ctx.priority > lowest_priority)
				ctx.priority = lowest_priority;
		}
	}
}

void on_text(metalink_context &ctx, bool v3, const char *sub, const char *text) noexcept
{
	if (is(sub, v3 ? "/verification/pieces/hash" : "/pieces/hash"))
		metalink_add_piece(ctx, text);
	else if (is(sub, v3 ? "/verification/hash" : "/hash"))
		metalink_add_hash(ctx, text);
	else if (is(sub, "/size") && text)
		ctx.metalink->size = parse_int64(text);
	else if (is(sub, v3 ? "/resources/url" : "/url"))
		metalink_add_mirror(ctx, text);
}

void metalink_parse_callback(void *user_ctx, int flags, const char *dir, const char *attr,
	const char *val, size_t len, size_t)
{
	auto &ctx = *static_cast<metalink_context *>(user_ctx);
	if (!(flags & (VORN_XML_FLAG_ATTRIBUTE | VORN_XML_FLAG_CONTENT)))
		return;
	if (!dir || vorn_strncasecmp_ascii(dir, "/metalink/file", 14))
		return;

	// Files within a files element are version 3, files under metalink version 4.
	const char *sub = dir + 14;
	bool v3 = !vorn_strncasecmp_ascii(sub, "s/file", 6);
	if (v3)
		sub += 6;

	char stack_copy[value_inline_max + 1];
	char *value = stack_copy;
	if (!val)
		len = 0;
	// A value that cannot be copied still goes to its handler, as NULL, so that a
	// lost piece or mirror is known as lost.
	if (len > value_inline_max)
		value = static_cast<char *>(vorn_malloc_fn(len + 1));
	if (value) {
		if (len)
			std::memcpy(value, val, len);
		value[len] = 0;
	}

	if (flags & VORN_XML_FLAG_ATTRIBUTE)
		on_attribute(ctx, v3, sub, attr, value);
	else
		on_text(ctx, v3, sub, value);

	if (value != stack_copy)
		vorn_free(value);
}

} // namespace

extern "C" {

VORN_API vorn_metalink *vorn_metalink_parse(const char *xml)
{
	if (!xml)
		return nullptr;
	auto *metalink = static_cast<vorn_metalink *>(vorn_calloc_fn(1, sizeof(vorn_metalink)));
	if (!metalink)
		return nullptr;
	metalink_context ctx{};
	ctx.metalink = metalink;
	ctx.priority = lowest_priority;
	ctx.location[0] = '-';
	if (vorn_xml_parse_buffer(xml, metalink_parse_callback, &ctx, 0) != 0) {
		vorn_error_printf("%s", _("Error in parsing XML"));
		vorn_metalink_free(&metalink);
		return nullptr;
	}
	return metalink;
}

VORN_API void vorn_metalink_free(vorn_metalink **metalink)
{
	if (metalink && *metalink) {
		vorn_free((*metalink)->name);
		vorn_vector_free(&(*metalink)->mirrors);
		vorn_vector_free(&(*metalink)->hashes);
		vorn_vector_free(&(*metalink)->pieces);
		vorn_free(*metalink);
		*metalink = nullptr;
	}
}

VORN_API void vorn_metalink_sort_mirrors(vorn_metalink *metalink)
{
	if (!metalink || !metalink->mirrors)
		return;
	vorn_vector_setcmpfunc(metalink->mirrors, metalink_compare_mirror);
	vorn_vector_sort(metalink->mirrors);
}

} // extern "C"
