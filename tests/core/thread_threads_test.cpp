// Thread, mutex and condition wrappers: handle lifetimes, broadcast wake-up, timed
// waits, joins, and the shared random generator under concurrent use.
#include "core/internal.h"
#include "support/alloc_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace {

TEST(ThreadMutex, HandleLifetime)
{
	vorn_thread_mutex m = nullptr;
	ASSERT_EQ(vorn_thread_mutex_init(&m), 0);
	ASSERT_NE(m, nullptr);
	vorn_thread_mutex_lock(m);
	vorn_thread_mutex_unlock(m);
	EXPECT_EQ(vorn_thread_mutex_destroy(&m), 0);
	EXPECT_EQ(m, nullptr);
	// Destroying again must not release the cell twice, and a destroyed (NULL)
	// handle can be locked and unlocked harmlessly.
	EXPECT_EQ(vorn_thread_mutex_destroy(&m), 0);
	vorn_thread_mutex_lock(m);
	vorn_thread_mutex_unlock(m);

	vorn_thread_cond c = nullptr;
	ASSERT_EQ(vorn_thread_cond_init(&c), 0);
	EXPECT_EQ(vorn_thread_cond_destroy(&c), 0);
	EXPECT_EQ(c, nullptr);
	EXPECT_EQ(vorn_thread_cond_destroy(&c), 0);
}

TEST(ThreadMutex, CellAllocationFailure)
{
	vorn::test::alloc_hooks hooks;
	hooks.fail_from(1);
	vorn_thread_mutex m = reinterpret_cast<vorn_thread_mutex>(&hooks);
	EXPECT_EQ(vorn_thread_mutex_init(&m), VORN_ERR_NO_MEMORY);
	EXPECT_EQ(m, nullptr);
	vorn_thread_cond c = reinterpret_cast<vorn_thread_cond>(&hooks);
	EXPECT_EQ(vorn_thread_cond_init(&c), VORN_ERR_NO_MEMORY);
	EXPECT_EQ(c, nullptr);
	vorn_thread t = reinterpret_cast<vorn_thread>(&hooks);
	EXPECT_EQ(vorn_thread_start(&t, [](void *) -> void * { return nullptr; }, nullptr, 0),
		VORN_ERR_NO_MEMORY);
	EXPECT_EQ(t, nullptr);
	EXPECT_EQ(hooks.live(), 0);
}

TEST(ThreadMutex, ReleasedByTheAllocatorThatMadeIt)
{
	// Made before the application replaced the hooks (as module mutexes are, at
	// load), destroyed after: the replacement's free must not see these cells.
	vorn_thread_mutex m = nullptr;
	vorn_thread_cond c = nullptr;
	ASSERT_EQ(vorn_thread_mutex_init(&m), 0);
	ASSERT_EQ(vorn_thread_cond_init(&c), 0);
	{
		vorn::test::alloc_hooks hooks; // its free flags blocks it did not hand out
		EXPECT_EQ(vorn_thread_mutex_destroy(&m), 0);
		EXPECT_EQ(vorn_thread_cond_destroy(&c), 0);
		EXPECT_EQ(m, nullptr);
		EXPECT_EQ(c, nullptr);
		EXPECT_EQ(hooks.live(), 0);

		// Cells made under the replacement go back to it.
		ASSERT_EQ(vorn_thread_mutex_init(&m), 0);
		EXPECT_EQ(hooks.live(), 1);
		EXPECT_EQ(vorn_thread_mutex_destroy(&m), 0);
		EXPECT_EQ(hooks.live(), 0);
	}
}

struct counter {
	vorn_thread_mutex mutex = nullptr;
	long value = 0;
};

TEST(ThreadMutex, GuardsSharedCounter)
{
	counter c;
	ASSERT_EQ(vorn_thread_mutex_init(&c.mutex), 0);
	auto work = [](void *p) -> void * {
		auto *c = static_cast<counter *>(p);
		for (int i = 0; i < 10000; i++) {
			vorn::detail::mutex_lock lock(c->mutex);
			c->value++;
		}
		return nullptr;
	};
	vorn_thread threads[4];
	for (auto &t : threads)
		ASSERT_EQ(vorn_thread_start(&t, work, &c, 0), 0);
	for (auto &t : threads) {
		EXPECT_EQ(vorn_thread_join(&t), 0);
		EXPECT_EQ(t, nullptr);
	}
	EXPECT_EQ(c.value, 40000);
	vorn_thread_mutex_destroy(&c.mutex);
}

TEST(Thread, JoinRefusesMissingHandle)
{
	errno = 0;
	EXPECT_EQ(vorn_thread_join(nullptr), -1);
	EXPECT_EQ(errno, ESRCH);
	vorn_thread t = nullptr;
	errno = 0;
	EXPECT_EQ(vorn_thread_join(&t), -1);
	EXPECT_EQ(errno, ESRCH);
}

TEST(Thread, SelfAndStubs)
{
	static std::atomic<vorn_thread_id> seen{0};
	vorn_thread t;
	ASSERT_EQ(vorn_thread_start(&t, [](void *) -> void * {
		seen = vorn_thread_self();
		return nullptr;
	}, nullptr, 0), 0);
	ASSERT_EQ(vorn_thread_join(&t), 0);
	EXPECT_NE(seen.load(), 0u);
	EXPECT_NE(seen.load(), vorn_thread_self());
	EXPECT_EQ(vorn_thread_cancel(nullptr), 0);
	EXPECT_EQ(vorn_thread_kill(nullptr, 9), 0);
	EXPECT_EQ(vorn_thread_support(), 1);
}

