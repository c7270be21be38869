// The robots.txt parser: which groups apply to a client, empty Disallow lines,
// keys and values, sitemaps, arguments and exhausted memory.
#include "support/alloc_hooks.h"
#include "support/guard_page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using strings = std::vector<std::string>;

strings paths_of(const vorn_robots *r)
{
	strings out;
	for (int i = 0; i < vorn_robots_get_path_count(r); i++) {
		const vorn_string *s = vorn_robots_get_path(r, i);
		EXPECT_EQ(std::strlen(s->p), s->len); // an owned NUL-terminated copy
		out.emplace_back(s->p, s->len);
	}
	return out;
}

strings sitemaps_of(const vorn_robots *r)
{
	strings out;
	for (int i = 0; i < vorn_robots_get_sitemap_count(r); i++)
		out.emplace_back(vorn_robots_get_sitemap(r, i));
	return out;
}

TEST(Robots, Groups)
{
	struct Case {
		const char *text;
		const char *client;
		strings paths;
		strings sitemaps;
	};
	const Case cases[] = {
		// The client's own group replaces the wildcard groups, in either order.
		{"User-agent: *\nDisallow: /a\n\nUser-agent: mybot\nDisallow: /b\n", "mybot", {"/b"}, {}},
		{"User-agent: mybot\nDisallow: /b\n\nUser-agent: *\nDisallow: /a\n", "mybot", {"/b"}, {}},
		{"User-agent: otherbot\nDisallow: /o\n", "mybot", {}, {}},
		{"Disallow: /early\nUser-agent: *\nDisallow: /x\n", "mybot", {"/x"}, {}},
		// Wildcard groups add up while the client has none; its own groups add up too.
		{"User-agent: *\nDisallow: /1\nUser-agent: *\nDisallow: /2\n", "mybot", {"/1", "/2"}, {}},
		{"User-agent: mybot\nDisallow: /1\nUser-agent: x\nDisallow: /no\nUser-agent: mybot\nDisallow: /2\n",
			"mybot", {"/1", "/2"}, {}},
		{"User-agent: *\nUser-agent: otherbot\nDisallow: /x\n", "mybot", {"/x"}, {}},
		{"User-agent: mybot\nUser-agent: otherbot\nDisallow: /y\n", "mybot", {"/y"}, {}},
		// A name that begins with the client's name names it.
		{"User-agent: MyBot/2.1\nDisallow: /v\n", "mybot", {"/v"}, {}},
		{"User-agent: my\nDisallow: /v\n", "mybot", {}, {}},
		// An empty Disallow empties the list; in the own group nothing else counts after it.
		{"User-agent: mybot\nDisallow:\nDisallow: /x\n", "mybot", {}, {}},
		{"User-agent: mybot\nDisallow: /x\nDisallow:\nDisallow: /y\n", "mybot", {}, {}},
		{"User-agent: *\nDisallow:\n", "mybot", {}, {}},
		{"User-agent: *\nDisallow:\nUser-agent: mybot\nDisallow: /own\n", "mybot", {"/own"}, {}},
		{"User-agent: *\nDisallow: /w\nDisallow:\nUser-agent: *\nDisallow: /z\n", "mybot", {}, {}},
		// Values end at white space or '#'; a comment alone is an empty Disallow.
		{"User-agent: *\nDisallow: /private # why\nDisallow: /a#b\n", "mybot", {"/private", "/a"}, {}},
		{"User-agent: *\nDisallow: /p\nDisallow: # nothing\n", "mybot", {}, {}},
		{"User-agent: *\r\nDisallow: /crlf\r\n", "mybot", {"/crlf"}, {}},
		// Keys in any case, blanks around them; no colon or a longer name is no key.
		{"  USER-AGENT :\t*\n\tdisallow\t:  /k\n", "mybot", {"/k"}, {}},
		{"User-agent: *\nDisallow /nocolon\nDisallowed: /longer\nDisallow: /yes\n", "mybot",
			{"/yes"}, {}},
		{"User-agent: *\nAllow: /a\nCrawl-delay: 5\nDisallow: /d\n", "mybot", {"/d"}, {}},
		// A client name of length 0 names every group; NULL uses only the wildcards.
		{"User-agent: otherbot\nDisallow: /o\n", "", {"/o"}, {}},
		{"User-agent: mybot\nDisallow: /m\nUser-agent: *\nDisallow: /w\n", nullptr, {"/w"}, {}},
		// Sitemaps count everywhere, also after the own rules ended.
		{"Sitemap: http://h/s1.xml\nUser-agent: mybot\nDisallow:\nSitemap: http://h/s2.xml\n"
		 "SITEMAP:http://h/s3.xml # c\nSitemap:\n",
			"mybot", {}, {"http://h/s1.xml", "http://h/s2.xml", "http://h/s3.xml"}},
		// The last line needs no line feed; a line feed at the very end ends the text.
		{"User-agent: *\nDisallow: /last", "mybot", {"/last"}, {}},
		{"User-agent: *\nDisallow: /last\n", "mybot", {"/last"}, {}},
		{"\n", "mybot", {}, {}},
		{"User-agent: *\nDisallow: /\xC3\xA4\x85", "mybot", {"/\xC3\xA4\x85"}, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.text) + " / " + (c.client ? c.client : "NULL"));
		vorn::test::guarded_text text(c.text);
		vorn_robots *r = nullptr;
		ASSERT_EQ(vorn_robots_parse(&r, text.data(), c.client), 0);
		ASSERT_NE(r, nullptr);
		EXPECT_EQ(paths_of(r), c.paths);
		EXPECT_EQ(sitemaps_of(r), c.sitemaps);
		EXPECT_EQ(r->paths == nullptr, c.paths.empty());
		EXPECT_EQ(r->sitemaps == nullptr, c.sitemaps.empty());
		vorn_robots_free(&r);
		EXPECT_EQ(r, nullptr);
	}
}

