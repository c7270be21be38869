// HTML link extraction: URL attributes, download and rel, srcset, base, meta robots and
// charset, inline CSS, the caller's tag lists, a whole page, and exhausted memory.
#include "support/alloc_hooks.h"
#include "support/guard_page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using strings = std::vector<std::string>;

// One line per entry: "tag attr url", then " download=..." and " inline" when set.
// Every span must be a piece of the document.
strings entries(const vorn_html_parsed_result *res, const char *doc)
{
	strings out;
	size_t doc_len = std::strlen(doc);
	// The end of a span may equal the end of the document but never pass it.
	auto inside = [&](const vorn_string &s) { return s.p >= doc && s.p + s.len <= doc + doc_len; };
	// uris is null when the document has no URL; the loop then does not run and the list stays
	// empty.
	for (int i = 0; i < vorn_vector_size(res->uris); i++) {
		auto *u = static_cast<vorn_html_parsed_url *>(vorn_vector_get(res->uris, i));
		EXPECT_TRUE(inside(u->url)) << i;
		// attr is an empty string for the text of a style element, which is why those lines have
		// two blanks, as in "style  y.png inline".
		std::string line = std::string(u->tag) + " " + u->attr + " " + std::string(u->url.p, u->url.len);
		// A download without a value, or with blanks only, leaves the pointer null, so the pointer
		// and not the length tells whether there is a name.
		if (u->download.p) {
			EXPECT_TRUE(inside(u->download)) << i;
			line += " download=" + std::string(u->download.p, u->download.len);
		}
		if (u->flags & VORN_HTML_URL_INLINE_LINK)
			line += " inline";
		out.push_back(line);
	}
	return out;
}

// What the result says beside its entries: base, encoding and a lost follow bit.
std::string summary(const vorn_html_parsed_result *res, const char *doc)
{
	// Only departures from the default are written, so an empty string means no base, no encoding
	// and links to be followed.
	std::string s;
	if (res->base.p) {
		EXPECT_TRUE(res->base.p >= doc && res->base.p + res->base.len <= doc + std::strlen(doc));
		s += "base=" + std::string(res->base.p, res->base.len) + ";";
	}
	if (res->encoding)
		s += std::string("encoding=") + res->encoding + ";";
	// The bit is set unless a robots meta takes it away, so its absence is what gets reported.
	if (!(res->flags & VORN_HTML_RESULT_FOLLOW))
		s += "nofollow;";
	return s;
}

// One document with everything expected of it; want_summary is in the format summary() writes, and
// want in that of entries().
struct Case {
	const char *html;
	strings want;
	const char *want_summary;
};

// Runs one case twice, first on the plain string and then on a guarded copy. The two vectors are
// the caller's tag lists and may be null. A failed ASSERT leaves only this function, so the
// remaining cases of a table still run.
void check_case(const Case &c, vorn_vector *additional = nullptr, vorn_vector *ignore = nullptr)
{
	SCOPED_TRACE(c.html);
	vorn_html_parsed_result *res = vorn_html_get_urls_inline(c.html, additional, ignore);
	ASSERT_NE(res, nullptr);
	EXPECT_EQ(entries(res, c.html), c.want);
	EXPECT_EQ(summary(res, c.html), c.want_summary);
	// entries() cannot tell a null vector from an empty one, so the rule that no URLs means no
	// vector is checked separately.
	if (c.want.empty()) {
		EXPECT_EQ(res->uris, nullptr);
	}
	vorn_html_free_urls_inline(&res);
	// Freeing also clears the caller's pointer, so a second call with it has nothing left to
	// release.
	EXPECT_EQ(res, nullptr);

	// The same document ending right before an unreadable page.
	vorn::test::guarded_text guarded(c.html);
	// A read past the terminator faults here instead of going unnoticed. The spans point into this
	// copy, so entries() has to be given guarded.data() and not c.html.
	res = vorn_html_get_urls_inline(guarded.data(), additional, ignore);
	ASSERT_NE(res, nullptr);
	EXPECT_EQ(entries(res, guarded.data()), c.want);
	vorn_html_free_urls_inline(&res);
}

