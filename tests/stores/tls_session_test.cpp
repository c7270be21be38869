// The TLS session cache: record lifetimes, lookups at the expiry edge, the add
// rule, the file (exact headers, malformed lines, expired lines, unchanged files,
// the merge on save, mode 0600), two processes saving one file, allocation failure.
#include "support/alloc_hooks.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include "core/internal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <sstream>
#include <string>

namespace {

using vorn::test::log_capture;
using vorn::test::temp_dir;
using vorn::test::torture;
using vorn::test::torture_run;

constexpr int64_t max_age = 4611686018427387902LL;

struct db_owner {
	vorn_tls_session_db *db = vorn_tls_session_db_init(nullptr);
	~db_owner() { vorn_tls_session_db_free(&db); }
	int size() const { return vorn_hashmap_size(db->entries); }
};

vorn_tls_session *make(const char *host, int64_t maxage, const std::string &data, int64_t created = 0)
{
	vorn_tls_session *s = vorn_tls_session_new(host, maxage, data.data(), data.size());
	if (s && created) {
		s->created = created;
		s->expires = s->maxage ? created + s->maxage : 0;
	}
	return s;
}

std::string get(vorn_tls_session_db *db, const char *host)
{
	void *data = nullptr;
	size_t size = 0;
	if (vorn_tls_session_get(db, host, &data, &size) != 0)
		return "<none>";
	std::string s(static_cast<char *>(data), size);
	vorn_free(data);
	return s;
}

// Sets a file's modification time into the past, so a load may remember it.
void age(const std::string &path, int seconds = 100)
{
	utimbuf t;
	t.actime = t.modtime = time(nullptr) - seconds;
	ASSERT_EQ(utime(path.c_str(), &t), 0);
}

TEST(TlsSession, RecordLifetimes)
{
	struct Case {
		int64_t maxage;
		int64_t want;
	};
	const Case cases[] = {{0, 0}, {-1, 0}, {max_age + 1, 0}, {INT64_MIN, 0}, {1, 1}, {max_age, max_age}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.maxage);
		vorn_tls_session *s = vorn_tls_session_new("h", c.maxage, "d", 1);
		ASSERT_NE(s, nullptr);
		EXPECT_EQ(s->maxage, c.want);
		EXPECT_EQ(s->expires, c.want ? s->created + c.want : 0);
		EXPECT_STREQ(s->host, "h");
		EXPECT_EQ(s->data_size, 1u);
		vorn_tls_session_free(s);
	}
	EXPECT_EQ(vorn_tls_session_new(nullptr, 10, "d", 1), nullptr);

	vorn_tls_session local;
	ASSERT_EQ(vorn_tls_session_init(&local), &local);
	EXPECT_EQ(local.host, nullptr);
	EXPECT_GT(local.created, 0);
	vorn_tls_session_deinit(&local);
	vorn_tls_session_deinit(nullptr);
	vorn_tls_session_free(nullptr);
	vorn_tls_session *heap = vorn_tls_session_init(nullptr);
	ASSERT_NE(heap, nullptr);
	vorn_tls_session_free(heap);
}

