// The .netrc table: file texts to entries, the entry functions, errors and
// allocation failure while reading.
#include "support/alloc_hooks.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vorn::test::log_capture;
using vorn::test::temp_dir;

// Texts are written to a temporary file, loaded into a table and compared with the expected
// entries by host. Further tests load several files into one table, pass bad arguments, and follow
// an entry from creation through adding and replacement to release. The last one loads a file
// while allocations fail, and checks both the error and what stayed in the table.
struct want {
	const char *host;
	// A null login or password means the file gave none, which differs from an empty string.
	const char *login;
	const char *password;
	uint16_t port;
	bool force;
};

// Frees the table when the scope ends, also when a failed ASSERT leaves the test early.
struct db_owner {
	vorn_netrc_db *db = vorn_netrc_db_init(nullptr);
	~db_owner() { vorn_netrc_db_free(&db); }
};

void expect_entry(const vorn_netrc_db *db, const want &w)
{
	SCOPED_TRACE(w.host);
	vorn_netrc *e = vorn_netrc_get(db, w.host);
	ASSERT_NE(e, nullptr);
	EXPECT_STREQ(e->host, w.host);
	// EXPECT_STREQ takes null as equal only to null, so a missing login is told apart from an
	// empty one.
	EXPECT_STREQ(e->login, w.login);
	EXPECT_STREQ(e->password, w.password);
	EXPECT_EQ(e->port, w.port);
	EXPECT_EQ((e->flags & VORN_NETRC_FORCE) != 0, w.force);
}

TEST(Netrc, FileTextsToEntries)
{
	// Within a block the first login or password counts, but a later block for the same host
	// replaces the earlier one whole. Ports are cut to 16 bits: 70000 - 65536 = 4464. In passwords
	// a backslash escapes the next character, so c\\d\e in the file becomes c\de, while logins
	// keep theirs. A value must stand on the line of its keyword: after "login" at a line end the
	// login is empty, and the u on the next line is not taken for it.
	struct Case {
		const char *what;
		const char *text;
		std::vector<want> entries;
	} cases[] = {
		{"one line", "machine h login u password p\n", {{"h", "u", "p", 0, false}}},
		{"over several lines", "machine h\n  login u\n\tpassword p\n", {{"h", "u", "p", 0, false}}},
		{"user and passwd", "machine h user u passwd p", {{"h", "u", "p", 0, false}}},
		{"quoted password with blank and quote", "machine h login u password \"a b\\\"c\"\n",
			{{"h", "u", "a b\"c", 0, false}}},
		{"backslashes kept in logins only", "machine h login a\\b password c\\\\d\\e\n",
			{{"h", "a\\b", "c\\de", 0, false}}},
		{"unquoted value after a quoted one", "machine h login \"u v\" password p q\n",
			{{"h", "u v", "p", 0, false}}},
		{"first login wins", "machine h login a login b password p password q\n", {{"h", "a", "p", 0, false}}},
		{"last block wins", "machine h login a\nmachine h login b\n", {{"h", "b", nullptr, 0, false}}},
		{"default", "default login anon password me@\n", {{"default", "anon", "me@", 0, false}}},
		{"port and force", "machine h port 70000 force YESPLEASE\nmachine g port 21 force no\n",
			{{"h", nullptr, nullptr, 4464, true}, {"g", nullptr, nullptr, 21, false}}},
		{"macdef skipped to its empty line",
			"machine h login u\nmacdef init password x\ncd /pub\nmachine fake login f\n\nmachine g login v\n",
			{{"h", "u", "x", 0, false}, {"g", "v", nullptr, 0, false}}}, // the macdef line itself still counts
		{"comments, blanks, CRLF, leading junk",
			"# c\r\n  \r\njunk tokens first\r\n  # machine no\r\nmachine h\r\nlogin u \r\n",
			{{"h", "u", nullptr, 0, false}}},
		{"unknown keywords take a value", "machine h account acct login u\n", {{"h", "u", nullptr, 0, false}}},
		{"truncated file", "machine h login u password \"unterminated", {{"h", "u", "unterminated", 0, false}}},
		{"keyword at the end of a line", "machine h login\nu\n", {{"h", "", nullptr, 0, false}}},
		{"backslash at the end of the line", "machine h password ab\\\n", {{"h", nullptr, "ab", 0, false}}},
		{"only comments", "# nothing\n# here\n", {}},
	};
	temp_dir dir;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// A new table for each case, so entries of an earlier one cannot make it pass.
		db_owner o;
		std::string f = dir.write("netrc", c.text);
		// Two blocks for one host count once, as the replaced entry is gone.
		EXPECT_EQ(vorn_netrc_db_load(o.db, f.c_str()), static_cast<int>(c.entries.size()));
		for (const auto &w : c.entries)
			expect_entry(o.db, w);
		// This host appears only inside the macdef body, which must not produce an entry.
		EXPECT_EQ(vorn_netrc_get(o.db, "fake"), nullptr);
	}
}

