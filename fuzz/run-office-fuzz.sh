#!/bin/sh
# Builds the office text-scan fuzzer with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for the given seconds. ZIP input is scanned as a DOCX, a
# PPTX and an XLSX; other input as one XML part, alone and inside a fresh package of each kind.
# Usage: fuzz/run-office-fuzz.sh [seconds] [extra libFuzzer flags]
# Crashes land in fuzz/out/office/crashes/.
set -eu
bash "$(dirname "$0")/../scripts/setup.sh" fuzz >/dev/null
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${PELLUCORA_FUZZ_OUT:-$here/out}/office
seconds=${1:-120}
[ $# -gt 0 ] && shift
cxx=${CXX_FUZZ:-clang++}
bin=$out/office_scan_fuzzer
mkdir -p "$out/seeds" "$out/corpus" "$out/crashes"
if [ ! -x "$bin" ] || [ -n "$(find "$root/libs/office" "$root/libs/containers" "$here" -newer "$bin" -name '*.[ch]pp' | head -n 1)" ]; then
  # shellcheck disable=SC2046
  "$cxx" -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$here/compat" -I"$root/libs/office/include" -I"$root/libs/containers/include" \
    -I"$root/libs/platform/include" -I"$root/libs/core/include" $(pkg-config --cflags fmt libzip libdeflate) \
    "$here/office_scan_fuzzer.cpp" "$root/libs/office/src/text_scan.cpp" "$root/libs/containers/src/xml_reader.cpp" \
    "$root/libs/containers/src/zip_parts.cpp" "$root/libs/containers/src/zip_directory.cpp" "$root/libs/platform/src/text.cpp" \
    $(pkg-config --libs fmt libzip libdeflate) -o "$bin"
fi

# Seeds: office files of the test fixtures, and a few text parts.
fixtures=$root/tests/fixtures
find "$fixtures" -name '*.docx' -o -name '*.pptx' -o -name '*.xlsx' | while read -r f; do cp "$f" "$out/seeds/"; done
printf '<w:document><w:body><w:p><w:r><w:t>Hello &#x4E2D; &amp; \xED\x95\x9C</w:t></w:r></w:p></w:body></w:document>' > "$out/seeds/document.xml"
printf '<sst><si><t>a</t></si><si><r><t xml:space="preserve">\xE3\x81\x8B</t></r></si></sst>' > "$out/seeds/shared.xml"

"$bin" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -malloc_limit_mb=1024 -max_len=262144 \
  -artifact_prefix="$out/crashes/" "$@" "$out/corpus" "$out/seeds"