TEST(Robots, ArgumentsAndAccessors)
{
	vorn_robots *r = reinterpret_cast<vorn_robots *>(0x1);
	EXPECT_EQ(vorn_robots_parse(&r, "", "x"), VORN_ERR_INVALID_VALUE);
	EXPECT_EQ(vorn_robots_parse(&r, nullptr, "x"), VORN_ERR_INVALID_VALUE);
	EXPECT_EQ(vorn_robots_parse(nullptr, "User-agent: *", "x"), VORN_ERR_INVALID_VALUE);
	EXPECT_EQ(r, reinterpret_cast<vorn_robots *>(0x1));

	EXPECT_EQ(vorn_robots_get_path_count(nullptr), 0);
	EXPECT_EQ(vorn_robots_get_path(nullptr, 0), nullptr);
	EXPECT_EQ(vorn_robots_get_sitemap_count(nullptr), 0);
	EXPECT_EQ(vorn_robots_get_sitemap(nullptr, 0), nullptr);
	vorn_robots_free(nullptr);

	r = nullptr;
	ASSERT_EQ(vorn_robots_parse(&r, "User-agent: *\nDisallow: /a\nSitemap: s\n", nullptr), 0);
	EXPECT_EQ(vorn_robots_get_path(r, 1), nullptr);
	EXPECT_EQ(vorn_robots_get_path(r, -1), nullptr);
	EXPECT_EQ(vorn_robots_get_sitemap(r, 1), nullptr);
	vorn_robots_free(&r);
	vorn_robots_free(&r);
}

TEST(Robots, OutOfMemory)
{
	const char *text = "Sitemap: http://h/a.xml\nUser-agent: *\nDisallow: /1\nDisallow: /2\n"
	                   "User-agent: mybot\nDisallow: /3\nSitemap: http://h/b.xml\n";
	long n = vorn::test::torture([&](const vorn::test::torture_run &run) {
		vorn_robots *r = nullptr;
		int rc = vorn_robots_parse(&r, text, "mybot");
		if (run.failed()) {
			EXPECT_EQ(rc, VORN_ERR_NO_MEMORY);
			EXPECT_EQ(r, nullptr);
		} else {
			EXPECT_EQ(rc, 0);
			EXPECT_EQ(paths_of(r), strings{"/3"});
			vorn_robots_free(&r);
		}
	});
	EXPECT_GT(n, 5);
}

} // namespace
