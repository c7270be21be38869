// Allocator hooks, duplication, bounded copies and result texts.
#include "support/alloc_hooks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Calls the C functions directly and compares returned pointers, lengths, errno and buffer bytes
// with literal expectations. The first tests use the allocator as it stands at start, while the
// duplication tests install alloc_hooks to count requests or run under torture. A torture body
// learns from run.failed() whether a failure was injected, so it must hold for both outcomes and
// free what it got.
TEST(InitialHooks, ZeroBytesGiveDistinctValidBlocks)
{
	// Both blocks are alive together, so one shared address for zero-byte requests would fail
	// here.
	void *a = vorn_malloc_fn(0), *b = vorn_memdup("x", 0);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_NE(a, b);
	void *c = vorn_calloc_fn(0, 5);
	ASSERT_NE(c, nullptr);
	// realloc to 0 must not free the block behind the caller's back.
	void *d = vorn_realloc_fn(a, 0);
	ASSERT_NE(d, nullptr);
	// The block a is not freed here: it was handed to realloc, and d took its place.
	vorn_free(d);
	vorn_free(b);
	vorn_free(c);
}

TEST(InitialHooks, CallocOverflowFailsWithEnomemAndFreeKeepsErrno)
{
	errno = 0;
	EXPECT_EQ(vorn_calloc_fn(SIZE_MAX / 2, 3), nullptr);
	EXPECT_EQ(errno, ENOMEM);
	void *p = vorn_malloc_fn(10);
	// Set after the allocation, so that any change seen below comes from the free.
	errno = EINTR;
	vorn_free(p);
	EXPECT_EQ(errno, EINTR);
}

TEST(Duplication, CopiesBytesAndTerminates)
{
	// The zero at index 3 shows that the given length, not a terminator, ends the copy; s[7] is
	// the terminator added behind it.
	const char bytes[] = {'a', 'b', 'c', 0, 'd', 'e', 'f'};
	char *s = vorn_strmemdup(bytes, 7);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(std::memcmp(s, bytes, 7), 0);
	EXPECT_EQ(s[7], 0);
	vorn_free(s);

	char *d = vorn_strdup("hello");
	ASSERT_NE(d, nullptr);
	EXPECT_STREQ(d, "hello");
	vorn_free(d);

	EXPECT_EQ(vorn_strdup(nullptr), nullptr);
	EXPECT_EQ(vorn_memdup(nullptr, 3), nullptr);
	EXPECT_EQ(vorn_strmemdup(nullptr, 3), nullptr);
}

TEST(Duplication, SizeWhosePlusOneWrapsFails)
{
	// SIZE_MAX + 1 wraps to 0, which would look like a zero-byte request or, for strmemcpy_a, like
	// a text that fits the 4-byte array.
	vorn::test::alloc_hooks hooks;
	EXPECT_EQ(vorn_strmemdup("x", SIZE_MAX), nullptr);
	char buf[4];
	EXPECT_EQ(vorn_strmemcpy_a(buf, sizeof buf, "x", SIZE_MAX), nullptr);
	EXPECT_EQ(hooks.allocations(), 0) << "no tiny block may be requested";
}

