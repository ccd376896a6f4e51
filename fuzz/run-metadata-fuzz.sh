#!/bin/sh
# Builds the two metadata fuzzers with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for the given seconds:
#   metadata_read_fuzzer       JPEG/PNG/WebP segments, EXIF, Multi-Picture index, the positioned-read walk
#   metadata_roundtrip_fuzzer  EXIF read -> write -> read gives the same fields
# Usage: fuzz/run-metadata-fuzz.sh [seconds per fuzzer] [extra libFuzzer flags]
# Crashes land in fuzz/out/metadata/crashes/.
set -eu
bash "$(dirname "$0")/../scripts/setup.sh" fuzz >/dev/null
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${PELLUCORA_FUZZ_OUT:-$here/out}/metadata
seconds=${1:-120}
[ $# -gt 0 ] && shift
mkdir -p "$out/seeds" "$out/crashes"
cxx=${CXX_FUZZ:-clang++}
src=$root/libs/metadata/src

for name in metadata_read_fuzzer metadata_roundtrip_fuzzer; do
  bin=$out/$name
  if [ ! -x "$bin" ] || [ -n "$(find "$root/libs/metadata" "$here" -newer "$bin" -name '*.[ch]pp' | head -n 1)" ]; then
    # shellcheck disable=SC2046
    "$cxx" -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
      -I"$here/compat" -I"$root/libs/metadata/include" -I"$src" -I"$root/libs/platform/include" $(pkg-config --cflags fmt) \
      "$here/$name.cpp" "$src/exif.cpp" "$src/exif_tags.cpp" "$src/segments.cpp" "$src/picture_scan.cpp" \
      "$root/libs/platform/src/io_posix.cpp" "$root/libs/platform/src/text.cpp" \
      $(pkg-config --libs fmt) -lz -o "$bin"
  fi
done

# Seeds: pictures tagged by exiftool when it is there, and their EXIF alone.
if [ -z "$(ls -A "$out/seeds")" ] && command -v ffmpeg >/dev/null; then
  for f in jpg png webp; do
    ffmpeg -v error -y -f lavfi -i testsrc=s=24x16 -frames:v 1 "$out/seeds/seed.$f" || true
    command -v exiftool >/dev/null && exiftool -q -overwrite_original -Make=Cam -Model=X -Orientation#=6 \
      -GPSLatitude=1.5 -GPSLatitudeRef=N -XMP-dc:Title=T "$out/seeds/seed.$f" || true
  done
  command -v exiftool >/dev/null && exiftool -q -b -Exif "$out/seeds/seed.jpg" > "$out/seeds/seed.exif" || true
fi
# More empty comments than a listing shows (within -max_len), so that the walk counts the rest.
if [ ! -e "$out/seeds/comments.jpg" ]; then
  python3 -c 'import sys; sys.stdout.buffer.write(b"\xff\xd8" + b"\xff\xfe\x00\x02" * 10010 + b"\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00\xff\xd9")' \
    > "$out/seeds/comments.jpg"
fi

for name in metadata_read_fuzzer metadata_roundtrip_fuzzer; do
  mkdir -p "$out/corpus-$name"
  "$out/$name" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -malloc_limit_mb=1024 -max_len=65536 \
    -artifact_prefix="$out/crashes/$name-" "$@" "$out/corpus-$name" "$out/seeds"
done
