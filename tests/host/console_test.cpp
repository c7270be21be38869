// The console reset: "\x1b[m" on a terminal, nothing but a flush elsewhere, once
// per registration at exit.
#include "support/pty_stdout.h"
#include "support/temp_dir.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(Console, ResetOnATerminal)
{
	vorn::test::pty_stdout term(80, 24);
	ASSERT_TRUE(term.ok());
	std::printf("text");
	EXPECT_EQ(vorn_console_deinit(), 0);
	EXPECT_EQ(term.take(), "text\x1b[m");
	vorn_console_set_fg_color(3);
	vorn_console_reset_fg_color();
	EXPECT_EQ(term.take(), "");

	// Each registration resets once more when the process ends.
	std::fflush(stdout);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		vorn_console_init();
		vorn_console_init();
		std::printf("child");
		std::exit(0);
	}
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_EQ(status, 0);
	EXPECT_EQ(term.take(), "child\x1b[m\x1b[m");
}

TEST(Console, NoSequenceIntoAFile)
{
	vorn::test::temp_dir dir;
	std::string path = dir.file("out");
	std::fflush(stdout);
	int saved = dup(STDOUT_FILENO);
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	ASSERT_GE(fd, 0);
	dup2(fd, STDOUT_FILENO);
	close(fd);
	std::printf("buffered");
	vorn_console_deinit();
	// The flush happened: the text is in the file before stdout is switched back.
	std::string written = vorn::test::temp_dir::read(path);
	dup2(saved, STDOUT_FILENO);
	close(saved);
	EXPECT_EQ(written, "buffered");
}

} // namespace
