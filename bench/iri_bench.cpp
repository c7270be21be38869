// URL parsing and reference resolution beside libcurl's URL API, on 10k realistic
// ASCII absolute URLs, 10k references found in pages, and a mixed list of 1000 URLs
// (bench/data/urls_mixed.txt, written by bench/make_url_list.py) with IDN hosts,
// user parts, percent-encoded and raw UTF-8 bytes, IPv6 literals and ports.
#include <vorn.h>

#include "bench/compare.h"

#include <benchmark/benchmark.h>

#ifdef VORN_BENCH_CURL
#include <curl/curl.h>
#include <idn2.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr size_t url_count = 10000;

// A small deterministic generator, so every run sees the same inputs.
struct lcg {
	uint64_t state = 0x9E3779B97F4A7C15ull;
	size_t next(size_t n)
	{
		state = state * 6364136223846793005ull + 1442695040888963407ull;
		return static_cast<size_t>(state >> 33) % n;
	}
};

const char *const hosts[] = {"www.example.com", "en.wikipedia.org", "cdn.jsdelivr.net", "news.ycombinator.com",
	"static.example.org:8080", "api.github.com", "www.debian.org", "127.0.0.1:8443", "[::1]:8080",
	"shop.example.co.uk", "images.example.net", "docs.python.org"};
const char *const words[] = {"index", "wiki", "assets", "img", "css", "js", "en", "2024", "blog", "post",
	"user", "profile", "search", "static", "v1", "repos", "download", "news", "item", "archive"};
const char *const files[] = {"index.html", "style.css", "app.min.js", "logo.png", "Main_Page", "item",
	"article-12345.html", "photo%20big.jpg", "", "feed.xml"};
const char *const queries[] = {"", "", "", "?id=42", "?q=url+parser&page=2", "?utm_source=feed&utm_medium=rss",
	"?v=3.2.1", "?lang=en&sort=desc"};
const char *const fragments[] = {"", "", "", "", "#top", "#section-2", "#comments"};

template <size_t N> const char *pick(lcg &r, const char *const (&list)[N])
{
	return list[r.next(N)];
}

std::string random_path(lcg &r)
{
	std::string path;
	for (size_t depth = r.next(4); depth; depth--) {
		path += pick(r, words);
		path += '/';
	}
	return path + pick(r, files);
}

const std::vector<std::string> &absolute_urls()
{
	static const std::vector<std::string> urls = [] {
		std::vector<std::string> v;
		lcg r;
		for (size_t i = 0; i < url_count; i++) {
			std::string url = r.next(3) ? "https://" : "http://";
			url += pick(r, hosts);
			url += '/';
			url += random_path(r);
			url += pick(r, queries);
			url += pick(r, fragments);
			v.push_back(url);
		}
		return v;
	}();
	return urls;
}

const char base_url[] = "https://www.example.com/blog/2024/post/article-12345.html?ref=home";

const std::vector<std::string> &references()
{
	static const std::vector<std::string> refs = [] {
		std::vector<std::string> v;
		lcg r;
		for (size_t i = 0; i < url_count; i++) {
			std::string ref;
			switch (r.next(8)) {
			case 0: ref = "../" + random_path(r); break;
			case 1: ref = "../../" + random_path(r) + pick(r, queries); break;
			case 2: ref = '/' + random_path(r); break; // a char: GCC 12 warns falsely on "/" + string
			case 3: ref = "//cdn.example.net/" + random_path(r); break;
			case 4: ref = std::string("./") + pick(r, files); break;
			case 5: ref = std::string(pick(r, files)) + pick(r, queries); break;
			case 6: ref = std::string("#") + pick(r, words); break;
			default: ref = "img/" + random_path(r); break;
			}
			v.push_back(ref);
		}
		return v;
	}();
	return refs;
}

