#!/bin/sh
# Builds the document-to-PDF fuzzer with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it: documents read by the Markdown,
# plain-text, RTF and DOCX readers from fuzz bytes, laid out and written as PDF
# with the installed fonts.
# Usage: fuzz/run-document-pdf-fuzz.sh [seconds] [extra libFuzzer flags]
# Crashes land in fuzz/out/document-pdf/crashes/.
set -eu
bash "$(dirname "$0")/../scripts/setup.sh" fuzz >/dev/null
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${PELLUCORA_FUZZ_OUT:-$here/out}/document-pdf
seconds=${1:-120}
[ $# -gt 0 ] && shift
mkdir -p "$out/corpus" "$out/seeds" "$out/crashes"

cxx=${CXX_FUZZ:-clang++}
bin=$out/document_pdf_fuzzer
libs="fmt libzip libdeflate cairo freetype2 fontconfig harfbuzz harfbuzz-subset fribidi libunibreak libthai"
docs=$root/libs/documents/src
if [ ! -x "$bin" ] || [ -n "$(find "$root/libs/documents" "$root/libs/draw" "$root/libs/containers" "$root/libs/core" \
    "$root/libs/platform" "$here" -newer "$bin" -name '*.[ch]pp' | head -n 1)" ]; then
  # shellcheck disable=SC2046,SC2086
  "$cxx" -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$here/compat" -I"$root/libs/documents/include" -I"$docs" -I"$root/libs/containers/include" \
    -I"$root/libs/draw/include" -I"$root/libs/core/include" -I"$root/libs/platform/include" \
    $(pkg-config --cflags $libs) \
    "$here/document_pdf_fuzzer.cpp" "$docs/model.cpp" "$docs/text_util.cpp" "$docs/text_readers.cpp" \
    "$docs/rtf_read.cpp" "$docs/package_read.cpp" "$docs/pdf_layout.cpp" "$root/libs/containers/src/xml_reader.cpp" \
    "$root/libs/containers/src/zip_parts.cpp" "$root/libs/containers/src/zip_directory.cpp" "$root"/libs/draw/src/*.cpp "$root/libs/core/src/kinds.cpp" \
    "$root/libs/core/src/warnings.cpp" "$root/libs/core/src/engine_error.cpp" "$root/libs/platform/src/text.cpp" \
    "$root/libs/platform/src/io_posix.cpp" "$root/libs/platform/src/folders_posix.cpp" $(pkg-config --libs $libs) -o "$bin"
fi

# Seeds: the test documents, each behind the byte that picks its reader
# (0 Markdown, 1 plain text, 2 RTF, 3 DOCX main part).
fixtures=$root/tests/fixtures/documents
if [ -z "$(ls -A "$out/seeds")" ]; then
  { printf '\000'; cat "$fixtures/pandoc.md"; } > "$out/seeds/md" 2>/dev/null || true
  { printf '\001'; cat "$root/README.md"; } > "$out/seeds/txt" 2>/dev/null || true
  { printf '\002'; cat "$fixtures/sample.rtf"; } > "$out/seeds/rtf" 2>/dev/null || true
  if command -v unzip >/dev/null; then
    { printf '\003'; unzip -p "$fixtures/sample.docx" word/document.xml; } > "$out/seeds/docx" || true
  fi
fi

# fontconfig keeps its configuration for the life of the process.
printf 'leak:libfontconfig.so\n' > "$out/lsan.supp"
LSAN_OPTIONS=suppressions=$out/lsan.supp exec "$bin" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
  -malloc_limit_mb=1024 -max_len=65536 -timeout=30 -artifact_prefix="$out/crashes/" "$@" "$out/corpus" "$out/seeds"
