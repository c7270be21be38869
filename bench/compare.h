// Pairs of benchmark cases that do the same work: the peer a user would otherwise
// pick, and ours. After the runs, compare_main.cpp prints the peer's time divided by
// ours for every pair whose two cases both ran without an error (above 1: ours is
// faster).
#ifndef VORN_BENCH_COMPARE_H
#define VORN_BENCH_COMPARE_H

namespace vorn::bench {

// Case names are as Google Benchmark prints them, without the suffixes that the
// run settings add ("/iterations:3", "/real_time"): "BM_parse_curl",
// "BM_vorn_https_get/tls13_full".
struct comparison {
	comparison(const char *what, const char *peer_case, const char *our_case);
};

} // namespace vorn::bench

#define VORN_BENCH_JOIN2(a, b) a##b
#define VORN_BENCH_JOIN(a, b) VORN_BENCH_JOIN2(a, b)
#define VORN_BENCH_COMPARE(what, peer_case, our_case)                                           \
	static const ::vorn::bench::comparison VORN_BENCH_JOIN(vorn_bench_comparison_, __LINE__)( \
		what, peer_case, our_case)

#endif
