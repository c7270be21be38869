// Child processes: shell commands through popen, and programs with pipes to their
// standard streams, as descriptors and as streams.
#include "support/alloc_hooks.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string read_all(int fd)
{
	std::string out;
	char chunk[4096];
	ssize_t n;
	while ((n = read(fd, chunk, sizeof chunk)) > 0)
		out.append(chunk, static_cast<size_t>(n));
	return out;
}

std::string read_all(FILE *f)
{
	std::string out;
	char chunk[4096];
	size_t n;
	while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
		out.append(chunk, n);
	return out;
}

// Everything the child writes to fd, which is closed afterwards.
std::string read_and_close(int fd)
{
	std::string out = read_all(fd);
	close(fd);
	return out;
}

int exit_status(pid_t pid)
{
	int status;
	if (waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs body in a forked process (to change its descriptors freely); the exit
// status of the process is body's result.
int in_child(int (*body)())
{
	std::fflush(stdout);
	std::fflush(stderr);
	pid_t pid = fork();
	if (pid == 0)
		_exit(body());
	return exit_status(pid);
}

TEST(Popenf, ShellCommands)
{
	FILE *f = vorn_popenf("r", "echo %s %d", "hello", 42);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(read_all(f), "hello 42\n");
	EXPECT_EQ(pclose(f), 0);

	vorn::test::temp_dir dir;
	std::string path = dir.file("written");
	f = vorn_popenf("w", "cat > '%s'", path.c_str());
	ASSERT_NE(f, nullptr);
	fputs("through the pipe", f);
	EXPECT_EQ(pclose(f), 0);
	EXPECT_EQ(vorn::test::temp_dir::read(path), "through the pipe");

	// A command longer than the stack area moves to the heap.
	std::string word(3000, 'w');
	f = vorn_popenf("r", "echo %s", word.c_str());
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(read_all(f), word + "\n");
	pclose(f);

	// NULL mode or format runs nothing.
	std::string marker = dir.file("ran");
	EXPECT_EQ(vorn_popenf(nullptr, "touch '%s'", marker.c_str()), nullptr);
	EXPECT_EQ(vorn_popenf("r", nullptr), nullptr);
	struct stat st;
	EXPECT_NE(stat(marker.c_str(), &st), 0);
}

TEST(Popen3, ProgramsWithPipes)
{
	// cat: what goes in comes out.
	char *cat[] = {const_cast<char *>("cat"), nullptr};
	int in = -1, out = -1;
	pid_t pid = vorn_fd_popen3(&in, &out, nullptr, cat);
	ASSERT_GT(pid, 0);
	ASSERT_EQ(write(in, "round trip", 10), 10);
	close(in);
	EXPECT_EQ(read_and_close(out), "round trip");
	EXPECT_EQ(exit_status(pid), 0);

	struct Case {
		bool merged;
		std::string out, err;
	};
	char *sh[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
		const_cast<char *>("echo out; echo err >&2"), nullptr};
	for (const Case &c : {Case{false, "out\n", "err\n"}, Case{true, "out\nerr\n", ""}}) {
		SCOPED_TRACE(c.merged ? "merged" : "separate");
		FILE *fin = reinterpret_cast<FILE *>(1), *fout = nullptr, *ferr = reinterpret_cast<FILE *>(1);
		FILE **err_address = c.merged ? &fout : &ferr;
		pid = vorn_popen3(&fin, &fout, err_address, sh);
		ASSERT_GT(pid, 0);
		ASSERT_NE(fin, nullptr);
		ASSERT_NE(fout, nullptr);
		fclose(fin);
		EXPECT_EQ(read_all(fout), c.out);
		fclose(fout);
		if (!c.merged) {
			ASSERT_NE(ferr, nullptr);
			EXPECT_EQ(read_all(ferr), c.err);
			fclose(ferr);
		} else {
			EXPECT_EQ(ferr, reinterpret_cast<FILE *>(1)); // not an address it was given
		}
		EXPECT_EQ(exit_status(pid), 0);
	}

	// Only standard error.
	int err = -1;
	pid = vorn_fd_popen3(nullptr, nullptr, &err, sh);
	ASSERT_GT(pid, 0);
	EXPECT_EQ(read_and_close(err), "err\n");
	EXPECT_EQ(exit_status(pid), 0);
}

TEST(Popen3, MissingProgramsAndBadArguments)
{
	vorn::test::error_capture errors;
	for (const char *name : {"vorn-no-such-program", "/nonexistent/program", "", "/"}) {
		SCOPED_TRACE(name);
		char *argv[] = {const_cast<char *>(name), nullptr};
		int out = -1;
		pid_t pid = vorn_fd_popen3(nullptr, &out, nullptr, argv);
		ASSERT_GT(pid, 0);
		EXPECT_EQ(read_and_close(out), "");
		EXPECT_EQ(exit_status(pid), 1);
	}
	FILE *fin = nullptr;
	EXPECT_EQ(vorn_fd_popen3(nullptr, nullptr, nullptr, nullptr), -1);
	EXPECT_EQ(vorn_popen3(&fin, nullptr, nullptr, nullptr), -1);
	EXPECT_EQ(fin, nullptr);
	char *empty[] = {nullptr};
	EXPECT_EQ(vorn_fd_popen3(nullptr, nullptr, nullptr, empty), -1);
	EXPECT_EQ(errors.all(), "");

	// A file without "#!" that can be run is run by the shell, as a PATH search does.
	vorn::test::temp_dir dir;
	std::string script = dir.write("script", "echo from script \"$1\"\n");
	chmod(script.c_str(), 0700);
	char *argv[] = {const_cast<char *>(script.c_str()), const_cast<char *>("arg"), nullptr};
	int out = -1;
	pid_t pid = vorn_fd_popen3(nullptr, &out, nullptr, argv);
	ASSERT_GT(pid, 0);
	EXPECT_EQ(read_and_close(out), "from script arg\n");
	EXPECT_EQ(exit_status(pid), 0);
}

// With no addresses at all no pipe is made and nothing is merged: the child
// writes to the caller's own standard output and error.
TEST(Popen3, NoAddressesInheritTheStreams)
{
	EXPECT_EQ(in_child([] {
		vorn::test::temp_dir dir;
		std::string o = dir.file("o"), e = dir.file("e");
		int fo = open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		int fe = open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		dup2(fo, 1);
		dup2(fe, 2);
		close(fo);
		close(fe);
		char *sh[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
			const_cast<char *>("echo out; echo err >&2"), nullptr};
		if (exit_status(vorn_fd_popen3(nullptr, nullptr, nullptr, sh)) != 0)
			return 10;
		if (vorn::test::temp_dir::read(o) != "out\n")
			return 11;
		return vorn::test::temp_dir::read(e) == "err\n" ? 0 : 12;
	}), 0);
}

// When the caller's standard streams are closed, pipe2 hands out 0, 1 or 2: a pipe
// end that already is its target must survive into the child.
TEST(Popen3, PipeEndsAlreadyOnTheirTargets)
{
	struct Case {
		const char *what;
		int (*body)();
	};
	const Case cases[] = {
		{"input on 0", [] {
			close(0); // the input pipe becomes (0, 3)
			char *cat[] = {const_cast<char *>("cat"), nullptr};
			int in = -1, out = -1;
			pid_t pid = vorn_fd_popen3(&in, &out, nullptr, cat);
			if (pid <= 0)
				return 10;
			if (write(in, "kept", 4) != 4)
				return 11;
			close(in);
			bool ok = read_and_close(out) == "kept";
			return ok && exit_status(pid) == 0 ? 0 : 12;
		}},
		{"output on 1", [] {
			close(0);
			close(1); // the output pipe becomes (0, 1)
			char *sh[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
				const_cast<char *>("echo kept"), nullptr};
			int out = -1;
			pid_t pid = vorn_fd_popen3(nullptr, &out, nullptr, sh);
			if (pid <= 0 || out != 0)
				return 10;
			bool ok = read_all(out) == "kept\n";
			return ok && exit_status(pid) == 0 ? 0 : 12;
		}},
		{"error on 2", [] {
			close(1);
			close(2); // the error pipe becomes (1, 2)
			char *sh[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
				const_cast<char *>("echo kept >&2"), nullptr};
			int err = -1;
			pid_t pid = vorn_fd_popen3(nullptr, nullptr, &err, sh);
			if (pid <= 0 || err != 1)
				return 10;
			bool ok = read_all(err) == "kept\n";
			return ok && exit_status(pid) == 0 ? 0 : 12;
		}},
		// All three closed: the pipes become (0, 1), (2, 3) and (4, 5), so a pipe end
		// sits on a later stream's number in the child until its turn comes.
		{"all three on 0 to 2", [] {
			close(0);
			close(1);
			close(2);
			char *sh[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
				const_cast<char *>("read x; echo \"out $x\"; echo \"err $x\" >&2"), nullptr};
			for (bool merged : {false, true}) {
				int in = -1, out = -1, err = -1;
				pid_t pid = vorn_fd_popen3(&in, &out, merged ? &out : &err, sh);
				if (pid <= 0)
					return 10;
				if (write(in, "x\n", 2) != 2)
					return 11;
				close(in);
				std::string o = read_and_close(out), e = merged ? "" : read_and_close(err);
				if (exit_status(pid) != 0)
					return 12;
				if (merged ? o != "out x\nerr x\n" : o != "out x\n" || e != "err x\n")
					return 13;
			}
			return 0;
		}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(in_child(c.body), 0);
	}
}

// "pipe:[inode]", as /proc shows a pipe descriptor.
std::string pipe_name(int fd)
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		return "?";
	return "pipe:[" + std::to_string(st.st_ino) + "]";
}

TEST(Popen3, NoPipeLeaksIntoASecondChild)
{
	// The first child stays running with its pipes open in this process.
	char *cat[] = {const_cast<char *>("cat"), nullptr};
	int in1 = -1, out1 = -1;
	pid_t first = vorn_fd_popen3(&in1, &out1, nullptr, cat);
	ASSERT_GT(first, 0);
	std::string first_pipes[] = {pipe_name(in1), pipe_name(out1)};

	char *list[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
		const_cast<char *>("for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink $f)\"; done"), nullptr};
	int out2 = -1;
	pid_t second = vorn_fd_popen3(nullptr, &out2, nullptr, list);
	ASSERT_GT(second, 0);
	std::string second_pipe = pipe_name(out2);
	std::string fds = read_and_close(out2);
	EXPECT_EQ(exit_status(second), 0);
	for (const auto &p : first_pipes)
		EXPECT_EQ(fds.find(p), std::string::npos) << p << " leaked:\n" << fds;
	// The second child's own output pipe is its descriptor 1, once.
	EXPECT_NE(fds.find("1 " + second_pipe + "\n"), std::string::npos) << fds;
	EXPECT_EQ(fds.find(second_pipe), fds.rfind(second_pipe)) << fds;

	close(in1);
	EXPECT_EQ(read_and_close(out1), "");
	EXPECT_EQ(exit_status(first), 0);
}

TEST(Popen3, NoDescriptorsForPipes)
{
	EXPECT_EQ(in_child([] {
		vorn::test::error_capture errors;
		struct rlimit rl = {16, 16};
		if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
			return 10;
		// Fill the table but for one slot: no pipe fits.
		while (open("/dev/null", O_RDONLY) >= 0) {
		}
		close(15);
		char *cat[] = {const_cast<char *>("cat"), nullptr};
		int in = -1, out = -1, err = -1;
		if (vorn_fd_popen3(&in, nullptr, nullptr, cat) != -1)
			return 11;
		if (errors.all() != "Failed to create pipe for STDIN on cat\n")
			return 12;
		errors.clear();
		if (vorn_fd_popen3(nullptr, &out, nullptr, cat) != -1 || errors.all() != "Failed to create pipe for STDOUT on cat\n")
			return 13;
		errors.clear();
		if (vorn_fd_popen3(nullptr, nullptr, &err, cat) != -1 || errors.all() != "Failed to create pipe for STDERR on cat\n")
			return 14;
		return in == -1 && out == -1 && err == -1 ? 0 : 15;
	}), 0);
}

TEST(Popen3, NoMemoryStartsNothing)
{
	// Each allocation of the start failing in turn: -1, no child, no descriptor.
	char *cat[] = {const_cast<char *>("cat"), const_cast<char *>("-u"), nullptr};
	vorn::test::torture([&](const vorn::test::torture_run &run) {
		int in = -1, out = -1;
		pid_t pid = vorn_fd_popen3(&in, &out, nullptr, cat);
		// Some allocations of the formatter may fail without failing it.
		if (pid == -1) {
			EXPECT_TRUE(run.failed());
			EXPECT_EQ(in, -1);
			EXPECT_EQ(out, -1);
			return;
		}
		ASSERT_GT(pid, 0);
		close(in);
		EXPECT_EQ(read_and_close(out), "");
		EXPECT_EQ(exit_status(pid), 0);
	});
	// A command that needs the heap and cannot have it is not run cut short.
	vorn::test::temp_dir dir;
	std::string marker = dir.file("ran");
	std::string padding(2000, ' ');
	{
		vorn::test::alloc_hooks hooks;
		hooks.fail_from(1);
		EXPECT_EQ(vorn_popenf("r", "touch '%s'%s", marker.c_str(), padding.c_str()), nullptr);
	}
	struct stat st;
	EXPECT_NE(stat(marker.c_str(), &st), 0);
}

} // namespace
