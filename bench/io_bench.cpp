// Reading a 50 MB file of short lines: vorn_getline (and vorn_fdgetline) beside
// glibc's getline(3) on the same stream type.
#include <vorn.h>

#include "bench/compare.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t file_bytes = 50u << 20;

// A file of cookie-file-like lines in a private temp dir, removed at exit.
class line_file {
public:
	line_file()
	{
		char tmpl[] = "/tmp/vorn-io-bench-XXXXXX";
		if (!mkdtemp(tmpl))
			std::abort();
		dir_ = tmpl;
		path_ = dir_ + "/lines.txt";
		FILE *fp = fopen(path_.c_str(), "w");
		if (!fp)
			std::abort();
		size_t written = 0;
		for (unsigned i = 0; written < file_bytes; i++) {
			int n = fprintf(fp, "host%u.example.com\tTRUE\t/path/%u\tFALSE\t%u\tname%u\tvalue\n", i % 977, i % 31,
				1700000000u + i, i % 13);
			written += static_cast<size_t>(n);
		}
		fclose(fp);
	}
	~line_file()
	{
		unlink(path_.c_str());
		rmdir(dir_.c_str());
	}
	const char *path() const { return path_.c_str(); }

private:
	std::string dir_, path_;
};

const line_file &input()
{
	static line_file f;
	return f;
}

// Reads the whole input once per iteration, one call of read_line per line, so
// every reader runs the same loop.
template <class Source, class Open, class ReadLine, class Close>
void read_all_lines(benchmark::State &state, Open open_input, ReadLine read_line, Close close_input)
{
	const char *path = input().path();
	for (auto _ : state) {
		Source src = open_input(path);
		char *buf = nullptr;
		size_t size = 0, total = 0;
		ssize_t n;
		while ((n = read_line(&buf, &size, src)) >= 0)
			total += static_cast<size_t>(n);
		benchmark::DoNotOptimize(total);
		close_input(src, buf);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_bytes));
}

FILE *open_stream(const char *path)
{
	return fopen(path, "r");
}

void BM_vorn_getline(benchmark::State &state)
{
	read_all_lines<FILE *>(state, open_stream, vorn_getline, [](FILE *fp, char *buf) {
		vorn_free(buf);
		fclose(fp);
	});
}
BENCHMARK(BM_vorn_getline)->Unit(benchmark::kMillisecond);

void BM_glibc_getline(benchmark::State &state)
{
	read_all_lines<FILE *>(state, open_stream, getline, [](FILE *fp, char *buf) {
		free(buf);
		fclose(fp);
	});
}
BENCHMARK(BM_glibc_getline)->Unit(benchmark::kMillisecond);

void BM_vorn_fdgetline(benchmark::State &state)
{
	read_all_lines<int>(
		state, [](const char *path) { return open(path, O_RDONLY); }, vorn_fdgetline,
		[](int fd, char *buf) {
			vorn_free(buf);
			close(fd);
		});
}
BENCHMARK(BM_vorn_fdgetline)->Unit(benchmark::kMillisecond);

VORN_BENCH_COMPARE("lines of a 50 MB file, stream", "BM_glibc_getline", "BM_vorn_getline");
VORN_BENCH_COMPARE("lines of a 50 MB file, glibc stream / our descriptor", "BM_glibc_getline", "BM_vorn_fdgetline");

} // namespace
