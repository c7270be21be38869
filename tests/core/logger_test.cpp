// The logging channels: disabled channels touch nothing, the three outputs, setter
// order, errno, stack formatting and allocation failure while a message grows.
#include "support/alloc_hooks.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// An output function gets only the data and its length, no context, so what it receives is
// gathered in globals that SetUp resets for each test.
std::string received;
int calls;

void collect(const char *data, size_t length)
{
	received.append(data, length);
	calls++;
	errno = ENOSPC; // an output that disturbs errno must not disturb the caller's
}

// Every test leaves all channels off again.
class Logger : public ::testing::Test {
protected:
	void SetUp() override
	{
		received.clear();
		calls = 0;
	}
	void TearDown() override
	{
		// The three ids are consecutive. All three outputs are cleared because a setter changes
		// only its own field: clearing the function alone would leave a pointer to a stream the
		// test has closed.
		for (int id = VORN_LOG_INFO; id <= VORN_LOG_DEBUG; id++) {
			vorn_logger_set_func(vorn_get_logger(id), nullptr);
			vorn_logger_set_stream(vorn_get_logger(id), nullptr);
			vorn_logger_set_file(vorn_get_logger(id), nullptr);
		}
	}
};

// Calls a va_list entry point the way a caller with its own variadic wrapper does.
void call_v(void (*vfn)(const char *, va_list), const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vfn(fmt, args);
	va_end(args);
}

// A page nobody may read: a channel that looked at its format would fault.
struct unreadable_page {
	unreadable_page()
	{
		page = static_cast<char *>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	}
	~unreadable_page() { munmap(page, 4096); }
	char *page;
};

TEST_F(Logger, DisabledChannelsReadNothing)
{
	unreadable_page guard;
	// The constructor does not check the mapping, so this has to come before the page is used.
	ASSERT_NE(guard.page, MAP_FAILED);
	vorn::test::alloc_hooks hooks;
	vorn_info_printf(guard.page, 1, 2);
	vorn_error_printf(guard.page);
	vorn_debug_printf(guard.page, "x");
	vorn_debug_write(guard.page, 4096);
	// A disabled channel has to return before it formats, so it neither reads the page nor
	// allocates.
	EXPECT_EQ(hooks.allocations(), 0);
	for (int id = VORN_LOG_INFO; id <= VORN_LOG_DEBUG; id++)
		EXPECT_EQ(vorn_logger_is_active(vorn_get_logger(id)), 0);
}

TEST_F(Logger, ChannelIdsAndNullChannels)
{
	// Valid ids run from 1 to 3. The ids next to that range give null, and the calls below accept
	// such a null channel without effect.
	EXPECT_EQ(vorn_get_logger(0), nullptr);
	EXPECT_EQ(vorn_get_logger(4), nullptr);
	EXPECT_EQ(vorn_get_logger(-1), nullptr);
	EXPECT_NE(vorn_get_logger(VORN_LOG_INFO), vorn_get_logger(VORN_LOG_ERROR));
	EXPECT_NE(vorn_get_logger(VORN_LOG_ERROR), vorn_get_logger(VORN_LOG_DEBUG));
	vorn_logger_set_func(nullptr, collect);
	vorn_logger_set_stream(nullptr, stderr);
	vorn_logger_set_file(nullptr, "x");
	EXPECT_EQ(vorn_logger_get_func(nullptr), nullptr);
	EXPECT_EQ(vorn_logger_get_stream(nullptr), nullptr);
	EXPECT_EQ(vorn_logger_get_file(nullptr), nullptr);
	EXPECT_EQ(vorn_logger_is_active(nullptr), 0);
}

TEST_F(Logger, FunctionOutputGetsEachMessageAsFormatted)
{
	vorn_logger *info = vorn_get_logger(VORN_LOG_INFO);
	vorn_logger_set_func(info, collect);
	EXPECT_EQ(vorn_logger_get_func(info), collect);
	EXPECT_EQ(vorn_logger_is_active(info), 1);
	vorn_info_printf("%s %d", "port", 443);
	EXPECT_EQ(received, "port 443") << "no newline, stamp or channel name added";
	EXPECT_EQ(calls, 1);
	vorn_debug_printf("not on");
	vorn_error_printf("not on");
	EXPECT_EQ(calls, 1);

	vorn_logger_set_func(vorn_get_logger(VORN_LOG_DEBUG), collect);
	received.clear();
	// The raw write takes its length from the caller: 6 bytes of text, a NUL and 5 more make 12.
	// The %s stays as it is and the NUL does not end the message.
	vorn_debug_write("raw %s\0bytes", 12);
	EXPECT_EQ(received, std::string("raw %s\0bytes", 12));
}

