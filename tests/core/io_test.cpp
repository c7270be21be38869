// The line reader (refills, growth, last lines, CRLF, interleaved readers, read
// errors, EINTR), readiness waits, whole-file reading and truncation.
#include "support/log_capture.h"
#include "support/alloc_hooks.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using vorn::test::error_capture;

// One input read to its end through either reader; the buffer is released after.
class line_source {
public:
	// Just one handle is opened; the other keeps its default, null or -1, and the destructor tells
	// by that what it has to close.
	line_source(const std::string &path, bool stream) : stream_(stream)
	{
		if (stream)
			fp_ = fopen(path.c_str(), "rb");
		else
			fd_ = open(path.c_str(), O_RDONLY);
	}
	~line_source()
	{
		if (fp_)
			fclose(fp_);
		// Descriptor 0 is a valid one, so the test is against -1 and not against zero.
		if (fd_ >= 0)
			close(fd_);
		vorn_free(buf_);
	}
	// Gives the length of the line now in buf_, or a negative value at the end or on an error. The
	// reader gets the addresses of buf_ and size_ and may replace both, so a pointer into the
	// buffer must not be kept across calls.
	ssize_t next()
	{
		return stream_ ? vorn_getline(&buf_, &size_, fp_) : vorn_fdgetline(&buf_, &size_, fd_);
	}
	// Takes the length from next() instead of searching for a terminator, so NUL bytes inside a
	// line survive. The length must not be negative: the cast would turn -1 into a huge size. Copy
	// the line before the next call reuses the buffer.
	std::string line(ssize_t len) const { return std::string(buf_, static_cast<size_t>(len)); }
	std::vector<std::string> all()
	{
		std::vector<std::string> lines;
		// An empty line has length 0 and keeps the loop going. Any negative result ends it, so
		// all() cannot tell an error from the end; tests of errors call next() themselves.
		for (ssize_t n; (n = next()) >= 0;)
			lines.push_back(line(n));
		return lines;
	}
	// Null and zero make the reader allocate its first buffer. Both fields are public because the
	// tests look at the size and at the text left after the end.
	char *buf_ = nullptr;
	size_t size_ = 0;

private:
	bool stream_;
	FILE *fp_ = nullptr;
	int fd_ = -1;
};

// The expected result, worked out in memory without the reader. "a\n\nb" gives "a", "" and "b",
// while "a\n" gives "a" alone: a final newline ends a line and does not start an empty one.
std::vector<std::string> split(const std::string &text)
{
	std::vector<std::string> lines;
	size_t pos = 0;
	while (pos < text.size()) {
		size_t nl = text.find('\n', pos);
		if (nl == std::string::npos) {
			lines.push_back(text.substr(pos));
			break;
		}
		lines.push_back(text.substr(pos, nl - pos));
		// After a newline in the last position pos equals the size, so the loop ends without
		// adding an empty line.
		pos = nl + 1;
	}
	return lines;
}

// The parameter picks the reader: true goes through a FILE, false through a descriptor. Each
// TEST_P body therefore has to hold for both.
class Getline : public ::testing::TestWithParam<bool> {
protected:
	vorn::test::temp_dir dir;
};

