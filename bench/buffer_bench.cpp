// Appending short and long texts: vorn_buffer on stack storage beside std::string.
#include <vorn.h>

#include "bench/compare.h"

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

namespace {

const std::string short_text = "Host: ";
const std::string long_text(700, 'x');

// 64 appends of one text, starting from nothing each time: the short text (6 bytes,
// 384 in all) fits the storage, the long one (700 bytes, 44800 in all) moves to the
// heap and grows.
void BM_vorn_buffer(benchmark::State &state, std::string_view text)
{
	for (auto _ : state) {
		char storage[1024];
		vorn_buffer b;
		vorn_buffer_init(&b, storage, sizeof storage);
		for (int i = 0; i < 64; i++)
			vorn_buffer_memcat(&b, text.data(), text.size());
		benchmark::DoNotOptimize(b.data);
		vorn_buffer_deinit(&b);
	}
}
BENCHMARK_CAPTURE(BM_vorn_buffer, short, short_text);
BENCHMARK_CAPTURE(BM_vorn_buffer, long, long_text);

// The same work: a string with the same room reserved (1023 bytes besides the NUL,
// as the 1024-byte storage gives), so that only the long texts outgrow it.
void BM_std_string(benchmark::State &state, std::string_view text)
{
	for (auto _ : state) {
		std::string s;
		s.reserve(1023);
		for (int i = 0; i < 64; i++)
			s.append(text);
		benchmark::DoNotOptimize(s.data());
	}
}
BENCHMARK_CAPTURE(BM_std_string, short, short_text);
BENCHMARK_CAPTURE(BM_std_string, long, long_text);

VORN_BENCH_COMPARE("64 appends of 6 bytes", "BM_std_string/short", "BM_vorn_buffer/short");
VORN_BENCH_COMPARE("64 appends of 700 bytes", "BM_std_string/long", "BM_vorn_buffer/long");

} // namespace