TEST_F(Logger, EachChannelGetsOnlyItsOwnMessages)
{
	struct Channel {
		int id;
		void (*printf_fn)(const char *, ...);
		void (*vprintf_fn)(const char *, va_list);
		const char *name;
	};
	const Channel channels[] = {
		{VORN_LOG_INFO, vorn_info_printf, vorn_info_vprintf, "info"},
		{VORN_LOG_ERROR, vorn_error_printf, vorn_error_vprintf, "error"},
		{VORN_LOG_DEBUG, vorn_debug_printf, vorn_debug_vprintf, "debug"},
	};
	for (const auto &on : channels) {
		SCOPED_TRACE(on.name);
		received.clear();
		calls = 0;
		vorn_logger_set_func(vorn_get_logger(on.id), collect);
		// All channels are called while just one is on, so a message sent to the wrong channel
		// would show up in received or in calls.
		for (const auto &c : channels) {
			c.printf_fn("%s:%d;", c.name, 1);
			// The size_t argument checks that a value wider than int passes through the va_list
			// unharmed.
			call_v(c.vprintf_fn, "%s:%zu;", c.name, static_cast<size_t>(2));
		}
		vorn_debug_write("w;", 2);
		std::string want = std::string(on.name) + ":1;" + on.name + ":2;";
		if (on.id == VORN_LOG_DEBUG)
			want += "w;";
		EXPECT_EQ(received, want);
		// One call for each printf form, and a third for debug, the only channel here with a raw
		// write.
		EXPECT_EQ(calls, on.id == VORN_LOG_DEBUG ? 3 : 2);
		// Turned off again before the next round, or two channels would be on at once.
		vorn_logger_set_func(vorn_get_logger(on.id), nullptr);
	}
}

TEST_F(Logger, LongMessageMovesToHeapAndKeepsErrno)
{
	vorn_logger_set_func(vorn_get_logger(VORN_LOG_ERROR), collect);
	std::string text(5000, 'm');
	// collect sets errno to ENOSPC, so EBADF can only still be there afterwards if the logger
	// saves and restores it.
	errno = EBADF;
	vorn_error_printf("%s!", text.c_str());
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(received, text + "!");
	EXPECT_EQ(calls, 1) << "one message, one call";
}

TEST_F(Logger, ShortMessagesUseNoHeap)
{
	vorn::test::temp_dir dir;
	std::string path = dir.file("stream.log");
	FILE *fp = std::fopen(path.c_str(), "w");
	ASSERT_NE(fp, nullptr);
	vorn_logger_set_func(vorn_get_logger(VORN_LOG_INFO), collect);
	vorn_logger_set_stream(vorn_get_logger(VORN_LOG_DEBUG), fp);
	// 4095 characters and the terminator fill 4096 bytes exactly, the longest message that needs
	// no heap. The added "+" further down makes it 4097.
	std::string text(4095, 'k');
	{
		vorn::test::alloc_hooks hooks;
		vorn_info_printf("%s", text.c_str());
		vorn_debug_printf("%s", text.c_str());
		vorn_debug_printf("%.1023s", text.c_str());
		EXPECT_EQ(hooks.allocations(), 0);
		vorn_debug_printf("%s+", text.c_str());
		EXPECT_GT(hooks.allocations(), 0) << "4096 bytes no longer fit on the stack";
		// The heap buffer of the long message is released before the call returns.
		EXPECT_EQ(hooks.live(), 0);
	}
	// Closing flushes the text for the comparison below. The debug channel still holds fp, so
	// nothing may be logged there until TearDown drops it.
	std::fclose(fp);
	EXPECT_EQ(received, text);
	EXPECT_EQ(vorn::test::temp_dir::read(path), text + text.substr(0, 1023) + text + "+");
}

