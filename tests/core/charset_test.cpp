// Charset conversion through iconv, the UTF-8 shape tests, the locale's charset and
// host names to ASCII through libidn2.
#include "support/log_capture.h"
#include "support/alloc_hooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iconv.h>
#include <idn2.h>
#include <vector>
#include <string>

namespace {

// Collects what the error channel prints while it lives.
using vorn::test::error_capture;

TEST(Memiconv, Conversions)
{
	struct Case {
		const char *from, *to;
		std::string in, want;
	};
	const Case cases[] = {
		{"UTF-8", "utf-8", "abc", "abc"},                   // same set: a copy
		{nullptr, nullptr, "\xe9t\xe9", "\xe9t\xe9"},       // both mean iso-8859-1
		{nullptr, "iso-8859-1", "\xe9", "\xe9"},
		{"iso-8859-1", "utf-8", "\xe9", "\xc3\xa9"},
		{"utf-8", "iso-8859-1", "caf\xc3\xa9", "caf\xe9"},
		{"utf-8", "utf-16le", "a\xc3\xa9", std::string("a\0\xe9\0", 4)},
		{"iso-8859-1", "utf-8", "", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.from ? c.from : "NULL") + " -> " + (c.to ? c.to : "NULL"));
		char *out = nullptr;
		size_t len = 99;
		ASSERT_EQ(vorn_memiconv(c.from, c.in.data(), c.in.size(), c.to, &out, &len), 0);
		ASSERT_NE(out, nullptr);
		EXPECT_EQ(std::string(out, len), c.want);
		EXPECT_EQ(out[len], 0);
		vorn_free(out);
	}
	// Without out pointers only the length comes back.
	size_t len = 0;
	EXPECT_EQ(vorn_memiconv("iso-8859-1", "\xe9\xe9", 2, "utf-8", nullptr, &len), 0);
	EXPECT_EQ(len, 4u);
	EXPECT_EQ(vorn_memiconv("iso-8859-1", "\xe9", 1, "utf-8", nullptr, nullptr), 0);
}

TEST(Memiconv, OutputAreaIsShrunkToFit)
{
	{
		// Through iconv: six bytes per source byte plus one, then shrunk.
		vorn::test::alloc_hooks hooks;
		char *out = nullptr;
		size_t len = 0;
		ASSERT_EQ(vorn_memiconv("iso-8859-15", "\xe9", 1, "utf-8", &out, &len), 0);
		EXPECT_EQ(std::string(out, len), "\xc3\xa9");
		EXPECT_EQ(hooks.bytes_requested(), 7u + 3u);
		vorn_free(out);
		EXPECT_EQ(hooks.live(), 0);
	}
	// ISO-8859-1 and UTF-8 convert by table into an area of the exact size.
	vorn::test::alloc_hooks hooks;
	char *out = nullptr;
	size_t len = 0;
	ASSERT_EQ(vorn_memiconv("iso-8859-1", "\xe9", 1, "utf-8", &out, &len), 0);
	EXPECT_EQ(len, 2u);
	EXPECT_EQ(hooks.bytes_requested(), 3u);
	vorn_free(out);
	EXPECT_EQ(hooks.live(), 0);
}