TEST(HtmlUrls, AttributesDownloadAndRel)
{
	// download and rel work in either order with the URL they belong to. download counts only on a
	// and area. rel marks only link, by whole words, and a second rel replaces the first, so
	// "STYLESHEET" then "alternate" is not inline. An href of blanks gives an empty entry, but an
	// empty or missing value gives none. Tag names are kept to 15 characters, hence
	// "VeryLongCustomT". The last base wins and is not listed as an entry.
	static const Case cases[] = {
		{"<a href=x.html download=' y.pdf '>", {"a href x.html download=y.pdf"}, ""},
		{"<a download=' y.pdf ' href=x.html><img src=i.png>",
			{"a href x.html download=y.pdf", "img src i.png"}, ""},
		{"<a href=x.html download>", {"a href x.html"}, ""},
		{"<a href=x.html download='  '>", {"a href x.html"}, ""},
		{"<area href=m.html download=map.txt>", {"area href m.html download=map.txt"}, ""},
		{"<img src=i.png download=d.png>", {"img src i.png"}, ""},
		{"<link href=favicon.ico rel='shortcut icon'>", {"link href favicon.ico inline"}, ""},
		{"<link rel='shortcut icon' href=favicon.ico>", {"link href favicon.ico inline"}, ""},
		{"<link rel=alternate href=feed.xml>", {"link href feed.xml"}, ""},
		{"<link href=s.css rel=STYLESHEET rel=alternate>", {"link href s.css"}, ""},
		{"<link rel=preload href=f.woff><link rel=modulepreload href=m.js><link rel=manifest "
		 "href=app.webmanifest><link rel=prefetch href=n.html>",
			{"link href f.woff inline", "link href m.js inline", "link href app.webmanifest inline",
				"link href n.html inline"},
			""},
		{"<link rel=stylesheet href=s.css><a href=p.html>", {"link href s.css inline", "a href p.html"}, ""},
		{"<link rel=stylesheets href=s.css>", {"link href s.css"}, ""},
		{"<q cite=c1 classid=c2 lowsrc=c3 poster=c4 co=c5 rel=stylesheet>",
			{"q cite c1", "q classid c2", "q lowsrc c3", "q poster c4"}, ""},
		{"<x action=1 archive=2 background=3 code=4 codebase=5 data=6 formaction=7 href=8 icon=9 "
		 "longdesc=10 manifest=11 profile=12 src=13 usemap=14 hrefs=15 sr=16 name=17>",
			{"x action 1", "x archive 2", "x background 3", "x code 4", "x codebase 5", "x data 6",
				"x formaction 7", "x href 8", "x icon 9", "x longdesc 10", "x manifest 11", "x profile 12",
				"x src 13", "x usemap 14"},
			""},
		{"<A HREF=' x '><VeryLongCustomTagName FormAction=y>",
			{"A HREF x", "VeryLongCustomT FormAction y"}, ""},
		{"<a href='   '><a href=''><a href>", {"a href "}, ""},
		{"<base href=' /dir/ '><a href=x>", {"a href x"}, "base=/dir/;"},
		{"<base href=/one/><base href=/two/>", {}, "base=/two/;"},
		{"<script src=s.js>var a = '<a href=no.html>';</script><a href=yes.html>",
			{"script src s.js", "a href yes.html"}, ""},
		{"<!-- <a href=no.html> --><a href=yes.html>", {"a href yes.html"}, ""},
	};
	for (const auto &c : cases)
		check_case(c);
}