TEST(TlsSession, LookupAndAddRule)
{
	db_owner c;
	ASSERT_NE(c.db, nullptr);
	EXPECT_EQ(vorn_tls_session_get(nullptr, "h", nullptr, nullptr), 1);
	EXPECT_EQ(vorn_tls_session_get(c.db, "h", nullptr, nullptr), 1);
	EXPECT_EQ(vorn_tls_session_db_changed(c.db), 0);
	EXPECT_EQ(vorn_tls_session_db_changed(nullptr), 0);

	int64_t now = time(nullptr);
	// Expiry edge: an entry expiring this second is still live; one second earlier it is not.
	vorn_tls_session_db_add(c.db, make("edge", 10, "e", now - 10));
	vorn_tls_session_db_add(c.db, make("gone", 10, "g", now - 12));
	EXPECT_EQ(get(c.db, "edge"), "e");
	EXPECT_EQ(get(c.db, "gone"), "<none>");
	EXPECT_EQ(c.size(), 2) << "expired entries stay until replaced";
	EXPECT_EQ(vorn_tls_session_db_changed(c.db), 1);

	// Host keys are byte for byte.
	vorn_tls_session_db_add(c.db, make("Host", 100, "upper"));
	EXPECT_EQ(get(c.db, "host"), "<none>");

	// A newer record is replaced by an older one: the add does not compare ages.
	vorn_tls_session_db_add(c.db, make("h", 100, "new", now));
	{
		log_capture debug(VORN_LOG_DEBUG);
		vorn_tls_session_db_add(c.db, make("h", 100, "old", now - 50));
		auto m = debug.messages();
		ASSERT_EQ(m.size(), 3u);
		EXPECT_EQ(m[0], "found TLS session data for h\n");
		EXPECT_EQ(m[1], "removed TLS session data for h\n");
		EXPECT_EQ(m[2], "add TLS session data for h (maxage=100, size=3)\n");
	}
	EXPECT_EQ(get(c.db, "h"), "old");

	// maxage 0 removes the host's entry and frees the record (ASan sees a leak).
	vorn_tls_session_db_add(c.db, make("h", 0, "x"));
	EXPECT_EQ(get(c.db, "h"), "<none>");
	vorn_tls_session_db_add(c.db, nullptr);
	vorn_tls_session *keep = make("k", 10, "k");
	vorn_tls_session_db_add(nullptr, keep); // the caller keeps it
	vorn_tls_session_free(keep);
}