TEST_P(Getline, SmallInputs)
{
	struct Case {
		std::string text;
		std::vector<std::string> lines;
	};
	// The NUL case needs explicit lengths, since a string built from a plain literal would stop at
	// the NUL: 3 + 1 + 6 bytes make the first line of 10, and with two newlines and "next" the
	// input has 16.
	const Case cases[] = {
		{"", {}},
		{"a\n\nb", {"a", "", "b"}},
		{"x\r\n", {"x\r"}},                        // the carriage return stays
		{"last line without newline", {"last line without newline"}},
		{"\n", {""}},
		{std::string("nul\0inside\nnext\n", 16), {std::string("nul\0inside", 10), "next"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		line_source src(dir.write("in", c.text), GetParam());
		EXPECT_EQ(src.all(), c.lines);
		// The first buffer has its full size even for an empty input.
		EXPECT_EQ(src.size_, 10240u);
		EXPECT_STREQ(src.buf_, "") << "end of input leaves an empty text";
		EXPECT_EQ(src.next(), -1) << "and stays at the end";
	}
}

TEST_P(Getline, AcrossRefills)
{
	// Lines of many lengths, so that lines straddle every refill of the 10231-byte
	// data area.
	std::string text;
	// 37 and 211 share no factor, so any 211 consecutive lines take each length from 0 to 210
	// once: 0, 37, 74, 111, 148, 185, 11 and so on. That makes about 530,000 bytes, some fifty
	// refills. The changing letter shows up pieces joined from the wrong lines.
	for (int i = 0; i < 5000; i++)
		text += std::string(static_cast<size_t>(i * 37 % 211), static_cast<char>('a' + i % 26)) + "\n";
	text += "tail";
	line_source src(dir.write("in", text), GetParam());
	EXPECT_EQ(src.all(), split(text));
	EXPECT_EQ(src.size_, 10240u) << "no line needed a bigger buffer";
}

TEST_P(Getline, LinesLongerThanTheBuffer)
{
	// The short line between the two long ones shows that bytes read past a long line are kept,
	// and that nothing of the long line stays in the next result.
	std::string text = std::string(20000, 'x') + "\nshort\n" + std::string(100000, 'y') + "\nend";
	line_source src(dir.write("in", text), GetParam());
	ssize_t n = src.next();
	// Fatal, because line() must not see a negative length.
	ASSERT_EQ(n, 20000);
	EXPECT_EQ(src.line(n), std::string(20000, 'x'));
	// Twice 10240 is 20480, which is enough for 20000 bytes. Only the stream reader is held to
	// this exact size.
	if (GetParam()) {
		EXPECT_EQ(src.size_, 20480u) << "one doubling for a 20000-byte line from a stream";
	}
	n = src.next();
	ASSERT_EQ(n, 5);
	EXPECT_EQ(src.line(n), "short");
	n = src.next();
	ASSERT_EQ(n, 100000);
	EXPECT_EQ(src.line(n), std::string(100000, 'y'));
	n = src.next();
	ASSERT_EQ(n, 3);
	EXPECT_EQ(src.line(n), "end");
	EXPECT_EQ(src.next(), -1);
}

TEST_P(Getline, InterleavedReaders)
{
	std::string a, b;
	for (int i = 0; i < 3000; i++) {
		a += "a" + std::to_string(i) + "\n";
		b += "bb" + std::to_string(i * 7) + "\n";
	}
	// The inputs have 16,890 and 22,411 bytes, so each reader has to refill its 10240-byte buffer
	// at least once while the other is in mid-file. Unread bytes kept anywhere but with their own
	// reader would get mixed up here.
	line_source ra(dir.write("a", a), GetParam()), rb(dir.write("b", b), GetParam());
	std::vector<std::string> got_a, got_b;
	for (;;) {
		ssize_t na = ra.next();
		if (na >= 0)
			got_a.push_back(ra.line(na));
		ssize_t nb = rb.next();
		if (nb >= 0)
			got_b.push_back(rb.line(nb));
		// Both must end in the same turn. A reader that ended early would be asked again while the
		// other goes on, and its missing lines would show in the comparisons below.
		if (na < 0 && nb < 0)
			break;
	}
	EXPECT_EQ(got_a, split(a));
	EXPECT_EQ(got_b, split(b));
}

TEST_P(Getline, ReadErrorIsAnError)
{
	error_capture log;
	// Reading a directory fails with EISDIR.
	line_source src(dir.path(), GetParam());
	// Opening a directory for reading succeeds, so the failure comes from the first read and not
	// from the constructor.
	EXPECT_EQ(src.next(), VORN_ERR_IO);
	EXPECT_NE(log.text().find("getline_internal: Failed to read, error"), std::string::npos) << log.text();
}

TEST_P(Getline, AllocationFailures)
{
	// 15000 bytes do not fit the first buffer of 10240, so the line needs a growth as well as the
	// first allocation, and either can fail.
	std::string path = dir.write("in", std::string(15000, 'z') + "\nb\n");
	vorn::test::torture([&](const vorn::test::torture_run &run) {
		// Made inside the lambda, so that each run starts at the beginning of the file with no
		// buffer, and releases both before the next run.
		line_source src(path, GetParam());
		ssize_t n = src.next();
		if (run.failed()) {
			EXPECT_EQ(n, VORN_ERR_NO_MEMORY);
		} else {
			EXPECT_EQ(n, 15000);
			EXPECT_EQ(src.next(), 1);
			EXPECT_EQ(src.next(), -1);
		}
	});
}

INSTANTIATE_TEST_SUITE_P(StreamAndDescriptor, Getline, ::testing::Bool(),
	[](const ::testing::TestParamInfo<bool> &info) { return info.param ? "stream" : "fd"; });

// A plain TEST that runs once. The parameterised suite is registered with the prefix
// StreamAndDescriptor/, so the common name does not mix two fixtures in one suite.
TEST(Getline, NullArguments)
{
	char *buf = nullptr;
	size_t size = 0;
	// Standard input only serves as a valid source. The null checks have to answer before anything
	// is read, or the test could wait for input.
	EXPECT_EQ(vorn_getline(nullptr, &size, stdin), VORN_ERR_INVALID_VALUE);
	EXPECT_EQ(vorn_getline(&buf, nullptr, stdin), VORN_ERR_INVALID_VALUE);
	EXPECT_EQ(vorn_fdgetline(nullptr, &size, 0), VORN_ERR_INVALID_VALUE);
}

TEST(Getline, NonBlockingDescriptor)
{
	int fds[2];
	// With O_NONBLOCK a read from the empty pipe fails with EAGAIN instead of waiting. The write
	// end stays open, so no read here meets a real end of input.
	ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
	error_capture log;
	char *buf = nullptr;
	size_t size = 0;
	EXPECT_EQ(vorn_fdgetline(&buf, &size, fds[0]), -1) << "no data yet";
	ASSERT_EQ(write(fds[1], "one\npart", 8), 8);
	// One read can take all 8 bytes; the 4 after the newline have to wait for the next call. That
	// call finds no more data and hands them out as they are, so a length alone does not tell a
	// finished line from a partial one.
	EXPECT_EQ(vorn_fdgetline(&buf, &size, fds[0]), 3);
	EXPECT_STREQ(buf, "one");
	EXPECT_EQ(vorn_fdgetline(&buf, &size, fds[0]), 4) << "the partial line collected so far";
	EXPECT_STREQ(buf, "part");
	EXPECT_EQ(log.text(), "");
	vorn_free(buf);
	close(fds[0]);
	close(fds[1]);
}

TEST(Getline, NonBlockingStream)
{
	// A stream without data ends the input quietly, and reads again once data come.
	int fds[2];
	ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
	FILE *fp = fdopen(fds[0], "r");
	ASSERT_NE(fp, nullptr);
	error_capture log;
	char *buf = nullptr;
	size_t size = 0;
	EXPECT_EQ(vorn_getline(&buf, &size, fp), -1);
	ASSERT_EQ(write(fds[1], "one\n", 4), 4);
	// The failed attempt on the empty pipe must not stick to the stream: the same stream, buffer
	// and size are used again.
	EXPECT_EQ(vorn_getline(&buf, &size, fp), 3);
	EXPECT_STREQ(buf, "one");
	EXPECT_EQ(log.text(), "");
	vorn_free(buf);
	// This closes fds[0] too, which the stream owns since fdopen.
	fclose(fp);
	close(fds[1]);
}

// A complete line waiting on a pipe or a socket whose writer stays open comes
// back at once: the reader must not wait for a whole block or the end of input.
TEST(Getline, LineWaitingOnAPipeOrSocketComesBack)
{
	for (bool socket : {false, true}) {
		SCOPED_TRACE(socket ? "socket" : "pipe");
		int fds[2];
		if (socket)
			ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
		else
			ASSERT_EQ(pipe(fds), 0);
		FILE *fp = fdopen(fds[0], "r");
		ASSERT_NE(fp, nullptr);
		ASSERT_EQ(write(fds[1], "first\nsec", 9), 9);
		char *buf = nullptr;
		size_t size = 0;
		// The read may block, so it runs in its own thread. It works on buf, size and fp by
		// reference; leave them alone until get() has returned.
		auto reader = std::async(std::launch::async, [&] { return vorn_getline(&buf, &size, fp); });
		bool returned = reader.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
		if (!returned)
			close(fds[1]); // ends the read that waits for more, so the test ends
		ssize_t n = reader.get();
		EXPECT_TRUE(returned) << "the waiting line was not returned";
		EXPECT_EQ(n, 5);
		EXPECT_STREQ(buf, "first");
		// Otherwise the write end is already closed and there is nothing left to write to.
		if (returned) {
			// The rest of a line is joined once it comes; the end still ends it.
			ASSERT_EQ(write(fds[1], "ond\nthird", 9), 9);
			// The "sec" held since the first call and the new "ond" make one line of 6 bytes.
			EXPECT_EQ(vorn_getline(&buf, &size, fp), 6);
			EXPECT_STREQ(buf, "second");
			// "third" has no newline, so only the end of input can complete it. With the write end
			// open the next call would wait.
			close(fds[1]);
			EXPECT_EQ(vorn_getline(&buf, &size, fp), 5);
			EXPECT_STREQ(buf, "third");
			EXPECT_EQ(vorn_getline(&buf, &size, fp), -1);
		}
		vorn_free(buf);
		fclose(fp);
	}
}

// A stream whose reads are scripted: each entry is one read's bytes, or nullptr
// for a failing read.
struct scripted_reads {
	std::vector<const char *> reads;
	size_t next = 0;
};

ssize_t scripted_read(void *cookie, char *dst, size_t max)
{
	auto *s = static_cast<scripted_reads *>(cookie);
	// A script that has run out returns 0, which stdio takes as the end of the file.
	if (s->next == s->reads.size())
		return 0;
	const char *piece = s->reads[s->next++];
	if (!piece) {
		errno = EIO;
		return -1;
	}
	// strlen limits a piece to text without NUL bytes, and an empty piece would look like the end.
	// A piece longer than max loses its rest, since the index has already moved on.
	size_t n = std::min(std::strlen(piece), max);
	std::memcpy(dst, piece, n);
	return static_cast<ssize_t>(n);
}

TEST(Getline, StreamErrorAfterSomeBytes)
{
	// The bytes before the failed read come out; what follows the gap never joins
	// them, and the failure is reported.
	scripted_reads script{{"one\ntw", nullptr, "o\nthree\n"}};
	// The stream keeps only the address of script, so script has to outlive it. The null entries
	// leave out writing, seeking and closing.
	FILE *fp = fopencookie(&script, "r", {scripted_read, nullptr, nullptr, nullptr});
	ASSERT_NE(fp, nullptr);
	error_capture log;
	char *buf = nullptr;
	size_t size = 0;
	EXPECT_EQ(vorn_getline(&buf, &size, fp), 3);
	EXPECT_STREQ(buf, "one");
	// "tw" is already in hand when the scripted failure comes. The result is the error, neither a
	// 2-byte line nor "two" joined across the gap.
	EXPECT_EQ(vorn_getline(&buf, &size, fp), VORN_ERR_IO);
	EXPECT_NE(log.text().find("getline_internal: Failed to read, error"), std::string::npos) << log.text();
	vorn_free(buf);
	fclose(fp);
}

// A signal handler gets no context argument, so the descriptor is passed through this global. It
// has to be set before the timer starts.
int eintr_notify_fd = -1;
void on_alarm(int)
{
	(void)!write(eintr_notify_fd, "x", 1);
}

TEST(Getline, InterruptedReadIsRetried)
{
	// A child writes the line only after our blocking read was hit by a signal.
	int data[2], notify[2];
	ASSERT_EQ(pipe(data), 0);
	ASSERT_EQ(pipe(notify), 0);
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		char c;
		close(data[0]);
		// Blocks until the handler in the parent has written its byte, which puts the data after
		// the signal.
		if (read(notify[0], &c, 1) == 1)
			(void)!write(data[1], "late\n", 5);
		// _exit leaves the child at once, without running the remaining tests or flushing stdio
		// buffers copied from the parent.
		_exit(0);
	}
	// With the parent's copy closed, a child that dies early gives an end of input instead of a
	// read that never returns.
	close(data[1]);
	close(notify[0]);
	eintr_notify_fd = notify[1];
	struct sigaction sa = {}, old;
	sa.sa_handler = on_alarm; // no SA_RESTART: read(2) returns EINTR
	sigaction(SIGALRM, &sa, &old);
	struct itimerval timer = {};
	// One shot after 0.1 seconds, since it_interval stays zero. The delay gives the parent time to
	// enter the blocking read.
	timer.it_value.tv_usec = 100000;
	setitimer(ITIMER_REAL, &timer, nullptr);

	char *buf = nullptr;
	size_t size = 0;
	EXPECT_EQ(vorn_fdgetline(&buf, &size, data[0]), 4);
	EXPECT_STREQ(buf, "late");
	sigaction(SIGALRM, &old, nullptr);
	vorn_free(buf);
	close(data[0]);
	close(notify[1]);
	int status;
	EXPECT_EQ(waitpid(child, &status, 0), child);
}

TEST(Ready, Waits)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	EXPECT_EQ(vorn_ready_2_transfer(sv[0], 0, VORN_IO_READABLE), 0) << "idle: timeout at once";
	EXPECT_EQ(vorn_ready_2_read(sv[0], 0), 0);
	EXPECT_EQ(vorn_ready_2_transfer(sv[0], 0, VORN_IO_WRITABLE), VORN_IO_WRITABLE);
	EXPECT_EQ(vorn_ready_2_write(sv[0], 0), 1);
	ASSERT_EQ(write(sv[1], "x", 1), 1);
	// The transfer call returns the ready conditions as a mask, here both bits and so 3. The read
	// and write calls answer just 1 or 0.
	EXPECT_EQ(vorn_ready_2_transfer(sv[0], 1000, VORN_IO_READABLE | VORN_IO_WRITABLE), 3);
	EXPECT_EQ(vorn_ready_2_read(sv[0], 1000), 1);
	close(sv[0]);
	close(sv[1]);

	// A pipe's write end never reads; with its reader gone it reports only an error
	// condition, which is no readiness.
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	close(fds[0]);
	EXPECT_EQ(vorn_ready_2_transfer(fds[1], 1000, VORN_IO_READABLE), 0);
	EXPECT_EQ(vorn_ready_2_read(fds[1], 1000), 0);
	close(fds[1]);
	EXPECT_EQ(vorn_ready_2_transfer(-1, 0, VORN_IO_READABLE), 0) << "a negative fd is ignored by poll";
}

