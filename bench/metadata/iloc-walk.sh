#!/bin/sh
# Time and peak memory of `pellucora-cli inspect --json` on HEIF (AVIF) files whose
# `iloc` box lists many items before the Exif item, at 1x, 4x and 16x a base
# size (about 1 MB of box at 1x):
#  - free: offset and length fields 0 bytes wide, every item claiming 65,535
#    extents (the walk once ran 65,535 extents for each 10-byte item);
#  - real: 4-byte fields, 100 extents an item, then the Exif item (its EXIF is listed).
# The cost must grow with the file, not with what its counts claim.
# Usage: bench/metadata/iloc-walk.sh [build-folder or program] [base items]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
target=${1:-$root/build}
base=${2:-100000}
. "$root/bench/common.sh"
cli=$(bench_program "$target")
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-iloc-walk.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$base" <<'PY'
import struct, sys
work, base = sys.argv[1], int(sys.argv[2])

def box(kind, body):
    return struct.pack('>I', 8 + len(body)) + kind + body

def full_box(kind, body):
    return box(kind, b'\0' * 4 + body)

# Four EXIF fields in IFD0, little-endian.
tiff = b'II*\0' + struct.pack('<I', 8) + struct.pack('<H', 4)
tiff += b''.join(struct.pack('<HHII', 0x010F + i, 2, 4, 0x00414141) for i in range(4)) + struct.pack('<I', 0)
item = struct.pack('>I', 6) + b'Exif\0\0' + tiff

def heif(others, extents, width):
    exif_id = others + 1
    infe = box(b'infe', b'\x03\0\0\0' + struct.pack('>IH', exif_id, 0) + b'Exif\0')
    iinf = full_box(b'iinf', struct.pack('>H', 1) + infe)
    field = (lambda v: struct.pack('>I', v)) if width == 4 else (lambda v: b'')
    other = struct.pack('>HHH', 0, 0, extents) + (field(0) + field(1)) * extents
    def meta(at):
        body = b'\x02\0\0\0' + struct.pack('>HI', width << 12 | width << 8, others + 1)
        body += b''.join(struct.pack('>I', i) + other for i in range(1, others + 1))
        body += struct.pack('>IHHH', exif_id, 0, 0, 1) + field(at) + field(len(item))
        return full_box(b'meta', iinf + box(b'iloc', body))
    ftyp = box(b'ftyp', b'heic' + struct.pack('>I', 0) + b'mif1heic')
    at = len(ftyp) + len(meta(0)) + 8
    return ftyp + meta(at) + box(b'mdat', item)

for scale in (1, 4, 16):
    open(f'{work}/free-{scale}x.avif', 'wb').write(heif(base * scale, 65535, 0))
    open(f'{work}/real-{scale}x.avif', 'wb').write(heif(base * scale // 80, 100, 4))
PY

measure() {
  /usr/bin/time -v -o "$work/time.txt" "$cli" inspect --json "$1" >"$work/out.json" 2>"$work/err.txt" || { echo "  failed:"; tail -3 "$work/err.txt"; }
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  fields=$(grep -c '"name": ' "$work/out.json" || true)
  printf '%-18s %10s bytes  wall %-8s cpu %5s s  peak RSS %5d MiB  EXIF fields %s\n' "$(basename "$1")" \
    "$(stat -c %s "$1")" "$wall" "$(bench_cpu "$work/time.txt")" $((rss / 1024)) "$fields"
}
echo "$cli, load: $(uptime | sed 's/.*load average: //')"
for scale in 1 4 16; do measure "$work/free-${scale}x.avif"; done
for scale in 1 4 16; do measure "$work/real-${scale}x.avif"; done
