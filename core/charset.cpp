// Character-set conversion through iconv, UTF-8 shape tests, the locale's charset
// name, and host names to their ASCII form through libidn2.
#include "core/internal.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <idn2.h>
#include <langinfo.h>

#include <mutex>

namespace {

constexpr const char *default_charset = "iso-8859-1";

// Worst case of any charset iconv knows: one input byte becomes at most six.
constexpr size_t max_bytes_per_source_byte = 6;

// The flag sets tried in turn: IDNA2008 first, then the transitional UTS #46 rules
// for names that only the older mapping accepts.
constexpr int idn2_flags_nontransitional = IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES;
constexpr int idn2_flags_transitional = IDN2_TRANSITIONAL | IDN2_USE_STD3_ASCII_RULES;

// Descriptors are kept for reuse instead of opened per call: iconv_open loads and
// parses the charset tables, which costs more than most conversions of a URL part.
// A descriptor serves one conversion at a time, so a caller takes an idle one out
// of the pool under the lock and puts it back (reset to its initial state) after.
constexpr size_t pooled_descriptors = 8;  // a program converts between a few pairs
constexpr size_t max_pooled_name = 32;    // longer names are opened per call

struct pooled_descriptor {
	char from[max_pooled_name];
	char to[max_pooled_name];
	iconv_t cd;
	bool idle;
};

class descriptor_pool {
public:
	~descriptor_pool()
	{
		for (auto &d : slots_)
			if (d.idle)
				iconv_close(d.cd);
	}

	iconv_t take(const char *from, const char *to) noexcept
	{
		if (poolable(from, to)) {
			std::lock_guard<std::mutex> guard(lock_);
			for (auto &d : slots_) {
				if (d.idle && !std::strcmp(d.from, from) && !std::strcmp(d.to, to)) {
					d.idle = false;
					return d.cd;
				}
			}
		}
		return iconv_open(to, from);
	}

	void give_back(const char *from, const char *to, iconv_t cd) noexcept
	{
		if (poolable(from, to)) {
			// Back to the initial shift state, so the next user starts afresh.
			iconv(cd, nullptr, nullptr, nullptr, nullptr);
			std::lock_guard<std::mutex> guard(lock_);
			for (auto &d : slots_) {
				if (!d.idle) {
					std::memcpy(d.from, from, std::strlen(from) + 1);
					std::memcpy(d.to, to, std::strlen(to) + 1);
					d.cd = cd;
					d.idle = true;
					return;
				}
			}
		}
		iconv_close(cd);
	}

private:
	static bool poolable(const char *from, const char *to) noexcept
	{
		return std::strlen(from) < max_pooled_name && std::strlen(to) < max_pooled_name;
	}

