// The CSS tokenizer: token sequences of texts, bytes outside every token, NUL bytes,
// stream input across refills and the buffer interface.
#include "support/alloc_hooks.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

using tokens = std::vector<std::pair<int, std::string>>;

// Runs a fresh scanner over the text and returns each token's code with its bytes, up to the first
// 0 from yylex. The text goes in by length, so NUL bytes reach the scanner. Sequences and NulBytes
// share it.
tokens scan_text(const std::string &text, bool check_end = true)
{
	yyscan_t scanner;
	EXPECT_EQ(yylex_init(&scanner), 0);
	yy_scan_bytes(text.data(), static_cast<int>(text.size()), scanner);
	tokens out;
	// The token text lives in the scanner's buffer and is only good until the next yylex call, so
	// it is copied at once. Copying by yyget_leng keeps a NUL inside a token.
	for (int t; (t = yylex(scanner)) != 0;)
		out.emplace_back(t, std::string(yyget_text(scanner), static_cast<size_t>(yyget_leng(scanner))));
	// Callers turn this off when a NUL ended the scan with bytes still behind it, since the end of
	// the real input has not been reached then.
	if (check_end) {
		EXPECT_EQ(yylex(scanner), 0); // and at every later call
	}
	yylex_destroy(scanner);
	return out;
}

std::string show(const tokens &ts)
{
	// Flattens the pairs into text such as "40'(' ", so that a failed comparison prints both
	// sequences in full.
	std::string s;
	for (const auto &t : ts)
		s += std::to_string(t.first) + "'" + t.second + "' ";
	return s;
}

