#!/bin/sh
# Picture edits, side by side in one run:
#  1. resize N 1920x1080 JPEGs to 1280 wide (JPEG quality 92 everywhere):
#     `pellucora-cli image resize` on its default workers and with -j 8; ImageMagick's
#     `mogrify -resize` (one process) and `convert` 8 at a time; libvips the
#     same way as ours (full decode, then `vips resize`, Lanczos3) 8 at a time;
#     and vipsthumbnail, 25 files a process, 8 at a time (it shrinks while
#     decoding, so it does other work than a full-size resize). PSNR of the
#     outputs against each other (ImageMagick's compare) over the first files.
#  2. crop 2000x2000 out of a 12000x12000 JPEG: ours against `vips crop`.
# Prints wall time, CPU time and peak memory of each (GNU time -v).
# Usage: bench/picture-edits/run-bench.sh [build-folder] [count]
set -eu
bash "$(dirname "$0")/../../scripts/setup.sh" bench >/dev/null
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
count=${2:-200}
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-picture-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# PELLUCORA_CLI names a program already built; otherwise it is built here.
. "$root/bench/common.sh"
cli=$(bench_program "${PELLUCORA_CLI:-$build}")
# The Debian programs themselves, not any wrapper earlier on PATH.
mogrify=/usr/bin/mogrify-im6.q16
convert=/usr/bin/convert-im6.q16
compare=/usr/bin/compare-im6.q16
for p in ffmpeg vips vipsthumbnail bc $mogrify $convert $compare; do
  command -v $p >/dev/null || { echo "SKIPPED: $p is not installed"; exit 0; }
done

measure() {
  name=$1
  shift
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || { echo "$name failed"; tail -3 "$work/err.txt"; }
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  printf '%-46s wall %-8s cpu %7.2f s  peak RSS %5d MiB\n' "$name" "$wall" "$(bench_cpu "$work/time.txt")" $((rss / 1024))
}

echo "making $count 1920x1080 JPEGs in $work/in"
mkdir -p "$work/in" "$work/ours" "$work/mogrify" "$work/convert" "$work/vips" "$work/thumb"
ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080:rate=25" -frames:v "$count" -q:v 3 "$work/in/photo-%03d.jpg"
cd "$work/in"

echo "== resize $count JPEGs to 1280 wide"
measure "pellucora-cli image resize (workers)" "$cli" image resize ./*.jpg --width 1280 -o "$work/ours"
mkdir -p "$work/ours8"
measure "pellucora-cli image resize -j 8" "$cli" image resize ./*.jpg --width 1280 -j 8 -o "$work/ours8"
measure "mogrify -resize (1 process)" $mogrify -path "$work/mogrify" -resize 1280x -quality 92 ./*.jpg
measure "convert -resize (8 at a time)" sh -c "ls *.jpg | xargs -P8 -I{} $convert {} -resize 1280x -quality 92 $work/convert/{}"
measure "vips resize, full decode (8 at a time)" sh -c \
  "ls *.jpg | xargs -P8 -I{} vips resize {} $work/vips/{}[Q=92] 0.6666666666666666 --kernel lanczos3"
measure "vipsthumbnail (25 a process, 8 at a time)" sh -c \
  "ls *.jpg | xargs -P8 -n25 vipsthumbnail -s 1280x -o $work/thumb/%s.jpg[Q=92]"

psnr() {
  total=0
  n=0
  for f in $(ls "$work/in" | head -10); do
    stem=${f%.jpg}
    a=$(ls "$1"/"$stem"* 2>/dev/null | head -1)
    b=$(ls "$2"/"$stem"* 2>/dev/null | head -1)
    [ -n "$a" ] && [ -n "$b" ] || { echo "  PSNR $3: missing outputs"; return; }
    v=$($compare -metric PSNR "$a" "$b" null: 2>&1 || true)
    total=$(echo "$total + $v" | bc)
    n=$((n + 1))
  done
  printf '  PSNR %-26s %6.2f dB\n' "$3" "$(echo "$total / $n" | bc -l)"
}
echo "== PSNR of the resized pictures (mean over 10 files)"
psnr "$work/ours" "$work/mogrify" "ours vs mogrify"
psnr "$work/ours" "$work/vips" "ours vs vips resize"
psnr "$work/ours" "$work/thumb" "ours vs vipsthumbnail"
psnr "$work/mogrify" "$work/vips" "mogrify vs vips resize"

echo "== crop 2000x2000 out of a 12000x12000 JPEG"
mkdir -p "$work/big" "$work/bigout"
ffmpeg -v error -f lavfi -i testsrc2=size=12000x12000 -frames:v 1 -q:v 3 "$work/big/huge.jpg"
measure "pellucora-cli image crop" "$cli" image crop "$work/big/huge.jpg" --area 4000,4000,2000,2000 -o "$work/bigout"
measure "vips crop" vips crop "$work/big/huge.jpg" "$work/bigout/vips.jpg[Q=92]" 4000 4000 2000 2000
