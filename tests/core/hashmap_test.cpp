// The hash map: put and replace, growth, iteration order, ownership under the
// destructors, rehashing and allocation failure.
#include "core/hashmap.h"
#include "support/alloc_hooks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Integer keys carried in the pointer; the hash is the number itself, so buckets
// and iteration order are predictable.
void *I(intptr_t n)
{
	// The pointer only carries the number and must never be dereferenced. I(0) is a null pointer,
	// which the map refuses as a key.
	return reinterpret_cast<void *>(n);
}

intptr_t N(const void *p)
{
	return reinterpret_cast<intptr_t>(p);
}

unsigned int hash_int(const void *k)
{
	return static_cast<unsigned>(N(k));
}

// Sends every key to one chain, bucket 7 when there are eight buckets, so that lookups depend on
// the compare function alone.
unsigned int hash_const(const void *)
{
	return 7;
}

// Like strcmp, 0 means equal. The map needs no ordering from it.
int cmp_int(const void *a, const void *b)
{
	return N(a) != N(b);
}

// The default destructors free keys and values, which here are plain numbers, so both are switched
// off before anything is stored.
vorn_hashmap *int_map(int max)
{
	vorn_hashmap *h = vorn_hashmap_create(max, hash_int, cmp_int);
	vorn_hashmap_set_key_destructor(h, nullptr);
	vorn_hashmap_set_value_destructor(h, nullptr);
	return h;
}

// Walks the whole map and returns the keys in the order met. It also checks each value, so callers
// must store ten times the key.
std::vector<intptr_t> iteration_order(vorn_hashmap *h)
{
	std::vector<intptr_t> out;
	vorn_hashmap_iterator *it = vorn_hashmap_iterator_alloc(h);
	void *value;
	// A null key marks the end, which works because the map does not store null keys.
	while (void *key = vorn_hashmap_iterator_next(it, &value)) {
		EXPECT_EQ(N(value), N(key) * 10);
		out.push_back(N(key));
	}
	EXPECT_EQ(vorn_hashmap_iterator_next(it, nullptr), nullptr) << "stays at the end";
	vorn_hashmap_iterator_free(&it);
	EXPECT_EQ(it, nullptr);
	return out;
}

TEST(Hashmap, PutReplacesAndReports)
{
	vorn_hashmap *h = int_map(16);
	EXPECT_EQ(vorn_hashmap_put(h, I(1), I(10)), 0);
	// 1 reports a replacement and 0 a new entry; the size does not change on a replacement.
	EXPECT_EQ(vorn_hashmap_put(h, I(1), I(11)), 1);
	EXPECT_EQ(vorn_hashmap_size(h), 1);
	void *v = nullptr;
	EXPECT_EQ(vorn_hashmap_get(h, I(1), &v), 1);
	EXPECT_EQ(N(v), 11);
	// Without a value pointer the call only tells whether the key is there.
	EXPECT_EQ(vorn_hashmap_get(h, I(1), nullptr), 1);
	EXPECT_EQ(vorn_hashmap_get(h, I(2), &v), 0);
	EXPECT_EQ(vorn_hashmap_contains(h, I(1)), 1);
	EXPECT_EQ(vorn_hashmap_contains(h, I(17)), 0) << "same bucket, other hash";

	// NULL map and key.
	EXPECT_EQ(vorn_hashmap_put(h, nullptr, I(5)), 0);
	EXPECT_EQ(vorn_hashmap_size(h), 1);
	EXPECT_EQ(vorn_hashmap_put(nullptr, I(1), I(1)), 0);
	EXPECT_EQ(vorn_hashmap_get(nullptr, I(1), &v), 0);
	EXPECT_EQ(vorn_hashmap_get(h, nullptr, &v), 0);
	EXPECT_EQ(vorn_hashmap_contains(nullptr, I(1)), 0);
	EXPECT_EQ(vorn_hashmap_remove(nullptr, I(1)), 0);
	EXPECT_EQ(vorn_hashmap_remove(h, nullptr), 0);
	EXPECT_EQ(vorn_hashmap_size(nullptr), 0);
	// Here a null map is an error, whereas the calls above answer 0 for it.
	EXPECT_EQ(vorn_hashmap_sethashfunc(nullptr, hash_int), -3);

	EXPECT_EQ(vorn_hashmap_remove(h, I(2)), 0);
	EXPECT_EQ(vorn_hashmap_remove(h, I(1)), 1);
	EXPECT_EQ(vorn_hashmap_size(h), 0);
	vorn_hashmap_free(&h);
	EXPECT_EQ(h, nullptr);
	// The free above cleared h, so this one passes a null map, and the next passes no map pointer
	// at all.
	vorn_hashmap_free(&h);
	vorn_hashmap_free(nullptr);
}