TEST(HtmlUrls, MetaRobotsAndCharset)
{
	// The name or http-equiv must come before the content, otherwise the content is not
	// understood. Within the robots list the last word decides: "nofollow,follow" and "none all"
	// both end with links followed. No attribute of a meta is listed as a URL, not even href or
	// src. The first encoding found stays, and a Content-Type without a charset leaves the place
	// open for a later meta. A charset attribute keeps its blanks.
	static const Case cases[] = {
		{"<meta name=robots content='noindex, nofollow'><a href=x>", {"a href x"}, "nofollow;"},
		{"<meta name=ROBOTS content=NONE>", {}, "nofollow;"},
		{"<meta name=robots content='nofollow,follow'>", {}, ""},
		{"<meta name=robots content='none all'>", {}, ""},
		{"<meta name=robots content=noindex>", {}, ""},
		{"<meta name=r content=nofollow>", {}, ""},
		{"<meta name=robotsx content=nofollow>", {}, ""},
		{"<meta content=nofollow name=robots>", {}, ""},
		{"<meta name=robots><meta content=nofollow>", {}, ""},
		{"<meta name=robots content=nofollow href=x.html src=y>", {}, "nofollow;"},
		{"<meta charset=utf-8><meta charset=latin1>", {}, "encoding=utf-8;"},
		{"<meta charset=' utf-8 '>", {}, "encoding= utf-8 ;"},
		{"<meta http-equiv=Content-Type content='text/html; charset=UTF-8'>", {}, "encoding=UTF-8;"},
		{"<meta http-equiv=content-type content='text/html'><meta charset=koi8-r>", {},
			"encoding=koi8-r;"},
		{"<meta charset=utf-8><meta http-equiv=Content-Type content='text/html; charset=latin1'>", {},
			"encoding=utf-8;"},
		{"<meta content='text/html; charset=latin1' http-equiv=Content-Type>", {}, ""},
		{"<meta http-equiv=refresh content='0; url=next.html'>", {}, ""},
	};
	for (const auto &c : cases)
		check_case(c);

	// A content of 256 bytes and more takes the allocated copy.
	std::string long_robots = "<meta name=robots content='" + std::string(300, ' ') + "noindex," +
		std::string(300, ',') + "nofollow'>";
	// The content is 300 + 8 + 300 + 8 = 616 bytes. The run of commas gives only empty words,
	// which must be passed over for nofollow at the very end to be seen.
	check_case({long_robots.c_str(), {}, "nofollow;"});
	std::string long_type = "<meta http-equiv=Content-Type content='text/html;" + std::string(300, ' ') +
		"charset=ISO-8859-2'>";
	// 10 + 300 + 18 = 328 bytes, with the charset behind the padding, so a copy cut at a fixed
	// size would lose it.
	check_case({long_type.c_str(), {}, "encoding=ISO-8859-2;"});
}

TEST(HtmlUrls, Srcset)
{
	// Commas separate candidates, but the first comma of a data URL belongs to it: "DATA:,x,y.png"
	// is "DATA:,x" and "y.png". Widths and densities are dropped, and empty candidates between
	// commas give no entry. The inline mark of a link's rel carries over to its srcset, whereas a
	// download name is never attached to one.
	static const Case cases[] = {
		{"<img srcset='a.png 1x, b.png 2x'>", {"img srcset a.png", "img srcset b.png"}, ""},
		{"<img srcset='data:image/png;base64,iVBORw0KGgo= 1x, c.png 2x'>",
			{"img srcset data:image/png;base64,iVBORw0KGgo=", "img srcset c.png"}, ""},
		{"<img srcset='DATA:,x,y.png'>", {"img srcset DATA:,x", "img srcset y.png"}, ""},
		{"<img srcset='   '>", {}, ""},
		{"<img srcset=' a.png , ,b.png 300w,  '>", {"img srcset a.png", "img srcset b.png"}, ""},
		{"<img srcset='a.png,b.png'>", {"img srcset a.png", "img srcset b.png"}, ""},
		{"<link rel=preload srcset='a.png 1x'>", {"link srcset a.png inline"}, ""},
		{"<source srcset='x.webp 1x' download=z><a download=z srcset=q.png>",
			{"source srcset x.webp", "a srcset q.png"}, ""},
	};
	for (const auto &c : cases)
		check_case(c);
}

TEST(HtmlUrls, InlineCss)
{
	// URLs from a style attribute stand in line with the other attributes of the tag, so 2.png
	// comes between the two styles. The attribute is reported as "style" however it was written. A
	// "</style>" inside a CSS comment does not keep the URL behind it from being found. Everything
	// taken from CSS is marked inline.
	static const Case cases[] = {
		{"<p style='background:url(x.png)'>", {"p style x.png inline"}, ""},
		{"<p STYLE=\"background: url( 'x y.png' )\">", {"p style x y.png inline"}, ""},
		{"<style>a{background:url(y.png)} @import \"z.css\";</style><a href=q>",
			{"style  y.png inline", "style  z.css inline", "a href q"}, ""},
		{"<STYLE type=text/css>/* </style> */ b{background:url(c.png)}</style>",
			{"style  c.png inline"}, ""},
		{"<div style='a:url(1.png)' href=2.png style='b:url(3.png)'>",
			{"div style 1.png inline", "div href 2.png", "div style 3.png inline"}, ""},
		{"<style>p{}</style>", {}, ""},
		{"<style></style><a href=x>", {"a href x"}, ""},
	};
	for (const auto &c : cases)
		check_case(c);
}

