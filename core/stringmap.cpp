// String maps: hash maps keyed by NUL-terminated strings, compared exactly or
// case-insensitively in the current locale.
#include "core/internal.h"

#include <cctype>
#include <cstdint>
#include <cstring>

namespace {

// The hash is h = h x 101 + byte over the key's bytes (unsigned 32-bit). Eight bytes
// are folded at a time: their weighted sum is built in 16- and 32-bit lanes that
// cannot carry into each other (255 x 101 + 255 and 26010 x 101^2 + 26010 fit), so
// the long multiply chain runs once per eight bytes instead of once per byte.
constexpr uint32_t p1 = 101, p2 = p1 * p1, p4 = p2 * p2, p8 = p4 * p4;

inline uint32_t fold8(uint64_t w)
{
	// Little-endian: byte 0 of the text is the lowest byte of the word and weighs most.
	uint64_t pairs = (w & 0x00FF00FF00FF00FFull) * p1 + ((w >> 8) & 0x00FF00FF00FF00FFull);
	uint64_t quads = (pairs & 0x0000FFFF0000FFFFull) * p2 + ((pairs >> 16) & 0x0000FFFF0000FFFFull);
	return static_cast<uint32_t>(quads) * p4 + static_cast<uint32_t>(quads >> 32);
}

unsigned int stringmap_hash(const void *key)
{
	auto *s = static_cast<const unsigned char *>(key);
	size_t n = std::strlen(static_cast<const char *>(key));
	uint32_t h = 0;
	for (; n >= 8; s += 8, n -= 8) {
		uint64_t w;
		std::memcpy(&w, s, 8);
		h = h * p8 + fold8(w);
	}
	for (; n; s++, n--)
		h = h * p1 + *s;
	return h;
}

// Folds through the locale's lower-case table, except the byte 0xFF, which is used
// unchanged (it is EOF when taken as a signed char).
unsigned int stringmap_hash_nocase(const void *key)
{
	const int32_t *lower = *__ctype_tolower_loc();
	uint32_t h = 0;
	for (auto *s = static_cast<const unsigned char *>(key); *s; s++) {
		unsigned c = *s;
		if (c != 0xFF)
			c = static_cast<unsigned char>(lower[c]);
		h = h * p1 + c;
	}
	return h;
}

int stringmap_cmp(const void *a, const void *b)
{
	return vorn_strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

int stringmap_cmp_nocase(const void *a, const void *b)
{
	return vorn_strcasecmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

} // namespace

extern "C" {

VORN_API vorn_stringmap *vorn_stringmap_create(int max)
{
	return vorn_hashmap_create(max, stringmap_hash, stringmap_cmp);
}

VORN_API vorn_stringmap *vorn_stringmap_create_nocase(int max)
{
	return vorn_hashmap_create(max, stringmap_hash_nocase, stringmap_cmp_nocase);
}

} // extern "C"