// The table conversions give what iconv gives, failures included: every byte
// from ISO-8859-1, and UTF-8 texts that ISO-8859-1 can or cannot hold.
TEST(Memiconv, TableConversionsMatchIconv)
{
	auto through_iconv = [](const char *from, const std::string &in, const char *to, std::string *got) {
		iconv_t cd = iconv_open(to, from);
		EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
		std::string area(in.size() * 6 + 8, '\0');
		char *src = const_cast<char *>(in.data()), *dst = area.data();
		size_t left = in.size(), room = area.size();
		bool ok = iconv(cd, &src, &left, &dst, &room) == 0 && iconv(cd, nullptr, nullptr, &dst, &room) == 0;
		iconv_close(cd);
		*got = area.substr(0, area.size() - room);
		return ok;
	};
	std::string every;
	for (int c = 1; c < 256; c++)
		every += static_cast<char>(c);
	const std::pair<const char *, std::string> cases[] = {
		{"ISO-8859-1", every}, {"latin1", "caf\xe9"},
		{"UTF-8", "caf\xc3\xa9 \xc2\xa0"}, {"utf8", "\xc3\xbf\xc2\x80"},
		{"utf-8", "\xc4\x80"},          // U+0100: not in ISO-8859-1
		{"utf-8", "\xc0\xa9"},          // overlong
		{"utf-8", "ab\xc3"},             // cut short
		{"utf-8", "\xe2\x82\xac"},     // the euro sign
		{"utf-8", "\xed\xa0\x80"},     // a surrogate
		{"utf-8", "\xa9"},               // a stray continuation byte
	};
	error_capture quiet;
	for (const auto &[from, in] : cases) {
		const char *to = vorn_strncasecmp_ascii(from, "utf", 3) ? "utf-8" : "iso-8859-1";
		SCOPED_TRACE(std::string(from) + " -> " + to + ": " + in);
		std::string want;
		bool ok = through_iconv(from, in, to, &want);
		char *out = nullptr;
		size_t len = 0;
		int rc = vorn_memiconv(from, in.data(), in.size(), to, &out, &len);
		EXPECT_EQ(rc, ok ? 0 : -1);
		if (ok) {
			ASSERT_NE(out, nullptr);
			EXPECT_EQ(std::string(out, len), want);
		} else {
			EXPECT_EQ(out, nullptr);
		}
		vorn_free(out);
	}
}

// Recent results are kept for reuse: converting many names, each twice, gives the
// libidn2 answer every time, also when names share a slot of the cache.
TEST(StrToAscii, RepeatedNamesGiveTheSameAnswer)
{
	std::vector<std::string> names;
	for (int i = 0; i < 300; i++)
		names.push_back("m\xc3\xbcnchen" + std::to_string(i) + ".example");
	// Longer than a slot holds.
	names.push_back("b\xc3\xbc" + std::string(50, 'c') + "." + std::string(60, 'd') + "." +
		std::string(40, 'e') + ".example");
	for (int round = 0; round < 2; round++) {
		for (const auto &name : names) {
			SCOPED_TRACE(name);
			char *want = nullptr;
			ASSERT_EQ(idn2_lookup_u8(reinterpret_cast<const uint8_t *>(name.c_str()),
					  reinterpret_cast<uint8_t **>(&want), IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES),
				IDN2_OK);
			const char *got = vorn_str_to_ascii(name.c_str());
			ASSERT_NE(got, name.c_str());
			EXPECT_STREQ(got, want);
			vorn_free(const_cast<char *>(got));
			idn2_free(want);
		}
	}
	// A name that does not convert is reported every time, not remembered.
	error_capture log;
	const char *bad = "\xff.example";
	EXPECT_EQ(vorn_str_to_ascii(bad), bad);
	EXPECT_EQ(vorn_str_to_ascii(bad), bad);
	size_t first = log.text().find("toASCII(");
	ASSERT_NE(first, std::string::npos);
	EXPECT_NE(log.text().find("toASCII(", first + 1), std::string::npos) << log.text();
}

// A conversion whose output outgrows six bytes per input byte still succeeds:
// UTF-32 puts a four-byte byte order mark in front.
TEST(Memiconv, OutputRoomGrowsWhenIconvNeedsMore)
{
	char *out = nullptr;
	size_t len = 0;
	ASSERT_EQ(vorn_memiconv("utf-8", "a", 1, "UTF-32", &out, &len), 0);
	EXPECT_EQ(len, 8u);
	std::string got(out, len);
	EXPECT_TRUE(got == std::string("\0\0\xfe\xff\0\0\0a", 8) || got == std::string("\xff\xfe\0\0a\0\0\0", 8))
		<< "a byte order mark and the letter";
	vorn_free(out);
	std::string many(1000, 'x');
	ASSERT_EQ(vorn_memiconv("utf-8", many.data(), many.size(), "UTF-32", &out, &len), 0);
	EXPECT_EQ(len, 4004u);
	vorn_free(out);
	vorn::test::torture([](const vorn::test::torture_run &run) {
		char *o = nullptr;
		size_t l = 0;
		int rc = vorn_memiconv("utf-8", "a", 1, "UTF-32", &o, &l);
		if (rc == 0) {
			EXPECT_EQ(l, 8u);
			vorn_free(o);
		} else {
			EXPECT_TRUE(run.failed());
			EXPECT_EQ(rc, VORN_ERR_NO_MEMORY);
		}
	});
}