// Orders by name and then by attribute, both without regard to case. A missing attribute equals
// only another missing one and sorts before any name, so a record for a whole tag, such as
// {"video", nullptr}, matches only a lookup that itself has no attribute.
int compare_tags(const void *a, const void *b)
{
	auto *x = static_cast<const vorn_html_tag *>(a);
	auto *y = static_cast<const vorn_html_tag *>(b);
	if (int r = vorn_strcasecmp_ascii(x->name, y->name))
		return r;
	if (!x->attribute || !y->attribute)
		return x->attribute == y->attribute ? 0 : x->attribute ? 1 : -1;
	return vorn_strcasecmp_ascii(x->attribute, y->attribute);
}

// The caller's vectors hold their records but never own them here.
struct tag_list {
	// records is filled before the loop takes addresses of its elements and must not grow
	// afterwards, since a reallocation would leave the vector with dangling pointers.
	explicit tag_list(std::initializer_list<vorn_html_tag> tags) : records(tags)
	{
		v = vorn_vector_create(4, compare_tags);
		// The elements live in records, so the vector must not release them when it is freed.
		vorn_vector_set_destructor(v, nullptr);
		for (auto &t : records)
			vorn_vector_add(v, &t);
	}
	// Members are destroyed after this body, so the records still exist while the vector goes.
	~tag_list() { vorn_vector_free(&v); }
	std::vector<vorn_html_tag> records;
	vorn_vector *v;
};

TEST(HtmlUrls, AdditionalAndIgnoredTags)
{
	// With an attribute, the record adds just that one: q co counts but not its id. Without one,
	// it adds every attribute of the tag. The p shows that co is not added for other tags.
	tag_list additional{{"q", "co"}, {"video", nullptr}};
	check_case({"<q co=c5 id=i><video id=v data-x=w><p co=no>", {"q co c5", "video id v", "video data-x w"}, ""},
		additional.v);

	// Ignoring a whole tag also drops the CSS in its style attribute. The encoding is still read
	// from the meta, as the list does not name it.
	tag_list ignore_img{{"img", nullptr}};
	check_case({"<img src=a.png lowsrc=b.png style='a:url(c.png)'><a href=x><meta charset=utf-8>",
				   {"a href x"}, "encoding=utf-8;"},
		nullptr, ignore_img.v);

	// With href ignored, the download name goes to the URL that is left, cite. Ignoring rel of
	// link means its value is not looked at, so s.css is listed but loses its inline mark.
	tag_list ignore_href{{"a", "href"}, {"link", "rel"}};
	check_case({"<a href=c cite=d download=e><link rel=stylesheet href=s.css>",
				   {"a cite d download=e", "link href s.css"}, ""},
		nullptr, ignore_href.v);

	// Ignoring wins over adding; a vector without a compare function holds nothing.
	tag_list both{{"a", "href"}};
	check_case({"<a href=c>", {}, ""}, both.v, both.v);
	// The same record would add id if searched as an addition and drop the whole tag if searched
	// as an exclusion. Neither happens, so the result is that of a call without lists.
	vorn_vector *plain = vorn_vector_create(4, nullptr);
	vorn_html_tag rec{"a", nullptr};
	vorn_vector_set_destructor(plain, nullptr);
	vorn_vector_add(plain, &rec);
	check_case({"<a href=c id=d>", {"a href c"}, ""}, plain, plain);
	vorn_vector_free(&plain);
}

