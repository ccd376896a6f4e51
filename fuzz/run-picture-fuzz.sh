#!/bin/sh
# Builds the picture-loading fuzzer with clang (libFuzzer + AddressSanitizer)
# and runs it. Usage: fuzz/run-picture-fuzz.sh [seconds] [extra libFuzzer flags]
# Crashes land in fuzz/out/; the corpus grows in fuzz/out/corpus.
set -eu
bash "$(dirname "$0")/../scripts/setup.sh" fuzz >/dev/null
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${PELLUCORA_FUZZ_OUT:-$here/out}
seconds=${1:-120}
[ $# -gt 0 ] && shift
mkdir -p "$out/corpus" "$out/seeds" "$out/crashes"

cxx=${CXX_FUZZ:-clang++}
bin=$out/picture_load_fuzzer
if [ ! -x "$bin" ] || [ -n "$(find "$root/libs/codec" "$root/libs/platform" "$here" -newer "$bin" -name '*.[ch]pp' | head -n 1)" ]; then
  # shellcheck disable=SC2046
  "$cxx" -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$here/compat" -I"$root/libs/codec/include" -I"$root/libs/codec/src" -I"$root/libs/platform/include" \
    $(pkg-config --cflags libwebp libwebpdemux libwebpmux libpng libtiff-4 libdeflate fmt) \
    "$here/picture_load_fuzzer.cpp" "$root"/libs/codec/src/*.cpp "$root/libs/platform/src/io_posix.cpp" \
    $(pkg-config --libs libwebp libwebpdemux libwebpmux libpng libtiff-4 libdeflate fmt) -lgif -lturbojpeg -ljpeg -lz \
    -o "$bin"
fi

# Seeds: one small file of each kind FFmpeg can write.
if [ -z "$(ls -A "$out/seeds")" ] && command -v ffmpeg >/dev/null; then
  for f in png jpg gif webp bmp tif tga ppm pgm pam qoi ico; do
    ffmpeg -v error -y -f lavfi -i testsrc=s=24x16 -frames:v 1 "$out/seeds/seed.$f" || true
  done
  ffmpeg -v error -y -f lavfi -i testsrc=s=24x16 -frames:v 1 -pix_fmt rgba "$out/seeds/alpha.png" || true
  ffmpeg -v error -y -f lavfi -i testsrc=s=24x16:r=4 -t 1 "$out/seeds/anim.gif" || true
fi

exec "$bin" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -malloc_limit_mb=1024 -max_len=65536 \
  -artifact_prefix="$out/crashes/" "$@" "$out/corpus" "$out/seeds"
