#!/usr/bin/env bash
# Installs the library into a temporary prefix and builds examples/fetch.c against
# it twice, through pkg-config and through find_package(libvorn), then runs both.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER CMAKE
set -euo pipefail
build=$1 source=$2 cc=$3 cmake=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
for f in include/vorn.h lib/libvorn.so lib/libvorn.so.0 lib/pkgconfig/libvorn.pc \
	lib/cmake/libvorn/libvornConfig.cmake lib/cmake/libvorn/libvornConfigVersion.cmake; do
	[ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
soname=$(readelf -d "$prefix/lib/libvorn.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libvorn.so.0 ] || { echo "soname is '$soname'"; exit 1; }
[ "$(readlink "$prefix/lib/libvorn.so")" = libvorn.so.0 ] || { echo "libvorn.so is no link to the soname"; exit 1; }

# Runs one build of the example: it must load the installed library and run.
check_runs() {
	local exe=$1
	ldd "$exe" | grep "=> $prefix/lib/libvorn.so.0 " >/dev/null || { echo "$exe does not load the installed library:"; ldd "$exe"; exit 1; }
	local status=0
	"$exe" http://127.0.0.1:9/index.html >"$work/out" 2>&1 || status=$?
	if [ "$status" -ge 126 ] || [ ! -s "$work/out" ]; then
		echo "$exe failed with status $status:"; cat "$work/out"; exit 1
	fi
}

# pkg-config, as a Makefile would use it.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
flags=$(pkg-config --cflags --libs libvorn)
"$cc" -std=c99 -Wall -o "$work/fetch-pkgconfig" "$source/examples/fetch.c" $flags -Wl,-rpath,"$prefix/lib"
check_runs "$work/fetch-pkgconfig"
unset PKG_CONFIG_PATH

# find_package, as a CMake project would use it.
mkdir -p "$work/project"
cp "$source/examples/fetch.c" "$work/project/"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(fetch_user C)
find_package(libvorn 0.1 REQUIRED)
add_executable(fetch fetch.c)
target_link_libraries(fetch PRIVATE libvorn::libvorn)
CMAKE
"$cmake" -S "$work/project" -B "$work/project/build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
"$cmake" --build "$work/project/build" >/dev/null
check_runs "$work/project/build/fetch"
echo "installed, built twice and ran"
