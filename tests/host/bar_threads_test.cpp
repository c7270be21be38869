// Several download threads share one display: each reports its own slot and asks
// for redraws while another writes lines above the display.
#include "support/pty_stdout.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(BarThreads, SlotsSharedByThreads)
{
	constexpr int threads = 4, chunks = 500;
	vorn::test::pty_stdout term(80, 24);
	ASSERT_TRUE(term.ok());
	vorn_bar *bar = vorn_bar_init(nullptr, threads);
	ASSERT_NE(bar, nullptr);
	term.take();

	// The threads' output is too much for the terminal's buffer; nobody reads it.
	std::fflush(stdout);
	int saved = dup(STDOUT_FILENO);
	int null = open("/dev/null", O_WRONLY);
	dup2(null, STDOUT_FILENO);
	close(null);
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; t++)
		workers.emplace_back([bar, t] {
			std::string name = "file-" + std::to_string(t);
			vorn_bar_slot_begin(bar, t, name.c_str(), 1, chunks * 100);
			for (int i = 0; i < chunks; i++) {
				vorn_bar_slot_downloaded(bar, t, 100);
				vorn_bar_update(bar);
			}
			vorn_bar_slot_deregister(bar, t);
		});
	workers.emplace_back([bar] {
		for (int i = 0; i < 50; i++) {
			vorn_bar_write_line(bar, "log", 3);
			vorn_bar_printf(bar, i % threads, "note %d", i);
		}
	});
	for (auto &w : workers)
		w.join();
	std::fflush(stdout);
	dup2(saved, STDOUT_FILENO);
	close(saved);

	vorn_bar_screen_resized();
	vorn_bar_update(bar);
	std::string out = term.take();
	for (int t = 0; t < threads; t++)
		EXPECT_NE(out.find("file-" + std::to_string(t) + "               100% [===="), std::string::npos) << out;
	vorn_bar_free(&bar);
}

} // namespace
