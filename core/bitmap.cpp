// The fixed-size bit set: a count followed by 64-bit words, least significant bit first.
#include "core/internal.h"

#include <cstdint>

struct vorn_bitmap {
	uint64_t bits;
	uint64_t map[]; // 64-bit words behind a 64-bit count: aligned for them
};

namespace {

constexpr unsigned word_bits = 64;

// In size_t, so a count near UINT_MAX cannot wrap to a small block.
size_t words_for(unsigned int bits)
{
	return static_cast<size_t>(bits) / word_bits + (bits % word_bits != 0);
}

bool in_range(const vorn_bitmap *b, unsigned int n)
{
	return b && n < b->bits;
}

uint64_t mask_of(unsigned int n)
{
	return uint64_t(1) << (n % word_bits);
}

} // namespace

extern "C" {

VORN_API int vorn_bitmap_init(vorn_bitmap **bitmap, unsigned int bits)
{
	if (!bitmap)
		return VORN_ERR_INVALID_VALUE;
	auto *b = static_cast<vorn_bitmap *>(vorn_calloc_fn(1, sizeof(vorn_bitmap) + words_for(bits) * sizeof(uint64_t)));
	if (!b)
		return VORN_ERR_NO_MEMORY;
	b->bits = bits;
	*bitmap = b;
	return VORN_ERR_OK;
}

VORN_API void vorn_bitmap_free(vorn_bitmap **bitmap)
{
	if (bitmap) {
		vorn_free(*bitmap);
		*bitmap = nullptr;
	}
}

VORN_API void vorn_bitmap_set(vorn_bitmap *bitmap, unsigned int n)
{
	if (in_range(bitmap, n))
		bitmap->map[n / word_bits] |= mask_of(n);
}

VORN_API void vorn_bitmap_clear(vorn_bitmap *bitmap, unsigned int n)
{
	if (in_range(bitmap, n))
		bitmap->map[n / word_bits] &= ~mask_of(n);
}

VORN_API int vorn_bitmap_get(const vorn_bitmap *bitmap, unsigned int n)
{
	return in_range(bitmap, n) && (bitmap->map[n / word_bits] & mask_of(n));
}

} // extern "C"
