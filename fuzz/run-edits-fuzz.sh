#!/bin/sh
# Builds the picture edits fuzzer with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it: JSON requests for the seven picture
# edits, read and run through the edit dispatcher on small pictures it makes.
# Everything it runs is compiled here with clang (the codec, picture code,
# drawing, the picture runners and what they stand on), so no object built by
# the other compiler, with its own std::expected, is mixed in.
# Usage: fuzz/run-edits-fuzz.sh [seconds] [extra libFuzzer flags]
# Crashes land in fuzz/out/edits/crashes/.
set -eu
bash "$(dirname "$0")/../scripts/setup.sh" fuzz >/dev/null
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${PELLUCORA_FUZZ_OUT:-$here/out}/edits
seconds=${1:-120}
[ $# -gt 0 ] && shift
cxx=${CXX_FUZZ:-clang++}
bin=$out/picture_edits_fuzzer
mkdir -p "$out/objects" "$out/corpus" "$out/seeds" "$out/crashes"

if [ ! -x "$bin" ] || [ -n "$(find "$root/libs" "$here" -newer "$bin" -name '*.[ch]pp' | head -n 1)" ]; then
  includes="-I$here/compat"
  for dir in "$root"/libs/*/include; do includes="$includes -I$dir"; done
  sources="$here/picture_edits_fuzzer.cpp"
  for lib in codec imaging draw core platform tools; do sources="$sources $(echo "$root/libs/$lib/src/"*.cpp)"; done
  for f in edit record run_edit picture_edits picture_input picture_params picture_size mark codec_error; do
    sources="$sources $root/libs/ops/src/$f.cpp"
  done
  # shellcheck disable=SC2046
  flags="-std=c++2b -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined $includes
    $(pkg-config --cflags fmt cairo harfbuzz freetype2 fontconfig fribidi libunibreak libthai libwebp libpng libtiff-4 libdeflate)"
  rm -f "$out"/objects/*.o
  for f in $sources; do
    lib=$(basename "$(dirname "$(dirname "$f")")")
    echo "$f $out/objects/${lib}_$(basename "$f" .cpp).o"
  done | xargs -P "$(nproc)" -n 2 sh -c 'exec '"$cxx"' '"$(echo $flags)"' -I"$(dirname "$0")" -c "$0" -o "$1"'
  # shellcheck disable=SC2046
  "$cxx" -fsanitize=fuzzer,address,undefined "$out"/objects/*.o \
    $(pkg-config --libs fmt cairo harfbuzz harfbuzz-subset freetype2 fontconfig fribidi libunibreak libthai libwebp libwebpdemux libwebpmux libpng libtiff-4 libdeflate) \
    -lgif -lturbojpeg -ljpeg -lz -o "$bin"
fi

# Seeds: one request for each edit (the first byte picks the edit and the picture).
seed() { printf "$2" > "$out/seeds/$1"; }
seed crop '\000{"area": {"x": 1, "y": 2, "w": 5, "h": 6}, "turn": 90, "flip_h": true, "size": {"w": 30, "h": 8}}'
seed resize '\001{"width": 10, "height": 40}'
seed adjust '\002{"exposure": 1, "hue": 20, "grain": 30, "clarity": -40, "dehaze": 50, "sharpness": 60}'
seed frame '\003{"gradient": 2, "padding": 10, "corners": 5, "shadow": 3, "ratio": "4:5"}'
seed frame-image '\012{"image": "x", "blur": 20, "padding": 5}'
seed collage '\004{"layout": "featured", "width": 300, "ratio": "1:1", "spacing": 4, "corners": 9}'
seed redact '\005{"areas": [{"x": 1, "y": 1, "w": 5, "h": 5, "outline": "free", "points": [[0, 0], [1, 0], [0.5, 1]]}], "blur": true}'
seed annotate '\006{"marks": [{"shape": "arrow", "from": [1, 1], "to": [10, 10], "color": "#ff0000", "width": 3}, {"shape": "magnifier", "center": [5, 5], "radius": 4, "zoom": 2, "color": "#00ff00", "width": 1}, {"shape": "picture", "a": [0, 0], "b": [5, 5], "path": "x", "color": "#000000", "width": 1}]}'

exec "$bin" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -malloc_limit_mb=3072 -max_len=4096 \
  -artifact_prefix="$out/crashes/" "$@" "$out/corpus" "$out/seeds"
