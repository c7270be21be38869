#!/usr/bin/env bash
# Builds libvorn and runs its main job through the example program.
# Usage: ./run.sh [arguments for examples/fetch]
set -euo pipefail
cd "$(dirname "$0")"
. ./tools/setup.sh
vorn_install_packages
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 4)" --target fetch >/dev/null
if [ $# -eq 0 ]; then
	# A URL to take apart, and a reference to resolve against it.
	set -- "https://example.com/a/b/../c?q=1#top" "../d?x=1"
fi
exec ./build/fetch "$@"
