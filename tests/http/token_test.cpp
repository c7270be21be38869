// Header text scanners: byte classes, tokens, quoted strings, parameters, names and
// parameter lists, with hostile input and allocation failure.
#include "http/field_support.h"
#include "http/internal.h"
#include "support/alloc_hooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using text = vorn::test::owned_text;

TEST(HttpToken, ByteClasses)
{
	// Tab and blank belong to the separators. A byte is a separator, a token byte or neither:
	// control bytes other than tab, 0x7F and everything from 0x80 up are neither.
	const std::string separators = "\t \"(),/:;<=>?@[\\]{}";
	// The cast makes bytes from 0x80 up negative where char is signed, so the loop also covers
	// negative arguments.
	for (int c = 0; c < 256; c++) {
		SCOPED_TRACE(c);
		bool sep = c && separators.find(static_cast<char>(c)) != std::string::npos;
		EXPECT_EQ(vorn_http_isseparator(static_cast<char>(c)), sep);
		EXPECT_EQ(vorn_http_istoken(static_cast<char>(c)), !sep && c > 0x20 && c < 0x7F);
	}
	EXPECT_EQ(vorn_http_isseparator('/'), 1);
	EXPECT_EQ(vorn_http_istoken('/'), 0);
	EXPECT_EQ(vorn_http_istoken('~'), 1);
	EXPECT_EQ(vorn_http_istoken('\x7F') + vorn_http_isseparator('\x7F'), 0);
	EXPECT_EQ(vorn_http_istoken('\xE9') + vorn_http_isseparator('\xE9'), 0);
}

