// Appending short and long texts: vorn_buffer on stack storage beside std::string.
#include <vorn.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

const char short_text[] = "Host: ";
const std::string long_text(700, 'x');

void BM_vorn_buffer_short(benchmark::State &state)
{
	for (auto _ : state) {
		char storage[1024];
		vorn_buffer b;
		vorn_buffer_init(&b, storage, sizeof storage);
		for (int i = 0; i < 64; i++)
			vorn_buffer_memcat(&b, short_text, sizeof short_text - 1);
		benchmark::DoNotOptimize(b.data);
		vorn_buffer_deinit(&b);
	}
}
BENCHMARK(BM_vorn_buffer_short);

void BM_std_string_short(benchmark::State &state)
{
	for (auto _ : state) {
		std::string s;
		for (int i = 0; i < 64; i++)
			s.append(short_text, sizeof short_text - 1);
		benchmark::DoNotOptimize(s.data());
	}
}
BENCHMARK(BM_std_string_short);

void BM_vorn_buffer_long(benchmark::State &state)
{
	for (auto _ : state) {
		char storage[1024];
		vorn_buffer b;
		vorn_buffer_init(&b, storage, sizeof storage);
		for (int i = 0; i < 64; i++)
			vorn_buffer_memcat(&b, long_text.data(), long_text.size());
		benchmark::DoNotOptimize(b.data);
		vorn_buffer_deinit(&b);
	}
}
BENCHMARK(BM_vorn_buffer_long);

void BM_std_string_long(benchmark::State &state)
{
	for (auto _ : state) {
		std::string s;
		for (int i = 0; i < 64; i++)
			s.append(long_text);
		benchmark::DoNotOptimize(s.data());
	}
}
BENCHMARK(BM_std_string_long);

} // namespace
