#!/bin/sh
# 200 generated 1920x1080 PNGs to JPEG at quality 90: the built-in codec on its
# default workers, ImageMagick (mogrify, and convert in a loop) and libvips
# (vips in a loop, and on as many parallel processes as our workers), side by
# side. Prints wall time and peak memory of each (GNU time -v). Then photos to
# WebP beside `cwebp -q 90`: the size of each result, wall and CPU time, and
# peak memory over cwebp's. Then the cost of JPEG's accurate transform: a 12 MP
# picture to JPEG by us and by vips (both accurate), and by ImageMagick with
# its fast and its accurate transform, which sets the price of the change.
# Usage: bench/pictures/run-bench.sh [build-folder] [count] [parts]
#   parts: any of "batch exif webp dct" (default all four).
set -eu
bash "$(dirname "$0")/../../scripts/setup.sh" bench >/dev/null
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common.sh"
build=${1:-$root/build-bench}
count=${2:-200}
parts=${3:-batch exif webp dct}
quality=90
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-picture-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$build" -G Ninja -DPELLUCORA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target picture_bench pellucora-cli >/dev/null
bench=$build/bench/pictures/picture_bench
cli=$build/apps/pellucora-cli/pellucora-cli
workers=$(nproc); [ "$workers" -gt 6 ] && workers=6

measure() {
  name=$1
  shift
  rm -rf "$work/out" && mkdir -p "$work/out"
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || { echo "$name failed"; cat "$work/err.txt"; }
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  made=$(ls "$work/out" | wc -l)
  last_rss=$rss
  printf '%-32s wall %-8s cpu %7.2f s  peak RSS %5d MiB  files %s\n' "$name" "$wall" \
    "$(bench_cpu "$work/time.txt")" $((rss / 1024)) "$made"
}
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

case " $parts " in *" batch "*)
echo "making $count pictures of 1920x1080 in $work/in"
"$bench" make "$work/in" "$count" 1920 1080
du -sh "$work/in" | sed 's/^/input: /'

# The real ImageMagick 6 programs, not a wrapper earlier on PATH.
im_convert=$(command -v convert-im6.q16 || command -v convert)
im_mogrify=$(command -v mogrify-im6.q16 || command -v mogrify)

# The program itself: FILES expansion, the batch runner at its default worker
# count, unique naming and temporary files, exactly as a user runs it.
measure "pellucora-cli convert -r (default -j)" "$cli" convert "$work/in" -r --to jpg -o "$work/out" -q
measure "pellucora ($workers workers)" "$bench" convert "$work/in" "$work/out" "$workers" "$quality"
measure "pellucora ($workers, default malloc)" env PELLUCORA_BENCH_DEFAULT_MALLOC=1 "$bench" convert "$work/in" "$work/out" "$workers" "$quality"
measure "pellucora (1 worker)" "$bench" convert "$work/in" "$work/out" 1 "$quality"
measure "ImageMagick mogrify" sh -c "cd '$work/in' && '$im_mogrify' -quality $quality -format jpg -path '$work/out' *.png"
measure "ImageMagick convert loop" sh -c "for f in '$work'/in/*.png; do '$im_convert' \"\$f\" -quality $quality \"$work/out/\$(basename \"\$f\" .png).jpg\"; done"
measure "vips copy loop" sh -c "for f in '$work'/in/*.png; do vips copy \"\$f\" \"$work/out/\$(basename \"\$f\" .png).jpg[Q=$quality]\"; done"
measure "vips copy, $workers processes" sh -c "ls '$work'/in/*.png | xargs -P $workers -I{} sh -c 'vips copy {} \"$work/out/\$(basename {} .png).jpg[Q=$quality]\"'"

  ;;
esac