TEST(Hashmap, ChainsMatchByHashThenCompare)
{
	// Every key in one bucket with one hash: the compare function decides.
	vorn_hashmap *h = vorn_hashmap_create(4, hash_const, cmp_int);
	vorn_hashmap_set_key_destructor(h, nullptr);
	vorn_hashmap_set_value_destructor(h, nullptr);
	for (intptr_t k = 1; k <= 3; k++)
		vorn_hashmap_put(h, I(k), I(k * 10));
	EXPECT_EQ(h->max, 8) << "the third put reaches 4 x 0.75";
	for (intptr_t k = 1; k <= 3; k++) {
		void *v;
		EXPECT_EQ(vorn_hashmap_get(h, I(k), &v), 1);
		EXPECT_EQ(N(v), k * 10);
	}
	// Removing one entry of a shared chain must leave the others linked and reachable.
	EXPECT_EQ(vorn_hashmap_remove(h, I(2)), 1);
	EXPECT_EQ(vorn_hashmap_contains(h, I(1)) + vorn_hashmap_contains(h, I(3)), 2);
	vorn_hashmap_free(&h);
}

TEST(Hashmap, GrowthAndThresholds)
{
	vorn_hashmap *h = int_map(16);
	// Key 0 would be the NULL key, so the keys start at 1.
	for (intptr_t k = 1; k <= 11; k++)
		vorn_hashmap_put(h, I(k), I(k * 10));
	// The threshold is 16 x 0.75 = 12, and 11 entries are still below it.
	EXPECT_EQ(h->max, 16);
	vorn_hashmap_put(h, I(12), I(120));
	EXPECT_EQ(h->max, 32) << "grows at the 12th entry";
	EXPECT_EQ(h->threshold, 24);
	for (intptr_t k = 13; k <= 24; k++)
		vorn_hashmap_put(h, I(k), I(k * 10));
	EXPECT_EQ(h->max, 64);
	vorn_hashmap_free(&h);

	// want_max is the bucket count after the given number of puts. Each put rebuilds at most once:
	// with factor 0.5 the 6th goes from 8 to 4, the 7th to 2, the 8th to 1. The 0.7f rows pin
	// float arithmetic: in double the product is about 6.9999999, which truncates to 6 and would
	// grow one put earlier.
	struct Case { int max; float load, resize; int puts, want_max; };
	static const Case cases[] = {
		{0, 0.75f, 2.0f, 1, 2},    // fewer than 1 bucket acts as 1, then grows
		{-3, 0.75f, 2.0f, 0, 1},
		{4, 0.0f, 2.0f, 2, 4},     // a load factor of 0 is ignored: 4 x 0.75 = 3
		{4, -1.0f, 2.0f, 3, 8},
		{4, 1.0f, 2.0f, 3, 4},     // threshold 4
		{10, 0.7f, 2.0f, 6, 10},   // float 10 x 0.7f is 7.0: the 7th put grows, not the 6th
		{10, 0.7f, 2.0f, 7, 20},
		{4, 0.75f, 1.0f, 10, 4},   // a factor of 1 rebuilds to the same count
		{8, 0.75f, 0.5f, 6, 4},    // a factor below 1 rebuilds to fewer buckets
		{8, 0.75f, 0.5f, 9, 1},    // ... down to 1, where 1 x 0.5 truncates to 0
		{4, 0.75f, 1e30f, 2, 4},   // stays within int; the allocation fails
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.max) + " " + std::to_string(c.load));
		vorn::test::alloc_hooks hooks;
		h = int_map(c.max);
		ASSERT_NE(h, nullptr);
		EXPECT_EQ(h->max, c.max < 1 ? 1 : c.max);
		vorn_hashmap_set_load_factor(h, c.load);
		vorn_hashmap_set_resize_factor(h, c.resize);
		for (intptr_t k = 1; k <= c.puts; k++)
			EXPECT_EQ(vorn_hashmap_put(h, I(k), I(k)), 0);
		EXPECT_EQ(h->max, c.want_max);
		EXPECT_EQ(vorn_hashmap_size(h), c.puts);
		// Only the 1e30 row gets here. It holds two entries, so this third put reaches the
		// threshold of 3 and asks for a huge array. When that fails, the entry already allocated
		// has to be taken out and released again, which the live count below confirms.
		if (c.resize > 1e20f) {
			// The entry is allocation 1, the grown bucket array allocation 2.
			hooks.fail_at(2);
			EXPECT_EQ(vorn_hashmap_put(h, I(100), I(100)), -2);
			EXPECT_EQ(h->max, 4);
			EXPECT_EQ(vorn_hashmap_size(h), c.puts);
			EXPECT_EQ(vorn_hashmap_contains(h, I(100)), 0);
		}
		vorn_hashmap_free(&h);
		EXPECT_EQ(hooks.live(), 0);
	}
}

