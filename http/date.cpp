// HTTP dates: reading the forms servers send, and printing the fixed GMT form.
#include "http/internal.h"

#include <climits>
#include <cstring>
#include <ctime>

namespace {

using namespace vorn::detail;

constexpr const char weekday_names[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char month_names[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
	"Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr int days_before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr int days_in_month[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// White space as the C locale's formatted input skips it.
constexpr bool is_c_space(unsigned char c) noexcept
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

// What one scan of a date form assigned, in the order of its format.
struct scanned {
	int ints[5];
	int n_ints;
	char word[4];
	bool has_word;
};

// Reads an optionally signed decimal of at most width characters (0: no limit);
// the value saturates at the int range instead of overflowing.
const char *scan_int(const char *s, int width, int *value) noexcept
{
	int room = width ? width : INT_MAX;
	bool negative = false;
	if ((*s == '-' || *s == '+') && room) {
		negative = *s++ == '-';
		room--;
	}
	if (!room || !is_ascii_digit(static_cast<unsigned char>(*s)))
		return nullptr;
	int64_t v = 0;
	for (; room && is_ascii_digit(static_cast<unsigned char>(*s)); s++, room--) {
		if (v <= INT_MAX)
			v = v * 10 + (*s - '0');
	}
	if (v > INT_MAX)
		v = static_cast<int64_t>(INT_MAX) + negative;
	*value = static_cast<int>(negative ? -v : v);
	return s;
}

// A letter-set conversion as in "%*[a-zA-Z]": the set between the brackets, with
// ranges. Returns the byte after ']'.
const char *parse_set(const char *f, bool set[256]) noexcept
{
	std::memset(set, 0, 256);
	for (; *f && *f != ']'; f++) {
		if (f[1] == '-' && f[2] && f[2] != ']') {
			for (int c = static_cast<unsigned char>(f[0]); c <= static_cast<unsigned char>(f[2]); c++)
				set[c] = true;
			f += 2;
		} else {
			set[static_cast<unsigned char>(*f)] = true;
		}
	}
	return *f ? f + 1 : f;
}

// The formatted-input rules the date forms are written in: a blank matches any
// amount of white space, other format bytes match themselves, and %d, %s and %[
// conversions (with '*' and a width) read as the C library reads them, except that
// numbers saturate. Returns how many values were assigned before the first mismatch.
int scan_form(const char *s, const char *fmt, scanned *out) noexcept
{
	out->n_ints = 0;
	out->has_word = false;
	int assigned = 0;
	for (const char *f = fmt; *f; f++) {
		if (*f == ' ') {
			while (is_c_space(static_cast<unsigned char>(*s)))
				s++;
			continue;
		}
		if (*f != '%') {
			if (*s != *f)
				return assigned;
			s++;
			continue;
		}
		f++;
		bool suppress = *f == '*';
		if (suppress)
			f++;
		int width = 0;
		for (; is_ascii_digit(static_cast<unsigned char>(*f)); f++)
			width = width * 10 + (*f - '0');
		if (*f == 'd') {
			while (is_c_space(static_cast<unsigned char>(*s)))
				s++;
			int v;
			if (!(s = scan_int(s, width, &v)))
				return assigned;
			if (!suppress) {
				out->ints[out->n_ints++] = v;
				assigned++;
			}
		} else if (*f == 's') {
			while (is_c_space(static_cast<unsigned char>(*s)))
				s++;
			const char *start = s;
			while (*s && !is_c_space(static_cast<unsigned char>(*s)) &&
			       (!width || s - start < width))
				s++;
			if (s == start)
				return assigned;
			if (!suppress) {
				// Only "%3s" is stored, into room for three bytes and the NUL.
				size_t n = static_cast<size_t>(s - start);
				n = n < 3 ? n : 3;
				std::memcpy(out->word, start, n);
				out->word[n] = 0;
				out->has_word = true;
				assigned++;
			}
		} else if (*f == '[') {
			bool set[256];
			const char *next = parse_set(f + 1, set);
			const char *start = s;
			while (*s && set[static_cast<unsigned char>(*s)] && (!width || s - start < width))
				s++;
			if (s == start)
				return assigned;
			f = next - 1;
		} else {
			return assigned;
		}
	}
	return assigned;
}

// The five forms in the order they are tried; year_last marks the asctime form,
// whose numbers come as day, hour, minute, second, year (the others: day, year,
// hour, minute, second).
struct date_form {
	const char *format;
	bool year_last;
};

constexpr date_form date_forms[] = {
	{" %*[a-zA-Z], %2d %3s %4d %2d:%2d:%2d", false}, // Sun, 06 Nov 1994 08:49:37 GMT
	{" %*[a-zA-Z], %2d-%3s-%4d %2d:%2d:%2d", false}, // Sunday, 06-Nov-94 08:49:37 GMT
	{" %*[a-zA-Z] %3s %2d %2d:%2d:%2d %4d", true},   // Sun Nov  6 08:49:37 1994
	{" %d %3s %4d %2d:%2d:%2d", false},              // 06 Nov 1994 08:49:37
	{" %*s %3s %2d %4d %2d:%2d:%2d", false},         // Thu Nov 06 1994 08:49:37 GMT+0100
};

constexpr bool is_leap_year(int64_t year) noexcept
{
	return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int month_number(const char *word) noexcept
{
	for (int i = 0; i < 12; i++) {
		if (!vorn_strcasecmp_ascii(word, month_names[i]))
			return i + 1;
	}
	return 0;
}

// The seconds of a date whose forms matched, or false when a field is out of range.
bool date_to_seconds(const scanned &v, bool year_last, int64_t *seconds) noexcept
{
	int month = month_number(v.word);
	if (!month)
		return false;
	int64_t day = v.ints[0], year, hour, minute, second;
	if (year_last) {
		hour = v.ints[1];
		minute = v.ints[2];
		second = v.ints[3];
		year = v.ints[4];
	} else {
		year = v.ints[1];
		hour = v.ints[2];
		minute = v.ints[3];
		second = v.ints[4];
	}

	// Two-digit years: 0..69 are this century's, 70..99 the last one's; anything
	// else before the epoch counts as its first year.
	if (year >= 0 && year < 70)
		year += 2000;
	else if (year >= 70 && year < 100)
		year += 1900;
	else if (year < 1970)
		year = 1970;

	bool leap = is_leap_year(year);
	int month_days = days_in_month[month - 1] + (month == 2 && leap);
	if (day < 1 || day > month_days || hour < 0 || hour > 23 || minute < 0 || minute > 60 ||
	    second < 0 || second > 60)
		return false;

	// 477 leap days fall before 1970 when counted this way.
	int64_t days = (year - 1970) * 365 + (year - 1) / 4 - (year - 1) / 100 + (year - 1) / 400 - 477 +
		days_before_month[month - 1] + (month > 2 && leap) + day - 1;
	*seconds = ((days * 24 + hour) * 60 + minute) * 60 + second;
	return true;
}

} // namespace

bool vorn::detail::parse_http_date(const char *s, int64_t *seconds) noexcept
{
	if (!s)
		return false;
	for (const date_form &form : date_forms) {
		scanned v;
		if (scan_form(s, form.format, &v) != 6)
			continue;
		return date_to_seconds(v, form.year_last, seconds);
	}
	return false;
}

extern "C" {

VORN_API int64_t vorn_http_parse_full_date(const char *s)
{
	if (!s)
		return 0;
	int64_t seconds;
	if (vorn::detail::parse_http_date(s, &seconds))
		return seconds;
	vorn_error_printf(_("Failed to parse date '%s'\n"), s);
	return 0;
}

VORN_API char *vorn_http_print_date(int64_t t, char *buf, size_t size)
{
	if (!size)
		return buf;
	// time_t is 64 bits here, so every time up to the year 2^31 prints as it is.
	time_t tt = static_cast<time_t>(t);
	struct tm tm;
	if (!gmtime_r(&tt, &tm)) {
		*buf = 0;
		return buf;
	}
	// The year is widened first: tm_year + 1900 may pass INT_MAX near the far end.
	vorn_snprintf(buf, size, "%s, %02d %s %lld %02d:%02d:%02d GMT", weekday_names[tm.tm_wday],
		tm.tm_mday, month_names[tm.tm_mon], static_cast<long long>(tm.tm_year) + 1900, tm.tm_hour,
		tm.tm_min, tm.tm_sec);
	return buf;
}

} // extern "C"
