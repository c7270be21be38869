// Containers on URL lists: vorn_vector append and sorted find beside std::vector with
// std::sort and std::lower_bound; vorn_stringmap put and get beside
// std::unordered_map<std::string, ...>.
#include <vorn.h>

#include "bench/compare.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// A crawl-like URL list: a few hosts, nested paths, queries on some.
std::vector<std::string> make_urls(size_t n)
{
	static const char *const hosts[] = {"www.example.com", "cdn.example.net", "static.images.example.org",
	                                    "blog.example.com", "shop.example.co.uk"};
	static const char *const dirs[] = {"articles", "img", "assets/js", "category/books", "2024/05/17"};
	std::vector<std::string> urls;
	urls.reserve(n);
	for (size_t i = 0; i < n; i++) {
		std::string u = "https://";
		u += hosts[i % 5];
		u += '/';
		u += dirs[(i / 5) % 5];
		u += "/item-" + std::to_string(i * 2654435761u % 1000003);
		// The + binds tighter than ?:, so the id is added to the .php form only, which every third
		// URL gets.
		u += i % 3 ? ".html" : ".php?id=" + std::to_string(i);
		urls.push_back(std::move(u));
	}
	return urls;
}

// Built on the first call and kept until the program ends. The vector cases store c_str() pointers
// into these strings, so the list must not be changed or copied to a shorter-lived place.
const std::vector<std::string> &urls_10k()
{
	static const std::vector<std::string> u = make_urls(10000);
	return u;
}

const std::vector<std::string> &urls_100k()
{
	static const std::vector<std::string> u = make_urls(100000);
	return u;
}

