// Conversions on many threads at once: the kept iconv descriptors serve one
// conversion at a time, and the table conversions share nothing.
#include <vorn.h>

#include <gtest/gtest.h>

#include <idn2.h>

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

// Host names through the cache of recent IDNA results from many threads: each
// gets the right answer, whichever thread filled or replaced the slot.
TEST(CharsetThreads, ConcurrentHostConversions)
{
	constexpr int names = 100;
	std::vector<std::string> input, expect;
	for (int n = 0; n < names; n++) {
		input.push_back("b\xc3\xbc" "cher" + std::to_string(n) + ".example");
		char *ascii = nullptr;
		ASSERT_EQ(idn2_lookup_u8(reinterpret_cast<const uint8_t *>(input.back().c_str()),
				  reinterpret_cast<uint8_t **>(&ascii), IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES),
			IDN2_OK);
		expect.push_back(ascii);
		idn2_free(ascii);
	}
	std::vector<std::thread> threads;
	std::vector<int> mismatches(6, 0);
	for (int t = 0; t < 6; t++) {
		threads.emplace_back([&, t] {
			for (int round = 0; round < 400; round++) {
				int n = (t * 7 + round) % names;
				const char *got = vorn_str_to_ascii(input[n].c_str());
				if (got == input[n].c_str() || expect[n] != got)
					mismatches[t]++;
				if (got != input[n].c_str())
					vorn_free(const_cast<char *>(got));
			}
		});
	}
	for (auto &th : threads)
		th.join();
	for (int t = 0; t < 6; t++)
		EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

} // namespace
