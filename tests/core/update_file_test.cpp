// vorn_update_file: concurrent updates from two processes, the lock file's name,
// place and refusals, and every failure path leaving the store and no temporary
// file behind.
#include "support/log_capture.h"
#include "support/alloc_hooks.h"
#include "support/temp_dir.h"

#include "core/internal.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using vorn::test::error_capture;

// A store of lines: load merges the file's lines in, save writes them all.
struct line_store {
	std::set<std::string> entries;
	int loads = 0;
	int saves = 0;
	bool fail_load = false, fail_save = false;
	bool ignore_read_errors = false;
	bool clear_errno = false; // as a loader whose later calls reset errno
	size_t pad = 0; // bytes of padding written after the entries
};

int load_lines(void *context, FILE *fp)
{
	auto *s = static_cast<line_store *>(context);
	s->loads++;
	char *buf = nullptr;
	size_t size = 0;
	ssize_t n;
	while ((n = vorn_getline(&buf, &size, fp)) >= 0)
		s->entries.insert(std::string(buf, static_cast<size_t>(n)));
	vorn_free(buf);
	if (s->clear_errno)
		errno = 0;
	if (n < -1 && !s->ignore_read_errors)
		return 1;
	return s->fail_load ? 1 : 0;
}

int save_lines(void *context, FILE *fp)
{
	auto *s = static_cast<line_store *>(context);
	s->saves++;
	for (const auto &e : s->entries)
		fprintf(fp, "%s\n", e.c_str());
	for (size_t i = 0; i < s->pad; i++)
		fputc('#', fp);
	return s->fail_save ? 1 : 0;
}

std::vector<std::string> list_dir(const std::string &path)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(path.c_str())) {
		while (struct dirent *e = readdir(d))
			if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
				names.push_back(e->d_name);
		closedir(d);
	}
	std::sort(names.begin(), names.end());
	return names;
}

class UpdateFile : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (const char *var : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
			const char *v = getenv(var);
			saved_env.push_back({var, v ? v : "", v != nullptr});
			unsetenv(var);
		}
		store_dir = dir.path() + "/store";
		lock_dir = dir.path() + "/locks";
		mkdir(store_dir.c_str(), 0700);
		mkdir(lock_dir.c_str(), 0700);
		setenv("TMPDIR", lock_dir.c_str(), 1);
		store = store_dir + "/hsts";
		lock = lock_dir + "/hsts_lck_" + std::to_string(getuid());
	}
	void TearDown() override
	{
		for (const auto &e : saved_env) {
			if (e.set)
				setenv(e.name, e.value.c_str(), 1);
			else
				unsetenv(e.name);
		}
	}
	std::vector<std::string> store_dir_names() const { return list_dir(store_dir); }

	struct env_var {
		const char *name;
		std::string value;
		bool set;
	};
	std::vector<env_var> saved_env;
	vorn::test::temp_dir dir;
	std::string store_dir, lock_dir, store, lock;
};

