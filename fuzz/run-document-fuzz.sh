#!/bin/sh
# Builds the document reader fuzzers with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for the given seconds:
#   docx_read_fuzzer  odt_read_fuzzer  rtf_read_fuzzer  md_read_fuzzer
# The package fuzzers also wrap input that is not a ZIP archive into a package as its main XML part.
# Usage: fuzz/run-document-fuzz.sh [seconds per fuzzer] [extra libFuzzer flags]
# Crashes land in fuzz/out/documents/crashes/.
set -eu
bash "$(dirname "$0")/../scripts/setup.sh" fuzz >/dev/null
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${PELLUCORA_FUZZ_OUT:-$here/out}/documents
seconds=${1:-120}
[ $# -gt 0 ] && shift
cxx=${CXX_FUZZ:-clang++}
docs=$root/libs/documents/src
cont=$root/libs/containers/src
formats="docx odt rtf md"

for f in $formats; do
  bin=$out/${f}_read_fuzzer
  mkdir -p "$out/seeds-$f" "$out/corpus-$f" "$out/crashes"
  if [ ! -x "$bin" ] || [ -n "$(find "$root/libs/documents" "$root/libs/containers" "$root/libs/platform" "$here" -newer "$bin" -name '*.[ch]pp' | head -n 1)" ]; then
    # shellcheck disable=SC2046
    "$cxx" -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
      -DDOCUMENT_FORMAT="$f" -I"$here/compat" -I"$root/libs/documents/include" -I"$docs" \
      -I"$root/libs/containers/include" -I"$root/libs/core/include" -I"$root/libs/platform/include" \
      -I"$root/libs/sheets/include" $(pkg-config --cflags fmt libzip libdeflate) \
      "$here/document_read_fuzzer.cpp" "$docs/model.cpp" "$docs/text_util.cpp" "$docs/text_readers.cpp" \
      "$docs/rtf_read.cpp" "$docs/package_read.cpp" "$cont/xml_reader.cpp" "$cont/zip_parts.cpp" "$cont/zip_directory.cpp" \
      "$root/libs/platform/src/text.cpp" $(pkg-config --libs fmt libzip libdeflate) -o "$bin"
  fi
done

# Seeds: the documents other programs wrote for the tests, and their main XML parts.
fixtures=$root/tests/fixtures/documents
cp "$fixtures/sample.docx" "$fixtures/pandoc.docx" "$out/seeds-docx/" 2>/dev/null || true
cp "$fixtures/sample.odt" "$out/seeds-odt/" 2>/dev/null || true
cp "$fixtures/sample.rtf" "$out/seeds-rtf/" 2>/dev/null || true
cp "$fixtures/pandoc.md" "$out/seeds-md/" 2>/dev/null || true
if command -v unzip >/dev/null; then
  unzip -p "$fixtures/sample.docx" word/document.xml > "$out/seeds-docx/document.xml" || true
  unzip -p "$fixtures/sample.odt" content.xml > "$out/seeds-odt/content.xml" || true
fi

for f in $formats; do
  "$out/${f}_read_fuzzer" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -malloc_limit_mb=1024 -max_len=65536 \
    -artifact_prefix="$out/crashes/$f-" "$@" "$out/corpus-$f" "$out/seeds-$f"
done
