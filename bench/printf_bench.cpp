// The library's everyday formats: vorn_snprintf beside glibc's snprintf, same array,
// same arguments. On a busy machine compare with --benchmark_repetitions=10
// --benchmark_enable_random_interleaving=true, so both sides see the same load.
#include <vorn.h>

#include "bench/compare.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

char out[512];

// Keeps the compiler from folding the arguments into the format.
template <class T> T opaque(T v)
{
	benchmark::DoNotOptimize(v);
	return v;
}

// Each benchmark runs once with each formatter; a template argument keeps both calls
// direct, as they are in real code.
using formatter = int (*)(char *, size_t, const char *, ...);

template <formatter F> void request_line(benchmark::State &state)
{
	const char *method = opaque("GET"), *path = opaque("/assets/css/site.min.css?v=20240117");
	for (auto _ : state)
		benchmark::DoNotOptimize(F(out, sizeof out, "%s %s HTTP/1.1\r\n", method, path));
}

template <formatter F> void header(benchmark::State &state)
{
	const char *name = opaque("User-Agent"), *value = opaque("Mozilla/5.0 (X11; Linux x86_64) vorn/0.1");
	for (auto _ : state)
		benchmark::DoNotOptimize(F(out, sizeof out, "%s: %s\r\n", name, value));
}

template <formatter F> void int_arg(benchmark::State &state)
{
	int v = opaque(-1234567);
	for (auto _ : state)
		benchmark::DoNotOptimize(F(out, sizeof out, "%d", v));
}

template <formatter F> void size(benchmark::State &state)
{
	size_t v = opaque(size_t{8589934592});
	for (auto _ : state)
		benchmark::DoNotOptimize(F(out, sizeof out, "%zu", v));
}

template <formatter F> void hex8(benchmark::State &state)
{
	unsigned v = opaque(0x3fa9u);
	for (auto _ : state)
		benchmark::DoNotOptimize(F(out, sizeof out, "%08x", v));
}

// A debug line as the connection code writes it.
template <formatter F> void debug_line(benchmark::State &state)
{
	const char *file = opaque("connection.cpp"), *host = opaque("www.example.org");
	int line = opaque(418), fd = opaque(7);
	size_t sent = opaque(size_t{16384});
	for (auto _ : state)
		benchmark::DoNotOptimize(F(out, sizeof out, "%s:%d: sent %zu bytes to %s (fd %d)\n", file, line,
					   sent, host, fd));
}

#define BENCH_BOTH(name, label)                                   \
	BENCHMARK_TEMPLATE(name, vorn_snprintf)->Name("BM_vorn_" label); \
	BENCHMARK_TEMPLATE(name, snprintf)->Name("BM_glibc_" label)

BENCH_BOTH(request_line, "request_line");
BENCH_BOTH(header, "header");
BENCH_BOTH(int_arg, "int");
BENCH_BOTH(size, "size");
BENCH_BOTH(hex8, "hex8");
BENCH_BOTH(debug_line, "debug_line");

VORN_BENCH_COMPARE("snprintf request line", "BM_glibc_request_line", "BM_vorn_request_line");
VORN_BENCH_COMPARE("snprintf header", "BM_glibc_header", "BM_vorn_header");
VORN_BENCH_COMPARE("snprintf %d", "BM_glibc_int", "BM_vorn_int");
VORN_BENCH_COMPARE("snprintf %zu", "BM_glibc_size", "BM_vorn_size");
VORN_BENCH_COMPARE("snprintf %08x", "BM_glibc_hex8", "BM_vorn_hex8");
VORN_BENCH_COMPARE("snprintf debug line", "BM_glibc_debug_line", "BM_vorn_debug_line");

} // namespace