TEST(Netrc, FilesAddUpAndErrors)
{
	temp_dir dir;
	db_owner o;
	log_capture debug(VORN_LOG_DEBUG);
	EXPECT_EQ(vorn_netrc_db_load(o.db, dir.write("a", "machine a login x password secret1\n").c_str()), 1);
	EXPECT_EQ(vorn_netrc_db_load(o.db, dir.write("b", "machine b\nmachine a login y\n").c_str()), 2);
	// The second file replaces entry a completely: its password is now null, not the one from the
	// first file.
	expect_entry(o.db, {"a", "y", nullptr, 0, false});
	EXPECT_EQ(debug.count_starting("add .netrc a (login=x, password=*)"), 1) << debug.all();
	EXPECT_EQ(debug.count_starting("loaded 2 .netrc entries"), 1) << debug.all();
	EXPECT_EQ(debug.all().find("secret1"), std::string::npos) << "passwords never reach a log";

	// A file that cannot be opened has its own error code, apart from the one for a null or empty
	// name or a null table.
	EXPECT_EQ(vorn_netrc_db_load(o.db, (dir.path() + "/missing").c_str()), VORN_ERR_OPEN_FILE);
	EXPECT_EQ(vorn_netrc_db_load(o.db, ""), VORN_ERR_INVALID_VALUE);
	EXPECT_EQ(vorn_netrc_db_load(o.db, nullptr), VORN_ERR_INVALID_VALUE);
	EXPECT_EQ(vorn_netrc_db_load(nullptr, "x"), VORN_ERR_INVALID_VALUE);
	EXPECT_EQ(vorn_netrc_get(nullptr, "a"), nullptr);
}

TEST(Netrc, EntryFunctions)
{
	vorn_netrc *e = vorn_netrc_new("h", nullptr, "p");
	ASSERT_NE(e, nullptr);
	EXPECT_STREQ(e->host, "h");
	EXPECT_EQ(e->login, nullptr);
	EXPECT_EQ(e->port, 0);
	db_owner o;
	vorn_netrc_db_add(o.db, e);
	// The table stores the very pointer it is given and owns it from then on, so e must not be
	// used after the next add for the same host.
	EXPECT_EQ(vorn_netrc_get(o.db, "h"), e);
	vorn_netrc_db_add(o.db, vorn_netrc_new("h", "second", nullptr)); // replaces and frees the first
	EXPECT_STREQ(vorn_netrc_get(o.db, "h")->login, "second");
	vorn_netrc_db_add(o.db, vorn_netrc_new(nullptr, "l", "p"));      // no host: freed, not stored
	vorn_netrc_db_add(nullptr, vorn_netrc_new("x", nullptr, nullptr)); // freed
	vorn_netrc_db_add(o.db, nullptr);
	// The adds without a host, table or entry changed nothing here; only the replaced h remains.
	EXPECT_EQ(vorn_hashmap_size(o.db->entries), 1);

	// Objects in the caller's own storage go through init and deinit, which leave the memory
	// itself alone, instead of new and free.
	vorn_netrc mine;
	vorn_netrc_init(&mine);
	EXPECT_EQ(mine.host, nullptr);
	vorn_netrc_deinit(&mine);
	vorn_netrc_free(nullptr);

	vorn_netrc_db table;
	ASSERT_EQ(vorn_netrc_db_init(&table), &table);
	vorn_netrc_db_deinit(&table);
	EXPECT_EQ(table.entries, nullptr);
	vorn_netrc_db_free(nullptr);
}

// Any allocation may fail while a file is read: the load says so, keeps the blocks
// committed before, and leaks nothing (the block being read included).
TEST(Netrc, AllocationFailureOnEveryToken)
{
	temp_dir dir;
	std::string f = dir.write("netrc",
		"machine a login la password \"p a\"\n"
		"machine b login lb password pb port 21 force yes\n"
		"default login anon password x\n");
	vorn::test::torture([&](const vorn::test::torture_run &run) {
		vorn_netrc_db *db = vorn_netrc_db_init(nullptr);
		if (!db) {
			EXPECT_TRUE(run.failed());
			return;
		}
		int rc = vorn_netrc_db_load(db, f.c_str());
		if (run.failed()) {
			// Even when earlier blocks were stored, the load returns the error and not a count.
			EXPECT_EQ(rc, VORN_ERR_NO_MEMORY);
		} else {
			EXPECT_EQ(rc, 3);
			expect_entry(db, {"a", "la", "p a", 0, false});
		}
		// What was committed is whole.
		for (const char *h : {"a", "b", "default"}) {
			// All three blocks have a password, so a stored entry without one would be a block
			// that was only partly read.
			vorn_netrc *e = vorn_netrc_get(db, h);
			EXPECT_TRUE(!e || e->password) << h;
		}
		vorn_netrc_db_free(&db);
	});
}

} // namespace