TEST_F(UpdateFile, TwoProcessesAtOnceLoseNothing)
{
	constexpr int rounds = 150;
	pid_t children[2];
	for (int c = 0; c < 2; c++) {
		children[c] = fork();
		ASSERT_GE(children[c], 0);
		if (children[c] == 0) {
			int bad = 0;
			for (int i = 0; i < rounds; i++) {
				line_store s;
				s.entries.insert("p" + std::to_string(c) + "-" + std::to_string(i));
				if (vorn_update_file(store.c_str(), load_lines, save_lines, &s) != 0)
					bad++;
				// Our own earlier entries must be back every time we load.
				if (static_cast<int>(s.entries.size()) < i + 1)
					bad++;
			}
			_exit(bad ? 1 : 0);
		}
	}
	for (pid_t child : children) {
		int status = 0;
		ASSERT_EQ(waitpid(child, &status, 0), child);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	line_store final_state;
	ASSERT_EQ(vorn_update_file(store.c_str(), load_lines, nullptr, &final_state), 0);
	EXPECT_EQ(final_state.entries.size(), 2u * rounds);
	int missing = 0;
	for (int c = 0; c < 2; c++)
		for (int i = 0; i < rounds; i++)
			missing += !final_state.entries.count("p" + std::to_string(c) + "-" + std::to_string(i));
	EXPECT_EQ(missing, 0);
	EXPECT_EQ(store_dir_names(), std::vector<std::string>{"hsts"}) << "no temporary file left";
}

TEST_F(UpdateFile, LoadAndSaveSteps)
{
	// No store file yet: nothing to load, and the save creates it.
	line_store s;
	s.entries = {"a", "b"};
	ASSERT_EQ(vorn_update_file(store.c_str(), load_lines, save_lines, &s), 0);
	EXPECT_EQ(s.loads, 0);
	EXPECT_EQ(s.saves, 1);
	EXPECT_EQ(vorn::test::temp_dir::read(store), "a\nb\n");

	// Load alone: under the lock, writes nothing.
	line_store reader;
	ASSERT_EQ(vorn_update_file(store.c_str(), load_lines, nullptr, &reader), 0);
	EXPECT_EQ(reader.entries, (std::set<std::string>{"a", "b"}));
	EXPECT_EQ(reader.saves, 0);

	// Save alone replaces without reading.
	line_store writer;
	writer.entries = {"c"};
	ASSERT_EQ(vorn_update_file(store.c_str(), nullptr, save_lines, &writer), 0);
	EXPECT_EQ(vorn::test::temp_dir::read(store), "c\n");
	EXPECT_EQ(vorn_update_file(store.c_str(), nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(vorn_update_file(nullptr, nullptr, nullptr, nullptr), VORN_ERR_INVALID_VALUE);

	// The lock file stays, private to us.
	struct stat st;
	ASSERT_EQ(lstat(lock.c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_EQ(store_dir_names(), std::vector<std::string>{"hsts"});
}

// What the fsync seam saw: the file each call was for and the store file's
// contents at that moment.
struct fsync_call {
	std::string target, store_then;
};
std::vector<fsync_call> fsync_calls;
std::string fsync_store;
int fsync_result = 0;

int recording_fsync(int fd)
{
	char link[PATH_MAX];
	ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
	fsync_calls.push_back({n > 0 ? std::string(link, static_cast<size_t>(n)) : "?",
		vorn::test::temp_dir::read(fsync_store)});
	if (fsync_result) {
		errno = EIO;
		return -1;
	}
	return fsync(fd);
}

// The new file reaches the disk before it replaces the store, and the directory
// after the rename: a crash never leaves an empty or partial store file. A failed
// flush leaves the store as it was.
TEST_F(UpdateFile, NewContentsAreOnDiskBeforeTheRename)
{
	dir.write("store/hsts", "old\n");
	char real[PATH_MAX];
	ASSERT_NE(realpath(store_dir.c_str(), real), nullptr);
	std::string real_dir = real;
	auto saved = vorn::detail::update_file_fsync_hook;
	vorn::detail::update_file_fsync_hook = recording_fsync;
	fsync_calls.clear();
	fsync_store = store;
	line_store s;
	s.entries = {"new"};
	EXPECT_EQ(vorn_update_file(store.c_str(), nullptr, save_lines, &s), 0);
	ASSERT_EQ(fsync_calls.size(), 2u);
	EXPECT_EQ(fsync_calls[0].target.rfind(real_dir + "/hsts", 0), 0u) << fsync_calls[0].target;
	EXPECT_NE(fsync_calls[0].target, real_dir + "/hsts") << "the temporary file, not the store";
	EXPECT_EQ(fsync_calls[0].store_then, "old\n") << "flushed before the rename";
	EXPECT_EQ(fsync_calls[1].target, real_dir);
	EXPECT_EQ(fsync_calls[1].store_then, "new\n") << "the directory after it";

	error_capture log;
	fsync_calls.clear();
	fsync_result = -1;
	s.entries = {"lost"};
	EXPECT_EQ(vorn_update_file(store.c_str(), nullptr, save_lines, &s), VORN_ERR_IO);
	fsync_result = 0;
	vorn::detail::update_file_fsync_hook = saved;
	EXPECT_EQ(vorn::test::temp_dir::read(store), "new\n");
	EXPECT_EQ(store_dir_names(), std::vector<std::string>{"hsts"});
	EXPECT_NE(log.text().find("Failed to write/close '"), std::string::npos) << log.text();
}

TEST_F(UpdateFile, CallbackFailuresLeaveTheStore)
{
	dir.write("store/hsts", "kept\n");
	line_store s;
	s.entries = {"new"};
	s.fail_save = true;
	EXPECT_EQ(vorn_update_file(store.c_str(), load_lines, save_lines, &s), VORN_ERR_GENERAL);
	EXPECT_EQ(vorn::test::temp_dir::read(store), "kept\n");
	EXPECT_EQ(store_dir_names(), std::vector<std::string>{"hsts"});

	line_store l;
	l.fail_load = true;
	EXPECT_EQ(vorn_update_file(store.c_str(), load_lines, save_lines, &l), VORN_ERR_GENERAL);
	EXPECT_EQ(l.saves, 0);
	EXPECT_EQ(vorn::test::temp_dir::read(store), "kept\n");
}

TEST_F(UpdateFile, ReadErrorNeverLeadsToASave)
{
	// A regular file that opens, but whose every read fails.
	const std::string odd = "/proc/self/mem";
	struct stat st;
	if (stat(odd.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
		GTEST_SKIP() << "no " << odd << " to fail reads";
	error_capture log;
	line_store s;
	EXPECT_EQ(vorn_update_file(odd.c_str(), load_lines, save_lines, &s), VORN_ERR_GENERAL);
	EXPECT_EQ(s.saves, 0);
	// A loader that overlooks the error does not get its save either.
	line_store careless;
	careless.ignore_read_errors = true;
	EXPECT_EQ(vorn_update_file(odd.c_str(), load_lines, save_lines, &careless), VORN_ERR_IO);
	EXPECT_EQ(careless.saves, 0);
	EXPECT_NE(log.text().find("Failed to read '" + odd + "'"), std::string::npos) << log.text();
	// The stream's error flag tells, whatever errno holds by then.
	careless.clear_errno = true;
	EXPECT_EQ(vorn_update_file(odd.c_str(), load_lines, save_lines, &careless), VORN_ERR_IO);
	EXPECT_EQ(careless.saves, 0);
}

// A FIFO would block the update (and with it, through the lock, every other
// process's update of the store), a device would never end: neither is read nor
// replaced, whether the update loads, saves or both.
TEST_F(UpdateFile, StoreFilesThatAreNotRegular)
{
	std::string fifo = store_dir + "/fifo", device = store_dir + "/device", sub = store_dir + "/sub";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	ASSERT_EQ(symlink("/dev/urandom", device.c_str()), 0);
	ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
	for (const std::string &f : {fifo, device, sub}) {
		for (int mode = 0; mode < 3; mode++) {
			SCOPED_TRACE(f + " mode " + std::to_string(mode));
			error_capture log;
			line_store s;
			s.entries = {"x"};
			EXPECT_EQ(vorn_update_file(f.c_str(), mode != 1 ? load_lines : nullptr, mode != 0 ? save_lines : nullptr, &s),
				VORN_ERR_OPEN_FILE);
			EXPECT_EQ(s.loads + s.saves, 0);
			EXPECT_NE(log.text().find("Store file '" + f + "' is not a regular file\n"), std::string::npos)
				<< log.text();
		}
	}
	struct stat st;
	ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
	EXPECT_TRUE(S_ISFIFO(st.st_mode));
	ASSERT_EQ(lstat(device.c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	EXPECT_EQ(store_dir_names(), (std::vector<std::string>{"device", "fifo", "sub"})) << "no temporary file";
}

TEST_F(UpdateFile, WriteErrorLeavesNoTemporaryFile)
{
	dir.write("store/hsts", "kept\n");
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		// Writes beyond 4 KiB fail with EFBIG in this process only.
		signal(SIGXFSZ, SIG_IGN);
		struct rlimit lim = {4096, 4096};
		setrlimit(RLIMIT_FSIZE, &lim);
		line_store s;
		s.pad = 100000;
		int rc = vorn_update_file(store.c_str(), load_lines, save_lines, &s);
		_exit(rc == VORN_ERR_IO ? 0 : 1);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the update must report -11";
	EXPECT_EQ(vorn::test::temp_dir::read(store), "kept\n");
	EXPECT_EQ(store_dir_names(), std::vector<std::string>{"hsts"});
}

TEST_F(UpdateFile, OpenAndRenameFailures)
{
	error_capture log;
	line_store s;
	s.entries = {"x"};
	std::string nowhere = dir.path() + "/missing/hsts";
	EXPECT_EQ(vorn_update_file(nowhere.c_str(), nullptr, save_lines, &s), VORN_ERR_OPEN_FILE);
	EXPECT_NE(log.text().find("Failed to open tmpfile '" + nowhere), std::string::npos) << log.text();

	// A non-empty directory takes the store's name while the new file is written:
	// the rename fails, and the complete new contents stay in the temporary file
	// for the user.
	std::string taken = store_dir + "/taken";
	static std::string in_the_way;
	in_the_way = taken;
	auto saved = vorn::detail::update_file_fsync_hook;
	vorn::detail::update_file_fsync_hook = [](int) {
		mkdir(in_the_way.c_str(), 0700);
		close(open((in_the_way + "/inside").c_str(), O_WRONLY | O_CREAT, 0600));
		return 0;
	};
	log.text().clear();
	EXPECT_EQ(vorn_update_file(taken.c_str(), nullptr, save_lines, &s), VORN_ERR_IO);
	vorn::detail::update_file_fsync_hook = saved;
	EXPECT_NE(log.text().find("Take manually care for '" + taken), std::string::npos) << log.text();
	auto names = store_dir_names();
	ASSERT_EQ(names.size(), 2u);
	EXPECT_EQ(names[1].rfind("taken", 0), 0u);
	EXPECT_EQ(vorn::test::temp_dir::read(store_dir + "/" + names[1]), "x\n");
}

TEST_F(UpdateFile, AllocationFailures)
{
	dir.write("store/hsts", "a\nb\n");
	vorn::test::torture([&](const vorn::test::torture_run &run) {
		line_store s;
		s.entries = {"c"};
		int rc = vorn_update_file(store.c_str(), load_lines, save_lines, &s);
		if (!run.failed() || rc == 0) { // a failed shrink of a name changes nothing
			EXPECT_EQ(rc, 0);
			EXPECT_EQ(vorn::test::temp_dir::read(store), "a\nb\nc\n");
		} else {
			// Our own names, or the loader's line buffer (the loader's failure).
			EXPECT_TRUE(rc == VORN_ERR_NO_MEMORY || rc == VORN_ERR_GENERAL) << rc;
			EXPECT_EQ(vorn::test::temp_dir::read(store), "a\nb\n");
		}
		EXPECT_EQ(store_dir_names(), std::vector<std::string>{"hsts"}) << "no temporary file left";
		dir.write("store/hsts", "a\nb\n");
	});
}

TEST_F(UpdateFile, LockFileRefusals)
{
	line_store s;
	s.entries = {"x"};
	std::string target = dir.write("target", "not yours\n");

	struct Case {
		const char *what;
		void (*plant)(const std::string &lock, const std::string &target);
	};
	const Case cases[] = {
		{"symlink", [](const std::string &l, const std::string &t) { ASSERT_EQ(symlink(t.c_str(), l.c_str()), 0); }},
		{"dangling symlink",
			[](const std::string &l, const std::string &t) { ASSERT_EQ(symlink((t + ".new").c_str(), l.c_str()), 0); }},
		{"foreign owner",
			[](const std::string &l, const std::string &) {
				int fd = open(l.c_str(), O_WRONLY | O_CREAT, 0600);
				ASSERT_GE(fd, 0);
				close(fd);
				ASSERT_EQ(chown(l.c_str(), getuid() + 4242, getgid() + 4242), 0);
			}},
		{"fifo", [](const std::string &l, const std::string &) { ASSERT_EQ(mkfifo(l.c_str(), 0600), 0); }},
		{"directory", [](const std::string &l, const std::string &) { ASSERT_EQ(mkdir(l.c_str(), 0700), 0); }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		if (!std::strcmp(c.what, "foreign owner") && geteuid() != 0)
			continue; // only root can give a file away
		c.plant(lock, target);
		error_capture log;
		EXPECT_EQ(vorn_update_file(store.c_str(), load_lines, save_lines, &s), VORN_ERR_OPEN_FILE);
		EXPECT_NE(log.text().find(lock), std::string::npos) << log.text();
		EXPECT_EQ(vorn::test::temp_dir::read(target), "not yours\n");
		struct stat st;
		EXPECT_NE(stat((target + ".new").c_str(), &st), 0) << "nothing created through the link";
		EXPECT_TRUE(store_dir_names().empty()) << "nothing written without the lock";
		if (remove(lock.c_str()) != 0)
			rmdir(lock.c_str());
	}
}

TEST_F(UpdateFile, LockFilePlace)
{
	line_store s;
	const std::string name = "hsts_lck_" + std::to_string(getuid());

	// TMPDIR unset, TMP set: TMP's directory.
	std::string tmp_dir = dir.path() + "/tmp-var";
	mkdir(tmp_dir.c_str(), 0700);
	unsetenv("TMPDIR");
	setenv("TMP", tmp_dir.c_str(), 1);
	ASSERT_EQ(vorn_update_file(store.c_str(), nullptr, nullptr, &s), 0);
	EXPECT_EQ(list_dir(tmp_dir), std::vector<std::string>{name});

	// The first variable that is set wins, even over later non-empty ones; an
	// empty one means the current directory.
	std::string cwd_dir = dir.path() + "/cwd";
	mkdir(cwd_dir.c_str(), 0700);
	char old_cwd[PATH_MAX];
	ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
	ASSERT_EQ(chdir(cwd_dir.c_str()), 0);
	setenv("TMPDIR", "", 1);
	int rc = vorn_update_file(store.c_str(), nullptr, nullptr, &s);
	ASSERT_EQ(chdir(old_cwd), 0);
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(list_dir(cwd_dir), std::vector<std::string>{name});

	// None set: /tmp. A unique base name keeps parallel runs apart.
	unsetenv("TMPDIR");
	unsetenv("TMP");
	std::string base = "vorn-update-test-" + std::to_string(getpid());
	std::string fname = store_dir + "/" + base;
	ASSERT_EQ(vorn_update_file(fname.c_str(), nullptr, nullptr, &s), 0);
	std::string in_tmp = "/tmp/" + base + "_lck_" + std::to_string(getuid());
	struct stat st;
	EXPECT_EQ(lstat(in_tmp.c_str(), &st), 0);
	remove(in_tmp.c_str());
}

} // namespace