TEST_F(Logger, TortureHeapMovingMessage)
{
	vorn_logger_set_func(vorn_get_logger(VORN_LOG_DEBUG), collect);
	const std::string text(6000, 't');
	long n = vorn::test::torture([&](const vorn::test::torture_run &run) {
		// The lambda runs many times within one test, so SetUp does not help and the globals are
		// reset here.
		received.clear();
		calls = 0;
		errno = EINTR;
		vorn_debug_printf("%s|%d", text.c_str(), 7);
		EXPECT_EQ(errno, EINTR);
		EXPECT_EQ(calls, 1) << "a failed growth still emits what was built";
		if (!run.failed()) {
			EXPECT_EQ(received, text + "|7");
		} else {
			// The whole message has 6002 characters, 6000 from the text and 2 from "|7". A run
			// with a failed allocation must deliver fewer, and those must match the beginning.
			EXPECT_LT(received.size(), text.size() + 2);
			EXPECT_EQ(received, (text + "|7").substr(0, received.size())) << "a prefix, not garbage";
		}
	});
	EXPECT_GT(n, 0);
}

TEST_F(Logger, StreamOutput)
{
	vorn::test::temp_dir dir;
	std::string path = dir.file("s.log");
	FILE *fp = std::fopen(path.c_str(), "w");
	ASSERT_NE(fp, nullptr);
	vorn_logger *debug = vorn_get_logger(VORN_LOG_DEBUG);
	vorn_logger_set_stream(debug, fp);
	EXPECT_EQ(vorn_logger_get_stream(debug), fp);
	vorn_debug_printf("a=%d;", 1);
	vorn_debug_write("b;", 2);
	vorn_debug_printf("%s", "");
	// Closed before the file is read back, since stdio may still hold the messages in its buffer.
	std::fclose(fp);
	vorn_logger_set_stream(debug, nullptr);
	EXPECT_EQ(vorn::test::temp_dir::read(path), "a=1;b;");
}

TEST_F(Logger, StreamOutputKeepsErrnoWhenTheWriteFails)
{
	vorn::test::temp_dir dir;
	std::string path = dir.write("ro.log", "kept");
	FILE *fp = std::fopen(path.c_str(), "r"); // writing to it fails with EBADF
	ASSERT_NE(fp, nullptr);
	vorn_logger_set_stream(vorn_get_logger(VORN_LOG_ERROR), fp);
	errno = ENOENT;
	vorn_error_printf("%s", "lost");
	EXPECT_EQ(errno, ENOENT);
	vorn_logger_set_stream(vorn_get_logger(VORN_LOG_ERROR), nullptr);
	std::fclose(fp);
	EXPECT_EQ(vorn::test::temp_dir::read(path), "kept");
}

TEST_F(Logger, FileOutputAppendsPerMessageAndKeepsErrno)
{
	vorn::test::temp_dir dir;
	std::string name = dir.file("f.log");
	vorn_logger *info = vorn_get_logger(VORN_LOG_INFO);
	vorn_logger_set_file(info, name.c_str());
	// The setter keeps its own copy of the name.
	std::string original = name;
	// Overwrites the last five characters, "f.log", with as many new ones, so the caller's string
	// changes without growing. A channel that had kept only the pointer could show the new name.
	name.replace(name.size() - 5, 5, "other");
	EXPECT_EQ(std::string(vorn_logger_get_file(info)), original);

	errno = EAGAIN;
	vorn_info_printf("one %s\n", "line");
	EXPECT_EQ(errno, EAGAIN);
	EXPECT_EQ(vorn::test::temp_dir::read(original), "one line\n") << "closed after each message";
	unlink(original.c_str());
	vorn_info_printf("%d\n", 2);
	// errno is not set again after the first message, so the value has now come through two of
	// them.
	EXPECT_EQ(errno, EAGAIN);
	EXPECT_EQ(vorn::test::temp_dir::read(original), "2\n") << "a removed log is created again";
	vorn_logger_set_func(vorn_get_logger(VORN_LOG_DEBUG), nullptr);
	// A second channel may name the same file; its message is added after the first one's and
	// replaces nothing.
	vorn_logger_set_file(vorn_get_logger(VORN_LOG_DEBUG), original.c_str());
	vorn_debug_write("raw", 3);
	EXPECT_EQ(errno, EAGAIN);
	EXPECT_EQ(vorn::test::temp_dir::read(original), "2\nraw");

	// A log in a directory that does not exist loses the message, nothing more.
	vorn_logger_set_file(info, dir.file("missing/dir/x.log").c_str());
	errno = EPERM;
	vorn_info_printf("lost");
	EXPECT_EQ(errno, EPERM);
	// The missing directories are not created on the way.
	EXPECT_EQ(access(dir.file("missing").c_str(), F_OK), -1);
	// Setting the name the channel already holds keeps it valid.
	vorn_logger_set_file(info, vorn_logger_get_file(info));
	EXPECT_EQ(std::string(vorn_logger_get_file(info)), dir.file("missing/dir/x.log"));
}

