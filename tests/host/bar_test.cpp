// The progress bar, byte for byte, on a pseudo-terminal of a set size with a
// clock the test sets.
#include "host/bar.h"
#include "support/alloc_hooks.h"
#include "support/pty_stdout.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using vorn::test::pty_stdout;

namespace {

int64_t now_ms;
int64_t fake_clock()
{
	return now_ms;
}

// One slot line as drawn: cursor saved, moved up, the line, cursor restored.
std::string row(int up, const std::string &body)
{
	return "\x1b[s\x1b[" + std::to_string(up) + "A\r" + body + "\x1b[u";
}

std::string rep(const std::string &s, int n)
{
	std::string out;
	while (n-- > 0)
		out += s;
	return out;
}

std::string spaces(int n)
{
	return std::string(static_cast<size_t>(n > 0 ? n : 0), ' ');
}

// A known-size bar: n-1 '=' and '>' padded to width.
std::string known(int n, int width)
{
	return std::string(static_cast<size_t>(n - 1), '=') + ">" + spaces(width - n);
}

// The line fields after the name, as "%*d%% [%s] %*s %*s%c/s" writes them.
std::string fields(int percent, const std::string &bar, const std::string &size, const std::string &speed,
	char unit = 'B')
{
	char pct[8];
	snprintf(pct, sizeof pct, "%3d", percent);
	return std::string(" ") + pct + "% [" + bar + "] " + spaces(8 - static_cast<int>(size.size())) + size + " "
		+ spaces(8 - static_cast<int>(speed.size())) + speed + unit + "/s";
}

std::string name20(const std::string &name)
{
	return name + spaces(20 - static_cast<int>(name.size()));
}

class Bar : public ::testing::Test {
protected:
	void SetUp() override
	{
		now_ms = 1000;
		vorn::detail::bar_set_clock(fake_clock);
	}
	void TearDown() override { vorn::detail::bar_set_clock(nullptr); }
};

TEST_F(Bar, InitNeedsSlotsAndFiftyOneColumns)
{
	struct Case {
		int columns, slots;
		bool made;
		int width;
	};
	static const Case cases[] = {
		{80, 1, true, 30}, {80, 3, true, 30}, {51, 1, true, 1}, {50, 1, false, 0},
		{20, 2, false, 0}, {80, 0, false, 0}, {80, -4, false, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.columns) + " columns, " + std::to_string(c.slots) + " slots");
		pty_stdout term(c.columns, 24);
		ASSERT_TRUE(term.ok());
		vorn_bar storage;
		vorn_bar *bar = vorn_bar_init(&storage, c.slots);
		EXPECT_EQ(bar != nullptr, c.made);
		if (bar) {
			EXPECT_EQ(bar, &storage);
			EXPECT_EQ(bar->max_width, c.width);
			EXPECT_EQ(bar->nslots, c.slots);
			vorn_bar_deinit(bar);
		}
		// One newline per slot makes room; nothing is drawn for free slots.
		EXPECT_EQ(term.take(), c.made ? std::string(static_cast<size_t>(c.slots), '\n') : "");
	}
	pty_stdout term(80, 24);
	vorn_bar *heap = vorn_bar_init(nullptr, 2);
	ASSERT_NE(heap, nullptr);
	vorn_bar_free(&heap);
	EXPECT_EQ(heap, nullptr);
	vorn_bar_free(&heap);
	vorn_bar_free(nullptr);
	vorn_bar_deinit(nullptr);
}

