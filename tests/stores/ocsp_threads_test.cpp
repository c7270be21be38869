// The OCSP result cache under threads: adds that grow both tables, lookups and
// saves at once, on one cache.
#include "support/temp_dir.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

// One cache holds a fingerprint table and a host table, and four writers fill both while other
// threads look up a fixed host and save. Failures are counted in atomics and judged after the
// joins. The last save is loaded into a second cache to compare both tables with what was added.
TEST(OcspThreads, AddLookUpAndSaveAtOnce)
{
	vorn::test::temp_dir dir;
	std::string f = dir.file("ocsp");
	vorn_ocsp_db *db = vorn_ocsp_db_init(nullptr, f.c_str());
	ASSERT_NE(db, nullptr);
	int64_t exp = time(nullptr) + 3600;
	vorn_ocsp_db_add_host(db, "base.test", exp);

	constexpr int writers = 4, per_writer = 500;
	std::atomic<int> misses{0}, failed_saves{0};
	std::vector<std::thread> threads;
	for (int w = 0; w < writers; w++)
		threads.emplace_back([&, w] {
			for (int i = 0; i < per_writer; i++) {
				std::string key = std::to_string(w) + "-" + std::to_string(i);
				vorn_ocsp_db_add_fingerprint(db, ("fp" + key).c_str(), exp, 1);
				vorn_ocsp_db_add_host(db, ("h" + key).c_str(), exp);
				int revoked = -1;
				// Starting from -1 makes a hit that does not set the status count as a miss; these
				// entries were added as valid, so 0 is expected.
				if (!vorn_ocsp_fingerprint_in_cache(db, ("fp" + key).c_str(), &revoked) || revoked)
					misses++;
				// An expiry of 0 removes the fingerprint again, while the host entry of the same
				// key stays.
				if (i % 100 == 0)
					vorn_ocsp_db_add_fingerprint(db, ("fp" + key).c_str(), 0, 0);
			}
		});
	threads.emplace_back([&] {
		for (int i = 0; i < 4000; i++)
			if (!vorn_ocsp_hostname_is_valid(db, "base.test"))
				misses++;
	});
	threads.emplace_back([&] {
		for (int i = 0; i < 20; i++)
			if (vorn_ocsp_db_save(db) != 0)
				failed_saves++;
	});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(misses.load(), 0);
	EXPECT_EQ(failed_saves.load(), 0);
	ASSERT_EQ(vorn_ocsp_db_save(db), 0);

	vorn_ocsp_db *back = vorn_ocsp_db_init(nullptr, f.c_str());
	ASSERT_EQ(vorn_ocsp_db_load(back), 0);
	for (int w = 0; w < writers; w++)
		for (int i = 0; i < per_writer; i++) {
			std::string key = std::to_string(w) + "-" + std::to_string(i);
			// The status pointer may be null when only presence matters. Every hundredth
			// fingerprint must be gone.
			EXPECT_EQ(vorn_ocsp_fingerprint_in_cache(back, ("fp" + key).c_str(), nullptr), i % 100 ? 1 : 0) << key;
			EXPECT_EQ(vorn_ocsp_hostname_is_valid(back, ("h" + key).c_str()), 1) << key;
		}
	vorn_ocsp_db_free(&back);
	vorn_ocsp_db_free(&db);
}

} // namespace
