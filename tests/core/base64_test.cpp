// Base64: the RFC 4648 vectors, both alphabets, the lenient decoder, round trips and
// allocation failure.
#include "support/alloc_hooks.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Two helpers wrap the C encoder and decoder and size their output with the library's own length
// functions, so each use checks that sizing too. Tables of inputs and expected texts run through
// them, then random data goes there and back, and the allocating forms run with injected failures.
// The helpers build strings from the returned count, so zero bytes in decoded data take part in
// the comparisons.
std::string encode(const std::string &in, bool url = false)
{
	std::vector<char> out(vorn_base64_get_encoded_length(in.size()));
	size_t n = url ? vorn_base64_urlencode(out.data(), in.data(), in.size())
	               : vorn_base64_encode(out.data(), in.data(), in.size());
	EXPECT_EQ(out[n], 0);
	// The encoded length is exact and includes the terminator: one input byte gives 4 characters
	// and a buffer of 5.
	EXPECT_EQ(n + 1, out.size());
	return std::string(out.data(), n);
}

// The decoded length is only an upper bound, because it is computed from the input length without
// seeing the padding: "Zg==" gets 4 bytes but yields one character and the terminator.
std::string decode(const std::string &in)
{
	std::vector<char> out(vorn_base64_get_decoded_length(in.size()));
	size_t n = vorn_base64_decode(out.data(), in.data(), in.size());
	EXPECT_LT(n, out.size());
	EXPECT_EQ(out[n], 0);
	return std::string(out.data(), n);
}

