#!/usr/bin/env bash
# Builds and runs the benchmarks; each prints our code beside the usual alternative.
# Usage: ./bench.sh [benchmark-name-regex]   e.g. ./bench.sh printf
set -euo pipefail
cd "$(dirname "$0")"
. ./tools/setup.sh
vorn_install_packages
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc 2>/dev/null || echo 4)" >/dev/null
for b in build-bench/bench/*_bench; do
	case "$(basename "$b")" in *${1:-}*) ;; *) continue ;; esac
	echo "== $(basename "$b")"
	"$b" --benchmark_min_time=0.2
done
