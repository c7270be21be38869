// The Cookie header of a request against a database of 1000 cookies over 50 sites,
// beside the same choice written the usual way: std::unordered_map from domain to a
// std::vector of cookies with std::string fields, under a std::mutex.
#include <vorn.h>

#include "bench/compare.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Measures choosing and joining the cookies for one request, with the vorn cookie database and
// with a hand-written jar. Both are filled from the same generated list and asked for the same 50
// URLs in turn; filling them and splitting or parsing the URLs happens before the timed loop. The
// jar looks up the host and each of its parent domains, filters what it finds, sorts it and joins
// it into one string. The bytes/header counter shows the mean header length on each side.
constexpr int site_count = 50, cookies_per_site = 20;

struct spec {
	std::string name, value, domain, path;
	bool host_only, secure;
	int64_t expires;
};

// Picked by i % 8. For the requested path /app/cart/item, the entries "/", "/app", "/app/cart" and
// "/app/" match, while "/static" and "/account" do not.
const char *const paths[] = {"/", "/", "/", "/app", "/app/cart", "/static", "/account", "/app/"};
const char *const names[] = {"sid", "csrftoken", "_ga", "_gid", "lang", "theme", "cart", "consent",
	"__Secure-token", "prefs"};

// Per site: cookies for the site's domain (sent to every host under it) and
// host-only ones for www, a few secure, some persistent, a few already expired.
const std::vector<spec> &specs()
{
	static const std::vector<spec> v = [] {
		std::vector<spec> out;
		int64_t now = static_cast<int64_t>(time(nullptr));
		for (int s = 0; s < site_count; s++) {
			std::string site = "site" + std::to_string(s) + (s % 3 ? ".example.com" : ".example.org");
			for (int i = 0; i < cookies_per_site; i++) {
				spec c;
				// There are 10 names for 20 cookies, so the second ten get a suffix: i = 0 is
				// "sid" and i = 10 is "sid_2". No name occurs twice within a site.
				c.name = std::string(names[i % 10]) + (i >= 10 ? "_2" : "");
				c.value = "v" + std::to_string(s * 1000 + i) + "-0123456789abcdef";
				c.host_only = i % 2 == 0;
				c.domain = c.host_only ? "www." + site : site;
				c.path = paths[i % 8];
				c.secure = i % 5 == 0;
				// The first test wins: i = 0, 7 and 14 are already expired, the remaining
				// multiples of 3 get 0 (no expiry time), and the others last one day from when the
				// list is built. For each request the jar drops those three and, by path, i = 5, 6
				// and 13, which leaves 14 of 20.
				c.expires = i % 7 == 0 ? now - 100 : i % 3 == 0 ? 0 : now + 86400;
				out.push_back(c);
			}
		}
		return out;
	}();
	return v;
}

// One URL per site. The www host reaches both the host-only cookies and those of the site's
// domain, and https lets the secure ones through.
std::vector<std::string> request_urls()
{
	std::vector<std::string> urls;
	for (int s = 0; s < site_count; s++) {
		std::string site = "site" + std::to_string(s) + (s % 3 ? ".example.com" : ".example.org");
		urls.push_back("https://www." + site + "/app/cart/item?id=42");
	}
	return urls;
}

// ---- ours ----

