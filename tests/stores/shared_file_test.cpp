// The five stores with files (HSTS, HPKP, OCSP, TLS sessions, cookies) shared by
// real processes: nothing that one adds is lost, what one removes stays removed
// when another saves its older copy, and a store file that is not a regular file
// fails at once instead of blocking.
#include "support/alloc_hooks.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include "core/internal.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using vorn::test::error_capture;
using vorn::test::temp_dir;

// One store of any kind, bound to one file, seen through the same few operations.
// Entries are numbered; presence() is 0 when the entry is missing, 2 when it is
// whole, 1 when only part of it is there (one of the OCSP cache's two tables).
class store {
public:
	virtual ~store() = default;
	virtual void add(int key) = 0;
	virtual void remove(int key) = 0;
	virtual int load() = 0;
	virtual int save() = 0;
	virtual int presence(int key) = 0;
	// Entry 0 of a size whose file line needs the heap, where the store allows one.
	virtual void add_long() = 0;
	// Loads and saves go to another file from now on.
	virtual void use_file(const std::string &f) = 0;
};

std::string host_of(int key)
{
	return "k" + std::to_string(key) + ".test";
}

// A name long enough that its line cannot be formatted on the stack.
const std::string long_label(3000, 'x');

class hsts_store : public store {
public:
	explicit hsts_store(const std::string &f) : db_(vorn_hsts_db_init(nullptr, f.c_str())) {}
	~hsts_store() override { vorn_hsts_db_free(&db_); }
	void add(int key) override { vorn_hsts_db_add(db_, host_of(key).c_str(), 0, 100000, 0); }
	void remove(int key) override { vorn_hsts_db_add(db_, host_of(key).c_str(), 0, 0, 0); }
	int load() override { return vorn_hsts_db_load(db_); }
	int save() override { return vorn_hsts_db_save(db_); }
	int presence(int key) override { return 2 * vorn_hsts_host_match(db_, host_of(key).c_str(), 443); }
	void add_long() override { vorn_hsts_db_add(db_, (long_label + ".test").c_str(), 0, 100000, 0); }
	void use_file(const std::string &f) override { vorn_hsts_db_set_fname(db_, f.c_str()); }

private:
	vorn_hsts_db *db_;
};

class hpkp_store : public store {
public:
	explicit hpkp_store(const std::string &f) : db_(vorn_hpkp_db_init(nullptr, f.c_str())) {}
	~hpkp_store() override { vorn_hpkp_db_free(&db_); }
	void add(int key) override { put(key, 100000); }
	void remove(int key) override { put(key, 0); }
	int load() override { return vorn_hpkp_db_load(db_); }
	int save() override { return vorn_hpkp_db_save(db_); }
	void add_long() override { add(0); } // its fields are short by format
	void use_file(const std::string &f) override { vorn_hpkp_db_set_fname(db_, f.c_str()); }
	int presence(int key) override
	{
		return vorn_hpkp_db_check_pubkey(db_, host_of(key).c_str(), server_key, std::strlen(server_key)) == 1 ? 2 : 0;
	}

private:
	static constexpr const char *server_key = "the server's public key";
	void put(int key, int64_t maxage)
	{
		vorn_hpkp *e = vorn_hpkp_new();
		if (!e)
			return;
		vorn_hpkp_set_host(e, host_of(key).c_str());
		vorn_hpkp_set_maxage(e, maxage);
		if (maxage) {
			unsigned char digest[32];
			vorn_hash_fast(VORN_HASH_SHA256, server_key, std::strlen(server_key), digest);
			char *pin = vorn_base64_encode_alloc(digest, sizeof digest);
			vorn_hpkp_pin_add(e, "sha256", pin);
			vorn_free(pin);
		}
		vorn_hpkp_db_add(db_, &e);
	}
	vorn_hpkp_db *db_;
};

