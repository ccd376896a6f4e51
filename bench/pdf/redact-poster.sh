#!/bin/sh
# `pdf redact` of one poster-size page (24 x 36 inches, 1728 x 2592 points) at the default
# 200 dpi: a 4800 x 7200 raster, about 100 MB of RGB. Prints wall time and peak RSS of the
# program (Ghostscript, its child, is counted apart by GNU time), and checks the result.
# Usage: bench/pdf/redact-poster.sh [build-folder or program]
#
# Measured on the shared 8-core machine at load around 30, with pdf.js's issue12810.pdf (the
# same page size) and this script's page alike: 3.3 s and 312 MB before (the raster held as
# RGBA, then as RGB, then copied for qpdf), 2.5 s and 113 MB now (Ghostscript's RGB raster
# painted in place and packed a piece at a time before qpdf takes it).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
target=${1:-$root/build}
. "$root/bench/common.sh"
cli=$(bench_program "$target")
bench_needs gs qpdf python3
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-redact-poster.XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 - "$work/poster.pdf" <<'PY'
import sys
text = "BT /F1 96 Tf 100 2400 Td (POSTER TITLE) Tj ET " + " ".join(
    f"BT /F1 18 Tf 100 {2300 - 24 * i} Td (Line {i} of the poster's body text) Tj ET" for i in range(80))
objs = ["<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1728 2592] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
        f"<< /Length {len(text)} >>\nstream\n{text}\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
out, offsets = "%PDF-1.4\n", []
for n, o in enumerate(objs, 1):
    offsets.append(len(out))
    out += f"{n} 0 obj {o} endobj\n"
xref = len(out)
out += f"xref\n0 {len(objs) + 1}\n0000000000 65535 f \n" + "".join(f"{o:010d} 00000 n \n" for o in offsets)
out += f"trailer << /Size {len(objs) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n"
open(sys.argv[1], "w").write(out)
PY
echo "load: $(uptime | sed 's/.*load average: //')"
/usr/bin/time -o "$work/time.txt" -f "pdf redact, 1 poster page at 200 dpi: %e s wall, %U + %S s CPU, %M KB peak RSS" \
  "$cli" pdf redact "$work/poster.pdf" --area 100,100,400,200 -o "$work/out" >/dev/null 2>&1
cat "$work/time.txt"
qpdf --check "$work/out/poster (redacted).pdf" >/dev/null && echo "result passes qpdf --check"
