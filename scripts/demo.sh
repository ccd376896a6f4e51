#!/usr/bin/env bash
# Builds the program and converts the bundled sample video to MP4 with it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target pellucora-cli
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
echo "\$ pellucora-cli convert samples/talk.mov --to mp4 -o $out"
made="$(build/apps/pellucora-cli/pellucora-cli convert samples/talk.mov --to mp4 -o "$out")"
echo "$made"
if command -v ffprobe >/dev/null; then
  ffprobe -v error -show_entries stream=codec_name,width,height -of compact=p=0 "$made"
fi
echo "demo: converted samples/talk.mov into $made"
