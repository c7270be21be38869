// The list: ring order, removal, browsing, copies and allocation failure.
#include "support/alloc_hooks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Joins the first byte of each element met in the given number of steps. The limit is needed
// because a ring has no null at its end: 4 steps over a, b, c give "abca". An empty list gives an
// empty string.
std::string walk(const vorn_list *list, int steps)
{
	std::string out;
	const void *e = vorn_list_getfirst(list);
	for (int i = 0; i < steps && e; i++, e = vorn_list_getnext(e))
		out += *static_cast<const char *>(e);
	return out;
}

// Stores a single byte and returns the element's address, or null on failure. The source is a
// parameter that is gone after the return, so the list must hold a copy.
void *add(vorn_list **list, char c, bool front = false)
{
	return front ? vorn_list_prepend(list, &c, 1) : vorn_list_append(list, &c, 1);
}

TEST(List, AppendBuildsARing)
{
	// A null pointer is the empty list; there is no separate call to create one.
	vorn_list *list = nullptr;
	EXPECT_EQ(vorn_list_getfirst(list), nullptr);
	EXPECT_EQ(vorn_list_getlast(list), nullptr);
	EXPECT_EQ(vorn_list_getnext(nullptr), nullptr);
	void *a = add(&list, 'a');
	add(&list, 'b');
	void *c = add(&list, 'c');
	EXPECT_EQ(vorn_list_getfirst(list), a);
	EXPECT_EQ(vorn_list_getlast(list), c);
	EXPECT_EQ(walk(list, 4), "abca") << "the next of the last is the first";

	// Prepending puts the element at the front.
	add(&list, 'z', true);
	EXPECT_EQ(walk(list, 5), "zabcz");
	EXPECT_EQ(vorn_list_getlast(list), c);
	vorn_list_free(&list);
	EXPECT_EQ(list, nullptr);

	// Freeing has set the pointer to null, so the same variable starts a new list.
	add(&list, 'q', true);
	EXPECT_EQ(walk(list, 2), "qq") << "prepending to the empty list is appending";
	vorn_list_free(&list);
	vorn_list_free(nullptr);
}

TEST(List, Remove)
{
	vorn_list *list = nullptr;
	void *a = add(&list, 'a');
	void *b = add(&list, 'b');
	void *c = add(&list, 'c');
	// Takes the address of the list pointer, because removing the first element moves it and
	// removing the last one left makes it null.
	vorn_list_remove(&list, a);
	EXPECT_EQ(vorn_list_getfirst(list), b) << "the second becomes first";
	EXPECT_EQ(walk(list, 3), "bcb");
	vorn_list_remove(&list, c);
	EXPECT_EQ(walk(list, 2), "bb");
	vorn_list_remove(&list, b);
	EXPECT_EQ(list, nullptr);
	vorn_list_remove(&list, b); // empty: nothing
}

TEST(List, Browse)
{
	vorn_list *list = nullptr;
	int calls = 0;
	auto count = [](void *ctx, void *) { ++*static_cast<int *>(ctx); return 0; };
	// An empty list gives -1, which differs from the 0 of a complete pass.
	EXPECT_EQ(vorn_list_browse(list, count, &calls), -1);
	EXPECT_EQ(calls, 0);
	for (char ch : std::string("abc"))
		add(&list, ch);
	EXPECT_EQ(vorn_list_browse(list, count, &calls), 0);
	EXPECT_EQ(calls, 3);
	// A result other than zero stops the walk and becomes the result of browse. Here a gives 0 and
	// b gives 7, so c is not visited and the count is 2.
	auto stop_at_b = [](void *ctx, void *e) {
		++*static_cast<int *>(ctx);
		return *static_cast<char *>(e) == 'b' ? 7 : 0;
	};
	calls = 0;
	EXPECT_EQ(vorn_list_browse(list, stop_at_b, &calls), 7);
	EXPECT_EQ(calls, 2);
	vorn_list_free(&list);
}

TEST(List, CopiesAreAlignedAndOwned)
{
	// Set up before the first add, so that the final check finds no allocation left, the refused
	// adds included.
	vorn::test::alloc_hooks hooks;
	vorn_list *list = nullptr;
	void *empty = vorn_list_append(&list, nullptr, 0);
	ASSERT_NE(empty, nullptr) << "a 0-byte element has a valid address";
	// long double has strict alignment needs, so it would show an element placed at an unsuitable
	// offset.
	long double big = 1.5L;
	void *copy = vorn_list_append(&list, &big, sizeof big);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(copy) % alignof(std::max_align_t), 0u);
	EXPECT_EQ(*static_cast<long double *>(copy), 1.5L);
	big = 2;
	EXPECT_EQ(*static_cast<long double *>(copy), 1.5L) << "a copy, not the caller's bytes";
	EXPECT_EQ(vorn_list_append(&list, "x", SIZE_MAX), nullptr) << "size overflow";
	EXPECT_EQ(vorn_list_append(&list, nullptr, 4), nullptr) << "nothing to copy from";
	EXPECT_EQ(vorn_list_append(nullptr, "x", 1), nullptr);
	vorn_list_free(&list);
	EXPECT_EQ(hooks.live(), 0);
}

TEST(List, AllocationFailure)
{
	vorn::test::torture([](const vorn::test::torture_run &run) {
		vorn_list *list = nullptr;
		int stored = 0;
		for (char ch : std::string("abcd"))
			stored += add(&list, ch, ch % 2) != nullptr;
		EXPECT_EQ(stored < 4, run.failed());
		int n = 0;
		// The comma expression counts the element and returns 0 to go on. If no add succeeded,
		// browse calls nothing and n stays 0.
		vorn_list_browse(list, [](void *ctx, void *) { return ++*static_cast<int *>(ctx), 0; }, &n);
		EXPECT_EQ(n, stored) << "a failed add leaves the list as it was";
		vorn_list_free(&list);
	});
}

} // namespace