	std::mutex lock_;
	pooled_descriptor slots_[pooled_descriptors] = {};
};

descriptor_pool pool;

// An iconv descriptor from the pool for one conversion, given back on every way out.
class iconv_handle {
public:
	iconv_handle(const char *from, const char *to) noexcept
		: from_(from), to_(to), cd_(pool.take(from, to)) {}
	~iconv_handle()
	{
		if (ok())
			pool.give_back(from_, to_, cd_);
	}
	iconv_handle(const iconv_handle &) = delete;
	iconv_handle &operator=(const iconv_handle &) = delete;
	[[nodiscard]] bool ok() const noexcept { return cd_ != reinterpret_cast<iconv_t>(-1); }
	iconv_t get() const noexcept { return cd_; }

private:
	const char *from_, *to_;
	iconv_t cd_;
};

// The two charsets of almost every conversion the library makes (URLs default to
// ISO-8859-1, everything inside is UTF-8) are converted by a table instead.
enum class charset_kind { other, latin1, utf8 };

charset_kind charset_of(const char *name) noexcept
{
	static constexpr const char *latin1_names[] = {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1",
		"l1", "iso-ir-100", "cp819", "ibm819", "csisolatin1", "iso_8859-1:1987"};
	static constexpr const char *utf8_names[] = {"utf-8", "utf8"};
	for (const char *n : latin1_names)
		if (!vorn_strcasecmp_ascii(name, n))
			return charset_kind::latin1;
	for (const char *n : utf8_names)
		if (!vorn_strcasecmp_ascii(name, n))
			return charset_kind::utf8;
	return charset_kind::other;
}

enum class direct_result { done, not_direct, no_memory };

// Hands out `produced` bytes that write() puts into a new area (with a NUL behind),
// or only their count when the caller asked for no text.
template <class Writer>
direct_result emit(size_t produced, char **out, size_t *outlen, Writer write) noexcept
{
	if (out) {
		auto *area = static_cast<unsigned char *>(vorn_malloc_fn(produced + 1));
		if (!area)
			return direct_result::no_memory;
		write(area);
		area[produced] = 0;
		*out = reinterpret_cast<char *>(area);
	}
	if (outlen)
		*outlen = produced;
	return direct_result::done;
}

// ISO-8859-1 to UTF-8 always succeeds: each byte is one code point. UTF-8 to
// ISO-8859-1 is taken only when every character is below U+0100 in its shortest
// form (bytes below 0x80, or C2/C3 and a continuation byte); anything else goes to
// iconv, so that its failures and messages stay exactly as they were.
direct_result direct_convert(charset_kind from, charset_kind to, const unsigned char *src, size_t n,
	char **out, size_t *outlen) noexcept
{
	size_t produced = 0;
	if (from == charset_kind::latin1 && to == charset_kind::utf8) {
		size_t high = 0;
		for (size_t i = 0; i < n; i++)
			high += src[i] >> 7;
		if (vorn::detail::add_overflows(n, high, &produced) || produced == SIZE_MAX)
			return direct_result::no_memory;
		return emit(produced, out, outlen, [&](unsigned char *w) {
			for (size_t i = 0; i < n; i++) {
				unsigned char c = src[i];
				if (c < 0x80) {
					*w++ = c;
				} else {
					*w++ = static_cast<unsigned char>(0xC0 | (c >> 6));
					*w++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
				}
			}
		});
	}
	if (from == charset_kind::utf8 && to == charset_kind::latin1) {
		for (size_t i = 0; i < n; i++, produced++) {
			if (src[i] < 0x80)
				continue;
			if ((src[i] != 0xC2 && src[i] != 0xC3) || i + 1 >= n || (src[i + 1] & 0xC0) != 0x80)
				return direct_result::not_direct;
			i++;
		}
		return emit(produced, out, outlen, [&](unsigned char *w) {
			for (size_t i = 0; i < n; i++) {
				unsigned char c = src[i];
				if (c >= 0x80)
					c = static_cast<unsigned char>(((c & 0x03) << 6) | (src[++i] & 0x3F));
				*w++ = c;
			}
		});
	}
	if (from == charset_kind::latin1 && to == charset_kind::latin1) // two names of one charset
		return emit(n, out, outlen, [&](unsigned char *w) { std::memcpy(w, src, n); });
	return direct_result::not_direct;
}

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

	const auto *bytes = static_cast<const unsigned char *>(src);
	switch (direct_convert(charset_of(src_encoding), charset_of(dst_encoding), bytes, srclen, out, outlen)) {
	case direct_result::done:
		vorn_debug_printf("transcoded %zu bytes from '%s' to '%s'\n", srclen, src_encoding, dst_encoding);
		return VORN_ERR_OK;
	case direct_result::no_memory:
		return VORN_ERR_NO_MEMORY;
	case direct_result::not_direct:
		break;
	}