TEST(HttpToken, TokenRun)
{
	// used is the number of bytes consumed, checked through the returned pointer. The byte that
	// ends the token is not consumed: "gzip, br" stops at the comma after 4. No token gives an
	// empty string, not null.
	struct Case { const char *in, *token; size_t used; };
	static const Case cases[] = {
		{"gzip, br", "gzip", 4}, {" x", "", 0}, {"", "", 0}, {"a/b", "a", 1},
		{"x-y.z~!#$%&'*+^_`|", "x-y.z~!#$%&'*+^_`|", 18}, {"ab\xE9z", "ab", 2}, {"a\x7F", "a", 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		text t;
		EXPECT_EQ(vorn_http_parse_token(c.in, t.out()), c.in + c.used);
		EXPECT_EQ(t.str(), c.token);
	}
}

TEST(HttpToken, QuotedString)
{
	// used includes both quotes, whereas the text comes without them: "x y" in quotes takes 5
	// bytes and yields 3.
	struct Case { const char *in, *want; size_t used; };
	static const Case cases[] = {
		{"\"x y\" rest", "x y", 5},
		{"\"a\\\"b\"", "a\\\"b", 6},         // the escaped quote stays with its backslash
		{"\"unterminated", "unterminated", 13},
		{"\"ends in \\", "ends in \\", 10},  // a lone last backslash ends the text
		{"\"\\\\\"x", "\\\\", 4},
		{"\"\"", "", 2},
		{"\"", "", 1},
		{"\"\xE9\x01\"", "\xE9\x01", 4},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		text t;
		EXPECT_EQ(vorn_http_parse_quoted_string(c.in, t.out()), c.in + c.used);
		EXPECT_EQ(t.str(), c.want);
	}
	text t;
	const char *s = "x\"y\"";
	EXPECT_EQ(vorn_http_parse_quoted_string(s, t.out()), s);
	// Text that does not start with a quote consumes nothing and leaves the output null. A lone
	// quote differs: it consumes one byte and gives an empty string.
	EXPECT_EQ(t.p, nullptr);
}

TEST(HttpToken, Param)
{
	// "<null>" stands for an output that was not set, as opposed to an empty one: "n" has no
	// value, while "n=" has an empty value. In "type=text/html" the name, the '=' and "text" make
	// 9 bytes, and "/html" is left for the next call.
	struct Case { const char *in, *name, *value; size_t used; };
	static const Case cases[] = {
		{"; charset=utf-8", "charset", "utf-8", 15},
		{"=x", "", "x", 2},
		{"a b=c", "a", "<null>", 3},            // "b" is consumed, "=c" is left
		{"", "<null>", "<null>", 0},
		{"  ;  ", "<null>", "<null>", 5},
		{"type=text/html", "type", "text", 9},  // an unquoted value ends at a separator
		{"type=\"text/html\"; x", "type", "text/html", 16},
		{"n = \"v\\\"w\"", "n", "v\\\"w", 10},
		{"n=", "n", "", 2},
		{"n=;x", "n", "", 2},
		{"n", "n", "<null>", 1},
		{"n ", "n", "<null>", 2},
		{";;a=b", "", "<null>", 2},             // only one ';' is skipped
		{"n=\"open", "n", "open", 7},
		{"\xE9=1", "", "<null>", 1},
		{"\tq\t=\t1", "q", "1", 6},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		text name, value;
		EXPECT_EQ(vorn_http_parse_param(c.in, name.out(), value.out()), c.in + c.used);
		EXPECT_EQ(name.str(), c.name);
		EXPECT_EQ(value.str(), c.value);
	}
}

// Any text is used up in at most one call per byte: each call at a byte that is not
// the end moves forward.
TEST(HttpToken, ParamLoopAlwaysAdvances)
{
	std::string hostile;
	// Starts at 1 because a NUL would end the text for the scanner.
	for (int i = 1; i < 256; i++)
		hostile += static_cast<char>(i);
	hostile += "\"\\;=,;;==\"\\";
	// Starting at each offset lets every byte of the text be the first one a call sees, also the
	// lone quote and backslash at the end.
	for (size_t start = 0; start < hostile.size(); start++) {
		const char *s = hostile.c_str() + start;
		size_t calls = 0;
		while (*s) {
			text name, value;
			const char *next = vorn_http_parse_param(s, name.out(), value.out());
			// A call that does not move would make this loop endless, so the test has to stop
			// here. The next check keeps the scanner from running past the terminating NUL.
			ASSERT_GT(next, s);
			ASSERT_LE(next, hostile.c_str() + hostile.size());
			s = next;
			ASSERT_LE(++calls, hostile.size());
		}
	}
}

TEST(HttpToken, Name)
{
	// used includes the colon. Anything between the name and the colon is skipped, so "a(b):c"
	// gives "a" and consumes 5 bytes. Without a colon the rest of the text is consumed: "no colon"
	// gives "no" and 8.
	struct Case { const char *in, *name; size_t used; };
	static const Case cases[] = {
		{"Content-Type: text/html", "Content-Type", 13},
		{"  X-A :b", "X-A", 7},
		{"no colon", "no", 8},
		{"", "", 0},
		{": v", "", 1},
		{"a(b):c", "a", 5},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		text t;
		EXPECT_EQ(vorn_http_parse_name(c.in, t.out()), c.in + c.used);
		EXPECT_EQ(t.str(), c.name);
		const char *name = nullptr;
		// The odd start value shows that the length is set to 0 for an empty name, too.
		size_t n = 99;
		EXPECT_EQ(vorn_parse_name_fixed(c.in, &name, &n), c.in + c.used);
		EXPECT_EQ(std::string(name, n), c.name);
		// The fixed variant makes no copy: the name points into the input after the leading
		// blanks, so it has no NUL of its own and lives only as long as the input.
		EXPECT_EQ(name, c.in + std::strspn(c.in, " \t"));
	}
}

TEST(HttpToken, AddParamKeepsRecordsOrderedByName)
{
	vorn_vector *list = nullptr;
	for (const char *n : {"b", "A", "c"}) {
		vorn_http_header_param p = {vorn_strdup(n), vorn_strdup("v")};
		EXPECT_GE(vorn_http_add_param(&list, &p), 0);
	}
	ASSERT_NE(list, nullptr);
	ASSERT_EQ(vorn_vector_size(list), 3);
	vorn_http_header_param key = {"a", nullptr};
	EXPECT_EQ(vorn_vector_find(list, &key), 1);
	vorn_vector_set_destructor(list, vorn::test::free_param_element);
	vorn_vector_free(&list);
	EXPECT_EQ(vorn_http_add_param(nullptr, &key), VORN_ERR_INVALID_VALUE);
	vorn_http_free_param(nullptr);
}

TEST(HttpToken, AddParamUnderAllocationFailure)
{
	vorn::test::torture([](const vorn::test::torture_run &run) {
		vorn_vector *list = nullptr;
		vorn_http_header_param p = {vorn_strdup("n"), vorn_strdup("v")};
		int r = p.name && p.value ? vorn_http_add_param(&list, &p) : VORN_ERR_NO_MEMORY;
		if (r < 0) {
			EXPECT_TRUE(run.failed());
			EXPECT_EQ(r, VORN_ERR_NO_MEMORY);
			vorn_free(const_cast<char *>(p.name));
			vorn_free(const_cast<char *>(p.value));
		} else {
			EXPECT_EQ(r, 0);
		}
		vorn_vector_set_destructor(list, vorn::test::free_param_element);
		vorn_vector_free(&list);
	});
}

TEST(HttpToken, SaturatingDecimals)
{
	using vorn::detail::parse_decimal_i64;
	using vorn::detail::parse_decimal_i32;
	// An optional sign and the digits up to the first other byte are read: "-12x" gives -12.
	// Leading blanks are not skipped, and text without digits at the start gives 0.
	EXPECT_EQ(parse_decimal_i64("600"), 600);
	EXPECT_EQ(parse_decimal_i64("-12x"), -12);
	EXPECT_EQ(parse_decimal_i64("+7"), 7);
	EXPECT_EQ(parse_decimal_i64("x1"), 0);
	EXPECT_EQ(parse_decimal_i64("-"), 0);
	EXPECT_EQ(parse_decimal_i64(" 1"), 0);
	EXPECT_EQ(parse_decimal_i64("9223372036854775807"), INT64_MAX);
	// One above the largest value stays at the limit instead of overflowing, and the same holds at
	// the negative end.
	EXPECT_EQ(parse_decimal_i64("9223372036854775808"), INT64_MAX);
	EXPECT_EQ(parse_decimal_i64("99999999999999999999999999"), INT64_MAX);
	EXPECT_EQ(parse_decimal_i64("-9223372036854775808"), INT64_MIN);
	EXPECT_EQ(parse_decimal_i64("-9223372036854775809"), INT64_MIN);
	EXPECT_EQ(parse_decimal_i32("2147483647"), INT32_MAX);
	EXPECT_EQ(parse_decimal_i32("2147483648"), INT32_MAX);
	EXPECT_EQ(parse_decimal_i32("-2147483649"), INT32_MIN);
	// The input is 2^32 + 2, so cutting it to 32 bits would give a plausible small number.
	EXPECT_EQ(parse_decimal_i32("4294967298"), INT32_MAX); // never wraps to 2
}

} // namespace
