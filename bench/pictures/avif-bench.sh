#!/bin/sh
# A 12-megapixel photo-like PNG to AVIF: the program (libavif with libaom at
# constant quality 28, speed 6, full chroma), the FFmpeg command the AVIF row
# runs otherwise, and avifenc at the same settings, side by side. Prints wall
# and CPU time and the size of each result, and the PSNR of each against the
# input (decoded by avifdec, compared by ImageMagick).
# Usage: bench/pictures/avif-bench.sh [build-folder]
set -eu
bash "$(dirname "$0")/../../scripts/setup.sh" bench >/dev/null
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common.sh"
bench_needs ffmpeg avifenc avifdec convert compare
cli=$(bench_program "${1:-$root/build}")
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-avif-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Smooth areas, edges and fine noise, as a photo has them.
convert -size 4000x3000 -seed 7 plasma:fractal -blur 0x2 -attenuate 0.1 +noise Gaussian "$work/photo.png"
echo "input: 4000x3000 PNG, $(du -k "$work/photo.png" | cut -f1) KiB; load average $(cut -d' ' -f1-3 /proc/loadavg)"

measure() {
  name=$1 out=$2
  shift 2
  rm -f "$out"
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || { echo "$name failed"; cat "$work/err.txt"; return; }
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
  avifdec "$out" "$work/seen.png" >/dev/null
  quality=$(compare -metric PSNR "$work/photo.png" "$work/seen.png" null: 2>&1 || true)
  printf '%-44s wall %-8s cpu %7.2f s  %6d KiB  PSNR %s dB\n' "$name" "$wall" "$(bench_cpu "$work/time.txt")" \
    "$(($(stat -c %s "$out") / 1024))" "$quality"
}

measure "pellucora-cli convert --to avif" "$work/photo.avif" "$cli" convert "$work/photo.png" --to avif -q
measure "ffmpeg libaom-av1 -crf 28 -cpu-used 6" "$work/ffmpeg.avif" ffmpeg -v error -i "$work/photo.png" \
  -frames:v 1 -c:v libaom-av1 -still-picture 1 -crf 28 -cpu-used 6 "$work/ffmpeg.avif"
measure "avifenc -s 6 (cq-level 28, 4:4:4)" "$work/avifenc.avif" avifenc -j all -s 6 -y 444 --min 0 --max 63 \
  -a end-usage=q -a cq-level=28 "$work/photo.png" "$work/avifenc.avif"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
