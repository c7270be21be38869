// The shared random generator: a seed gives the system random_r sequence of a
// 64-byte state, reseeding repeats it, and set-up twice keeps the state.
#include "support/alloc_hooks.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>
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

// Whether the first draws of a generator nobody seeded follow the seed made of the
// time and the process id (for the second of the call or the one before it).
bool follows_lazy_seed()
{
	unsigned pid = static_cast<unsigned>(getpid());
	unsigned now = static_cast<unsigned>(time(nullptr));
	auto draws = our_sequence(20);
	for (unsigned t : {now, now - 1})
		if (draws == system_sequence(t ^ pid, 20))
			return true;
	return false;
}

TEST(Random, UnseededGeneratorSeedsItselfFromTimeAndPid)
{
	// Earlier tests of this program seed the generator, so the lazy seed is only
	// seen in a process of its own that draws before anything else.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(std::exit(follows_lazy_seed() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

} // namespace
