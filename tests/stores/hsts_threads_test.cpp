// The HSTS database under threads: adds that grow the table, matches and saves at
// once, on one database.
#include "support/temp_dir.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Writers, two matching threads and a saving thread work on one HSTS database, counting failures
// in atomics that are judged after the joins. The final save is loaded into a second database,
// where each host must be present or removed exactly as its writer left it.
TEST(HstsThreads, AddMatchAndSaveAtOnce)
{
	vorn::test::temp_dir dir;
	std::string f = dir.file("hsts");
	vorn_hsts_db *db = vorn_hsts_db_init(nullptr, f.c_str());
	ASSERT_NE(db, nullptr);
	// Present before the threads start and flagged for subdomains, so a.b.base.test has to match
	// at any time.
	vorn_hsts_db_add(db, "base.test", 0, 100000, 1);

	constexpr int writers = 4, per_writer = 500;
	std::atomic<int> misses{0}, failed_saves{0};
	std::vector<std::thread> threads;
	for (int w = 0; w < writers; w++)
		threads.emplace_back([&, w] {
			for (int i = 0; i < per_writer; i++) {
				std::string host = "w" + std::to_string(w) + "-" + std::to_string(i) + ".test";
				vorn_hsts_db_add(db, host.c_str(), 0, 100000, i & 1);
				if (!vorn_hsts_host_match(db, host.c_str(), 443))
					misses++;
				// A max-age of 0 removes the entry. It comes after the match, so it cannot count
				// as a miss.
				if (i % 100 == 0)
					vorn_hsts_db_add(db, host.c_str(), 0, 0, 0); // a removal now and then
			}
		});
	for (int r = 0; r < 2; r++)
		threads.emplace_back([&] {
			for (int i = 0; i < 2000; i++)
				if (!vorn_hsts_host_match(db, "a.b.base.test", 80))
					misses++;
		});
	threads.emplace_back([&] {
		for (int i = 0; i < 20; i++)
			if (vorn_hsts_db_save(db) != 0)
				failed_saves++;
	});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(misses.load(), 0);
	EXPECT_EQ(failed_saves.load(), 0);
	ASSERT_EQ(vorn_hsts_db_save(db), 0);

	vorn_hsts_db *back = vorn_hsts_db_init(nullptr, f.c_str());
	ASSERT_EQ(vorn_hsts_db_load(back), 0);
	for (int w = 0; w < writers; w++)
		for (int i = 0; i < per_writer; i++) {
			std::string host = "w" + std::to_string(w) + "-" + std::to_string(i) + ".test";
			// Hosts 0, 100, 200, 300 and 400 of each writer were removed; the others must match.
			EXPECT_EQ(vorn_hsts_host_match(back, host.c_str(), 443), i % 100 ? 1 : 0) << host;
		}
	vorn_hsts_db_free(&back);
	vorn_hsts_db_free(&db);
}

} // namespace
