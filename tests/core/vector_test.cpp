// The vector: growth, positions, the sorted flag and its binary search, element
// ownership and allocation failure.
#include "core/vector.h"
#include "support/alloc_hooks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Elements are small integers carried in the pointer; no destructor.
void *I(intptr_t n)
{
	return reinterpret_cast<void *>(n);
}

intptr_t N(const void *p)
{
	return reinterpret_cast<intptr_t>(p);
}

int cmp_int(const void *a, const void *b)
{
	// Two comparisons rather than a subtraction, which could overflow for values far apart.
	return (N(a) > N(b)) - (N(a) < N(b));
}

// Orders by the tens digit only, so 21 and 25 are equal but distinguishable.
int cmp_tens(const void *a, const void *b)
{
	return cmp_int(I(N(a) / 10), I(N(b) / 10));
}

bool sorted_flag(const vorn_vector *v)
{
	// Looks at the flag bit in the struct itself, since the results of a search alone would not
	// tell whether the vector counts as sorted.
	return v->flags & vorn::detail::vector_sorted;
}

vorn_vector *int_vector(int max, vorn_vector_compare_fn cmp, std::initializer_list<intptr_t> items)
{
	vorn_vector *v = vorn_vector_create(max, cmp);
	// The elements are not heap pointers, so the default destructor, which frees them, has to be
	// off before anything can be removed or the vector is freed.
	vorn_vector_set_destructor(v, nullptr);
	for (intptr_t n : items)
		vorn_vector_add(v, I(n));
	return v;
}

std::vector<intptr_t> items(const vorn_vector *v)
{
	std::vector<intptr_t> out;
	for (int i = 0; i < vorn_vector_size(v); i++)
		out.push_back(N(vorn_vector_get(v, i)));
	return out;
}

TEST(Vector, GrowsByItsFactor)
{
	vorn_vector *v = int_vector(4, nullptr, {1, 2, 3, 4});
	EXPECT_EQ(v->max, 4);
	EXPECT_EQ(vorn_vector_add(v, I(5)), 4);
	EXPECT_EQ(v->max, 8);
	// The vector holds 5 of 8 here. Three of the next four adds fill it, and the fourth grows it
	// to 8 * 1.5 = 12.
	vorn_vector_set_resize_factor(v, 1.5f);
	for (int i = 0; i < 4; i++)
		vorn_vector_add(v, I(6 + i));
	EXPECT_EQ(v->max, 12);
	vorn_vector_free(&v);
	EXPECT_EQ(v, nullptr);

	// The add after the first array is full, and the capacity it leaves.
	struct Case { int max; float factor; int want_next, want_max; };
	static const Case cases[] = {
		{0, 2.0f, -3, 0},  // capacity 0 never grows
		{-5, 2.0f, -3, 0}, // a negative capacity acts as 0
		{4, 1.0f, -3, 4},  // a factor of 1 or less never grows
		{4, 0.5f, -3, 4},
		{4, 1.3f, 4, 5},   // 5.2 truncates to 5
		{5, 1.4f, 5, 7},   // the float product is 7.0 (the double one 6.99...)
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.max) + " x " + std::to_string(c.factor));
		v = vorn_vector_create(c.max, nullptr);
		ASSERT_NE(v, nullptr);
		vorn_vector_set_destructor(v, nullptr);
		vorn_vector_set_resize_factor(v, c.factor);
		for (int i = 0; i < (c.max > 0 ? c.max : 0); i++)
			EXPECT_EQ(vorn_vector_add(v, I(i)), i);
		EXPECT_EQ(vorn_vector_add(v, I(99)), c.want_next);
		// A refused add must not count: the size is the filled capacity, plus one only where the
		// row expects the extra add to succeed.
		EXPECT_EQ(vorn_vector_size(v), c.max > 0 ? c.max + (c.want_next >= 0) : 0);
		EXPECT_EQ(v->max, c.want_max);
		vorn_vector_free(&v);
	}
}

