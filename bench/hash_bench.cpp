// Digesting 64 MB in one call: vorn_hash_fast beside Nettle's own functions.
#include <vorn.h>

#include "bench/compare.h"

#include <benchmark/benchmark.h>
#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include <cstdint>
#include <vector>

namespace {

// Measures digest throughput over one 64 MB buffer, for SHA-256 and MD5, each through
// vorn_hash_fast and through Nettle. The buffer is filled once from a fixed start value, so all
// cases read the same bytes, and each case fetches it before its timed loop.
const std::vector<uint8_t> &input()
{
	static const std::vector<uint8_t> data = [] {
		std::vector<uint8_t> d(64u << 20);
		uint32_t x = 0x9e3779b9;
		for (auto &b : d) {
			x = x * 1664525 + 1013904223;
			// Takes the top byte, because the low bits of such a generator repeat after short
			// periods.
			b = static_cast<uint8_t>(x >> 24);
		}
		return d;
	}();
	return data;
}

// DigestBytes must be the algorithm's full digest size, as the call is given no length for the
// output: 32 for SHA-256, 16 for MD5.
template <vorn_hash_algorithm Algorithm, size_t DigestBytes>
void BM_vorn_hash_fast(benchmark::State &state)
{
	const auto &d = input();
	uint8_t digest[DigestBytes];
	for (auto _ : state) {
		vorn_hash_fast(Algorithm, d.data(), d.size(), digest);
		benchmark::DoNotOptimize(digest);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

// Nettle's own functions for one algorithm, called directly.
template <class Ctx, size_t DigestBytes, void (*Init)(Ctx *), void (*Update)(Ctx *, size_t, const uint8_t *),
	void (*Digest)(Ctx *, size_t, uint8_t *)>
void BM_nettle(benchmark::State &state)
{
	const auto &d = input();
	uint8_t digest[DigestBytes];
	for (auto _ : state) {
		// Set up anew in each pass, so initialisation is timed too.
		Ctx ctx;
		Init(&ctx);
		Update(&ctx, d.size(), d.data());
		Digest(&ctx, sizeof digest, digest);
		benchmark::DoNotOptimize(digest);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

// Name replaces the generated template name, so the comparisons below can find the case.
BENCHMARK_TEMPLATE(BM_vorn_hash_fast, VORN_HASH_SHA256, 32)->Name("BM_vorn_hash_fast_sha256")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_nettle, sha256_ctx, 32, sha256_init, sha256_update, sha256_digest)
	->Name("BM_nettle_sha256")
	->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_vorn_hash_fast, VORN_HASH_MD5, 16)->Name("BM_vorn_hash_fast_md5")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_nettle, md5_ctx, 16, md5_init, md5_update, md5_digest)
	->Name("BM_nettle_md5")
	->Unit(benchmark::kMillisecond);

VORN_BENCH_COMPARE("SHA-256 of 64 MB", "BM_nettle_sha256", "BM_vorn_hash_fast_sha256");
VORN_BENCH_COMPARE("MD5 of 64 MB", "BM_nettle_md5", "BM_vorn_hash_fast_md5");

} // namespace
