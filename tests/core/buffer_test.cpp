// The growable buffer: storage moves, growth sizes, replacing and appending,
// own-data sources, trimming and allocation failure.
#include "support/alloc_hooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Drives the growable buffer through its functions and reads data, length, size and flags directly
// to see where the text lives and who must release it. Text starts in a caller's array or on the
// heap, and growth moves it to a heap block marked by a release flag. The appending and replacing
// operations return the resulting length, while failure shows in a sticky error flag, so the
// failure tests look at both. A record goes through init, operations and deinit in that order, and
// the later tests repeat this with injected allocation failures.
std::string contents(const vorn_buffer &b)
{
	return std::string(b.data, b.length);
}

TEST(Buffer, MovesFromCallerStorageToHeapOnFirstGrowth)
{
	char storage[16];
	vorn_buffer b;
	ASSERT_EQ(vorn_buffer_init(&b, storage, sizeof storage), 0);
	// The size leaves out the terminator: 16 bytes hold 15 characters, so the next append fills
	// the array exactly and only the one after it must grow.
	EXPECT_EQ(b.size, 15u);
	EXPECT_EQ(b.flags, 0);
	EXPECT_EQ(vorn_buffer_strcat(&b, "0123456789abcde"), 15u);
	EXPECT_EQ(b.data, storage);
	EXPECT_EQ(vorn_buffer_strcat(&b, "f"), 16u);
	EXPECT_NE(b.data, storage);
	// Growth takes twice the old capacity plus the appended length: 2 x 15 + 1 = 31.
	EXPECT_EQ(b.size, 31u);
	EXPECT_EQ(b.flags, VORN_BUFFER_RELEASE_DATA);
	EXPECT_EQ(contents(b), "0123456789abcdef");
	EXPECT_EQ(std::string(storage), "0123456789abcde") << "the caller's array keeps the old text";
	vorn_buffer_deinit(&b);
	EXPECT_EQ(b.data, nullptr);
}

TEST(Buffer, DefaultCapacity)
{
	vorn_buffer b;
	ASSERT_EQ(vorn_buffer_init(&b, nullptr, 0), 0);
	EXPECT_EQ(b.size, 127u);
	EXPECT_EQ(b.data[0], 0);
	vorn_buffer_deinit(&b);
	char arr[4];
	// A size of 0 asks for the default capacity on the heap, even when an array is passed along.
	ASSERT_EQ(vorn_buffer_init(&b, arr, 0), 0);
	EXPECT_NE(b.data, arr);
	EXPECT_EQ(b.size, 127u);
	vorn_buffer_deinit(&b);

	vorn_buffer *p = vorn_buffer_alloc(0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->size, 127u);
	// The second flag marks the record itself as a heap block, which vorn_buffer_free has to
	// release together with the data.
	EXPECT_EQ(p->flags, VORN_BUFFER_RELEASE_DATA | VORN_BUFFER_RELEASE_BUF);
	vorn_buffer_free(&p);
	EXPECT_EQ(p, nullptr);
}

TEST(Buffer, AppendAndReplaceOperations)
{
	vorn_buffer b;
	vorn_buffer_init(&b, nullptr, 4);
	// A null source with a length appends that many zero bytes, whereas the null string further
	// down adds nothing. The comparison covers 4 bytes to include the terminator.
	EXPECT_EQ(vorn_buffer_memcat(&b, nullptr, 3), 3u);
	EXPECT_EQ(std::memcmp(b.data, "\0\0\0", 4), 0);
	EXPECT_EQ(vorn_buffer_strcpy(&b, "abc"), 3u);
	EXPECT_EQ(vorn_buffer_strcat(&b, nullptr), 3u);
	EXPECT_EQ(vorn_buffer_memset_append(&b, 'z', 2), 5u);
	EXPECT_EQ(contents(b), "abczz");
	EXPECT_EQ(vorn_buffer_memset(&b, 'y', 3), 3u);
	EXPECT_EQ(contents(b), "yyy");
	EXPECT_EQ(vorn_buffer_memset(&b, 'y', 0), 0u);
	EXPECT_EQ(b.data[0], 0);

	vorn_buffer other;
	vorn_buffer_init(&other, nullptr, 0);
	vorn_buffer_strcpy(&other, "xyz");
	EXPECT_EQ(vorn_buffer_bufcpy(&b, &other), 3u);
	EXPECT_EQ(vorn_buffer_bufcat(&b, &other), 6u);
	EXPECT_EQ(contents(b), "xyzxyz");
	// With a null source, appending keeps the text but copying replaces it with nothing.
	EXPECT_EQ(vorn_buffer_bufcat(&b, nullptr), 6u);
	EXPECT_EQ(vorn_buffer_bufcpy(&b, nullptr), 0u);
	EXPECT_EQ(vorn_buffer_strcpy(&other, nullptr), 0u);
	EXPECT_EQ(other.length, 0u);
	vorn_buffer_reset(&b);
	EXPECT_EQ(b.length, 0u);
	vorn_buffer_deinit(&b);
	vorn_buffer_deinit(&other);

	// A NULL buffer is ignored by every operation.
	EXPECT_EQ(vorn_buffer_strcat(nullptr, "a"), 0u);
	EXPECT_EQ(vorn_buffer_trim(nullptr), nullptr);
	EXPECT_EQ(vorn_buffer_ensure_capacity(nullptr, 10), 0);
}

