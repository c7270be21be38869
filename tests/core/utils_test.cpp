// String, time and size utilities: NULL ordering, ASCII folding, hex texts,
// percent-decoding, suffixes, glob prefixes, byte counts and the screen size.
#include "support/alloc_hooks.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <glob.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Drives the string, time and size helpers with tables of inputs, one local struct per test, and a
// SCOPED_TRACE in most loops to name the failing row. sign() reduces a comparison to -1, 0 or 1,
// because the folding tests fix only the direction of a result, not its size. The tests share no
// variables, so they can run in any order. Two of them touch the system: the glob test creates
// real files and a protected page, and the screen test redirects the process's stdout and restores
// it before checking anything it measured.
int sign(int v)
{
	return (v > 0) - (v < 0);
}

TEST(Utils, NullTolerantComparisons)
{
	struct Cmp {
		const char *name;
		// A plain function pointer holds both the direct functions and the captureless lambdas.
		// The bound of 10 exceeds every text below, so the bounded variants must give the same
		// answers as the unbounded ones.
		int (*fn)(const char *, const char *);
	};
	const Cmp cmps[] = {
		{"strcmp", vorn_strcmp},
		{"strncmp", [](const char *a, const char *b) { return vorn_strncmp(a, b, 10); }},
		{"strcasecmp", vorn_strcasecmp},
		{"strncasecmp", [](const char *a, const char *b) { return vorn_strncasecmp(a, b, 10); }},
		{"strcasecmp_ascii", vorn_strcasecmp_ascii},
		{"strncasecmp_ascii", [](const char *a, const char *b) { return vorn_strncasecmp_ascii(a, b, 10); }},
	};
	for (const auto &c : cmps) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.fn(nullptr, nullptr), 0);
		// NULL sorts before even the empty string, and these two results are exact. Between real
		// strings only the sign is checked.
		EXPECT_EQ(c.fn(nullptr, ""), -1);
		EXPECT_EQ(c.fn("", nullptr), 1);
		EXPECT_EQ(c.fn("abc", "abc"), 0);
		EXPECT_LT(c.fn("abc", "abd"), 0);
		EXPECT_GT(c.fn("abd", "abc"), 0);
		EXPECT_LT(c.fn("ab", "abc"), 0);
	}
}

TEST(Utils, CaseFoldingComparisons)
{
	struct Case {
		const char *a, *b;
		size_t n;
		// want_ascii is for the whole strings and want_n_ascii for the first n bytes: "gzip"
		// against "gzipped" is -1 as a whole, but 0 within 4 bytes.
		int want_ascii, want_n_ascii;
	};
	const Case cases[] = {
		{"Content-Type", "content-type", 100, 0, 0},
		{"GZIP", "gzip", 2, 0, 0},
		{"gzip", "gzipped", 4, -1, 0},
		{"Jan", "JUL", 1, -1, 0},
		{"[", "{", 1, -1, -1},     // '[' folds to nothing: 0x5B against 0x7B
		{"\xC4", "\xE4", 1, -1, -1}, // Latin-1 A-umlaut and a-umlaut are not ASCII letters
		{"\xC3\x84", "\xC3\xA4", 2, -1, -1},
		{"abc", "ABD", 2, -1, 0},
		{"", "", 0, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.a) + " / " + c.b);
		EXPECT_EQ(sign(vorn_strcasecmp_ascii(c.a, c.b)), c.want_ascii);
		EXPECT_EQ(sign(vorn_strncasecmp_ascii(c.a, c.b, c.n)), c.want_n_ascii);
		EXPECT_EQ(sign(vorn_strcasecmp_ascii(c.b, c.a)), -c.want_ascii);
	}
	EXPECT_EQ(vorn_strncasecmp_ascii("abc", "xyz", 0), 0);
	EXPECT_EQ(vorn_strcasecmp("HoSt", "hOsT"), 0);
	// The first five bytes end at the hyphen, so the differing x and y at index 5 are not reached.
	EXPECT_EQ(vorn_strncasecmp("HoSt-x", "hOsT-y", 5), 0);
	EXPECT_EQ(vorn_strncmp("abcX", "abcY", 3), 0);
}

TEST(Utils, StrToLower)
{
	char text[] = "MiXeD-123 \xC4\xD6\xDC\xFF Z";
	EXPECT_EQ(vorn_strtolower(text), text);
	EXPECT_STREQ(text, "mixed-123 \xC4\xD6\xDC\xFF z") << "bytes above 127 stay as they are";
	EXPECT_EQ(vorn_strtolower(nullptr), nullptr);
}