TEST(Base64, Rfc4648Vectors)
{
	struct Case { const char *plain, *encoded; };
	static const Case cases[] = {
		{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
		{"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
		{"abc", "YWJj"}, {"ab", "YWI="},
		{"The quick brown fox jumps over the lazy dog",
		 "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZw=="},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.plain);
		EXPECT_EQ(encode(c.plain), c.encoded);
		// None of these texts needs the two characters in which the alphabets differ, so both give
		// the same result, padding included.
		EXPECT_EQ(encode(c.plain, true), c.encoded);
		EXPECT_EQ(decode(c.encoded), c.plain);
	}
	// The bits split into 62, 63 and 60, that is '+', '/' and '8' in the standard alphabet; the
	// URL form changes the first two.
	EXPECT_EQ(encode("\xfb\xff"), "+/8=");
	EXPECT_EQ(encode("\xfb\xff", true), "-_8=");
	EXPECT_EQ(decode("+/8="), "\xfb\xff");
	EXPECT_EQ(decode("-_8="), "\xfb\xff");
	EXPECT_EQ(encode("\xfb\xef\xbe\xfb\xef\xbe\xfb\xef\xbe"), "++++++++++++");
	EXPECT_EQ(encode("\xff\xff\xff\xff\xff\xff\xff\xff\xff", true), "____________");
}

TEST(Base64, LenientDecoding)
{
	using namespace std::string_literals;
	struct Case { std::string in, want; };
	// Letters stand for six bits each, and a foreign character inside the text for 0: "YW=j" is
	// 24, 22, 0, 35, which gives 0x61, 0x60, 0x23. An incomplete last group is filled with zero
	// bits: "YR" is 24, 17, so the second byte is (17 & 15) << 4 = 0x10 and stays because it is
	// not zero.
	const Case cases[] = {
		{"YWI", "ab"},
		{"AAAA", "\0\0\0"s},
		{"YWJjAA==", "abc\0"s},          // trailing letters A are data
		{"YWJj\n", "abc"},               // a trailing line break goes
		{"YWJj\r\n==\n", "abc"},
		{"Q", "\x40"},
		{"YW=j", "a\x60\x23"},           // '=' inside counts as 0
		{"YW j", "a\x60\x23"},
		{"====", ""},
		{"\n", ""},
		{"Zm9vYmFyZm9vYmFy", "foobarfoobar"}, // the eight-character path
		{"Zm9v!!!!Zm9vYmFy", "foo\0\0\0foobar"s},
		{"YQA", "a\0"s},                 // three left over: a zero third byte is dropped
		{"YQB", "a\0@"s},                // the second byte stays even when 0
		{"YQ", "a"},                      // two left over: a zero second byte is dropped
		{"YR", "a\x10"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		EXPECT_EQ(decode(c.in), c.want);
	}
	EXPECT_EQ(vorn_base64_get_decoded_length(4), 4u);
	// Five characters start a second group: 2 x 3 + 1 = 7. For SIZE_MAX, rounding up by adding 3
	// before the division would wrap, so the expected value below divides first.
	EXPECT_EQ(vorn_base64_get_decoded_length(5), 7u);
	EXPECT_EQ(vorn_base64_get_decoded_length(SIZE_MAX), (SIZE_MAX / 4 + 1) * 3 + 1);
	EXPECT_EQ(vorn_base64_get_encoded_length(3), 5u);
	EXPECT_EQ(vorn_base64_get_encoded_length(0), 1u);
	EXPECT_EQ(vorn_base64_get_encoded_length(SIZE_MAX), SIZE_MAX) << "saturates";
}

TEST(Base64, RoundTripOfRandomData)
{
	// The fixed seed repeats the same data in every run, so a failing length can be reproduced.
	std::mt19937 rng(4648);
	for (size_t len = 0; len <= 300; len++) {
		SCOPED_TRACE(len);
		std::string data(len, 0);
		for (auto &c : data)
			c = static_cast<char>(rng());
		std::string enc = encode(data), url = encode(data, true);
		EXPECT_EQ(enc.size(), (len + 2) / 3 * 4);
		EXPECT_EQ(vorn_base64_is_string(enc.c_str()), 1);
		EXPECT_EQ(vorn_base64_is_string(url.c_str()), 1);
		EXPECT_EQ(decode(enc), data);
		EXPECT_EQ(decode(url), data);
		size_t n = 99;
		char *alloc = vorn_base64_decode_alloc(enc.data(), enc.size(), &n);
		ASSERT_NE(alloc, nullptr);
		EXPECT_EQ(std::string(alloc, n), data);
		vorn_free(alloc);
	}
}

TEST(Base64, IsString)
{
	struct Case { const char *s; int want; };
	// This check is stricter than the decoder: letters of either alphabet, then at most two '='.
	// The length need not be a multiple of four, as "=" alone passes.
	static const Case cases[] = {
		{"", 1}, {"AAAA", 1}, {"YWI=", 1}, {"Zg==", 1}, {"-_+/", 1},
		{"AA AA", 0}, {"Zg===", 0}, {"Zg=x", 0}, {"=", 1}, {"A\n", 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(vorn_base64_is_string(c.s), c.want) << c.s;
	EXPECT_EQ(vorn_base64_is_string(nullptr), 0);
}

TEST(Base64, AllocatingForms)
{
	char *e = vorn_base64_encode_alloc("", 0);
	ASSERT_NE(e, nullptr);
	EXPECT_STREQ(e, "");
	vorn_free(e);
	e = vorn_base64_encode_printf_alloc("%s:%s", "Aladdin", "open sesame");
	ASSERT_NE(e, nullptr);
	EXPECT_STREQ(e, "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
	vorn_free(e);

	vorn::test::torture([](const vorn::test::torture_run &run) {
		// The printf engine absorbs a failed shrink of its text, so not every
		// injected failure shows.
		char *enc = vorn_base64_encode_printf_alloc("user%d:%s", 7, "secret");
		if (!enc) {
			EXPECT_TRUE(run.failed());
		} else {
			EXPECT_STREQ(enc, "dXNlcjc6c2VjcmV0");
		}
		size_t n = 123;
		// Decodes a literal rather than enc, so this step is also tested in runs where the
		// encoding above failed.
		char *dec = vorn_base64_decode_alloc("dXNlcjc6c2VjcmV0", 16, &n);
		if (dec) {
			EXPECT_STREQ(dec, "user7:secret");
			EXPECT_EQ(n, 12u);
		} else {
			EXPECT_TRUE(run.failed());
			EXPECT_EQ(n, 123u) << "out_length untouched on failure";
		}
		char *plain = vorn_base64_encode_alloc("xyz", 3);
		if (plain) {
			EXPECT_STREQ(plain, "eHl6");
		} else {
			EXPECT_TRUE(run.failed());
		}
		// Any of the three may be null after an injected failure, so this relies on vorn_free
		// accepting null.
		vorn_free(enc);
		vorn_free(dec);
		vorn_free(plain);
	});
}

} // namespace