TEST(Buffer, SourceInsideOwnData)
{
	char storage[8];
	vorn_buffer b;
	vorn_buffer_init(&b, storage, sizeof storage);
	vorn_buffer_strcpy(&b, "abcdef");
	// Doubling itself forces growth away from the storage the source lies in.
	vorn_buffer_memcat(&b, b.data, b.length);
	EXPECT_EQ(contents(b), "abcdefabcdef");
	// The source ends at the very terminator that the append overwrites, so its length of 2 must
	// be taken before anything is written.
	vorn_buffer_strcat(&b, b.data + 10);
	EXPECT_EQ(contents(b), "abcdefabcdefef");
	// Source bytes 3 to 6 overlap destination bytes 0 to 3, and the new terminator at index 4 lies
	// inside the source, so it may only be written after the move.
	vorn_buffer_memcpy(&b, b.data + 3, 4);
	EXPECT_EQ(contents(b), "defa");
	vorn_buffer_strcpy(&b, b.data + 1);
	EXPECT_EQ(contents(b), "efa");
	// Emptying the destination first would lose the text here, because source and destination are
	// the same record.
	vorn_buffer_bufcpy(&b, &b);
	EXPECT_EQ(contents(b), "efa");
	vorn_buffer_bufcat(&b, &b);
	EXPECT_EQ(contents(b), "efaefa");
	vorn_buffer_deinit(&b);
}