TEST(TlsSessionFile, RoundTripWithExactHeaders)
{
	temp_dir dir;
	std::string file = dir.file("sessions");
	int64_t now = time(nullptr);
	std::string big(2000, '\x5a');
	{
		db_owner c;
		vorn_tls_session_db_add(c.db, make("one.test", 3600, std::string("\0\1\2", 3), now));
		{
			log_capture debug(VORN_LOG_DEBUG);
			ASSERT_EQ(vorn_tls_session_db_save(c.db, file.c_str()), 0);
			EXPECT_EQ(debug.count_starting("Saved 1 TLS session entry into '" + file + "'\n"), 1);
		}
		EXPECT_EQ(vorn_tls_session_db_changed(c.db), 0);
		std::string want = "#TLSSession 1.0 file\n"
				   "#Generated by libvorn 2.2.0. Edit at your own risk.\n"
				   "#<hostname>  <created> <max-age> <session data>\n\n"
				   "one.test " + std::to_string(now) + " 3600 AAEC\n";
		EXPECT_EQ(temp_dir::read(file), want);
		struct stat st;
		ASSERT_EQ(stat(file.c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 0777, 0600u);

		vorn_tls_session_db_add(c.db, make("big.test", 3600, big, now));
		log_capture debug(VORN_LOG_DEBUG);
		ASSERT_EQ(vorn_tls_session_db_save(c.db, file.c_str()), 0);
		EXPECT_EQ(debug.count_starting("Saved 2 TLS session entries into '"), 1);
	}
	db_owner c;
	ASSERT_EQ(vorn_tls_session_db_load(c.db, file.c_str()), 0);
	EXPECT_EQ(c.size(), 2);
	EXPECT_EQ(get(c.db, "one.test"), std::string("\0\1\2", 3));
	EXPECT_EQ(get(c.db, "big.test"), big);
	EXPECT_EQ(vorn_tls_session_db_changed(c.db), 1) << "two entries into an empty cache";

	// Arguments that do nothing.
	EXPECT_EQ(vorn_tls_session_db_load(nullptr, file.c_str()), 0);
	EXPECT_EQ(vorn_tls_session_db_load(c.db, ""), 0);
	EXPECT_EQ(vorn_tls_session_db_save(c.db, nullptr), -1);
	EXPECT_EQ(vorn_tls_session_db_save(nullptr, file.c_str()), -1);
	EXPECT_EQ(vorn_tls_session_db_load(c.db, dir.file("missing").c_str()), 0);
}

TEST(TlsSessionFile, LinesSkippedAndMalformed)
{
	temp_dir dir;
	int64_t now = time(nullptr);
	std::string n = std::to_string(now);
	std::string file = dir.write("sessions",
		"# comment\n"
		"   \t\n"
		"  # indented comment\n"
		"live.test " + n + " 100 c2VjcmV0\r\n"
		"empty-data.test " + n + " 100 \n"
		"no-data.test " + n + " 100\n"
		"expired.test " + std::to_string(now - 200) + " 100 ZGF0YQ==\n"
		"zero-age.test " + n + " 0 ZGF0YQ==\n"
		"negative-created.test -5 100 ZGF0YQ==\n"
		"negative-created-long.test -5 " + std::to_string(now + 100) + " ZGF0YQ==\n"
		"hostonly\n"
		"host-and-created " + n + "\n");
	age(file);
	db_owner c;
	log_capture error(VORN_LOG_ERROR);
	ASSERT_EQ(vorn_tls_session_db_load(c.db, file.c_str()), 0);
	EXPECT_EQ(get(c.db, "live.test"), "secret");
	EXPECT_EQ(get(c.db, "empty-data.test"), "") << "one blank after the third field: 0 bytes";
	EXPECT_EQ(get(c.db, "no-data.test"), "<none>");
	EXPECT_EQ(get(c.db, "expired.test"), "<none>");
	EXPECT_EQ(get(c.db, "zero-age.test"), "<none>");
	EXPECT_EQ(get(c.db, "negative-created.test"), "<none>") << "created 0 plus 100 is long past";
	EXPECT_EQ(get(c.db, "negative-created-long.test"), "data");
	EXPECT_EQ(c.size(), 3);
	auto m = error.messages();
	ASSERT_EQ(m.size(), 3u) << error.all();
	EXPECT_EQ(m[0], "Failed to parse TLS session line 'no-data.test " + n + " 100'\n");
	EXPECT_EQ(m[1], "Failed to parse TLS session line 'hostonly'\n");
	EXPECT_EQ(m[2], "Failed to parse TLS session line 'host-and-created " + n + "'\n");
}

TEST(TlsSessionFile, UnchangedFileIsReadOnce)
{
	temp_dir dir;
	int64_t now = time(nullptr);
	std::string file = dir.write("sessions", "a.test " + std::to_string(now) + " 100 YQ==\n");
	age(file);
	db_owner c;
	ASSERT_EQ(vorn_tls_session_db_load(c.db, file.c_str()), 0);
	EXPECT_EQ(vorn_tls_session_db_changed(c.db), 0) << "one entry into an empty cache";
	// Rewritten in place with the same size and time: it looks unchanged.
	struct stat st;
	ASSERT_EQ(stat(file.c_str(), &st), 0);
	dir.write("sessions", "b.test " + std::to_string(now) + " 100 Yg==\n");
	age(file);
	ASSERT_EQ(vorn_tls_session_db_load(c.db, file.c_str()), 0);
	EXPECT_EQ(get(c.db, "b.test"), "<none>") << "the unchanged file was not read again";
	EXPECT_EQ(get(c.db, "a.test"), "a");
	age(file, 50); // touched
	ASSERT_EQ(vorn_tls_session_db_load(c.db, file.c_str()), 0);
	EXPECT_EQ(get(c.db, "b.test"), "b");
	EXPECT_EQ(get(c.db, "a.test"), "<none>") << "no longer in the file";
}

TEST(TlsSessionFile, SaveMergesWithoutLosingNewerEntries)
{
	temp_dir dir;
	std::string file = dir.file("sessions");
	int64_t now = time(nullptr);
	db_owner a, b;
	vorn_tls_session_db_add(a.db, make("shared.test", 3600, "a-old", now - 100));
	vorn_tls_session_db_add(a.db, make("a.test", 3600, "a", now));
	ASSERT_EQ(vorn_tls_session_db_save(a.db, file.c_str()), 0);
	vorn_tls_session_db_add(b.db, make("shared.test", 3600, "b-new", now));
	vorn_tls_session_db_add(b.db, make("b.test", 3600, "b", now));
	ASSERT_EQ(vorn_tls_session_db_save(b.db, file.c_str()), 0);
	EXPECT_EQ(get(b.db, "a.test"), "a") << "merged from the file";
	EXPECT_EQ(get(b.db, "shared.test"), "b-new") << "the file's older entry does not win";

	// A saves again: its own copy in the file is older than B's, B's entry wins there.
	vorn_tls_session_db_add(a.db, make("a2.test", 3600, "a2", now));
	ASSERT_EQ(vorn_tls_session_db_save(a.db, file.c_str()), 0);
	db_owner check;
	age(file);
	ASSERT_EQ(vorn_tls_session_db_load(check.db, file.c_str()), 0);
	EXPECT_EQ(check.size(), 4);
	EXPECT_EQ(get(check.db, "shared.test"), "b-new");

	// An empty cache over a file without live entries leaves an empty file.
	std::string dead = dir.write("dead", "x.test 5 5 YQ==\n");
	db_owner empty;
	log_capture debug(VORN_LOG_DEBUG);
	ASSERT_EQ(vorn_tls_session_db_save(empty.db, dead.c_str()), 0);
	EXPECT_EQ(temp_dir::read(dead), "");
	EXPECT_EQ(debug.count_starting("No TLS session entries to save. Table is empty.\n"), 1);
}

TEST(TlsSessionFile, TwoProcessesSaveOneFileAtOnce)
{
	temp_dir dir;
	std::string file = dir.file("sessions");
	constexpr int rounds = 40;
	pid_t children[2];
	for (int p = 0; p < 2; p++) {
		children[p] = fork();
		ASSERT_GE(children[p], 0);
		if (children[p] == 0) {
			vorn_tls_session_db *db = vorn_tls_session_db_init(nullptr);
			int failures = 0;
			for (int i = 0; i < rounds; i++) {
				std::string host = "p" + std::to_string(p) + "-" + std::to_string(i) + ".test";
				vorn_tls_session_db_add(db, vorn_tls_session_new(host.c_str(), 3600, "x", 1));
				failures += vorn_tls_session_db_save(db, file.c_str()) != 0;
			}
			vorn_tls_session_db_free(&db);
			_exit(failures ? 1 : 0);
		}
	}
	for (pid_t child : children) {
		int status = 0;
		ASSERT_EQ(waitpid(child, &status, 0), child);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	db_owner c;
	ASSERT_EQ(vorn_tls_session_db_load(c.db, file.c_str()), 0);
	EXPECT_EQ(c.size(), 2 * rounds) << "nothing lost";
}

// Sessions as the file holds them, one line each.
int entry_lines(const std::string &file)
{
	std::istringstream in(temp_dir::read(file));
	int n = 0;
	for (std::string l; std::getline(in, l);)
		n += !l.empty() && l[0] != '#';
	return n;
}

// A session added while a save runs, after the table was written (here: while the
// new file is flushed), is not in that file: the cache stays changed, and the next
// save writes it. A save that fails leaves the cache changed too.
TEST(TlsSessionFile, SessionAddedDuringASaveIsNotLost)
{
	temp_dir dir;
	std::string file = dir.file("sessions");
	db_owner c;
	vorn_tls_session_db_add(c.db, make("first.test", 3600, "1"));
	static vorn_tls_session_db *adding_to;
	adding_to = c.db;
	auto saved = vorn::detail::update_file_fsync_hook;
	vorn::detail::update_file_fsync_hook = [](int) {
		if (adding_to)
			vorn_tls_session_db_add(adding_to, vorn_tls_session_new("late.test", 3600, "2", 1));
		adding_to = nullptr;
		return 0;
	};
	ASSERT_EQ(vorn_tls_session_db_save(c.db, file.c_str()), 0);
	vorn::detail::update_file_fsync_hook = saved;
	EXPECT_EQ(temp_dir::read(file).find("late.test"), std::string::npos);
	EXPECT_EQ(vorn_tls_session_db_changed(c.db), 1);
	ASSERT_EQ(vorn_tls_session_db_save(c.db, file.c_str()), 0);
	EXPECT_NE(temp_dir::read(file).find("late.test"), std::string::npos);
	EXPECT_EQ(vorn_tls_session_db_changed(c.db), 0);

	vorn_tls_session_db_add(c.db, make("third.test", 3600, "3"));
	log_capture error(VORN_LOG_ERROR);
	EXPECT_EQ(vorn_tls_session_db_save(c.db, dir.file("missing/sessions").c_str()), -1);
	EXPECT_EQ(vorn_tls_session_db_changed(c.db), 1);
}

// Without memory for an entry the load fails as a whole, and the save that
// follows (or fails) never writes the file without the entries that were skipped.
TEST(TlsSessionFile, LoadWithoutMemoryKeepsTheFileWhole)
{
	temp_dir dir;
	std::string n = std::to_string(time(nullptr));
	std::string file = dir.file("sessions");
	std::string text = "a.test " + n + " 100 YWFh\nb.test " + n + " 100 YmJi\nc.test " + n + " 100 Y2Nj\n";
	torture([&](const torture_run &run) {
		dir.write("sessions", text);
		vorn_tls_session_db *db = vorn_tls_session_db_init(nullptr);
		if (!db)
			return;
		int rc = vorn_tls_session_db_load(db, file.c_str());
		if (rc == 0)
			EXPECT_EQ(vorn_hashmap_size(db->entries), 3);
		else
			EXPECT_TRUE(run.failed());
		vorn_tls_session_db_save(db, file.c_str());
		EXPECT_EQ(entry_lines(file), 3);
		vorn_tls_session_db_free(&db);
	});
}

// An entry that cannot be written (its Base64 text needs the heap) fails the save,
// which leaves the file as it was, instead of a file without the entry.
TEST(TlsSessionFile, EntryThatCannotBeWrittenFailsTheSave)
{
	temp_dir dir;
	std::string file = dir.file("sessions");
	std::string big(1500, 'q');
	int failed_saves = 0;
	torture([&](const torture_run &run) {
		dir.write("sessions", "");
		vorn_tls_session_db *db = vorn_tls_session_db_init(nullptr);
		vorn_tls_session *s = vorn_tls_session_new("big.test", 100, big.data(), big.size());
		if (!db || !s || run.failed()) {
			vorn_tls_session_free(s);
			vorn_tls_session_db_free(&db);
			return;
		}
		vorn_tls_session_db_add(db, s);
		if (run.failed()) { // the add itself ran out of memory
			vorn_tls_session_db_free(&db);
			return;
		}
		// Some failures are got over (a text formatted another way, the directory's
		// flush after the rename); whatever the save reports must be so.
		int rc = vorn_tls_session_db_save(db, file.c_str());
		if (rc == 0) {
			EXPECT_EQ(entry_lines(file), 1) << "a save that succeeded wrote every entry";
		} else {
			EXPECT_TRUE(run.failed());
			EXPECT_EQ(temp_dir::read(file), "");
		}
		failed_saves += rc != 0;
		vorn_tls_session_db_free(&db);
	});
	EXPECT_GT(failed_saves, 0);
}

TEST(TlsSessionFile, AllocationFailure)
{
	temp_dir dir;
	int64_t now = time(nullptr);
	std::string big(1500, 'q'); // Base64 text on the heap
	std::string file = dir.write("sessions",
		"a.test " + std::to_string(now) + " 100 YWFh\nb.test " + std::to_string(now) + " 100 YmJi\n");
	std::string out = dir.file("out");
	torture([&](const torture_run &run) {
		vorn_tls_session_db *db = vorn_tls_session_db_init(nullptr);
		if (!db) {
			EXPECT_TRUE(run.failed());
			return;
		}
		int rc = vorn_tls_session_db_load(db, file.c_str());
		vorn_tls_session_db_add(db, vorn_tls_session_new("big.test", 100, big.data(), big.size()));
		rc |= vorn_tls_session_db_save(db, out.c_str());
		void *data = nullptr;
		size_t size = 0;
		int got = vorn_tls_session_get(db, "a.test", &data, &size);
		if (got == 0) {
			EXPECT_NE(data, nullptr);
			vorn_free(data);
		}
		if (!run.failed()) {
			EXPECT_EQ(rc, 0);
			EXPECT_EQ(got, 0);
		}
		vorn_tls_session_db_free(&db);
		unlink(out.c_str());
	});
}

} // namespace
