// The TLS session cache under many threads: adds that rehash the table beside
// lookups and saves, clean under ThreadSanitizer.
#include "support/temp_dir.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Writers add sessions while three readers copy them out and another thread keeps saving, all on
// one cache. The done flag orders the end: the writers are joined first, then the flag is set, and
// only then can the readers and the saver finish. A last save is loaded into a second cache to
// compare the number of entries.
TEST(TlsSessionThreads, AddsLookupsAndSavesAtOnce)
{
	vorn::test::temp_dir dir;
	std::string file = dir.file("sessions");
	vorn_tls_session_db *db = vorn_tls_session_db_init(nullptr);
	ASSERT_NE(db, nullptr);
	constexpr int writers = 4, per_writer = 300;
	std::atomic<bool> done{false};
	std::atomic<int> found{0};
	std::vector<std::thread> threads;
	for (int w = 0; w < writers; w++) {
		threads.emplace_back([db, w] {
			for (int i = 0; i < per_writer; i++) {
				// Each host is added twice, at i and i + 150, so replacement is exercised as well
				// as growth.
				std::string host = "w" + std::to_string(w) + "-" + std::to_string(i % 150) + ".test";
				// The data is 1 to 40 copies of the writer's letter, so a reader can tell from the
				// first byte whose session it got.
				std::string data(static_cast<size_t>(i % 40 + 1), static_cast<char>('a' + w));
				vorn_tls_session_db_add(db, vorn_tls_session_new(host.c_str(), 3600, data.data(), data.size()));
			}
		});
	}
	for (int r = 0; r < 3; r++) {
		threads.emplace_back([db, &done, &found, r] {
			// At least one pass after the writers are done, so every entry is seen once.
			bool last;
			do {
				// Read before the pass, not after it: a pass that starts with true sees the
				// finished table.
				last = done.load();
				for (int i = 0; i < 150; i++) {
					std::string host = "w" + std::to_string(r) + "-" + std::to_string(i) + ".test";
					void *data = nullptr;
					size_t size = 0;
					if (vorn_tls_session_get(db, host.c_str(), &data, &size) == 0) {
						EXPECT_GT(size, 0u);
						EXPECT_EQ(static_cast<char *>(data)[0], 'a' + r);
						// The lookup hands out memory that the caller has to free.
						vorn_free(data);
						found++;
					}
				}
			} while (!last);
		});
	}
	threads.emplace_back([db, &done, &file] {
		while (!done.load())
			EXPECT_EQ(vorn_tls_session_db_save(db, file.c_str()), 0);
	});
	// The writers are the first four threads in the vector; joining the others before done is set
	// would wait forever.
	for (int w = 0; w < writers; w++)
		threads[static_cast<size_t>(w)].join();
	done = true;
	for (size_t t = writers; t < threads.size(); t++)
		threads[t].join();
	EXPECT_EQ(vorn_hashmap_size(db->entries), writers * 150);
	EXPECT_GE(found.load(), 150);
	ASSERT_EQ(vorn_tls_session_db_save(db, file.c_str()), 0);
	vorn_tls_session_db_free(&db);

	vorn_tls_session_db *loaded = vorn_tls_session_db_init(nullptr);
	ASSERT_EQ(vorn_tls_session_db_load(loaded, file.c_str()), 0);
	EXPECT_EQ(vorn_hashmap_size(loaded->entries), writers * 150);
	vorn_tls_session_db_free(&loaded);
}

} // namespace
