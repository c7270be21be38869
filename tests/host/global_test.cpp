// Library set-up: nesting, key order, unknown keys, the getters, values of every type
// through the option list, and the cookie file saved and the terminal reset only by
// the last teardown.
#include "support/log_capture.h"
#include "support/pty_stdout.h"
#include "support/temp_dir.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

using vorn::test::log_capture;

namespace {

bool exists(const std::string &path)
{
	// Any failure of stat counts as absent, not just a missing file.
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

std::string read_file(const std::string &path)
{
	// A file that cannot be opened gives an empty string, so a later search in it reports npos and
	// the expectation fails with a message.
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// Puts one cookie into the library's own database, so it needs a set-up with cookies enabled. The
// ASSERT lines return from this helper only; the calling test goes on after a failure.
void store_cookie(const char *setcookie)
{
	auto *db = static_cast<vorn_cookie_db *>(vorn_global_get_ptr(VORN_GLOBAL_COOKIE_DB));
	ASSERT_NE(db, nullptr);
	vorn_iri *iri = vorn_iri_parse("http://example.com/", nullptr);
	vorn_cookie *cookie = nullptr;
	vorn_cookie_parse_setcookie(setcookie, &cookie);
	ASSERT_NE(cookie, nullptr);
	ASSERT_EQ(vorn_cookie_normalize(iri, cookie), 0);
	EXPECT_EQ(vorn_cookie_store_cookie(db, cookie), 0);
	vorn_iri_free(&iri);
}

TEST(GlobalInit, NestedCallsAndTheCookieFile)
{
	vorn::test::temp_dir dir;
	std::string first = dir.path() + "/cookies.txt", second = dir.path() + "/other.txt";
	{
		// The name is copied: the caller's text may go away at once.
		std::string name = first;
		vorn_global_init(VORN_GLOBAL_COOKIE_FILE, name.c_str(), 0);
		// Same length, so the characters are overwritten in place: a library that had kept the
		// pointer would now see a row of x instead of the path.
		name.assign(name.size(), 'x');
	}
	EXPECT_STREQ(static_cast<const char *>(vorn_global_get_ptr(VORN_GLOBAL_COOKIE_FILE)), first.c_str());
	EXPECT_EQ(vorn_global_get_int(VORN_GLOBAL_COOKIES_ENABLED), 1);
	// Max-Age puts the expiry an hour ahead, so this is no session cookie and it is still valid
	// when the file is loaded again below.
	store_cookie("sid=42; Max-Age=3600");

	// A nested call applies none of its keys.
	vorn_global_init(VORN_GLOBAL_COOKIE_FILE, second.c_str(), VORN_GLOBAL_COOKIES_ENABLED, 0, 0);
	EXPECT_STREQ(static_cast<const char *>(vorn_global_get_ptr(VORN_GLOBAL_COOKIE_FILE)), first.c_str());
	EXPECT_EQ(vorn_global_get_int(VORN_GLOBAL_COOKIES_ENABLED), 1);

	// Pairs with the nested call: the count goes from 2 to 1, so the database must survive and
	// nothing is written yet.
	vorn_global_deinit();
	EXPECT_FALSE(exists(first)) << "saved before the last teardown";
	EXPECT_NE(vorn_global_get_ptr(VORN_GLOBAL_COOKIE_DB), nullptr);
	vorn_global_deinit();
	EXPECT_NE(read_file(first).find("\tsid\t42"), std::string::npos) << read_file(first);
	EXPECT_EQ(vorn_global_get_ptr(VORN_GLOBAL_COOKIE_DB), nullptr);
	EXPECT_FALSE(exists(second));

	// The next set-up loads what the last one saved.
	vorn_global_init(VORN_GLOBAL_COOKIE_FILE, first.c_str(), 0);
	auto *db = static_cast<vorn_cookie_db *>(vorn_global_get_ptr(VORN_GLOBAL_COOKIE_DB));
	vorn_iri *iri = vorn_iri_parse("http://example.com/", nullptr);
	char *header = vorn_cookie_create_request_header(db, iri);
	EXPECT_STREQ(header, "sid=42");
	// The header text belongs to the caller and is released with the library's own free function.
	vorn_free(header);
	vorn_iri_free(&iri);
	vorn_global_deinit();

	// A deinit without an init tears nothing down.
	vorn_global_deinit();
	EXPECT_EQ(vorn_global_get_ptr(VORN_GLOBAL_COOKIE_DB), nullptr);
}

TEST(GlobalInit, OnlyTheLastTeardownResetsTheTerminal)
{
	vorn::test::pty_stdout term(80, 24);
	ASSERT_TRUE(term.ok());
	vorn_global_init(0);
	vorn_global_init(0);
	// Drops whatever the set-up wrote, so that the comparisons below see teardown output alone.
	term.take();
	vorn_global_deinit();
	EXPECT_EQ(term.take(), "");
	vorn_global_deinit();
	EXPECT_EQ(term.take(), "\x1b[m");
	// One call more than there were set-ups: the count must not pass zero and reset the terminal
	// again.
	vorn_global_deinit();
	EXPECT_EQ(term.take(), "");
}

TEST(GlobalInit, KeysActInOrder)
{
	vorn::test::temp_dir dir;
	std::string file = dir.path() + "/cookies.txt";
	// Naming a file switches cookies on, as the first test shows with that key alone; the later 0
	// then switches them off and leaves no database. In the opposite order the file key would have
	// the last word.
	vorn_global_init(VORN_GLOBAL_COOKIE_FILE, file.c_str(), VORN_GLOBAL_COOKIES_ENABLED, 0, 0);
	EXPECT_EQ(vorn_global_get_int(VORN_GLOBAL_COOKIES_ENABLED), 0);
	EXPECT_EQ(vorn_global_get_ptr(VORN_GLOBAL_COOKIE_DB), nullptr);
	vorn_global_deinit();
}

TEST(GlobalInit, UnknownKeysAndGetters)
{
	{
		log_capture errors(VORN_LOG_ERROR);
		vorn_global_init(VORN_GLOBAL_COOKIE_DB, 0);
		EXPECT_EQ(errors.text(), "vorn_global_init: Unknown option 1013");
	}
	// The count stayed raised: this call is a nested one.
	vorn_global_init(VORN_GLOBAL_KEEP_SESSION_COOKIES, 1, 0);
	// The call above asked for 1; reading 0 proves that it was treated as nested.
	EXPECT_EQ(vorn_global_get_int(VORN_GLOBAL_KEEP_SESSION_COOKIES), 0);
	// Two teardowns, since the set-up with the unknown key counts as well.
	vorn_global_deinit();
	vorn_global_deinit();

	log_capture errors(VORN_LOG_ERROR);
	// Each getter is asked for a key that it does not serve: it logs the key's number and returns
	// 0 or null.
	EXPECT_EQ(vorn_global_get_int(VORN_GLOBAL_BIND_ADDRESS), 0);
	EXPECT_EQ(errors.text(), "vorn_global_get_int: Unknown option 1015");
	// Captured text accumulates, so it is emptied before the next exact comparison.
	errors.text().clear();
	EXPECT_EQ(vorn_global_get_func(VORN_GLOBAL_DEBUG_STREAM), nullptr);
	EXPECT_EQ(errors.text(), "vorn_global_get_func: Unknown option 1000");
	errors.text().clear();
	EXPECT_EQ(vorn_global_get_ptr(VORN_GLOBAL_DNS_CACHING), nullptr);
	EXPECT_EQ(errors.text(), "vorn_global_get_ptr: Unknown option 1009");
}

// Discards its input; the test only compares its address.
void sink(const char *, size_t) {}

TEST(GlobalInit, ValuesOfEveryType)
{
	// Pointers, function pointers and ints alternate, so a value read with the wrong
	// width would shift every later one.
	vorn::test::temp_dir dir;
	std::string info = dir.path() + "/info.log";
	FILE *stream = std::tmpfile();
	vorn_global_init(VORN_GLOBAL_DEBUG_STREAM, stream, VORN_GLOBAL_ADDRESS_FAMILY, VORN_ADDR_FAMILY_IPV4,
		VORN_GLOBAL_ERROR_FUNC, sink, VORN_GLOBAL_PREFERRED_FAMILY, VORN_ADDR_FAMILY_IPV6,
		VORN_GLOBAL_INFO_FILE, info.c_str(), VORN_GLOBAL_DNS_CACHING, 1, VORN_GLOBAL_KEEP_SESSION_COOKIES, 7, 0);
	EXPECT_EQ(vorn_global_get_ptr(VORN_GLOBAL_DEBUG_STREAM), stream);
	EXPECT_EQ(vorn_global_get_func(VORN_GLOBAL_ERROR_FUNC), sink);
	EXPECT_STREQ(static_cast<const char *>(vorn_global_get_ptr(VORN_GLOBAL_INFO_FILE)), info.c_str());
	EXPECT_EQ(vorn_global_get_int(VORN_GLOBAL_ADDRESS_FAMILY), VORN_ADDR_FAMILY_IPV4);
	EXPECT_EQ(vorn_global_get_int(VORN_GLOBAL_PREFERRED_FAMILY), VORN_ADDR_FAMILY_IPV6);
	// 7 went in and 1 comes out: the flag is stored as on or off.
	EXPECT_EQ(vorn_global_get_int(VORN_GLOBAL_KEEP_SESSION_COOKIES), 1);
	vorn_global_deinit();

	// These settings are process-wide and would reach later tests, so they are put back by hand.
	// The debug logger must let go of the stream before fclose, or it would hold a closed FILE.
	vorn_logger_set_stream(vorn_get_logger(VORN_LOG_DEBUG), nullptr);
	vorn_logger_set_func(vorn_get_logger(VORN_LOG_ERROR), nullptr);
	vorn_logger_set_file(vorn_get_logger(VORN_LOG_INFO), nullptr);
	vorn_tcp_set_family(nullptr, VORN_ADDR_FAMILY_ANY);
	vorn_tcp_set_preferred_family(nullptr, VORN_ADDR_FAMILY_ANY);
	std::fclose(stream);
}

} // namespace
