#!/usr/bin/env bash
# Builds everything and runs every test. Used as-is by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLUCORA_BUILD_TESTS=ON >/dev/null
cmake --build build -j "$jobs"
# The fuzzers are built (not run) from the same CMake whenever clang is there,
# so a source that moves can never leave them unable to link.
if command -v clang++ >/dev/null 2>&1; then
  PELLUCORA_FUZZ_JOBS=$jobs bash fuzz/build.sh >/dev/null
fi
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600 "$@"