	iconv_handle cd(src_encoding, dst_encoding);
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
	size_t produced = 0;
	errno = 0;
	// Irreversible conversions (the count iconv returns) are failures as well: the
	// caller would otherwise get a text that silently differs from its input. When
	// the room runs out (E2BIG: a byte order mark, or a wide target such as UTF-32),
	// the area grows and the conversion goes on where it stopped.
	bool ok = true;
	for (bool flushing = false;;) {
		char *dst = area + produced;
		size_t dst_left = room - produced;
		size_t rc = flushing ? iconv(cd.get(), nullptr, nullptr, &dst, &dst_left)
		                     : iconv(cd.get(), &in, &in_left, &dst, &dst_left);
		produced = static_cast<size_t>(dst - area);
		if (rc == static_cast<size_t>(-1) && errno == E2BIG) {
			size_t bigger, bigger_area;
			if (vorn::detail::mul_overflows(room, 2, &bigger) ||
			    vorn::detail::add_overflows(bigger, 16, &bigger) ||
			    vorn::detail::add_overflows(bigger, 1, &bigger_area)) {
				vorn_free(area);
				return VORN_ERR_NO_MEMORY;
			}
			char *grown = static_cast<char *>(vorn_realloc_fn(area, bigger_area));
			if (!grown) {
				vorn_free(area);
				return VORN_ERR_NO_MEMORY;
			}
			area = grown;
			room = bigger;
			errno = 0;
			continue;
		}
		if (rc != 0) {
			ok = false;
			break;
		}
		if (flushing)
			break;
		flushing = true;
	}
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

namespace {

// Recent IDNA results: a crawl meets the same few hosts in URL after URL, and one
// lookup through libidn2 costs more than parsing the rest of the URL. Direct-mapped
// by a hash of the name, fixed-size slots, no allocation; names too long for a slot
// are converted each time. Only successes are kept, so a failure is still logged
// each time it happens.
constexpr size_t idna_cache_slots = 64;   // covers the hosts of a few busy pages
constexpr size_t idna_cache_name = 128;   // bytes per name and per result, NUL included

struct idna_cache_slot {
	char name[idna_cache_name];
	char ascii[idna_cache_name];
};

class idna_cache {
public:
	// Copies the cached result for name into out (idna_cache_name bytes); false on a miss.
	bool find(const char *name, size_t length, char *out) noexcept
	{
		if (length >= idna_cache_name)
			return false;
		std::lock_guard<std::mutex> guard(lock_);
		const idna_cache_slot &slot = slots_[index(name, length)];
		if (std::memcmp(slot.name, name, length + 1) != 0)
			return false;
		std::memcpy(out, slot.ascii, idna_cache_name);
		return true;
	}

	void add(const char *name, size_t length, const char *ascii) noexcept
	{
		size_t ascii_length = std::strlen(ascii);
		if (length >= idna_cache_name || ascii_length >= idna_cache_name)
			return;
		std::lock_guard<std::mutex> guard(lock_);
		idna_cache_slot &slot = slots_[index(name, length)];
		std::memcpy(slot.name, name, length + 1);
		std::memcpy(slot.ascii, ascii, ascii_length + 1);
	}

private:
	static size_t index(const char *name, size_t length) noexcept
	{
		uint32_t h = 2166136261u; // FNV-1a
		for (size_t i = 0; i < length; i++)
			h = (h ^ static_cast<unsigned char>(name[i])) * 16777619u;
		return h % idna_cache_slots;
	}

	std::mutex lock_;
	idna_cache_slot slots_[idna_cache_slots] = {};
};

idna_cache recent_idna;

} // namespace

int vorn::detail::str_to_utf8(const char *src, const char *charset, char **utf8) noexcept
{
	*utf8 = nullptr;
	return vorn_memiconv(charset, src, std::strlen(src), "utf-8", utf8, nullptr);
}

int vorn::detail::str_to_ascii(const char *src, const char **ascii) noexcept
{
	*ascii = src;
	if (!src || !vorn_str_needs_encoding(src))
		return VORN_ERR_OK;

	// A slot's name is never empty and src holds a byte above 0x7F, so an unused
	// (zeroed) slot never matches.
	size_t length = std::strlen(src);
	char cached[idna_cache_name];
	if (recent_idna.find(src, length, cached)) {
		char *copy = vorn_strdup(cached);
		if (!copy)
			return VORN_ERR_NO_MEMORY;
		vorn_debug_printf("idn2 '%s' -> '%s'\n", src, copy);
		*ascii = copy;
		return VORN_ERR_OK;
	}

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
	recent_idna.add(src, length, copy);
	vorn_debug_printf("idn2 '%s' -> '%s'\n", src, copy);
	*ascii = copy;
	return VORN_ERR_OK;
}
