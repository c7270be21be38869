// Logging from several threads at once: each message is formatted on its own
// thread and reaches the output whole, in one call.
#include <vorn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex seen_mutex;
std::vector<std::string> seen;

void collect(const char *data, size_t length)
{
	std::lock_guard<std::mutex> lock(seen_mutex);
	seen.emplace_back(data, length);
}

TEST(LoggerThreads, MessagesStayWhole)
{
	vorn_logger *debug = vorn_get_logger(VORN_LOG_DEBUG);
	vorn_logger_set_func(debug, collect); // set before the threads start, as required
	const int threads = 4, per_thread = 200;
	const std::string long_part(5000, 'L'); // some messages move to the heap
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++)
		pool.emplace_back([&, t] {
			for (int i = 0; i < per_thread; i++)
				vorn_debug_printf("<%d:%d:%s>", t, i, i % 10 == 0 ? long_part.c_str() : "short");
		});
	for (auto &th : pool)
		th.join();
	vorn_logger_set_func(debug, nullptr);

	ASSERT_EQ(seen.size(), static_cast<size_t>(threads * per_thread));
	std::vector<int> count(threads * per_thread, 0);
	for (const auto &m : seen) {
		int t = -1, i = -1;
		ASSERT_EQ(std::sscanf(m.c_str(), "<%d:%d:", &t, &i), 2) << m.substr(0, 40);
		ASSERT_TRUE(t >= 0 && t < threads && i >= 0 && i < per_thread);
		std::string want = "<" + std::to_string(t) + ":" + std::to_string(i) + ":" +
				   (i % 10 == 0 ? long_part : std::string("short")) + ">";
		EXPECT_EQ(m, want);
		count[t * per_thread + i]++;
	}
	for (int c : count)
		EXPECT_EQ(c, 1);
}

} // namespace
