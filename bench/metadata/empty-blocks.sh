#!/bin/sh
# Time, read calls and peak memory of `pellucora-cli inspect` on files made of
# nothing but empty blocks, at 1x, 4x and 16x the size (default 6.25, 25 and 100 MB):
#  - a JPEG of empty comment segments (4 bytes each): one listing entry each until
#    the listed ones are full, then counted;
#  - a PNG of empty text chunks after its image data (16 bytes each);
#  - a PNG of empty image data chunks (12 bytes each): the walk alone;
#  - a WebP of empty unknown chunks (8 bytes each).
# Read calls are counted with strace when it is there (pread64 and read).
# Usage: bench/metadata/empty-blocks.sh [build-folder or program] [base MB]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
target=${1:-$root/build}
base=${2:-6.25}
. "$root/bench/common.sh"
cli=$(bench_program "$target")
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-empty-blocks.XXXXXX")
trap 'rm -rf "$work"' EXIT

printf '%-22s %8s %9s %9s %10s %11s  %s\n' file MB seconds 'CPU s' 'peak MB' 'read calls' 'last line'
for scale in 1 4 16; do
  python3 - "$work" "$base" "$scale" <<'EOF'
import struct, sys, zlib
work, base, scale = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
size = int(base * scale * 1e6)

def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))

frame = b'\xff\xc0' + struct.pack('>H', 11) + b'\x08\x00\x10\x00\x10\x01\x01\x11\x00'
scan = b'\xff\xda' + struct.pack('>H', 8) + b'\x01\x01\x00\x00\x3f\x00' + b'\x00' * 64 + b'\xff\xd9'
with open(f'{work}/comments.jpg', 'wb') as f:
    f.write(b'\xff\xd8' + b'\xff\xfe\x00\x02' * (size // 4) + frame + scan)

head = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 16, 16, 8, 2, 0, 0, 0))
head += chunk(b'IDAT', zlib.compress(b'\x00' + b'\x00' * 48 * 16))
with open(f'{work}/texts.png', 'wb') as f:
    f.write(head + chunk(b'tEXt', b'k\x00') * (size // 18) + chunk(b'IEND', b''))
with open(f'{work}/chunks.png', 'wb') as f:
    f.write(head + chunk(b'IDAT', b'') * (size // 12) + chunk(b'IEND', b''))

vp8l = b'VP8L' + struct.pack('<I', 5) + b'\x2f\x00\x00\x00\x00' + b'\x00'
body = b'WEBP' + vp8l + b'ZZZZ\x00\x00\x00\x00' * (size // 8)
with open(f'{work}/chunks.webp', 'wb') as f:
    f.write(b'RIFF' + struct.pack('<I', len(body)) + body)
EOF
  for f in comments.jpg texts.png chunks.png chunks.webp; do
    mb=$(du -m --apparent-size "$work/$f" | cut -f1)
    /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$cli" inspect "$work/$f" > "$work/out" 2>&1 || true
    set -- $(tail -n 1 "$work/time")
    calls=-
    if command -v strace >/dev/null; then
      strace -f -c -e trace=pread64,read -o "$work/strace" "$cli" inspect "$work/$f" >/dev/null 2>&1 || true
      calls=$(awk '$NF == "pread64" || $NF == "read" {n += $4} END {print n + 0}' "$work/strace")
    fi
    printf '%-22s %8s %9.2f %9.2f %10.1f %11s  %s\n' "$f x$scale" "$mb" "$1" "$(awk "BEGIN {print $2 + $3}")" \
      "$(awk "BEGIN {print $4 / 1024}")" "$calls" "$(tail -n 1 "$work/out" | cut -c1-60)"
  done
  rm -f "$work"/*.jpg "$work"/*.png "$work"/*.webp
done
