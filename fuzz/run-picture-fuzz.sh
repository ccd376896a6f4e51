#!/bin/sh
# Builds the picture-loading fuzzer with clang (libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer)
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

# Built in the project's fuzzing tree (fuzz/build.sh), linked as the program links.
bin=$("$here/build.sh" picture_load_fuzzer)/picture_load_fuzzer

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
