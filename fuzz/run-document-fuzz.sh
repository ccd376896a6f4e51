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
formats="docx odt rtf md"

# Built in the project's fuzzing tree (fuzz/build.sh), linked as the program links.
targets=
for f in $formats; do
  mkdir -p "$out/seeds-$f" "$out/corpus-$f" "$out/crashes"
  targets="$targets ${f}_read_fuzzer"
done
# shellcheck disable=SC2086
bins=$("$here/build.sh" $targets)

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
  "$bins/${f}_read_fuzzer" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -malloc_limit_mb=1024 -max_len=65536 \
    -artifact_prefix="$out/crashes/$f-" "$@" "$out/corpus-$f" "$out/seeds-$f"
done