void bm_vorn_cookie_header(benchmark::State &state)
{
	vorn_cookie_db *db = vorn_cookie_db_init(nullptr);
	for (const spec &s : specs()) {
		// Not freed here after it is stored: the database takes over the cookie together with its
		// duplicated strings.
		vorn_cookie *c = vorn_cookie_init(nullptr);
		c->name = vorn_strdup(s.name.c_str());
		c->value = vorn_strdup(s.value.c_str());
		c->domain = vorn_strdup(s.domain.c_str());
		c->path = vorn_strdup(s.path.c_str());
		c->expires = s.expires;
		c->flags = static_cast<uint8_t>((s.host_only ? VORN_COOKIE_HOST_ONLY : 0) |
			(s.secure ? VORN_COOKIE_SECURE_ONLY : 0));
		vorn_cookie_normalize(nullptr, c);
		vorn_cookie_store_cookie(db, c);
	}
	std::vector<vorn_iri *> iris;
	for (const std::string &u : request_urls())
		iris.push_back(vorn_iri_parse(u.c_str(), nullptr));
	size_t i = 0, bytes = 0;
	for (auto _ : state) {
		// Going round the sites keeps successive requests from asking for the same cookies. The
		// header can be null, which counts as 0 bytes, and it is the caller's to free.
		char *h = vorn_cookie_create_request_header(db, iris[i++ % iris.size()]);
		bytes += h ? std::strlen(h) : 0;
		benchmark::DoNotOptimize(h);
		vorn_free(h);
	}
	state.counters["bytes/header"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
	state.SetItemsProcessed(state.iterations());
	for (vorn_iri *iri : iris)
		vorn_iri_free(&iri);
	vorn_cookie_db_free(&db);
}
BENCHMARK(bm_vorn_cookie_header);

// ---- the usual alternative ----

struct std_cookie {
	std::string name, value, domain, path;
	int64_t expires;
	bool host_only, secure;
	uint32_t order;
};

struct std_cookie_jar {
	std::mutex mutex;
	std::unordered_map<std::string, std::vector<std_cookie>> by_domain;
	// Numbers the cookies in the order they were added; header() uses it to settle ties.
	uint32_t next_order = 0;

	void add(const spec &s)
	{
		std::lock_guard<std::mutex> lock(mutex);
		// Appends without looking for an existing cookie of the same name, domain and path, so the
		// input must hold no duplicates, as specs() does not.
		by_domain[s.domain].push_back({s.name, s.value, s.domain, s.path, s.expires, s.host_only, s.secure, ++next_order});
	}

	// A prefix counts only if it ends at a path boundary: "/app" matches "/app/cart" but not
	// "/application", and "/app/" brings its own slash. The last index is within the text, because
	// the prefix matched and equal lengths were accepted just before.
	static bool path_match(const std::string &cookie_path, const std::string &request_path)
	{
		if (cookie_path == "/" || cookie_path.empty())
			return true;
		if (request_path.compare(0, cookie_path.size(), cookie_path) != 0)
			return false;
		return request_path.size() == cookie_path.size() || cookie_path.back() == '/' ||
		       request_path[cookie_path.size()] == '/';
	}

	std::string header(const std::string &host, const std::string &path, bool https)
	{
		int64_t now = static_cast<int64_t>(time(nullptr));
		// Holds pointers into the vectors of by_domain. The lock is kept until the function
		// returns, so no add() can move the cookies while they are sorted and copied out.
		std::vector<const std_cookie *> chosen;
		std::lock_guard<std::mutex> lock(mutex);
		for (size_t start = 0;;) {
			auto it = by_domain.find(host.substr(start));
			if (it != by_domain.end()) {
				for (const std_cookie &c : it->second) {
					// A start other than 0 means a parent domain is being looked up, where
					// host-only cookies do not apply.
					if (c.host_only && start != 0)
						continue;
					if (c.expires && now >= c.expires)
						continue;
					if (c.secure && !https)
						continue;
					if (!path_match(c.path, path))
						continue;
					chosen.push_back(&c);
				}
			}
			size_t dot = host.find('.', start);
			if (dot == std::string::npos)
				break;
			start = dot + 1;
		}
		std::sort(chosen.begin(), chosen.end(), [](const std_cookie *a, const std_cookie *b) {
			// Longer paths go first, and equal lengths go by age. std::sort does not keep equal
			// elements in order, so without the second key the header could vary.
			return a->path.size() != b->path.size() ? a->path.size() > b->path.size() : a->order < b->order;
		});
		std::string out;
		for (const std_cookie *c : chosen) {
			if (!out.empty())
				out += "; ";
			out += c->name;
			out += '=';
			out += c->value;
		}
		return out;
	}
};

void bm_std_unordered_map_cookie_header(benchmark::State &state)
{
	std_cookie_jar jar;
	for (const spec &s : specs())
		jar.add(s);
	struct request {
		std::string host, path;
	};
	std::vector<request> requests;
	for (const std::string &u : request_urls()) {
		size_t host_start = u.find("://") + 3, path_start = u.find('/', host_start), query = u.find('?');
		requests.push_back({u.substr(host_start, path_start - host_start), u.substr(path_start, query - path_start)});
	}
	size_t i = 0, bytes = 0;
	for (auto _ : state) {
		const request &r = requests[i++ % requests.size()];
		std::string h = jar.header(r.host, r.path, true);
		bytes += h.size();
		benchmark::DoNotOptimize(h);
	}
	state.counters["bytes/header"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(bm_std_unordered_map_cookie_header);

VORN_BENCH_COMPARE("Cookie header from 1000 cookies", "bm_std_unordered_map_cookie_header", "bm_vorn_cookie_header");

} // namespace