const std::vector<std::string> &mixed_urls()
{
	static const std::vector<std::string> urls = [] {
		std::vector<std::string> v;
		std::ifstream in(VORN_BENCH_DATA "/urls_mixed.txt");
		for (std::string line; std::getline(in, line);)
			if (!line.empty())
				v.push_back(line);
		if (v.empty()) {
			std::fprintf(stderr, "no URLs in %s/urls_mixed.txt\n", VORN_BENCH_DATA);
			std::exit(1);
		}
		return v;
	}();
	return urls;
}

// The mixed list is UTF-8 text, so it is parsed as such; with NULL (ISO-8859-1)
// every raw byte above 0x7F is converted as a Latin-1 character first.
void BM_parse_vorn_mixed(benchmark::State &state, const char *charset)
{
	const auto &urls = mixed_urls();
	size_t failed = 0;
	for (auto _ : state) {
		failed = 0;
		for (const auto &url : urls) {
			vorn_iri *iri = vorn_iri_parse(url.c_str(), charset);
			failed += !iri;
			benchmark::DoNotOptimize(iri);
			vorn_iri_free(&iri);
		}
	}
	state.counters["failed"] = static_cast<double>(failed);
	state.SetItemsProcessed(state.iterations() * urls.size());
}
BENCHMARK_CAPTURE(BM_parse_vorn_mixed, utf8, "utf-8");
BENCHMARK_CAPTURE(BM_parse_vorn_mixed, latin1, nullptr);

void BM_parse_vorn(benchmark::State &state)
{
	const auto &urls = absolute_urls();
	for (auto _ : state) {
		for (const auto &url : urls) {
			vorn_iri *iri = vorn_iri_parse(url.c_str(), nullptr);
			benchmark::DoNotOptimize(iri);
			vorn_iri_free(&iri);
		}
	}
	state.SetItemsProcessed(state.iterations() * urls.size());
}
BENCHMARK(BM_parse_vorn);

void BM_resolve_vorn(benchmark::State &state)
{
	const auto &refs = references();
	vorn_iri *base = vorn_iri_parse(base_url, nullptr);
	for (auto _ : state) {
		for (const auto &ref : refs) {
			vorn_iri *iri = vorn_iri_parse_base(base, ref.c_str(), nullptr);
			benchmark::DoNotOptimize(iri);
			vorn_iri_free(&iri);
		}
	}
	vorn_iri_free(&base);
	state.SetItemsProcessed(state.iterations() * refs.size());
}
BENCHMARK(BM_resolve_vorn);

// Resolution to text alone, as the CSS extractor and redirects use it.
void BM_relative_to_abs_vorn(benchmark::State &state)
{
	const auto &refs = references();
	vorn_iri *base = vorn_iri_parse(base_url, nullptr);
	char storage[1024];
	vorn_buffer buf;
	vorn_buffer_init(&buf, storage, sizeof storage);
	for (auto _ : state) {
		for (const auto &ref : refs)
			benchmark::DoNotOptimize(vorn_iri_relative_to_abs(base, ref.c_str(), SIZE_MAX, &buf));
	}
	vorn_buffer_deinit(&buf);
	vorn_iri_free(&base);
	state.SetItemsProcessed(state.iterations() * refs.size());
}
BENCHMARK(BM_relative_to_abs_vorn);

#ifdef VORN_BENCH_CURL
// libcurl at its fastest: one handle reused for every URL.
void BM_parse_curl(benchmark::State &state)
{
	const auto &urls = absolute_urls();
	CURLU *h = curl_url();
	for (auto _ : state) {
		for (const auto &url : urls)
			benchmark::DoNotOptimize(curl_url_set(h, CURLUPART_URL, url.c_str(), 0));
	}
	curl_url_cleanup(h);
	state.SetItemsProcessed(state.iterations() * urls.size());
}
BENCHMARK(BM_parse_curl);

