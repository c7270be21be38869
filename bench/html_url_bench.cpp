// HTML link extraction from a 20 MB generated page, beside the same extraction (the
// URL attributes of every element) over libxml2's HTML SAX parser and over gumbo's
// tree. Every side produces the same output: a list of owned copies of the URLs,
// character references decoded (libxml2 and gumbo decode them while parsing; ours
// hands out spans of the page, copied and decoded with
// vorn_xml_decode_entities_inline), srcset split into its URLs (ours splits it; the
// peers split it the same way below). Each peer case checks after its run that its
// list equals ours. The page carries no style text, so that no side tokenizes CSS,
// and only references that every side decodes alike.
#include <vorn.h>

#include "bench/compare.h"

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

constexpr size_t page_bytes = 20u << 20;
// Room for the URLs of the page, reserved alike on every side.
constexpr size_t url_slots = 1u << 18;

const std::string &page()
{
	static const std::string html = [] {
		std::string s = "<!DOCTYPE html>\n<html><head><meta charset=utf-8><title>Index</title>\n"
						"<link rel=stylesheet href=/css/site.css><script src=/js/app.js></script></head>\n<body>\n";
		for (unsigned i = 0; s.size() < page_bytes; i++) {
			std::string n = std::to_string(i);
			s += "<div class=\"entry\" id=\"e" + n + "\">\n  <h2><a href=\"/posts/" + n +
				 ".html\" title=\"Post " + n + "\">Post number " + n + "</a></h2>\n"
				 "  <img src=\"/img/" + n + ".jpg\" srcset=\"/img/" + n + "-2x.jpg 2x, /img/" + n +
				 "-3x.jpg 3x\" alt=\"picture\" width=640 height=480>\n"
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

using url_list = std::vector<std::string>;

// ---- ours ----

// A URL span copied out, its references decoded in place.
void add_decoded(url_list &urls, const vorn_string &span)
{
	std::string &u = urls.emplace_back(span.p, span.len);
	if (vorn_xml_decode_entities_inline(u.data()))
		u.resize(std::strlen(u.c_str()));
}

void vorn_urls(const std::string &html, url_list &urls)
{
	vorn_html_parsed_result *res = vorn_html_get_urls_inline(html.c_str(), nullptr, nullptr);
	if (!res)
		return;
	for (int i = 0, n = vorn_vector_size(res->uris); i < n; i++)
		add_decoded(urls, static_cast<const vorn_html_parsed_url *>(vorn_vector_get(res->uris, i))->url);
	vorn_html_free_urls_inline(&res);
}

// ---- what the peers' callers add ----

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

bool is_blank(char c)
{
	return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// A srcset list as ours splits it: candidates at commas, each a URL up to a blank
// or comma and a descriptor that is skipped.
void add_srcset(url_list &urls, const char *s)
{
	while (*s) {
		while (is_blank(*s))
			s++;
		const char *url = s;
		while (*s && *s != ',' && !is_blank(*s))
			s++;
		if (s > url)
			urls.emplace_back(url, static_cast<size_t>(s - url));
		while (*s && *s != ',')
			s++;
		if (*s)
			s++;
	}
}

// One attribute of an element: its URL (blanks trimmed, as ours trims them), or the
// URLs of a srcset.
void add_attribute(url_list &urls, const char *name, const char *value)
{
	if (!value || !is_url_attribute(name))
		return;
	if (!strcasecmp(name, "srcset")) {
		add_srcset(urls, value);
		return;
	}
	while (is_blank(*value))
		value++;
	size_t len = std::strlen(value);
	while (len && is_blank(value[len - 1]))
		len--;
	urls.emplace_back(value, len);
}

const url_list &our_output()
{
	static const url_list urls = [] {
		url_list u;
		vorn_urls(page(), u);
		return u;
	}();
	return urls;
}

void check_output(benchmark::State &state, const url_list &urls, const char *peer)
{
	state.counters["urls"] = static_cast<double>(urls.size());
	if (urls != our_output())
		state.SkipWithError((std::string(peer) + "'s URLs differ from ours").c_str());
}

// The same loop for every side: a new list each time, the same room reserved.
template <class Extract> void run(benchmark::State &state, Extract extract, const char *peer)
{
	const std::string &html = page();
	url_list urls;
	for (auto _ : state) {
		urls = url_list();
		urls.reserve(url_slots);
		extract(html, urls);
	}
	if (peer)
		check_output(state, urls, peer);
	else
		state.counters["urls"] = static_cast<double>(urls.size());
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

void BM_vorn(benchmark::State &state)
{
	run(state, vorn_urls, nullptr);
}
BENCHMARK(BM_vorn)->Unit(benchmark::kMillisecond);

#ifdef VORN_BENCH_LIBXML2
void sax_start(void *user, const xmlChar *, const xmlChar **attrs)
{
	auto *urls = static_cast<url_list *>(user);
	for (; attrs && attrs[0]; attrs += 2)
		add_attribute(*urls, reinterpret_cast<const char *>(attrs[0]), reinterpret_cast<const char *>(attrs[1]));
}

void libxml2_urls(const std::string &html, url_list &urls)
{
	htmlSAXHandler sax;
	std::memset(&sax, 0, sizeof(sax));
	sax.startElement = sax_start;
	htmlDocPtr doc = htmlSAXParseDoc(reinterpret_cast<const xmlChar *>(html.c_str()), "utf-8", &sax, &urls);
	if (doc)
		xmlFreeDoc(doc);
}

void BM_libxml2_sax(benchmark::State &state)
{
	run(state, libxml2_urls, "libxml2");
}
BENCHMARK(BM_libxml2_sax)->Unit(benchmark::kMillisecond);
VORN_BENCH_COMPARE("HTML page URLs as decoded copies, libxml2", "BM_libxml2_sax", "BM_vorn");
#endif

#ifdef VORN_BENCH_GUMBO
void gumbo_urls(const std::string &html, url_list &urls)
{
	GumboOutput *out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
	std::vector<const GumboNode *> stack{out->root};
	while (!stack.empty()) {
		const GumboNode *node = stack.back();
		stack.pop_back();
		if (node->type != GUMBO_NODE_ELEMENT)
			continue;
		const GumboVector &attrs = node->v.element.attributes;
		for (unsigned i = 0; i < attrs.length; i++) {
			auto *a = static_cast<const GumboAttribute *>(attrs.data[i]);
			add_attribute(urls, a->name, a->value);
		}
		const GumboVector &kids = node->v.element.children;
		for (unsigned i = kids.length; i-- > 0;)
			stack.push_back(static_cast<const GumboNode *>(kids.data[i]));
	}
	gumbo_destroy_output(&kGumboDefaultOptions, out);
}

void BM_gumbo(benchmark::State &state)
{
	run(state, gumbo_urls, "gumbo");
}
BENCHMARK(BM_gumbo)->Unit(benchmark::kMillisecond);
VORN_BENCH_COMPARE("HTML page URLs as decoded copies, gumbo", "BM_gumbo", "BM_vorn");
#endif

} // namespace
