#!/bin/sh
# Metadata, side by side in one run:
#  1. strip N phone-style JPEGs (EXIF with GPS, XMP, IPTC, a Multi-Picture
#     preview): `pellucora-cli strip` on its default workers, exiftool
#     (`-all= -overwrite_original` on copies; one batch, and batches on as many
#     processes as cores), and a plain copy of the files (the floor);
#  2. inspect M files of mixed kinds (JPEG, PNG, PDF, MP4, WAV):
#     `pellucora-cli inspect --json` against `exiftool -json`.
# Prints wall time and peak memory of each (GNU time -v).
# Usage: bench/metadata/run-bench.sh [build-folder] [jpegs] [mixed files]
set -eu
bash "$(dirname "$0")/../../scripts/setup.sh" bench >/dev/null
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common.sh"
build=${1:-$root/build}
count=${2:-200}
mixed=${3:-1000}
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-metadata-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cores=$(nproc)

cmake --build "$build" --target pellucora-cli >/dev/null
cli=$build/apps/pellucora-cli/pellucora-cli
for p in ffmpeg exiftool python3; do command -v $p >/dev/null || { echo "SKIPPED: $p is not installed"; exit 0; }; done

measure() {
  name=$1
  shift
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || { echo "$name failed"; tail -3 "$work/err.txt"; }
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  printf '%-40s wall %-8s cpu %7.2f s  peak RSS %5d MiB\n' "$name" "$wall" "$(bench_cpu "$work/time.txt")" $((rss / 1024))
}

# One phone photo: a 4000x3000 primary tagged like a phone's, with a Multi-Picture
# index and a 1920x1440 preview appended after it; then copies of it.
echo "making $count phone-style JPEGs in $work/photos"
mkdir -p "$work/photos" "$work/src"
ffmpeg -v error -f lavfi -i testsrc2=size=4000x3000 -frames:v 1 -q:v 3 "$work/src/primary.jpg"
ffmpeg -v error -f lavfi -i testsrc2=size=1920x1440 -frames:v 1 -q:v 5 "$work/src/preview.jpg"
exiftool -q -overwrite_original -Make=Google -Model="Pixel 8" -Software=HDR+ -Orientation#=6 \
  -GPSLatitude=48.8584 -GPSLatitudeRef=N -GPSLongitude=2.2945 -GPSLongitudeRef=E -GPSAltitude=35 \
  -DateTimeOriginal="2024:05:06 07:08:09" -ExposureTime=0.008 -FNumber=1.7 -ISO=100 \
  -XMP-dc:Title=Holiday -XMP-dc:Creator=Ann -IPTC:Keywords=beach -Comment="on the beach" "$work/src/primary.jpg"
python3 "$root/tests/fixtures/photos/add-mpf-preview.py" "$work/src/primary.jpg" "$work/src/preview.jpg" "$work/src/phone.jpg"
i=1
while [ $i -le "$count" ]; do cp "$work/src/phone.jpg" "$work/photos/IMG_$i.jpg"; i=$((i + 1)); done
du -sh "$work/photos" | sed 's/^/input: /'

echo "== strip $count phone JPEGs"
rm -rf "$work/out" && mkdir "$work/out"
measure "pellucora-cli strip (default workers)" "$cli" strip -q -r -o "$work/out" "$work/photos"
[ "$(ls "$work/out" | wc -l)" -eq "$count" ] || echo "pellucora-cli made $(ls "$work/out" | wc -l) files"
# The preview loses its own metadata too, so its pixels are compared, not its bytes.
exiftool -q -b -PreviewImage "$work/out/IMG_1 (no metadata).jpg" > "$work/kept-preview.jpg"
pixels() { ffmpeg -v error -i "$1" -f md5 - 2>/dev/null; }
[ -s "$work/kept-preview.jpg" ] && [ "$(pixels "$work/kept-preview.jpg")" = "$(pixels "$work/src/preview.jpg")" ] \
  && echo "  (the preview is still found in our output)" || echo "  (the preview is LOST in our output)"
rm -rf "$work/copy" && mkdir "$work/copy"
measure "copy (the floor)" cp -r "$work/photos/." "$work/copy/"
rm -rf "$work/copy" && cp -r "$work/photos" "$work/copy"
measure "exiftool -all= (one batch)" exiftool -q -all= -overwrite_original -r "$work/copy"
rm -rf "$work/copy" && cp -r "$work/photos" "$work/copy"
measure "exiftool -all= ($cores parallel batches)" sh -c \
  "ls '$work/copy'/*.jpg | xargs -P $cores -n $(( (count + cores - 1) / cores )) exiftool -q -all= -overwrite_original"

echo "== inspect $mixed files of mixed kinds"
mkdir -p "$work/mixed"
ffmpeg -v error -f lavfi -i testsrc=size=640x480 -frames:v 1 "$work/src/a.png"
ffmpeg -v error -f lavfi -i testsrc=size=320x240:duration=2 -f lavfi -i sine=duration=2 -metadata title=Clip \
  -c:v mpeg4 -c:a aac -shortest "$work/src/a.mp4"
ffmpeg -v error -f lavfi -i sine=duration=2 "$work/src/a.wav"
printf '%s\n' "%PDF-1.4" "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj" \
  "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj" \
  "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >> endobj" \
  "4 0 obj << /Title (Report) /Author (Ann) >> endobj" "trailer << /Root 1 0 R /Info 4 0 R >>" "%%EOF" > "$work/src/a.pdf"
i=1
while [ $i -le "$mixed" ]; do
  case $((i % 10)) in
    0|1|2|3) cp "$work/src/phone.jpg" "$work/mixed/f$i.jpg" ;;
    4|5) cp "$work/src/a.png" "$work/mixed/f$i.png" ;;
    6|7) cp "$work/src/a.pdf" "$work/mixed/f$i.pdf" ;;
    8) cp "$work/src/a.mp4" "$work/mixed/f$i.mp4" ;;
    9) cp "$work/src/a.wav" "$work/mixed/f$i.wav" ;;
  esac
  i=$((i + 1))
done
measure "pellucora-cli inspect --json" sh -c "\"$cli\" inspect --json \"$work/mixed\"/*"
measure "exiftool -json (one batch)" exiftool -q -json -r "$work/mixed"
measure "exiftool -json ($cores parallel batches)" sh -c \
  "ls '$work/mixed'/* | xargs -P $cores -n $(( (mixed + cores - 1) / cores )) exiftool -q -json"
