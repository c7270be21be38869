// Conversions on many threads at once: the kept iconv descriptors serve one
// conversion at a time, and the table conversions share nothing.
#include <vorn.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(CharsetThreads, ConcurrentConversionsKeepTheirResults)
{
	struct Case {
		const char *from, *to;
		std::string in, want;
	};
	const Case cases[] = {
		{"utf-8", "utf-16le", "a\xc3\xa9", std::string("a\0\xe9\0", 4)},
		{"iso-8859-15", "utf-8", "\xa4", "\xe2\x82\xac"},
		{"iso-8859-1", "utf-8", "\xe9", "\xc3\xa9"},
		{"utf-8", "iso-8859-1", "caf\xc3\xa9", "caf\xe9"},
		{"utf-8", "UTF-32LE", "a", std::string("a\0\0\0", 4)},
	};
	std::vector<std::thread> threads;
	std::vector<int> mismatches(8, 0);
	for (int t = 0; t < 8; t++) {
		threads.emplace_back([&, t] {
			for (int round = 0; round < 300; round++) {
				const Case &c = cases[(t + round) % std::size(cases)];
				char *out = nullptr;
				size_t len = 0;
				if (vorn_memiconv(c.from, c.in.data(), c.in.size(), c.to, &out, &len) != 0 ||
				    std::string(out, len) != c.want)
					mismatches[t]++;
				vorn_free(out);
			}
		});
	}
	for (auto &th : threads)
		th.join();
	for (int t = 0; t < 8; t++)
		EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

} // namespace
