// The progress bar as a user sees it: examples/progress runs in a tmux pane of 100
// by 20, at the top of the screen and below a screen full of output, and the pane's
// text is compared line by line.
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

// One run of examples/progress in a fresh tmux pane of 100 by 20 after `before`
// lines of other output; the pane's text, one entry per row, trailing blanks cut.
std::vector<std::string> pane_after(const std::string &example, int before)
{
	vorn::test::temp_dir dir;
	// A private server on its own socket, stopped by its pid.
	std::string tmux = "env -u TMUX TERM=xterm tmux -f /dev/null -S " + dir.file("sock");
	std::string script = dir.write("pane.sh",
		"i=0; while [ $i -lt " + std::to_string(before) + " ]; do echo \"line $i\"; i=$((i+1)); done\n"
		"'" + example + "'\n"
		"env -u TMUX tmux -S '" + dir.file("sock") + "' wait-for -S done\n"
		"exec cat\n");
	EXPECT_EQ(system((tmux + " new-session -d -x 100 -y 20 -s bar 'sh " + script + "'").c_str()), 0);
	std::string pid_text = run(tmux + " display-message -p -t bar '#{pid}'");
	pid_t server = static_cast<pid_t>(atol(pid_text.c_str()));
	// Bounded wait for the example to finish.
	int waited = system(("timeout 30 " + tmux + " wait-for done").c_str());
	std::string screen = run(tmux + " capture-pane -p -t bar");
	if (server > 0)
		kill(server, SIGTERM);
	EXPECT_EQ(waited, 0) << screen;

	std::vector<std::string> rows;
	for (size_t pos = 0; pos < screen.size();) {
		size_t end = screen.find('\n', pos);
		if (end == std::string::npos)
			end = screen.size();
		std::string line = screen.substr(pos, end - pos);
		while (!line.empty() && line.back() == ' ')
			line.pop_back();
		rows.push_back(line);
		pos = end + 1;
	}
	return rows;
}

TEST(BarTerminal, LinesAboveTheDisplayStayInTmux)
{
	if (system("command -v tmux >/dev/null 2>&1") != 0) {
		if (getenv("CI"))
			FAIL() << "tmux is missing (Debian package tmux)";
		GTEST_SKIP() << "tmux is missing (Debian package tmux)";
	}
	std::string example = example_path();
	struct stat st;
	ASSERT_EQ(stat(example.c_str(), &st), 0) << example;

	// The three lines the example writes, in order, then its three slots.
	const std::vector<std::string> display = {
		"3 downloads started",
		"index.html saved",
		"stream: size unknown",
		"index.html           100% [" + std::string(49, '=') + ">]    1.95K    --.-KB/s",
		"big.iso               25% [" + std::string(11, '=') + ">" + std::string(38, ' ') + "]  976.56K    --.-KB/s",
		"stream                 0% [   <=>" + std::string(44, ' ') + "]    4.88K    --.-KB/s",
	};
	struct Case {
		const char *where;
		int before; // lines of output ahead of the display
	};
	static const Case cases[] = {
		{"display at the top of a fresh screen", 0},
		{"display at the bottom of a full screen", 30},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.where);
		std::vector<std::string> want;
		for (int i = 0; i < c.before; i++)
			want.push_back("line " + std::to_string(i));
		want.insert(want.end(), display.begin(), display.end());
		want.push_back(""); // the cursor's row below the display
		// What stays on a screen of 20 rows: the last 20, padded with empty rows.
		if (want.size() > 20)
			want.erase(want.begin(), want.end() - 20);
		want.resize(20);
		EXPECT_EQ(pane_after(example, c.before), want);
	}
}

} // namespace