TEST(ReadFile, WholeFiles)
{
	vorn::test::temp_dir dir;
	std::string content(70000, 'q');
	// A zero byte inside the data shows that the size comes from the bytes read and not from a
	// search for the terminator, which is checked separately at data[size].
	content[123] = 0;
	std::string path = dir.write("f", content);
	size_t size = 0;
	char *data = vorn_read_file(path.c_str(), &size);
	ASSERT_NE(data, nullptr);
	EXPECT_EQ(std::string(data, size), content);
	EXPECT_EQ(data[size], 0);
	vorn_free(data);

	data = vorn_read_file(dir.write("empty", "").c_str(), &size);
	// An empty file gives a buffer and size 0; null is kept for failures.
	ASSERT_NE(data, nullptr);
	EXPECT_EQ(size, 0u);
	vorn_free(data);
	EXPECT_EQ(vorn_read_file(nullptr, &size), nullptr);

	error_capture log;
	EXPECT_EQ(vorn_read_file(dir.file("missing").c_str(), &size), nullptr);
	EXPECT_EQ(log.text(), "Failed to open " + dir.file("missing") + "\n");
	// The captured text grows from call to call, so it is emptied before the next message is
	// checked.
	log.text().clear();
	EXPECT_EQ(vorn_read_file(dir.path().c_str(), &size), nullptr) << "a read error is not a short file";
	EXPECT_NE(log.text().find("Failed to read"), std::string::npos);
}

