// CSS URL extraction: offsets and lengths of url() values and @import strings (every
// reported span is the text at its offset), @charset, resolution and files.
#include "support/alloc_hooks.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The context object handed through the C parser: parse() fills text, and the two callbacks cast
// ctx back to it and append in the order the parser reports. The text has to be in place before
// parsing starts, because on_url checks each reported span against it while the parse is still
// running.
struct found {
	std::string text;
	std::vector<std::string> urls; // "pos:len:url"
	std::vector<std::string> encodings;
};

void on_url(void *ctx, const char *url, size_t len, size_t pos)
{
	auto *f = static_cast<found *>(ctx);
	// The span must be the text's own bytes at pos.
	EXPECT_EQ(f->text.substr(pos, len), std::string(url, len));
	// Position and length are folded into one string, so a case table can state all three facts as
	// "9:5:a.css" and a mismatch prints them readably. The url is copied by len, as the span sits
	// inside the text and need not end in a NUL.
	f->urls.push_back(std::to_string(pos) + ":" + std::to_string(len) + ":" + std::string(url, len));
}

void on_encoding(void *ctx, const char *enc, size_t len)
{
	static_cast<found *>(ctx)->encodings.emplace_back(enc, len);
}

found parse(const std::string &text)
{
	// f holds its own copy of the text while the parser reads the caller's; the bytes are equal,
	// so a pos counted in one is good in the other.
	found f{text, {}, {}};
	vorn_css_parse_buffer(text.data(), text.size(), on_url, on_encoding, &f);
	return f;
}

