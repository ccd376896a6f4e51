#!/bin/sh
# The CPU (user + system of everything each side started) of a one-title edit
# of 30 FLAC, 30 MP3 and 30 MP4 files, made with FFmpeg's lavfi sources and
# tagged as an encoder leaves them: `pellucora-cli metadata --set file/title=New`
# against each format's own tag writer on copies (metaflac, mid3v2, exiftool)
# and against an FFmpeg remux of each file with the new title. Then the time of
# one title set and of `inspect --json` on a FLAC file of 10,000, 40,000 and
# 300,000 comments and an MP3 of as many TXXX frames.
# Usage: bench/metadata/tag-edits.sh [build-folder or program] [files]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common.sh"
bench_start "${1:-$root/build}" tag-edits ffmpeg python3
files=${2:-30}
export LOCALAPPDATA=$work/data XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/data
echo "load: $(uptime | sed 's/.*load average: //'); $cli"

# $1 format, $2 the one file the others are copies of.
make_set() {
  mkdir -p "$work/$1"
  i=1
  while [ "$i" -le "$files" ]; do
    cp "$2" "$work/$1/song$i.$1"
    i=$((i + 1))
  done
}
tags="-metadata title=Old -metadata artist=Ann -metadata album=Album -metadata date=2019"
# shellcheck disable=SC2086
ffmpeg -v error -f lavfi -i sine=duration=20 $tags "$work/one.flac"
# shellcheck disable=SC2086
ffmpeg -v error -f lavfi -i sine=duration=20 -c:a libmp3lame $tags "$work/one.mp3"
# shellcheck disable=SC2086
ffmpeg -v error -f lavfi -i testsrc=size=640x360:duration=20 -f lavfi -i sine=duration=20 -c:v libx264 \
  -preset ultrafast -c:a aac -shortest $tags "$work/one.mp4"
for f in flac mp3 mp4; do make_set "$f" "$work/one.$f"; done

# CPU seconds of the command's whole tree.
cpu() {
  /usr/bin/time -v -o "$work/time" "$@" >/dev/null 2>&1 || echo "  (failed: $*)" >&2
  bench_cpu "$work/time"
}
row() { printf '| %-4s | %-44s | %8s s |\n' "$1" "$2" "$3"; }

echo
echo "| set | one title on $files files | CPU |"
echo "|---|---|---|"
for f in flac mp3 mp4; do
  rm -rf "$work/out" && mkdir -p "$work/out"
  row "$f" "pellucora-cli metadata" "$(cpu "$cli" metadata --set file/title=New -q -o "$work/out" "$work/$f"/*."$f")"
  rm -rf "$work/copies" && cp -r "$work/$f" "$work/copies"
  case $f in
    flac)
      command -v metaflac >/dev/null &&
        row "$f" "metaflac (copies)" "$(cpu sh -c 'for x in "$@"; do metaflac --remove-tag=TITLE --set-tag=TITLE=New "$x"; done' sh "$work/copies"/*)"
      ;;
    mp3)
      command -v mid3v2 >/dev/null &&
        row "$f" "mid3v2 (copies)" "$(cpu mid3v2 -t New "$work/copies"/*)"
      ;;
    mp4)
      command -v exiftool >/dev/null &&
        row "$f" "exiftool (copies, one run)" "$(cpu exiftool -q -overwrite_original -Title=New "$work/copies"/*)"
      ;;
  esac
  rm -rf "$work/out" && mkdir -p "$work/out"
  row "$f" "FFmpeg remux, one run a file" "$(cpu sh -c 'for x in "$@"; do ffmpeg -v error -i "$x" -map 0 -c copy -metadata title=New "$0/$(basename "$x")"; done' "$work/out" "$work/$f"/*)"
done

echo
echo "| file | tags | bytes | metadata --set file/title=New: wall, CPU | inspect --json: wall, CPU |"
echo "|---|---|---|---|---|"
ffmpeg -v error -f lavfi -i sine=duration=2 -fflags +bitexact "$work/plain.flac"
ffmpeg -v error -f lavfi -i sine=duration=2 -write_id3v2 0 "$work/plain.mp3"
for n in 10000 40000 300000; do
  python3 - "$work" "$n" <<'PY'
import struct, sys
work, n = sys.argv[1], int(sys.argv[2])
flac = open(f'{work}/plain.flac', 'rb').read()
# The plain file's stream information, then one comment block of n + 1 comments, marked last.
info_end = 4 + 4 + 34
comments = [b'TITLE=Old'] + [b'KEY%d=value %d' % (i, i) for i in range(n)]
body = struct.pack('<I', 6) + b'tagger' + struct.pack('<I', len(comments))
body += b''.join(struct.pack('<I', len(c)) + c for c in comments)
# Skip the plain file's other blocks to its frames.
at, last = 4, False
while not last:
    head = flac[at]
    last = head & 0x80
    at += 4 + int.from_bytes(flac[at + 1:at + 4], 'big')
out = flac[:4] + bytes([flac[4] & 0x7f]) + flac[5:info_end] + bytes([0x84]) + len(body).to_bytes(3, 'big') + body
open(f'{work}/many.flac', 'wb').write(out + flac[at:])
frames = bytearray(b'TIT2' + struct.pack('>IH', 4, 0) + b'\0Old')
for i in range(n):
    f = b'\0k%d\0v' % i
    frames += b'TXXX' + struct.pack('>IH', len(f), 0) + f
s = len(frames)
head = b'ID3\x03\0\0' + bytes([(s >> 21) & 127, (s >> 14) & 127, (s >> 7) & 127, s & 127])
open(f'{work}/many.mp3', 'wb').write(head + bytes(frames) + open(f'{work}/plain.mp3', 'rb').read())
PY
  for f in many.flac many.mp3; do
    rm -rf "$work/out" && mkdir -p "$work/out"
    # FFmpeg names a comment by its key as written.
    title=file/title
    [ "$f" = many.flac ] && title=file/TITLE
    /usr/bin/time -v -o "$work/t1" "$cli" metadata --set "$title=New" -q -o "$work/out" "$work/$f" >/dev/null 2>"$work/err" ||
      echo "  (edit failed: $(tail -n 1 "$work/err"))" >&2
    /usr/bin/time -v -o "$work/t2" "$cli" inspect --json "$work/$f" >/dev/null 2>&1 || true
    wall() { awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; printf "%.2f", s }' "$1"; }
    printf '| %s | %d | %d | %s s, %s s | %s s, %s s |\n' "${f#many.}" "$n" "$(stat -c %s "$work/$f")" \
      "$(wall "$work/t1")" "$(bench_cpu "$work/t1")" "$(wall "$work/t2")" "$(bench_cpu "$work/t2")"
  done
done