TEST_F(Bar, KnownSizeLinesAndRates)
{
	pty_stdout term(80, 24);
	vorn_bar *bar = vorn_bar_init(nullptr, 1);
	ASSERT_NE(bar, nullptr);
	term.take();
	vorn_bar_slot_begin(bar, 0, "file.txt", 1, 1000);

	struct Step {
		size_t add;
		int64_t at;
		std::string body; // empty: nothing drawn
	};
	const std::string name = name20("file.txt");
	const Step steps[] = {
		// No bytes yet: no sample, an empty rate field.
		{0, 1000, name + fields(0, known(1, 30), "0 ", "")},
		{500, 2000, name + fields(50, known(15, 30), "500 ", " --.-K")},
		// 250 bytes in the second since the first sample.
		{250, 3000, name + fields(75, known(22, 30), "750 ", "250 ")},
		// The oldest sample stays the first one: 500 bytes in 1.5 s.
		{250, 3500, name + fields(100, known(30, 30), "1000 ", "333 ")},
		// Past the expected size the percentage and the bar stop at full.
		{1000, 4500, name + fields(100, known(30, 30), "1.95K", "600 ")},
	};
	for (const auto &s : steps) {
		SCOPED_TRACE(s.at);
		now_ms = s.at;
		vorn_bar_slot_downloaded(bar, 0, s.add);
		vorn_bar_update(bar);
		EXPECT_EQ(term.take(), row(1, s.body));
	}
	// Nothing changed: an update writes nothing.
	vorn_bar_update(bar);
	EXPECT_EQ(term.take(), "");
	// Finishing draws at once; without new bytes the rate stays.
	now_ms = 9000;
	vorn_bar_slot_deregister(bar, 0);
	EXPECT_EQ(term.take(), row(1, name + fields(100, known(30, 30), "1.95K", "600 ")));
	vorn_bar_free(&bar);
}

TEST_F(Bar, RateRingAndBackwardClock)
{
	pty_stdout term(80, 24);
	vorn_bar *bar = vorn_bar_init(nullptr, 1);
	ASSERT_NE(bar, nullptr);
	vorn_bar_slot_begin(bar, 0, "r", 1, 0);
	// 24 samples of 100 bytes a second, then 2400 bytes in the 25th second: the
	// ring has wrapped, so the oldest sample is the second one (t=2 s, 200 bytes).
	for (int k = 1; k <= 25; k++) {
		now_ms = k * 1000;
		vorn_bar_slot_downloaded(bar, 0, k <= 24 ? 100 : 2400);
		vorn_bar_update(bar);
	}
	std::string out = term.take();
	EXPECT_NE(out.find("    200 B/s"), std::string::npos) << out.substr(out.size() - 60);

	// A clock that steps back: no division by a negative or zero time, no wrap.
	vorn_bar_slot_begin(bar, 0, "r", 1, 0);
	now_ms = 10000;
	vorn_bar_slot_downloaded(bar, 0, 1000);
	vorn_bar_update(bar);
	now_ms = 11000;
	vorn_bar_slot_downloaded(bar, 0, 1000);
	vorn_bar_update(bar);
	now_ms = 5000;
	vorn_bar_slot_downloaded(bar, 0, 1000);
	vorn_bar_update(bar);
	out = term.take();
	EXPECT_NE(out.find("  --.-KB/s"), std::string::npos);
	EXPECT_NE(out.find("   1000 B/s"), std::string::npos);
	EXPECT_NE(out.find("   1.90MB/s"), std::string::npos) << out; // 2000 bytes over 1 ms
	vorn_bar_free(&bar);
}

// The text between the brackets of the last line drawn.
std::string last_bar(const std::string &out)
{
	size_t open = out.rfind("% [");
	size_t close = out.find("] ", open);
	return open == std::string::npos || close == std::string::npos ? "?" : out.substr(open + 3, close - open - 3);
}