TEST(HtmlUrls, EmptyAndCutDocuments)
{
	// A value that the document ends in is dropped, whether it was quoted, not yet begun or CSS,
	// while entries completed before it are kept.
	static const Case cases[] = {
		{"", {}, ""},
		{"plain text, no tags", {}, ""},
		{"<a href=x.html><img src=", {"a href x.html"}, ""},
		{"<a href=x.html><img src='y.png", {"a href x.html"}, ""},
		{"<a href=x.html><p style='a:url(", {"a href x.html"}, ""},
	};
	for (const auto &c : cases)
		check_case(c);
	// Both a null address and the address of a null pointer must be accepted; surviving the two
	// calls is the whole check.
	vorn_html_free_urls_inline(nullptr);
	vorn_html_parsed_result *none = nullptr;
	vorn_html_free_urls_inline(&none);
}

// Every prefix of a document with each kind of construct, ending before a guard page:
// what is found is a prefix of the whole result, give or take the entry cut short.
TEST(HtmlUrls, EveryCutOfADocument)
{
	// Nine entries in all: the icon, x.html, two from srcset, c.png, d.png, e.css, g.png and the
	// area. The links in the script and in the comment must not add to them.
	const std::string doc =
		"<meta name=robots content='noindex, nofollow'><meta charset=utf-8><base href=' /b/ '>"
		"<link rel='shortcut icon' href=f.ico><a href=x.html download=' y.pdf '>"
		"<img srcset='data:image/png;base64,AA== 1x, b.png 2x' src=\"c.png\">"
		"<p style='background:url( d.png )'><style>@import 'e.css'; q{background:url(g.png)}</style>"
		"<script>var s = '<a href=no>';</script><!-- <a href=no> --><area href=h download>";
	vorn_html_parsed_result *whole = vorn_html_get_urls_inline(doc.c_str(), nullptr, nullptr);
	const strings all = entries(whole, doc.c_str());
	ASSERT_EQ(all.size(), 9u);
	vorn_html_free_urls_inline(&whole);
	// The range includes 0, the empty text, and doc.size(), the complete one.
	for (size_t cut = 0; cut <= doc.size(); cut++) {
		SCOPED_TRACE(cut);
		// A new copy for each length, so the guard page follows directly behind the cut and not
		// behind the full document.
		vorn::test::guarded_text text(doc.substr(0, cut));
		vorn_html_parsed_result *res = vorn_html_get_urls_inline(text.data(), nullptr, nullptr);
		ASSERT_NE(res, nullptr);
		strings got = entries(res, text.data());
		// A hard stop, because the loop below uses the same index for both lists.
		ASSERT_LE(got.size(), all.size());
		// The last entry is left out, as the cut may have gone through it. Writing i + 1 on the
		// left avoids got.size() - 1, which would wrap around to a huge value for an empty list.
		for (size_t i = 0; i + 1 < got.size(); i++)
			EXPECT_EQ(got[i], all[i]);
		vorn_html_free_urls_inline(&res);
	}
}

// A page shaped like a real one: a head with metadata, style sheets and scripts, a body
// with navigation, articles, images with srcset, forms, media and inline styles.
// The expected entries are written down beside each piece.
struct page_builder {
	// Markup and expected entries grow in the same calls, so want is in document order as long as
	// each piece lists its own lines in the order of its attributes.
	std::string html;
	strings want;
	// A piece given without lines claims that nothing in it is a URL, so forgetting a line makes
	// the final comparison fail.
	void add(const std::string &piece, strings lines = {})
	{
		html += piece;
		for (auto &l : lines)
			want.push_back(l);
	}
};

