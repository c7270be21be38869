// Many threads storing, replacing and choosing cookies on one database while
// another saves it to a file.
#include "http/cookie_support.h"
#include "support/temp_dir.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vorn::test;

TEST(CookieDbThreads, StoreChooseAndSaveAtOnce)
{
	constexpr int threads = 8, per_thread = 200;
	temp_dir dir;
	std::string file = dir.file("cookies.txt");
	db_ptr db = cookie_db();
	int64_t later = now() + 3600;
	std::atomic<bool> storing{true};
	std::atomic<int> bad_headers{0};

	std::vector<std::thread> workers;
	for (int t = 0; t < threads; t++) {
		workers.emplace_back([&, t] {
			std::string host = "t" + std::to_string(t) + ".example.com";
			std::string url = "http://" + host + "/";
			iri_ptr request = iri(url.c_str());
			for (int i = 0; i < per_thread; i++) {
				std::string name = "c" + std::to_string(i);
				vorn_cookie_store_cookie(db.get(), stored_cookie(name.c_str(), "v", host.c_str(), "/", 0, later));
				// Every thread replaces the same shared cookie of the parent domain.
				vorn_cookie_store_cookie(db.get(), stored_cookie("shared", "s", "example.com", "/", 0, later));
				char *h = vorn_cookie_create_request_header(db.get(), request.get());
				std::string text = h ? h : "";
				vorn_free(h);
				// All of this thread's cookies so far and the shared one, each once.
				size_t pairs = 1;
				for (size_t at = text.find("; "); at != std::string::npos; at = text.find("; ", at + 2))
					pairs++;
				if (pairs != static_cast<size_t>(i) + 2 || text.find("shared=s") == std::string::npos ||
				    text.find(name + "=v") == std::string::npos)
					bad_headers++;
			}
		});
	}
	std::thread saver([&] {
		while (storing)
			vorn_cookie_db_save(db.get(), file.c_str());
	});
	for (auto &w : workers)
		w.join();
	storing = false;
	saver.join();

	EXPECT_EQ(bad_headers.load(), 0);
	EXPECT_EQ(vorn_vector_size(db->cookies), threads * per_thread + 1);
	ASSERT_EQ(vorn_cookie_db_save(db.get(), file.c_str()), 0);
	db_ptr loaded = cookie_db();
	ASSERT_EQ(vorn_cookie_db_load(loaded.get(), file.c_str()), 0);
	EXPECT_EQ(vorn_vector_size(loaded->cookies), threads * per_thread + 1);
}

} // namespace