TEST(Duplication, FailsCleanlyWithoutMemory)
{
	vorn::test::torture([](const vorn::test::torture_run &run) {
		char *s = vorn_strdup("abc");
		EXPECT_EQ(s == nullptr, run.failed());
		vorn_free(s);
	});
	// Every allocating helper reports a failed allocation as NULL and leaks nothing.
	struct Case {
		const char *name;
		void *(*dup)();
	};
	const Case cases[] = {
		{"memdup", [] { return vorn_memdup("abc", 3); }},
		{"memdup 0", [] { return vorn_memdup("abc", 0); }},
		{"strmemdup", [] { return static_cast<void *>(vorn_strmemdup("abc", 3)); }},
		{"strmemcpy_a", [] {
			 // Three characters and a terminator do not fit two bytes, which forces the heap path;
			 // a result inside this local array would dangle after the return.
			 char small[2];
			 return static_cast<void *>(vorn_strmemcpy_a(small, sizeof small, "abc", 3));
		 }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		long n = vorn::test::torture([&](const vorn::test::torture_run &run) {
			void *p = c.dup();
			EXPECT_EQ(p == nullptr, run.failed());
			vorn_free(p);
		});
		EXPECT_EQ(n, 1);
	}
}

TEST(BoundedCopy, Strmemcpy)
{
	char buf[8];
	std::memset(buf, 'x', sizeof buf);
	EXPECT_EQ(vorn_strmemcpy(buf, 1, "abc", 3), 0u);
	EXPECT_EQ(buf[0], 0);
	EXPECT_EQ(buf[1], 'x');
	// One of the four bytes goes to the terminator; the result counts what was stored, not the
	// source length.
	EXPECT_EQ(vorn_strmemcpy(buf, 4, "abcd", 4), 3u);
	EXPECT_STREQ(buf, "abc");
	EXPECT_EQ(vorn_strmemcpy(buf, 8, nullptr, 3), 0u);
	EXPECT_STREQ(buf, "");
	EXPECT_EQ(vorn_strmemcpy(nullptr, 8, "a", 1), 0u);
	buf[0] = 'q';
	EXPECT_EQ(vorn_strmemcpy(buf, 0, "a", 1), 0u);
	EXPECT_EQ(buf[0], 'q');
	// Overlap: copy a tail onto the head.
	std::strcpy(buf, "abcdef");
	// Source bytes 2 to 5 overlap destination bytes 0 to 4, so writing the terminator at index 4
	// before copying would destroy the 'e'.
	EXPECT_EQ(vorn_strmemcpy(buf, 8, buf + 2, 4), 4u);
	EXPECT_STREQ(buf, "cdef");
}

TEST(BoundedCopy, StrmemcpyAUsesCallerBufferOnlyWhenItFits)
{
	char buf[4];
	// Three characters and the terminator fill the array exactly. One more moves the result to the
	// heap, so a caller has to compare the pointer with its array to know whether to free it.
	char *r = vorn_strmemcpy_a(buf, sizeof buf, "abc", 3);
	EXPECT_EQ(r, buf);
	EXPECT_STREQ(r, "abc");
	r = vorn_strmemcpy_a(buf, sizeof buf, "abcd", 4);
	ASSERT_NE(r, buf);
	EXPECT_STREQ(r, "abcd");
	vorn_free(r);
	r = vorn_strmemcpy_a(nullptr, 100, "ab", 2); // no buffer: treated as too small
	ASSERT_NE(r, nullptr);
	EXPECT_STREQ(r, "ab");
	vorn_free(r);
}

TEST(BoundedCopy, StrlcpyAndStrscpy)
{
	char buf[8];
	EXPECT_EQ(vorn_strlcpy(nullptr, "measure", 0), 7u);
	EXPECT_EQ(vorn_strlcpy(buf, nullptr, sizeof buf), 0u);
	// The result is the full source length, 10, though only 3 characters are stored; a result not
	// below the size means truncation.
	EXPECT_EQ(vorn_strlcpy(buf, "abcdefghij", 4), 10u);
	EXPECT_STREQ(buf, "abc");
	EXPECT_EQ(vorn_strlcpy(buf, "ab", sizeof buf), 2u);
	EXPECT_STREQ(buf, "ab");

	struct Case { size_t size; ssize_t want; const char *text; };
	// Truncation is no error for strscpy: size 4 stores and returns 3. The -1 results below come
	// from a zero size or a null destination.
	const Case cases[] = {{4, 3, "abc"}, {7, 6, "abcdef"}, {1, 0, ""}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		std::memset(buf, 'x', sizeof buf);
		EXPECT_EQ(vorn_strscpy(buf, "abcdef", c.size), c.want);
		EXPECT_STREQ(buf, c.text);
	}
	buf[0] = 'x';
	EXPECT_EQ(vorn_strscpy(buf, "abc", 0), -1);
	EXPECT_EQ(buf[0], 'x');
	EXPECT_EQ(vorn_strscpy(nullptr, "abc", 4), -1);
	EXPECT_EQ(vorn_strscpy(buf, nullptr, 0), -1);
	EXPECT_EQ(vorn_strscpy(buf, nullptr, 4), 0);
	EXPECT_EQ(buf[0], 0);
}

TEST(ResultTexts, EveryCodeAndUnknown)
{
	const char *texts[] = {"Success", "General error", "No memory", "Invalid value", "Timeout",
			       "Connect error", "Handshake error", "Certificate error",
			       "libvorn has been built without TLS support", "Failed to parse XML",
			       "Failed to open file", "I/O error", "Unsupported function"};
	for (int i = 0; i < 13; i++)
		EXPECT_STREQ(vorn_strerror(-i), texts[i]);
	EXPECT_STREQ(vorn_strerror(1), "Unknown error");
	EXPECT_STREQ(vorn_strerror(-13), "Unknown error");
	// This value has no positive counterpart in 32 bits, so negating it for a table index before a
	// range check would overflow.
	EXPECT_STREQ(vorn_strerror(INT32_MIN), "Unknown error");
}

} // namespace