page_builder real_world_page()
{
	page_builder b;
	// None of this adds an entry. The utf-8 of the first meta must hold against the latin1 of the
	// later one, the robots words leave links followed, and the base has blanks to be trimmed; the
	// test sees all of that in the summary.
	b.add("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
		  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
		  "<meta name=\"robots\" content=\"index, follow\">\n"
		  "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=latin1\">\n"
		  "<title>Field notes &amp; links</title>\n"
		  "<base href=\" https://notes.example/journal/ \">\n");
	// The stylesheet, the icon and the preload are inline parts of the page; the alternate and
	// canonical links among them are plain references and must come without the mark.
	b.add("<link rel=\"stylesheet\" href=\"/css/site.css?v=12\" media=\"all\">\n",
		{"link href /css/site.css?v=12 inline"});
	b.add("<link rel=\"icon\" type=\"image/png\" sizes=\"32x32\" href=\"/img/favicon-32.png\">\n",
		{"link href /img/favicon-32.png inline"});
	b.add("<link rel=\"alternate\" type=\"application/rss+xml\" href=\"/feed.xml\" title=\"Feed\">\n",
		{"link href /feed.xml"});
	b.add("<link rel=\"preload\" href=\"/fonts/serif.woff2\" as=\"font\" crossorigin>\n",
		{"link href /fonts/serif.woff2 inline"});
	b.add("<link rel=\"canonical\" href=\"https://notes.example/journal/\">\n",
		{"link href https://notes.example/journal/"});
	b.add("<script src=\"/js/app.js\" defer></script>\n", {"script src /js/app.js"});
	// Has an img and an a inside string literals, and bare "<" and ">" operators that could be
	// taken for tags.
	b.add("<script>\n  // markup inside a script is not read\n"
		  "  document.write('<img src=\"tracker.gif\">');\n"
		  "  if (a < b && c > d) load('/api/<a href=x>');\n</script>\n");
	// Five URLs from one style element, in source order. The one in the comment is skipped, and
	// the string in format("woff2") is not a URL although it stands in quotes next to one.
	b.add("<style>\n  @import url(\"/css/print.css\") print;\n"
		  "  body { background: #fff url(/img/paper.jpg) repeat; }\n"
		  "  /* url(commented.png) */\n"
		  "  .hero { background-image: url( 'hero image.jpg' ); }\n"
		  "  @font-face { src: url(/fonts/a.woff2) format(\"woff2\"), url(/fonts/a.woff); }\n"
		  "</style>\n</head>\n",
		{"style  /css/print.css inline", "style  /img/paper.jpg inline", "style  hero image.jpg inline",
			"style  /fonts/a.woff2 inline", "style  /fonts/a.woff inline"});
	b.add("<body class=\"journal\" background=\"/img/bg.gif\">\n<!-- <a href=\"/hidden\"> -->\n",
		{"body background /img/bg.gif"});

	b.add("<nav><ul>\n");
	// Each item mixes an unquoted, a single-quoted and a double-quoted attribute, and only the
	// href gives an entry.
	for (int i = 0; i < 40; i++) {
		std::string n = std::to_string(i);
		b.add("  <li><a class=nav href='/section/" + n + "/' title=\"Section " + n + "\">Section " + n +
				  "</a></li>\n",
			{"a href /section/" + n + "/"});
	}
	b.add("</ul></nav>\n<main>\n");
	// Every article gives 8 entries: 1 style, 1 heading link, 4 from the image and 2 from the
	// paragraph, so 480 for the 60 of them before the optional pieces.
	for (int i = 0; i < 60; i++) {
		std::string n = std::to_string(i);
		b.add("<article id=\"post-" + n + "\" style=\"border-left: 2px solid; background: url(/img/mark-" + n +
				  ".svg) no-repeat\">\n",
			{"article style /img/mark-" + n + ".svg inline"});
		b.add("  <h2><a href=\"/" + n + "/entry.html\" rel=\"bookmark\">Entry " + n + "</a></h2>\n",
			{"a href /" + n + "/entry.html"});
		// The line break inside srcset separates candidates like any blank. The same file appears
		// under src and again under srcset, as equal URLs are not merged.
		b.add("  <img src=\"/img/" + n + "-480.jpg\" srcset=\"/img/" + n + "-480.jpg 480w, /img/" + n +
				  "-960.jpg 960w,\n       /img/" + n + "-1440.jpg 1440w\" alt=\"photo " + n +
				  "\" width=480 height=320>\n",
			{"img src /img/" + n + "-480.jpg", "img srcset /img/" + n + "-480.jpg",
				"img srcset /img/" + n + "-960.jpg", "img srcset /img/" + n + "-1440.jpg"});
		// The entity stays "&amp;" in the expected line, since entries are spans of the raw
		// markup.
		b.add("  <p>Text with a <a href=\"https://elsewhere.example/ref?id=" + n +
				  "&amp;lang=en\">reference</a> and a <q cite=\"https://quotes.example/" + n +
				  "\">quote</q>.</p>\n",
			{"a href https://elsewhere.example/ref?id=" + n + "&amp;lang=en",
				"q cite https://quotes.example/" + n});
		// In 12 of the 60 articles. The blanks around the name are trimmed, but those inside it
		// remain.
		if (i % 5 == 0)
			b.add("  <a href=\"/files/report-" + n + ".pdf\" download=\" report " + n + ".pdf \">PDF</a>\n",
				{"a href /files/report-" + n + ".pdf download=report " + n + ".pdf"});
		// In 9 of the 60 articles, for i = 0, 7 and so on to 56. The comma after base64 must not
		// split the data URL, and the unquoted src follows in a tag of its own.
		if (i % 7 == 0)
			b.add("  <picture><source type=image/webp srcset=\"data:image/webp;base64,UklGRg== 1x, /img/" + n +
					  ".webp 2x\"><img src=/img/" + n + ".png></picture>\n",
				{"source srcset data:image/webp;base64,UklGRg==", "source srcset /img/" + n + ".webp",
					"img src /img/" + n + ".png"});
		b.add("</article>\n");
	}
	// A button's formaction counts beside the form's own action, while the plain text input has no
	// URL and adds nothing.
	b.add("<form action=\"/search\" method=get><input name=q><button formaction=\"/search/advanced\">"
		  "Go</button><input type=image src=\"/img/go.png\" alt=go></form>\n",
		{"form action /search", "button formaction /search/advanced", "input src /img/go.png"});
	b.add("<video poster=\"/media/poster.jpg\" controls><source src=\"/media/clip.mp4\" type=video/mp4>"
		  "<track src=/media/clip.vtt kind=subtitles></video>\n",
		{"video poster /media/poster.jpg", "source src /media/clip.mp4", "track src /media/clip.vtt"});
	b.add("<object data=\"/media/chart.svg\" type=image/svg+xml></object>\n"
		  "<iframe src=\"https://maps.example/embed?x=1\" width=600 height=400></iframe>\n",
		{"object data /media/chart.svg", "iframe src https://maps.example/embed?x=1"});
	// The area has both a URL and a download name. usemap is taken as written, with only the
	// fragment "#m".
	b.add("<map name=m><area shape=rect coords=\"0,0,10,10\" href=\"/map/a\" download=map-a.txt></map>\n"
		  "<img src=/img/map.png usemap=#m>\n",
		{"area href /map/a download=map-a.txt", "img src /img/map.png", "img usemap #m"});
	// The href of two blanks still gives an entry, with an empty URL, so its line ends in the
	// blank after "href".
	b.add("</main>\n<footer><a href=mailto:desk@notes.example>Mail</a> <a href=\"  \">empty</a>\n",
		{"a href mailto:desk@notes.example", "a href "});
	// The URL in the JSON is script text and therefore not listed.
	b.add("<script type=\"application/ld+json\">{\"url\": \"https://notes.example/\"}</script>\n"
		  "</footer>\n</body>\n</html>\n");
	return b;
}

