#!/bin/sh
# Compress, ours beside the peers in one run.
# 1. COUNT photo-like JPEGs (1920x1280, grain, quality 95) to half their size:
#    `pellucora-cli compress --target 50% -j JOBS` against ImageMagick's
#    `-define jpeg:extent=` (each file's own half), JOBS at a time through xargs -P.
#    Prints wall and CPU time and how many results reached their target.
# 2. A PDF of 50 A5 pages, a photo on each at about 330 dpi: `pellucora-cli compress` (standard strength) against the
#    Ghostscript command a user would type (-dPDFSETTINGS=/ebook): wall and CPU time and size.
# Usage: bench/compress/run-bench.sh [build-folder] [count] [jobs]
set -eu
bash "$(dirname "$0")/../../scripts/setup.sh" bench >/dev/null
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/bench/common.sh"
build=${1:-$root/build}
count=${2:-100}
jobs=${3:-8}
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-compress-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# ImageMagick's own program, never a wrapper of the same name found earlier on PATH.
im=""
for c in /usr/bin/convert-im6.q16 /usr/bin/convert; do
  [ -x "$c" ] && { im=$c; break; }
done
[ -n "$im" ] || { echo "ImageMagick is missing: apt-get install imagemagick" >&2; exit 1; }
command -v gs >/dev/null || { echo "Ghostscript is missing: run scripts/setup.sh" >&2; exit 1; }
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target pellucora-cli >/dev/null
cli=$build/apps/pellucora-cli/pellucora-cli
export LOCALAPPDATA="$work/data" XDG_DATA_HOME="$work/data"
"$cli" tools >/dev/null 2>&1 || true

now() { date +%s.%N; }

echo "making $count photos in $work/in"
mkdir -p "$work/in"
ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1280:rate=1:duration=$count" -vf "noise=alls=18:allf=t,gblur=sigma=0.6" \
  -q:v 2 -start_number 1 "$work/in/photo%03d.jpg"
du -sh "$work/in" | sed 's/^/input: /'

reached() { # folder: how many results are at most half their input
  n=0
  for f in "$work"/in/*.jpg; do
    b=$(basename "$f" .jpg)
    out=$(ls "$1"/"$b"* 2>/dev/null | head -1)
    [ -n "$out" ] || continue
    [ $(stat -c %s "$out") -le $(( $(stat -c %s "$f") / 2 )) ] && n=$((n + 1))
  done
  echo "$n"
}

mkdir -p "$work/ours" "$work/peer"
t0=$(now); times >"$work/c0"
"$cli" compress "$work"/in/*.jpg --target 50% -j "$jobs" -q -o "$work/ours" >/dev/null 2>&1 || true
t1=$(now); times >"$work/c1"
ls "$work/in" | xargs -P "$jobs" -I{} sh -c \
  'f="$1/in/$2"; "$3" "$f" -define jpeg:extent=$(( $(stat -c %s "$f") / 2 ))b "$1/peer/$2"' sh "$work" {} "$im"
t2=$(now); times >"$work/c2"
printf '%-44s %6.2f s  cpu %6.2f s  reached %s/%s  total %s\n' "pellucora-cli compress -j $jobs --target 50%" \
  "$(echo "$t1 - $t0" | bc)" "$(bench_cpu_between "$work/c0" "$work/c1")" "$(reached "$work/ours")" "$count" \
  "$(du -sh "$work/ours" | cut -f1)"
printf '%-44s %6.2f s  cpu %6.2f s  reached %s/%s  total %s\n' "ImageMagick jpeg:extent x $jobs" \
  "$(echo "$t2 - $t1" | bc)" "$(bench_cpu_between "$work/c1" "$work/c2")" "$(reached "$work/peer")" "$count" \
  "$(du -sh "$work/peer" | cut -f1)"

echo "making a 50-page PDF of photos"
mkdir -p "$work/pages"
ls "$work/in" | head -50 | while read -r f; do cp "$work/in/$f" "$work/pages/"; done
"$cli" convert "$work"/pages/*.jpg --to pdf -j "$jobs" -q -o "$work/pages" >/dev/null 2>&1
qpdf --empty --pages "$work"/pages/*.pdf -- "$work/big.pdf"
# Fitted on A5 pages, so each photo lies at about 330 dpi as a scanned or printed document's would;
# the photos pass through as they are.
gs -q -sDEVICE=pdfwrite -sPAPERSIZE=a5 -dFIXEDMEDIA -dPDFFitPage -dPassThroughJPEGImages=true \
  -dDownsampleColorImages=false -dAutoFilterColorImages=false -sColorImageFilter=DCTEncode \
  -o "$work/doc.pdf" "$work/big.pdf"
echo "input: $(stat -c %s "$work/doc.pdf") bytes, $(qpdf --show-npages "$work/doc.pdf") pages"
mkdir -p "$work/pdf-ours"
t0=$(now); times >"$work/c0"
"$cli" compress "$work/doc.pdf" -q -o "$work/pdf-ours" >/dev/null 2>&1
t1=$(now); times >"$work/c1"
gs -q -sDEVICE=pdfwrite -dPDFSETTINGS=/ebook -o "$work/pdf-peer.pdf" "$work/doc.pdf"
t2=$(now); times >"$work/c2"
printf '%-44s %6.2f s  cpu %6.2f s  %s bytes\n' "pellucora-cli compress (standard)" "$(echo "$t1 - $t0" | bc)" \
  "$(bench_cpu_between "$work/c0" "$work/c1")" "$(stat -c %s "$work"/pdf-ours/*.pdf)"
printf '%-44s %6.2f s  cpu %6.2f s  %s bytes\n' "gs -dPDFSETTINGS=/ebook" "$(echo "$t2 - $t1" | bc)" \
  "$(bench_cpu_between "$work/c1" "$work/c2")" "$(stat -c %s "$work/pdf-peer.pdf")"