TEST(ReadFile, SizeChangedWhileReading)
{
	// sysfs reports 4096 bytes for its small attribute files and then gives fewer:
	// the same as a file that shrank between fstat and reading.
	const char *path = "/sys/devices/system/cpu/online";
	struct stat st;
	// The file depends on the kernel and the page size, so the test skips itself where the premise
	// does not hold.
	if (stat(path, &st) != 0 || st.st_size != 4096)
		GTEST_SKIP() << path << " is not a 4096-byte sysfs file here";
	std::string want = vorn::test::temp_dir::read(path);
	ASSERT_FALSE(want.empty());
	error_capture log;
	size_t size = 0;
	char *data = vorn_read_file(path, &size);
	ASSERT_NE(data, nullptr);
	EXPECT_EQ(std::string(data, size), want);
	vorn_free(data);
	// The shorter content is still returned as a success; the mismatch is only reported on the
	// error channel.
	EXPECT_EQ(log.text(), std::string("WARNING: Size of ") + path + " changed from 4096 to " +
		std::to_string(want.size()) + " while reading. This may lead to unwanted results !\n");
}

TEST(ReadFile, StandardInput)
{
	vorn::test::temp_dir dir;
	std::string content;
	for (int i = 0; i < 3000; i++)
		content += "stdin line " + std::to_string(i) + "\n";
	int fd = open(dir.write("in", content).c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	// Keeps the real standard input so that it can be put back.
	int saved = dup(0);
	dup2(fd, 0);
	close(fd);
	size_t size = 0;
	char *data = vorn_read_file("-", &size);
	// Restored before the checks, because a failed ASSERT leaves the function and later tests
	// would inherit the redirected input.
	dup2(saved, 0);
	close(saved);
	ASSERT_NE(data, nullptr);
	EXPECT_EQ(std::string(data, size), content);
	vorn_free(data);
}

TEST(ReadFile, StandardInputAllocationFailures)
{
	vorn::test::temp_dir dir;
	std::string content(10000, 's'); // more than the first 4096-byte capacity
	std::string path = dir.write("in", content);
	int saved = dup(0);
	vorn::test::torture([&](const vorn::test::torture_run &run) {
		// Opened anew for each run: the previous run has moved the offset of the old descriptor to
		// wherever it stopped reading.
		int fd = open(path.c_str(), O_RDONLY);
		ASSERT_GE(fd, 0);
		dup2(fd, 0);
		close(fd);
		size_t size = 0;
		char *data = vorn_read_file("-", &size);
		if (run.failed()) {
			EXPECT_EQ(data, nullptr);
		} else {
			ASSERT_NE(data, nullptr);
			EXPECT_EQ(std::string(data, size), content);
		}
		vorn_free(data);
	});
	dup2(saved, 0);
	close(saved);
}

TEST(ReadFile, AllocationFailures)
{
	vorn::test::temp_dir dir;
	std::string path = dir.write("f", "contents");
	vorn::test::torture([&](const vorn::test::torture_run &run) {
		// The size may be left out. The caller then depends on the terminator, as the string
		// comparison below does.
		char *data = vorn_read_file(path.c_str(), nullptr);
		if (run.failed())
			EXPECT_EQ(data, nullptr);
		else
			EXPECT_STREQ(data, "contents");
		vorn_free(data);
	});
}

TEST(Truncate, Lengths)
{
	vorn::test::temp_dir dir;
	std::string path = dir.write("f", "0123456789");
	EXPECT_EQ(vorn_truncate(path.c_str(), 4), 0);
	EXPECT_EQ(vorn::test::temp_dir::read(path), "0123");
	EXPECT_EQ(vorn_truncate(path.c_str(), 0), 0);
	EXPECT_EQ(vorn::test::temp_dir::read(path), "");
	// The file exists and opens, so a negative length is reported as an I/O error, unlike the
	// missing file below, which gives the open error.
	EXPECT_EQ(vorn_truncate(path.c_str(), -1), VORN_ERR_IO);
	EXPECT_EQ(vorn_truncate(nullptr, 0), VORN_ERR_INVALID_VALUE);
	EXPECT_EQ(vorn_truncate(dir.file("missing").c_str(), 0), VORN_ERR_OPEN_FILE);
	struct stat st;
	EXPECT_NE(stat(dir.file("missing").c_str(), &st), 0) << "truncate never creates";
}

} // namespace
