// Allocator hooks for tests: count the library's allocations, keep track of live
// blocks, and fail the Nth allocation on request.
#ifndef VORN_TESTS_ALLOC_HOOKS_H
#define VORN_TESTS_ALLOC_HOOKS_H

#include <vorn.h>

#include <cstddef>
#include <functional>

namespace vorn::test {

// Installs counting hooks for its lifetime and restores the previous ones after.
// Not thread-safe by design: the counters are plain integers, so use it around
// single-threaded code only.
class alloc_hooks {
public:
	alloc_hooks();
	~alloc_hooks();
	alloc_hooks(const alloc_hooks &) = delete;
	alloc_hooks &operator=(const alloc_hooks &) = delete;

	// Allocation number n (1-based, counted from now) fails; 0 fails none.
	void fail_at(long n);
	// Every allocation from number n on fails.
	void fail_from(long n);
	void reset_counts();

	long allocations() const;  // malloc, calloc and growing realloc calls so far
	long failures() const;     // how many of them were made to fail
	long live() const;         // blocks handed out and not yet released
	size_t bytes_requested() const;

private:
	void *(*saved_malloc_)(size_t);
	void *(*saved_calloc_)(size_t, size_t);
	void *(*saved_realloc_)(void *, size_t);
	void (*saved_free_)(void *);
};

// What an operation under torture is told about the run it is in.
struct torture_run {
	long fail_at;      // the allocation that fails in this run, 0 in the counting run
	bool failed() const; // an injected failure has happened so far in this run
};

// Runs op once to count its allocations N, then N more times, failing allocation
// 1, 2, ... N in turn. op must check its own result for the run it is in (success
// when !run.failed(), its documented error otherwise) and release what it made.
// After each run no block may be left live. Returns N.
long torture(const std::function<void(const torture_run &run)> &op);

} // namespace vorn::test

#endif
