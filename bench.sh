#!/usr/bin/env bash
# Builds and runs every benchmark. Each prints our code beside the usual alternative
# and ends with its ratios, peer time divided by ours. The network benchmarks start
# their own peers on loopback (nginx, gnutls-serv, an OCSP responder) through the
# test support, so the build is configured with the tests; only the benchmarks are
# compiled.
# Each case runs three times, interleaved in random order with the others so that
# both sides of a comparison see the same load; the ratios are of the medians.
# Usage: ./bench.sh [benchmark-name-pattern]   e.g. ./bench.sh printf
set -euo pipefail
cd "$(dirname "$0")"
. ./tools/setup.sh
vorn_install_packages
# The configure step's notes name any comparison this machine cannot make.
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=ON -DVORN_BENCH=ON |
	{ grep '^-- Benchmarks:' || true; }
cmake --build build-bench -j "$(nproc 2>/dev/null || echo 4)" --target vorn_benchmarks >/dev/null
status=0
for src in bench/*_bench.cpp; do
	name=$(basename "$src" .cpp)
	case "$name" in *${1:-}*) ;; *) continue ;; esac
	echo "== $name"
	if [ ! -x "build-bench/bench/$name" ]; then
		echo "$name was not built" >&2
		status=1
		continue
	fi
	"build-bench/bench/$name" --benchmark_min_time=0.2 --benchmark_repetitions=3 \
		--benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true || status=1
done
exit $status
