// HSTS matching: vorn_hsts_host_match for names five labels deep against 10 000
// policies, beside the same walk over a std::unordered_map of host names.
#include <vorn.h>

#include "bench/compare.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

// An even count matters for the names below: i * 31 % policies is then odd just when i is odd, so
// the subdomain flag follows the parity of the name's index.
constexpr int policies = 10000;
constexpr int lookups = 1000000;

const char *const tlds[] = {"com", "net", "org", "co.uk", "de", "io", "example"};

// 100003 is prime and larger than policies, so no two policies get the same number. Policy 31
// gives 245489 % 100003 = 45483 and tlds[3], hence site45483.co.uk.
std::string policy_host(int i)
{
	return "site" + std::to_string(i * 7919 % 100003) + "." + tlds[i % 7];
}

// Names five labels deep: under a policy (a third through its own subdomain
// flag), or under a domain without one.
const std::vector<std::string> &names()
{
	static const std::vector<std::string> n = [] {
		std::vector<std::string> v;
		v.reserve(lookups);
		for (int i = 0; i < lookups; i++) {
			// Odd policies carry the subdomain flag, so the map walk matches names with i odd and
			// i % 3 not 2: 333334 of the million.
			std::string base = i % 3 == 2 ? "other" + std::to_string(i % 5000) + ".com" : policy_host(i * 31 % policies);
			std::string name = "a" + std::to_string(i % 10) + ".img.cdn." + base;
			while (std::count(name.begin(), name.end(), '.') < 4)
				name = "w." + name;
			v.push_back(std::move(name));
		}
		return v;
	}();
	return n;
}

void BM_vorn_hsts_host_match(benchmark::State &state)
{
	vorn_hsts_db *db = vorn_hsts_db_init(nullptr, nullptr);
	for (int i = 0; i < policies; i++)
		vorn_hsts_db_add(db, policy_host(i).c_str(), 0, 1000000, i & 1);
	// Fetched before the timed loop, as the first call builds a million strings.
	const auto &n = names();
	long hits = 0;
	for (auto _ : state)
		for (const auto &name : n)
			hits += vorn_hsts_host_match(db, name.c_str(), 443);
	benchmark::DoNotOptimize(hits);
	// The same answers on both sides, or the comparison means nothing.
	state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
	state.SetItemsProcessed(state.iterations() * lookups);
	vorn_hsts_db_free(&db);
}
BENCHMARK(BM_vorn_hsts_host_match)->Unit(benchmark::kMillisecond);

struct policy {
	int64_t expires;
	uint16_t port;
	bool include_subdomains;
};

// The transparent hash and std::equal_to<> together let find take a string_view, so the walk
// builds no std::string per suffix.
struct name_hash {
	using is_transparent = void;
	size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using policy_map = std::unordered_map<std::string, policy, name_hash, std::equal_to<>>;

int std_match(const policy_map &map, std::string_view name, uint16_t port)
{
	int64_t now = time(nullptr);
	if (port == 80 || port == 0)
		port = 443;
	// An exact match counts without the subdomain flag, which parent domains need.
	auto it = map.find(name);
	if (it != map.end() && it->second.port == port && it->second.expires >= now)
		return 1;
	// Drops one label per round. a1.img.cdn.site45483.co.uk is found at the fourth lookup, as
	// policy 31 has the flag; a0.img.cdn.site0.com goes on to com and returns 0, as policy 0 has
	// none.
	for (size_t dot; (dot = name.find('.')) != std::string_view::npos;) {
		name.remove_prefix(dot + 1);
		it = map.find(name);
		if (it != map.end() && it->second.port == port && it->second.include_subdomains &&
			it->second.expires >= now)
			return 1;
	}
	return 0;
}

void BM_std_unordered_map_walk(benchmark::State &state)
{
	policy_map map;
	int64_t now = time(nullptr);
	for (int i = 0; i < policies; i++)
		map[policy_host(i)] = {now + 1000000, 443, (i & 1) != 0};
	const auto &n = names();
	long hits = 0;
	for (auto _ : state)
		for (const auto &name : n)
			hits += std_match(map, name, 443);
	benchmark::DoNotOptimize(hits);
	state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
	state.SetItemsProcessed(state.iterations() * lookups);
}
BENCHMARK(BM_std_unordered_map_walk)->Unit(benchmark::kMillisecond);

VORN_BENCH_COMPARE("HSTS match, 1M names", "BM_std_unordered_map_walk", "BM_vorn_hsts_host_match");

} // namespace