TEST_F(Bar, UnknownSizeBouncesAndCompletes)
{
	pty_stdout term(56, 24); // bar width 6
	vorn_bar *bar = vorn_bar_init(nullptr, 2);
	ASSERT_NE(bar, nullptr);
	ASSERT_EQ(bar->max_width, 6);
	vorn_bar_slot_begin(bar, 0, "u", 1, 0);
	static const char *const positions[] = {"<=>   ", " <=>  ", "  <=> ", "   <=>", "   <=>", "  <=> ",
		"<=>   ", " <=>  "};
	for (const char *want : positions) {
		vorn_bar_slot_downloaded(bar, 0, 1);
		vorn_bar_update(bar);
		std::string out = term.take();
		EXPECT_EQ(last_bar(out), want);
		EXPECT_NE(out.find(" 0% ["), std::string::npos);
	}
	// Complete with bytes: its count becomes its size.
	vorn_bar_slot_deregister(bar, 0);
	EXPECT_EQ(term.take(), row(2, name20("u") + fields(100, known(6, 6), "8 ", "6.83K")));
	// Complete without a byte: still bouncing, drawn from tick 0.
	vorn_bar_slot_begin(bar, 1, "empty", 1, 0);
	vorn_bar_slot_deregister(bar, 1);
	EXPECT_EQ(term.take(), row(1, name20("empty") + fields(0, "<=>   ", "0 ", "")));
	// A complete slot may be begun again.
	vorn_bar_slot_begin(bar, 0, "again", 1, 10);
	vorn_bar_update(bar);
	EXPECT_EQ(term.take(), row(2, name20("again") + fields(0, known(1, 6), "0 ", "6.83K")));
	vorn_bar_free(&bar);
}

TEST_F(Bar, NameColumn)
{
	const char *saved = setlocale(LC_CTYPE, nullptr);
	std::string saved_locale = saved ? saved : "C";
	ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
	struct Case {
		const char *name;
		std::string shown; // the name field as written
	};
	const std::string e_acute = "\xc3\xa9", cjk = "\xe6\x97\xa5";
	const Case cases[] = {
		{"abc", name20("abc")},
		{"exactly-twenty-chars", "exactly-twenty-chars"},
		{"a-name-longer-than-twenty", "a-name-longer-than-t"},
		// 25 two-byte characters of width 1: the first 20.
		{nullptr, rep(e_acute, 20)},
		// Width 2: ten fill the column.
		{nullptr, rep(cjk, 10)},
		// A wide character that would pass column 20 is left out and padded for.
		{nullptr, std::string(19, 'x') + " "},
		// A zero-width character at column 20 ends the name.
		{nullptr, std::string(20, 'x')},
		// Control characters never reach the terminal.
		{"evil\x1b]0;title\x07.txt", name20("evil?]0;title?.txt")},
		{"a\xc2\x9b" "31m", name20("a?31m")},
		{"\x7f\r\n", name20("???")},
		// An invalid sequence ends the name; what follows it is not written.
		{"ab\xff\x1b[31m", name20("ab")},
	};
	std::string long_names[] = {rep(e_acute, 25), rep(cjk, 11), std::string(19, 'x') + cjk,
		std::string(20, 'x') + "\xcc\x81"};
	pty_stdout term(80, 24);
	vorn_bar *bar = vorn_bar_init(nullptr, 1);
	ASSERT_NE(bar, nullptr);
	term.take();
	int next_long = 0;
	for (const auto &c : cases) {
		std::string name = c.name ? c.name : long_names[next_long++];
		SCOPED_TRACE(name);
		vorn_bar_slot_begin(bar, 0, name.c_str(), 1, 100);
		vorn_bar_update(bar);
		EXPECT_EQ(term.take(), row(1, c.shown + fields(0, known(1, 30), "0 ", "")));
	}
	// No name: the printf text for NULL, without padding.
	vorn_bar_slot_begin(bar, 0, nullptr, 1, 100);
	vorn_bar_update(bar);
	EXPECT_EQ(term.take(), row(1, "(null)" + fields(0, known(1, 30), "0 ", "")));
	vorn_bar_free(&bar);
	setlocale(LC_CTYPE, saved_locale.c_str());
}

