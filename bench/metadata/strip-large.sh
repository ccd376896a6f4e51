#!/bin/sh
# Strip of JPEGs that are cut into very many pieces: one with 10,000 full
# application segments (655 MB) and one whose header holds 100 million restart
# markers (200 MB). Strip walks the segments and copies the scan through, so
# its peak memory should stay near the file's size (the mapped input) and its
# time grow with the file, however many segments there are.
# Prints wall time, CPU time and peak memory of each (GNU time -v).
# Usage: bench/metadata/strip-large.sh [build-folder]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common.sh"
build=${1:-$root/build}
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-strip-large.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target pellucora-cli >/dev/null
cli=$build/apps/pellucora-cli/pellucora-cli
for p in ffmpeg python3; do command -v $p >/dev/null || { echo "SKIPPED: $p is not installed"; exit 0; }; done

ffmpeg -v error -f lavfi -i testsrc=size=64x48 -frames:v 1 "$work/base.jpg"
python3 - "$work" <<'EOF'
import struct, sys
work = sys.argv[1]
base = open(work + '/base.jpg', 'rb').read()
segment = b'\xFF\xE4' + struct.pack('>H', 65535) + b'x' * 65533
with open(work + '/segments.jpg', 'wb') as f:
    f.write(base[:2])
    for _ in range(10000):
        f.write(segment)
    f.write(base[2:])
with open(work + '/restarts.jpg', 'wb') as f:
    f.write(base[:2])
    for _ in range(100):
        f.write(b'\xFF\xD0' * 1000000)
    f.write(base[2:])
EOF

for name in segments restarts; do
  size=$(stat -c %s "$work/$name.jpg")
  /usr/bin/time -v -o "$work/time.txt" "$cli" strip -q -o "$work" "$work/$name.jpg" >/dev/null || echo "$name failed"
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  printf 'strip %-9s (%4d MiB)  wall %-8s cpu %5s s  peak RSS %5d MiB\n' "$name" $((size / 1048576)) "$wall" \
    "$(bench_cpu "$work/time.txt")" $((rss / 1024))
done
