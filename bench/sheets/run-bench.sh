#!/bin/sh
# Workbook conversions by the program and by LibreOffice headless, side by side
# on the same files: a ROWS x 10 CSV to XLSX, that XLSX back to CSV, and an XLSX
# of the same size to ODS. Then how the program's time and peak memory grow from
# 20,000 to 200,000 rows. Prints wall time, CPU time and peak memory (GNU time -v).
# Usage: bench/sheets/run-bench.sh [build-folder] [rows]
set -eu
bash "$(dirname "$0")/../../scripts/setup.sh" bench >/dev/null
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common.sh"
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

# measure NAME KEY command...: prints wall time and peak memory, and keeps them
# as KEY's seconds and kilobytes in $work/KEY for the ratios.
measure() {
  name=$1 key=$2
  shift 2
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || { echo "$name failed"; cat "$work/err.txt"; }
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  printf '%-44s wall %-9s cpu %6s s  peak RSS %5d MiB\n' "$name" "$wall" "$(bench_cpu "$work/time.txt")" $((rss / 1024))
  echo "$wall $rss" | awk '{ n = split($1, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s, $2 }' >"$work/$key"
}

# ratio WHAT OURS PEER: how many times faster, and our share of the peer's peak memory.
ratio() {
  [ -f "$work/$2" ] && [ -f "$work/$3" ] || return 0
  paste "$work/$2" "$work/$3" | awk -v what="$1" '{ printf "%-30s %5.1fx faster, %4.2f of the peak memory\n", what, ($1 > 0 ? $3 / $1 : 0), $2 / $4 }'
}

lo_profile="-env:UserInstallation=file://$work/lo-profile"

mkdir -p "$work/in" "$work/ours" "$work/lo"
make_csv "$rows" "$work/in/data.csv"
echo "input: $rows rows x 10 columns, $(du -h "$work/in/data.csv" | cut -f1) of CSV"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# Both warm up untimed: LibreOffice makes its profile, the program probes and caches FFmpeg's abilities.
"$cli" tools >/dev/null 2>&1 || true
if command -v soffice >/dev/null; then
  soffice "$lo_profile" --headless --convert-to csv --outdir "$work/lo-warm" "$work/in/data.csv" >/dev/null 2>&1 || true  # the profile is made once, untimed
  measure "LibreOffice CSV -> XLSX" lo_xlsx soffice "$lo_profile" --headless --convert-to xlsx --outdir "$work/lo" "$work/in/data.csv"
fi
measure "pellucora-cli CSV -> XLSX" our_xlsx "$cli" convert "$work/in/data.csv" --to xlsx -o "$work/ours" -q
if command -v soffice >/dev/null; then
  mkdir -p "$work/lo2"
  measure "LibreOffice XLSX -> CSV" lo_csv soffice "$lo_profile" --headless --convert-to csv --outdir "$work/lo2" "$work/ours/data.xlsx"
  measure "LibreOffice XLSX -> ODS" lo_ods soffice "$lo_profile" --headless --convert-to ods --outdir "$work/lo2" "$work/ours/data.xlsx"
fi
mkdir -p "$work/ours2"
measure "pellucora-cli XLSX -> CSV" our_csv "$cli" convert "$work/ours/data.xlsx" --to csv -o "$work/ours2" -q
measure "pellucora-cli XLSX -> ODS" our_ods "$cli" convert "$work/ours/data.xlsx" --to ods -o "$work/ours2" -q
# Our CSV ends lines with CR LF and writes numbers in their shortest form
# (0.500000 comes back as 0.5), so some lines differ from the input.
tr -d "\r" <"$work/ours2/data.csv" >"$work/back.csv"
changed=$(diff "$work/back.csv" "$work/in/data.csv" | grep -c '^<' || true)
ratio "CSV -> XLSX:" our_xlsx lo_xlsx
ratio "XLSX -> CSV:" our_csv lo_csv
ratio "XLSX -> ODS:" our_ods lo_ods
echo "CSV -> XLSX -> CSV: $(wc -l <"$work/back.csv") lines back, $changed of them written differently"
if [ -f "$work/lo2/data.csv" ]; then
  # LibreOffice opens the XLSX we wrote: its CSV of it against ours.
  differ=$(diff "$work/lo2/data.csv" "$work/back.csv" | grep -c '^<' || true)
  echo "LibreOffice's CSV of our XLSX: $differ lines differ from ours"
fi

echo "growth of the program's CSV -> XLSX -> CSV and XLSX -> ODS:"
for n in 20000 50000 100000 200000; do
  mkdir -p "$work/g$n/a" "$work/g$n/b"
  make_csv "$n" "$work/g$n/data.csv"
  measure "  $n rows CSV -> XLSX" g "$cli" convert "$work/g$n/data.csv" --to xlsx -o "$work/g$n/a" -q
  measure "  $n rows XLSX -> CSV" g "$cli" convert "$work/g$n/a/data.xlsx" --to csv -o "$work/g$n/b" -q
  measure "  $n rows XLSX -> ODS" g "$cli" convert "$work/g$n/a/data.xlsx" --to ods -o "$work/g$n/b" -q
done
