#!/usr/bin/env bash
# Peak memory of a merge whose second source keeps its objects packed in object
# streams laid out to cost memory: ours (`pellucora-cli merge`) beside
# `qpdf --empty --pages` on the same two files. Layouts (made by bench/pdf_objects.py):
#   before N   N pages, each alone in an object stream whose objects start 63 MiB of
#              blanks in (a 1 MB file at 16 pages);
#   first N    N pages, each first in its object stream with 63 MiB of blanks after it
#              and its font after those;
#   shared N   N pages that each list one annotation, packed first in its stream with
#              4 MiB of blanks after it (a 55 KB file at 200 pages);
#   named N    one page that names one packed annotation N times, 63 MiB of blanks
#              after it;
#   unused N   one page whose cross-reference stream also lists N unused objects
#              (55 KB at 8 million), which the object model reads.
# The strict reader of later sources decodes each object stream once, copies each
# object's own text once and drops the stream.
# Usage: bench/pdf/packed-merge-memory.sh [build-dir] [layout:count...]
#        (default: before:4 before:16 before:64 first:16 shared:200 named:60 unused:8000000)
set -euo pipefail
here=$(dirname "$0")
. "$here/../common.sh"
build=${1:-build}
shift || true
layouts=(before:4 before:16 before:64 first:16 shared:200 named:60 unused:8000000)
[ $# -gt 0 ] && layouts=("$@")
bench_start "$build" packed-merge python3 qpdf /usr/bin/time

python3 "$here/make_text_pages.py" "$work/plain.pdf" 1
printf '%-7s %-6s %-8s %-22s %7s %7s %9s\n' layout count "file KB" program "wall s" "CPU s" "peak MiB"
for layout in "${layouts[@]}"; do
  kind=${layout%%:*} n=${layout##*:}
  case $kind in
    before) make="write_packed_pages(sys.argv[1], int(sys.argv[2]), 63 << 20)" pages=$n ;;
    first) make="write_pages_first(sys.argv[1], int(sys.argv[2]), 63 << 20)" pages=$n ;;
    shared) make="write_shared_annotation(sys.argv[1], int(sys.argv[2]), 4 << 20)" pages=$n ;;
    named) make="write_named_often(sys.argv[1], int(sys.argv[2]), 63 << 20)" pages=1 ;;
    unused) make="write_unused_objects(sys.argv[1], int(sys.argv[2]))" pages=1 ;;
    *) echo "unknown layout $kind"; exit 2 ;;
  esac
  src="$work/$kind$n.pdf"
  PYTHONPATH="$here/.." python3 -c "import sys; from pdf_objects import *; $make" "$src" "$n"
  kb=$(($(stat -c %s "$src") / 1024))
  for program in ours qpdf; do
    rm -rf "$work/out" && mkdir -p "$work/out"
    if [ "$program" = ours ]; then
      name="pellucora-cli merge"
      /usr/bin/time -v -o "$work/time" "$cli" merge "$work/plain.pdf" "$src" -o "$work/out" -q >/dev/null
      out_pdf=$(find "$work/out" -name '*.pdf' | head -1)
    else
      name="qpdf --empty --pages"
      out_pdf="$work/out/q.pdf"
      /usr/bin/time -v -o "$work/time" qpdf --empty --pages "$work/plain.pdf" "$src" -- "$out_pdf"
    fi
    # Every page of both files, in a sound PDF.
    got=$(qpdf --show-npages "$out_pdf")
    qpdf --check "$out_pdf" >/dev/null || { echo "$name: the merge of $layout is not a sound PDF"; exit 1; }
    [ "$got" -eq $((pages + 1)) ] || { echo "$name: $got pages, not $((pages + 1))"; exit 1; }
    wall=$(awk -F': ' '/Elapsed/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + t[i]; printf "%.2f", s }' "$work/time")
    peak=$(awk -F': ' '/Maximum resident/ { printf "%.0f", $2 / 1024 }' "$work/time")
    printf '%-7s %-6s %-8s %-22s %7s %7s %9s\n' "$kind" "$n" "$kb" "$name" "$wall" "$(bench_cpu "$work/time")" "$peak"
  done
done
