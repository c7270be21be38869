// Small string, time and size utilities: NULL-tolerant and ASCII comparisons,
// hex texts, millisecond clocks and sleeps, suffix and glob matches, byte counts
// with unit letters, and the terminal size.
#include "core/internal.h"

#include <cstring>
#include <ctime>
#include <glob.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

using vorn::detail::ascii_lower;
using vorn::detail::hex_digits_lower;
using vorn::detail::hex_value;

namespace {

// NULL sorts before every text and two NULLs are equal; the sorted cookie
// database and the IRI comparison rely on this order.
template <class Compare> int compare_or_null(const char *a, const char *b, Compare compare)
{
	if (!a)
		return b ? -1 : 0;
	if (!b)
		return 1;
	return compare(a, b);
}

// Folds only A-Z, whatever the locale: protocol keywords are ASCII.
int ascii_casecmp(const char *a, const char *b, size_t n)
{
	auto *p = reinterpret_cast<const unsigned char *>(a);
	auto *q = reinterpret_cast<const unsigned char *>(b);
	for (size_t i = 0; i < n; i++) {
		unsigned char c1 = ascii_lower(p[i]);
		unsigned char c2 = ascii_lower(q[i]);
		if (c1 != c2 || !c1)
			return c1 - c2;
	}
	return 0;
}

} // namespace

extern "C" {

int vorn_strcmp(const char *a, const char *b)
{
	return compare_or_null(a, b, [](const char *x, const char *y) { return std::strcmp(x, y); });
}

int vorn_strncmp(const char *a, const char *b, size_t n)
{
	return compare_or_null(a, b, [n](const char *x, const char *y) { return std::strncmp(x, y, n); });
}

int vorn_strcasecmp(const char *a, const char *b)
{
	return compare_or_null(a, b, [](const char *x, const char *y) { return strcasecmp(x, y); });
}

int vorn_strncasecmp(const char *a, const char *b, size_t n)
{
	return compare_or_null(a, b, [n](const char *x, const char *y) { return strncasecmp(x, y, n); });
}

int vorn_strcasecmp_ascii(const char *a, const char *b)
{
	return compare_or_null(a, b, [](const char *x, const char *y) { return ascii_casecmp(x, y, SIZE_MAX); });
}

int vorn_strncasecmp_ascii(const char *a, const char *b, size_t n)
{
	return compare_or_null(a, b, [n](const char *x, const char *y) { return ascii_casecmp(x, y, n); });
}

char *vorn_strtolower(char *s)
{
	if (s) {
		for (char *p = s; *p; p++)
			*p = static_cast<char>(ascii_lower(static_cast<unsigned char>(*p)));
	}
	return s;
}

void vorn_memtohex(const void *src, size_t srclen, char *dst, size_t dstsize)
{
	if (!src || !dst || !dstsize)
		return;
	auto *bytes = static_cast<const unsigned char *>(src);
	// At most dstsize-1 digits: whole bytes first, then one high digit if room is left.
	size_t digits = srclen <= (dstsize - 1) / 2 ? 2 * srclen : dstsize - 1;
	size_t i = 0;
	for (; 2 * i + 1 < digits; i++) {
		dst[2 * i] = hex_digits_lower[bytes[i] >> 4];
		dst[2 * i + 1] = hex_digits_lower[bytes[i] & 15];
	}
	if (digits & 1)
		dst[2 * i] = hex_digits_lower[bytes[i] >> 4];
	dst[digits] = 0;
}

void vorn_millisleep(int ms)
{
	if (ms <= 0)
		return;
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&ts, nullptr); // a sleep cut short by a signal is not resumed
}

int64_t vorn_get_timemillis(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int vorn_percent_unescape(char *s)
{
	if (!s)
		return 0;
	int decoded = 0;
	char *w = s;
	for (const char *r = s; *r;) {
		int hi, lo;
		// The second digit is read only after a valid first one, so the read never
		// passes the terminating NUL.
		if (*r == '%' && (hi = hex_value(static_cast<unsigned char>(r[1]))) >= 0 &&
		    (lo = hex_value(static_cast<unsigned char>(r[2]))) >= 0) {
			*w++ = static_cast<char>(hi << 4 | lo);
			r += 3;
			decoded = 1;
		} else {
			*w++ = *r++;
		}
	}
	*w = 0;
	return decoded;
}

int vorn_match_tail(const char *s, const char *tail)
{
	size_t ls = std::strlen(s), lt = std::strlen(tail);
	return ls >= lt && std::memcmp(s + ls - lt, tail, lt) == 0;
}

int vorn_match_tail_nocase(const char *s, const char *tail)
{
	size_t ls = std::strlen(s), lt = std::strlen(tail);
	return ls >= lt && ascii_casecmp(s + ls - lt, tail, lt) == 0;
}

char *vorn_strnglob(const char *str, size_t n, int flags)
{
	if (!str)
		return nullptr;
	// A pattern shorter than n ends at its NUL; nothing past either is read.
	size_t plen = strnlen(str, n);
	vorn::detail::owned<char> pattern(vorn_strmemdup(str, plen));
	if (!pattern)
		return nullptr;
	glob_t found;
	std::memset(&found, 0, sizeof found);
	char *result = nullptr;
	int rc = glob(pattern.get(), flags, nullptr, &found);
	if (rc == 0 && found.gl_pathc > 0) {
		const char *first = found.gl_pathv[0];
		const char *rest = str + plen;
		size_t lfirst = std::strlen(first), lrest = std::strlen(rest);
		result = static_cast<char *>(vorn_malloc_fn(lfirst + lrest + 1));
		if (result) {
			std::memcpy(result, first, lfirst);
			std::memcpy(result + lfirst, rest, lrest + 1);
		}
	}
	globfree(&found); // safe after any result: the record started zeroed
	return result;
}

char *vorn_human_readable(char *buf, size_t bufsize, uint64_t n)
{
	static constexpr char units[] = "KMGTPEZY";
	if (n < 1024) {
		vorn_snprintf(buf, bufsize, "%u ", static_cast<unsigned>(n));
		return buf;
	}
	uint64_t v = n;
	int k = 0;
	while (v > 0xFFFFF && k < 7) {
		v >>= 10;
		k++;
	}
	// v is below 2^20, so the quotient is exact in a double.
	double x = static_cast<double>(v) / 1024;
	if (x < 1000) {
		int whole = static_cast<int>(x);
		int hundredths = static_cast<int>(x * 100) % 100; // truncated, not rounded
		vorn_snprintf(buf, bufsize, "%d.%02d%c", whole, hundredths, units[k]);
	} else {
		vorn_snprintf(buf, bufsize, "%d%c", static_cast<int>(x + 0.5), units[k]);
	}
	return buf;
}

int vorn_get_screen_size(int *width, int *height)
{
	struct winsize ws;
	// Without a terminal the size is 0 by 0 rather than whatever was on the stack.
	if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0)
		ws.ws_col = ws.ws_row = 0;
	if (width)
		*width = ws.ws_col;
	if (height)
		*height = ws.ws_row;
	return 0;
}

} // extern "C"
