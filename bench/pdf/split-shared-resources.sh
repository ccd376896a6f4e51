#!/usr/bin/env bash
# Splitting a PDF whose pages share one resource dictionary, each page drawing one
# form of its own: every part must keep only its page's form. Ours
# (`pellucora-cli run tool.split_pdf`) and qpdf --split-pages (which removes
# unreferenced resources itself) run side by side on the same input.
# Usage: bench/pdf/split-shared-resources.sh [build-dir] [pages]
# Measured once (400 pages, 8-core machine shared with other builds):
#   pellucora-cli split_pdf  0.30 s, peak 22 MB, 400 parts, 482 KB in all
#   qpdf --split-pages       3.87 s, peak 12 MB, 400 parts, 367 KB in all (it also compresses streams)
set -euo pipefail
bash "$(dirname "$0")/../../scripts/setup.sh" bench >/dev/null
build=${1:-build}
pages=${2:-400}
cli="$build/apps/pellucora-cli/pellucora-cli"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work/in.pdf" "$pages" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
objs = []
def add(body):
    objs.append(body)
    return len(objs)
cat, tree, font = add(None), add(None), add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
forms = []
for i in range(n):
    data = b"BT /F1 9 Tf 20 20 Td (" + (b"form %d " % i) * 40 + b") Tj ET"
    forms.append(add(b"<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"))
res = add(b"<< /Font << /F1 %d 0 R >> /XObject << " % font + b" ".join(b"/Fx%d %d 0 R" % (i, f) for i, f in enumerate(forms)) + b" >> >>")
kids = []
for i in range(n):
    data = b"BT /F1 24 Tf 72 700 Td (page %d) Tj ET /Fx%d Do" % (i, i)
    c = add(b"<< /Length %d >>\nstream\n" % len(data) + data + b"\nendstream")
    kids.append(add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] /Resources %d 0 R /Contents %d 0 R >>" % (tree, res, c)))
objs[tree - 1] = b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) + b"] /Count %d >>" % n
objs[cat - 1] = b"<< /Type /Catalog /Pages %d 0 R >>" % tree
out = bytearray(b"%PDF-1.7\n")
offsets = []
for i, body in enumerate(objs):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % (i + 1) + body + b"\nendobj\n"
x = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
for o in offsets:
    out += b"%010d 00000 n \n" % o
out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, cat, x)
open(path, "wb").write(out)
PY

echo "input: $pages pages, $(stat -c %s "$work/in.pdf") bytes, one shared resource dictionary with $pages forms"
measure() {  # label, folder of parts, command...
  local label=$1 dir=$2
  shift 2
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>&1
  local wall user sys rss
  read -r wall user sys rss < <(tail -n 1 "$work/time")
  printf '%-28s %6.2f s  cpu %6.2f s  peak %6d KB  parts %4d  total %10d bytes\n' "$label" "$wall" \
    "$(echo "$user + $sys" | bc)" "$rss" "$(find "$dir" -name '*.pdf' | wc -l)" "$(du -cb "$dir"/*.pdf | tail -1 | cut -f1)"
}
mkdir -p "$work/ours" "$work/qpdf"
cp "$work/in.pdf" "$work/ours/in.pdf"
measure "pellucora-cli split_pdf" "$work/ours/in (pages)" "$cli" run tool.split_pdf "$work/ours/in.pdf"
measure "qpdf --split-pages" "$work/qpdf" qpdf --split-pages "$work/in.pdf" "$work/qpdf/in-%d.pdf"