TEST(CssTokenizer, Sequences)
{
	struct Case {
		const char *text;
		tokens want;
	};
	// Single characters come back as their own char value, so the byte 0x85, which belongs to no
	// token, is 133 - 256 = -123, while 0xe9 is part of an identifier. The literals are split
	// after such escapes because a following "b" would be read as another hex digit. Some tokens
	// take less than one might expect: "@charset " includes exactly one blank, "1." is a number
	// and a dot, and "url(a b)" breaks off as a bad URI after the blank. A '#' directly before a
	// comment vanishes with it.
	const Case cases[] = {
		{"a{color:red}", {{VORN_CSS_IDENT, "a"}, {'{', "{"}, {VORN_CSS_IDENT, "color"}, {':', ":"},
				     {VORN_CSS_IDENT, "red"}, {'}', "}"}}},
		{"URL( 'a b' )", {{VORN_CSS_URI, "URL( 'a b' )"}}},
		{"url(a b)", {{VORN_CSS_BAD_URI, "url(a "}, {VORN_CSS_IDENT, "b"}, {')', ")"}}},
		{"url(", {{VORN_CSS_BAD_URI, "url("}}},
		{"url()", {{VORN_CSS_URI, "url()"}}},
		{"@import", {{VORN_CSS_IMPORT_SYM, "@import"}}},
		{"@IMPORT", {{VORN_CSS_IMPORT_SYM, "@IMPORT"}}},
		{"@\\69mport", {{VORN_CSS_IMPORT_SYM, "@\\69mport"}}},
		{"@media", {{VORN_CSS_MEDIA_SYM, "@media"}}},
		{"@page", {{VORN_CSS_PAGE_SYM, "@page"}}},
		{"@charset", {{'@', "@"}, {VORN_CSS_IDENT, "charset"}}},
		{"@charset  ", {{VORN_CSS_CHARSET_SYM, "@charset "}, {VORN_CSS_S, " "}}},
		{"@font-face", {{'@', "@"}, {VORN_CSS_IDENT, "font-face"}}},
		{"/* c */", {{VORN_CSS_COMMENT, "/* c */"}}},
		{"#/* c */x", {{VORN_CSS_IDENT, "x"}}},
		{"a /* open", {{VORN_CSS_IDENT, "a"}, {VORN_CSS_S, " "}}},
		{"! /**/ IMPORTANT", {{VORN_CSS_IMPORTANT_SYM, "! /**/ IMPORTANT"}}},
		{"12px 1.5em 3EX 10% .5", {{VORN_CSS_LENGTH, "12px"}, {VORN_CSS_S, " "}, {VORN_CSS_EMS, "1.5em"},
					       {VORN_CSS_S, " "}, {VORN_CSS_EXS, "3EX"}, {VORN_CSS_S, " "},
					       {VORN_CSS_PERCENTAGE, "10%"}, {VORN_CSS_S, " "}, {VORN_CSS_NUMBER, ".5"}}},
		{"1e3", {{VORN_CSS_DIMENSION, "1e3"}}},
		{"1.", {{VORN_CSS_NUMBER, "1"}, {'.', "."}}},
		{"90deg 2s 3ms 1khz 1hz 2grad", {{VORN_CSS_ANGLE, "90deg"}, {VORN_CSS_S, " "}, {VORN_CSS_TIME, "2s"},
						      {VORN_CSS_S, " "}, {VORN_CSS_TIME, "3ms"}, {VORN_CSS_S, " "},
						      {VORN_CSS_FREQ, "1khz"}, {VORN_CSS_S, " "}, {VORN_CSS_FREQ, "1hz"},
						      {VORN_CSS_S, " "}, {VORN_CSS_ANGLE, "2grad"}}},
		{"--x", {{'-', "-"}, {VORN_CSS_IDENT, "-x"}}},
		{"-foo", {{VORN_CSS_IDENT, "-foo"}}},
		{"a\x85" "b", {{VORN_CSS_IDENT, "a"}, {-123, "\x85"}, {VORN_CSS_IDENT, "b"}}},
		{"a\xe9" "b", {{VORN_CSS_IDENT, "a\xe9" "b"}}},
		{"'open", {{VORN_CSS_BAD_STRING, "'open"}}},
		{"'cut\nx", {{VORN_CSS_BAD_STRING, "'cut"}, {VORN_CSS_S, "\n"}, {VORN_CSS_IDENT, "x"}}},
		{"<!-- -->", {{VORN_CSS_CDO, "<!--"}, {VORN_CSS_S, " "}, {VORN_CSS_CDC, "-->"}}},
		{"[a~=b|=c]", {{'[', "["}, {VORN_CSS_IDENT, "a"}, {VORN_CSS_INCLUDES, "~="}, {VORN_CSS_IDENT, "b"},
				  {VORN_CSS_DASHMATCH, "|="}, {VORN_CSS_IDENT, "c"}, {']', "]"}}},
		{"#fff rgb(", {{VORN_CSS_HASH, "#fff"}, {VORN_CSS_S, " "}, {VORN_CSS_FUNCTION, "rgb("}}},
		{"\\31 a", {{VORN_CSS_IDENT, "\\31 a"}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(show(scan_text(c.text)), show(c.want));
	}
}

TEST(CssTokenizer, NulBytes)
{
	// Where a token would start it ends the input; inside a string it is a byte of it.
	EXPECT_EQ(show(scan_text(std::string("a\0b", 3), false)), show({{VORN_CSS_IDENT, "a"}}));
	// Seven bytes: the quoted string takes five with its NUL, then a blank and z follow. The
	// length is given explicitly because the literal would otherwise be cut at the NUL.
	tokens in_string = scan_text(std::string("'x\0y' z", 7));
	ASSERT_EQ(in_string.size(), 3u);
	EXPECT_EQ(in_string[0].first, VORN_CSS_STRING);
	EXPECT_EQ(in_string[0].second, std::string("'x\0y'", 5));
}

TEST(CssTokenizer, StreamAcrossRefills)
{
	// Longer than the 16 KiB block, with tokens that straddle every read boundary.
	std::string text;
	// The number in each rule grows in width, so rule boundaries drift against the block size and
	// the cuts fall at different places within the rules.
	for (int i = 0; text.size() < 100000; i++)
		text += "p" + std::to_string(i) + "{background:url(img/" + std::to_string(i) + ".png)} ";
	FILE *f = std::tmpfile();
	std::fwrite(text.data(), 1, text.size(), f);
	std::rewind(f);
	yyscan_t scanner;
	ASSERT_EQ(yylex_init(&scanner), 0);
	yyset_in(f, scanner);
	// Every byte of this text belongs to some token, blanks included, so the tokens joined
	// together must give the text back. A byte dropped, doubled or moved at a refill would break
	// the equality.
	std::string joined;
	int uris = 0;
	for (int t; (t = yylex(scanner)) != 0;) {
		joined.append(yyget_text(scanner), static_cast<size_t>(yyget_leng(scanner)));
		uris += t == VORN_CSS_URI;
	}
	EXPECT_EQ(joined, text);
	// Each rule has one opening brace and one url(), so counting braces gives the number of URIs.
	// A URI split at a refill would lower the count even though the joined text still matched.
	EXPECT_EQ(uris, static_cast<int>(std::count(text.begin(), text.end(), '{')));
	// Destroying the scanner leaves the stream open, so the test closes it itself, after the
	// scanner has stopped using it.
	yylex_destroy(scanner);
	std::fclose(f);
}

TEST(CssTokenizer, BufferInterface)
{
	yyscan_t scanner;
	EXPECT_EQ(yylex_init(nullptr), 1);
	int extra = 5;
	ASSERT_EQ(yylex_init_extra(&extra, &scanner), 0);
	EXPECT_EQ(yyget_extra(scanner), &extra);
	// No buffer has been set up at this point, and the line number then reads as 0.
	EXPECT_EQ(yyget_lineno(scanner), 0);

	// yy_scan_buffer works directly in the caller's array and wants its last two bytes to be NUL.
	// block ends in two and is accepted; bad ends in one and is refused with a null result. The
	// array must outlive the scan.
	char block[] = {'a', ' ', 'b', 0, 0};
	char bad[] = {'a', 'b', 0};
	EXPECT_EQ(yy_scan_buffer(bad, sizeof bad, scanner), nullptr);
	YY_BUFFER_STATE in_place = yy_scan_buffer(block, sizeof block, scanner);
	ASSERT_NE(in_place, nullptr);
	EXPECT_EQ(yylex(scanner), VORN_CSS_IDENT);
	// A pushed buffer is scanned first, then the one below goes on.
	FILE *f = std::tmpfile();
	std::fputs("1px", f);
	std::rewind(f);
	// Pushed after "a" has been read from block. The end of the pushed stream gives 0 and does not
	// fall back by itself; only the pop returns to block, which goes on with the blank and then
	// "b".
	yypush_buffer_state(yy_create_buffer(f, 16384, scanner), scanner);
	EXPECT_EQ(yylex(scanner), VORN_CSS_LENGTH);
	EXPECT_EQ(yylex(scanner), 0);
	yypop_buffer_state(scanner);
	EXPECT_EQ(yylex(scanner), VORN_CSS_S);
	EXPECT_EQ(yylex(scanner), VORN_CSS_IDENT);
	EXPECT_EQ(yylex(scanner), 0);
	yylex_destroy(scanner);
	std::fclose(f);
}

TEST(CssTokenizer, MemoryComesThroughTheHooks)
{
	// Installed before yylex_init so that the instance itself is counted; otherwise the final
	// live() check would not cover it.
	vorn::test::alloc_hooks hooks;
	yyscan_t scanner;
	ASSERT_EQ(yylex_init(&scanner), 0);
	yy_scan_string("a{b:c}", scanner);
	while (yylex(scanner)) {
	}
	// Reaching the end of the input releases neither the buffer nor the instance, so yylex_destroy
	// is needed even after a complete scan.
	EXPECT_GT(hooks.live(), 0);
	yylex_destroy(scanner);
	EXPECT_EQ(hooks.live(), 0);

	// Without memory for the instance the failure is a result, not an exit.
	hooks.fail_at(1);
	// Cleared first, so that an ENOMEM left over from earlier cannot pass for the result of this
	// call. No yylex_destroy follows, as no instance was created.
	errno = 0;
	EXPECT_EQ(yylex_init(&scanner), 1);
	EXPECT_EQ(errno, ENOMEM);
}

} // namespace