TEST(Hashmap, IterationOrderFollowsBuckets)
{
	vorn_hashmap *h = int_map(8);
	// Buckets 1, 1, 3, 0: each chain lists its newest entry first.
	for (intptr_t k : {1, 9, 3, 16})
		vorn_hashmap_put(h, I(k), I(k * 10));
	// 16 falls in bucket 0, then 9 and 1 share bucket 1, then 3. Four entries stay below the
	// threshold of 6, so no rebuild disturbs the order.
	EXPECT_EQ(iteration_order(h), (std::vector<intptr_t>{16, 9, 1, 3}));

	std::vector<intptr_t> seen;
	// A result other than 0 stops the walk and becomes the result of the browse call. It stops at
	// key 1, so key 3 is never visited.
	auto collect = [](void *ctx, const void *key, void *) {
		static_cast<std::vector<intptr_t> *>(ctx)->push_back(N(key));
		return N(key) == 1 ? 5 : 0;
	};
	EXPECT_EQ(vorn_hashmap_browse(h, collect, &seen), 5);
	EXPECT_EQ(seen, (std::vector<intptr_t>{16, 9, 1}));
	EXPECT_EQ(vorn_hashmap_browse(nullptr, collect, &seen), 0);
	EXPECT_EQ(vorn_hashmap_browse(h, nullptr, &seen), 0);

	vorn_hashmap_clear(h);
	EXPECT_EQ(vorn_hashmap_size(h), 0);
	// Clearing drops the entries but keeps the bucket array at its size.
	EXPECT_EQ(h->max, 8);
	EXPECT_TRUE(iteration_order(h).empty());

	// Many entries across growth: each key once.
	for (intptr_t k = 1; k <= 500; k++)
		vorn_hashmap_put(h, I(k * 7919), I(k * 79190));
	std::vector<intptr_t> order = iteration_order(h);
	// The set drops duplicates and the vector does not, so 500 in both means that no key was lost
	// or met twice.
	EXPECT_EQ(std::set<intptr_t>(order.begin(), order.end()).size(), 500u);
	EXPECT_EQ(order.size(), 500u);
	vorn_hashmap_free(&h);

	// An iterator over no map can still be allocated; it is at its end from the start.
	vorn_hashmap_iterator *it = vorn_hashmap_iterator_alloc(nullptr);
	ASSERT_NE(it, nullptr);
	EXPECT_EQ(vorn_hashmap_iterator_next(it, nullptr), nullptr);
	vorn_hashmap_iterator_free(&it);
}

TEST(Hashmap, SetHashFuncRebuilds)
{
	vorn::test::alloc_hooks hooks;
	vorn_hashmap *h = int_map(8);
	EXPECT_EQ(vorn_hashmap_sethashfunc(h, hash_const), 0) << "empty: takes effect later";
	vorn_hashmap_put(h, I(1), I(10));
	vorn_hashmap_put(h, I(2), I(20));
	// Both keys hash to 7 and so share the last of the eight buckets.
	EXPECT_NE(h->entries[7], nullptr);
	EXPECT_EQ(vorn_hashmap_sethashfunc(h, hash_int), 0);
	EXPECT_EQ(h->entries[7], nullptr);
	// Each entry stores its hash, so a new function has to recompute that value as well as move
	// the entry.
	EXPECT_EQ(h->entries[1]->hash, 1u);
	EXPECT_EQ(vorn_hashmap_contains(h, I(1)) + vorn_hashmap_contains(h, I(2)), 2);

	// Makes the next allocation fail, so the rebuild cannot go through. Function and buckets must
	// stay matched: the new function over the old buckets would no longer find the keys.
	hooks.fail_at(1);
	EXPECT_EQ(vorn_hashmap_sethashfunc(h, hash_const), -2);
	EXPECT_EQ(h->hash, hash_int) << "the old function stays";
	EXPECT_EQ(vorn_hashmap_contains(h, I(2)), 1);
	vorn_hashmap_free(&h);
}