// Two waiters on one condition, each with its own predicate loop.
struct gate {
	vorn_thread_mutex mutex = nullptr;
	vorn_thread_cond cond = nullptr;
	int waiting = 0;
	bool open = false;
	int woken = 0;
	int wait_errors = 0;
};

TEST(ThreadCond, SignalWakesEveryWaiter)
{
	gate g;
	ASSERT_EQ(vorn_thread_mutex_init(&g.mutex), 0);
	ASSERT_EQ(vorn_thread_cond_init(&g.cond), 0);
	auto waiter = [](void *p) -> void * {
		auto *g = static_cast<gate *>(p);
		vorn::detail::mutex_lock lock(g->mutex);
		// ms 0 and a negative ms both wait without a deadline: no time-out ever.
		int64_t ms = g->waiting == 0 ? 0 : -1;
		g->waiting++;
		vorn_thread_cond_signal(g->cond); // tell the main thread we are in place
		while (!g->open)
			g->wait_errors += vorn_thread_cond_wait(g->cond, g->mutex, ms) != 0;
		g->woken++;
		return nullptr;
	};
	vorn_thread a, b;
	ASSERT_EQ(vorn_thread_start(&a, waiter, &g, 0), 0);
	ASSERT_EQ(vorn_thread_start(&b, waiter, &g, 0), 0);
	{
		vorn::detail::mutex_lock lock(g.mutex);
		while (g.waiting < 2)
			ASSERT_EQ(vorn_thread_cond_wait(g.cond, g.mutex, 10000), 0) << "waiters never arrived";
		g.open = true;
		// One signal must reach both: it is a broadcast.
		EXPECT_EQ(vorn_thread_cond_signal(g.cond), 0);
	}
	EXPECT_EQ(vorn_thread_join(&a), 0);
	EXPECT_EQ(vorn_thread_join(&b), 0);
	EXPECT_EQ(g.woken, 2);
	EXPECT_EQ(g.wait_errors, 0);
	vorn_thread_cond_destroy(&g.cond);
	vorn_thread_mutex_destroy(&g.mutex);
}

TEST(ThreadCond, TimedWaitExpires)
{
	vorn_thread_mutex m;
	vorn_thread_cond c;
	ASSERT_EQ(vorn_thread_mutex_init(&m), 0);
	ASSERT_EQ(vorn_thread_cond_init(&c), 0);
	vorn_thread_mutex_lock(m);
	auto start = std::chrono::steady_clock::now();
	int rc;
	// Spurious wake-ups return 0; loop until the deadline reports itself.
	do
		rc = vorn_thread_cond_wait(c, m, 300);
	while (rc == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5));
	auto waited = std::chrono::steady_clock::now() - start;
	vorn_thread_mutex_unlock(m);
	EXPECT_EQ(rc, ETIMEDOUT);
	EXPECT_GE(waited, std::chrono::milliseconds(290));
	vorn_thread_cond_destroy(&c);
	vorn_thread_mutex_destroy(&m);
}

// Each draw takes one step of the one generator under its lock: drawn on four
// threads at once, the values are exactly the first ones of the seeded sequence,
// none twice and none skipped.
TEST(Random, ConcurrentDrawsShareOneSequence)
{
	constexpr int per_thread = 2000;
	struct work {
		std::vector<int> got;
	};
	auto draw = [](void *arg) -> void * {
		auto *w = static_cast<work *>(arg);
		for (int i = 0; i < per_thread; i++)
			w->got.push_back(vorn_random());
		return nullptr;
	};
	vorn_srandom(1234);
	work works[4];
	vorn_thread threads[4];
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(vorn_thread_start(&threads[i], draw, &works[i], 0), 0);
	for (auto &t : threads)
		EXPECT_EQ(vorn_thread_join(&t), 0);
	std::vector<int> all;
	for (auto &w : works)
		all.insert(all.end(), w.got.begin(), w.got.end());
	std::sort(all.begin(), all.end());

	struct random_data data {};
	char state[64] = {};
	initstate_r(1234, state, sizeof state, &data);
	std::vector<int> want;
	for (int i = 0; i < 4 * per_thread; i++) {
		int32_t r;
		random_r(&data, &r);
		want.push_back(r);
	}
	std::sort(want.begin(), want.end());
	EXPECT_EQ(all, want);
}

// Reseeding while others draw: ThreadSanitizer reports any touch of the generator
// outside its lock. Afterwards the generator must still be whole: a new seed gives
// exactly the system's sequence for it.
TEST(Random, ReseedingWhileOthersDraw)
{
	auto draw = [](void *) -> void * {
		for (int i = 0; i < 2000; i++)
			(void)vorn_random();
		return nullptr;
	};
	vorn_thread threads[4];
	for (auto &t : threads)
		ASSERT_EQ(vorn_thread_start(&t, draw, nullptr, 0), 0);
	for (unsigned s = 0; s < 50; s++)
		vorn_srandom(s);
	for (auto &t : threads)
		EXPECT_EQ(vorn_thread_join(&t), 0);

	vorn_srandom(77);
	struct random_data data {};
	char state[64] = {};
	initstate_r(77, state, sizeof state, &data);
	for (int i = 0; i < 50; i++) {
		int32_t want;
		random_r(&data, &want);
		ASSERT_EQ(vorn_random(), want) << "draw " << i;
	}
}

} // namespace
