// Set-up and teardown from several threads at once: the count and the library-wide
// cookie database change only under the set-up mutex, so no count is lost and the
// database is torn down by the last deinit alone.
#include "support/temp_dir.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string read_file(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

void run_threads(int threads, int rounds)
{
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++)
		pool.emplace_back([rounds] {
			for (int i = 0; i < rounds; i++) {
				vorn_global_init(0);
				vorn_global_deinit();
			}
		});
	for (auto &t : pool)
		t.join();
}

TEST(GlobalInitThreads, NestedCallsFromManyThreads)
{
	vorn::test::temp_dir dir;
	std::string file = dir.path() + "/cookies.txt";
	vorn_global_init(VORN_GLOBAL_COOKIE_FILE, file.c_str(), 0);
	auto *db = static_cast<vorn_cookie_db *>(vorn_global_get_ptr(VORN_GLOBAL_COOKIE_DB));
	ASSERT_NE(db, nullptr);
	vorn_iri *iri = vorn_iri_parse("http://example.com/", nullptr);
	vorn_cookie *cookie = nullptr;
	vorn_cookie_parse_setcookie("sid=42; Max-Age=3600", &cookie);
	ASSERT_EQ(vorn_cookie_normalize(iri, cookie), 0);
	ASSERT_EQ(vorn_cookie_store_cookie(db, cookie), 0);
	vorn_iri_free(&iri);

	// Nested pairs on top of this thread's set-up never tear it down.
	run_threads(4, 50);
	EXPECT_EQ(vorn_global_get_ptr(VORN_GLOBAL_COOKIE_DB), db);
	vorn_global_deinit();
	EXPECT_EQ(vorn_global_get_ptr(VORN_GLOBAL_COOKIE_DB), nullptr);
	EXPECT_NE(read_file(file).find("\tsid\t42"), std::string::npos) << read_file(file);

	// Whole set-ups (each loading the cookie file again) and teardowns racing each
	// other: the last deinit leaves the library torn down.
	run_threads(4, 20);
	EXPECT_EQ(vorn_global_get_ptr(VORN_GLOBAL_COOKIE_DB), nullptr);
	EXPECT_NE(read_file(file).find("\tsid\t42"), std::string::npos) << read_file(file);
}

} // namespace