TEST(HtmlUrls, RealWorldPage)
{
	page_builder page = real_world_page();
	// The pieces add up to 584 entries; the lower bound guards against a builder that silently
	// produces a short page, for which the comparison below would mean little.
	ASSERT_GT(page.want.size(), 400u);
	vorn_html_parsed_result *res = vorn_html_get_urls_inline(page.html.c_str(), nullptr, nullptr);
	ASSERT_NE(res, nullptr);
	EXPECT_EQ(entries(res, page.html.c_str()), page.want);
	// One string covers three rules: the trimmed base, the first encoding winning, and no nofollow
	// mark.
	EXPECT_EQ(summary(res, page.html.c_str()), "base=https://notes.example/journal/;encoding=utf-8;");
	vorn_html_free_urls_inline(&res);
}

// Exhausted memory drops entries (or the whole result) and leaks nothing. The CSS
// tokenizer ends the process when its own memory runs out, so documents with style text
// fail only allocations outside it: those of a run in which the CSS parts hold nothing.
TEST(HtmlUrls, AllocationFailureDropsEntries)
{
	// Without CSS: every allocation may fail.
	const char without_css[] =
		"<meta charset=utf-8><meta http-equiv=Content-Type content='text/html; charset=x'>"
		"<meta name=robots content='" "                                                  "
		"                                                                                "
		"                                                                                "
		"                                                    nofollow'>"
		"<a href=a download=b><img srcset='c 1x, d 2x'><link rel=icon href=e>";
	strings full;
	{
		// Taken outside the torture run, so no allocation is made to fail and the list can serve
		// as the reference. It holds strings of its own, which outlive the result.
		vorn_html_parsed_result *res = vorn_html_get_urls_inline(without_css, nullptr, nullptr);
		full = entries(res, without_css);
		vorn_html_free_urls_inline(&res);
	}
	ASSERT_EQ(full.size(), 4u);
	// The body is run repeatedly with failures injected, and run.failed() tells whether this pass
	// suffered one. Passes without a failure must give the complete result.
	long n = vorn::test::torture([&](const vorn::test::torture_run &run) {
		vorn_html_parsed_result *res = vorn_html_get_urls_inline(without_css, nullptr, nullptr);
		if (!run.failed()) {
			ASSERT_NE(res, nullptr);
			EXPECT_EQ(entries(res, without_css), full);
			EXPECT_STREQ(res->encoding, "utf-8");
		} else if (res) {
			// Not strictly fewer: the failed allocation may have been for the encoding or for the
			// copy of the robots content, which costs no entry. The spans are checked all the
			// same.
			strings got = entries(res, without_css);
			EXPECT_LE(got.size(), full.size());
		}
		vorn_html_free_urls_inline(&res);
	});
	// Makes sure that the loop had several allocations to fail; with none, the checks for the
	// failing case would never have run.
	EXPECT_GT(n, 3);
}