TEST(Buffer, Trim)
{
	struct Case { std::string in, want; };
	// The byte 0xff is negative where char is signed; it must count as text and not as white
	// space.
	const Case cases[] = {
		{"  a b \t\n", "a b"},
		{"     ", ""},
		{"", ""},
		{"a\xff", "a\xff"},
		{"\xff a", "\xff a"},
		{"\r\nx", "x"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		vorn_buffer b;
		vorn_buffer_init(&b, nullptr, 0);
		vorn_buffer_memcpy(&b, c.in.data(), c.in.size());
		// Trimming may change the text and its length only, so the capacity is kept for
		// comparison.
		size_t capacity = b.size;
		EXPECT_EQ(vorn_buffer_trim(&b), b.data);
		EXPECT_EQ(contents(b), c.want);
		EXPECT_EQ(b.data[b.length], 0);
		EXPECT_EQ(b.size, capacity);
		vorn_buffer_deinit(&b);
	}
}

TEST(Buffer, EnsureCapacityAndFreeData)
{
	char storage[8];
	vorn_buffer b;
	vorn_buffer_init(&b, storage, sizeof storage);
	vorn_buffer_strcpy(&b, "abc");
	EXPECT_EQ(vorn_buffer_ensure_capacity(&b, 4), 0);
	EXPECT_EQ(b.data, storage);
	EXPECT_EQ(vorn_buffer_ensure_capacity(&b, 100), 0);
	// An explicit request is met exactly, without the doubling that an append applies.
	EXPECT_EQ(b.size, 100u);
	EXPECT_EQ(contents(b), "abc");
	// Adding a byte for the terminator would wrap this size to 0, so the request has to fail.
	EXPECT_EQ(vorn_buffer_ensure_capacity(&b, SIZE_MAX), VORN_ERR_NO_MEMORY);
	EXPECT_TRUE(b.flags & VORN_BUFFER_ERROR);
	vorn_buffer_free_data(&b);
	EXPECT_EQ(b.data, nullptr);
	EXPECT_EQ(b.size, 0u);
	// A buffer without storage grows again on append.
	EXPECT_EQ(vorn_buffer_strcat(&b, "xy"), 2u);
	EXPECT_EQ(contents(b), "xy");
	vorn_buffer_deinit(&b);
	vorn_buffer *p = &b;
	// Init sets the flags afresh, with neither release bit for caller storage, so the free below
	// has no block to give back.
	vorn_buffer_init(&b, storage, sizeof storage);
	vorn_buffer_free(&p); // caller's record: only the pointer is cleared
	EXPECT_EQ(p, nullptr);
}

// After deinit the record holds nothing: an append starts afresh on the heap and
// never writes into the caller storage or block it had before.
TEST(Buffer, DeinitLeavesTheRecordEmpty)
{
	for (bool on_stack : {true, false}) {
		SCOPED_TRACE(on_stack ? "caller storage" : "heap");
		char storage[16];
		vorn_buffer b;
		vorn_buffer_init(&b, on_stack ? storage : nullptr, on_stack ? sizeof storage : 0);
		vorn_buffer_strcpy(&b, "stale");
		vorn_buffer_deinit(&b);
		EXPECT_EQ(b.data, nullptr);
		EXPECT_EQ(b.length, 0u);
		EXPECT_EQ(b.size, 0u);
		// A release flag left standing would describe a block that the record no longer holds.
		EXPECT_EQ(b.flags & VORN_BUFFER_RELEASE_DATA, 0);
		std::memset(storage, 'x', sizeof storage);
		EXPECT_EQ(vorn_buffer_strcat(&b, "new"), 3u);
		EXPECT_EQ(contents(b), "new");
		EXPECT_NE(b.data, storage);
		vorn_buffer_deinit(&b);
	}
}

TEST(Buffer, OverflowingSizesSetErrorAndChangeNothing)
{
	char storage[8];
	vorn_buffer b;
	vorn_buffer_init(&b, storage, sizeof storage);
	vorn_buffer_strcpy(&b, "abc");
	// Installed after the setup, which stays in the caller's array, so the count covers the two
	// overflowing calls alone.
	vorn::test::alloc_hooks hooks;
	// The new length 3 + SIZE_MAX - 1 wraps to 1, which would seem to fit the capacity of 7. In
	// the next call the length itself does not wrap, but the growth size does: 2 x 7 + SIZE_MAX -
	// 10 comes to 3.
	EXPECT_EQ(vorn_buffer_memset_append(&b, 'x', SIZE_MAX - 1), 3u);
	EXPECT_EQ(vorn_buffer_memcat(&b, nullptr, SIZE_MAX - 10), 3u); // 2 x capacity + n wraps
	EXPECT_EQ(hooks.allocations(), 0);
	EXPECT_TRUE(b.flags & VORN_BUFFER_ERROR);
	EXPECT_EQ(contents(b), "abc");
	EXPECT_EQ(b.data, storage);
}

TEST(Buffer, AllocationFailureIsStickyAndKeepsContents)
{
	vorn::test::alloc_hooks hooks;
	char storage[4];
	vorn_buffer b;
	vorn_buffer_init(&b, storage, sizeof storage);
	vorn_buffer_strcat(&b, "ab");
	// Fails the next request only. Six characters exceed the capacity of 3, so the first append
	// must allocate and fails, while the same call repeated below succeeds.
	hooks.fail_at(1);
	EXPECT_EQ(vorn_buffer_strcat(&b, "cdef"), 2u);
	EXPECT_TRUE(b.flags & VORN_BUFFER_ERROR);
	EXPECT_EQ(contents(b), "ab");
	EXPECT_EQ(vorn_buffer_strcat(&b, "cdef"), 6u);
	EXPECT_TRUE(b.flags & VORN_BUFFER_ERROR) << "a later success does not clear the flag";
	// A replacing operation that fails leaves the buffer empty.
	hooks.fail_at(1);
	EXPECT_EQ(vorn_buffer_memset(&b, 'x', 1000), 0u);
	EXPECT_EQ(b.length, 0u);
	// The failed growth leaves the old block in place, so data can still be read and holds an
	// empty text.
	EXPECT_EQ(b.data[0], 0);
	vorn_buffer_deinit(&b);

	hooks.fail_at(1);
	EXPECT_EQ(vorn_buffer_init(&b, nullptr, 0), VORN_ERR_NO_MEMORY);
	EXPECT_EQ(b.data, nullptr);
	EXPECT_EQ(b.size, 0u);
	EXPECT_EQ(b.flags, VORN_BUFFER_ERROR);
	// A failed init still leaves a defined record, so deinit may follow it without a check of the
	// result.
	vorn_buffer_deinit(&b);
	EXPECT_EQ(hooks.live(), 0);
}

TEST(Buffer, TortureAllocAndGrowth)
{
	vorn::test::torture([](const vorn::test::torture_run &run) {
		// So small a start makes both appends grow, which exposes each growth to an injected
		// failure as well as the creation.
		vorn_buffer *b = vorn_buffer_alloc(2);
		if (!b) {
			EXPECT_TRUE(run.failed());
			return;
		}
		vorn_buffer_strcat(b, "hello");
		vorn_buffer_strcat(b, ", world");
		// If only the first append fails, the second can still succeed and leave ", world". The
		// sticky flag reports that too, so one check after both appends is enough, and the text is
		// compared only in runs without a failure.
		EXPECT_EQ(!!(b->flags & VORN_BUFFER_ERROR), run.failed());
		if (!run.failed()) {
			EXPECT_STREQ(b->data, "hello, world");
		}
		vorn_buffer_free(&b);
	});
}

// Each operation that grows a buffer on caller storage: on failure an append keeps
// the old text, a replacing operation leaves it empty, and nothing leaks.
TEST(Buffer, TortureEveryGrowingOperation)
{
	// Static, so that the lambdas below can use it without a capture and still convert to plain
	// function pointers.
	static const std::string big(40, 'b');
	struct Case {
		const char *name;
		size_t (*op)(vorn_buffer *b);
		std::string want, on_failure;
	};
	const Case cases[] = {
		{"memcat", [](vorn_buffer *b) { return vorn_buffer_memcat(b, big.data(), big.size()); }, "old" + big, "old"},
		{"strcat", [](vorn_buffer *b) { return vorn_buffer_strcat(b, big.c_str()); }, "old" + big, "old"},
		{"bufcat of itself", [](vorn_buffer *b) { return vorn_buffer_bufcat(b, b); }, "oldold", "old"},
		{"memset_append", [](vorn_buffer *b) { return vorn_buffer_memset_append(b, 'b', 40); }, "old" + big, "old"},
		{"memcpy", [](vorn_buffer *b) { return vorn_buffer_memcpy(b, big.data(), big.size()); }, big, ""},
		{"strcpy", [](vorn_buffer *b) { return vorn_buffer_strcpy(b, big.c_str()); }, big, ""},
		{"memset", [](vorn_buffer *b) { return vorn_buffer_memset(b, 'b', 40); }, big, ""},
		{"ensure_capacity", [](vorn_buffer *b) {
			 // Turns the result code into a length to match the type of op; the loop below does
			 // not compare this value.
			 return vorn_buffer_ensure_capacity(b, 100) ? size_t{0} : b->length;
		 }, "old", "old"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		vorn::test::torture([&](const vorn::test::torture_run &run) {
			// Four bytes give a capacity of 3, which "old" fills exactly. The setup therefore
			// needs no heap, and each operation in the table has to grow, even the self-append to
			// 6 characters.
			char storage[4];
			vorn_buffer b;
			vorn_buffer_init(&b, storage, sizeof storage);
			vorn_buffer_strcpy(&b, "old");
			size_t length = c.op(&b);
			EXPECT_EQ(!!(b.flags & VORN_BUFFER_ERROR), run.failed());
			std::string want = run.failed() ? c.on_failure : c.want;
			EXPECT_EQ(contents(b), want);
			// The terminator must be in place after a failure too, whether the old text was kept
			// or dropped.
			EXPECT_EQ(b.data[b.length], 0);
			if (std::strcmp(c.name, "ensure_capacity") != 0) {
				EXPECT_EQ(length, want.size());
			}
			vorn_buffer_deinit(&b);
		});
	}
}

} // namespace
