// Digesting 64 MB in one call: vorn_hash_fast beside Nettle's own functions.
#include <vorn.h>

#include <benchmark/benchmark.h>
#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include <cstdint>
#include <vector>

namespace {

const std::vector<uint8_t> &input()
{
	static const std::vector<uint8_t> data = [] {
		std::vector<uint8_t> d(64u << 20);
		uint32_t x = 0x9e3779b9;
		for (auto &b : d) {
			x = x * 1664525 + 1013904223;
			b = static_cast<uint8_t>(x >> 24);
		}
		return d;
	}();
	return data;
}

void BM_vorn_hash_fast_sha256(benchmark::State &state)
{
	const auto &d = input();
	uint8_t digest[32];
	for (auto _ : state) {
		vorn_hash_fast(VORN_HASH_SHA256, d.data(), d.size(), digest);
		benchmark::DoNotOptimize(digest);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_vorn_hash_fast_sha256)->Unit(benchmark::kMillisecond);

void BM_nettle_sha256(benchmark::State &state)
{
	const auto &d = input();
	uint8_t digest[32];
	for (auto _ : state) {
		struct sha256_ctx ctx;
		sha256_init(&ctx);
		sha256_update(&ctx, d.size(), d.data());
		sha256_digest(&ctx, sizeof digest, digest);
		benchmark::DoNotOptimize(digest);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_nettle_sha256)->Unit(benchmark::kMillisecond);

void BM_vorn_hash_fast_md5(benchmark::State &state)
{
	const auto &d = input();
	uint8_t digest[16];
	for (auto _ : state) {
		vorn_hash_fast(VORN_HASH_MD5, d.data(), d.size(), digest);
		benchmark::DoNotOptimize(digest);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_vorn_hash_fast_md5)->Unit(benchmark::kMillisecond);

void BM_nettle_md5(benchmark::State &state)
{
	const auto &d = input();
	uint8_t digest[16];
	for (auto _ : state) {
		struct md5_ctx ctx;
		md5_init(&ctx);
		md5_update(&ctx, d.size(), d.data());
		md5_digest(&ctx, sizeof digest, digest);
		benchmark::DoNotOptimize(digest);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_nettle_md5)->Unit(benchmark::kMillisecond);

} // namespace
