#!/bin/sh
# Workbook conversions by the program and by LibreOffice headless, side by side
# on the same files: a ROWS x 10 CSV to XLSX, that XLSX back to CSV, and an XLSX
# of the same size to ODS. Then how the program's time and peak memory grow from
# 20,000 to 200,000 rows. Prints wall time and peak memory (GNU time -v).
# Usage: bench/sheets/run-bench.sh [build-folder] [rows]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
rows=${2:-200000}
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-sheets-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target pellucora-cli >/dev/null
cli=$build/apps/pellucora-cli/pellucora-cli
export XDG_DATA_HOME="$work/data" LOCALAPPDATA="$work/data" XDG_CONFIG_HOME="$work/data"

# ROWS rows of ten mixed columns: integers, decimals, words, codes with leading
# zeros, booleans as words and quoted text holding the delimiter.
make_csv() {
  awk -v n="$1" 'BEGIN {
    srand(1);
    print "id,name,amount,ratio,city,code,qty,price,flag,note";
    for (i = 0; i < n - 1; i++)
      printf "%d,name%d,%d,%.6f,City %d,C%04d,%d,%.2f,%s,\"note, %d\"\n", i, i % 977, int(rand() * 200000) - 100000,
        rand(), i % 37, i % 1000, i % 50, rand() * 1000, (i % 2 ? "yes" : "no"), i;
  }' >"$2"
}

measure() {
  name=$1
  shift
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || { echo "$name failed"; cat "$work/err.txt"; }
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  printf '%-44s wall %-9s peak RSS %5d MiB\n' "$name" "$wall" $((rss / 1024))
}

lo_profile="-env:UserInstallation=file://$work/lo-profile"

mkdir -p "$work/in" "$work/ours" "$work/lo"
make_csv "$rows" "$work/in/data.csv"
echo "input: $rows rows x 10 columns, $(du -h "$work/in/data.csv" | cut -f1) of CSV"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

if command -v soffice >/dev/null; then
  soffice "$lo_profile" --headless --convert-to csv --outdir "$work/lo-warm" "$work/in/data.csv" >/dev/null 2>&1 || true  # the profile is made once, untimed
  measure "LibreOffice CSV -> XLSX" soffice "$lo_profile" --headless --convert-to xlsx --outdir "$work/lo" "$work/in/data.csv"
fi
measure "pellucora-cli CSV -> XLSX" "$cli" convert "$work/in/data.csv" --to xlsx -o "$work/ours" -q
if command -v soffice >/dev/null; then
  mkdir -p "$work/lo2"
  measure "LibreOffice XLSX -> CSV" soffice "$lo_profile" --headless --convert-to csv --outdir "$work/lo2" "$work/ours/data.xlsx"
  measure "LibreOffice XLSX -> ODS" soffice "$lo_profile" --headless --convert-to ods --outdir "$work/lo2" "$work/ours/data.xlsx"
fi
mkdir -p "$work/ours2"
measure "pellucora-cli XLSX -> CSV" "$cli" convert "$work/ours/data.xlsx" --to csv -o "$work/ours2" -q
measure "pellucora-cli XLSX -> ODS" "$cli" convert "$work/ours/data.xlsx" --to ods -o "$work/ours2" -q
# Our CSV ends lines with CR LF and writes numbers in their shortest form
# (0.500000 comes back as 0.5), so some lines differ from the input.
tr -d "\r" <"$work/ours2/data.csv" >"$work/back.csv"
changed=$(diff "$work/back.csv" "$work/in/data.csv" | grep -c '^<' || true)
echo "CSV -> XLSX -> CSV: $(wc -l <"$work/back.csv") lines back, $changed of them written differently"

echo "growth of the program's CSV -> XLSX -> CSV and XLSX -> ODS:"
for n in 20000 50000 100000 200000; do
  mkdir -p "$work/g$n/a" "$work/g$n/b"
  make_csv "$n" "$work/g$n/data.csv"
  measure "  $n rows CSV -> XLSX" "$cli" convert "$work/g$n/data.csv" --to xlsx -o "$work/g$n/a" -q
  measure "  $n rows XLSX -> CSV" "$cli" convert "$work/g$n/a/data.xlsx" --to csv -o "$work/g$n/b" -q
  measure "  $n rows XLSX -> ODS" "$cli" convert "$work/g$n/a/data.xlsx" --to ods -o "$work/g$n/b" -q
done
