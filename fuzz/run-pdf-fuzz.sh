#!/bin/sh
# Builds the PDF pages fuzzer with g++, AddressSanitizer and UndefinedBehaviorSanitizer
# and its own mutating driver (qpdf's headers do not build with clang 14 and
# libstdc++ 12 in C++23 mode, so libFuzzer is out), and runs it for the given seconds:
# hostile PDFs through the page list, the split, the parts, the page picking and the
# merge. Usage: fuzz/run-pdf-fuzz.sh [seconds]
# The input that crashed is left in fuzz/out/pdf/crashes/current.pdf.
set -eu
bash "$(dirname "$0")/../scripts/setup.sh" fuzz >/dev/null
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${PELLUCORA_FUZZ_OUT:-$here/out}/pdf
seconds=${1:-120}
mkdir -p "$out/seeds" "$out/crashes"
cxx=${CXX_FUZZ_GCC:-g++}
bin=$out/pdf_pages_fuzzer
if [ ! -x "$bin" ] || [ -n "$(find "$root/libs/pdf" "$root/libs/platform" "$here" -newer "$bin" -name '*.[ch]pp' | head -n 1)" ]; then
  # shellcheck disable=SC2046
  "$cxx" -std=c++23 -g -O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined \
    -DPELLUCORA_MUTATION_DRIVER -DPOINTERHOLDER_TRANSITION=4 -I"$root/libs/pdf/include" -I"$root/libs/pdf/src" \
    -I"$root/libs/core/include" -I"$root/libs/platform/include" $(pkg-config --cflags fmt libqpdf libdeflate) \
    "$here/pdf_pages_fuzzer.cpp" "$root"/libs/pdf/src/*.cpp "$root/libs/core/src/engine_error.cpp" "$root/libs/core/src/kinds.cpp" \
    "$root/libs/platform/src/text.cpp" "$root/libs/platform/src/io_posix.cpp" $(pkg-config --libs fmt libqpdf libdeflate) \
    -o "$bin"
fi

# Seeds: small PDFs of several forms, made by qpdf from one written by hand.
if [ -z "$(ls -A "$out/seeds")" ] && command -v qpdf >/dev/null; then
  printf '%s' '%PDF-1.7
1 0 obj << /Type /Catalog /Pages 2 0 R /Outlines 6 0 R >> endobj
2 0 obj << /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 /MediaBox [0 0 200 200] >> endobj
3 0 obj << /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << /Font << /F1 7 0 R >> >> /Annots [<< /Subtype /Link /Rect [0 0 9 9] /Dest [5 0 R /Fit] >>] >> endobj
4 0 obj << /Length 37 >> stream
BT /F1 12 Tf 9 9 Td (Hello) Tj ET
Q
endstream endobj
5 0 obj << /Type /Page /Parent 2 0 R /Rotate 90 >> endobj
6 0 obj << /Type /Outlines /First 8 0 R /Last 8 0 R /Count 1 >> endobj
7 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj
8 0 obj << /Title (two) /Parent 6 0 R /Dest [5 0 R /Fit] >> endobj
trailer << /Root 1 0 R /Size 9 >>
%%EOF
' > "$out/seeds/hand.pdf"
  qpdf "$out/seeds/hand.pdf" "$out/seeds/fixed.pdf" 2>/dev/null || true
  qpdf --object-streams=generate "$out/seeds/hand.pdf" "$out/seeds/packed.pdf" 2>/dev/null || true
  qpdf --qdf "$out/seeds/hand.pdf" "$out/seeds/qdf.pdf" 2>/dev/null || true
fi

"$bin" "$seconds" "$out/crashes/current.pdf" "$out"/seeds/*.pdf
