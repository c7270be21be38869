// The CSS tokenizer and CSS URL extraction over a generated 20 MB stylesheet of
// realistic rules (selectors, colours, lengths, comments, url() values, @import).
#include <vorn.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Measures two passes over one stylesheet that is generated on first use: the flex scanner alone,
// counting tokens, and vorn_css_get_urls, which collects URLs from the same text. Both fetch the
// text before their timed loop, so generating it is not measured.
const std::string &stylesheet()
{
	static const std::string css = [] {
		std::string s = "@charset \"UTF-8\";\n@import url(\"base.css\") screen;\n@import 'print.css' print;\n";
		// The size is tested before each block, so the text ends with a whole block a little past
		// 20 971 520 bytes.
		for (int i = 0; s.size() < (20u << 20); i++) {
			// The number goes into both url() values of the block, so no two blocks name the same
			// images.
			std::string n = std::to_string(i);
			s += "/* block " + n + " */\n.item-" + n + " > a:hover, #nav" + n + " li {\n"
				"  color: #3a3a3a; margin: 0 auto 1.5em; padding: 4px 12px !important;\n"
				"  background: url(\"/img/sprite-" + n + ".png\") no-repeat -" + n + "px 0;\n"
				"  font: 14px/1.4 \"Helvetica Neue\", Arial, sans-serif; width: 33.3%;\n"
				"}\n@media (max-width: 600px) { .col-" + n + " { background-image: url(img/" + n +
				".webp); transition: opacity .3s ease-in; } }\n";
		}
		return s;
	}();
	return css;
}

void BM_css_tokens(benchmark::State &state)
{
	const std::string &css = stylesheet();
	size_t tokens = 0;
	for (auto _ : state) {
		yyscan_t scanner;
		yylex_init(&scanner);
		// Flex copies the bytes into a buffer of its own, so the copy is part of the time and the
		// shared text stays unchanged.
		yy_scan_bytes(css.data(), static_cast<int>(css.size()), scanner);
		size_t n = 0;
		// yylex returns 0 at the end of the input, which ends the count.
		while (yylex(scanner))
			n++;
		yylex_destroy(scanner);
		tokens = n;
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * css.size()));
	// kIsRate divides by the elapsed time, so the value given is the total over all iterations.
	state.counters["tokens_per_second"] =
		benchmark::Counter(static_cast<double>(tokens) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_css_tokens)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_css_get_urls(benchmark::State &state)
{
	const std::string &css = stylesheet();
	// Base for relative references: img/0.webp resolves to /static/css/img/0.webp on this host.
	vorn_iri *base = vorn_iri_parse("https://www.example.com/static/css/site.css", nullptr);
	int urls = 0;
	for (auto _ : state) {
		vorn_vector *v = vorn_css_get_urls(css.data(), css.size(), base, nullptr);
		urls = vorn_vector_size(v);
		vorn_vector_free(&v);
	}
	vorn_iri_free(&base);
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * css.size()));
	state.counters["urls"] = urls;
}
BENCHMARK(BM_css_get_urls)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
