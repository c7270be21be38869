// URLs of Atom and RSS feeds and of sitemaps: which names count, trimming, spans
// into the document, and exhausted memory.
#include "support/alloc_hooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using strings = std::vector<std::string>;

// The spans as texts; each must lie inside the document.
strings texts(vorn_vector *v, const char *doc)
{
	strings out;
	// Measured once so the loop can check the upper bound of each span.
	size_t doc_len = std::strlen(doc);
	for (int i = 0; i < vorn_vector_size(v); i++) {
		auto *s = static_cast<vorn_string *>(vorn_vector_get(v, i));
		// The end may equal the end of the document, which allows a span that stops at the last
		// byte.
		EXPECT_TRUE(s->p >= doc && s->p + s->len <= doc + doc_len);
		out.emplace_back(s->p, s->len);
	}
	return out;
}

// Real candidates mixed with decoys. The text of title, summary and the author's uri element must
// be left out even where it looks like a URL. LOGO in capitals checks that case is ignored, and
// atom:link that an attribute counts whatever the prefix of its element. The src inside the xhtml
// content counts too.
const char atom_feed[] = R"(<?xml version="1.0" encoding="utf-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:media="http://search.yahoo.com/mrss/">
  <title>Example feed</title>
  <link href="  http://example.org/  "/>
  <id>urn:uuid:60a76c80</id>
  <icon>/favicon.ico</icon>
  <LOGO> /logo.png </LOGO>
  <author><name>A</name><uri>http://example.org/a</uri></author>
  <entry>
    <link rel="alternate" href="http://example.org/2003/12/13/atom03"/>
    <id>tag:example.org,2003:3.2397</id>
    <media:content src="http://example.org/v.mp4"/>
    <category scheme="http://example.org/cat" term="t"/>
    <atom:link href="prefixed attributes count"/>
    <summary>http://not.taken/</summary>
    <content type="xhtml"><div src="inner.png">text</div></content>
  </entry>
</feed>)";

// uri is an attribute name of URLs; the text of a uri element is not taken.
TEST(FeedAtom, Urls)
{
	// A pointer that is neither null nor valid: the call must overwrite it without ever reading
	// through it, so callers need not initialize theirs.
	vorn_vector *urls = reinterpret_cast<vorn_vector *>(0x1);
	vorn_atom_get_urls_inline(atom_feed, &urls);
	// The order is that of the document, with namespace declarations counted as URLs. Blanks
	// around a value are cut off, as in " /logo.png ", by moving the span and not by copying.
	EXPECT_EQ(texts(urls, atom_feed),
		(strings{"http://www.w3.org/2005/Atom", "http://search.yahoo.com/mrss/", "http://example.org/",
			"urn:uuid:60a76c80", "/favicon.ico", "/logo.png",
			"http://example.org/2003/12/13/atom03", "tag:example.org,2003:3.2397",
			"http://example.org/v.mp4", "http://example.org/cat", "prefixed attributes count",
			"inner.png"}));
	vorn_vector_free(&urls);
}

const char rss_feed[] = R"(<?xml version="1.0"?>
<rss version="2.0" xmlns:atom="http://www.w3.org/2005/Atom">
<channel>
  <title>News</title>
  <link>http://example.com/</link>
  <docs>https://www.rssboard.org/rss-profile</docs>
  <atom:link href="http://example.com/feed" rel="self"/>
  <image><url>http://example.com/text-of-url-is-not-taken.png</url></image>
  <item>
    <title>http://title.is.not.taken/</title>
    <link>   </link>
    <guid isPermaLink="true">http://example.com/item/1</guid>
    <comments>http://example.com/item/1#c</comments>
    <enclosure url="http://example.com/a.mp3" length="1" type="audio/mpeg"/>
    <category domain="http://example.com/cats">c</category>
    <link>http://a.example/<!-- cut -->rest</link>
    <link>a&amp;b</link>
  </item>
</channel>
</rss>)";

TEST(FeedRss, Urls)
{
	vorn_vector *urls = nullptr;
	vorn_rss_get_urls_inline(rss_feed, &urls);
	EXPECT_EQ(texts(urls, rss_feed),
		(strings{"http://www.w3.org/2005/Atom", "http://example.com/",
			"https://www.rssboard.org/rss-profile", "http://example.com/feed", "",
			"http://example.com/item/1", "http://example.com/item/1#c", "http://example.com/a.mp3",
			"http://example.com/cats", "http://a.example/", "rest", "a&amp;b"}));
	// A link of blanks only gives length 0 with the pointer after the blanks.
	auto *blank = static_cast<vorn_string *>(vorn_vector_get(urls, 4));
	// Six bytes of "<link>" and three blanks make 9, so the empty span points at the "<" of the
	// closing tag.
	EXPECT_EQ(blank->p, std::strstr(rss_feed, "<link>   </link>") + 9);
	vorn_vector_free(&urls);
}

