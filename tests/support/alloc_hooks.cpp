// Counting and failing allocator hooks, and the torture loop built on them.
#include "support/alloc_hooks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unordered_map>

namespace vorn::test {
namespace {

// Replaces the library's four allocation hooks with wrappers that count calls, map live blocks by
// address and fail chosen calls, all through one shared st. torture() first runs the operation
// unhindered to learn its allocation count, then once for each of those allocations with that one
// failing, comparing live blocks after each run. Hooks may nest: the outermost constructor sets st
// up, and its destructor frees the map.
struct state {
	long count = 0;
	long failed = 0;
	long fail_at = 0;
	long fail_from = 0;
	size_t bytes = 0;
	// Live blocks, by address. Kept with the system allocator so the bookkeeping
	// itself never goes through the hooks under test.
	std::unordered_map<void *, size_t> *blocks = nullptr;
	int depth = 0;
} st;

bool should_fail()
{
	// A call counts even when it is made to fail. fail_at matches one number, so later calls
	// succeed again; fail_from keeps failing.
	st.count++;
	if ((st.fail_at && st.count == st.fail_at) || (st.fail_from && st.count >= st.fail_from)) {
		st.failed++;
		return true;
	}
	return false;
}

void *counting_malloc(size_t n)
{
	if (should_fail())
		return nullptr;
	st.bytes += n;
	// A zero size still asks for one byte, so null can only mean failure.
	void *p = std::malloc(n ? n : 1);
	if (p)
		(*st.blocks)[p] = n;
	return p;
}

void *counting_calloc(size_t c, size_t n)
{
	if (should_fail())
		return nullptr;
	if (!c || !n)
		c = n = 1;
	st.bytes += c * n;
	void *p = std::calloc(c, n);
	if (p)
		(*st.blocks)[p] = c * n;
	return p;
}

void *counting_realloc(void *old, size_t n)
{
	if (should_fail())
		return nullptr;
	st.bytes += n;
	void *p = std::realloc(old, n ? n : 1);
	if (p) {
		// Erase first: a block resized in place has p equal to old, and the reverse order would
		// drop the new entry. On failure old stays listed, as it is still live.
		if (old)
			st.blocks->erase(old);
		(*st.blocks)[p] = n;
	}
	return p;
}

void counting_free(void *p)
{
	if (!p)
		return;
	// The map and the gtest check may change errno, which the caller must not notice.
	int saved = errno;
	auto it = st.blocks->find(p);
	EXPECT_NE(it, st.blocks->end()) << "vorn_free of a block the hooks did not hand out";
	if (it != st.blocks->end())
		st.blocks->erase(it);
	std::free(p);
	errno = saved;
}

} // namespace

alloc_hooks::alloc_hooks()
	: saved_malloc_(vorn_malloc_fn), saved_calloc_(vorn_calloc_fn), saved_realloc_(vorn_realloc_fn),
	  saved_free_(vorn_free)
{
	if (st.depth++ == 0) {
		// This also clears the depth just raised, hence the 1 below.
		st = state{};
		st.depth = 1;
		st.blocks = new std::unordered_map<void *, size_t>;
	}
	vorn_malloc_fn = counting_malloc;
	vorn_calloc_fn = counting_calloc;
	vorn_realloc_fn = counting_realloc;
	vorn_free = counting_free;
}

alloc_hooks::~alloc_hooks()
{
	vorn_malloc_fn = saved_malloc_;
	vorn_calloc_fn = saved_calloc_;
	vorn_realloc_fn = saved_realloc_;
	vorn_free = saved_free_;
	if (--st.depth == 0) {
		delete st.blocks;
		st.blocks = nullptr;
	}
}

void alloc_hooks::fail_at(long n)
{
	// Stored as an absolute number: after 5 calls, fail_at(2) stores 7, so the 6th succeeds.
	st.fail_at = n ? st.count + n : 0;
	st.fail_from = 0;
}

void alloc_hooks::fail_from(long n)
{
	st.fail_from = n ? st.count + n : 0;
	st.fail_at = 0;
}

void alloc_hooks::reset_counts()
{
	st.count = st.failed = st.fail_at = st.fail_from = 0;
	st.bytes = 0;
}

long alloc_hooks::allocations() const { return st.count; }
long alloc_hooks::failures() const { return st.failed; }
long alloc_hooks::live() const { return static_cast<long>(st.blocks->size()); }
size_t alloc_hooks::bytes_requested() const { return st.bytes; }

bool torture_run::failed() const
{
	return st.failed > 0;
}

long torture(const std::function<void(const torture_run &run)> &op)
{
	alloc_hooks hooks;
	long base_live = hooks.live();
	hooks.reset_counts();
	op(torture_run{0});
	long n = hooks.allocations();
	EXPECT_EQ(hooks.live(), base_live) << "blocks left live after the counting run";
	for (long k = 1; k <= n && !::testing::Test::HasFatalFailure(); k++) {
		// Reset before arming, because reset_counts() also clears fail_at.
		hooks.reset_counts();
		hooks.fail_at(k);
		SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(n) + " fails");
		op(torture_run{k});
		EXPECT_EQ(hooks.live(), base_live) << "leak when allocation " << k << " fails";
	}
	hooks.fail_at(0);
	return n;
}

} // namespace vorn::test
