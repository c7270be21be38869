// Base64 encoding with the standard and the URL-safe alphabet, and one lenient
// decoder that accepts both.
#include "core/internal.h"

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstring>

namespace {

constexpr char standard_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Two output characters for every 12 input bits, first character in the low byte,
// so four table reads encode three bytes.
using pair_table = std::array<uint16_t, 4096>;

constexpr pair_table make_pairs(const char *alphabet)
{
	pair_table t{};
	for (unsigned i = 0; i < 4096; i++)
		t[i] = static_cast<uint16_t>(static_cast<unsigned char>(alphabet[i >> 6]) |
		                             static_cast<unsigned char>(alphabet[i & 63]) << 8);
	return t;
}

constexpr pair_table standard_pairs = make_pairs(standard_alphabet);
constexpr pair_table url_pairs = make_pairs(url_alphabet);

// The 6-bit value of each byte, -1 outside both alphabets.
constexpr std::array<int8_t, 256> make_values()
{
	std::array<int8_t, 256> t{};
	for (auto &v : t)
		v = -1;
	for (int i = 0; i < 64; i++) {
		t[static_cast<unsigned char>(standard_alphabet[i])] = static_cast<int8_t>(i);
		t[static_cast<unsigned char>(url_alphabet[i])] = static_cast<int8_t>(i);
	}
	return t;
}

constexpr std::array<int8_t, 256> values = make_values();

// The value of one character placed at its bit position within a 24-bit group;
// bytes outside the alphabets count as 0.
using shifted_table = std::array<uint32_t, 256>;

constexpr shifted_table make_shifted(int shift)
{
	shifted_table t{};
	for (int c = 0; c < 256; c++)
		t[c] = values[c] < 0 ? 0 : static_cast<uint32_t>(values[c]) << shift;
	return t;
}

constexpr shifted_table shift18 = make_shifted(18), shift12 = make_shifted(12),
                        shift6 = make_shifted(6), shift0 = make_shifted(0);

unsigned value_of(unsigned char c)
{
	return values[c] < 0 ? 0 : static_cast<unsigned>(values[c]);
}

uint32_t group_of(const unsigned char *s)
{
	return shift18[s[0]] | shift12[s[1]] | shift6[s[2]] | shift0[s[3]];
}

uint64_t load_be64(const unsigned char *p)
{
	uint64_t w;
	std::memcpy(&w, p, 8);
	return __builtin_bswap64(w);
}

size_t base64_encode_internal(char *dst, const void *source, size_t n, const pair_table &pairs,
                              const char *alphabet)
{
	auto *src = static_cast<const unsigned char *>(source);
	char *out = dst;
	// Six bytes per step from an eight-byte read, so the loop needs eight readable.
	for (; n >= 8; src += 6, n -= 6, out += 8) {
		uint64_t w = load_be64(src);
		uint64_t chars = uint64_t(pairs[(w >> 52) & 0xFFF]) | uint64_t(pairs[(w >> 40) & 0xFFF]) << 16 |
		                 uint64_t(pairs[(w >> 28) & 0xFFF]) << 32 | uint64_t(pairs[(w >> 16) & 0xFFF]) << 48;
		std::memcpy(out, &chars, 8);
	}
	for (; n >= 3; src += 3, n -= 3, out += 4) {
		uint32_t g = uint32_t(src[0]) << 16 | uint32_t(src[1]) << 8 | src[2];
		uint32_t chars = uint32_t(pairs[g >> 12]) | uint32_t(pairs[g & 0xFFF]) << 16;
		std::memcpy(out, &chars, 4);
	}
	if (n) {
		uint32_t g = uint32_t(src[0]) << 16 | (n > 1 ? uint32_t(src[1]) << 8 : 0);
		*out++ = alphabet[g >> 18];
		*out++ = alphabet[(g >> 12) & 63];
		*out++ = n > 1 ? alphabet[(g >> 6) & 63] : '=';
		*out++ = '=';
	}
	*out = 0;
	return static_cast<size_t>(out - dst);
}

} // namespace

