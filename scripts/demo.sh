#!/usr/bin/env bash
# Installs what the program needs, builds it (Release) and converts the bundled
# sample video to MP4 with it. The result stays in demo-out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLUCORA_BUILD_TESTS=OFF >/dev/null
cmake --build build-release -j "$(nproc)" --target pellucora-cli
cli=build-release/apps/pellucora-cli/pellucora-cli
out=demo-out
rm -f "$out"/talk*.mp4
mkdir -p "$out"
echo "\$ $cli convert samples/talk.mov --to mp4 -o $out"
made="$("$cli" convert samples/talk.mov --to mp4 -o "$out")"
echo "$made"
ffprobe -v error -show_entries stream=codec_name,width,height -of compact=p=0 "$made"
echo "demo: converted samples/talk.mov into $made"
echo "demo: the program is $cli; 'cmake --install build-release --prefix ~/.local' puts it in ~/.local/bin"