TEST(Memiconv, Failures)
{
	error_capture log;
	EXPECT_EQ(vorn_memiconv("utf-8", nullptr, 3, "utf-8", nullptr, nullptr), VORN_ERR_INVALID_VALUE);
	EXPECT_EQ(log.text(), "");

	// A charset iconv does not know: -1, and the out values stay as they were.
	char sentinel = 0;
	char *out = &sentinel;
	size_t len = 42;
	EXPECT_EQ(vorn_memiconv("utf-8", "abc", 3, "no-such-charset", &out, &len), -1);
	EXPECT_EQ(out, &sentinel);
	EXPECT_EQ(len, 42u);
	EXPECT_NE(log.text().find("Failed to prepare transcoding 'utf-8' into 'no-such-charset'"), std::string::npos)
		<< log.text();

	// Invalid input and a character the target cannot hold: no partial output.
	for (const char *from_to : {"utf-8>utf-16le", "utf-8>us-ascii"}) {
		SCOPED_TRACE(from_to);
		std::string pair(from_to);
		std::string from = pair.substr(0, pair.find('>')), to = pair.substr(pair.find('>') + 1);
		const char *in = to == "us-ascii" ? "a\xc3\xa9" : "a\xff" "b";
		log.text().clear();
		out = &sentinel;
		len = 42;
		EXPECT_EQ(vorn_memiconv(from.c_str(), in, std::strlen(in), to.c_str(), &out, &len), -1);
		EXPECT_EQ(out, nullptr);
		EXPECT_EQ(len, 0u);
		EXPECT_NE(log.text().find("Failed to transcode '" + from + "' string into '" + to + "'"),
			std::string::npos) << log.text();
	}
	// Irreversible conversions count as failures too.
	out = &sentinel;
	EXPECT_EQ(vorn_memiconv("utf-8", "\xc3\xa9", 2, "us-ascii//TRANSLIT", &out, nullptr), -1);
	EXPECT_EQ(out, nullptr);
}

TEST(Memiconv, AllocationFailures)
{
	vorn::test::torture([](const vorn::test::torture_run &run) {
		char *out = nullptr;
		size_t len = 0;
		int rc = vorn_memiconv("iso-8859-1", "\xe9t\xe9", 3, "utf-8", &out, &len);
		if (!run.failed()) {
			ASSERT_EQ(rc, 0);
			EXPECT_EQ(std::string(out, len), "\xc3\xa9t\xc3\xa9");
		} else if (rc == 0) {
			// Only the shrinking failed: the larger area is kept.
			EXPECT_EQ(std::string(out, len), "\xc3\xa9t\xc3\xa9");
		} else {
			EXPECT_EQ(rc, VORN_ERR_NO_MEMORY);
		}
		vorn_free(rc == 0 ? out : nullptr);
	});
}

TEST(Striconv, Wrappers)
{
	auto take = [](char *s) {
		std::string r = s ? s : "<NULL>";
		vorn_free(s);
		return r;
	};
	EXPECT_EQ(take(vorn_striconv(nullptr, "utf-8", "utf-8")), "<NULL>");
	EXPECT_EQ(take(vorn_str_to_utf8("\xe9", nullptr)), "\xc3\xa9");
	EXPECT_EQ(take(vorn_str_to_utf8("\xe9", "iso-8859-1")), "\xc3\xa9");
	EXPECT_EQ(take(vorn_utf8_to_str("\xc3\xa9", nullptr)), "\xe9");
	EXPECT_EQ(take(vorn_utf8_to_str("\xc3\xa9", "utf-8")), "\xc3\xa9");
	error_capture quiet;
	EXPECT_EQ(take(vorn_utf8_to_str("\xc3", "iso-8859-1")), "<NULL>");
	EXPECT_EQ(take(vorn_str_to_utf8("x", "no-such-charset")), "<NULL>");
}

