// Character-set conversion through iconv, UTF-8 shape tests, the locale's charset
// name, and host names to their ASCII form through libidn2.
#include "core/internal.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <idn2.h>
#include <langinfo.h>

namespace {

constexpr const char *default_charset = "iso-8859-1";

// Worst case of any charset iconv knows: one input byte becomes at most six.
constexpr size_t max_bytes_per_source_byte = 6;

// The flag sets tried in turn: IDNA2008 first, then the transitional UTS #46 rules
// for names that only the older mapping accepts.
constexpr int idn2_flags_nontransitional = IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES;
constexpr int idn2_flags_transitional = IDN2_TRANSITIONAL | IDN2_USE_STD3_ASCII_RULES;

// Closes an iconv descriptor on every way out.
class iconv_handle {
public:
	explicit iconv_handle(iconv_t cd) noexcept : cd_(cd) {}
	~iconv_handle()
	{
		if (ok())
			iconv_close(cd_);
	}
	iconv_handle(const iconv_handle &) = delete;
	iconv_handle &operator=(const iconv_handle &) = delete;
	[[nodiscard]] bool ok() const noexcept { return cd_ != reinterpret_cast<iconv_t>(-1); }
	iconv_t get() const noexcept { return cd_; }

private:
	iconv_t cd_;
};

// Number of continuation bytes a lead byte asks for, or -1 when it cannot lead.
int utf8_continuations(unsigned char c)
{
	if (c < 0x80)
		return 0;
	if ((c & 0xE0) == 0xC0)
		return 1;
	if ((c & 0xF0) == 0xE0)
		return 2;
	if ((c & 0xF8) == 0xF0)
		return 3;
	return -1;
}

} // namespace

extern "C" {

VORN_API char *vorn_local_charset_encoding(void)
{
	const char *name = nl_langinfo(CODESET);
	if (!name || !*name)
		name = "ASCII";
	return vorn_strdup(name);
}

VORN_API int vorn_memiconv(const char *src_encoding, const void *src, size_t srclen,
	const char *dst_encoding, char **out, size_t *outlen)
{
	if (!src)
		return VORN_ERR_INVALID_VALUE;
	if (!src_encoding)
		src_encoding = default_charset;
	if (!dst_encoding)
		dst_encoding = default_charset;

	if (!vorn_strcasecmp_ascii(src_encoding, dst_encoding)) {
		if (out) {
			*out = vorn_strmemdup(src, srclen);
			if (!*out)
				return VORN_ERR_NO_MEMORY;
		}
		if (outlen)
			*outlen = srclen;
		return VORN_ERR_OK;
	}

	iconv_handle cd(iconv_open(dst_encoding, src_encoding));
	if (!cd.ok()) {
		vorn_error_printf(_("Failed to prepare transcoding '%s' into '%s' (%d)\n"),
			src_encoding, dst_encoding, errno);
		return VORN_ERR_GENERAL;
	}

	size_t room, area_size;
	if (vorn::detail::mul_overflows(srclen, max_bytes_per_source_byte, &room) ||
	    vorn::detail::add_overflows(room, 1, &area_size))
		return VORN_ERR_NO_MEMORY;
	char *area = static_cast<char *>(vorn_malloc_fn(area_size));
	if (!area)
		return VORN_ERR_NO_MEMORY;

	// iconv takes a non-const input pointer but does not write through it.
	char *in = const_cast<char *>(static_cast<const char *>(src));
	size_t in_left = srclen;
	char *dst = area;
	size_t dst_left = room;
	errno = 0;
	// Irreversible conversions (the count iconv returns) are failures as well: the
	// caller would otherwise get a text that silently differs from its input.
	bool ok = iconv(cd.get(), &in, &in_left, &dst, &dst_left) == 0 &&
		iconv(cd.get(), nullptr, nullptr, &dst, &dst_left) == 0;
	if (!ok) {
		vorn_error_printf(_("Failed to transcode '%s' string into '%s' (%d)\n"),
			src_encoding, dst_encoding, errno);
		vorn_free(area);
		if (out)
			*out = nullptr;
		if (outlen)
			*outlen = 0;
		return VORN_ERR_GENERAL;
	}

	size_t produced = static_cast<size_t>(dst - area);
	vorn_debug_printf("transcoded %zu bytes from '%s' to '%s'\n", srclen, src_encoding, dst_encoding);
	if (out) {
		if (char *smaller = static_cast<char *>(vorn_realloc_fn(area, produced + 1)))
			area = smaller;
		area[produced] = 0;
		*out = area;
	} else {
		vorn_free(area);
	}
	if (outlen)
		*outlen = produced;
	return VORN_ERR_OK;
}

VORN_API char *vorn_striconv(const char *src, const char *src_encoding, const char *dst_encoding)
{
	if (!src)
		return nullptr;
	char *out = nullptr;
	if (vorn_memiconv(src_encoding, src, std::strlen(src), dst_encoding, &out, nullptr))
		return nullptr;
	return out;
}

VORN_API char *vorn_str_to_utf8(const char *src, const char *encoding)
{
	return vorn_striconv(src, encoding, "utf-8");
}

VORN_API char *vorn_utf8_to_str(const char *src, const char *encoding)
{
	return vorn_striconv(src, "utf-8", encoding);
}

VORN_API int vorn_str_needs_encoding(const char *s)
{
	if (!s)
		return 0;
	while (*s && !(*s & 0x80))
		s++;
	return *s != 0;
}

VORN_API int vorn_str_is_valid_utf8(const char *utf8)
{
	if (!utf8)
		return 0;
	const auto *s = reinterpret_cast<const unsigned char *>(utf8);
	while (*s) {
		int n = utf8_continuations(*s++);
		if (n < 0)
			return 0;
		// The NUL fails the continuation test, so this never reads past the text.
		for (; n > 0; n--, s++)
			if ((*s & 0xC0) != 0x80)
				return 0;
	}
	return 1;
}

VORN_API const char *vorn_str_to_ascii(const char *src)
{
	const char *ascii;
	(void) vorn::detail::str_to_ascii(src, &ascii);
	return ascii;
}

} // extern "C"

int vorn::detail::str_to_ascii(const char *src, const char **ascii) noexcept
{
	*ascii = src;
	if (!src || !vorn_str_needs_encoding(src))
		return VORN_ERR_OK;

	const auto *in = reinterpret_cast<const uint8_t *>(src);
	char *lookup = nullptr;
	int rc = idn2_lookup_u8(in, reinterpret_cast<uint8_t **>(&lookup), idn2_flags_nontransitional);
	if (rc != IDN2_OK)
		rc = idn2_lookup_u8(in, reinterpret_cast<uint8_t **>(&lookup), idn2_flags_transitional);
	if (rc != IDN2_OK) {
		vorn_error_printf(_("toASCII(%s) failed (%d): %s\n"), src, rc, idn2_strerror(rc));
		return VORN_ERR_OK;
	}

	// libidn2 allocated with its own allocator; the caller releases with vorn_free,
	// so hand out a copy made through the hooks and give libidn2 its block back.
	char *copy = vorn_strdup(lookup);
	idn2_free(lookup);
	if (!copy)
		return VORN_ERR_NO_MEMORY;
	vorn_debug_printf("idn2 '%s' -> '%s'\n", src, copy);
	*ascii = copy;
	return VORN_ERR_OK;
}