TEST(Utils, MemToHex)
{
	const unsigned char bytes[] = {0xAB, 0x01};
	struct Case {
		// dstsize includes the terminator: two bytes need 2 * 2 + 1 = 5. With 4 the text is cut in
		// the middle of the second byte, giving "ab0".
		size_t srclen, dstsize;
		const char *want;
	};
	const Case cases[] = {
		{2, 5, "ab01"}, {2, 64, "ab01"}, {2, 4, "ab0"}, {2, 3, "ab"}, {2, 2, "a"}, {2, 1, ""}, {0, 8, ""}, {1, 8, "ab"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.srclen) + " bytes into " + std::to_string(c.dstsize));
		char dst[64];
		std::memset(dst, 'X', sizeof dst);
		vorn_memtohex(bytes, c.srclen, dst, c.dstsize);
		EXPECT_STREQ(dst, c.want);
		// The row with dstsize 64 covers the whole array, so it has no byte beyond to look at.
		if (c.dstsize < sizeof dst) {
			EXPECT_EQ(dst[c.dstsize], 'X') << "nothing beyond dstsize";
		}
	}
	char dst[4] = "XY";
	// Size 0, a NULL source and a NULL destination must each do nothing; "XY" surviving shows that
	// not even a terminator was written.
	vorn_memtohex(bytes, 2, dst, 0);
	vorn_memtohex(nullptr, 2, dst, sizeof dst);
	vorn_memtohex(bytes, 2, nullptr, 8);
	EXPECT_STREQ(dst, "XY");
	const unsigned char all[] = {0x00, 0x7f, 0x80, 0xff, 0x5a};
	char out[16];
	vorn_memtohex(all, sizeof all, out, sizeof out);
	EXPECT_STREQ(out, "007f80ff5a");
}

TEST(Utils, PercentUnescape)
{
	struct Case {
		const char *in;
		std::string want;
		// A yes or no, not a count: "a%20b%2Fc" decodes two sequences and still gives 1. A broken
		// sequence stays in the text as it is.
		int decoded;
	};
	const Case cases[] = {
		{"a%20b%2Fc", "a b/c", 1},
		{"100%", "100%", 0},
		{"%41%4", "A%4", 1},
		{"%zz%4g", "%zz%4g", 0},
		{"%%41", "%A", 1},
		{"%c3%A9", "\xc3\xa9", 1},
		{"%00x", std::string("\0x", 2), 1},
		{"", "", 0},
		{"%", "%", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		char buf[32];
		std::strcpy(buf, c.in);
		size_t inlen = std::strlen(buf);
		EXPECT_EQ(vorn_percent_unescape(buf), c.decoded);
		// The text ends at the decoded NUL; what follows was written too.
		EXPECT_EQ(std::string(buf, c.want.size()), c.want);
		EXPECT_EQ(buf[c.want.size()], 0);
		EXPECT_LE(c.want.size(), inlen);
	}
}

TEST(Utils, MatchTail)
{
	struct Case {
		const char *s, *tail;
		int exact, nocase;
	};
	const Case cases[] = {
		{"index.html", ".html", 1, 1}, {"html", ".html", 0, 0}, {"A.GZ", ".gz", 0, 1},
		{"x", "", 1, 1},                {"", "", 1, 1},          {"", "a", 0, 0},
		{"a.tar.gz", "tar", 0, 0},      {".html", ".html", 1, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.s) + " / " + c.tail);
		EXPECT_EQ(vorn_match_tail(c.s, c.tail), c.exact);
		EXPECT_EQ(vorn_match_tail_nocase(c.s, c.tail), c.nocase);
	}
}

TEST(Utils, HumanReadable)
{
	// Two decimals are cut, not rounded: 1023999 bytes are 999.999K and show as 999.99K. From 1000
	// units on the decimals go and the number is rounded, so 1048575 bytes, 1023.999K, show as
	// 1024K.
	struct Case {
		uint64_t n;
		const char *want;
	};
	const Case cases[] = {
		{0, "0 "},
		{512, "512 "},
		{1023, "1023 "},
		{1024, "1.00K"},
		{1536, "1.50K"},
		{1000 * 1024 - 1, "999.99K"},
		{1024000, "1000K"},
		{1048575, "1024K"},
		{1048576, "1.00M"},
		{1536ULL * 1024 * 1024, "1.50G"},
		{1ULL << 40, "1.00T"},
		{UINT64_MAX, "15.99E"},
	};
	for (const auto &c : cases) {
		char buf[16];
		EXPECT_EQ(vorn_human_readable(buf, sizeof buf, c.n), buf);
		EXPECT_STREQ(buf, c.want) << c.n;
	}
	char small[4];
	vorn_human_readable(small, sizeof small, 1536);
	EXPECT_STREQ(small, "1.5") << "cut to bufsize-1 bytes and terminated";
	vorn_human_readable(small, 0, 1536);
	EXPECT_STREQ(small, "1.5") << "no room: nothing written";
}

