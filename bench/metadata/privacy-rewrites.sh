#!/bin/sh
# Time, peak memory and output size of the privacy rewrites on hostile files at
# 1x, 4x and 16x a base size, beside exiftool where it does the same:
#  - heic-free: `strip` of a HEIF whose `iloc` lists items of 65,535 extents
#    whose fields take no bytes (refused at the first such item);
#  - heic-real: `strip` of a HEIF whose `iloc` lists 100 real extents an item;
#  - pdf-padded: `metadata --remove-camera` of a PDF whose XMP packet holds
#    base x 1 MB of blanks packed 1000:1 (exiftool: `-gps:all=`), under the
#    16 MiB bound at every scale;
#  - jpeg-comments: `metadata --remove-camera` of a JPEG with XMP and base x
#    6 MB of empty comments, beside `--remove file/Comment` of the same file.
# Time and memory must grow with the file, not with what it claims.
# Usage: bench/metadata/privacy-rewrites.sh [build-folder or program] [base]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
target=${1:-$root/build}
base=${2:-1}
. "$root/bench/common.sh"
bench_start "$target" privacy-rewrites python3
export LOCALAPPDATA=$work/data XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/data

printf '%-16s %5s %8s %8s %9s %10s  %s\n' file scale 'in MB' seconds 'peak MB' 'out MB' 'how'
measure() {  # measure NAME SCALE FILE HOW COMMAND...
  name=$1 scale=$2 file=$3 how=$4
  shift 4
  rm -rf "$work/out" && mkdir "$work/out"
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" > "$work/log" 2>&1 || true
  set -- $(tail -n 1 "$work/time")
  out=$(find "$work/out" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.2f", s / 1e6 }')
  printf '%-16s %5s %8.2f %8s %9.0f %10s  %s\n' "$name" "${scale}x" "$(stat -c %s "$file" | awk '{ print $1 / 1e6 }')" \
    "$1" "$(echo "$2" | awk '{ print $1 / 1024 }')" "$out" "$how: $(tail -n 1 "$work/log" | cut -c1-60)"
}

for scale in 1 4 16; do
  PYTHONPATH=$root/bench python3 - "$work" "$base" "$scale" <<'PY'
import struct, sys, zlib
from pdf_objects import write_pdf
work, base, scale = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])

def box(kind, body):
    return struct.pack('>I', 8 + len(body)) + kind + body

def full_box(kind, body, version=0):
    return box(kind, bytes([version, 0, 0, 0]) + body)

def heif(items, extents, width):
    infe = full_box(b'infe', struct.pack('>HH', 1, 0) + b'hvc1\0', 2)
    infe += full_box(b'infe', struct.pack('>HH', 2, 0) + b'Exif\0', 2)
    iinf = full_box(b'iinf', struct.pack('>H', 2) + infe)
    field = (lambda v: struct.pack('>I', v)) if width == 4 else (lambda v: b'')
    body = struct.pack('>HI', (width << 12) | (width << 8), items)
    other = struct.pack('>HHH', 0, 0, extents) + (field(0) + field(1)) * extents
    body += b''.join(struct.pack('>I', i + 3) + other for i in range(items))
    meta = full_box(b'meta', full_box(b'hdlr', b'\0' * 4 + b'pict' + b'\0' * 13) + full_box(b'pitm', b'\0\x01') +
                    iinf + full_box(b'iloc', body, 2))
    return box(b'ftyp', b'heic\0\0\0\0mif1heic') + meta + box(b'mdat', b'\0' * 64)

open(f'{work}/heic-free.heic', 'wb').write(heif(min(int(1000 * base * scale), 4000), 65535, 0))
open(f'{work}/heic-real.heic', 'wb').write(heif(min(int(250 * base * scale), 4000), 100, 4))

xmp = ('<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">'
       '<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about=""'
       ' xmlns:exif="http://ns.adobe.com/exif/1.0/" exif:GPSLatitude="48,51.0N"/></rdf:RDF></x:xmpmeta>' +
       ' ' * int(base * scale * 1e6) + '<?xpacket end="w"?>').encode()
packed = zlib.compress(xmp, 9)
objs = [b'<< /Type /Catalog /Pages 2 0 R /Metadata 4 0 R >>', b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
        b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>',
        b'<< /Type /Metadata /Subtype /XML /Filter /FlateDecode /Length %d >>\nstream\n' % len(packed) + packed +
        b'\nendstream']
write_pdf(objs, f'{work}/pdf-padded.pdf')

seg = lambda m, c: bytes([0xFF, m]) + struct.pack('>H', len(c) + 2) + c
frame = seg(0xC0, b'\x08\x00\x10\x00\x10\x01\x01\x11\x00')
scan = seg(0xDA, b'\x01\x01\x00\x00\x3f\x00') + b'\x00' * 64 + b'\xff\xd9'
with open(f'{work}/jpeg-comments.jpg', 'wb') as f:
    f.write(b'\xff\xd8' + seg(0xE1, b'http://ns.adobe.com/xap/1.0/\0' + xmp[:2000]) +
            b'\xff\xfe\x00\x02' * int(base * scale * 6e6 / 4) + frame + scan)
PY
  measure heic-free "$scale" "$work/heic-free.heic" strip "$cli" strip "$work/heic-free.heic" -o "$work/out"
  measure heic-real "$scale" "$work/heic-real.heic" strip "$cli" strip "$work/heic-real.heic" -o "$work/out"
  measure pdf-padded "$scale" "$work/pdf-padded.pdf" remove-camera \
    "$cli" metadata "$work/pdf-padded.pdf" --remove-camera -o "$work/out"
  if command -v exiftool >/dev/null; then
    measure pdf-padded "$scale" "$work/pdf-padded.pdf" 'exiftool -gps:all=' \
      exiftool -q -XMP-exif:GPSLatitude= -o "$work/out/x.pdf" "$work/pdf-padded.pdf"
  fi
  measure jpeg-comments "$scale" "$work/jpeg-comments.jpg" remove-camera \
    "$cli" metadata "$work/jpeg-comments.jpg" --remove-camera -o "$work/out"
  measure jpeg-comments "$scale" "$work/jpeg-comments.jpg" 'remove file/Comment' \
    "$cli" metadata "$work/jpeg-comments.jpg" --remove file/Comment -o "$work/out"
done
