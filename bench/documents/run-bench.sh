#!/bin/sh
# Document conversion, ours beside pandoc in one run.
# 1. COUNT DOCX files of about four pages each (headings, bold and italic words, lists, tables),
#    written by pandoc, to HTML and to Markdown: `pellucora-cli convert -j JOBS` against pandoc on
#    the same files, JOBS at a time through xargs -P.
# 2. One DOCX of 200 pages and one of 2,000 to every built-in target (DOCX itself from the Markdown
#    source), and pandoc to HTML: time and peak memory, to see both grow linearly with the document.
# Prints wall time, CPU time and peak memory of each (GNU time -v).
# Usage: bench/documents/run-bench.sh [build-folder] [count] [jobs]
set -eu
bash "$(dirname "$0")/../../scripts/setup.sh" bench >/dev/null
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/bench/common.sh"
build=${1:-$root/build-bench}
count=${2:-100}
jobs=${3:-8}
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-document-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

command -v pandoc >/dev/null || { echo "pandoc is missing: run scripts/setup.sh" >&2; exit 1; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target pellucora-cli >/dev/null
cli=$build/apps/pellucora-cli/pellucora-cli
export LOCALAPPDATA="$work/data" XDG_DATA_HOME="$work/data"

measure() {
  name=$1
  out=$2
  shift 2
  rm -rf "$out" && mkdir -p "$out"
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || { echo "$name failed"; tail -3 "$work/err.txt"; }
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  made=$(ls "$out" | wc -l)
  printf '%-40s wall %-8s cpu %7.2f s  peak RSS %6d KiB  files %s\n' "$name" "$wall" \
    "$(bench_cpu "$work/time.txt")" "$rss" "$made"
}

echo "making $count DOCX files of about 4 pages with pandoc in $work/in"
mkdir -p "$work/md" "$work/in"
i=1
while [ "$i" -le "$count" ]; do
  python3 "$here/make_markdown.py" 4 "$i" "$work/md/doc$i.md"
  i=$((i + 1))
done
ls "$work/md" | sed 's/\.md$//' | xargs -P "$jobs" -I{} pandoc "$work/md/{}.md" -o "$work/in/{}.docx"
du -sh "$work/in" | sed 's/^/input: /'

# The first run of the program probes the tools once and caches what it found: not part of the work.
"$cli" tools >/dev/null 2>&1 || true

for to in html md; do
  measure "pellucora-cli -j $jobs -> $to" "$work/ours" "$cli" convert "$work"/in/*.docx --to "$to" -j "$jobs" -q -o "$work/ours"
  peer="ls '$work/in' | sed 's/\\.docx\$//' | xargs -P $jobs -I{} pandoc '$work/in/{}.docx' -s -t $( [ $to = md ] && echo markdown || echo html ) -o '$work/peer/{}.$to'"
  measure "pandoc x $jobs -> $to" "$work/peer" sh -c "$peer"
  # Wall time over several runs, as one run of the program alone is too short to time reliably.
  if command -v hyperfine >/dev/null; then
    hyperfine -w 1 -r 5 --prepare "rm -rf $work/ours $work/peer; mkdir -p $work/ours $work/peer" \
      -n "pellucora-cli -> $to" "$cli convert $work/in/*.docx --to $to -j $jobs -q -o $work/ours" 2>/dev/null |
      grep -E 'Time \(mean' | sed "s/^/pellucora-cli -> $to: /"
    hyperfine -w 1 -r 3 --prepare "rm -rf $work/peer; mkdir -p $work/peer" -n "pandoc -> $to" "$peer" 2>/dev/null |
      grep -E 'Time \(mean' | sed "s/^/pandoc x $jobs -> $to: /"
  fi
done

for pages in 200 2000; do
  echo "making one DOCX of $pages pages"
  python3 "$here/make_markdown.py" "$pages" 7 "$work/big$pages.md"
  pandoc "$work/big$pages.md" -o "$work/big$pages.docx"
  ls -l "$work/big$pages.docx" | awk '{print "input: " $5 " bytes"}'
  for to in odt rtf txt html md epub pdf; do
    measure "pellucora-cli $pages pages -> $to" "$work/one" "$cli" convert "$work/big$pages.docx" --to "$to" -q -o "$work/one"
  done
  # A file is never converted to its own format: DOCX is written from the same document in Markdown.
  measure "pellucora-cli $pages pages md -> docx" "$work/one" "$cli" convert "$work/big$pages.md" --to docx -q -o "$work/one"
  measure "pandoc $pages pages -> html" "$work/one" pandoc "$work/big$pages.docx" -s -o "$work/one/big.html"
done
