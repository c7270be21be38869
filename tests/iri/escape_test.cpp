// Byte classes, the in-place decoders, the escapers and the path normaliser.
#include "iri/internal.h"
#include "support/alloc_hooks.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(IriClasses, Predicates)
{
	for (int c = 0; c < 256; c++) {
		char ch = static_cast<char>(c);
		bool gen = c && std::strchr(":/?#[]@", c);
		bool sub = c && std::strchr("!$&'()*+,;=", c);
		bool unres = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
		             (c && std::strchr("-._~", c));
		SCOPED_TRACE(c);
		EXPECT_EQ(vorn_iri_isgendelim(ch), gen);
		EXPECT_EQ(vorn_iri_issubdelim(ch), sub);
		EXPECT_EQ(vorn_iri_isreserved(ch), gen || sub);
		EXPECT_EQ(vorn_iri_isunreserved(ch), unres);
	}
}

TEST(IriUnescape, Table)
{
	struct Case {
		const char *in;
		const char *plain;     // text after plain decoding
		bool plain_decoded;    // result non-NULL
		const char *url;       // text after URL-mode decoding
		bool url_decoded;
	};
	const Case cases[] = {
		{"a%2Fb", "a/b", true, "a%2Fb", false},
		{"%25", "%", true, "%25", false},
		{"%2541", "%41", true, "%2541", false},
		{"a%20b", "a b", true, "a b", true},
		{"%c3%A9", "\xC3\xA9", true, "\xC3\xA9", true},
		{"a%2", "a%2", false, "a%2", false},
		{"%zz", "%zz", false, "%zz", false},
		{"%", "%", false, "%", false},
		{"x#65;y", "xAy", false, "xAy", false},
		{"x#x41;y", "xAy", false, "xAy", false},
		{"x#X41;y", "x#X41;y", false, "x#X41;y", false},
		{"#0;", "#0;", false, "#0;", false},
		{"#200;", "#200;", false, "#200;", false},
		{"#x;", "#x;", false, "#x;", false},
		{"#;", "#;", false, "#;", false},
		{"#65", "#65", false, "#65", false},
		// A value that overflows 32 bits must not wrap into a small character.
		{"#x100000041;", "#x100000041;", false, "#x100000041;", false},
		{"#4294967361;", "#4294967361;", false, "#4294967361;", false},
		{"a\r\nb%0D", "ab\r", true, "ab\r", true},
		{"\r\n", "", false, "", false},
		// %00 stays as written instead of cutting the text.
		{"a%00b%41", "a%00bA", true, "a%00bA", true},
		{"%3F%23%5B%40", "?#[@", true, "%3F%23%5B%40", false},
		{"", "", false, "", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		std::string plain = c.in, url = c.in;
		char *r = vorn_iri_unescape_inline(plain.data());
		EXPECT_EQ(r != nullptr, c.plain_decoded);
		if (r) {
			EXPECT_EQ(r, plain.data());
		}
		EXPECT_STREQ(plain.c_str(), c.plain);
		r = vorn_iri_unescape_url_inline(url.data());
		EXPECT_EQ(r != nullptr, c.url_decoded);
		EXPECT_STREQ(url.c_str(), c.url);
	}
	EXPECT_EQ(vorn_iri_unescape_inline(nullptr), nullptr);
	EXPECT_EQ(vorn_iri_unescape_url_inline(nullptr), nullptr);
}

TEST(IriEscape, Encoders)
{
	struct Case {
		const char *(*fn)(const char *, vorn_buffer *);
		const char *in, *want;
	};
	const Case cases[] = {
		{vorn_iri_escape, "a b/c", "a%20b%2Fc"},
		{vorn_iri_escape_path, "a b/c", "a%20b/c"},
		{vorn_iri_escape_query, "a b=c&d/e", "a+b=c&d%2Fe"},
		{vorn_iri_escape, "\xC3", "%C3"},
		{vorn_iri_escape_path, "\xC3", "%C3"},
		{vorn_iri_escape_query, "\xC3", "%C3"},
		{vorn_iri_escape_path, "!$&'()*+,;=:@-._~%?#", "!$&'()*+,;=:@-._~%25%3F%23"},
		{vorn_iri_escape_query, "  \r\n\x7F+", "++%0D%0A%7F%2B"},
		{vorn_iri_escape, "", ""},
		{vorn_iri_escape, nullptr, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in ? c.in : "(null)");
		char storage[8];
		vorn_buffer buf;
		vorn_buffer_init(&buf, storage, sizeof storage);
		vorn_buffer_strcat(&buf, ">");
		EXPECT_EQ(std::string(c.fn(c.in, &buf)), std::string(">") + c.want);
		vorn_buffer_deinit(&buf);
	}
}

// The encoders allocate only through the buffer: a failed growth sets its flag and
// leaks nothing.
TEST(IriEscape, Torture)
{
	vorn_iri *iri = vorn_iri_parse("http://[::1]/a b/%C3%A9?x y\r", "utf-8");
	ASSERT_NE(iri, nullptr);
	vorn::test::torture([&](const vorn::test::torture_run &run) {
		vorn_buffer *buf = vorn_buffer_alloc(4);
		if (!buf) {
			EXPECT_TRUE(run.failed());
			return;
		}
		vorn_iri_escape("a b", buf);
		vorn_iri_escape_path("/c d", buf);
		vorn_iri_escape_query("e f", buf);
		vorn_iri_get_escaped_host(iri, buf);
		vorn_iri_get_escaped_resource(iri, buf);
		EXPECT_EQ((buf->flags & VORN_BUFFER_ERROR) != 0, run.failed());
		if (!run.failed()) {
			EXPECT_STREQ(buf->data, "a%20b/c%20de+f%3A%3A1a%20b/%C3%A9?x+y%0D");
		}
		vorn_buffer_free(&buf);
	});
	vorn_iri_free(&iri);
}

std::string resource(const char *url)
{
	vorn_iri *iri = vorn_iri_parse(url, nullptr);
	if (!iri)
		return "(no parse)";
	vorn_buffer buf;
	vorn_buffer_init(&buf, nullptr, 0);
	std::string out = vorn_iri_get_escaped_resource(iri, &buf);
	out += " ";
	out += vorn_iri_get_escaped_host(iri, &buf); // appends behind the resource
	vorn_buffer_deinit(&buf);
	vorn_iri_free(&iri);
	return out;
}

TEST(IriEscape, ResourceAndHost)
{
	struct Case {
		const char *url, *want;
	};
	const Case cases[] = {
		{"http://h/p?x y", "p?x+y p?x+yh"},
		{"http://h/p", "p ph"},
		{"http://h", " h"},
		{"http://h/a%20b/%25?q", "a%20b/%25?q a%20b/%25?qh"},
		{"http://[::1]/", " %3A%3A1"},
		// Control bytes of a query never reach the request line.
		{"http://h/?a\rb\nc\td\x7F" "e", "?a%0Db%0Ac%09d%7Fe ?a%0Db%0Ac%09d%7Feh"},
		{"http://h/?a%0D%0A", "?a%0D%0A ?a%0D%0Ah"},
		{"http://h/%0D%0A", "%0D%0A %0D%0Ah"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.url);
		EXPECT_EQ(resource(c.url), c.want);
	}
}

TEST(IriNormalize, Table)
{
	using vorn::detail::iri_normalize_path;
	using vorn::detail::path_scope;
	struct Case {
		const char *in, *want;
	};
	const Case cases[] = {
		{"a/b/../c", "a/c"},
		{"a/./b", "a/b"},
		{"//a//b", "a/b"},
		{"../../a", "a"},
		{"./../.././a", "a"},
		{"a/b/..", "a/"},
		{"a/..", ""},
		{"a/b/../../../c", "c"},
		{"a/.", "a/"},
		{"a/", "a/"},
		{"a/b?x/../y", "a/b?x/../y"},
		{"a/b/..?x", "a/b/..?x"},
		{"a/./b#../c", "a/b#../c"},
		{"a/../.x", ".x"},
		{"a/..x/.y", "a/..x/.y"},
		{".", ""},
		{"..", ""},
		{"...", "..."},
		{"/", ""},
		{"", ""},
		{"a//../b", "b"},
		{"a/./../b", "b"},
		{"a/b/./", "a/b/"},
		{"?q/../x", "?q/../x"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		std::string text = c.in;
		size_t n = iri_normalize_path(text.data());
		EXPECT_STREQ(text.c_str(), c.want);
		EXPECT_EQ(n, std::strlen(c.want));
	}
	// A path alone: "?" and "#" are ordinary bytes there.
	std::string text = "x/?/../../../etc/a/..";
	EXPECT_EQ(iri_normalize_path(text.data(), path_scope::whole_text), 4u);
	EXPECT_STREQ(text.c_str(), "etc/");
}

TEST(IriNormalize, LogsOnDebugChannel)
{
	vorn::test::log_capture debug(VORN_LOG_DEBUG);
	std::string text = "a/../b";
	vorn::detail::iri_normalize_path(text.data());
	EXPECT_EQ(debug.text(), "path a/../b ->\n     b\n");
}

} // namespace
