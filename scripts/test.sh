#!/usr/bin/env bash
# Builds everything and runs every test. Used as-is by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
jobs=$(nproc)
# A compiler cache, where the machine has one, makes a rebuild of a fresh clone cheap.
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLUCORA_BUILD_TESTS=ON "${launcher[@]}" >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600 "$@"
# The fuzzers are built (not run) wherever clang 16 or newer is there, so that a
# moved source or a changed interface cannot leave them broken unseen.
if compgen -c clang++- | grep -qxE 'clang\+\+-(1[6-9]|[2-9][0-9])'; then
  PELLUCORA_FUZZ_JOBS=$jobs sh fuzz/build.sh >/dev/null
else
  echo "test.sh: no clang 16 or newer, the fuzzers were not built (bash scripts/setup.sh fuzz)" >&2
fi
