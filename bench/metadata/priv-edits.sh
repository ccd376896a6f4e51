#!/bin/sh
# The CPU (user + system of everything each side started) of a one-title edit
# of 8 MP3 files (20 s, tagged as FFmpeg leaves them) that also carry what
# Windows Media Player writes: PRIV frames of its own (media class, provider,
# unique id, collection ids) and lyrics (USLT).
# `pellucora-cli metadata --set file/title=New` against mid3v2 on copies and
# against an FFmpeg remux of each file with the new title.
# Usage: bench/metadata/priv-edits.sh [build-folder or program] [files]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common.sh"
bench_start "${1:-$root/build}" priv-edits ffmpeg python3
files=${2:-8}
export LOCALAPPDATA=$work/data XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/data
echo "load: $(uptime | sed 's/.*load average: //'); $cli"

ffmpeg -v error -f lavfi -i sine=duration=20 -c:a libmp3lame -write_id3v2 0 "$work/sound.mp3"
python3 - "$work" <<'PY'
import struct, sys
work = sys.argv[1]
def frame(fid, body):
    return fid + struct.pack('>IH', len(body), 0) + body
def text(fid, value):
    return frame(fid, b'\x01' + ('\ufeff' + value).encode('utf-16-le') + b'\0\0')
frames = text(b'TIT2', 'Old') + text(b'TPE1', 'Ann') + text(b'TALB', 'Album') + text(b'TYER', '2019')
frames += frame(b'PRIV', b'WM/MediaClassPrimaryID\0' + bytes.fromhex('bc7d60d123e3e24b86a148a42a28441e'))
frames += frame(b'PRIV', b'WM/MediaClassSecondaryID\0' + bytes(16))
frames += frame(b'PRIV', b'WM/Provider\0' + 'AMG\0'.encode('utf-16-le'))
frames += frame(b'PRIV', b'WM/UniqueFileIdentifier\0' + 'AMGa_id=R 12345;AMGp_id=P 678;AMGt_id=T 9\0'.encode('utf-16-le'))
frames += frame(b'PRIV', b'WM/WMCollectionID\0' + bytes(range(16)))
frames += frame(b'PRIV', b'WM/WMCollectionGroupID\0' + bytes(range(16, 32)))
frames += frame(b'PRIV', b'WM/WMContentID\0' + bytes(range(32, 48)))
frames += frame(b'USLT', b'\x01eng' + '\ufeff'.encode('utf-16-le') + b'\0\0' +
                ('\ufeff' + 'la la la\n' * 40).encode('utf-16-le') + b'\0\0')
body = frames + bytes(1024)
s = len(body)
head = b'ID3\x03\0\0' + bytes([(s >> 21) & 127, (s >> 14) & 127, (s >> 7) & 127, s & 127])
open(f'{work}/one.mp3', 'wb').write(head + body + open(f'{work}/sound.mp3', 'rb').read())
PY
mkdir -p "$work/set"
i=1
while [ "$i" -le "$files" ]; do
  cp "$work/one.mp3" "$work/set/song$i.mp3"
  i=$((i + 1))
done

cpu() {
  /usr/bin/time -v -o "$work/time" "$@" >/dev/null 2>&1 || echo "  (failed: $*)" >&2
  bench_cpu "$work/time"
}
row() { printf '| %-44s | %8s s |\n' "$1" "$2"; }

echo
echo "| one title on $files MP3 with PRIV and USLT frames | CPU |"
echo "|---|---|"
for round in 1 2 3; do
  rm -rf "$work/out" && mkdir -p "$work/out"
  row "pellucora-cli metadata (round $round)" "$(cpu "$cli" metadata --set file/title=New -q -o "$work/out" "$work/set"/*.mp3)"
done
rm -rf "$work/copies" && cp -r "$work/set" "$work/copies"
command -v mid3v2 >/dev/null && row "mid3v2 (copies)" "$(cpu mid3v2 -t New "$work/copies"/*)"
rm -rf "$work/out" && mkdir -p "$work/out"
row "FFmpeg remux, one run a file" "$(cpu sh -c 'for x in "$@"; do ffmpeg -v error -i "$x" -map 0 -c copy -metadata title=New "$0/$(basename "$x")"; done' "$work/out" "$work/set"/*)"
# The copy must still list every tag the input listed, the title changed.
"$cli" inspect --json "$work/set/song1.mp3" >"$work/before.json"
rm -rf "$work/out" && mkdir -p "$work/out"
"$cli" metadata --set file/title=New -q -o "$work/out" "$work/set/song1.mp3" >/dev/null
"$cli" inspect --json "$work/out"/*.mp3 >"$work/after.json"
python3 - "$work/before.json" "$work/after.json" <<'PY'
import json, sys
def fields(path):
    doc = json.load(open(path))
    doc = doc[0] if isinstance(doc, list) else doc
    for key in ('results', 'files'):
        if isinstance(doc, dict) and key in doc:
            doc = doc[key][0]
    found = []
    def walk(x):
        if isinstance(x, dict):
            if 'name' in x and 'value' in x:
                found.append((x['name'], x['value']))
            for v in x.values():
                walk(v)
        elif isinstance(x, list):
            for v in x:
                walk(v)
    walk(doc)
    return found
before = [(n, 'New' if n == 'file/title' else v) for n, v in fields(sys.argv[1])]
after = fields(sys.argv[2])
print('copy lists the same %d fields, the title changed' % len(after) if before == after else 'copy lists other fields: %r' % (set(before) ^ set(after)))
PY