TEST_F(Logger, TortureSetFile)
{
	vorn::test::temp_dir dir;
	const std::string name = dir.file("t.log");
	vorn_logger *ch = vorn_get_logger(VORN_LOG_ERROR);
	long n = vorn::test::torture([&](const vorn::test::torture_run &run) {
		// Storing the name needs an allocation, which is what fails in some of the runs.
		vorn_logger_set_file(ch, name.c_str());
		if (!run.failed()) {
			ASSERT_NE(vorn_logger_get_file(ch), nullptr);
			EXPECT_EQ(std::string(vorn_logger_get_file(ch)), name);
			EXPECT_EQ(vorn_logger_is_active(ch), 1);
		} else {
			EXPECT_EQ(vorn_logger_get_file(ch), nullptr) << "no copy, no name";
			EXPECT_EQ(vorn_logger_is_active(ch), 0) << "no copy turns the channel off";
		}
		// Each run has to start without a name, or one left from an earlier run could hide a
		// failed copy.
		vorn_logger_set_file(ch, nullptr);
	});
	EXPECT_GT(n, 0);
}

TEST_F(Logger, LastSetterDecidesAndNullTurnsOff)
{
	vorn::test::temp_dir dir;
	std::string path = dir.file("s.log");
	FILE *fp = std::fopen(path.c_str(), "w");
	ASSERT_NE(fp, nullptr);
	vorn_logger *ch = vorn_get_logger(VORN_LOG_INFO);
	vorn_logger_set_stream(ch, fp);
	vorn_logger_set_func(ch, collect);
	vorn_info_printf("to func");
	EXPECT_EQ(received, "to func");
	EXPECT_EQ(vorn_logger_get_stream(ch), fp) << "each setter replaces only its own field";

	// The stream is the one already stored, but setting it again makes it the active output in
	// place of the function.
	vorn_logger_set_stream(ch, fp);
	vorn_info_printf("to stream");
	EXPECT_EQ(received, "to func");
	EXPECT_EQ(vorn_logger_get_func(ch), collect);

	vorn_logger_set_func(ch, nullptr);
	EXPECT_EQ(vorn_logger_is_active(ch), 0) << "NULL turns the channel off though a stream is still set";
	vorn_info_printf("nowhere");
	std::fclose(fp);
	// Of the three messages only the middle one reached the file: the first went to the function
	// and the last nowhere.
	EXPECT_EQ(vorn::test::temp_dir::read(path), "to stream");
}

TEST(LoggerDeathTest, ErrorPrintfExitEndsWithStatusOne)
{
	// EXPECT_EXIT runs the statement in a child process, so the exit does not end the tests. No
	// output is set for the error channel here, yet the exit status is still 1; the empty pattern
	// asks nothing of the output.
	EXPECT_EXIT(vorn_error_printf_exit("fatal %d", 1), ::testing::ExitedWithCode(1), "");
	// The stream is set inside the statement, so it takes effect in the child alone, whose
	// standard error is then matched against the pattern.
	EXPECT_EXIT(
		{
			vorn_logger_set_stream(vorn_get_logger(VORN_LOG_ERROR), stderr);
			vorn_error_printf_exit("fatal: %s\n", "bye");
		},
		::testing::ExitedWithCode(1), "fatal: bye");
}

} // namespace