// Both tables: a certificate verdict and a valid host per entry.
class ocsp_store : public store {
public:
	explicit ocsp_store(const std::string &f) : db_(vorn_ocsp_db_init(nullptr, f.c_str())) {}
	~ocsp_store() override { vorn_ocsp_db_free(&db_); }
	void add(int key) override
	{
		int64_t expiry = time(nullptr) + 3600;
		vorn_ocsp_db_add_fingerprint(db_, fingerprint(key).c_str(), expiry, 1);
		vorn_ocsp_db_add_host(db_, host_of(key).c_str(), expiry);
	}
	void remove(int key) override
	{
		vorn_ocsp_db_add_fingerprint(db_, fingerprint(key).c_str(), 0, 0);
		vorn_ocsp_db_add_host(db_, host_of(key).c_str(), 0);
	}
	int load() override { return vorn_ocsp_db_load(db_); }
	void add_long() override { vorn_ocsp_db_add_host(db_, (long_label + ".test").c_str(), time(nullptr) + 3600); }
	void use_file(const std::string &f) override { vorn_ocsp_db_set_fname(db_, f.c_str()); }
	int save() override { return vorn_ocsp_db_save(db_); }
	int presence(int key) override
	{
		return vorn_ocsp_fingerprint_in_cache(db_, fingerprint(key).c_str(), nullptr) +
			vorn_ocsp_hostname_is_valid(db_, host_of(key).c_str());
	}

private:
	static std::string fingerprint(int key) { return "fp" + std::to_string(key); }
	vorn_ocsp_db *db_;
};

class tls_session_store : public store {
public:
	explicit tls_session_store(const std::string &f) : file_(f), db_(vorn_tls_session_db_init(nullptr)) {}
	~tls_session_store() override { vorn_tls_session_db_free(&db_); }
	void add(int key) override { put(key, 3600); }
	void remove(int key) override { put(key, 0); }
	int load() override { return vorn_tls_session_db_load(db_, file_.c_str()); }
	int save() override { return vorn_tls_session_db_save(db_, file_.c_str()); }
	int presence(int key) override { return vorn_tls_session_get(db_, host_of(key).c_str(), nullptr, nullptr) == 0 ? 2 : 0; }
	void add_long() override { put(0, 3600, long_label); }
	void use_file(const std::string &f) override { file_ = f; }

private:
	void put(int key, int64_t maxage) { put(key, maxage, "resumption data"); }
	void put(int key, int64_t maxage, const std::string &data)
	{
		if (db_) // else the record would stay the caller's
			vorn_tls_session_db_add(db_, vorn_tls_session_new(host_of(key).c_str(), maxage, data.data(), data.size()));
	}
	std::string file_;
	vorn_tls_session_db *db_;
};

// Cookies as an HTTPS server sets and deletes them.
class cookie_store : public store {
public:
	explicit cookie_store(const std::string &f)
		: file_(f), db_(vorn_cookie_db_init(nullptr)), origin_(vorn_iri_parse("https://h.example/", nullptr))
	{
	}
	~cookie_store() override
	{
		vorn_iri_free(&origin_);
		vorn_cookie_db_free(&db_);
	}
	void add(int key) override { set("k" + std::to_string(key) + "=v; Max-Age=3600"); }
	void remove(int key) override { set("k" + std::to_string(key) + "=; Max-Age=0"); }
	void add_long() override { set("k0=" + long_label + "; Max-Age=3600"); }
	void use_file(const std::string &f) override { file_ = f; }
	int load() override { return vorn_cookie_db_load(db_, file_.c_str()); }
	int save() override { return vorn_cookie_db_save(db_, file_.c_str()); }
	int presence(int key) override
	{
		std::string name = "k" + std::to_string(key);
		int64_t now = time(nullptr);
		for (int i = 0; i < vorn_vector_size(db_->cookies); i++) {
			auto *c = static_cast<const vorn_cookie *>(vorn_vector_get(db_->cookies, i));
			if (name == c->name && (!c->expires || c->expires > now))
				return 2;
		}
		return 0;
	}

private:
	void set(const std::string &header)
	{
		vorn_cookie *c = nullptr;
		vorn_cookie_parse_setcookie(header.c_str(), &c);
		if (c && origin_ && vorn_cookie_normalize(origin_, c) == 0)
			vorn_cookie_store_cookie(db_, c);
		else
			cookie_free(c);
	}
	std::string file_;
	vorn_cookie_db *db_;
	vorn_iri *origin_;
};

enum class kind { hsts, hpkp, ocsp, tls_session, cookies };

std::unique_ptr<store> open_store(kind k, const std::string &file)
{
	switch (k) {
	case kind::hsts:
		return std::make_unique<hsts_store>(file);
	case kind::hpkp:
		return std::make_unique<hpkp_store>(file);
	case kind::ocsp:
		return std::make_unique<ocsp_store>(file);
	case kind::tls_session:
		return std::make_unique<tls_session_store>(file);
	case kind::cookies:
		return std::make_unique<cookie_store>(file);
	}
	return nullptr;
}

std::string name_of(kind k)
{
	const char *names[] = {"Hsts", "Hpkp", "Ocsp", "TlsSessions", "Cookies"};
	return names[static_cast<int>(k)];
}