// The style text comes first, so the tokenizer takes all of its memory before any
// allocation of the extractor; only those later ones are made to fail.
TEST(HtmlUrls, AllocationFailureWithInlineCss)
{
	// Kept in one constant because it is both measured alone and embedded in the document: the
	// number of tokenizer allocations carries over only if the text is the same. sizeof counts the
	// terminator, hence the - 1 below.
	const char style[] = "a:url(x.png);b:url(y.png)";
	const std::string doc = std::string("<p style='") + style +
		"' href=z.html><meta charset=utf-8><img srcset='c 1x, d 2x'>";
	vorn::test::alloc_hooks hooks;
	vorn_css_parse_buffer(style, sizeof(style) - 1, nullptr, nullptr, nullptr);
	const long scanner_allocations = hooks.allocations();
	hooks.reset_counts();
	vorn_html_parsed_result *res = vorn_html_get_urls_inline(doc.c_str(), nullptr, nullptr);
	// Covers the whole extraction, including the tokenizer's share at its start, since the counts
	// were reset just before.
	const long total = hooks.allocations();
	const strings full = entries(res, doc.c_str());
	ASSERT_EQ(full, (strings{"p style x.png inline", "p style y.png inline", "p href z.html", "img srcset c",
						"img srcset d"}));
	vorn_html_free_urls_inline(&res);
	// Otherwise the loop would have no passes and the test would succeed without failing a single
	// allocation.
	ASSERT_GT(total, scanner_allocations);
	for (long n = scanner_allocations + 1; n <= total; n++) {
		SCOPED_TRACE(n);
		hooks.reset_counts();
		// Counted from the reset above, so n means the same allocation as in the undisturbed run
		// as long as nothing before it has failed.
		hooks.fail_at(n);
		res = vorn_html_get_urls_inline(doc.c_str(), nullptr, nullptr);
		// Every allocation here holds something: its failure loses an entry, the
		// encoding or the whole result.
		if (res) {
			// Confirms that the failure really happened in this pass and was not simply missed by
			// a run with fewer allocations.
			EXPECT_EQ(hooks.failures(), 1);
			EXPECT_TRUE(entries(res, doc.c_str()).size() < full.size() || !res->encoding);
		}
		vorn_html_free_urls_inline(&res);
		// Switched off before the next pass, and the live count is read only after the result has
		// been freed, so anything left is a leak.
		hooks.fail_at(0);
		EXPECT_EQ(hooks.live(), 0);
	}
}

} // namespace
