// File names from an IRI: the path as a file path, the query as a file-name part,
// the base name and the default page.
#include "support/alloc_hooks.h"

#include <gtest/gtest.h>

#include <string>

namespace {

enum class form { path, query, basename, basename_query };

std::string name_of(const char *url, form f, const char *charset, const char *prefix = "",
	const char *url_charset = "utf-8")
{
	vorn_iri *iri = vorn_iri_parse(url, url_charset);
	if (!iri)
		return "(no parse)";
	vorn_buffer buf;
	vorn_buffer_init(&buf, nullptr, 0);
	vorn_buffer_strcat(&buf, prefix);
	const char *r = nullptr;
	switch (f) {
	case form::path:
		r = vorn_iri_get_path(iri, &buf, charset);
		break;
	case form::query:
		r = vorn_iri_get_query_as_filename(iri, &buf, charset);
		break;
	case form::basename:
		r = vorn_iri_get_basename(iri, &buf, charset, 0);
		break;
	case form::basename_query:
		r = vorn_iri_get_basename(iri, &buf, charset, VORN_BASENAME_WITH_QUERY);
		break;
	}
	std::string out = r ? r : "(null)";
	vorn_buffer_deinit(&buf);
	vorn_iri_free(&iri);
	return out;
}

TEST(IriFilename, Table)
{
	struct Case {
		const char *url;
		form f;
		const char *charset, *prefix, *want;
	};
	const Case cases[] = {
		{"http://h/dir/", form::path, "utf-8", "", "dir/index.html"},
		{"http://h/a/b", form::path, "UTF-8", "out", "out/a/b"},
		{"http://h/a/b", form::path, "utf-8", "out/", "out/a/b"},
		{"http://h", form::path, "utf-8", "", "index.html"},
		{"http://h/", form::path, "utf-8", "", "index.html"},
		{"http://h/caf%C3%A9", form::path, "iso-8859-1", "", "caf\xE9"},
		{"http://h/caf%C3%A9", form::path, nullptr, "", "caf\xE9"},
		// Not representable in Latin-1: the UTF-8 text stays.
		{"http://h/%E2%82%AC", form::path, "iso-8859-1", "", "\xE2\x82\xAC"},
		// Dot segments never survive into a file path, not even behind a decoded "?".
		{"http://h/a/%3F/../../../../etc/passwd", form::path, "utf-8", "out", "out/etc/passwd"},
		{"http://h/%2E%2E/%2e%2e/x", form::path, "utf-8", "out", "out/x"},
		{"http://h/p?x/y", form::query, "utf-8", "", "?x%2Fy"},
		{"http://h/p", form::query, "utf-8", "pre", "pre"},
		{"http://h/p?caf\xC3\xA9", form::query, "iso-8859-1", "", "?caf\xE9"},
		{"http://h/a/b?x/y", form::basename_query, "utf-8", "", "b?x%2Fy"},
		{"http://h/a/b?x/y", form::basename, "utf-8", "", "b"},
		{"http://h/a/", form::basename, "utf-8", "", "index.html"},
		{"http://h/a/", form::basename_query, "utf-8", "", "index.html"},
		{"http://h/b", form::basename, "utf-8", "", "b"},
		{"http://h", form::basename, "utf-8", "", "index.html"},
		{"http://h/a/caf%C3%A9", form::basename, "iso-8859-1", "", "caf\xE9"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.url);
		EXPECT_EQ(name_of(c.url, c.f, c.charset, c.prefix), c.want);
	}
}

// A charset conversion, in the parser or in the file-name helpers, can turn ordinary
// bytes into "." and "/": IBM037 has them at ASCII "K" and "a" (and writes U+0006
// and U+0007 as ASCII "." and "/"), UTF-7 writes "/" in its base64 runs.
TEST(IriFilename, NeverLeavesTheDirectory)
{
	struct Case {
		const char *url, *url_charset;
		form f;
		const char *charset, *prefix, *want;
	};
	const Case cases[] = {
		{"http://h/KKa\xA7", "IBM037", form::path, "utf-8", "out", "out/x"},            // path ../x
		{"http://h/KKaKKa\xA7\x85\xA3", "IBM037", form::path, "utf-8", "out", "out/xet"},
		{"http://h/a\x81", "IBM037", form::path, "utf-8", "", "a"},                    // path /a
		{"http://h/\x81" "aKK", "IBM037", form::path, "utf-8", "out", "out/index.html"}, // path a/..
		{"http://h/\x81" "aKK", "IBM037", form::basename, "utf-8", "d/", "d/index.html"},
		{"http://h/\x81" "aKK", "IBM037", form::basename_query, "utf-8", "", "index.html"},
		{"http://h/%06%06%07x", "utf-8", form::path, "IBM037", "out", "out/\xA7"},
		{"http://h/%EF%BF%BF%EF%BF%BF%EF%BF%BF..", "utf-8", form::path, "UTF-7", "out",
			"out/index.html"},                                                  // +////////..
		{"http://h/a/%EF%BF%BF", "utf-8", form::basename, "UTF-7", "", "+%2F%2F8-"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.url);
		EXPECT_EQ(name_of(c.url, c.f, c.charset, c.prefix, c.url_charset), c.want);
	}
}

TEST(IriFilename, Torture)
{
	vorn_iri *iri = vorn_iri_parse("http://h/dir/caf%C3%A9?x/\xC3\xA9", "utf-8");
	ASSERT_NE(iri, nullptr);
	vorn::test::torture([&](const vorn::test::torture_run &run) {
		vorn_buffer *buf = vorn_buffer_alloc(4);
		if (!buf) {
			EXPECT_TRUE(run.failed());
			return;
		}
		vorn_iri_get_path(iri, buf, "iso-8859-1");
		vorn_buffer_strcat(buf, " ");
		vorn_iri_get_basename(iri, buf, "iso-8859-1", VORN_BASENAME_WITH_QUERY);
		// A conversion that ran out of memory marks the buffer failed; it never
		// leaves the UTF-8 text in it as if converted (a failed shrink loses nothing).
		if (!(buf->flags & VORN_BUFFER_ERROR)) {
			EXPECT_STREQ(buf->data, "dir/caf\xE9 caf\xE9?x%2F\xE9");
		} else {
			EXPECT_TRUE(run.failed());
			EXPECT_EQ(std::string(buf->data).find("\xC3"), std::string::npos) << buf->data;
		}
		vorn_buffer_free(&buf);
	});
	vorn_iri_free(&iri);
}

TEST(IriFilename, DefaultPage)
{
	vorn_iri_set_defaultpage(nullptr);
	EXPECT_EQ(name_of("http://h/dir/", form::path, "utf-8"), "dir/");
	EXPECT_EQ(name_of("http://h/dir/", form::basename, "utf-8"), "");
	static const char page[] = "default.htm";
	vorn_iri_set_defaultpage(page);
	EXPECT_EQ(name_of("http://h/dir/", form::path, "utf-8"), "dir/default.htm");
	vorn_iri_set_defaultpage("index.html");
	EXPECT_EQ(name_of("http://h/dir/", form::path, "utf-8"), "dir/index.html");
}

TEST(IriFilename, NullArguments)
{
	vorn_buffer buf;
	vorn_buffer_init(&buf, nullptr, 0);
	vorn_buffer_strcat(&buf, "x");
	EXPECT_STREQ(vorn_iri_get_path(nullptr, &buf, "utf-8"), "x");
	EXPECT_STREQ(vorn_iri_get_basename(nullptr, &buf, "utf-8", 1), "x");
	EXPECT_STREQ(vorn_iri_get_query_as_filename(nullptr, &buf, "utf-8"), "x");
	vorn_buffer_deinit(&buf);
}

} // namespace
