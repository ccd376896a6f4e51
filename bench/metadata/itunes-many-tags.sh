#!/bin/sh
# Files whose tags the program used to leave to FFmpeg's reading:
# 1. the CPU (user + system of everything each side started) of a one-title
#    edit of 8 M4A songs tagged as iTunes and Picard leave them (free-form
#    iTunSMPB, iTunNORM and MusicBrainz items, gapless playback, media type,
#    rating, tempo), against an FFmpeg remux of each with the new title and
#    exiftool on copies;
# 2. the wall and CPU time of `inspect --json` and of a one-title edit of an
#    MP4 of 10,000 and 40,000 free-form items, a Matroska file of as many
#    SimpleTags and an Ogg Vorbis file of 300,000 comments (a comment packet
#    over 4 MiB).
# Usage: bench/metadata/itunes-many-tags.sh [build-folder or program] [songs]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common.sh"
bench_start "${1:-$root/build}" itunes-many-tags ffmpeg python3
songs=${2:-8}
export LOCALAPPDATA=$work/data XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/data
echo "load: $(uptime | sed 's/.*load average: //'); $cli"

# $1 the FFmpeg M4A/MP4, $2 the output, $3 the number of free-form items to
# add (0: the items of a song from iTunes and Picard instead), at the end of
# the iTunes list inside the movie box (which FFmpeg puts after the media).
add_items() {
  if [ "$3" -gt 0 ]; then
    python3 "$root/bench/metadata/make_large_lists.py" mp4 "$1" "$2" "$3"
    return
  fi
  python3 - "$1" "$2" "$3" "$root/bench/metadata" <<'PY'
import struct, sys
src, dst = sys.argv[1], sys.argv[2]
def box(t, body): return struct.pack('>I', len(body) + 8) + t + body
def data(kind, value): return box(b'data', struct.pack('>II', kind, 0) + value)
def free(name, value):
    return box(b'----', box(b'mean', b'\0' * 4 + b'com.apple.iTunes') + box(b'name', b'\0' * 4 + name) + data(1, value))
items = (free(b'iTunSMPB', b' 00000000 00000840 000001C0 000000000000AC40 00000000 00000000')
         + free(b'iTunNORM', b' 00000390 0000039A 00001E2D 00001F71 0001B0E4')
         + free(b'MusicBrainz Track Id', b'0a9d5e7b-3b1c-4a4a-9f4f-8c1d2e3f4a5b')
         + free(b'MusicBrainz Album Id', b'4c1d2e3f-0a9d-5e7b-3b1c-4a4a9f4f8c1d')
         + box(b'pgap', data(21, b'\1')) + box(b'stik', data(21, b'\1')) + box(b'rtng', data(21, b'\0'))
         + box(b'tmpo', data(21, b'\0\x78')))
sys.path.insert(0, sys.argv[4])
from make_large_lists import add_to_ilst
add_to_ilst(src, dst, items)
PY
}

cpu() {
  /usr/bin/time -v -o "$work/time" "$@" >/dev/null 2>"$work/err" || echo "  (failed: $* : $(tail -n 1 "$work/err"))" >&2
  bench_cpu "$work/time"
}
wall() { awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; printf "%.2f", s }' "$1"; }

ffmpeg -v error -f lavfi -i sine=duration=180 -c:a aac -metadata title=Old -metadata artist=Ann -metadata album=Live \
  "$work/plain.m4a"
add_items "$work/plain.m4a" "$work/one.m4a" 0
mkdir -p "$work/songs"
i=1
while [ "$i" -le "$songs" ]; do
  cp "$work/one.m4a" "$work/songs/song$i.m4a"
  i=$((i + 1))
done
echo
echo "| one title on $songs M4A songs with iTunes items | CPU |"
echo "|---|---|"
rm -rf "$work/out" && mkdir -p "$work/out"
printf '| pellucora-cli metadata | %s s |\n' \
  "$(cpu "$cli" metadata --set file/title=New -q -o "$work/out" "$work/songs"/*.m4a)"
rm -rf "$work/out" && mkdir -p "$work/out"
printf '| FFmpeg remux, one run a file | %s s |\n' \
  "$(cpu sh -c 'for x in "$@"; do ffmpeg -v error -i "$x" -map 0 -c copy -metadata title=New "$0/$(basename "$x")"; done' "$work/out" "$work/songs"/*)"
if command -v exiftool >/dev/null; then
  rm -rf "$work/copies" && cp -r "$work/songs" "$work/copies"
  printf '| exiftool (copies, one run) | %s s |\n' \
    "$(cpu exiftool -q -overwrite_original -Title=New "$work/copies"/*)"
fi

