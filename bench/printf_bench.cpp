// The library's everyday formats: vorn_snprintf beside glibc's snprintf, same array,
// same arguments. On a busy machine compare with --benchmark_repetitions=10
// --benchmark_enable_random_interleaving=true, so both sides see the same load.
#include <vorn.h>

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

void BM_vorn_request_line(benchmark::State &state)
{
	const char *method = opaque("GET"), *path = opaque("/assets/css/site.min.css?v=20240117");
	for (auto _ : state)
		benchmark::DoNotOptimize(vorn_snprintf(out, sizeof out, "%s %s HTTP/1.1\r\n", method, path));
}
BENCHMARK(BM_vorn_request_line);

void BM_glibc_request_line(benchmark::State &state)
{
	const char *method = opaque("GET"), *path = opaque("/assets/css/site.min.css?v=20240117");
	for (auto _ : state)
		benchmark::DoNotOptimize(snprintf(out, sizeof out, "%s %s HTTP/1.1\r\n", method, path));
}
BENCHMARK(BM_glibc_request_line);

void BM_vorn_header(benchmark::State &state)
{
	const char *name = opaque("User-Agent"), *value = opaque("Mozilla/5.0 (X11; Linux x86_64) vorn/0.1");
	for (auto _ : state)
		benchmark::DoNotOptimize(vorn_snprintf(out, sizeof out, "%s: %s\r\n", name, value));
}
BENCHMARK(BM_vorn_header);

void BM_glibc_header(benchmark::State &state)
{
	const char *name = opaque("User-Agent"), *value = opaque("Mozilla/5.0 (X11; Linux x86_64) vorn/0.1");
	for (auto _ : state)
		benchmark::DoNotOptimize(snprintf(out, sizeof out, "%s: %s\r\n", name, value));
}
BENCHMARK(BM_glibc_header);

void BM_vorn_int(benchmark::State &state)
{
	int v = opaque(-1234567);
	for (auto _ : state)
		benchmark::DoNotOptimize(vorn_snprintf(out, sizeof out, "%d", v));
}
BENCHMARK(BM_vorn_int);

void BM_glibc_int(benchmark::State &state)
{
	int v = opaque(-1234567);
	for (auto _ : state)
		benchmark::DoNotOptimize(snprintf(out, sizeof out, "%d", v));
}
BENCHMARK(BM_glibc_int);

void BM_vorn_size(benchmark::State &state)
{
	size_t v = opaque(size_t{8589934592});
	for (auto _ : state)
		benchmark::DoNotOptimize(vorn_snprintf(out, sizeof out, "%zu", v));
}
BENCHMARK(BM_vorn_size);

void BM_glibc_size(benchmark::State &state)
{
	size_t v = opaque(size_t{8589934592});
	for (auto _ : state)
		benchmark::DoNotOptimize(snprintf(out, sizeof out, "%zu", v));
}
BENCHMARK(BM_glibc_size);

void BM_vorn_hex8(benchmark::State &state)
{
	unsigned v = opaque(0x3fa9u);
	for (auto _ : state)
		benchmark::DoNotOptimize(vorn_snprintf(out, sizeof out, "%08x", v));
}
BENCHMARK(BM_vorn_hex8);

void BM_glibc_hex8(benchmark::State &state)
{
	unsigned v = opaque(0x3fa9u);
	for (auto _ : state)
		benchmark::DoNotOptimize(snprintf(out, sizeof out, "%08x", v));
}
BENCHMARK(BM_glibc_hex8);

// A debug line as the connection code writes it.
#define DEBUG_LINE "%s:%d: sent %zu bytes to %s (fd %d)\n"

void BM_vorn_debug_line(benchmark::State &state)
{
	const char *file = opaque("connection.cpp"), *host = opaque("www.example.org");
	int line = opaque(418), fd = opaque(7);
	size_t sent = opaque(size_t{16384});
	for (auto _ : state)
		benchmark::DoNotOptimize(vorn_snprintf(out, sizeof out, DEBUG_LINE, file, line, sent, host, fd));
}
BENCHMARK(BM_vorn_debug_line);

void BM_glibc_debug_line(benchmark::State &state)
{
	const char *file = opaque("connection.cpp"), *host = opaque("www.example.org");
	int line = opaque(418), fd = opaque(7);
	size_t sent = opaque(size_t{16384});
	for (auto _ : state)
		benchmark::DoNotOptimize(snprintf(out, sizeof out, DEBUG_LINE, file, line, sent, host, fd));
}
BENCHMARK(BM_glibc_debug_line);

} // namespace
