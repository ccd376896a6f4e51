#!/bin/sh
# Builds fuzz targets in their own tree, with clang, the sanitizers and the
# project's own CMake (fuzz/CMakeLists.txt), and prints the folder that holds
# them. Usage: fuzz/build.sh [target...]   (default: every fuzzer)
# The tree is PELLUCORA_FUZZ_BUILD, else build-fuzz beside the sources.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${PELLUCORA_FUZZ_BUILD:-$root/build-fuzz}
# The newest clang there is: the tree needs 16 or newer (Debian 12: clang-16).
version=
for v in 19 18 17 16; do
  if command -v "clang++-$v" >/dev/null 2>&1; then version=-$v; break; fi
done
cxx=${CXX_FUZZ:-clang++$version}
cc=${CC_FUZZ:-clang$version}
launcher=
command -v ccache >/dev/null 2>&1 && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
generator=
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" $generator $launcher -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_COMPILER="$cxx" -DPELLUCORA_FUZZ=ON -DPELLUCORA_BUILD_TESTS=OFF >&2
[ $# -gt 0 ] || set -- fuzzers
jobs=${PELLUCORA_FUZZ_JOBS:-$(nproc)}
for target in "$@"; do
  cmake --build "$build" -j "$jobs" --target "$target" >&2
done
echo "$build/fuzz"