TEST(Utf8, ShapeTests)
{
	struct Case {
		const char *text;
		int needs_encoding, valid;
	};
	const Case cases[] = {
		{"", 0, 1},
		{"plain ascii", 0, 1},
		{"a\xc3\xa9", 1, 1},
		{"\xe2\x82\xac", 1, 1},         // euro sign
		{"\xf0\x9f\x98\x80", 1, 1},     // four-byte form
		{"\xc0\x80", 1, 1},             // overlong: only the shape is checked
		{"\xed\xa0\x80", 1, 1},         // surrogate, same
		{"\xc3", 1, 0},                 // continuation missing at the NUL
		{"\x80", 1, 0},                 // stray continuation
		{"\xe2\x82x", 1, 0},
		{"\xf8\x88\x80\x80\x80", 1, 0}, // five-byte lead
		{"\xff", 1, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(vorn_str_needs_encoding(c.text), c.needs_encoding);
		EXPECT_EQ(vorn_str_is_valid_utf8(c.text), c.valid);
	}
	EXPECT_EQ(vorn_str_needs_encoding(nullptr), 0);
	EXPECT_EQ(vorn_str_is_valid_utf8(nullptr), 0);
}

TEST(LocalCharset, NamesTheLocaleCodeset)
{
	char *name = vorn_local_charset_encoding();
	ASSERT_NE(name, nullptr);
	EXPECT_STRNE(name, "");
	vorn_free(name); // the C locale names its set; whatever it is, it is ours to free
}

TEST(StrToAscii, Table)
{
	struct Case {
		const char *in, *want;
	};
	const Case cases[] = {
		{"b\xc3\xbc" "cher.example", "xn--bcher-kva.example"},
		{"M\xc3\xbcnchen.de", "xn--mnchen-3ya.de"},               // mapped to lower case
		{"\xe4\xbe\x8b\xe3\x81\x88.jp", "xn--r8jz45g.jp"},
		{"fa\xc3\x9f.de", "xn--fa-hia.de"},                       // IDNA2008 keeps the sharp s
		{"\xe2\x98\x83.com", "xn--n3h.com"},                     // only the transitional rules take it
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		vorn::test::alloc_hooks hooks;
		const char *out = vorn_str_to_ascii(c.in);
		ASSERT_NE(out, c.in);
		EXPECT_STREQ(out, c.want);
		// The result came through our hooks, so our free releases it.
		EXPECT_EQ(hooks.live(), 1);
		vorn_free(const_cast<char *>(out));
		EXPECT_EQ(hooks.live(), 0);
	}
}

TEST(StrToAscii, UnchangedInputs)
{
	EXPECT_EQ(vorn_str_to_ascii(nullptr), nullptr);
	const char *ascii = "www.example-1.com";
	EXPECT_EQ(vorn_str_to_ascii(ascii), ascii);

	// Neither rule set accepts it: the input comes back with one message.
	error_capture log;
	const char *bad = "-\xc3\xa9.example"; // a label may not start with a hyphen
	EXPECT_EQ(vorn_str_to_ascii(bad), bad);
	EXPECT_NE(log.text().find(std::string("toASCII(") + bad + ") failed ("), std::string::npos) << log.text();
}

TEST(StrToAscii, CopyFailureKeepsInput)
{
	vorn::test::alloc_hooks hooks;
	hooks.fail_from(1);
	const char *in = "b\xc3\xbc" "cher.example";
	EXPECT_EQ(vorn_str_to_ascii(in), in);
	EXPECT_EQ(hooks.live(), 0);
}

} // namespace
