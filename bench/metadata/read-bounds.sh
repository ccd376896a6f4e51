#!/bin/sh
# Peak memory and time of `pellucora-cli inspect --json` on files built to make
# a metadata reader hold far more than the file:
#  - a PNG whose EXIF has ENTRIES fields (in its four IFDs) all pointing at one
#    value of VALUE bytes;
#  - a JPEG with SEGMENTS application segments of SEGMENT bytes each before
#    its frame header;
#  - a PNG with 8,000 fields whose shown values each look for the field of
#    their unit, which is missing (time linear in the number of fields).
# Usage: bench/metadata/read-bounds.sh [build-folder or program] [entries] [value] [segments] [segment]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
target=${1:-$root/build}
entries=${2:-16000}
value=${3:-114688}
segments=${4:-10000}
segment=${5:-65000}
. "$root/bench/common.sh"
cli=$(bench_program "$target")
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-read-bounds.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$entries" "$value" "$segments" "$segment" <<'EOF'
import struct, sys, zlib
work, entries, value, segments, segment = sys.argv[1], *map(int, sys.argv[2:])

def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))

# IFD0, Exif, GPS and Interoperability IFDs, each with its share of the fields
# (at most 4,000 an IFD), all pointing at the one value after the IFDs.
per = min(4000, (entries + 3) // 4)
pointers = [[0x8769, 0x8825], [0xA005], [], []]  # IFD0 -> Exif, GPS; Exif -> Interop
sizes = [2 + 12 * (per + len(p)) + 4 for p in pointers]
starts = [8 + sum(sizes[:n]) for n in range(4)]
value_at = 8 + sum(sizes)
target = {0x8769: starts[1], 0x8825: starts[2], 0xA005: starts[3]}
out = b'II*\0' + struct.pack('<I', 8)
for n in range(4):
    fields = [struct.pack('<HHII', 0xC000 + i, 7, value, value_at) for i in range(per)]
    fields += [struct.pack('<HHII', tag, 4, 1, target[tag]) for tag in pointers[n]]
    out += struct.pack('<H', len(fields)) + b''.join(fields) + struct.pack('<I', 0)
exif = out + b'v' * value
ihdr = struct.pack('>IIBBBBB', 16, 16, 8, 2, 0, 0, 0)
idat = zlib.compress(b'\0' + b'\0' * 48 * 16)
open(f'{work}/pointers.png', 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + chunk(b'eXIf', exif) +
                                        chunk(b'IDAT', idat) + chunk(b'IEND', b''))

# 4,000 resolutions without their unit and 4,000 latitudes without their
# hemisphere: each shown value looks for the field it takes its unit from.
per = 4000
gps_at = 8 + 2 + 12 * (per + 1) + 4
units = b'II*\0' + struct.pack('<I', 8) + struct.pack('<H', per + 1)
units += b''.join(struct.pack('<HHIHH', 0x011A, 3, 1, 72, 0) for _ in range(per))
units += struct.pack('<HHII', 0x8825, 4, 1, gps_at) + struct.pack('<I', 0)
units += struct.pack('<H', per) + b''.join(struct.pack('<HHIHH', 2, 3, 1, 5, 0) for _ in range(per)) + struct.pack('<I', 0)
open(f'{work}/units.png', 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + chunk(b'eXIf', units) +
                                     chunk(b'IDAT', idat) + chunk(b'IEND', b''))

with open(f'{work}/segments.jpg', 'wb') as f:
    f.write(b'\xff\xd8')
    app = b'\xff\xe2' + struct.pack('>H', segment + 2) + b'a' * segment
    for _ in range(segments):
        f.write(app)
    f.write(b'\xff\xfe\x00\x09comment')
    f.write(b'\xff\xc0\x00\x0b\x08\x00\x10\x00\x10\x01\x01\x11\x00')
    f.write(b'\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00' + b'x' * 64 + b'\xff\xd9')
EOF

measure() {
  /usr/bin/time -v -o "$work/time.txt" "$cli" inspect --json "$1" >"$work/out.json" 2>"$work/err.txt" || { echo "  failed:"; tail -3 "$work/err.txt"; }
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  printf '%-34s %8s bytes  wall %-8s cpu %5s s  peak RSS %6d MiB  answer %d bytes\n' "$(basename "$1")" \
    "$(stat -c %s "$1")" "$wall" "$(bench_cpu "$work/time.txt")" $((rss / 1024)) "$(stat -c %s "$work/out.json")"
}
echo "$cli, load: $(uptime | sed 's/.*load average: //')"
measure "$work/pointers.png"
measure "$work/segments.jpg"
measure "$work/units.png"