TEST(Utils, Clock)
{
	// Against the same wall clock: time() reads a coarser clock that may still show
	// the last second just after the precise one turned over.
	auto wall_ms = [] {
		struct timespec ts;
		clock_gettime(CLOCK_REALTIME, &ts);
		return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
	};
	int64_t before = wall_ms();
	int64_t ms = vorn_get_timemillis();
	int64_t after = wall_ms();
	EXPECT_GE(ms, before);
	EXPECT_LE(ms, after);
	// A negative delay taken as a huge unsigned one would hang the test here.
	vorn_millisleep(0);
	vorn_millisleep(-5);
	vorn_millisleep(INT32_MIN);
	vorn_millisleep(20);
	EXPECT_GE(vorn_get_timemillis() - ms, 19);
}

TEST(Utils, StrnGlob)
{
	vorn::test::temp_dir dir;
	dir.write("alpha.txt", "");
	dir.write("beta.txt", "");
	struct Case {
		std::string str;
		// Length of the pattern within str, with npos for all of it. In the second row "/b*.txt"
		// is 7 bytes, so "/rest" is not part of the pattern and comes back appended to the match.
		size_t n;
		const char *want; // nullptr: no match
		int flags = 0;
	};
	const std::string p = dir.path();
	const Case cases[] = {
		{p + "/alp*", std::string::npos, "/alpha.txt"},
		{p + "/b*.txt/rest", p.size() + 7, "/beta.txt/rest"},
		{p + "/zzz*", std::string::npos, nullptr},
		{p + "/a*", 3000, "/alpha.txt"}, // n beyond the text: the pattern ends at its NUL
		{p + "/zzz*/x", p.size() + 5, "/zzz*/x", GLOB_NOCHECK}, // the caller's flags reach glob
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.str);
		size_t n = c.n == std::string::npos ? c.str.size() : c.n;
		char *got = vorn_strnglob(c.str.c_str(), n, c.flags);
		if (!c.want) {
			EXPECT_EQ(got, nullptr);
		} else {
			ASSERT_NE(got, nullptr);
			EXPECT_EQ(std::string(got), p + c.want);
		}
		vorn_free(got);
	}
	EXPECT_EQ(vorn_strnglob(nullptr, 3, 0), nullptr);

	// The pattern ends right before a page nobody may read.
	long page = sysconf(_SC_PAGESIZE);
	auto *map = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	ASSERT_NE(map, MAP_FAILED);
	ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
	std::string pat = p + "/be*";
	// Places the pattern's NUL on the last readable byte. The n of 1 MiB passed below reaches far
	// past it, so reading on after the NUL would fault.
	char *at = map + page - pat.size() - 1;
	std::memcpy(at, pat.c_str(), pat.size() + 1);
	char *got = vorn_strnglob(at, 1u << 20, 0);
	ASSERT_NE(got, nullptr);
	EXPECT_EQ(std::string(got), p + "/beta.txt");
	vorn_free(got);
	munmap(map, 2 * page);

	vorn::test::torture([&](const vorn::test::torture_run &run) {
		char *r = vorn_strnglob((p + "/alp*").c_str(), p.size() + 5, 0);
		EXPECT_EQ(r == nullptr, run.failed());
		vorn_free(r);
	});
}

TEST(Utils, ScreenSizeWithoutTerminalIsZero)
{
	// Text still buffered would otherwise be flushed into /dev/null while stdout is redirected.
	fflush(stdout);
	int saved = dup(STDOUT_FILENO);
	int null_fd = open("/dev/null", O_WRONLY);
	ASSERT_GE(null_fd, 0);
	dup2(null_fd, STDOUT_FILENO);
	// Starting at -1 tells a written 0 from a variable left alone.
	int w = -1, h = -1;
	int rc = vorn_get_screen_size(&w, &h);
	int rc2 = vorn_get_screen_size(nullptr, nullptr);
	// Put stdout back before the expectations, or their failure messages would be lost.
	dup2(saved, STDOUT_FILENO);
	close(saved);
	close(null_fd);
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(rc2, 0);
	EXPECT_EQ(w, 0);
	EXPECT_EQ(h, 0);
}

} // namespace
