// Base64 encoding and decoding of 1 MB: ours beside Nettle's.
#include <vorn.h>

#include "bench/compare.h"

#include <benchmark/benchmark.h>
#include <nettle/base64.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Times encoding and decoding of one fixed block of pseudo-random bytes, through the vorn
// functions and through Nettle's. The block and its Base64 text are each built on first use and
// then shared, so both libraries read identical input. Each case allocates its output buffer
// before the timed loop, which leaves allocation out of the result. The two lines at the end pair
// the cases by name for the ratio report.
constexpr size_t input_bytes = 1 << 20;

const std::vector<uint8_t> &binary()
{
	static const std::vector<uint8_t> data = [] {
		std::vector<uint8_t> d(input_bytes);
		// The fixed seed gives the same bytes in each run, so results from different runs can be
		// compared.
		std::mt19937 rng(64);
		for (auto &b : d)
			b = static_cast<uint8_t>(rng());
		return d;
	}();
	return data;
}

const std::string &encoded()
{
	static const std::string text = [] {
		std::string t(vorn_base64_get_encoded_length(input_bytes), 0);
		// The string starts at the size the length function gives and is cut to the count the
		// encoder returned, so the decoders' in.size() covers the encoded text alone.
		t.resize(vorn_base64_encode(t.data(), binary().data(), input_bytes));
		return t;
	}();
	return text;
}

void BM_vorn_base64_encode(benchmark::State &state)
{
	std::vector<char> out(vorn_base64_get_encoded_length(input_bytes));
	for (auto _ : state) {
		benchmark::DoNotOptimize(vorn_base64_encode(out.data(), binary().data(), input_bytes));
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(state.iterations() * input_bytes);
}
BENCHMARK(BM_vorn_base64_encode);

void BM_nettle_base64_encode(benchmark::State &state)
{
	std::vector<char> out(BASE64_ENCODE_RAW_LENGTH(input_bytes));
	for (auto _ : state) {
		base64_encode_raw(out.data(), input_bytes, binary().data());
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(state.iterations() * input_bytes);
}
BENCHMARK(BM_nettle_base64_encode);

// Decoding throughput counts the decoded bytes, as for encoding.
void BM_vorn_base64_decode(benchmark::State &state)
{
	const std::string &in = encoded();
	std::vector<char> out(vorn_base64_get_decoded_length(in.size()));
	for (auto _ : state) {
		benchmark::DoNotOptimize(vorn_base64_decode(out.data(), in.data(), in.size()));
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(state.iterations() * input_bytes);
}
BENCHMARK(BM_vorn_base64_decode);

void BM_nettle_base64_decode(benchmark::State &state)
{
	const std::string &in = encoded();
	std::vector<uint8_t> out(BASE64_DECODE_LENGTH(in.size()));
	for (auto _ : state) {
		// The context carries leftover bits from one update to the next, so each pass starts with
		// a new one.
		base64_decode_ctx ctx;
		base64_decode_init(&ctx);
		// Set again for each pass, because base64_decode_update writes the decoded length back
		// into n.
		size_t n = out.size();
		base64_decode_update(&ctx, &n, out.data(), in.size(), in.data());
		benchmark::DoNotOptimize(base64_decode_final(&ctx));
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(state.iterations() * input_bytes);
}
BENCHMARK(BM_nettle_base64_decode);

VORN_BENCH_COMPARE("Base64 encode 1 MB", "BM_nettle_base64_encode", "BM_vorn_base64_encode");
VORN_BENCH_COMPARE("Base64 decode 1 MB", "BM_nettle_base64_decode", "BM_vorn_base64_decode");

} // namespace
