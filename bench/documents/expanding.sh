#!/bin/sh
# Files of a few KB to a few MB that stand for gigabytes (spaces written as counts,
# repeated cells, shared strings in every cell, runs of empty paragraphs, a table
# too wide for a page, many sheets), converted one by one. Prints each run's peak
# memory, wall and CPU time (GNU time -v), its exit code and message or output size,
# and the bound it must keep: at most 2 GiB and 60 s, and for a real output no
# more than four times the output's own size (plus 128 MiB for the program itself).
# Conversions to PDF try LibreOffice first, whose time counts in the wall time.
# Usage: bench/documents/expanding.sh [pellucora-cli] [address-space cap in MiB]
# The cap (default 8192) keeps a run that would take the machine's memory from
# doing so; a run stopped by it shows the cap as its peak.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common.sh"
cli=${1:-$root/build/apps/pellucora-cli/pellucora-cli}
cap_mib=${2:-8192}
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-expanding.XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" LOCALAPPDATA="$work/data" XDG_CONFIG_HOME="$work/data"

python3 "$root/bench/documents/make_expanding.py" "$work/in"

printf '%-34s %9s %8s %7s %4s  %s\n' case "peak MiB" "wall s" "CPU s" exit "result"
# run NAME INPUT EXT: one conversion into a fresh folder.
run() {
  name=$1 input=$2 ext=$3
  out="$work/out-$name"
  mkdir -p "$out"
  set +e
  ( ulimit -v $((cap_mib * 1024)); exec /usr/bin/time -v -o "$work/time.txt" timeout -k 10 "${TIMEOUT:-400}" \
      "$cli" convert "$work/in/$input" --to "$ext" -o "$out" ) >"$work/stdout.txt" 2>"$work/stderr.txt"
  code=$?
  set -e
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt" |
    awk '{ n = split($1, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; printf "%.1f", s }')
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  made=$(find "$out" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%d", s / 1048576 }')
  if [ "$(find "$out" -type f | wc -l)" -gt 0 ]; then
    result="output $made MiB"
  else
    result=$(cat "$work/stdout.txt" "$work/stderr.txt" | grep -v -e '^\s*$' -e '^Made ' | tail -n 1 |
      sed 's/^.*\/in\///' | cut -c1-120)
  fi
  verdict=ok
  [ $((rss / 1024)) -le 2048 ] || verdict="OVER 2 GiB"
  awk -v w="$wall" 'BEGIN { exit !(w > 60) }' && verdict="OVER 60 s"
  # A real output may take a few times its own size, beside the program's own start.
  if [ "$code" -eq 0 ] && [ $((rss / 1024)) -gt $((4 * made + 128)) ]; then verdict="OVER 4 x output"; fi
  [ "$code" -le 1 ] || verdict="$verdict, exit $code"
  printf '%-34s %9d %8s %7s %4s  %s [%s]\n' "$name" $((rss / 1024)) "$wall" "$(bench_cpu "$work/time.txt")" "$code" \
    "$result" "$verdict"
  rm -rf "$out"
}

run ods-spaces-repeated-to-csv spaces.ods csv
run ods-spaces-repeated-to-xlsx spaces.ods xlsx
run ods-spaces-repeated-to-pdf spaces.ods pdf
run odt-spaces-to-txt spaces.odt txt
run markdown-20000-columns-to-pdf wide-table.md pdf
run docx-35M-empty-paragraphs-to-txt empty-paragraphs.docx txt
run xlsx-shared-string-row-to-csv shared-wide.xlsx csv
run xlsx-shared-string-row-to-pdf shared-wide.xlsx pdf
run xlsx-shared-strings-200k-to-csv shared-real.xlsx csv
run xlsx-100000-sheets-to-csv many-sheets.xlsx csv
run xlsx-100000-sheets-to-ods many-sheets.xlsx ods
run ods-60000-sheets-to-xlsx many-sheets.ods xlsx
