// Event parsing of a 50 MB XML sitemap and of a 50 MB HTML page beside libxml2's
// SAX parsers, every callback empty on both sides. Both inputs are built here.
#include <vorn.h>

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
		// The head holds markup-like text inside style and script, such as "</div>" in a string
		// and a bare "<", which a parser must not take for tags. The style element ends at the
		// first "</style>", even though that stands in a CSS comment.
		std::string d = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
		                "<title>A long page</title>"
		                "<link rel=\"stylesheet\" href=\"/css/site.css\">"
		                "<style>body { margin: 0 } .nav a { color: #333 } /* </style> inside */</style>"
		                "<script>var cfg = {a: 1, b: \"</div>\"}; if (a < b) { run(); }</script>"
		                "</head>\n<body>\n";
		d.reserve(document_size + 4096);
		while (d.size() < document_size) {
			std::string id = std::to_string(r.next(1000000));
			d += "<div class=\"card\" id=\"c" + id + "\" data-kind='item'>\n";
			d += "  <a href=\"/";
			d += sections[r.next(7)];
			d += "/item-" + id + ".html\" title=\"Item " + id + "\">Item " + id + " &amp; more</a>\n";
			// Attributes come double-quoted, single-quoted and unquoted across a card, so each
			// form of value is parsed.
			d += "  <img src=\"https://img.example.com/" + id + ".jpg\" alt=\"Picture " + id +
			     "\" width=320 height=240 loading=lazy>\n";
			d += "  <p>Some text about item " + id + ", with <b>bold</b> and <i>italic</i> words, "
			     "a price of 12.50 &euro; and a <span class=note>note</span>.</p>\n";
			if (r.next(8) == 0)
				d += "  <script type=\"text/javascript\">track('" + id + "', {x: 1 < 2});</script>\n";
			d += "  <!-- card " + id + " -->\n</div>\n";
		}
		d += "</body></html>\n";
		return d;
	}();
	return doc;
}

// noinline keeps this a real function, so an event costs a call even though the body is empty.
__attribute__((noinline)) void empty_event(void *, int, const char *, const char *, const char *, size_t,
	size_t)
{
}

void BM_vorn_xml_sitemap(benchmark::State &state)
{
	const std::string &doc = sitemap();
	// No length is passed, so the parser depends on the terminating NUL of c_str(). DoNotOptimize
	// keeps the result in use.
	for (auto _ : state)
		benchmark::DoNotOptimize(vorn_xml_parse_buffer(doc.c_str(), empty_event, nullptr, 0));
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_vorn_xml_sitemap)->Unit(benchmark::kMillisecond);

void BM_vorn_html_page(benchmark::State &state)
{
	const std::string &doc = html_page();
	for (auto _ : state)
		benchmark::DoNotOptimize(vorn_html_parse_buffer(doc.c_str(), empty_event, nullptr, 0));
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_vorn_html_page)->Unit(benchmark::kMillisecond);

#ifdef VORN_BENCH_LIBXML2

// These stubs match libxml2's callback signatures. The namespace-aware pair serves the XML run,
// the plain pair the HTML run, and the others both.
void sax_start_element_ns(void *, const xmlChar *, const xmlChar *, const xmlChar *, int,
	const xmlChar **, int, int, const xmlChar **)
{
}
void sax_end_element_ns(void *, const xmlChar *, const xmlChar *, const xmlChar *) {}
void sax_start_element(void *, const xmlChar *, const xmlChar **) {}
void sax_end_element(void *, const xmlChar *) {}
void sax_characters(void *, const xmlChar *, int) {}
void sax_comment(void *, const xmlChar *) {}
void sax_pi(void *, const xmlChar *, const xmlChar *) {}
void quiet(void *, const char *, ...) {}

void BM_libxml2_sax_sitemap(benchmark::State &state)
{
	const std::string &doc = sitemap();
	xmlSAXHandler sax;
	// Callbacks left null are not called, so only the events assigned below cost anything.
	std::memset(&sax, 0, sizeof sax);
	// Without this mark libxml2 ignores the namespace-aware element callbacks and looks for the
	// older ones, which are null here.
	sax.initialized = XML_SAX2_MAGIC;
	sax.startElementNs = sax_start_element_ns;
	sax.endElementNs = sax_end_element_ns;
	sax.characters = sax_characters;
	sax.ignorableWhitespace = sax_characters;
	sax.cdataBlock = sax_characters;
	sax.comment = sax_comment;
	sax.processingInstruction = sax_pi;
	for (auto _ : state) {
		// The size parameter is an int; about 52.4 million bytes fit easily.
		int rc = xmlSAXUserParseMemory(&sax, nullptr, doc.data(), static_cast<int>(doc.size()));
		if (rc != 0)
			state.SkipWithError("libxml2 failed on the sitemap");
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_libxml2_sax_sitemap)->Unit(benchmark::kMillisecond);

void BM_libxml2_html_sax_page(benchmark::State &state)
{
	const std::string &doc = html_page();
	// Sends libxml2's generic error messages to a stub, so printing them does not enter the
	// timing.
	xmlSetGenericErrorFunc(nullptr, quiet);
	for (auto _ : state) {
		// A context serves one parse, so its creation and release are part of each timed pass.
		htmlParserCtxtPtr ctxt = htmlCreateMemoryParserCtxt(doc.data(), static_cast<int>(doc.size()));
		htmlSAXHandler *sax = ctxt->sax;
		// The new context comes with default handlers that build a tree. Clearing them in place
		// leaves pure event parsing, comparable with the vorn run.
		std::memset(sax, 0, sizeof *sax);
		sax->startElement = sax_start_element;
		sax->endElement = sax_end_element;
		sax->characters = sax_characters;
		sax->ignorableWhitespace = sax_characters;
		// The HTML parser delivers script and style content through this callback.
		sax->cdataBlock = sax_characters;
		sax->comment = sax_comment;
		sax->processingInstruction = sax_pi;
		htmlCtxtUseOptions(ctxt, HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
		htmlParseDocument(ctxt);
		htmlFreeParserCtxt(ctxt);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_libxml2_html_sax_page)->Unit(benchmark::kMillisecond);

#endif

} // namespace