// The arguments are the stored text pointers themselves, not pointers to them as qsort would pass.
int cmp_text(const void *a, const void *b)
{
	return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

void BM_vorn_vector_append(benchmark::State &state)
{
	const auto &urls = urls_10k();
	for (auto _ : state) {
		vorn_vector *v = vorn_vector_create(16, cmp_text);
		// The elements point into the static URL list, so the vector must not free them.
		vorn_vector_set_destructor(v, nullptr);
		for (const auto &u : urls)
			vorn_vector_add(v, u.c_str());
		benchmark::DoNotOptimize(v);
		// Freeing is inside the timed loop, as the destructor of the std::vector below is.
		vorn_vector_free(&v);
	}
	state.SetItemsProcessed(state.iterations() * urls.size());
}
BENCHMARK(BM_vorn_vector_append);

void BM_std_vector_append(benchmark::State &state)
{
	const auto &urls = urls_10k();
	for (auto _ : state) {
		// Nothing is reserved, so the repeated growth is part of the measured work.
		std::vector<const char *> v;
		for (const auto &u : urls)
			v.push_back(u.c_str());
		benchmark::DoNotOptimize(v.data());
	}
	state.SetItemsProcessed(state.iterations() * urls.size());
}
BENCHMARK(BM_std_vector_append);

void BM_vorn_vector_sorted_find(benchmark::State &state)
{
	const auto &urls = urls_10k();
	vorn_vector *v = vorn_vector_create(16, cmp_text);
	vorn_vector_set_destructor(v, nullptr);
	for (const auto &u : urls)
		vorn_vector_add(v, u.c_str());
	// Sorting happens once, before the loop, so only the lookups are timed.
	vorn_vector_sort(v);
	for (auto _ : state) {
		long found = 0;
		for (const auto &u : urls)
			found += vorn_vector_find(v, u.c_str()) >= 0;
		benchmark::DoNotOptimize(found);
	}
	state.SetItemsProcessed(state.iterations() * urls.size());
	vorn_vector_free(&v);
}
BENCHMARK(BM_vorn_vector_sorted_find);

void BM_std_vector_lower_bound(benchmark::State &state)
{
	const auto &urls = urls_10k();
	// The same byte order as cmp_text, so both sides search an equally ordered list. The sort and
	// the search must use the same comparison.
	auto less = [](const char *a, const char *b) { return std::strcmp(a, b) < 0; };
	std::vector<const char *> v;
	for (const auto &u : urls)
		v.push_back(u.c_str());
	std::sort(v.begin(), v.end(), less);
	for (auto _ : state) {
		long found = 0;
		for (const auto &u : urls) {
			// lower_bound gives the first element not less than the key, which can be a larger
			// text or the end. Only the strcmp after it tells a real match, and the end check must
			// come first because the end cannot be read.
			auto it = std::lower_bound(v.begin(), v.end(), u.c_str(), less);
			found += it != v.end() && std::strcmp(*it, u.c_str()) == 0;
		}
		benchmark::DoNotOptimize(found);
	}
	state.SetItemsProcessed(state.iterations() * urls.size());
}
BENCHMARK(BM_std_vector_lower_bound);

// Put owns copies of the keys on both sides, as a std::string key would.
void BM_vorn_stringmap_put(benchmark::State &state)
{
	const auto &urls = urls_100k();
	for (auto _ : state) {
		// The map starts small and is filled with 100000 entries, so its growth is timed, and so
		// is freeing it at the end of each pass.
		vorn_stringmap *m = vorn_stringmap_create(16);
		// The values are integers held in the pointer itself and must not be freed. The key
		// destructor is left in place because the keys are copies handed over to the map.
		vorn_hashmap_set_value_destructor(m, nullptr);
		int i = 0;
		for (const auto &u : urls)
			vorn_hashmap_put(m, vorn_strmemdup(u.data(), u.size()), reinterpret_cast<void *>(intptr_t(++i)));
		benchmark::DoNotOptimize(m);
		vorn_hashmap_free(&m);
	}
	state.SetItemsProcessed(state.iterations() * urls.size());
}
BENCHMARK(BM_vorn_stringmap_put)->Unit(benchmark::kMillisecond);

void BM_std_unordered_map_put(benchmark::State &state)
{
	const auto &urls = urls_100k();
	for (auto _ : state) {
		std::unordered_map<std::string, int> m;
		int i = 0;
		for (const auto &u : urls)
			m.emplace(u, ++i);
		benchmark::DoNotOptimize(m);
	}
	state.SetItemsProcessed(state.iterations() * urls.size());
}
BENCHMARK(BM_std_unordered_map_put)->Unit(benchmark::kMillisecond);

// Lookups of every key, in an order unlike the insertion order.
void BM_vorn_stringmap_get(benchmark::State &state)
{
	const auto &urls = urls_100k();
	vorn_stringmap *m = vorn_stringmap_create(16);
	// Unlike in the put case, the keys are borrowed from the static list, so the map must free
	// neither keys nor values.
	vorn_hashmap_set_key_destructor(m, nullptr);
	vorn_hashmap_set_value_destructor(m, nullptr);
	int i = 0;
	for (const auto &u : urls)
		vorn_hashmap_put(m, u.c_str(), reinterpret_cast<void *>(intptr_t(++i)));
	// Reversed copies of the keys. Their addresses differ from those stored in the map, so a
	// lookup has to compare the text and cannot succeed on an equal pointer.
	std::vector<std::string> probe(urls.rbegin(), urls.rend());
	for (auto _ : state) {
		// The values are 1 to 100000, so a pass that finds every key sums to 5000050000. Passing
		// the sum on keeps the compiler from dropping the lookups.
		long sum = 0;
		for (const auto &u : probe) {
			// Read only after a successful get, since it has no value before that.
			void *v;
			if (vorn_hashmap_get(m, u.c_str(), &v))
				sum += reinterpret_cast<intptr_t>(v);
		}
		benchmark::DoNotOptimize(sum);
	}
	state.SetItemsProcessed(state.iterations() * urls.size());
	vorn_hashmap_free(&m);
}
BENCHMARK(BM_vorn_stringmap_get)->Unit(benchmark::kMillisecond);

void BM_std_unordered_map_get(benchmark::State &state)
{
	const auto &urls = urls_100k();
	std::unordered_map<std::string, int> m;
	int i = 0;
	for (const auto &u : urls)
		m.emplace(u, ++i);
	std::vector<std::string> probe(urls.rbegin(), urls.rend());
	for (auto _ : state) {
		long sum = 0;
		for (const auto &u : probe) {
			// find leaves the map unchanged on a miss, where operator[] would insert an entry.
			auto it = m.find(u);
			if (it != m.end())
				sum += it->second;
		}
		benchmark::DoNotOptimize(sum);
	}
	state.SetItemsProcessed(state.iterations() * urls.size());
}
BENCHMARK(BM_std_unordered_map_get)->Unit(benchmark::kMillisecond);

// The peer's name comes first, then ours. Both are matched as text against the registered cases,
// so renaming a function means changing its line here too.
VORN_BENCH_COMPARE("vector append, 10k URLs", "BM_std_vector_append", "BM_vorn_vector_append");
VORN_BENCH_COMPARE("sorted vector find, 10k URLs", "BM_std_vector_lower_bound", "BM_vorn_vector_sorted_find");
VORN_BENCH_COMPARE("string map put, 100k URLs", "BM_std_unordered_map_put", "BM_vorn_stringmap_put");
VORN_BENCH_COMPARE("string map get, 100k URLs", "BM_std_unordered_map_get", "BM_vorn_stringmap_get");

} // namespace
