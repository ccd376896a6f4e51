#!/bin/sh
# Builds the workbook readers' fuzzer with clang (libFuzzer + AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs it. The first byte of an input picks the
# reader: 0 XLS, 1 XLSX, 2 XLSB, 3 ODS, 4 CSV.
# Usage: fuzz/run-sheets-fuzz.sh [seconds] [extra libFuzzer flags]
# Crashes land in fuzz/out-sheets/crashes; the corpus grows in fuzz/out-sheets/corpus.
set -eu
bash "$(dirname "$0")/../scripts/setup.sh" fuzz >/dev/null
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${PELLUCORA_FUZZ_OUT:-$here/out-sheets}
seconds=${1:-120}
[ $# -gt 0 ] && shift
mkdir -p "$out/corpus" "$out/seeds" "$out/crashes"

cxx=${CXX_FUZZ:-clang++}
bin=$out/sheets_fuzzer
srcs="$root/libs/sheets/src/*.cpp $root/libs/containers/src/compound_file.cpp $root/libs/containers/src/zip_parts.cpp $root/libs/containers/src/zip_directory.cpp
  $root/libs/containers/src/zip_stream.cpp
  $root/libs/containers/src/xml_reader.cpp $root/libs/core/src/kinds.cpp $root/libs/platform/src/text.cpp
  $root/libs/platform/src/io_posix.cpp"
if [ ! -x "$bin" ] || [ -n "$(find "$root/libs/sheets" "$root/libs/containers" "$root/libs/platform" "$here" -newer "$bin" -name '*.[ch]pp' | head -n 1)" ]; then
  # shellcheck disable=SC2046,SC2086
  "$cxx" -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$here/compat" -I"$root/libs/sheets/include" -I"$root/libs/sheets/src" -I"$root/libs/containers/include" \
    -I"$root/libs/core/include" -I"$root/libs/platform/include" \
    $(pkg-config --cflags libzip libdeflate zlib fmt) \
    "$here/sheets_fuzzer.cpp" $srcs \
    $(pkg-config --libs libzip libdeflate zlib fmt) -o "$bin"
fi

# Seeds: the workbook fixtures, each behind the byte that picks its reader.
fixtures=$root/tests/fixtures/sheets
if [ -z "$(ls -A "$out/seeds")" ]; then
  { printf '\000'; cat "$fixtures/book.xls"; } >"$out/seeds/book.xls.seed"
  { printf '\001'; cat "$fixtures/book.xlsx"; } >"$out/seeds/book.xlsx.seed"
  { printf '\003'; cat "$fixtures/book.ods"; } >"$out/seeds/book.ods.seed"
  printf '\004a,b;c\n"x""y",1e3\r\n007,"open' >"$out/seeds/text.csv.seed"
  [ -f "$here/seeds/kinds.xlsb" ] && { printf '\002'; cat "$here/seeds/kinds.xlsb"; } >"$out/seeds/kinds.xlsb.seed"
fi

exec "$bin" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -malloc_limit_mb=1024 -max_len=65536 \
  -artifact_prefix="$out/crashes/" "$@" "$out/corpus" "$out/seeds"