echo
echo "| file | tags | bytes | inspect --json: wall, CPU | metadata --set title: wall, CPU |"
echo "|---|---|---|---|---|"
ffmpeg -v error -f lavfi -i sine=duration=2 -c:a aac -metadata title=Old "$work/short.m4a"
ffmpeg -v error -f lavfi -i sine=duration=2 -c:a libvorbis "$work/short.ogg"
ffmpeg -v error -f lavfi -i sine=duration=2 -c:a libvorbis -metadata title=Old "$work/short.mkv"
timed_row() {  # $1 file, $2 tag count, $3 the title's public name
  rm -rf "$work/out" && mkdir -p "$work/out"
  /usr/bin/time -v -o "$work/t1" "$cli" inspect --json "$1" >/dev/null 2>&1 || true
  /usr/bin/time -v -o "$work/t2" "$cli" metadata --set "$3=New" -q -o "$work/out" "$1" >/dev/null 2>"$work/err" ||
    echo "  (edit failed: $(tail -n 1 "$work/err"))" >&2
  printf '| %s | %d | %d | %s s, %s s | %s s, %s s |\n' "${1##*.}" "$2" "$(stat -c %s "$1")" \
    "$(wall "$work/t1")" "$(bench_cpu "$work/t1")" "$(wall "$work/t2")" "$(bench_cpu "$work/t2")"
}
for n in 10000 40000; do
  add_items "$work/short.m4a" "$work/many.m4a" "$n"
  timed_row "$work/many.m4a" "$n" file/title
  command -v mkvpropedit >/dev/null || continue
  python3 - "$work/tags.xml" "$n" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
with open(path, 'w') as f:
    f.write('<?xml version="1.0"?>\n<Tags><Tag><Targets><TargetTypeValue>50</TargetTypeValue></Targets>\n')
    for i in range(n): f.write(f'<Simple><Name>KEY{i}</Name><String>value {i}</String></Simple>\n')
    f.write('</Tag></Tags>\n')
PY
  cp "$work/short.mkv" "$work/many.mkv"
  mkvpropedit -q "$work/many.mkv" --tags "global:$work/tags.xml"
  timed_row "$work/many.mkv" "$n" file/title
done
python3 - "$work/short.ogg" "$work/many.ogg" 300000 <<'PY'
import struct, sys
src, dst, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
d = open(src, 'rb').read()
def crc(data):
    t = []
    for i in range(256):
        r = i << 24
        for _ in range(8): r = ((r << 1) ^ 0x04c11db7) if r & 0x80000000 else r << 1
        t.append(r & 0xffffffff)
    c = 0
    for b in data: c = ((c << 8) & 0xffffffff) ^ t[((c >> 24) ^ b) & 0xff]
    return c
def pages(d):
    at = 0
    while at < len(d):
        segs = d[at + 26]; body = sum(d[at + 27:at + 27 + segs]); end = at + 27 + segs + body
        yield d[at:end]; at = end
ps = list(pages(d))
serial = struct.unpack_from('<I', ps[0], 14)[0]
# The header packets of pages 1.. (comment and setup), split by their lacing.
blob, lacing = b'', b''
k = 1
while True:
    p = ps[k]; segs = p[26]; lacing += p[27:27 + segs]; blob += p[27 + segs:]; k += 1
    if p[27 + segs - 1] != 255 and len([x for x in lacing if x < 255]) == 2: break
packets, pos, cur = [], 0, 0
for x in lacing:
    cur += x
    if x < 255: packets.append(blob[pos:pos + cur]); pos += cur; cur = 0
comments = [b'TITLE=Old'] + [b'KEY%d=value %d' % (i, i) for i in range(n)]
vendor = b'tagger'
comment = b'\x03vorbis' + struct.pack('<I', len(vendor)) + vendor + struct.pack('<I', len(comments))
comment += b''.join(struct.pack('<I', len(c)) + c for c in comments) + b'\x01'
out, seq = [ps[0]], 1
def emit(packet_list):
    global seq
    segs, data = [], b''
    for p in packet_list:
        q = len(p)
        while q >= 255: segs.append(255); q -= 255
        segs.append(q); data += p
    # Pages of at most 255 segments; a page ending mid-packet has no granule.
    i, off = 0, 0
    while i < len(segs):
        chunk = segs[i:i + 255]; size = sum(chunk)
        cont = 1 if i > 0 and segs[i - 1] == 255 else 0
        granule = 0 if chunk[-1] < 255 else 0xffffffffffffffff
        head = b'OggS\0' + bytes([cont]) + struct.pack('<QII', granule, serial, seq) + b'\0\0\0\0' + bytes([len(chunk)]) + bytes(chunk)
        page = bytearray(head + data[off:off + size]); struct.pack_into('<I', page, 22, crc(page))
        out.append(bytes(page)); seq += 1; i += 255; off += size
emit([comment, packets[1]])
for p in ps[k:]:
    p = bytearray(p); struct.pack_into('<I', p, 18, seq); struct.pack_into('<I', p, 22, 0)
    struct.pack_into('<I', p, 22, crc(p)); out.append(bytes(p)); seq += 1
open(dst, 'wb').write(b''.join(out))
PY
timed_row "$work/many.ogg" 300000 track1-audio/TITLE
