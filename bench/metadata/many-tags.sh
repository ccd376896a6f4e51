#!/bin/sh
# Time and peak memory of `pellucora-cli inspect --json` on sound files of many
# distinct tags, at 1x, 4x and 16x a base count (default 32,768): a WAV whose
# LIST INFO chunk holds that many entries, and an MP3 whose ID3v2.3 tag holds
# that many TXXX frames; exiftool beside it. The listing names the first
# 10,000 tags and counts the rest.
# Usage: bench/metadata/many-tags.sh [build-folder or program] [base count]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
target=${1:-$root/build}
base=${2:-32768}
. "$root/bench/common.sh"
cli=$(bench_program "$target")
bench_needs ffmpeg python3
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-many-tags.XXXXXX")
trap 'rm -rf "$work"' EXIT
ffmpeg -v error -f lavfi -i sine=duration=2 -fflags +bitexact "$work/plain.wav"
ffmpeg -v error -f lavfi -i sine=duration=2 -id3v2_version 0 "$work/plain.mp3"
echo "load: $(uptime | sed 's/.*load average: //'); $cli"
printf '%-6s %9s %10s %12s %14s %s\n' file tags bytes "wall (s)" "peak (MiB)" "listed"
for scale in 1 4 16; do
  n=$((base * scale))
  python3 - "$work" "$n" <<'PY'
import struct, sys
work, n = sys.argv[1], int(sys.argv[2])
def code(i):
    return bytes(65 + (i // 26 ** k) % 26 for k in (3, 2, 1, 0))
entries = b''.join(code(i) + struct.pack('<I', 2) + b'v\0' for i in range(n))
wav = open(f'{work}/plain.wav', 'rb').read()
open(f'{work}/many.wav', 'wb').write(wav + b'LIST' + struct.pack('<I', 4 + len(entries)) + b'INFO' + entries)
frames = bytearray()
for i in range(n):
    body = b'\0k%d\0v' % i
    frames += b'TXXX' + struct.pack('>IH', len(body), 0) + body
s = len(frames)
head = b'ID3\x03\0\0' + bytes([(s >> 21) & 127, (s >> 14) & 127, (s >> 7) & 127, s & 127])
open(f'{work}/many.mp3', 'wb').write(head + bytes(frames) + open(f'{work}/plain.mp3', 'rb').read())
PY
  for f in many.wav many.mp3; do
    /usr/bin/time -f "%e %M" -o "$work/t" "$cli" inspect --json "$work/$f" >"$work/out.json" 2>/dev/null || true
    listed=$(python3 -c "import json,sys; f=json.load(open(sys.argv[1]))['files'][0]; print(f.get('error') or f['fields'][-1]['value'])" "$work/out.json")
    set -- $(cat "$work/t")
    printf '%-6s %9d %10d %12s %14d %s\n' "${f#many.}" "$n" "$(stat -c %s "$work/$f")" "$1" "$(($2 / 1024))" "$listed"
    if command -v exiftool >/dev/null; then
      /usr/bin/time -f "%e %M" -o "$work/t" exiftool -q -json -fast "$work/$f" >/dev/null 2>&1 || true
      set -- $(cat "$work/t")
      printf '%-6s %9s %10s %12s %14d %s\n' "" "" "exiftool" "$1" "$(($2 / 1024))" ""
    fi
  done
done