TEST(FeedSitemap, IndexAndUrlSet)
{
	// A sitemapindex fills only the second vector. One loc is padded with blanks to check
	// trimming, and a lastmod stands beside the other as text that must not be taken.
	const char index[] = "<?xml version='1.0'?>\n<sitemapindex xmlns='http://www.sitemaps.org/schemas/sitemap/0.9'>"
	                     "<sitemap><loc> http://h/s1.xml </loc></sitemap>"
	                     "<sitemap><loc>http://h/s2.xml</loc><lastmod>2024</lastmod></sitemap>"
	                     "</sitemapindex>";
	vorn_vector *urls = reinterpret_cast<vorn_vector *>(0x1), *maps = nullptr;
	vorn_sitemap_get_urls_inline(index, &urls, &maps);
	EXPECT_EQ(urls, nullptr);
	EXPECT_EQ(texts(maps, index), (strings{"http://h/s1.xml", "http://h/s2.xml"}));
	vorn_vector_free(&maps);

	// Names match in any case, but the depth must fit: a loc inside image is one level too deep
	// and a loc directly under URLSET one too shallow. Empty loc elements give no entry at all,
	// unlike the blank link in the RSS feed.
	const char set[] = "<URLSET><url><loc>http://h/a?x=1&amp;y=2</loc></url>"
	                   "<Url><LOC>http://h/b</LOC><image><loc>http://h/deeper</loc></image></Url>"
	                   "<loc>http://h/shallow</loc><url><loc/><loc></loc></url></URLSET>";
	vorn_sitemap_get_urls_inline(set, &urls, &maps);
	EXPECT_EQ(maps, nullptr);
	EXPECT_EQ(texts(urls, set), (strings{"http://h/a?x=1&amp;y=2", "http://h/b"}));
	vorn_vector_free(&urls);

	// Only what was asked for is kept.
	vorn_sitemap_get_urls_inline(set, nullptr, &maps);
	// The set holds only page URLs, and the caller passed null for those, so they must not turn up
	// in maps instead.
	EXPECT_EQ(maps, nullptr);
}

TEST(Feed, NothingFound)
{
	// An empty text, a document of another kind, a feed cut off before any URL, and no document at
	// all.
	const char *docs[] = {"", "<html><body>http://x/</body></html>", "<feed><title>t</title>", nullptr};
	for (const char *doc : docs) {
		// All four start out invalid, so a null afterwards proves that the function stored it
		// itself, even when it had nothing to parse.
		vorn_vector *a = reinterpret_cast<vorn_vector *>(0x1), *r = a, *u = a, *s = a;
		vorn_atom_get_urls_inline(doc, &a);
		vorn_rss_get_urls_inline(doc, &r);
		vorn_sitemap_get_urls_inline(doc, &u, &s);
		EXPECT_EQ(a, nullptr);
		EXPECT_EQ(r, nullptr);
		EXPECT_EQ(u, nullptr);
		EXPECT_EQ(s, nullptr);
	}
	// A document that ends early gives what came before.
	vorn_vector *u = nullptr;
	// The input stops inside the tag of the second loc, before any text of it, so only the first
	// URL remains. Passing null for the sitemap vector is allowed.
	vorn_sitemap_get_urls_inline("<urlset><url><loc>http://h/a</loc></url><url><loc x=", &u, nullptr);
	EXPECT_EQ(vorn_vector_size(u), 1);
	vorn_vector_free(&u);
}

TEST(Feed, OutOfMemory)
{
	// Each failure drops one URL (or, for the vector, those before the next one);
	// nothing leaks and what is returned is intact.
	struct extractor {
		// all is the number of URLs of an undisturbed run. The sitemap function has a third
		// parameter, so a lambda without captures fixes it to null and converts to the same plain
		// function pointer as the others.
		const char *doc;
		void (*run)(const char *, vorn_vector **);
		size_t all;
	};
	static const extractor extractors[] = {
		{atom_feed, vorn_atom_get_urls_inline, 12},
		{rss_feed, vorn_rss_get_urls_inline, 12},
		{"<urlset><url><loc>a</loc></url><url><loc>b</loc></url></urlset>",
			[](const char *d, vorn_vector **v) { vorn_sitemap_get_urls_inline(d, v, nullptr); }, 2},
	};
	for (const auto &e : extractors) {
		vorn::test::torture([&](const vorn::test::torture_run &run) {
			vorn_vector *urls = nullptr;
			e.run(e.doc, &urls);
			// The spans are checked in the failing runs as well, so an entry that survives a
			// failure must still point into the document.
			strings got = texts(urls, e.doc);
			// The comparison is strict because every allocation here serves some URL: a failed one
			// must cost at least one entry, and a run without failure must have them all.
			if (!run.failed())
				EXPECT_EQ(got.size(), e.all);
			else
				EXPECT_LT(got.size(), e.all);
			vorn_vector_free(&urls);
		});
	}
}

} // namespace