// Children run many updates one after the other; flushing each to the disk would
// only make them slow.
int no_fsync(int)
{
	return 0;
}

// A child process that runs body and exits with its result (0 for success).
pid_t start_child(const std::function<int()> &body)
{
	pid_t pid = fork();
	if (pid == 0) {
		vorn::detail::update_file_fsync_hook = no_fsync;
		_exit(body());
	}
	return pid;
}

void expect_success(pid_t pid)
{
	ASSERT_GT(pid, 0);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// The parent's side of a barrier that n children meet at: each writes a byte to
// arrived and waits for one on go.
class barrier {
public:
	barrier()
	{
		if (pipe(arrived_) != 0 || pipe(go_) != 0)
			ADD_FAILURE() << "pipe";
	}
	~barrier()
	{
		for (int fd : {arrived_[0], arrived_[1], go_[0], go_[1]})
			close(fd);
	}
	void meet() const
	{
		char c = 0;
		EXPECT_EQ(write(arrived_[1], &c, 1), 1);
		EXPECT_EQ(read(go_[0], &c, 1), 1);
	}
	void release_when_all(int n) const
	{
		char c;
		for (int i = 0; i < n; i++)
			EXPECT_EQ(read(arrived_[0], &c, 1), 1);
		for (int i = 0; i < n; i++)
			EXPECT_EQ(write(go_[1], &c, 1), 1);
	}

private:
	int arrived_[2] = {-1, -1}, go_[2] = {-1, -1};
};

class SharedStoreFile : public ::testing::TestWithParam<kind> {
protected:
	std::unique_ptr<store> open() const { return open_store(GetParam(), file); }
	temp_dir dir;
	std::string file = dir.file("store");
};

// Each process adds its own entries and saves after every add, all at once.
TEST_P(SharedStoreFile, EightProcessesLoseNoAdd)
{
	constexpr int processes = 8, per_process = 200;
	std::vector<pid_t> children;
	for (int p = 0; p < processes; p++)
		children.push_back(start_child([&, p] {
			auto s = open();
			int failures = 0;
			for (int i = 0; i < per_process; i++) {
				s->add(p * per_process + i);
				failures += s->save() != 0;
			}
			return failures ? 1 : 0;
		}));
	for (pid_t pid : children)
		expect_success(pid);
	auto s = open();
	ASSERT_EQ(s->load(), 0);
	int kept = 0;
	for (int key = 0; key < processes * per_process; key++)
		kept += s->presence(key) == 2;
	EXPECT_EQ(kept, processes * per_process);
}

// Each process adds its entries, then removes every fifth of them, saving after
// every step; at the end every process saves once more what it last read, which
// holds entries that the others removed since.
TEST_P(SharedStoreFile, RemovalsStayWhenOthersSave)
{
	constexpr int processes = 4, per_process = 50;
	barrier all_done;
	std::vector<pid_t> children;
	for (int p = 0; p < processes; p++)
		children.push_back(start_child([&, p] {
			auto s = open();
			int failures = 0;
			for (int i = 0; i < per_process; i++) {
				s->add(p * per_process + i);
				failures += s->save() != 0;
			}
			for (int i = 0; i < per_process; i += 5) {
				s->remove(p * per_process + i);
				failures += s->save() != 0;
			}
			all_done.meet();
			failures += s->save() != 0;
			return failures ? 1 : 0;
		}));
	all_done.release_when_all(processes);
	for (pid_t pid : children)
		expect_success(pid);
	auto s = open();
	ASSERT_EQ(s->load(), 0);
	int kept = 0, back = 0;
	for (int key = 0; key < processes * per_process; key++) {
		int presence = s->presence(key);
		if (key % 5 == 0)
			back += presence != 0;
		else
			kept += presence == 2;
	}
	EXPECT_EQ(kept, 160);
	EXPECT_EQ(back, 0) << "removed entries came back";
}

// Deterministic steps: B reads the file, A removes an entry from it, B saves.
TEST_P(SharedStoreFile, StaleSaveDoesNotUndoARemoval)
{
	{
		auto s = open();
		s->add(1);
		s->add(2);
		ASSERT_EQ(s->save(), 0);
	}
	barrier loaded, removed;
	pid_t b = start_child([&] {
		auto s = open();
		int rc = s->load();
		loaded.meet();  // tell that it read the file
		removed.meet(); // wait until A removed entry 1
		rc |= s->save();
		return rc || s->presence(1) != 0 || s->presence(2) != 2 ? 1 : 0;
	});
	loaded.release_when_all(1);
	expect_success(start_child([&] {
		auto s = open();
		int rc = s->load();
		s->remove(1);
		return rc || s->save() ? 1 : 0;
	}));
	removed.release_when_all(1);
	expect_success(b);
	auto s = open();
	ASSERT_EQ(s->load(), 0);
	EXPECT_EQ(s->presence(1), 0);
	EXPECT_EQ(s->presence(2), 2);
}

// A removal made here and not yet saved is not undone by reading a file that
// another process rewrote meanwhile, still with the entry.
TEST_P(SharedStoreFile, UnsavedRemovalSurvivesAReload)
{
	{
		auto s = open();
		s->add(1);
		ASSERT_EQ(s->save(), 0);
	}
	auto s = open();
	ASSERT_EQ(s->load(), 0);
	s->remove(1);
	expect_success(start_child([&] {
		auto other = open();
		other->add(2);
		return other->save();
	}));
	ASSERT_EQ(s->load(), 0);
	EXPECT_EQ(s->presence(1), 0);
	EXPECT_EQ(s->presence(2), 2);
	ASSERT_EQ(s->save(), 0);
	auto fresh = open();
	ASSERT_EQ(fresh->load(), 0);
	EXPECT_EQ(fresh->presence(1), 0);
	EXPECT_EQ(fresh->presence(2), 2);
}

// The file is the truth only for the entries that came from it: a store read from
// one file and saved to another (or reading a second one) keeps all it holds, and
// the new file is then the one whose removals count.
TEST_P(SharedStoreFile, MovingToAnotherFileLosesNothing)
{
	std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
	auto filled = [&](const std::string &f, std::vector<int> keys) {
		auto s = open_store(GetParam(), f);
		for (int key : keys)
			s->add(key);
		EXPECT_EQ(s->save(), 0);
	};
	auto holds = [&](const std::string &f) {
		auto s = open_store(GetParam(), f);
		EXPECT_EQ(s->load(), 0);
		std::string keys;
		for (int key = 1; key <= 3; key++)
			keys += s->presence(key) == 2 ? std::to_string(key) : "";
		return keys;
	};
	filled(a, {1, 2});
	filled(b, {3});
	auto s = open_store(GetParam(), a);
	ASSERT_EQ(s->load(), 0);
	s->use_file(b);
	ASSERT_EQ(s->load(), 0);
	EXPECT_EQ(s->presence(1) + s->presence(2) + s->presence(3), 6);
	ASSERT_EQ(s->save(), 0);
	EXPECT_EQ(holds(b), "123");
	s->use_file(c); // no such file yet
	ASSERT_EQ(s->save(), 0);
	EXPECT_EQ(holds(c), "123");
	// Another process removes 3 from the new file: gone here too at the next read.
	expect_success(start_child([&] {
		auto other = open_store(GetParam(), c);
		int rc = other->load();
		other->remove(3);
		return rc || other->save();
	}));
	ASSERT_EQ(s->load(), 0);
	EXPECT_EQ(s->presence(3), 0);
	s->use_file(a);
	ASSERT_EQ(s->save(), 0);
	EXPECT_EQ(holds(a), "12");
	EXPECT_EQ(holds(b), "123");
}

// Without memory for a line the save fails and leaves the file as it was; a save
// that reports success wrote every entry. (The files are checked as text: looking
// through the library would allocate under the torture too.)
TEST_P(SharedStoreFile, SaveReportsAnEntryItCouldNotWrite)
{
	// What each file must hold once written: entry 1 and the long entry 0, whose
	// line holds the long name, or for TLS sessions the Base64 text of the long
	// data ("xxx" is "eHh4"); HPKP lines are short by format. The OCSP cache writes
	// its two files one after the other, each whole or not at all.
	std::string base64;
	for (int i = 0; i < 100; i++)
		base64 += "eHh4";
	struct expected_file {
		std::string suffix;
		std::vector<std::string> holds;
	};
	std::vector<expected_file> files;
	switch (GetParam()) {
	case kind::hsts:
		files = {{"", {host_of(1), long_label}}};
		break;
	case kind::hpkp:
		files = {{"", {host_of(1), host_of(0)}}};
		break;
	case kind::ocsp:
		files = {{"", {"fp1 "}}, {"_hosts", {host_of(1), long_label}}};
		break;
	case kind::tls_session:
		files = {{"", {host_of(1), base64}}};
		break;
	case kind::cookies:
		files = {{"", {"\tk1\t", long_label}}};
		break;
	}
	vorn::test::torture([&](const vorn::test::torture_run &run) {
		for (const auto &f : files)
			unlink((file + f.suffix).c_str());
		auto s = open();
		s->add_long();
		s->add(1);
		if (run.failed())
			return; // the store or its entries were not made
		int rc = s->save();
		int written = 0;
		for (const auto &f : files) {
			std::string text = temp_dir::read(file + f.suffix);
			if (text.empty())
				continue;
			written++;
			for (const std::string &h : f.holds)
				EXPECT_NE(text.find(h), std::string::npos) << file + f.suffix << " lacks " << h.substr(0, 20);
		}
		if (rc == 0) {
			EXPECT_EQ(written, static_cast<int>(files.size()));
		} else {
			EXPECT_TRUE(run.failed());
			EXPECT_LT(written, static_cast<int>(files.size()));
		}
	});
}

// A FIFO in the store's place would block the load and the save (holding the
// store's lock against every other process), a device would never end.
TEST_P(SharedStoreFile, NotARegularFileFailsAtOnce)
{
	std::string fifo = dir.file("fifo"), device = dir.file("device"), sub = dir.file("sub");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	ASSERT_EQ(symlink("/dev/urandom", device.c_str()), 0);
	ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
	for (const std::string &f : {fifo, device, sub}) {
		SCOPED_TRACE(f);
		auto s = open_store(GetParam(), f);
		s->add(1);
		error_capture log;
		EXPECT_EQ(s->load(), -1);
		EXPECT_NE(log.text().find("Store file '" + f + "' is not a regular file\n"), std::string::npos) << log.text();
		log.text().clear();
		EXPECT_EQ(s->save(), -1);
		EXPECT_NE(log.text().find("Store file '" + f + "' is not a regular file\n"), std::string::npos) << log.text();
		EXPECT_EQ(s->presence(1), 2) << "the table is as it was";
	}
	struct stat st;
	ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
	EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "not replaced";
}

INSTANTIATE_TEST_SUITE_P(AllStores, SharedStoreFile,
	::testing::Values(kind::hsts, kind::hpkp, kind::ocsp, kind::tls_session, kind::cookies),
	[](const ::testing::TestParamInfo<kind> &info) { return name_of(info.param); });

// A server logs the user out in one process; another process, which had read the
// session cookie before, saves later: the next run must not send it again.
TEST(SharedCookieFile, LogoutStaysAcrossProcesses)
{
	temp_dir dir;
	std::string file = dir.file("cookies.txt");
	auto run = [&](const std::vector<std::string> &set_cookies) {
		vorn_cookie_db *db = vorn_cookie_db_init(nullptr);
		vorn_iri *origin = vorn_iri_parse("https://h.example/", nullptr);
		int rc = vorn_cookie_db_load(db, file.c_str());
		for (const std::string &h : set_cookies) {
			vorn_cookie *c = nullptr;
			vorn_cookie_parse_setcookie(h.c_str(), &c);
			if (!c || vorn_cookie_normalize(origin, c) != 0 || vorn_cookie_store_cookie(db, c) != 0)
				rc = 1;
		}
		rc |= vorn_cookie_db_save(db, file.c_str());
		vorn_iri_free(&origin);
		vorn_cookie_db_free(&db);
		return rc;
	};
	ASSERT_EQ(run({"session=SECRET; Max-Age=3600; Secure; HttpOnly", "lang=en; Max-Age=3600"}), 0);

	barrier loaded, logged_out;
	pid_t second = start_child([&] {
		vorn_cookie_db *db = vorn_cookie_db_init(nullptr);
		int rc = vorn_cookie_db_load(db, file.c_str());
		loaded.meet();
		logged_out.meet();
		rc |= vorn_cookie_db_save(db, file.c_str());
		vorn_cookie_db_free(&db);
		return rc;
	});
	loaded.release_when_all(1);
	expect_success(start_child([&] { return run({"session=; Max-Age=0; Secure; HttpOnly"}); }));
	logged_out.release_when_all(1);
	expect_success(second);

	vorn_cookie_db *db = vorn_cookie_db_init(nullptr);
	ASSERT_EQ(vorn_cookie_db_load(db, file.c_str()), 0);
	vorn_iri *request = vorn_iri_parse("https://h.example/", nullptr);
	char *header = vorn_cookie_create_request_header(db, request);
	EXPECT_STREQ(header, "lang=en");
	vorn_free(header);
	vorn_iri_free(&request);
	vorn_cookie_db_free(&db);
	EXPECT_EQ(temp_dir::read(file).find("SECRET"), std::string::npos);
}

} // namespace