// The same work on the mixed list: parse, then the host in its ASCII form, which a
// client needs before it can resolve it. libcurl hands out the decoded host in one
// call; an ASCII host is then done, and any other goes through libidn2 the way
// libcurl converts a host when it connects (its CURLU_PUNYCODE answers
// CURLUE_OUT_OF_MEMORY for every non-ASCII host in 7.88, so it is not asked).
bool is_ascii(const char *s)
{
	for (; *s; s++)
		if (static_cast<unsigned char>(*s) >= 0x80)
			return false;
	return true;
}

void BM_parse_curl_mixed(benchmark::State &state)
{
	const auto &urls = mixed_urls();
	CURLU *h = curl_url();
	size_t failed = 0;
	for (auto _ : state) {
		failed = 0;
		for (const auto &url : urls) {
			char *host = nullptr;
			if (curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_ALLOW_SPACE) ||
				curl_url_get(h, CURLUPART_HOST, &host, CURLU_URLDECODE) != CURLUE_OK) {
				failed++;
				continue;
			}
			if (!is_ascii(host)) {
				char *ascii = nullptr;
				const auto *in = reinterpret_cast<const uint8_t *>(host);
				auto **outp = reinterpret_cast<uint8_t **>(&ascii);
				if (idn2_lookup_u8(in, outp, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK &&
					idn2_lookup_u8(in, outp, IDN2_NFC_INPUT | IDN2_TRANSITIONAL) != IDN2_OK)
					failed++;
				benchmark::DoNotOptimize(ascii);
				idn2_free(ascii);
			}
			benchmark::DoNotOptimize(host);
			curl_free(host);
		}
	}
	curl_url_cleanup(h);
	state.counters["failed"] = static_cast<double>(failed);
	state.SetItemsProcessed(state.iterations() * urls.size());
}
BENCHMARK(BM_parse_curl_mixed);

// A copy of the parsed base per reference, as each resolution replaces the URL.
void BM_resolve_curl(benchmark::State &state)
{
	const auto &refs = references();
	CURLU *base = curl_url();
	curl_url_set(base, CURLUPART_URL, base_url, 0);
	for (auto _ : state) {
		for (const auto &ref : refs) {
			CURLU *h = curl_url_dup(base);
			benchmark::DoNotOptimize(curl_url_set(h, CURLUPART_URL, ref.c_str(), 0));
			curl_url_cleanup(h);
		}
	}
	curl_url_cleanup(base);
	state.SetItemsProcessed(state.iterations() * refs.size());
}
BENCHMARK(BM_resolve_curl);

// Resolution to text: set on a copy of the base, then read the whole URL back.
void BM_relative_to_abs_curl(benchmark::State &state)
{
	const auto &refs = references();
	CURLU *base = curl_url();
	curl_url_set(base, CURLUPART_URL, base_url, 0);
	for (auto _ : state) {
		for (const auto &ref : refs) {
			CURLU *h = curl_url_dup(base);
			curl_url_set(h, CURLUPART_URL, ref.c_str(), 0);
			char *text = nullptr;
			curl_url_get(h, CURLUPART_URL, &text, 0);
			benchmark::DoNotOptimize(text);
			curl_free(text);
			curl_url_cleanup(h);
		}
	}
	curl_url_cleanup(base);
	state.SetItemsProcessed(state.iterations() * refs.size());
}
BENCHMARK(BM_relative_to_abs_curl);

VORN_BENCH_COMPARE("parse 10k ASCII URLs", "BM_parse_curl", "BM_parse_vorn");
VORN_BENCH_COMPARE("parse the mixed list, host to ASCII", "BM_parse_curl_mixed", "BM_parse_vorn_mixed/utf8");
VORN_BENCH_COMPARE("resolve 10k references", "BM_resolve_curl", "BM_resolve_vorn");
VORN_BENCH_COMPARE("resolve 10k references to text", "BM_relative_to_abs_curl", "BM_relative_to_abs_vorn");
#endif

} // namespace