case " $parts " in *" exif "*)
# A camera-size PNG (12 megapixels) with an eXIf chunk that says "as stored"
# (orientation 1) costs what the same pixels without it cost: both stream row by
# row. Five conversions of each, one file per run, beside vips.
"$bench" make "$work/exif" 1 4000 3000
plain=$(ls "$work"/exif/*.png | head -1)
python3 - "$plain" "$work/exif/tagged.png" <<'PY'
import struct, sys, zlib
src, dst = sys.argv[1], sys.argv[2]
data = open(src, "rb").read()
tiff = b"MM\x00\x2a\x00\x00\x00\x08\x00\x01" + b"\x01\x12\x00\x03\x00\x00\x00\x01\x00\x01\x00\x00" + b"\x00\x00\x00\x00"
chunk = struct.pack(">I", len(tiff)) + b"eXIf" + tiff + struct.pack(">I", zlib.crc32(b"eXIf" + tiff))
open(dst, "wb").write(data[:33] + chunk + data[33:])
PY
mv "$plain" "$work/exif/plain.png"
for kind in plain tagged; do
  measure "12 MP PNG ($kind) x5, pellucora" sh -c "for i in 1 2 3 4 5; do '$cli' convert '$work/exif/$kind.png' --to jpg -o '$work/out' -q; done"
  measure "12 MP PNG ($kind) x5, vips" sh -c "for i in 1 2 3 4 5; do vips copy '$work/exif/$kind.png' '$work/out/x\$i.jpg[Q=$quality]'; done"
done
  ;;
esac

case " $parts " in *" webp "*)
# Photos to WebP: ours (lossy at quality 90 from our own decode) beside
# `cwebp -q 90`, each photo alone, five runs each. The photos are made here:
# fractal plasma, softened, saved as a camera would (JPEG at 92).
if command -v cwebp >/dev/null; then
  mkdir -p "$work/photos"
  seed=1
  for size in 1920x1080 3000x2000 4000x3000; do
    convert -seed $seed -size $size plasma:fractal -blur 0x1.2 -quality 92 "$work/photos/photo-$size.jpg"
    seed=$((seed + 1))
  done
  printf '%-22s %10s %12s %12s\n' photo "JPEG" "ours WebP" "cwebp -q 90"
  for photo in "$work"/photos/*.jpg; do
    photo_name=$(basename "$photo" .jpg)
    measure "$photo_name x5, pellucora" sh -c "for i in 1 2 3 4 5; do '$cli' convert '$photo' --to webp -o '$work/out' -q; done"
    ours=$(stat -c %s "$(ls "$work"/out/*.webp | head -1)")
    ours_rss=$last_rss
    measure "$photo_name x5, cwebp -q 90" sh -c "for i in 1 2 3 4 5; do cwebp -quiet -q 90 '$photo' -o \"$work/out/c\$i.webp\"; done"
    theirs=$(stat -c %s "$work/out/c1.webp")
    printf '%-22s %10d %12d %12d\n' "$photo_name" "$(stat -c %s "$photo")" "$ours" "$theirs"
    # The goal: within 1.3 times cwebp's peak memory.
    awk -v a="$ours_rss" -v b="$last_rss" -v n="$photo_name" \
      'BEGIN { printf "%-22s memory %d / %d MiB = %.2f x cwebp\n", n, a / 1024, b / 1024, a / b }'
  done
else
  echo "SKIPPED: cwebp is not installed (scripts/setup.sh bench)"
fi
  ;;
esac
case " $parts " in *" dct "*)
# JPEG at quality 90 with libjpeg's accurate transform (ours and vips'), beside
# ImageMagick with its fast one and its accurate one: the last two set the price
# of the accurate transform on this machine. Five conversions of a 12 MP picture.
mkdir -p "$work/dct"
"$bench" make "$work/dct" 1 4000 3000
picture=$(ls "$work"/dct/*.png | head -1)
im_convert=$(command -v convert-im6.q16 || command -v convert)
measure "12 MP to JPEG x5, pellucora" sh -c "for i in 1 2 3 4 5; do '$cli' convert '$picture' --to jpg -o '$work/out' -q; done"
measure "12 MP to JPEG x5, vips" sh -c "for i in 1 2 3 4 5; do vips copy '$picture' \"$work/out/v\$i.jpg[Q=$quality]\"; done"
for method in fast islow; do
  measure "12 MP to JPEG x5, IM dct $method" sh -c "for i in 1 2 3 4 5; do '$im_convert' '$picture' -define jpeg:dct-method=$method -quality $quality \"$work/out/m\$i.jpg\"; done"
done
  ;;
esac
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
