// The progress bar as a user sees it: examples/progress runs in a tmux pane of 80
// by 24 below some output, and the pane's text is compared line by line.
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Collects the command's standard output until end of file. A failed popen gives an empty string,
// and the exit status is dropped.
std::string run(const std::string &command)
{
	std::string out;
	FILE *p = popen(command.c_str(), "r");
	if (!p)
		return out;
	char chunk[4096];
	size_t n;
	while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
		out.append(chunk, n);
	pclose(p);
	return out;
}

std::string example_path()
{
	char self[PATH_MAX];
	// readlink adds no terminating null, so the string is built from the returned length.
	ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	if (n <= 0)
		return "";
	std::string path(self, static_cast<size_t>(n));
	// The test is build/tests/<name>; the examples are in build/.
	path = path.substr(0, path.rfind('/'));
	return path.substr(0, path.rfind('/')) + "/progress";
}

TEST(BarTerminal, WhatTheUserSeesInTmux)
{
	if (system("command -v tmux >/dev/null 2>&1") != 0) {
		if (getenv("CI"))
			FAIL() << "tmux is missing (Debian package tmux)";
		GTEST_SKIP() << "tmux is missing (Debian package tmux)";
	}
	std::string example = example_path();
	struct stat st;
	ASSERT_EQ(stat(example.c_str(), &st), 0) << example;

	vorn::test::temp_dir dir;
	// A private socket and an empty configuration keep the user's own tmux server and settings out
	// of the test.
	std::string tmux = "env -u TMUX TERM=xterm tmux -f /dev/null -S " + dir.file("sock");
	// The script signals the channel "done" once the example has exited, then cat keeps the pane
	// alive so its screen can still be captured.
	std::string script = dir.write("pane.sh",
		"i=0; while [ $i -lt 30 ]; do echo \"line $i\"; i=$((i+1)); done\n"
		"'" + example + "'\n"
		"env -u TMUX tmux -S '" + dir.file("sock") + "' wait-for -S done\n"
		"exec cat\n");
	ASSERT_EQ(system((tmux + " new-session -d -x 80 -y 24 -s bar 'sh " + script + "'").c_str()), 0);
	std::string pid_text = run(tmux + " display-message -p -t bar '#{pid}'");
	pid_t server = static_cast<pid_t>(atol(pid_text.c_str()));
	// Bounded wait for the example to finish.
	int waited = system(("timeout 30 " + tmux + " wait-for done").c_str());
	std::string screen = run(tmux + " capture-pane -p -t bar");
	// Empty output parses as 0, and kill(0, ...) would signal the test's own process group.
	if (server > 0)
		kill(server, SIGTERM);
	// Checked only after the kill, so a timeout doesn't leave the server running.
	ASSERT_EQ(waited, 0) << screen;

	std::vector<std::string> lines;
	for (size_t pos = 0; pos < screen.size();) {
		size_t end = screen.find('\n', pos);
		if (end == std::string::npos)
			end = screen.size();
		std::string line = screen.substr(pos, end - pos);
		while (!line.empty() && line.back() == ' ')
			line.pop_back();
		lines.push_back(line);
		pos = end + 1;
	}
	std::vector<std::string> want;
	for (int i = 11; i <= 29; i++)
		want.push_back("line " + std::to_string(i));
	want.push_back("index.html saved");
	want.push_back("index.html           100% [" + std::string(29, '=') + ">]    1.95K    --.-KB/s");
	// A quarter of 30 cells is 7.5, cut to 7: six '=' and the '>', then 23 spaces.
	want.push_back("big.iso               25% [======>" + std::string(23, ' ') + "]  976.56K    --.-KB/s");
	want.push_back("stream                 0% [ <=>" + std::string(26, ' ') + "]    4.88K    --.-KB/s");
	want.push_back("");
	EXPECT_EQ(lines, want) << screen;
}

} // namespace
