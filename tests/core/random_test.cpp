// The shared random generator: a seed gives the system random_r sequence of a
// 64-byte state, reseeding repeats it, and set-up twice keeps the state.
#include "support/alloc_hooks.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::vector<int> system_sequence(unsigned seed, int n)
{
	struct random_data data;
	char state[64];
	std::memset(&data, 0, sizeof data);
	std::memset(state, 0, sizeof state);
	initstate_r(seed, state, sizeof state, &data);
	std::vector<int> out;
	for (int i = 0; i < n; i++) {
		int32_t r;
		random_r(&data, &r);
		out.push_back(r);
	}
	return out;
}

std::vector<int> our_sequence(int n)
{
	std::vector<int> out;
	for (int i = 0; i < n; i++)
		out.push_back(vorn_random());
	return out;
}

TEST(Random, SeedReproducesSystemSequence)
{
	for (unsigned seed : {0u, 1u, 42u, 0xdeadbeefu}) {
		SCOPED_TRACE(seed);
		vorn_srandom(seed);
		auto first = our_sequence(100);
		EXPECT_EQ(first, system_sequence(seed, 100));
		vorn_srandom(seed);
		EXPECT_EQ(our_sequence(100), first);
		for (int r : first) {
			EXPECT_GE(r, 0);
			EXPECT_LE(r, 0x7fffffff);
		}
	}
}

TEST(Random, InitAgainKeepsState)
{
	vorn_srandom(7);
	auto expected = system_sequence(7, 20);
	auto head = our_sequence(10);
	vorn_random_init(); // already set up at load: must not reset anything
	auto tail = our_sequence(10);
	head.insert(head.end(), tail.begin(), tail.end());
	EXPECT_EQ(head, expected);
}

TEST(Random, ExitAndInitAgain)
{
	vorn_random_exit();
	vorn_random_exit();
	vorn_random_init();
	vorn_srandom(3);
	EXPECT_EQ(our_sequence(5), system_sequence(3, 5));
}

TEST(Random, ModuleMutexOutlivesReplacedHooks)
{
	// The module mutex was made at load with the hooks of that time; tearing the
	// module down under other hooks must not hand them that block.
	{
		vorn::test::alloc_hooks hooks; // its free flags blocks it did not hand out
		vorn_random_exit();
		EXPECT_EQ(hooks.live(), 0);
	}
	vorn_random_init();
	vorn_srandom(11);
	EXPECT_EQ(our_sequence(3), system_sequence(11, 3));
}

TEST(Random, UnseededDrawsWork)
{
	// The lazy seed (time and pid) is not reproducible; only check the range.
	for (int i = 0; i < 100; i++)
		EXPECT_GE(vorn_random(), 0);
}

} // namespace
