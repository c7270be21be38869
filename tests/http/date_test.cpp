// HTTP dates: the five read forms, field checks, the year rules, and printing before
// and after 2038.
#include "support/guard_page.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr int64_t nov_6_1994 = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT

std::string print(int64_t t, size_t size = 64)
{
	char buf[64];
	std::memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(vorn_http_print_date(t, buf, size), buf);
	return buf;
}

TEST(HttpDate, ReadsEveryForm)
{
	struct Case { const char *text; int64_t want; };
	static const Case cases[] = {
		{"Sun, 06 Nov 1994 08:49:37 GMT", nov_6_1994},
		{"Sunday, 06-Nov-94 08:49:37 GMT", nov_6_1994},
		{"Sun Nov  6 08:49:37 1994", nov_6_1994},
		{"06 Nov 1994 08:49:37", nov_6_1994},
		{"Sun Nov 06 1994 08:49:37 GMT+0100", nov_6_1994}, // script engines' form
		{"  Sun,06 Nov 1994 08:49:37", nov_6_1994},        // blanks match none or many
		{"06 NOV 1994 08:49:37", nov_6_1994},               // month in any case
		{"Sun, 06 nOv 1994 08:49:37 +0200", nov_6_1994},    // zones are read as UTC
		{"Mon, 06 Nov 1994 08:49:37 GMT", nov_6_1994},      // weekday not checked
		{"Thu, 01 Jan 1970 00:00:00 GMT", 0},
		{"Thu, 01 Jan 1970 00:00:01 GMT", 1},
		{"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648LL},
		{"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799LL},
		// Years: 0..69 are 20xx, 70..99 are 19xx, others before 1970 are 1970.
		{"Thu, 01 Jan 69 00:00:00 GMT", 3124224000LL},
		{"Thu, 01 Jan 70 00:00:00 GMT", 0},
		{"Thu, 01 Jan 1969 00:00:00 GMT", 0},
		{"Thu, 01 Jan -5 00:00:05 GMT", 5},
		// Leap years and the leap second.
		{"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
		{"Sat, 29 Feb 2020 12:00:00 GMT", 1582977600},
		{"Wed, 01 Mar 2000 00:00:00 GMT", 951868800},
		{"Fri, 31 Dec 1999 23:59:60 GMT", 946684800},
		{"Fri, 31 Dec 1999 23:60:00 GMT", 946684800},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		vorn::test::error_capture errors;
		EXPECT_EQ(vorn_http_parse_full_date(c.text), c.want);
		EXPECT_EQ(errors.all(), "");
	}
}

TEST(HttpDate, RejectsWithMessage)
{
	static const char *const cases[] = {
		"", "GMT", "Sun, 06 Nov", "Fri, 29 Feb 2019 00:00:00 GMT", "Mon, 29 Feb 2100 00:00:00 GMT",
		"Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 12:61:00 GMT", "Sun, 06 Nov 1994 12:00:61",
		"Sun, 00 Nov 1994 08:49:37 GMT", "Sun, 31 Nov 1994 08:49:37 GMT", "Sun, 06 Nox 1994 08:49:37",
		"Sun, -1 Nov 1994 08:49:37", "Sun, 06 Nov 1994 -1:49:37", "Sun, 06 No 1994 08:49:37",
		// Numbers far past the int range saturate instead of wrapping into a valid day.
		"4294967302 Nov 1994 08:49:37", "99999999999999999999999 Nov 1994 08:49:37",
		"Sun, 06 Nov 1994 08:49",
	};
	for (const char *text : cases) {
		SCOPED_TRACE(text);
		vorn::test::error_capture errors;
		EXPECT_EQ(vorn_http_parse_full_date(text), 0);
		EXPECT_EQ(errors.all(), std::string("Failed to parse date '") + text + "'\n");
	}
	EXPECT_EQ(vorn_http_parse_full_date(nullptr), 0);
}

// The first form that yields all six values decides; a later form is not tried
// when its fields fail the checks.
TEST(HttpDate, FirstMatchingFormDecides)
{
	// "%d %3s %4d ..." reads day 32 and fails; "%*s %3s %2d %4d ..." would have
	// read Nov 19 of 1994.
	vorn::test::error_capture errors;
	EXPECT_EQ(vorn_http_parse_full_date("32 Nov 1994 08:49:37"), 0);
	EXPECT_NE(errors.all(), "");
	EXPECT_EQ(vorn_http_parse_full_date("x Nov 19 1994 08:49:37"), 785234977);
}

// Every cut of every form ends right before an unreadable page: the reader never
// looks past the NUL, whatever form it is trying when the text runs out.
TEST(HttpDate, CutTextsAreNotOverread)
{
	static const char *const forms[] = {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
		"Sun Nov  6 08:49:37 1994", "06 Nov 1994 08:49:37", "Sun Nov 06 1994 08:49:37 GMT+0100"};
	vorn::test::error_capture errors;
	for (const std::string form : forms) {
		for (size_t n = 0; n <= form.size(); n++) {
			vorn::test::guarded_text text(form.substr(0, n));
			// A cut in the seconds or the year still reads as some date.
			EXPECT_GE(vorn_http_parse_full_date(text.data()), 0) << form.substr(0, n);
		}
		EXPECT_EQ(vorn_http_parse_full_date(form.c_str()), nov_6_1994);
	}
}

TEST(HttpDate, Prints)
{
	struct Case { int64_t t; const char *want; };
	static const Case cases[] = {
		{0, "Thu, 01 Jan 1970 00:00:00 GMT"},
		{nov_6_1994, "Sun, 06 Nov 1994 08:49:37 GMT"},
		{2147483647, "Tue, 19 Jan 2038 03:14:07 GMT"},
		// After 2038 the true date, not a clamp.
		{2147483648LL, "Tue, 19 Jan 2038 03:14:08 GMT"},
		{4102444800LL, "Fri, 01 Jan 2100 00:00:00 GMT"},
		{253402300799LL, "Fri, 31 Dec 9999 23:59:59 GMT"},
		{-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
		{INT64_MAX, ""}, // no calendar year holds it
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.want);
		EXPECT_EQ(print(c.t), c.want);
	}
}

TEST(HttpDate, PrintCutsToSize)
{
	EXPECT_EQ(print(nov_6_1994, 10), "Sun, 06 N");
	EXPECT_EQ(print(nov_6_1994, 30), "Sun, 06 Nov 1994 08:49:37 GMT");
	EXPECT_EQ(print(nov_6_1994, 29), "Sun, 06 Nov 1994 08:49:37 GM");
	char buf[4] = {'x', 'y', 'z', 0};
	EXPECT_EQ(vorn_http_print_date(nov_6_1994, buf, 0), buf);
	EXPECT_STREQ(buf, "xyz");
}

TEST(HttpDate, RoundTripsBeforeAndAfter2038)
{
	static const int64_t times[] = {0, 1, 68255999, 951782400, 2147483647LL, 2147483648LL,
		3124224000LL, 4107542399LL, 32503680000LL, 253402300799LL};
	for (int64_t t : times) {
		std::string text = print(t);
		SCOPED_TRACE(text);
		EXPECT_EQ(vorn_http_parse_full_date(text.c_str()), t);
	}
	// Every day over several leap cycles, at a time with all fields in use.
	for (int64_t t = 86399; t < 5LL * 146097 * 86400 / 400 * 4; t += 86400 + 3600 + 61) {
		std::string text = print(t);
		ASSERT_EQ(vorn_http_parse_full_date(text.c_str()), t) << text;
	}
}

} // namespace
