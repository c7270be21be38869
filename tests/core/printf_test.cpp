// The printf engine and family: the number and string rules, unsupported
// directives, bounded and allocating forms, streams, and glibc as the reference
// for everything both define alike.
#include "support/alloc_hooks.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Many formats here are deliberately ones the compiler's checker rejects.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-overflow"

namespace {

// The whole formatted text, NUL bytes included.
std::string format(const char *fmt, ...)
{
	// The format is parsed from an ordinary variadic list, so each call below must pass arguments
	// of the types its directives will read, after the usual promotion of small types to int.
	va_list args;
	va_start(args, fmt);
	vorn_buffer b;
	vorn_buffer_init(&b, nullptr, 0);
	vorn_buffer_vprintf(&b, fmt, args);
	va_end(args);
	// Built from data and length, not from a C string, so a NUL printed by "%c" survives:
	// format("%c", 0) gives a string of size 1. The copy is taken before vorn_buffer_deinit ends
	// the buffer's life. The terminator check below also holds for empty results, so data must be
	// readable even when length is 0.
	std::string s(b.data, b.length);
	EXPECT_EQ(b.data[b.length], 0);
	vorn_buffer_deinit(&b);
	return s;
}

// All rows are formatted while the array is built; the loop then only compares. Precision sets the
// minimum digits, the sign comes on top, and width pads the result: "%8.3d" of -7 makes 007, then
// -007, then four spaces in front to reach 8. A precision also switches off the '0' flag, so
// "%08.3d" pads with spaces.
TEST(Printf, NumberRule)
{
	struct Case {
		std::string got;
		const char *want;
	};
	const Case cases[] = {
		{format("%5d", 42), "   42"},
		{format("%-5d", 42), "42   "},
		{format("%05d", -42), "-0042"},
		{format("%.3d", 7), "007"},
		{format("%8.3d", -7), "    -007"},
		{format("%08.3d", 7), "     007"},
		{format("%.0d", 0), ""},
		{format("%5.0d|", 0), "     |"},
		{format("%d", 0), "0"},
		{format("%x", 0), "0"},
		{format("%o", 8), "10"},
		{format("%X", 255), "FF"},
		{format("%lld", LLONG_MIN), "-9223372036854775808"},
		{format("%d", INT_MIN), "-2147483648"},
		{format("%hhd", 255), "-1"},
		{format("%hhu", 255), "255"},
		{format("%hd", 65535), "-1"},
		{format("%hu", 65536 + 5), "5"},
		{format("%*d|", -4, 1), "1   |"},
		{format("%x", -1), "ffffffff"},
		{format("%u", -1), "4294967295"},
		{format("%.10d", -5), "-0000000005"},
		{format("%-8.5d|", -3), "-00003  |"},
		{format("%-05d|", 3), "3    |"},
		// Real 64-bit arguments behind l and z.
		{format("%lu %zu", ULONG_MAX, SIZE_MAX), "18446744073709551615 18446744073709551615"},
		{format("%ld %zd", LONG_MIN, static_cast<ssize_t>(-1)), "-9223372036854775808 -1"},
		{format("%lx %Lx", 0x123456789abcdefUL, 0xfedcba9876543210ULL), "123456789abcdef fedcba9876543210"},
		{format("%llo", ULLONG_MAX), "1777777777777777777777"},
		{format("%zu|%d", SIZE_MAX, 7), "18446744073709551615|7"},
		// A precision wider than the width leaves no padding (it must not wrap).
		{format("%3.5d|", 7), "00007|"},
		{format("%-3.5d|", 7), "00007|"},
		{format("%2.4x|", 0xab), "00ab|"},
		// '#' as in C: 0x before non-zero hexadecimal, a leading 0 for octal.
		{format("%#x %#X %#x %#o %#o", 255, 255, 0, 8, 0), "0xff 0XFF 0 010 0"},
		{format("%#08x", 255), "0x0000ff"},
		// A bare '.' leaves the precision unset.
		{format("%.d", 0), "0"},
		// A negative precision argument is precision 0, so '0' is dropped and 0 prints nothing.
		{format("%05.*d|", -1, 7), "    7|"},
		{format("%.*d|%.*x|", -3, 0, -3, 0), "||"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.got, c.want);
}

// Width and precision count bytes. For "%08p" the 0x prefix counts towards the width, so 0xabc
// becomes 0x, three zeros and abc. "%c" keeps the low byte of its int: 0x141 becomes 0x41, which
// is 'A'.
TEST(Printf, StringCharAndPointerRules)
{
	struct Case {
		// Both sides are std::string here because the "%c" of 0 row expects a single NUL byte,
		// which a C string could not tell from empty text.
		std::string got;
		std::string want;
	};
	// A null string prints as the whole "(null)": neither the width of 10 nor the precision of 2
	// changes its six characters.
	const char *null_string = nullptr;
	const Case cases[] = {
		{format("%.*s", 2, "abcdef"), "ab"},
		{format("%.*s|", -1, "abc"), "|"},
		{format("%.s", "whole"), "whole"},
		{format("%s|%10s|%-10s|%.2s", null_string, null_string, null_string, null_string),
		 "(null)|(null)|(null)|(null)"},
		{format("%5s", "abc"), "  abc"},
		{format("%-5s|", "abc"), "abc  |"},
		{format("%05s", "abc"), "  abc"},
		{format("%2s", "abcdef"), "abcdef"},
		{format("%.3s", "ab\0cd"), "ab"},
		{format("%p", nullptr), "0x0"},
		{format("%p", reinterpret_cast<void *>(0xDEADbeef0ULL)), "0xdeadbeef0"},
		{format("%12p|%-12p|", reinterpret_cast<void *>(0xabc), reinterpret_cast<void *>(0xabc)),
		 "       0xabc|0xabc       |"},
		{format("%08p", reinterpret_cast<void *>(0xabc)), "0x000abc"},
		{format("%c", 0), std::string(1, '\0')},
		{format("a%cb", 'x'), "axb"},
		{format("%3c|", 0), "   |"},
		{format("%-3c|%3c", 'a', 'b'), "a  |  b"},
		{format("%c", 0x141), "A"},
		{format("100%%"), "100%"},
		{format("%5%|", 0, 0), "%5%|"}, // no conversion: each of the two '%' takes an int
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.got, c.want);
}

// The directive is echoed with its flags, width and length modifier intact, and a format that ends
// in the middle of one prints what was there. In "%%%" the first two characters make one '%' and
// the lone third is echoed, giving "%%".
TEST(Printf, UnsupportedDirectivesPrintAsText)
{
	struct Case {
		std::string got;
		const char *want;
	};
	// Each consumes the argument a number conversion there would have read, so
	// the %d after it still gets its own.
	const Case cases[] = {
		{format("ab%"), "ab%"},
		{format("ab%y", 1), "ab%y"},
		{format("%y %d", 1, 2), "%y 2"},
		{format("%+d|%d", 1, 2), "%+d|2"},
		{format("% d|%d", 1, 2), "% d|2"},
		{format("%n|%d", 1, 2), "%n|2"},
		{format("%jd|%d", 1, 2), "%jd|2"},
		{format("%td|%d", 1, 2), "%td|2"},
		{format("%1$d|%d", 1, 2), "%1$d|2"},
		// A floating-point conversion takes a double (a long double after L).
		{format("%f|%d|%s", 1.5, 7, "seven"), "%f|7|seven"},
		{format("%e|%G|%a|%d", 1.0, 2.0, 3.0, 4), "%e|%G|%a|4"},
		{format("%Lf|%d|%s", 1.5L, 7, "seven"), "%Lf|7|seven"},
		{format("%10.3lf|%d", 2.5, 8), "%10.3lf|8"},
		{format("%ls|%d", 1L, 2), "%ls|2"},
		{format("%lc|%hs|%zp|%d", 1L, 1, 1L, 2), "%lc|%hs|%zp|2"},
		{format("%lls|%d", 1LL, 2), "%lls|2"},
		{format("%lld|%llld|%d", 5LL, 6LL, 7), "5|%llld|7"},
		{format("%5"), "%5"},
		{format("%-"), "%-"},
		{format("%.5"), "%.5"},
		{format("%l"), "%l"},
		{format("%%%"), "%%"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.got, c.want);
}

// glibc's snprintf is the reference wherever both define a directive alike. Left
// out: the documented differences ("(null)" padding, %p of NULL, negative
// precision, %c of NUL, a bare '.', unsupported directives) and what C leaves
// undefined ('0' on strings, characters and pointers; precision on %c and %p).
template <class... A> void same_as_glibc(const std::string &fmt, A... args)
{
	// The sweeps ask for widths and precisions of at most 12, so results fit these arrays whole
	// and strcmp sees all of the text. The return values are compared too, since they are part of
	// the contract.
	char ours[512], theirs[512];
	int n = vorn_snprintf(ours, sizeof ours, fmt.c_str(), args...);
	int m = snprintf(theirs, sizeof theirs, fmt.c_str(), args...);
	// ADD_FAILURE is not fatal, so a sweep goes on after a mismatch and reports each failing
	// format with both results.
	if (n != m || std::strcmp(ours, theirs) != 0)
		ADD_FAILURE() << "format \"" << fmt << "\": ours \"" << ours << "\" (" << n << "), glibc \"" << theirs
			      << "\" (" << m << ")";
}

// The directive with its star arguments, then the value.
template <class T> void with_stars(const std::string &fmt, bool star_width, bool star_precision, T value)
{
	// The star arguments go in the order the directive reads them: width, precision, value. With
	// both stars "%*.*d" of 42 gets 7, 3, 42 and gives four spaces and 042. The width-only case
	// passes -7, which pads on the right instead.
	const int width = 7, precision = 3;
	if (star_width && star_precision)
		same_as_glibc(fmt, width, precision, value);
	else if (star_width)
		same_as_glibc(fmt, -width, value); // a negative width means '-'
	else if (star_precision)
		same_as_glibc(fmt, precision, value);
	else
		same_as_glibc(fmt, value);
}

// Casts the value to the type that the length modifier makes printf fetch; a type of another size
// would be undefined behaviour and could upset later arguments. "hh" and "h" share the last branch
// with no modifier, because char and short arguments travel as int and the engine must narrow them
// itself: 255 with "%hhd" is passed as 255 and prints -1.
void number_with_length(const std::string &fmt, bool sw, bool sp, const char *length, bool is_signed,
			 int64_t v)
{
	std::string len = length;
	if (len == "l")
		is_signed ? with_stars(fmt, sw, sp, static_cast<long>(v)) : with_stars(fmt, sw, sp, static_cast<unsigned long>(v));
	else if (len == "ll")
		is_signed ? with_stars(fmt, sw, sp, static_cast<long long>(v))
			  : with_stars(fmt, sw, sp, static_cast<unsigned long long>(v));
	else if (len == "z")
		is_signed ? with_stars(fmt, sw, sp, static_cast<ssize_t>(v)) : with_stars(fmt, sw, sp, static_cast<size_t>(v));
	else
		is_signed ? with_stars(fmt, sw, sp, static_cast<int>(v)) : with_stars(fmt, sw, sp, static_cast<unsigned>(v));
}

// Runs the full cross product: 7 flag sets, 5 widths, 6 precisions, 6 lengths, 6 conversions and
// 20 values make 151200 comparisons. A new entry in one list multiplies through all the others.
TEST(Printf, SameAsGlibcForNumbers)
{
	const char *flags[] = {"", "-", "0", "#", "-0", "0#", "-#"};
	const char *widths[] = {"", "1", "5", "12", "*"};
	const char *precisions[] = {"", ".0", ".1", ".3", ".12", ".*"};
	const char *lengths[] = {"", "hh", "h", "l", "ll", "z"};
	const char conversions[] = "diuoxX";
	// The values sit on and around the limits of 8, 16, 32 and 64 bits, and each is used with
	// every length, so cutting a value down is part of the test. 128 prints as -128 with "%hhd"
	// and as 128 with "%hhu"; INT64_MAX without a modifier is cast to int and prints -1 with "%d".
	const int64_t values[] = {0, 1, -1, 7, -7, 42, 127, 128, 255, -128, 4095, 32767, -32768, 65535,
				  INT32_MAX, INT32_MIN, UINT32_MAX, INT64_MAX, INT64_MIN, 0x123456789abcdefLL};
	long checked = 0;
	for (const char *f : flags)
		for (const char *w : widths)
			for (const char *p : precisions)
				for (const char *l : lengths)
					for (const char *c = conversions; *c; c++) {
						// With flags "0#", width "12", precision ".3", length "ll" and 'x' this
						// builds "<%0#12.3llx>". The brackets make padding on either side visible
						// in a failure message.
						std::string fmt = std::string("<%") + f + w + p + l + *c + ">";
						// Only d and i read a signed argument; u, o, x and X read the unsigned
						// type of the same size.
						bool is_signed = *c == 'd' || *c == 'i';
						for (int64_t v : values) {
							number_with_length(fmt, *w == '*', std::strcmp(p, ".*") == 0, l, is_signed, v);
							checked++;
						}
					}
	// Fails if an emptied list made the loops compare nothing.
	EXPECT_GT(checked, 0);
}

TEST(Printf, SameAsGlibcForStringsCharsAndPointers)
{
	const char *flags[] = {"", "-"};
	const char *widths[] = {"", "0", "2", "5", "12", "*"};
	const char *precisions[] = {"", ".0", ".2", ".5", ".*"};
	// The last string is five bytes but three characters in UTF-8. A precision of 2 keeps its
	// first two bytes, and a width of 5 adds no padding.
	const char *strings[] = {"", "a", "abc", "hello world", "\xc3\xa9t\xc3\xa9"};
	// 0xe9 and -23 have the same low byte, so both print byte 0xe9: a negative int must be
	// narrowed just like a positive one.
	const int chars[] = {'a', 'Z', ' ', 0x7f, 0xe9, -23};
	// The array's own address serves as a real pointer beside the made-up ones; UINTPTR_MAX needs
	// all the hexadecimal digits.
	void *pointers[] = {reinterpret_cast<void *>(1), reinterpret_cast<void *>(0xabcdef),
			    reinterpret_cast<void *>(UINTPTR_MAX), &pointers};
	for (const char *f : flags)
		for (const char *w : widths) {
			for (const char *p : precisions)
				for (const char *s : strings)
					with_stars(std::string("[%") + f + w + p + "s]", *w == '*', std::strcmp(p, ".*") == 0, s);
			for (int c : chars)
				with_stars(std::string("[%") + f + w + "c]", *w == '*', false, c);
			for (void *ptr : pointers)
				with_stars(std::string("[%") + f + w + "p]", *w == '*', false, ptr);
		}
	same_as_glibc("%s %s HTTP/1.1\r\n", "GET", "/index.html");
	same_as_glibc("%s: %s\r\n", "Host", "example.com");
	same_as_glibc("%d%%|%%|%c%s%d", 50, 'x', "y", -3);
}

// One buffer goes through all the steps, so each expected length depends on the calls before it.
TEST(Printf, BufferOperations)
{
	// Eight bytes hold "12-" and its terminator, but not the 11 characters after the second
	// append.
	char storage[8];
	vorn_buffer b;
	vorn_buffer_init(&b, storage, sizeof storage);
	EXPECT_EQ(vorn_buffer_printf(&b, "%s", ""), 0u);
	EXPECT_EQ(b.length, 0u);
	EXPECT_EQ(b.data[0], 0);
	// The append forms return the new total length, not the number of bytes added: 3 for "12-",
	// then 3 + 8 = 11.
	EXPECT_EQ(vorn_buffer_printf_append(&b, "%d-", 12), 3u);
	EXPECT_EQ(vorn_buffer_printf_append(&b, "%s", "abcdefgh"), 11u); // moves to the heap
	EXPECT_STREQ(b.data, "12-abcdefgh");
	EXPECT_EQ(vorn_buffer_printf_append(&b, "%c", 0), 12u) << "%c of NUL adds one byte";
	EXPECT_EQ(vorn_buffer_printf_append(&b, nullptr), 12u) << "the variadic form returns the length";
	// Only there to satisfy the signature: with a NULL format no argument is read. This form
	// answers 0 where the variadic one above answers the length, 12.
	va_list none{};
	EXPECT_EQ(vorn_buffer_vprintf_append(&b, nullptr, none), 0u);
	EXPECT_EQ(b.length, 12u) << "a NULL format leaves the buffer alone";
	// The form without append replaces the text, so the 12 earlier bytes are gone and the length
	// is 1. A NULL format in this form empties the buffer.
	EXPECT_EQ(vorn_buffer_printf(&b, "%d", 5), 1u);
	EXPECT_STREQ(b.data, "5");
	EXPECT_EQ(vorn_buffer_printf(&b, nullptr), 0u);
	EXPECT_EQ(b.length, 0u);
	// The buffer's own text as an argument, appended while it must grow.
	vorn_buffer_printf(&b, "%s", "0123456789012345678");
	// Growing may move or release the block that the argument points into, so the engine must
	// still read the old text correctly: 19 characters have to become 38.
	vorn_buffer_printf_append(&b, "%s", b.data);
	EXPECT_STREQ(b.data, "01234567890123456780123456789012345678");
	vorn_buffer_deinit(&b);
}

// The sizes go far beyond short fixed arrays for text, padding and digits alike. In "%0300d" of -1
// the sign takes one of the 300 columns, leaving 298 zeros and the digit.
TEST(Printf, LongTextsAndWidePadding)
{
	std::string big(5000, 'q');
	EXPECT_EQ(format("<%s>", big.c_str()), "<" + big + ">");
	EXPECT_EQ(format("%3000d", 1), std::string(2999, ' ') + "1");
	EXPECT_EQ(format("%-3000d|", 1), "1" + std::string(2999, ' ') + "|");
	EXPECT_EQ(format("%.300d", 1), std::string(299, '0') + "1");
	EXPECT_EQ(format("%0300d", -1), "-" + std::string(298, '0') + "1");
	EXPECT_EQ(format("%*s", 200, "x"), std::string(199, ' ') + "x");
	// Width and precision digits saturate instead of wrapping around.
	char out[8];
	// Twenty nines do not fit in 64 bits. A wrapped precision could come out small and cut the
	// text; a saturated one stays above 3, so "abc" is whole.
	EXPECT_EQ(vorn_snprintf(out, sizeof out, "%.99999999999999999999s", "abc"), 3);
	EXPECT_STREQ(out, "abc");
}

// The return value is the length of the full text, whatever fits. The size counts the terminator:
// 5 leaves room for "1234", 10 takes all nine digits, 9 loses the last one and 1 leaves only the
// terminator.
TEST(Printf, Snprintf)
{
	char out[16];
	std::memset(out, 'X', sizeof out);
	EXPECT_EQ(vorn_snprintf(out, 5, "%s", "123456789"), 9);
	EXPECT_STREQ(out, "1234");
	// The byte just past the given size must keep its filler, which shows the limit was respected.
	EXPECT_EQ(out[5], 'X');
	EXPECT_EQ(vorn_snprintf(nullptr, 0, "%s", "123456789"), 9);
	// A null destination only measures, even when the size given is not 0.
	EXPECT_EQ(vorn_snprintf(nullptr, 3, "%s", "123456789"), 9);
	// Refilled because earlier calls wrote here; with size 0 not even a terminator may be stored.
	std::memset(out, 'X', sizeof out);
	EXPECT_EQ(vorn_snprintf(out, 0, "%s", "123456789"), 9);
	EXPECT_EQ(out[0], 'X');
	EXPECT_EQ(vorn_snprintf(out, 10, "%s", "123456789"), 9);
	EXPECT_STREQ(out, "123456789");
	EXPECT_EQ(vorn_snprintf(out, 9, "%s", "123456789"), 9);
	EXPECT_STREQ(out, "12345678");
	EXPECT_EQ(vorn_snprintf(out, 1, "%d", 42), 2);
	EXPECT_STREQ(out, "");
	EXPECT_EQ(vorn_snprintf(out, sizeof out, nullptr), 0);
	EXPECT_STREQ(out, "");

	// Short texts stay on the caller's array; the heap is only for what overflows.
	vorn::test::alloc_hooks hooks;
	// The hooks are installed only now, so the count covers this call alone and not the
	// overflowing ones above.
	vorn_snprintf(out, sizeof out, "%s:%d", "host", 443);
	EXPECT_EQ(hooks.allocations(), 0);
}

TEST(Printf, Asprintf)
{
	// Installed before the first allocation, so that live() covers each block this test receives
	// and frees.
	vorn::test::alloc_hooks hooks;
	char *s = nullptr;
	EXPECT_EQ(vorn_asprintf(&s, "%s-%d", "x", 3), 3);
	EXPECT_STREQ(s, "x-3");
	vorn_free(s);
	// Without a place to store the pointer the call returns just the length and must leave no
	// block behind, as the next check confirms.
	EXPECT_EQ(vorn_asprintf(nullptr, "%s", "length only"), 11);
	EXPECT_EQ(hooks.live(), 0);
	s = vorn_aprintf("%0*d", 200, 1);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(std::string(s), std::string(199, '0') + "1");
	vorn_free(s);
	EXPECT_EQ(hooks.live(), 0);
}

// Acts like a realloc that fails: it returns null and leaves the old block valid and still owned
// by the caller.
void *failing_realloc(void *, size_t)
{
	return nullptr;
}

TEST(Printf, AsprintfKeepsTheBlockWhenTheShrinkFails)
{
	// The hook is global, so it is restored right after the call and before the checks: ASSERT_NE
	// returns from the test on failure and would otherwise leave later tests with a failing
	// realloc.
	auto saved = vorn_realloc_fn;
	vorn_realloc_fn = failing_realloc;
	char *s = nullptr;
	int n = vorn_asprintf(&s, "%s", "short");
	vorn_realloc_fn = saved;
	EXPECT_EQ(n, 5);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "short");
	vorn_free(s);
}

// The wanted text is 3 * 90 + 3 + 5 = 278 bytes, far more than the 32 and 16 byte arrays below, so
// these calls need the heap. The bodies run repeatedly and must release what they obtain in each
// run.
TEST(Printf, TortureAsprintfAndBufferPrintf)
{
	const std::string word(90, 'w');
	const std::string want = word + ":" + word + ":" + word + ":12345";
	vorn::test::torture([&](const vorn::test::torture_run &run) {
		char *s = nullptr;
		int n = vorn_asprintf(&s, "%s:%s:%s:%d", word.c_str(), word.c_str(), word.c_str(), 12345);
		// Only a failed final shrink may still succeed: it keeps the larger block.
		if (n < 0) {
			EXPECT_TRUE(run.failed());
			EXPECT_EQ(s, nullptr);
		} else {
			EXPECT_EQ(n, static_cast<int>(want.size()));
			EXPECT_EQ(std::string(s), want);
		}
		vorn_free(s);
	});
	vorn::test::torture([&](const vorn::test::torture_run &run) {
		char storage[32];
		vorn_buffer b;
		vorn_buffer_init(&b, storage, sizeof storage);
		vorn_buffer_printf(&b, "%s", "");
		vorn_buffer_printf_append(&b, "%s:%s:%s:%d", word.c_str(), word.c_str(), word.c_str(), 12345);
		// The double negation turns the flag bit into a bool, so the comparison works both ways: a
		// failure must set the error and a clean run must not.
		EXPECT_EQ(!!(b.flags & VORN_BUFFER_ERROR), run.failed());
		if (!run.failed()) {
			EXPECT_EQ(std::string(b.data, b.length), want);
		} else {
			EXPECT_EQ(b.data[b.length], 0) << "still terminated";
			// After a failure nothing more may be added: a dropped second word followed by "12345"
			// would no longer match the start of the wanted text.
			EXPECT_EQ(want.compare(0, b.length, b.data, b.length), 0) << "a prefix, with no piece missing";
		}
		vorn_buffer_deinit(&b);
	});
	vorn::test::torture([&](const vorn::test::torture_run &run) {
		char out[16];
		int n = vorn_snprintf(out, sizeof out, "%s", word.c_str());
		// Although only 15 characters are kept, the length of the full text is owed, so running
		// out of memory gives -1 and not a short count.
		EXPECT_EQ(n, run.failed() ? -1 : static_cast<int>(word.size()));
		if (!run.failed()) {
			EXPECT_EQ(std::string(out), word.substr(0, 15));
		}
	});
	vorn::test::torture([&](const vorn::test::torture_run &run) {
		int n = vorn_snprintf(nullptr, 0, "%s", word.c_str());
		// Checked before the second call, while run.failed() can only speak of the measuring one.
		// Later a non-null result proves no clean run, as the failure may have hit the first call;
		// a null one does require a failure.
		EXPECT_EQ(n, run.failed() ? -1 : static_cast<int>(word.size()));
		char *s = vorn_aprintf("%s:%s:%s:%d", word.c_str(), word.c_str(), word.c_str(), 12345);
		if (s) {
			EXPECT_EQ(std::string(s), want);
		} else {
			EXPECT_TRUE(run.failed());
		}
		vorn_free(s);
	});
}

TEST(Printf, TortureStreamOutputMovingToTheHeap)
{
	vorn::test::temp_dir dir;
	std::string path = dir.file("out.txt");
	FILE *fp = std::fopen(path.c_str(), "w");
	ASSERT_NE(fp, nullptr);
	const std::string text(3000, 's');
	std::string written;
	// All runs write to the same stream, and the expected text grows only when a call reports
	// success, so a partial write by a failed run would show in the final comparison.
	long runs = vorn::test::torture([&](const vorn::test::torture_run &run) {
		int n = vorn_fprintf(fp, "<%s>", text.c_str());
		EXPECT_EQ(n, run.failed() ? -1 : static_cast<int>(text.size() + 2));
		if (n > 0)
			written += "<" + text + ">";
	});
	EXPECT_GT(runs, 0);
	// Closing flushes the stream's buffer, so the file is complete before it is read back.
	std::fclose(fp);
	EXPECT_EQ(vorn::test::temp_dir::read(path), written) << "a failed format writes nothing";
}

TEST(Printf, StreamOutput)
{
	vorn::test::temp_dir dir;
	std::string path = dir.file("out.txt");
	FILE *fp = std::fopen(path.c_str(), "w");
	ASSERT_NE(fp, nullptr);
	// The two lengths lie on either side of the limit: 1023 characters and a terminator fill 1024
	// bytes, one more character does not fit.
	std::string text1023(1023, 'a'), text1024(1024, 'b');
	{
		vorn::test::alloc_hooks hooks;
		EXPECT_EQ(vorn_fprintf(fp, "%s", text1023.c_str()), 1023);
		EXPECT_EQ(hooks.allocations(), 0) << "up to 1023 bytes are formatted on the stack";
		EXPECT_EQ(vorn_fprintf(fp, "%s", text1024.c_str()), 1024);
		EXPECT_GT(hooks.allocations(), 0);
		// The heap block used for the longer text must be released before the call returns.
		EXPECT_EQ(hooks.live(), 0);
		EXPECT_EQ(vorn_fprintf(fp, "%s", ""), 0);
		hooks.fail_from(1);
		EXPECT_EQ(vorn_fprintf(fp, "%s", text1024.c_str()), -1) << "nothing is written without memory";
	}
	std::fclose(fp);
	EXPECT_EQ(vorn::test::temp_dir::read(path), text1023 + text1024);
}

TEST(Printf, PrintfToStandardOutput)
{
	// Flushes output left by earlier code so it does not land in the capture; the second flush
	// pushes this text out before the capture is read.
	std::fflush(stdout);
	testing::internal::CaptureStdout();
	int n = vorn_printf("%s %d\n", "to stdout", 1);
	std::fflush(stdout);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout 1\n");
	EXPECT_EQ(n, 12);
}

} // namespace
