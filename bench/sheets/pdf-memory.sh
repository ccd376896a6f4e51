#!/bin/sh
# Peak memory of a workbook laid out as PDF as its rows grow: a CSV of ROWS x 5 cells of about 250
# characters each (1x), and of 4x and 16x as many rows, converted with `pellucora-cli convert --to pdf`
# (the workbook route: the CSV is read as a workbook and drawn as a ruled table). Pages are laid out,
# drawn and written one at a time, so the peak should stay near flat while the pages grow 16-fold;
# what still grows is the workbook itself, which is held whole. Prints pages, wall, CPU and peak RSS.
# Usage: bench/sheets/pdf-memory.sh [build-folder] [rows]
set -eu
bash "$(dirname "$0")/../../scripts/setup.sh" bench >/dev/null
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common.sh"
build=$(cd "${1:-$root/build}" && pwd)
rows=${2:-1000}
cli=$(bench_program "${PELLUCORA_CLI:-$build}")
bench_needs pdfinfo
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-sheet-pdf-memory.XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" LOCALAPPDATA="$work/data" XDG_CONFIG_HOME="$work/data"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %8s %10s %8s %8s %8s %12s\n' scale rows "CSV MiB" pages wall "cpu s" "peak MiB"
for scale in 1 4 16; do
  n=$((rows * scale))
  awk -v n="$n" 'BEGIN {
    srand(3);
    split("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu", w, " ");
    for (i = 0; i < n; i++) {
      line = "";
      for (c = 0; c < 5; c++) {
        cell = "";
        for (k = 0; k < 40; k++) cell = cell (k ? " " : "") w[int(rand() * 12) + 1];
        line = line (c ? "," : "") cell;
      }
      print line;
    }
  }' >"$work/rows$scale.csv"
  /usr/bin/time -v -o "$work/time.txt" "$cli" convert "$work/rows$scale.csv" --to pdf -o "$work" >/dev/null 2>&1 ||
    echo "pellucora-cli failed at ${scale}x"
  pages=$(pdfinfo "$work/rows$scale.pdf" 2>/dev/null | sed -n 's/^Pages: *//p')
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  csv=$(du -m "$work/rows$scale.csv" | cut -f1)
  printf '%-6s %8d %10s %8s %8s %8s %12d\n' "${scale}x" "$n" "$csv" "${pages:--}" "$wall" \
    "$(bench_cpu "$work/time.txt")" $((rss / 1024))
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