TEST_F(Bar, ResizeRedrawsEverySlotAndNarrowTerminalsDrawEmptyBars)
{
	pty_stdout term(80, 24);
	vorn_bar *bar = vorn_bar_init(nullptr, 2);
	ASSERT_NE(bar, nullptr);
	vorn_bar_slot_begin(bar, 0, "a", 1, 1000);
	vorn_bar_slot_downloaded(bar, 0, 500);
	vorn_bar_slot_begin(bar, 1, "b", 1, 0);
	vorn_bar_update(bar);
	term.take();

	struct Case {
		int columns, width;
		std::string bar0, bar1; // the two bars drawn after the resize
	};
	const Case cases[] = {
		{100, 50, known(25, 50), " <=>" + spaces(46)},
		{51, 1, ">", " "},
		// Narrower than 51 columns: empty bars, never a negative count of spaces.
		{40, 0, "", ""},
		{0, 0, "", ""},
		{56, 6, known(3, 6), "  <=> "},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.columns);
		term.resize(c.columns, 24);
		vorn_bar_screen_resized();
		vorn_bar_update(bar);
		EXPECT_EQ(bar->max_width, c.width);
		EXPECT_EQ(term.take(), row(2, name20("a") + fields(50, c.bar0, "500 ", " --.-K"))
			+ row(1, name20("b") + fields(0, c.bar1, "0 ", "")));
	}
	// The flag is cleared: the next update draws nothing.
	vorn_bar_update(bar);
	EXPECT_EQ(term.take(), "");
	// At width 0 a message and a line above the display stay well formed too.
	term.resize(40, 3);
	vorn_bar_screen_resized();
	vorn_bar_update(bar);
	term.take();
	vorn_bar_print(bar, 0, "message");
	EXPECT_EQ(term.take(), "\x1b[s\x1b[2A\r\r\x1b[26C[]\x1b[u");
	vorn_bar_free(&bar);
}

TEST_F(Bar, MessagesAndLinesAbove)
{
	pty_stdout term(80, 24);
	vorn_bar *bar = vorn_bar_init(nullptr, 2);
	ASSERT_NE(bar, nullptr);
	term.take();
	vorn_bar_print(bar, 0, "hello");
	EXPECT_EQ(term.take(), "\x1b[s\x1b[2A\r\r\x1b[26C[hello" + spaces(25) + "]\x1b[u");
	vorn_bar_printf(bar, 1, "%d%% of %s", 42, "a text that is longer than the bar");
	EXPECT_EQ(term.take(), "\x1b[s\x1b[1A\r\r\x1b[26C[42% of a text that is longer t]\x1b[u");

	// A line above: up to the display's first line, erase to the end of the screen,
	// the line, room for the slots below it; then every slot is drawn again.
	vorn_bar_slot_begin(bar, 1, "b", 1, 100);
	vorn_bar_update(bar);
	term.take();
	vorn_bar_write_line(bar, "log line", 8);
	EXPECT_EQ(term.take(), "\x1b[2A\r\x1b[Jlog line\r\n\n\n" + row(1, name20("b") + fields(0, known(1, 30), "0 ", "")));
	vorn_bar_write_line_ext(bar, "x\ny", 3, "<", ">");
	EXPECT_EQ(term.take(), "\x1b[2A\r\x1b[J<x\ny>\r\n\n\n" + row(1, name20("b") + fields(0, known(1, 30), "0 ", "")));
	vorn_bar_free(&bar);
}

