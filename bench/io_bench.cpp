// Reading a 50 MB file of short lines: vorn_getline (and vorn_fdgetline) beside
// glibc's getline(3) on the same stream type.
#include <vorn.h>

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

void BM_vorn_getline(benchmark::State &state)
{
	const char *path = input().path();
	for (auto _ : state) {
		FILE *fp = fopen(path, "r");
		char *buf = nullptr;
		size_t size = 0, total = 0;
		ssize_t n;
		while ((n = vorn_getline(&buf, &size, fp)) >= 0)
			total += static_cast<size_t>(n);
		benchmark::DoNotOptimize(total);
		vorn_free(buf);
		fclose(fp);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_bytes));
}
BENCHMARK(BM_vorn_getline)->Unit(benchmark::kMillisecond);

void BM_glibc_getline(benchmark::State &state)
{
	const char *path = input().path();
	for (auto _ : state) {
		FILE *fp = fopen(path, "r");
		char *buf = nullptr;
		size_t size = 0, total = 0;
		ssize_t n;
		while ((n = getline(&buf, &size, fp)) >= 0)
			total += static_cast<size_t>(n);
		benchmark::DoNotOptimize(total);
		free(buf);
		fclose(fp);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_bytes));
}
BENCHMARK(BM_glibc_getline)->Unit(benchmark::kMillisecond);

void BM_vorn_fdgetline(benchmark::State &state)
{
	const char *path = input().path();
	for (auto _ : state) {
		int fd = open(path, O_RDONLY);
		char *buf = nullptr;
		size_t size = 0, total = 0;
		ssize_t n;
		while ((n = vorn_fdgetline(&buf, &size, fd)) >= 0)
			total += static_cast<size_t>(n);
		benchmark::DoNotOptimize(total);
		vorn_free(buf);
		close(fd);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_bytes));
}
BENCHMARK(BM_vorn_fdgetline)->Unit(benchmark::kMillisecond);

} // namespace
