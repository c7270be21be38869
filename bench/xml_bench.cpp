// Event parsing of a 50 MB XML sitemap and of a 50 MB HTML page beside libxml2's
// SAX parsers. Both sides produce the same output: the text and the attribute values
// of the document, copied out with their character references decoded (libxml2
// decodes them before its callbacks see them; ours hands out spans of the document,
// which its callback copies and decodes with vorn_xml_decode_entities_inline). Each
// peer case checks after its run that its output matches ours. Both inputs are built
// here and use only references that both sides decode alike (ours decodes the five
// XML entities and numeric references to single bytes).
#include <vorn.h>

#include "bench/compare.h"

#include <benchmark/benchmark.h>

#ifdef VORN_BENCH_LIBXML2
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#endif

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Measures parser throughput on two large generated documents. sitemap() and html_page() each
// build their text on first use from a freshly seeded lcg and keep it, so both libraries parse the
// same bytes and the building stays outside the timing loops. Each benchmark hands the whole
// document to a parser with callbacks that do nothing, then reports iterations times document size
// as the bytes processed.
constexpr size_t document_size = 50u * 1024 * 1024;

// A small deterministic generator, so every run sees the same inputs.
struct lcg {
	uint64_t state = 0x9E3779B97F4A7C15ull;
	// n must not be zero. The shift keeps the upper 31 bits, because the low bits of a generator
	// modulo 2^64 repeat after short periods; 31 bits reach 2147483647, well above the largest
	// bound used here, 10000000.
	size_t next(size_t n)
	{
		state = state * 6364136223846793005ull + 1442695040888963407ull;
		return static_cast<size_t>(state >> 33) % n;
	}
};

const char *const sections[] = {"products", "blog", "news", "help", "category/shoes", "en/docs", "2024/05"};
const char *const freqs[] = {"daily", "weekly", "monthly"};

// The reference stays valid for the rest of the program, as the string is a function-local static.
const std::string &sitemap()
{
	static const std::string doc = [] {
		lcg r;
		std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
		                "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\" "
		                "xmlns:image=\"http://www.google.com/schemas/sitemap-image/1.1\">\n";
		// The loop stops at the first entry that reaches document_size, so the text overshoots by
		// less than one entry plus the closing tag. The spare 4096 bytes hold that without another
		// reallocation.
		d.reserve(document_size + 4096);
		while (d.size() < document_size) {
			std::string id = std::to_string(r.next(10000000));
			d += "  <url>\n    <loc>https://www.example.com/";
			// The bound must equal the number of entries in sections; a larger one would read past
			// the array. The same goes for 3 and freqs below.
			d += sections[r.next(7)];
			d += "/item-" + id + ".html?ref=sitemap&amp;lang=en</loc>\n";
			// Months run from 01 to 09 and days from 10 to 19, so the date is valid without
			// padding: draws of 3 and 7 give 2024-04-17.
			d += "    <lastmod>2024-0" + std::to_string(1 + r.next(9)) + "-1" + std::to_string(r.next(10)) +
			     "T10:00:00+00:00</lastmod>\n";
			d += "    <changefreq>";
			d += freqs[r.next(3)];
			d += "</changefreq>\n    <priority>0." + std::to_string(1 + r.next(9)) + "</priority>\n";
			// About one entry in four gets an image, which brings in elements with a namespace
			// prefix.
			if (r.next(4) == 0)
				d += "    <image:image><image:loc>https://img.example.com/" + id +
				     ".jpg</image:loc></image:image>\n";
			d += "  </url>\n";
		}
		d += "</urlset>\n";
		return d;
	}();
	return doc;
}

