// The bit set: range checks, word boundaries and allocation failure.
#include "support/alloc_hooks.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(Bitmap, SetClearGetWithinRange)
{
	vorn_bitmap *b = nullptr;
	ASSERT_EQ(vorn_bitmap_init(&b, 100), 0);
	for (unsigned i = 0; i < 100; i++)
		EXPECT_EQ(vorn_bitmap_get(b, i), 0);
	vorn_bitmap_set(b, 99);
	EXPECT_EQ(vorn_bitmap_get(b, 99), 1);
	vorn_bitmap_set(b, 100);
	EXPECT_EQ(vorn_bitmap_get(b, 100), 0);
	vorn_bitmap_clear(b, 100);
	vorn_bitmap_set(b, UINT_MAX);
	EXPECT_EQ(vorn_bitmap_get(b, UINT_MAX), 0);

	// 63 and 64 lie in different words.
	vorn_bitmap_set(b, 63);
	EXPECT_EQ(vorn_bitmap_get(b, 63), 1);
	EXPECT_EQ(vorn_bitmap_get(b, 64), 0);
	vorn_bitmap_set(b, 64);
	vorn_bitmap_clear(b, 63);
	EXPECT_EQ(vorn_bitmap_get(b, 63), 0);
	EXPECT_EQ(vorn_bitmap_get(b, 64), 1);
	EXPECT_EQ(vorn_bitmap_get(b, 99), 1);
	vorn_bitmap_free(&b);
	EXPECT_EQ(b, nullptr);
	vorn_bitmap_free(&b);
	vorn_bitmap_free(nullptr);

	// NULL bitmaps and addresses.
	vorn_bitmap_set(nullptr, 0);
	vorn_bitmap_clear(nullptr, 0);
	EXPECT_EQ(vorn_bitmap_get(nullptr, 0), 0);
	EXPECT_EQ(vorn_bitmap_init(nullptr, 8), -3);
}

TEST(Bitmap, EmptyAndHugeCounts)
{
	vorn_bitmap *b = nullptr;
	ASSERT_EQ(vorn_bitmap_init(&b, 0), 0);
	vorn_bitmap_set(b, 0);
	EXPECT_EQ(vorn_bitmap_get(b, 0), 0);
	vorn_bitmap_free(&b);

	// The word count for UINT_MAX bits must not wrap to a tiny block: the top bit
	// lives in the last word.
	ASSERT_EQ(vorn_bitmap_init(&b, UINT_MAX), 0);
	vorn_bitmap_set(b, UINT_MAX - 1);
	EXPECT_EQ(vorn_bitmap_get(b, UINT_MAX - 1), 1);
	EXPECT_EQ(vorn_bitmap_get(b, UINT_MAX - 2), 0);
	vorn_bitmap_free(&b);
}

TEST(Bitmap, AllocationFailure)
{
	vorn::test::torture([](const vorn::test::torture_run &run) {
		vorn_bitmap *b = nullptr;
		int r = vorn_bitmap_init(&b, 130);
		EXPECT_EQ(r, run.failed() ? -2 : 0);
		EXPECT_EQ(b == nullptr, run.failed());
		vorn_bitmap_set(b, 129);
		EXPECT_EQ(vorn_bitmap_get(b, 129), run.failed() ? 0 : 1);
		vorn_bitmap_free(&b);
	});
}

} // namespace
