#!/usr/bin/env bash
# Builds libvorn and runs its whole test suite. On a fresh Debian 12 machine it
# first installs the packages it needs. With CI=true it also runs the suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, under ThreadSanitizer for the
# threaded tests, and replays the fuzz corpora.
set -euo pipefail
cd "$(dirname "$0")"
. ./tools/setup.sh
vorn_install_packages

jobs=$(nproc 2>/dev/null || echo 4)

build_and_test() { # dir, ctest args..., -- cmake args...
	local dir=$1; shift
	local ctest_args=()
	while [ $# -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
	[ $# -gt 0 ] && shift
	cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
	cmake --build "$dir" -j "$jobs"
	(cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "${ctest_args[@]}")
}

build_and_test build

if [ "${CI:-}" = "true" ]; then
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		build_and_test build-asan -- -DVORN_SANITIZE=ON -DVORN_BENCH=OFF
	TSAN_OPTIONS=halt_on_error=1 \
		build_and_test build-tsan -L threads -- -DVORN_TSAN=ON -DVORN_BENCH=OFF
	CC=clang-14 CXX=clang++-14 ASAN_OPTIONS=detect_leaks=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		build_and_test build-fuzz -- -DVORN_FUZZ=ON -DVORN_TESTS=OFF -DVORN_BENCH=OFF
fi
echo "all tests passed"
