// The progress bar's update path with 1 000 slots: an update with nothing to
// redraw, an update after one slot got bytes (one line drawn), and the byte count
// alone. The display is made on a pseudo-terminal of 120 columns; its output then
// goes to /dev/null so the terminal's speed is not measured.
#include <vorn.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int slots = 1000;

// Sends standard output to /dev/null for one benchmark; the results that the
// benchmark library prints afterwards go where they went before.
class quiet {
public:
	quiet()
	{
		std::cout.flush();
		std::fflush(stdout);
		saved_ = dup(STDOUT_FILENO);
		int null = open("/dev/null", O_WRONLY);
		dup2(null, STDOUT_FILENO);
		close(null);
	}
	~quiet()
	{
		std::fflush(stdout);
		dup2(saved_, STDOUT_FILENO);
		close(saved_);
	}
	quiet(const quiet &) = delete;
	quiet &operator=(const quiet &) = delete;

private:
	int saved_;
};

struct display {
	vorn_bar *bar = nullptr;

	display()
	{
		struct termios tio = {};
		cfmakeraw(&tio);
		struct winsize ws = {};
		ws.ws_col = 120;
		ws.ws_row = 40;
		int master, slave;
		if (openpty(&master, &slave, nullptr, &tio, &ws) != 0)
			return;
		std::cout.flush();
		std::fflush(stdout);
		int saved = dup(STDOUT_FILENO);
		dup2(slave, STDOUT_FILENO);
		// The newlines of 1 000 slots fit in the terminal's buffer.
		bar = vorn_bar_init(nullptr, slots);
		std::fflush(stdout);
		dup2(saved, STDOUT_FILENO);
		close(saved);
		close(slave);
		close(master);
		if (!bar)
			return;
		quiet q;
		for (int i = 0; i < slots; i++)
			vorn_bar_slot_begin(bar, i, "a-file-name.tar.gz", 1, 1 << 30);
		vorn_bar_update(bar);
	}
	~display()
	{
		quiet q;
		vorn_bar_free(&bar);
	}
};

display &shared()
{
	static display d;
	return d;
}

void update_nothing_to_redraw(benchmark::State &state)
{
	vorn_bar *bar = shared().bar;
	if (!bar) {
		state.SkipWithError("no pseudo-terminal");
		return;
	}
	quiet q;
	vorn_bar_update(bar);
	for (auto _ : state)
		vorn_bar_update(bar);
}
BENCHMARK(update_nothing_to_redraw);

void downloaded_then_update(benchmark::State &state)
{
	vorn_bar *bar = shared().bar;
	if (!bar) {
		state.SkipWithError("no pseudo-terminal");
		return;
	}
	quiet q;
	int slot = 0;
	for (auto _ : state) {
		vorn_bar_slot_downloaded(bar, slot, 1500);
		vorn_bar_update(bar);
		slot = slot + 1 == slots ? 0 : slot + 1;
	}
}
BENCHMARK(downloaded_then_update);

void downloaded_only(benchmark::State &state)
{
	vorn_bar *bar = shared().bar;
	if (!bar) {
		state.SkipWithError("no pseudo-terminal");
		return;
	}
	quiet q;
	int slot = 0;
	for (auto _ : state) {
		vorn_bar_slot_downloaded(bar, slot, 1500);
		slot = slot + 1 == slots ? 0 : slot + 1;
	}
	vorn_bar_update(bar);
}
BENCHMARK(downloaded_only);

} // namespace
