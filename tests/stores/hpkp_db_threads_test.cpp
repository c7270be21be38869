// The HPKP database under threads: adds that grow the table, key checks and saves
// at once, on one database.
#include "support/temp_dir.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// One database is shared by four writers, a thread that checks a subdomain of an entry present
// from the start, and a thread that saves. Failures are counted in atomics and judged after the
// joins. A last save is then loaded into a second database to show that the file holds every
// entry.
TEST(HpkpDbThreads, AddCheckAndSaveAtOnce)
{
	vorn::test::temp_dir dir;
	std::string f = dir.file("hpkp");
	vorn_hpkp_db *db = vorn_hpkp_db_init(nullptr, f.c_str());
	ASSERT_NE(db, nullptr);
	const std::string key = "a public key";
	unsigned char digest[32];
	ASSERT_EQ(vorn_hash_fast(VORN_HASH_SHA256, key.data(), key.size(), digest), 0);
	// Each entry carries this one pin, so the same key must pass for every host.
	char *pin = vorn_base64_encode_alloc(digest, sizeof digest);

	auto make = [&](const std::string &host, int sub) {
		vorn_hpkp *e = vorn_hpkp_new();
		vorn_hpkp_set_host(e, host.c_str());
		vorn_hpkp_set_maxage(e, 100000);
		vorn_hpkp_set_include_subdomains(e, static_cast<uint8_t>(sub));
		vorn_hpkp_pin_add(e, "sha256", pin);
		return e;
	};
	vorn_hpkp *base = make("base.test", 1);
	// Added before any thread starts, because the checking thread expects a match from its first
	// pass.
	vorn_hpkp_db_add(db, &base);

	constexpr int writers = 4, per_writer = 300;
	std::atomic<int> misses{0}, failed_saves{0};
	std::vector<std::thread> threads;
	for (int w = 0; w < writers; w++)
		threads.emplace_back([&, w] {
			for (int i = 0; i < per_writer; i++) {
				std::string host = "w" + std::to_string(w) + "-" + std::to_string(i) + ".test";
				vorn_hpkp *e = make(host, i & 1);
				vorn_hpkp_db_add(db, &e);
				if (vorn_hpkp_db_check_pubkey(db, host.c_str(), key.data(), key.size()) != 1)
					misses++;
			}
		});
	threads.emplace_back([&] {
		// This name is two labels below base.test, so only the include-subdomains flag lets it
		// match.
		for (int i = 0; i < 2000; i++)
			if (vorn_hpkp_db_check_pubkey(db, "a.b.base.test", key.data(), key.size()) != 1)
				misses++;
	});
	threads.emplace_back([&] {
		for (int i = 0; i < 15; i++)
			if (vorn_hpkp_db_save(db) != 0)
				failed_saves++;
	});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(misses.load(), 0);
	EXPECT_EQ(failed_saves.load(), 0);
	ASSERT_EQ(vorn_hpkp_db_save(db), 0);
	vorn_hpkp_db *back = vorn_hpkp_db_init(nullptr, f.c_str());
	ASSERT_EQ(vorn_hpkp_db_load(back), 0);
	// 4 * 300 hosts plus base.test make 1201.
	EXPECT_EQ(vorn_hashmap_size(back->entries), writers * per_writer + 1);
	vorn_hpkp_db_free(&back);
	vorn_hpkp_db_free(&db);
	vorn_free(pin);
}

} // namespace