const std::string &html_page()
{
	static const std::string doc = [] {
		lcg r;
		std::string d = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
		                "<title>A long page</title>"
		                "<link rel=\"stylesheet\" href=\"/css/site.css\">"
		                "<style>body { margin: 0 } .nav a { color: #333 } /* the site's colours */</style>"
		                "<script>var cfg = {a: 1, b: \"<\\/div>\"}; if (a < b) { run(); }</script>"
		                "</head>\n<body>\n";
		d.reserve(document_size + 4096);
		while (d.size() < document_size) {
			std::string id = std::to_string(r.next(1000000));
			d += "<div class=\"card\" id=\"c" + id + "\" data-kind='item'>\n";
			d += "  <a href=\"/";
			d += sections[r.next(7)];
			d += "/item-" + id + ".html\" title=\"Item " + id + "\">Item " + id + " &amp; more</a>\n";
			d += "  <img src=\"https://img.example.com/" + id + ".jpg\" alt=\"Picture " + id +
			     "\" width=320 height=240 loading=lazy>\n";
			d += "  <p>Some text about item " + id + ", with <b>bold</b> and <i>italic</i> words, "
			     "a price of &quot;12.50&quot; &lt;EUR&gt; and a <span class=note>note</span>.</p>\n";
			if (r.next(8) == 0)
				d += "  <script type=\"text/javascript\">track('" + id + "', {x: 1 < 2});</script>\n";
			d += "  <!-- card " + id + " -->\n</div>\n";
		}
		d += "</body></html>\n";
		return d;
	}();
	return doc;
}

// The output of one parse; its room is reserved once, so no side pays for growth.
struct text_out {
	std::string text;
	text_out() { text.reserve(document_size + 4096); }
};

// Our side: each text and attribute value appended and decoded in place; the raw
// text of script and style elements (CONTENT with END) holds no references.
void collect_event(void *ctx, int flags, const char *, const char *, const char *val, size_t len, size_t)
{
	constexpr int skipped = VORN_XML_FLAG_COMMENT | VORN_XML_FLAG_PROCESSING | VORN_XML_FLAG_SPECIAL;
	if (!val || (flags & skipped) || !(flags & (VORN_XML_FLAG_CONTENT | VORN_XML_FLAG_ATTRIBUTE)))
		return;
	std::string &out = static_cast<text_out *>(ctx)->text;
	size_t at = out.size();
	out.append(val, len);
	if (flags & VORN_XML_FLAG_END)
		return;
	char *start = out.data() + at;
	if (vorn_xml_decode_entities_inline(start))
		out.resize(at + std::strlen(start));
}

using parse_fn = int (*)(const char *, vorn_xml_callback, void *, int);