TEST(CssUrls, OffsetsAndLengths)
{
	struct Case {
		std::string text;
		std::vector<std::string> urls;
	};
	// Positions point at the first byte of the URL itself, after quotes and blanks. In "@import
	// 'a.css';" the word takes bytes 0 to 6, the blank 7 and the quote 8, which gives 9. Escapes
	// stay as written, so "\41 .png" counts 8 bytes. An empty url() is still reported, with length
	// 0. The last case passes its length of 31 explicitly to keep the bytes after the NUL in the
	// string; scanning stops at that NUL, so y.png is not found.
	const Case cases[] = {
		{"@import 'a.css';", {"9:5:a.css"}},
		{"@import\t \"a.css\" screen;", {"10:5:a.css"}},
		{"@import url(b.css);", {"12:5:b.css"}},
		{"background: url(a.png)", {"16:5:a.png"}},
		{"background: url( \"a b.png\" )", {"18:7:a b.png"}},
		{"x{a:url()} y{a:url( )} z{a:url('')}", {"8:0:", "19:0:", "32:0:"}},
		{"#/* note */a{b:url(c.png)}", {"19:5:c.png"}},
		{"/* url(no.png) */ a{b:url(\\41 .png)}", {"26:8:\\41 .png"}},
		{"a{b:URL(Up.png)} c{d:uRl('q.png')}", {"8:6:Up.png", "26:5:q.png"}},
		{"a{b:url(a b)}", {}},
		{"@import @import 'x.css';", {}},
		{"no urls here", {}},
		{std::string("a{b:url(x.png)}\0c{d:url(y.png)}", 31), {"8:5:x.png"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(parse(c.text).urls, c.urls);
	}
}

TEST(CssUrls, Charset)
{
	EXPECT_EQ(parse("@charset \"UTF-8\"; a{}").encodings, std::vector<std::string>{"UTF-8"});
	EXPECT_EQ(parse("@charset  'latin1';").encodings, std::vector<std::string>{"latin1"});
	vorn::test::log_capture errors(VORN_LOG_ERROR);
	// The url(x) is consumed as the bad argument of @charset, so it shows up neither as an
	// encoding nor as a URL. Comparing the whole log text also proves that just one message is
	// written.
	found f = parse("@charset url(x);");
	EXPECT_TRUE(f.encodings.empty());
	EXPECT_TRUE(f.urls.empty());
	EXPECT_EQ(errors.text(), "Unknown token after @charset: 24\n");

	// The collecting layer keeps the first name only.
	const char *encoding = nullptr;
	const std::string text = "@charset \"UTF-8\"; @charset \"latin1\"; a{b:url(c)}";
	vorn_vector *urls = vorn_css_get_urls(text.data(), text.size(), nullptr, &encoding);
	EXPECT_STREQ(encoding, "UTF-8");
	// The name is handed over to the caller, who releases it with vorn_free separately from the
	// vector.
	vorn_free(const_cast<char *>(encoding));
	vorn_vector_free(&urls);
}

TEST(CssUrls, CollectedAndResolved)
{
	vorn_iri *base = vorn_iri_parse("http://example.com/css/site.css", nullptr);
	// One URL for each way of resolving: a plain name lands beside site.css in /css/, "../" climbs
	// from /css/ to the root before img/, and an absolute URL ignores the base.
	const std::string text = "@import 'print.css'; a{b:url(../img/x.png)} c{d:url(http://other.example/y)}";
	vorn_vector *urls = vorn_css_get_urls(text.data(), text.size(), base, nullptr);
	ASSERT_EQ(vorn_vector_size(urls), 3);
	const char *want[] = {"http://example.com/css/print.css", "http://example.com/img/x.png", "http://other.example/y"};
	for (int i = 0; i < 3; i++) {
		auto *u = static_cast<vorn_css_parsed_url *>(vorn_vector_get(urls, i));
		EXPECT_STREQ(u->abs_url, want[i]);
		// Resolution fills abs_url only; url remains the text as written, so it still matches the
		// span in the source.
		EXPECT_EQ(text.substr(u->pos, u->len), u->url);
	}
	vorn_vector_free(&urls);
	// Without any URL the result is a null pointer, not an empty vector.
	EXPECT_EQ(vorn_css_get_urls("a{}", 3, base, nullptr), nullptr);
	vorn_iri_free(&base);
}

TEST(CssUrls, Files)
{
	vorn::test::temp_dir dir;
	std::string text;
	// The 5000 rules come to 162780 bytes, and each holds one URL, so the count alone shows
	// whether any rule was lost or read twice.
	for (int i = 0; i < 5000; i++)
		text += "p" + std::to_string(i) + "{background:url(i" + std::to_string(i) + ".png)}\n";
	std::string path = dir.write("big.css", text);
	vorn_vector *urls = vorn_css_get_urls_from_localfile(path.c_str(), nullptr, nullptr);
	EXPECT_EQ(vorn_vector_size(urls), 5000);
	vorn_vector_free(&urls);

	vorn::test::log_capture errors(VORN_LOG_ERROR);
	// A missing file gives the same null as a file without URLs; only the logged message tells
	// them apart.
	EXPECT_EQ(vorn_css_get_urls_from_localfile((dir.path() + "/missing.css").c_str(), nullptr, nullptr), nullptr);
	EXPECT_NE(errors.text().find("Failed to open"), std::string::npos);
}

TEST(CssUrls, AllocationFailureDropsUrlsOnly)
{
	// The tokenizer's own memory runs out only fatally (it ends the process), and it
	// takes all of it before the first token; every allocation after that is the
	// collector's, which must drop what it cannot keep and leak nothing.
	const std::string text = "@charset 'x'; @import 'a.css'; b{c:url(d.png)}";
	// Made before the hooks exist and freed after they are gone, so the base never counts in
	// live(), which must be 0 while it still exists.
	vorn_iri *base = vorn_iri_parse("http://example.com/", nullptr);
	{
		vorn::test::alloc_hooks hooks;
		// A parse without callbacks measures how many allocations belong to the tokenizer alone.
		// The counts are then reset, so that total below covers one whole collecting run,
		// tokenizer included.
		vorn_css_parse_buffer(text.data(), text.size(), nullptr, nullptr, nullptr);
		const long scanner_allocations = hooks.allocations();
		hooks.reset_counts();
		const char *encoding = nullptr;
		vorn_vector *urls = vorn_css_get_urls(text.data(), text.size(), base, &encoding);
		const long total = hooks.allocations();
		ASSERT_EQ(vorn_vector_size(urls), 2);
		vorn_vector_free(&urls);
		vorn_free(const_cast<char *>(encoding));
		// If the tokenizer took k allocations, the run repeats for k+1 up to total, failing a
		// single one each time.
		for (long n = scanner_allocations + 1; n <= total; n++) {
			SCOPED_TRACE(n);
			hooks.reset_counts();
			hooks.fail_at(n);
			encoding = nullptr;
			urls = vorn_css_get_urls(text.data(), text.size(), base, &encoding);
			// Not "less than 2": the failed allocation can be the one for the encoding name, which
			// leaves both URLs in place.
			EXPECT_LE(vorn_vector_size(urls), 2);
			vorn_vector_free(&urls);
			vorn_free(const_cast<char *>(encoding));
			hooks.fail_at(0);
			EXPECT_EQ(hooks.live(), 0);
		}
	}
	vorn_iri_free(&base);
}

} // namespace
