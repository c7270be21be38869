// HTML link extraction from a 20 MB generated page, beside the same extraction (the
// URL attributes of every element) over libxml2's HTML SAX parser and over gumbo's
// tree. The page carries no style text, so that no side tokenizes CSS.
#include <vorn.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#ifdef VORN_BENCH_LIBXML2
#include <libxml/HTMLparser.h>
#endif
#ifdef VORN_BENCH_GUMBO
#include <gumbo.h>
#endif

namespace {

// Generates one page on first use and times up to three extractors on it, depending on which
// libraries the build enables. vorn_html_get_urls_inline does its own selection; the other two
// pick attributes through is_url_attribute(), one from a SAX callback during parsing, the other by
// walking the finished tree. Each reports how many URLs it found in the last pass, so the results
// can be set side by side.
constexpr size_t page_bytes = 20u << 20;

const std::string &page()
{
	static const std::string html = [] {
		std::string s = "<!DOCTYPE html>\n<html><head><meta charset=utf-8><title>Index</title>\n"
						"<link rel=stylesheet href=/css/site.css><script src=/js/app.js></script></head>\n<body>\n";
		// Adds whole entries until the size is reached, so the page ends slightly above it. By the
		// attribute list below, an entry has five URL attributes: two href, one src, one srcset
		// and one action. The head adds two more.
		for (unsigned i = 0; s.size() < page_bytes; i++) {
			std::string n = std::to_string(i);
			s += "<div class=\"entry\" id=\"e" + n + "\">\n  <h2><a href=\"/posts/" + n +
				 ".html\" title=\"Post " + n + "\">Post number " + n + "</a></h2>\n"
				 "  <img src=\"/img/" + n + ".jpg\" srcset=\"/img/" + n + "-2x.jpg 2x\" alt=\"picture\" width=640 height=480>\n"
				 "  <p>Some words of text around a <a href='https://other.example/ref?id=" + n +
				 "&amp;x=1'>reference</a>, more words, and <em>emphasis</em> here.</p>\n"
				 "  <form action=/search><input name=q type=text><input type=submit value=Go></form>\n"
				 "</div>\n";
		}
		s += "</body></html>\n";
		return s;
	}();
	return html;
}

constexpr const char *url_attributes[] = {
	"action", "archive", "background", "code", "codebase", "cite", "classid", "data", "formaction",
	"href", "icon", "lowsrc", "longdesc", "manifest", "profile", "poster", "src", "srcset", "usemap",
};

// Compares without regard to case and goes through the list in order, so a name that is not in it
// costs a comparison with every entry.
bool is_url_attribute(const char *name)
{
	for (const char *a : url_attributes)
		if (!strcasecmp(name, a))
			return true;
	return false;
}

void BM_vorn(benchmark::State &state)
{
	const std::string &html = page();
	size_t found = 0;
	for (auto _ : state) {
		vorn_html_parsed_result *res = vorn_html_get_urls_inline(html.c_str(), nullptr, nullptr);
		// The count is read before the result that owns the vector is freed.
		found = static_cast<size_t>(vorn_vector_size(res->uris));
		vorn_html_free_urls_inline(&res);
	}
	state.counters["urls"] = static_cast<double>(found);
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_vorn)->Unit(benchmark::kMillisecond);

#ifdef VORN_BENCH_LIBXML2
struct sax_ctx {
	std::vector<std::string> urls;
};

// Called by libxml2 for each opening tag; user is the sax_ctx given to the parser. attrs holds
// names and values in turn and ends with a null name, is null itself for a tag without attributes,
// and has a null value for an attribute written without one.
void sax_start(void *user, const xmlChar *, const xmlChar **attrs)
{
	auto *c = static_cast<sax_ctx *>(user);
	for (; attrs && attrs[0]; attrs += 2)
		if (attrs[1] && is_url_attribute(reinterpret_cast<const char *>(attrs[0])))
			c->urls.emplace_back(reinterpret_cast<const char *>(attrs[1]));
}

void BM_libxml2_sax(benchmark::State &state)
{
	const std::string &html = page();
	htmlSAXHandler sax;
	// Leaves every other callback null, so text, comments and closing tags cause no work on this
	// side.
	std::memset(&sax, 0, sizeof(sax));
	sax.startElement = sax_start;
	size_t found = 0;
	for (auto _ : state) {
		sax_ctx c;
		// Room for 65 536 strings from the start, as in the gumbo benchmark, so that regrowth
		// weighs little and equally.
		c.urls.reserve(1 << 16);
		htmlDocPtr doc = htmlSAXParseDoc(reinterpret_cast<const xmlChar *>(html.c_str()), "utf-8", &sax, &c);
		if (doc)
			xmlFreeDoc(doc);
		found = c.urls.size();
	}
	state.counters["urls"] = static_cast<double>(found);
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_libxml2_sax)->Unit(benchmark::kMillisecond);
#endif

#ifdef VORN_BENCH_GUMBO
void BM_gumbo(benchmark::State &state)
{
	const std::string &html = page();
	size_t found = 0;
	for (auto _ : state) {
		GumboOutput *out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
		std::vector<std::string> urls;
		urls.reserve(1 << 16);
		// Nodes still to be visited. An explicit stack replaces recursion, so the depth of the
		// page does not use up the call stack.
		std::vector<const GumboNode *> stack{out->root};
		while (!stack.empty()) {
			const GumboNode *node = stack.back();
			stack.pop_back();
			// Only element nodes hold the element part of the union v, so others must be passed
			// over before it is read.
			if (node->type != GUMBO_NODE_ELEMENT)
				continue;
			const GumboVector &attrs = node->v.element.attributes;
			for (unsigned i = 0; i < attrs.length; i++) {
				auto *a = static_cast<const GumboAttribute *>(attrs.data[i]);
				if (is_url_attribute(a->name))
					urls.emplace_back(a->value);
			}
			const GumboVector &kids = node->v.element.children;
			// Pushed last to first, so that the first child is popped first and URLs come out in
			// document order.
			for (unsigned i = kids.length; i-- > 0;)
				stack.push_back(static_cast<const GumboNode *>(kids.data[i]));
		}
		found = urls.size();
		// Frees the whole tree; the URLs were copied into strings and do not depend on it.
		gumbo_destroy_output(&kGumboDefaultOptions, out);
	}
	state.counters["urls"] = static_cast<double>(found);
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_gumbo)->Unit(benchmark::kMillisecond);
#endif

} // namespace