TEST(Vector, GrowthStopsAtIntMax)
{
	// A huge factor must not overflow the capacity; the allocation then fails.
	vorn::test::alloc_hooks hooks;
	vorn_vector *v = int_vector(2, nullptr, {1, 2});
	// 2 * 1e30 is far outside the range of int, so the product has to be limited before it becomes
	// a capacity.
	vorn_vector_set_resize_factor(v, 1e30f);
	hooks.fail_from(1);
	// -2 reports a failed allocation, unlike the -3 of a vector that is not allowed to grow.
	// Capacity and elements must be as they were before the call.
	EXPECT_EQ(vorn_vector_add(v, I(3)), -2);
	EXPECT_EQ(v->max, 2);
	EXPECT_EQ(items(v), (std::vector<intptr_t>{1, 2}));
	hooks.fail_at(0);
	vorn_vector_free(&v);
}

TEST(Vector, PositionsAndRangeChecks)
{
	vorn_vector *v = int_vector(2, nullptr, {10, 20});
	struct Case { const char *what; int got; int want; };
	// The calls run while the array is being initialized, and a braced list is evaluated in order,
	// so each row sees the effect of those above it. The first insert makes the count 3, which
	// makes 4 the count+1 position; the insert at 0 makes it 4, the "at count" of the later rows.
	const Case cases[] = {
		{"insert at count appends", vorn_vector_insert(v, I(30), 2), 2},
		{"insert at count+1", vorn_vector_insert(v, I(99), 4), -3},
		{"insert at -1", vorn_vector_insert(v, I(99), -1), -3},
		{"insert at 0", vorn_vector_insert(v, I(5), 0), 0},
		{"replace at count", vorn_vector_replace(v, I(99), 4), -3},
		{"replace at -1", vorn_vector_replace(v, I(99), -1), -3},
		{"remove at count", vorn_vector_remove(v, 4), -3},
		{"move out of range", vorn_vector_move(v, 0, 4), -3},
		{"swap out of range", vorn_vector_swap(v, -1, 0), -3},
		{"NULL vector add", vorn_vector_add(nullptr, I(1)), -3},
		{"NULL vector find", vorn_vector_find(nullptr, I(1)), -3},
		{"find without cmp", vorn_vector_find(v, I(1)), -3},
		{"NULL vector findext", vorn_vector_findext(nullptr, 0, 0, nullptr), -3},
		{"NULL vector size", vorn_vector_size(nullptr), 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.got, c.want) << c.what;
	// Only the two accepted inserts show, 30 at the end and 5 in front; the refused calls with 99
	// left no trace.
	EXPECT_EQ(items(v), (std::vector<intptr_t>{5, 10, 20, 30}));
	EXPECT_EQ(vorn_vector_get(v, 4), nullptr);
	EXPECT_EQ(vorn_vector_get(v, -1), nullptr);
	EXPECT_EQ(vorn_vector_get(nullptr, 0), nullptr);

	// A move takes the element out and closes the gap, so 10, 20 and 30 each shift down by one and
	// 5 lands at index 3. The result is the element's new position.
	EXPECT_EQ(vorn_vector_move(v, 0, 3), 3);
	EXPECT_EQ(items(v), (std::vector<intptr_t>{10, 20, 30, 5}));
	EXPECT_EQ(vorn_vector_move(v, 3, 1), 1);
	EXPECT_EQ(items(v), (std::vector<intptr_t>{10, 5, 20, 30}));
	EXPECT_EQ(vorn_vector_swap(v, 0, 3), 3);
	EXPECT_EQ(items(v), (std::vector<intptr_t>{30, 5, 20, 10}));
	EXPECT_EQ(vorn_vector_remove(v, 1), 1);
	EXPECT_EQ(items(v), (std::vector<intptr_t>{30, 20, 10}));
	vorn_vector_free(&v);

	// NULL-tolerant functions that return nothing.
	vorn_vector_clear(nullptr);
	vorn_vector_sort(nullptr);
	// The function takes the address of the caller's pointer, so there are two NULL cases: no
	// address at all, and an address holding a NULL vector.
	vorn_vector_free(nullptr);
	vorn_vector *none = nullptr;
	vorn_vector_free(&none);
}

TEST(Vector, SortedFlagBookkeeping)
{
	// Each row starts from a fresh sorted vector {10, 20, 30, 40} with cmp_int.
	struct Case {
		const char *what;
		int (*op)(vorn_vector *);
		bool sorted;
		std::vector<intptr_t> want;
	};
	// The expected flag follows from the new element's neighbours: 25 at index 2 lies between 20
	// and 30 and keeps it, 35 at index 1 comes before 20 and clears it. Moving or swapping unequal
	// elements clears it too.
	static const Case cases[] = {
		{"append larger", [](vorn_vector *v) { return vorn_vector_add(v, I(50)); }, true, {10, 20, 30, 40, 50}},
		{"append smaller", [](vorn_vector *v) { return vorn_vector_add(v, I(5)); }, false, {10, 20, 30, 40, 5}},
		{"insert at 0 smaller", [](vorn_vector *v) { return vorn_vector_insert(v, I(5), 0); }, true, {5, 10, 20, 30, 40}},
		{"insert at 0 larger", [](vorn_vector *v) { return vorn_vector_insert(v, I(15), 0); }, false, {15, 10, 20, 30, 40}},
		{"insert between in order", [](vorn_vector *v) { return vorn_vector_insert(v, I(25), 2); }, true, {10, 20, 25, 30, 40}},
		{"insert between out of order", [](vorn_vector *v) { return vorn_vector_insert(v, I(35), 1); }, false, {10, 35, 20, 30, 40}},
		{"replace in order", [](vorn_vector *v) { return vorn_vector_replace(v, I(25), 1); }, true, {10, 25, 30, 40}},
		{"replace out of order", [](vorn_vector *v) { return vorn_vector_replace(v, I(35), 1); }, false, {10, 35, 30, 40}},
		{"replace last smaller", [](vorn_vector *v) { return vorn_vector_replace(v, I(1), 3); }, false, {10, 20, 30, 1}},
		{"move unequal", [](vorn_vector *v) { return vorn_vector_move(v, 0, 2); }, false, {20, 30, 10, 40}},
		{"move onto itself", [](vorn_vector *v) { return vorn_vector_move(v, 1, 1); }, true, {10, 20, 30, 40}},
		{"swap unequal", [](vorn_vector *v) { return vorn_vector_swap(v, 0, 1); }, false, {20, 10, 30, 40}},
		{"swap with itself", [](vorn_vector *v) { return vorn_vector_swap(v, 2, 2); }, true, {10, 20, 30, 40}},
		{"remove keeps flag", [](vorn_vector *v) { return vorn_vector_remove(v, 0); }, true, {20, 30, 40}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The capacity of 2 makes the vector grow while 30 is added, so the flag also has to
		// survive a reallocation.
		vorn_vector *v = int_vector(2, cmp_int, {10});
		ASSERT_TRUE(sorted_flag(v)) << "one element sets the flag";
		for (intptr_t n : {20, 30, 40})
			vorn_vector_add(v, I(n));
		ASSERT_TRUE(sorted_flag(v));
		EXPECT_GE(c.op(v), 0);
		EXPECT_EQ(sorted_flag(v), c.sorted);
		EXPECT_EQ(items(v), c.want);
		vorn_vector_free(&v);
	}

	// Equal elements keep the flag through move and swap.
	vorn_vector *v = int_vector(4, cmp_tens, {10, 21, 25, 30});
	ASSERT_TRUE(sorted_flag(v));
	// The swap gives {10, 25, 21, 30} and the move puts 21 back in front of 25. By their tens
	// digit both orders are sorted.
	vorn_vector_swap(v, 1, 2);
	vorn_vector_move(v, 2, 1);
	EXPECT_TRUE(sorted_flag(v));
	vorn_vector_free(&v);
}

// A global, because a compare function gets only the two elements and no context. Reset it before
// each search that is measured.
int count_cmp_calls;
int counting_cmp(const void *a, const void *b)
{
	count_cmp_calls++;
	return cmp_int(a, b);
}

TEST(Vector, FindScansUntilSortedThenSearchesBinarily)
{
	vorn_vector *v = int_vector(64, nullptr, {});
	// Added in descending order: 126 is at index 0 and 0 at index 63. All values are even, so any
	// odd number is a certain miss.
	for (int i = 63; i >= 0; i--)
		vorn_vector_add(v, I(i * 2));
	vorn_vector_setcmpfunc(v, counting_cmp);
	EXPECT_FALSE(sorted_flag(v));
	count_cmp_calls = 0;
	// The match sits in the last place, so a scan from the front has to compare all 64 elements.
	EXPECT_EQ(vorn_vector_find(v, I(0)), 63);
	EXPECT_EQ(count_cmp_calls, 64) << "linear scan";
	EXPECT_EQ(vorn_vector_find(v, I(1)), -1);

	vorn_vector_sort(v);
	EXPECT_TRUE(sorted_flag(v));
	count_cmp_calls = 0;
	EXPECT_EQ(vorn_vector_find(v, I(0)), 0);
	// Halving 64 candidates down to one takes 6 steps, and one more comparison confirms the match,
	// which makes 7.
	EXPECT_LE(count_cmp_calls, 7) << "binary search";
	EXPECT_EQ(vorn_vector_find(v, I(126)), 63);
	EXPECT_EQ(vorn_vector_find(v, I(127)), -1);
	EXPECT_EQ(vorn_vector_find(v, I(-1)), -1);
	EXPECT_TRUE(vorn_vector_contains(v, I(64)));
	EXPECT_FALSE(vorn_vector_contains(v, I(65)));

	// setcmpfunc sets the flag only for exactly one element.
	vorn_vector_setcmpfunc(v, cmp_int);
	// A new compare function may order differently, so the flag is dropped even though cmp_int
	// agrees with the present order.
	EXPECT_FALSE(sorted_flag(v));
	vorn_vector_clear(v);
	// -1 means not found. A vector without a compare function would give -3, so clearing has kept
	// the function.
	EXPECT_EQ(vorn_vector_find(v, I(0)), -1);
	vorn_vector_add(v, I(7));
	vorn_vector_setcmpfunc(v, cmp_int);
	EXPECT_TRUE(sorted_flag(v));
	EXPECT_EQ(vorn_vector_find(v, I(7)), 0);
	EXPECT_EQ(vorn_vector_find(v, I(8)), -1);
	vorn_vector_free(&v);
}

TEST(Vector, InsertSorted)
{
	// Into an empty vector, into an unsorted one (sorted first), before an equal one.
	vorn_vector *v = int_vector(1, cmp_tens, {});
	EXPECT_EQ(vorn_vector_insert_sorted(v, I(30)), 0);
	vorn_vector_add(v, I(10)); // unsorted now
	EXPECT_FALSE(sorted_flag(v));
	// The vector holds {30, 10} at this point. It is sorted to {10, 30} first, and only then does
	// 20 have its place at index 1.
	EXPECT_EQ(vorn_vector_insert_sorted(v, I(20)), 1);
	EXPECT_TRUE(sorted_flag(v));
	EXPECT_EQ(items(v), (std::vector<intptr_t>{10, 20, 30}));
	EXPECT_EQ(vorn_vector_insert_sorted(v, I(25)), 1) << "goes before the equal 20";
	EXPECT_EQ(vorn_vector_insert_sorted(v, I(99)), 4);
	EXPECT_EQ(vorn_vector_insert_sorted(v, I(5)), 0);
	EXPECT_EQ(items(v), (std::vector<intptr_t>{5, 10, 25, 20, 30, 99}));
	EXPECT_TRUE(sorted_flag(v));
	vorn_vector_free(&v);

	// A vector that cannot take the element is not sorted for it either.
	v = int_vector(2, cmp_int, {30, 10});
	// The vector is full at 2 elements, and a factor of 1 forbids growth. The refusal has to come
	// before the sort, or the caller would find the order changed by a failed call.
	vorn_vector_set_resize_factor(v, 1.0f);
	EXPECT_EQ(vorn_vector_insert_sorted(v, I(20)), -3);
	EXPECT_EQ(items(v), (std::vector<intptr_t>{30, 10}));
	EXPECT_FALSE(sorted_flag(v));
	vorn_vector_free(&v);

	// Without a compare function it appends.
	v = int_vector(1, nullptr, {3});
	EXPECT_EQ(vorn_vector_insert_sorted(v, I(1)), 1);
	vorn_vector_free(&v);
	EXPECT_EQ(vorn_vector_insert_sorted(nullptr, I(1)), -3);
}

TEST(Vector, FindextAndBrowse)
{
	vorn_vector *v = int_vector(8, nullptr, {1, 2, 3, 2, 5});
	// Returns 0 for a match, as a compare function does for equal elements.
	auto is_two = [](void *e) { return N(e) == 2 ? 0 : 1; };
	struct Case { int start, backward, want; };
	// In {1, 2, 3, 2, 5}, going forward from 2 reaches the second 2 at index 3, and going backward
	// from 2 reaches the first at index 1. A start outside 0 to 4 finds nothing, even when 5
	// backward could have walked into the vector.
	static const Case cases[] = {
		{0, 0, 1}, {2, 0, 3}, {4, 0, -1}, {4, 1, 3}, {2, 1, 1}, {0, 1, -1},
		{5, 1, -1}, {-1, 0, -1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(vorn_vector_findext(v, c.start, c.backward, is_two), c.want)
			<< c.start << (c.backward ? " backward" : " forward");

	std::vector<intptr_t> seen;
	auto collect = [](void *ctx, void *e) {
		static_cast<std::vector<intptr_t> *>(ctx)->push_back(N(e));
		// A nonzero result stops the walk and becomes the result of the browse, so the elements
		// after 3 are not visited.
		return N(e) == 3 ? 7 : 0;
	};
	EXPECT_EQ(vorn_vector_browse(v, collect, &seen), 7);
	EXPECT_EQ(seen, (std::vector<intptr_t>{1, 2, 3}));
	EXPECT_EQ(vorn_vector_browse(nullptr, collect, &seen), 0);
	vorn_vector_free(&v);
}

// A destructor that records what it releases.
std::vector<std::string> *released;
// Copies the text into the log before freeing it. The pointer released has to be set to a live
// vector before any element is destroyed.
void record_release(void *e)
{
	released->push_back(static_cast<char *>(e));
	vorn_free(e);
}

TEST(Vector, OwnershipThroughDestructors)
{
	vorn::test::alloc_hooks hooks;
	std::vector<std::string> log;
	released = &log;

	// The default destructor releases through vorn_free as it is at the moment.
	vorn_vector *v = vorn_vector_create(2, nullptr);
	for (const char *s : {"a", "b", "c", "d"})
		vorn_vector_add(v, vorn_strdup(s));
	EXPECT_EQ(vorn_vector_remove(v, 0), 0);
	EXPECT_EQ(vorn_vector_replace(v, vorn_strdup("B"), 0), 0);
	char *c = static_cast<char *>(vorn_vector_get(v, 1));
	// The vector is {B, c, d} here. Removing c without freeing hands it to the caller, and the
	// vorn_free below is what brings the live count back to 0.
	EXPECT_EQ(vorn_vector_remove_nofree(v, 1), 1);
	vorn_free(c);
	vorn_vector_free(&v);
	EXPECT_EQ(v, nullptr);
	EXPECT_EQ(hooks.live(), 0);

	// A set destructor sees every removed, replaced and cleared element once.
	v = vorn_vector_create(4, nullptr);
	vorn_vector_set_destructor(v, record_release);
	for (const char *s : {"a", "b", "c"})
		vorn_vector_add(v, vorn_strdup(s));
	vorn_vector_replace(v, vorn_strdup("x"), 1);
	// Releasing the old element here would leave the vector holding a freed pointer, since old and
	// new are the same.
	void *same = vorn_vector_get(v, 0);
	vorn_vector_replace(v, same, 0); // by itself: nothing released
	// Index 3 is the count. A refused replace must not release the element it was given; this one
	// is a string literal and could not be freed.
	EXPECT_EQ(vorn_vector_replace(v, "never", 3), -3);
	vorn_vector_remove(v, 2);
	vorn_vector_clear(v);
	EXPECT_EQ(vorn_vector_size(v), 0);
	// The replace released b, the remove released c, and the clear then released the remaining a
	// and x from front to back.
	EXPECT_EQ(log, (std::vector<std::string>{"b", "c", "a", "x"}));
	EXPECT_GE(v->max, 4) << "clear keeps the capacity";
	vorn_vector_free(&v);
	EXPECT_EQ(hooks.live(), 0);
}

TEST(Vector, CopiedElements)
{
	vorn_vector *v = vorn_vector_create(1, nullptr);
	// The 4 bytes include the terminator, which lets the copy be read back as a string.
	EXPECT_EQ(vorn_vector_add_memdup(v, "abc", 4), 0);
	// Nothing to copy is reported like a failed allocation, while a missing vector is an invalid
	// argument.
	EXPECT_EQ(vorn_vector_add_memdup(v, nullptr, 4), -2);
	EXPECT_EQ(vorn_vector_add_memdup(nullptr, "abc", 4), -3);
	EXPECT_STREQ(static_cast<char *>(vorn_vector_get(v, 0)), "abc");
	vorn_vector_free(&v);

	v = vorn_vector_create(1, nullptr);
	EXPECT_EQ(vorn_vector_add_printf(v, "%s=%d", "n", 42), 0);
	EXPECT_STREQ(static_cast<char *>(vorn_vector_get(v, 0)), "n=42");
	EXPECT_EQ(vorn_vector_add_printf(v, nullptr), -3);
	EXPECT_EQ(vorn_vector_add_printf(nullptr, "x"), -3);
	vorn_vector_free(&v);

	// A vector that cannot grow releases the copy and the text again.
	vorn::test::alloc_hooks hooks;
	v = vorn_vector_create(0, nullptr);
	EXPECT_EQ(vorn_vector_add_memdup(v, "abc", 4), -3);
	EXPECT_EQ(vorn_vector_add_printf(v, "%d", 1), -3);
	vorn_vector_free(&v);
	EXPECT_EQ(hooks.live(), 0);
}

TEST(Vector, AllocationFailure)
{
	vorn::test::torture([](const vorn::test::torture_run &run) {
		vorn_vector *v = vorn_vector_create(2, cmp_int);
		// Creation allocates too, so it may fail, but only in a run that had a failure injected.
		if (!v) {
			EXPECT_TRUE(run.failed());
			return;
		}
		vorn_vector_set_destructor(v, nullptr);
		std::vector<intptr_t> want;
		// Counting down puts each element in front of the others. Starting from capacity 2, the
		// third and the fifth insert have to grow the vector.
		for (intptr_t n = 5; n > 0; n--) {
			int r = vorn_vector_insert_sorted(v, I(n));
			if (r < 0) {
				EXPECT_EQ(r, -2);
				EXPECT_TRUE(run.failed());
			} else {
				// Only successful inserts are mirrored, so after a failure the loop goes on and
				// the remaining numbers must still arrive in order.
				want.insert(want.begin(), n);
			}
		}
		EXPECT_EQ(items(v), want) << "a failed growth leaves the vector as it was";
		vorn_vector_free(&v);
	});
	// Insertion at a position and at the end grow the same way.
	vorn::test::torture([](const vorn::test::torture_run &run) {
		vorn_vector *v = vorn_vector_create(1, nullptr);
		if (!v) {
			EXPECT_TRUE(run.failed());
			return;
		}
		vorn_vector_set_destructor(v, nullptr);
		std::vector<intptr_t> want;
		struct Step { intptr_t n; int pos; }; // pos -1: vorn_vector_add
		// Without a failure the steps give {1}, {1, 2}, {0, 1, 2}, {0, 1, 2, 3} and {0, 9, 1, 2,
		// 3}. Starting from capacity 1, both the adds and the inserts meet a full vector.
		for (Step s : {Step{1, 0}, Step{2, -1}, Step{0, 0}, Step{3, -1}, Step{9, 1}}) {
			int r = s.pos < 0 ? vorn_vector_add(v, I(s.n)) : vorn_vector_insert(v, I(s.n), s.pos);
			if (r == -2) {
				EXPECT_TRUE(run.failed());
				continue;
			}
			int size = static_cast<int>(want.size());
			if (s.pos > size) { // an earlier failure left fewer elements
				EXPECT_EQ(r, -3);
				continue;
			}
			int at = s.pos < 0 ? size : s.pos;
			EXPECT_EQ(r, at);
			want.insert(want.begin() + at, s.n);
		}
		EXPECT_EQ(items(v), want);
		vorn_vector_free(&v);
	});
	// A full, unsorted vector: a failed growth must not have sorted it first.
	vorn::test::torture([](const vorn::test::torture_run &run) {
		vorn_vector *v = vorn_vector_create(2, cmp_int);
		if (!v) {
			EXPECT_TRUE(run.failed());
			return;
		}
		vorn_vector_set_destructor(v, nullptr);
		vorn_vector_add(v, I(30));
		vorn_vector_add(v, I(10));
		// With both places taken, this insert has to allocate, and it may sort only after that has
		// succeeded.
		int r = vorn_vector_insert_sorted(v, I(20));
		if (run.failed()) {
			EXPECT_EQ(r, -2);
			EXPECT_EQ(items(v), (std::vector<intptr_t>{30, 10}));
			EXPECT_FALSE(sorted_flag(v));
		} else {
			EXPECT_EQ(r, 1);
			EXPECT_EQ(items(v), (std::vector<intptr_t>{10, 20, 30}));
		}
		vorn_vector_free(&v);
	});
	vorn::test::torture([](const vorn::test::torture_run &run) {
		vorn_vector *v = vorn_vector_create(1, nullptr);
		if (!v) {
			EXPECT_TRUE(run.failed());
			return;
		}
		int a = vorn_vector_add_memdup(v, "one", 4);
		// The first copy fills the capacity of 1, so this add needs memory for its copy and for a
		// larger array, and either can fail.
		int b = vorn_vector_add_memdup(v, "two", 4);
		int c = vorn_vector_add_printf(v, "%s-%d", "three", 3);
		// The printf engine absorbs a failed shrink of its text, so a failure may
		// go unreported; a reported one must be real.
		if (a == -2 || b == -2 || c == -2) {
			EXPECT_TRUE(run.failed());
		}
		// The index depends on how many of the earlier adds succeeded, so the text is looked up by
		// the returned position and not at a fixed one.
		if (c >= 0) {
			EXPECT_STREQ(static_cast<char *>(vorn_vector_get(v, c)), "three-3");
		}
		// The default destructor was left in place in this run, so the copies are freed together
		// with the vector.
		vorn_vector_free(&v);
	});
}

} // namespace
