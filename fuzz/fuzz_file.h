// A temporary file that holds each fuzz input, for readers that take a file name.
#ifndef VORN_FUZZ_FILE_H
#define VORN_FUZZ_FILE_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace vorn::fuzz {

// The directory lives for the whole run; each call rewrites one file in it.
inline std::string write_input(const char *name, const uint8_t *data, size_t size)
{
	static std::string dir = [] {
		const char *base = getenv("TMPDIR");
		std::string templ = std::string(base && *base ? base : "/tmp") + "/vorn-fuzz-XXXXXX";
		if (!mkdtemp(templ.data()))
			abort();
		return templ;
	}();
	std::string path = dir + "/" + name;
	FILE *fp = fopen(path.c_str(), "wb");
	if (!fp)
		abort();
	if (size && fwrite(data, 1, size, fp) != size)
		abort();
	fclose(fp);
	return path;
}

} // namespace vorn::fuzz

#endif
