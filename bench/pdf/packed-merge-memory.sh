#!/usr/bin/env bash
# Peak memory of a merge whose second source packs each page in an object stream of its
# own that inflates to 63 MiB (a 1 MB file at 16 pages): ours (`pellucora-cli merge`)
# beside `qpdf --empty --pages` on the same two files. The strict reader of later
# sources keeps only the object streams in use, within a bound, and leaves a source it
# would inflate past its bound to the object model.
# Usage: bench/pdf/packed-merge-memory.sh [build-dir] [page counts...]   (default: 4 16)
set -euo pipefail
here=$(dirname "$0")
. "$here/../common.sh"
build=${1:-build}
shift || true
counts=(4 16)
[ $# -gt 0 ] && counts=("$@")
bench_start "$build" packed-merge python3 qpdf /usr/bin/time

python3 "$here/make_text_pages.py" "$work/plain.pdf" 1
printf '%-6s %-8s %-22s %7s %7s %9s\n' pages "file KB" program "wall s" "CPU s" "peak MiB"
for n in "${counts[@]}"; do
  PYTHONPATH="$here/.." python3 -c "import sys; from pdf_objects import write_packed_pages; \
write_packed_pages(sys.argv[1], int(sys.argv[2]), 63 << 20)" "$work/packed$n.pdf" "$n"
  kb=$(($(stat -c %s "$work/packed$n.pdf") / 1024))
  for program in ours qpdf; do
    rm -rf "$work/out" && mkdir -p "$work/out"
    if [ "$program" = ours ]; then
      name="pellucora-cli merge"
      /usr/bin/time -v -o "$work/time" "$cli" merge "$work/plain.pdf" "$work/packed$n.pdf" -o "$work/out" -q >/dev/null
      out_pdf=$(find "$work/out" -name '*.pdf' | head -1)
    else
      name="qpdf --empty --pages"
      out_pdf="$work/out/q.pdf"
      /usr/bin/time -v -o "$work/time" qpdf --empty --pages "$work/plain.pdf" "$work/packed$n.pdf" -- "$out_pdf"
    fi
    # Every page of both files, in a sound PDF.
    pages=$(qpdf --show-npages "$out_pdf")
    qpdf --check "$out_pdf" >/dev/null || { echo "$name: the merge of $n pages is not a sound PDF"; exit 1; }
    [ "$pages" -eq $((n + 1)) ] || { echo "$name: $pages pages, not $((n + 1))"; exit 1; }
    wall=$(awk -F': ' '/Elapsed/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + t[i]; printf "%.2f", s }' "$work/time")
    peak=$(awk -F': ' '/Maximum resident/ { printf "%.0f", $2 / 1024 }' "$work/time")
    printf '%-6s %-8s %-22s %7s %7s %9s\n' "$n" "$kb" "$name" "$wall" "$(bench_cpu "$work/time")" "$peak"
  done
done