// Counts releases per pointer, so a double release shows as 2.
std::map<void *, int> *releases;
// The count is taken before the memory goes back. releases must point to a live map while a
// hashmap uses this as its destructor.
void count_release(void *p)
{
	(*releases)[p]++;
	vorn_free(p);
}

// Freed addresses come back: a new record starts with a clean count.
char *record(const char *s)
{
	// Allocated through the library, so that vorn_free matches it and the counting hooks see it.
	char *p = vorn_strdup(s);
	if (releases)
		(*releases)[p] = 0;
	return p;
}

// The length serves as the hash: strings of equal length collide and are told apart by cmp_str,
// while "a", "bb" and "ccc" hash to 1, 2 and 3.
unsigned int hash_str(const void *k)
{
	return static_cast<unsigned>(std::strlen(static_cast<const char *>(k)));
}

int cmp_str(const void *a, const void *b)
{
	return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

TEST(Hashmap, RecordsThatAreTheirOwnKeyAreReleasedOnce)
{
	// Store style (both destructors) and value-destructor-only maps.
	struct Case { const char *what; bool key_d, value_d; };
	static const Case cases[] = {
		{"both destructors", true, true},
		{"value destructor only", false, true},
		{"key destructor only", true, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		vorn::test::alloc_hooks hooks;
		std::map<void *, int> log;
		releases = &log;
		vorn_hashmap *h = vorn_hashmap_create(4, hash_str, cmp_str);
		vorn_hashmap_set_key_destructor(h, c.key_d ? count_release : nullptr);
		vorn_hashmap_set_value_destructor(h, c.value_d ? count_release : nullptr);

		char *a = record("a"), *b = record("bb"), *a2 = record("a"), *c3 = record("ccc");
		// Key and value are the same pointer, so running both destructors without comparing the
		// two would free the record twice.
		vorn_hashmap_put(h, a, a);
		vorn_hashmap_put(h, b, b);
		vorn_hashmap_put(h, c3, c3);
		EXPECT_EQ(vorn_hashmap_put(h, a2, a2), 1) << "replacement by another record";
		// The replaced record goes at once, even though its key compares equal to the new one: the
		// map now holds a2 as key and value.
		EXPECT_EQ(log[a], 1);
		EXPECT_EQ(vorn_hashmap_put(h, a2, a2), 1) << "replacement by itself";
		// The record going in is the one already held, so releasing the "old" one would leave the
		// map with freed memory.
		EXPECT_EQ(log[a2], 0);
		EXPECT_EQ(vorn_hashmap_remove(h, b), 1);
		EXPECT_EQ(log[b], 1);
		vorn_hashmap_clear(h);
		EXPECT_EQ(log[a2], 1);
		EXPECT_EQ(log[c3], 1);
		vorn_hashmap_free(&h);
		// Nothing is left over even when only one destructor is set: it releases the shared record
		// for both roles.
		EXPECT_EQ(hooks.live(), 0);
	}
}

TEST(Hashmap, ReplacementReleasesWhatIsNoLongerHeld)
{
	vorn::test::alloc_hooks hooks;
	std::map<void *, int> log;
	releases = &log;
	vorn_hashmap *h = vorn_hashmap_create(4, hash_str, cmp_str);
	vorn_hashmap_set_key_destructor(h, count_release);
	vorn_hashmap_set_value_destructor(h, count_release);

	char *k1 = record("k"), *v1 = record("v1");
	vorn_hashmap_put(h, k1, v1);
	char *k2 = record("k"), *v2 = record("v2");
	// A replacement takes over the new key along with the new value, so both old pointers are
	// released.
	EXPECT_EQ(vorn_hashmap_put(h, k2, v2), 1);
	EXPECT_EQ(log[k1], 1);
	EXPECT_EQ(log[v1], 1);
	EXPECT_EQ(vorn_hashmap_put(h, k2, v2), 1) << "the very same pointers";
	EXPECT_EQ(log[k2] + log[v2], 0);
	char *v3 = record("v3");
	// Key and value are judged separately: the key pointer stays and is kept, and only the old
	// value goes.
	EXPECT_EQ(vorn_hashmap_put(h, k2, v3), 1) << "same key, new value";
	EXPECT_EQ(log[k2], 0);
	EXPECT_EQ(log[v2], 1);
	void *got;
	// A lookup key is only compared, so a literal will do.
	vorn_hashmap_get(h, "k", &got);
	EXPECT_EQ(got, v3);

	// remove_nofree hands key and value back.
	EXPECT_EQ(vorn_hashmap_remove_nofree(h, "k"), 1);
	EXPECT_EQ(log[k2] + log[v3], 0);
	EXPECT_EQ(vorn_hashmap_remove_nofree(h, "k"), 0);
	// Both belong to the caller again, and the map will not release them any more.
	vorn_free(k2);
	vorn_free(v3);
	vorn_hashmap_free(&h);
	EXPECT_EQ(hooks.live(), 0);
}

TEST(Hashmap, DefaultDestructorsUseTheHookOfTheMoment)
{
	// Switches off the counting in record(), since this map uses its default destructors.
	releases = nullptr;
	vorn_hashmap *h = vorn_hashmap_create(4, hash_str, cmp_str);
	{
		// The counting hooks arrive after the map was made: its defaults must use them.
		vorn::test::alloc_hooks hooks;
		vorn_hashmap_put(h, record("a"), record("1"));
		vorn_hashmap_put(h, record("b"), record("2"));
		vorn_hashmap_put(h, record("a"), record("3"));
		EXPECT_EQ(hooks.live(), 6) << "four strings and two entries";
		vorn_hashmap_remove(h, "b");
		// The removal frees a key, a value and an entry: 6 - 3 = 3.
		EXPECT_EQ(hooks.live(), 3);
		vorn_hashmap_clear(h);
		// The map and its bucket array were allocated before the hooks and do not count, so 0 is
		// right while the map still exists. At most two entries in four buckets means no rebuild
		// happens in this scope.
		EXPECT_EQ(hooks.live(), 0);
	}
	vorn_hashmap_free(&h);
}

TEST(Hashmap, AllocationFailure)
{
	vorn::test::torture([](const vorn::test::torture_run &run) {
		// Starting with two buckets makes eight puts grow the array several times, so failures
		// strike growth as well as entries.
		vorn_hashmap *h = vorn_hashmap_create(2, hash_int, cmp_int);
		if (!h) {
			EXPECT_TRUE(run.failed());
			return;
		}
		vorn_hashmap_set_key_destructor(h, nullptr);
		vorn_hashmap_set_value_destructor(h, nullptr);
		std::set<intptr_t> stored;
		for (intptr_t k = 1; k <= 8; k++) {
			// A put that fails here must report -2 and store nothing; stored remembers which keys
			// have to be found at the end.
			int r = vorn_hashmap_put(h, I(k), I(k));
			if (r == 0)
				stored.insert(k);
			else
				EXPECT_EQ(r, -2);
		}
		// Gathers whether any step reported a failure: a refused put here, then the iterator and
		// the change of hash function.
		bool reported = stored.size() < 8;
		EXPECT_EQ(vorn_hashmap_size(h), static_cast<int>(stored.size()));
		vorn_hashmap_iterator *it = vorn_hashmap_iterator_alloc(h);
		reported |= it == nullptr;
		// Also runs when the allocation above failed, so a null iterator has to be accepted.
		vorn_hashmap_iterator_free(&it);
		int r = vorn_hashmap_sethashfunc(h, hash_const);
		reported |= r == -2;
		// The function changes only if the rebuild succeeded.
		EXPECT_EQ(h->hash, r == 0 ? hash_const : hash_int);
		for (intptr_t k = 1; k <= 8; k++)
			EXPECT_EQ(vorn_hashmap_contains(h, I(k)), static_cast<int>(stored.count(k)))
				<< "a failed put or growth leaves the map as it was";
		// Checked both ways: an injected failure must not go unreported, and nothing may be
		// reported without one.
		EXPECT_EQ(reported, run.failed());
		vorn_hashmap_free(&h);
	});
}

} // namespace