void vorn_parse(benchmark::State &state, const std::string &doc, parse_fn parse)
{
	text_out out;
	for (auto _ : state) {
		out.text.clear();
		benchmark::DoNotOptimize(parse(doc.c_str(), collect_event, &out, 0));
	}
	state.counters["text_bytes"] = static_cast<double>(out.text.size());
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_vorn_xml_sitemap(benchmark::State &state)
{
	vorn_parse(state, sitemap(), vorn_xml_parse_buffer);
}
BENCHMARK(BM_vorn_xml_sitemap)->Unit(benchmark::kMillisecond);

void BM_vorn_html_page(benchmark::State &state)
{
	vorn_parse(state, html_page(), vorn_html_parse_buffer);
}
BENCHMARK(BM_vorn_html_page)->Unit(benchmark::kMillisecond);

#ifdef VORN_BENCH_LIBXML2

// The parsers split and place whitespace differently, so outputs are compared
// without blanks.
std::string without_blanks(const std::string &text)
{
	std::string s;
	s.reserve(text.size());
	for (char c : text)
		if (c != ' ' && (c < 0x09 || c > 0x0D))
			s += c;
	return s;
}

const std::string &our_output(const std::string &doc, parse_fn parse)
{
	static std::string sitemap_text, page_text;
	std::string &kept = parse == vorn_xml_parse_buffer ? sitemap_text : page_text;
	if (kept.empty()) {
		text_out out;
		parse(doc.c_str(), collect_event, &out, 0);
		kept = without_blanks(out.text);
	}
	return kept;
}

void check_output(benchmark::State &state, const text_out &out, const std::string &doc, parse_fn parse)
{
	state.counters["text_bytes"] = static_cast<double>(out.text.size());
	if (without_blanks(out.text) != our_output(doc, parse))
		state.SkipWithError("libxml2's output differs from ours");
}

void append(void *ctx, const xmlChar *text, size_t len)
{
	static_cast<text_out *>(ctx)->text.append(reinterpret_cast<const char *>(text), len);
}

void sax_characters(void *ctx, const xmlChar *ch, int len)
{
	append(ctx, ch, static_cast<size_t>(len));
}

// Namespace declarations are attributes to our parser, so their URIs are output here.
void sax_start_element_ns(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *, int nb_namespaces,
	const xmlChar **namespaces, int nb_attributes, int, const xmlChar **attributes)
{
	for (int i = 0; i < nb_namespaces; i++)
		append(ctx, namespaces[2 * i + 1], std::strlen(reinterpret_cast<const char *>(namespaces[2 * i + 1])));
	for (int i = 0; i < nb_attributes; i++) {
		const xmlChar *value = attributes[5 * i + 3], *end = attributes[5 * i + 4];
		append(ctx, value, static_cast<size_t>(end - value));
	}
}

void sax_start_element(void *ctx, const xmlChar *, const xmlChar **attrs)
{
	for (; attrs && attrs[0]; attrs += 2)
		if (attrs[1])
			append(ctx, attrs[1], std::strlen(reinterpret_cast<const char *>(attrs[1])));
}

void quiet(void *, const char *, ...) {}

void BM_libxml2_sax_sitemap(benchmark::State &state)
{
	const std::string &doc = sitemap();
	xmlSAXHandler sax;
	std::memset(&sax, 0, sizeof sax);
	sax.initialized = XML_SAX2_MAGIC;
	sax.startElementNs = sax_start_element_ns;
	sax.characters = sax_characters;
	sax.ignorableWhitespace = sax_characters;
	sax.cdataBlock = sax_characters;
	text_out out;
	for (auto _ : state) {
		out.text.clear();
		int rc = xmlSAXUserParseMemory(&sax, &out, doc.data(), static_cast<int>(doc.size()));
		if (rc != 0)
			state.SkipWithError("libxml2 failed on the sitemap");
	}
	check_output(state, out, doc, vorn_xml_parse_buffer);
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_libxml2_sax_sitemap)->Unit(benchmark::kMillisecond);

void BM_libxml2_html_sax_page(benchmark::State &state)
{
	const std::string &doc = html_page();
	xmlSetGenericErrorFunc(nullptr, quiet);
	text_out out;
	for (auto _ : state) {
		out.text.clear();
		htmlParserCtxtPtr ctxt = htmlCreateMemoryParserCtxt(doc.data(), static_cast<int>(doc.size()));
		htmlSAXHandler *sax = ctxt->sax;
		std::memset(sax, 0, sizeof *sax);
		sax->startElement = sax_start_element;
		sax->characters = sax_characters;
		sax->ignorableWhitespace = sax_characters;
		sax->cdataBlock = sax_characters;
		ctxt->userData = &out;
		htmlCtxtUseOptions(ctxt, HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
		htmlParseDocument(ctxt);
		htmlFreeParserCtxt(ctxt);
	}
	check_output(state, out, doc, vorn_html_parse_buffer);
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_libxml2_html_sax_page)->Unit(benchmark::kMillisecond);

VORN_BENCH_COMPARE("XML events, 50 MB sitemap, decoded text out", "BM_libxml2_sax_sitemap", "BM_vorn_xml_sitemap");
VORN_BENCH_COMPARE("HTML events, 50 MB page, decoded text out", "BM_libxml2_html_sax_page", "BM_vorn_html_page");

#endif

} // namespace