extern "C" {

VORN_API size_t vorn_base64_get_encoded_length(size_t n)
{
	size_t groups = n / 3 + (n % 3 != 0), length;
	if (vorn::detail::mul_overflows(groups, 4, &length) || vorn::detail::add_overflows(length, 1, &length))
		return SIZE_MAX;
	return length;
}

VORN_API size_t vorn_base64_get_decoded_length(size_t n)
{
	// Cannot overflow: (SIZE_MAX / 4 + 1) x 3 + 1 fits.
	return (n / 4 + (n % 4 != 0)) * 3 + 1;
}

VORN_API size_t vorn_base64_encode(char *dst, const void *src, size_t n)
{
	return base64_encode_internal(dst, src, n, standard_pairs, standard_alphabet);
}

VORN_API size_t vorn_base64_urlencode(char *dst, const void *src, size_t n)
{
	return base64_encode_internal(dst, src, n, url_pairs, url_alphabet);
}

VORN_API char *vorn_base64_encode_alloc(const void *src, size_t n)
{
	size_t length = vorn_base64_get_encoded_length(n);
	if (length == SIZE_MAX)
		return nullptr;
	auto *dst = static_cast<char *>(vorn_malloc_fn(length));
	if (dst)
		vorn_base64_encode(dst, src, n);
	return dst;
}

VORN_API char *vorn_base64_encode_vprintf_alloc(const char *fmt, va_list args)
{
	char *text = nullptr;
	int length = vorn_vasprintf(&text, fmt, args);
	if (length < 0)
		return nullptr;
	char *encoded = vorn_base64_encode_alloc(text, static_cast<size_t>(length));
	vorn_free(text);
	return encoded;
}

VORN_API char *vorn_base64_encode_printf_alloc(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	char *encoded = vorn_base64_encode_vprintf_alloc(fmt, args);
	va_end(args);
	return encoded;
}

VORN_API size_t vorn_base64_decode(char *dst, const char *source, size_t n)
{
	auto *src = reinterpret_cast<const unsigned char *>(source);
	// Padding, line breaks and any other trailing bytes outside the alphabets go.
	while (n && values[src[n - 1]] < 0)
		n--;
	auto *out = reinterpret_cast<unsigned char *>(dst);
	// Eight characters give six bytes, written with one eight-byte store; at least
	// one more full group must follow so the store stays within the room.
	for (; n >= 12; src += 8, n -= 8, out += 6) {
		uint64_t w = (uint64_t(group_of(src)) << 40 | uint64_t(group_of(src + 4)) << 16);
		w = __builtin_bswap64(w);
		std::memcpy(out, &w, 8);
	}
	for (; n >= 4; src += 4, n -= 4) {
		uint32_t g = group_of(src);
		*out++ = static_cast<unsigned char>(g >> 16);
		*out++ = static_cast<unsigned char>(g >> 8);
		*out++ = static_cast<unsigned char>(g);
	}
	if (n) {
		unsigned p = value_of(src[0]);
		unsigned q = n > 1 ? value_of(src[1]) : 0;
		unsigned r = n > 2 ? value_of(src[2]) : 0;
		if (n == 1) {
			*out++ = static_cast<unsigned char>(p << 2);
		} else {
			*out++ = static_cast<unsigned char>(p << 2 | q >> 4);
			unsigned second = (q & 15) << 4 | (n > 2 ? r >> 2 : 0);
			if (n == 3 || second) // two characters: only a non-zero second byte
				*out++ = static_cast<unsigned char>(second);
			if (n == 3 && (r & 3))
				*out++ = static_cast<unsigned char>((r & 3) << 6);
		}
	}
	*out = 0;
	return static_cast<size_t>(out - reinterpret_cast<unsigned char *>(dst));
}

VORN_API char *vorn_base64_decode_alloc(const char *src, size_t n, size_t *out_length)
{
	auto *dst = static_cast<char *>(vorn_malloc_fn(vorn_base64_get_decoded_length(n)));
	if (!dst)
		return nullptr;
	size_t length = vorn_base64_decode(dst, src, n);
	if (out_length)
		*out_length = length;
	return dst;
}

// Characters of either alphabet, then at most two '=' to the end: a single
// trailing '=' is valid padding, and nothing may follow the padding.
VORN_API int vorn_base64_is_string(const char *s)
{
	if (!s)
		return 0;
	auto *p = reinterpret_cast<const unsigned char *>(s);
	while (*p && values[*p] >= 0)
		p++;
	for (int pad = 0; pad < 2 && *p == '='; pad++)
		p++;
	return *p == 0;
}

} // extern "C"