TEST_F(Bar, SlotNumbersOutsideTheDisplayAreIgnored)
{
	pty_stdout term(80, 24);
	vorn_bar *bar = vorn_bar_init(nullptr, 2);
	ASSERT_NE(bar, nullptr);
	term.take();
	for (int slot : {-1, 2, 1000}) {
		vorn_bar_slot_begin(bar, slot, "x", 1, 10);
		vorn_bar_slot_downloaded(bar, slot, 5);
		vorn_bar_slot_deregister(bar, slot);
	}
	vorn_bar_update(bar);
	EXPECT_EQ(term.take(), "");
	// Slots are only ever added.
	vorn_bar_set_slots(bar, 1);
	EXPECT_EQ(bar->nslots, 2);
	vorn_bar_set_slots(bar, 4);
	EXPECT_EQ(bar->nslots, 4);
	EXPECT_EQ(term.take(), "\n\n");
	vorn_bar_slot_begin(bar, 3, "new", 1, 0);
	vorn_bar_update(bar);
	EXPECT_EQ(term.take(), row(1, name20("new") + fields(0, "<=>" + spaces(27), "0 ", "")));
	vorn_bar_free(&bar);
}

TEST_F(Bar, NoMemoryForNewSlotsKeepsTheOldOnes)
{
	pty_stdout term(80, 24);
	vorn_bar *bar = vorn_bar_init(nullptr, 1);
	ASSERT_NE(bar, nullptr);
	term.take();
	// Allocation 1 grows the slots array, 2 is the new lines block.
	for (long failing : {1L, 2L}) {
		SCOPED_TRACE(failing);
		{
			vorn::test::alloc_hooks hooks;
			hooks.fail_at(failing);
			vorn_bar_set_slots(bar, 3);
		}
		EXPECT_EQ(bar->nslots, 1);
		EXPECT_EQ(term.take(), "");
		// The slots that do not exist cannot be drawn through.
		vorn_bar_slot_begin(bar, 2, "x", 1, 10);
		vorn_bar_update(bar);
		EXPECT_EQ(term.take(), "");
	}
	vorn_bar_set_slots(bar, 3);
	EXPECT_EQ(bar->nslots, 3);
	vorn_bar_free(&bar);

	// Every allocation of a display's life failing in turn.
	vorn::test::torture([&](const vorn::test::torture_run &run) {
		vorn_bar storage;
		vorn_bar *b = vorn_bar_init(&storage, 1);
		if (!b) {
			EXPECT_TRUE(run.failed());
			term.take();
			return;
		}
		vorn_bar_set_slots(b, 4);
		EXPECT_TRUE(b->nslots == 1 || b->nslots == 4);
		vorn_bar_slot_begin(b, b->nslots - 1, "name", 1, 100);
		vorn_bar_slot_downloaded(b, b->nslots - 1, 50);
		term.resize(200, 24);
		vorn_bar_screen_resized();
		vorn_bar_update(b);
		vorn_bar_printf(b, 0, "%s", "message");
		vorn_bar_write_line(b, "line", 4);
		if (!run.failed()) {
			EXPECT_EQ(b->nslots, 4);
			EXPECT_EQ(b->max_width, 150);
		}
		vorn_bar_deinit(b);
		term.resize(80, 24);
		term.take();
	});
}

// Last in the file: the rate unit is process-wide and cannot be switched back.
TEST_F(Bar, SpeedInBits)
{
	pty_stdout term(80, 24);
	vorn_bar *bar = vorn_bar_init(nullptr, 1);
	ASSERT_NE(bar, nullptr);
	term.take();
	vorn_bar_set_speed_type(VORN_SPEED_BITS);
	vorn_bar_set_speed_type(2); // any other type changes nothing
	vorn_bar_slot_begin(bar, 0, "bits", 1, 0);
	vorn_bar_slot_downloaded(bar, 0, 1000);
	vorn_bar_update(bar);
	EXPECT_EQ(term.take(), row(1, name20("bits") + fields(0, "<=>" + spaces(27), "1000 ", " --.-K", 'b')));
	now_ms = 2000;
	vorn_bar_slot_downloaded(bar, 0, 1000);
	vorn_bar_update(bar);
	// 1000 bytes in a second: 8000 bits.
	EXPECT_EQ(term.take(), row(1, name20("bits") + fields(0, " <=>" + spaces(26), "1.95K", "7.81K", 'b')));
	vorn_bar_free(&bar);
}

} // namespace
