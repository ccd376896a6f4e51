#!/usr/bin/env bash
# The table of tag values FFmpeg's printed report cannot show as they are (a
# 303-byte comment, three 300-byte lyric lines, a carriage return, trailing
# blanks and tabs, vertical tab and form feed, a name holding a colon, leading
# spaces and FFmpeg's own escapes), put into one file per container with
# FFmpeg's lavfi sources (nothing is fetched). For each container the program
# sets the title and nothing else; ffprobe judges whether every other tag came
# back byte for byte, and whether `inspect --json` listed each value whole.
# Then the containers' own cases: a phone MOV's QuickTime keys (exiftool), an
# MKV cover attachment, AIFF's ID3 tags, AVI's INFO fields; what FFmpeg
# does not model, judged by exiftool: XMP, timed-metadata tracks, iTunes tags
# beside QuickTime keys, the encoder's name (MP4, MP3, AIFF, WMA, MKV/WebM),
# ID3v2.3, FLAC and Ogg vendor strings, bext, IDIT, and the camera's QuickTime
# keys under --remove-camera; and `--remove-camera` on each picture and PDF
# block that names the camera.
# Prints one row per container, right or wrong, and exits 1 when any is wrong.
#
#   bench/media/tricky-tags.sh [build-folder]
#   PELLUCORA_PHONE_MOV=with-gps.mov bench/media/tricky-tags.sh   # an iPhone MOV with mebx tracks
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
cli=$(cd "$build" && pwd)/apps/pellucora-cli/pellucora-cli
[ -x "$cli" ] || { echo "no $cli: build the program first" >&2; exit 1; }
for p in ffmpeg ffprobe exiftool python3; do
  command -v "$p" >/dev/null || { echo "SKIPPED: $p is not installed (run scripts/setup.sh test)" >&2; exit 0; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LOCALAPPDATA=$work/data XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/data
cd "$work"

wrong=0
row() {  # row CONTAINER WHAT VERDICT [DETAIL]
  printf '| %-5s | %-58s | %-5s | %s |\n' "$1" "$2" "$3" "${4:-}"
  [ "$3" = right ] || wrong=$((wrong + 1))
}
ff() { ffmpeg -v error -y "$@"; }
made() { "$cli" "$@" 2>"$work/err.txt" | tail -n 1; }

python3 - <<'PY'
tags = [
    ("title", "Old title"),
    ("comment", "c" * 303),
    ("lyrics", "\n".join(ch * 300 for ch in "xyz")),
    ("artist", "Ann\rBob"),
    ("album", "trail  \t"),
    ("genre", "v\vf\fg"),
    ("KEY:SUB", "val"),
    ("composer", "  lead=;#\\"),
]
def esc(s):
    return "".join("\\" + c if c in "#;=\\\n\r" else c for c in s)
with open("tricky.txt", "w", newline="") as f:
    f.write(";FFMETADATA1\n" + "".join(esc(k) + "=" + esc(v) + "\n" for k, v in tags))
PY

# compare BEFORE AFTER INSPECT_JSON SET: every tag but the one set equal (the
# muxer's own "encoder" aside), the set one changed, each value listed whole.
cat >compare.py <<'PY'
import json, subprocess, sys
def tags(path):
    doc = json.loads(subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_entries",
                                     "format_tags:stream_tags", path], capture_output=True, text=True).stdout)
    out = {("file", k): v for k, v in doc["format"].get("tags", {}).items()}
    for i, s in enumerate(doc.get("streams", [])):
        out.update({("track%d" % (i + 1), k): v for k, v in s.get("tags", {}).items()})
    return {k: v for k, v in out.items() if k[1].lower() != "encoder"}
before, after = tags(sys.argv[1]), tags(sys.argv[2])
listed = {f["name"]: f["value"] for f in json.load(open(sys.argv[3]))["files"][0].get("fields", [])}
group, name = sys.argv[4].split("/", 1)
bad = []
for (g, k), v in before.items():
    shown = [val for n, val in listed.items() if n.startswith(g) and n.split("/", 1)[1] == k]
    if v not in shown: bad.append("inspect %s/%s %r" % (g, k, (shown or ["-"])[0][:20]))
    want = "New" if (g == group or (group.startswith("track") and g.startswith(group.split("-")[0]))) and k == name else v
    if after.get((g, k)) != want: bad.append("%s/%s %r" % (g, k, (after.get((g, k)) or "gone")[:20]))
for key in after.keys() - before.keys(): bad.append("new %s/%s" % key)
print("ok %d tags" % len(before) if not bad else " ".join(bad[:6]))
PY

printf '| %-5s | %-58s | %-5s | %s |\n|---|---|---|---|\n' file check verdict detail
for pair in mp3:libmp3lame flac:flac ogg:libvorbis opus:libopus m4a:aac mp4:aac mkv:flac wav:pcm_s16le \
            wma:wmav2 aiff:pcm_s16be avi:pcm_s16le; do
  ext=${pair%%:*} codec=${pair#*:}
  extra=()
  case $ext in
    ogg|opus) extra=(-map_metadata:s:a 1:g) ;;  # Vorbis comments belong to the stream
    aiff) extra=(-write_id3v2 1) ;;
  esac
  if ! ff -f lavfi -i sine=duration=0.5 -f ffmetadata -i tricky.txt -map 0 -map_metadata 1 "${extra[@]}" \
      -c:a "$codec" "song.$ext" 2>/dev/null; then
    row "$ext" "tricky values: title set, the rest byte for byte" wrong "FFmpeg could not make it"
    continue
  fi
  title=$("$cli" inspect --json "song.$ext" | tee inspect.json | python3 -c '
import json, sys
names = [f["name"] for f in json.load(sys.stdin)["files"][0].get("fields", [])]
print(next((n for n in names if n.split("/", 1)[1].lower() == "title"), ""))')
  out=$(made metadata "song.$ext" --set "$title=New") || true
  if [ -z "$out" ]; then
    row "$ext" "tricky values: title set, the rest byte for byte" wrong "$(tail -n 1 err.txt)"
    continue
  fi
  verdict=$(python3 compare.py "song.$ext" "$out" inspect.json "$title")
  case $verdict in
    ok*) row "$ext" "tricky values: $title set, the rest byte for byte" right "${verdict#ok }" ;;
    *) row "$ext" "tricky values: $title set, the rest byte for byte" wrong "$verdict" ;;
  esac
  rm -f "$out"
done

# A phone video's QuickTime keys: only the removed one goes.
ff -f lavfi -i testsrc=size=64x48:duration=0.5 -c:v mpeg4 -movflags use_metadata_tags \
  -metadata com.apple.quicktime.make=Apple -metadata "com.apple.quicktime.model=iPhone 12" \
  -metadata "com.apple.quicktime.location.ISO6709=+48.8577+002.2950+035.000/" \
  -metadata com.apple.quicktime.creationdate=2021-05-01T10:00:00+0200 -metadata com.apple.quicktime.software=14.5 phone.mov
out=$(made metadata phone.mov --remove file/com.apple.quicktime.software) || true
got=$( [ -n "$out" ] && exiftool -s -G1 -Keys:all "$out" | awk '{print $2}' | sort | tr '\n' ' ' || echo "failed: $(tail -n 1 err.txt)")
# The key FFmpeg made for its own name (Encoder) stays too: an edit keeps the encoder's name.
[ "$got" = "CreationDate Encoder GPSCoordinates Make Model " ] && row mov "phone keys: all but the removed Software stay (exiftool)" right "$got" \
  || row mov "phone keys: all but the removed Software stay (exiftool)" wrong "$got"
rm -f "$out"

# An MKV's cover picture stays an attachment, through an edit and a strip.
ff -f lavfi -i color=red:size=16x16 -frames:v 1 cover.png
ff -f lavfi -i testsrc=size=64x48:duration=0.5 -c:v mpeg4 -metadata title=Film -attach cover.png -metadata:s:1 mimetype=image/png film.mkv
for how in "metadata film.mkv --set file/title=New" "strip film.mkv"; do
  # shellcheck disable=SC2086
  out=$(made $how) || true
  if [ -z "$out" ]; then row mkv "cover: ${how%% *} keeps it an attachment" wrong "$(tail -n 1 err.txt)"; continue; fi
  tracks=$(exiftool -a -s3 -TrackType "$out" | tr '\n' ' ')
  files=$(exiftool -a -s3 -AttachedFileName "$out" | tr '\n' ' ')
  [ "$tracks" = "Video " ] && [ "$files" = "cover.png " ] && row mkv "cover: ${how%% *} keeps it an attachment" right "tracks: $tracks; attached: $files" \
    || row mkv "cover: ${how%% *} keeps it an attachment" wrong "tracks: $tracks; attached: $files"
  rm -f "$out"
done 2>/dev/null || true

# What FFmpeg does not model, through a one-tag edit: exiftool reads every
# tag of the copy, and all but the edited one must be as they were.
cat >same.py <<'PY'
import json, subprocess, sys
def tags(path):
    out = subprocess.run(["exiftool", "-j", "-a", "-G1", "-u", "-ee", "-n", path], capture_output=True, text=True).stdout
    d = json.loads(out)[0]
    skip = ("System:", "ExifTool:", "SourceFile", "Composite:Duration")
    return {k: v for k, v in d.items() if not k.startswith(skip) and "MediaData" not in k and not k.endswith(":FileSize")}
before, after = tags(sys.argv[1]), tags(sys.argv[2])
changed = set(sys.argv[3].split(",")) if len(sys.argv) > 3 and sys.argv[3] else set()
wanted = sys.argv[4].split(",") if len(sys.argv) > 4 and sys.argv[4] else []
bad = ["lost %s" % k for k in before if k not in after and k not in changed]
bad += ["changed %s" % k for k in before if k in after and after[k] != before[k] and k not in changed]
bad += ["new %s" % k for k in after if k not in before and k not in changed]
bad += ["no %s" % k for k in wanted if k not in before]
print("ok %d tags kept" % (len(before) - len(changed & set(before))) if not bad else " ".join(bad[:5]))
PY
judge() {  # judge FILE CHECK IN OUT CHANGED WANTED
  local verdict
  if [ -z "$4" ]; then row "$1" "$2" wrong "$(tail -n 1 err.txt)"; return; fi
  verdict=$(python3 same.py "$3" "$4" "${5:-}" "${6:-}")
  case $verdict in ok*) row "$1" "$2" right "${verdict#ok }" ;; *) row "$1" "$2" wrong "$verdict" ;; esac
  rm -f "$4"
}
ff -f lavfi -i testsrc=size=64x48:duration=0.5 -f lavfi -i sine=duration=0.5 -c:v mpeg4 -c:a aac -shortest \
  -metadata title=Title -metadata artist=Artist -metadata album=Album -metadata comment=Comment -fflags +bitexact music.mp4
exiftool -q -overwrite_original -Keys:Make=Apple "-Keys:Model=iPhone 12" "-ItemList:Encoder=HandBrake 1.6.1" \
  "-XMP-dc:Description=An XMP packet" -XMP-dc:Rights=Mine music.mp4
out=$(made metadata music.mp4 --set file/comment=Changed) || true
judge mp4 "XMP packet kept through a one-tag edit (exiftool)" music.mp4 "$out" ItemList:Comment XMP-dc:Description,XMP-dc:Rights
out=$(made metadata music.mp4 --set file/comment=Changed) || true
judge mp4 "iTunes tags with QuickTime keys stay iTunes tags" music.mp4 "$out" ItemList:Comment ItemList:Title,Keys:Make
out=$(made metadata music.mp4 --set file/title=New) || true
judge mp4 "encoder's name (HandBrake) kept" music.mp4 "$out" ItemList:Title ItemList:Encoder
ff -f lavfi -i sine=duration=0.5 -c:a libmp3lame -id3v2_version 3 -metadata title=Song -metadata comment=Nice song3.mp3
out=$(made metadata song3.mp3 --set "file/title=Sóng ☃") || true
judge mp3 "ID3v2.3 stays 2.3, its encoder (TSSE) kept" song3.mp3 "$out" ID3v2_3:Title ID3v2_3:EncoderSettings
# Matroska/WebM: the muxing and writing applications (as libwebm and mkvmerge
# name themselves, written over FFmpeg's own of the same length) and the
# ENCODER tag stay through a title edit and through tags that outgrow their place.
ff -f lavfi -i testsrc=size=64x48:duration=0.5 -f lavfi -i sine=duration=0.5 -c:v libvpx -b:v 100k -c:a libopus \
  -shortest -metadata title=Clip -metadata ARTIST=Ann -write_crc32 0 clip.webm
python3 - clip.webm <<'PY'
import sys
f = bytearray(open(sys.argv[1], "rb").read())
for ident, name in ((b"\x4d\x80", b"libwebm-0.2.1.0"), (b"\x57\x41", b"mkvmerge v81.0 ('Psychedelic Mushrooms') 64-bit")):
    at = f.find(ident)
    n = f[at + 2] & 0x7f
    f[at + 3:at + 3 + n] = name[:n].ljust(n, b"\0")
open(sys.argv[1], "wb").write(f)
PY
out=$(made metadata clip.webm --set file/title=Clap) || true
judge webm "muxing/writing app (libwebm, mkvmerge), encoder kept" clip.webm "$out" Matroska:Title \
  Matroska:MuxingApp,Matroska:WritingApp,Matroska:Encoder
ff -f lavfi -i testsrc=size=64x48:duration=0.5 -c:v mpeg4 -metadata title=Film -metadata ARTIST=Ann film2.mkv
out=$(made metadata film2.mkv --set "file/ARTIST=$(printf 'x%.0s' {1..400})") || true
judge mkv "tags grown past their room move to the end, encoder kept" film2.mkv "$out" \
  Matroska:Artist,Matroska:SeekPosition,Matroska:CRC-32 \
  Matroska:MuxingApp,Matroska:Encoder

# An AIFF as iTunes leaves it: FFmpeg's NAME chunk, its ID3 chunk replaced
# by an ID3v2.3 tag with the encoder's name and frames FFmpeg does not map.
ff -f lavfi -i sine=duration=0.5 -c:a pcm_s16be -write_id3v2 1 -metadata title=Song -fflags +bitexact song.aiff
python3 - song.aiff <<'PY'
import struct, sys
f = open(sys.argv[1], "rb").read()
frame = lambda i, b: i + struct.pack(">IH", len(b), 0) + b
tag = (frame(b"TIT2", b"\0Song") + frame(b"TPE1", b"\0Ann") + frame(b"TSSE", b"\0iTunes 12.9.0.164") +
       frame(b"TXXX", b"\0iTunNORM\0 00000A1B") + frame(b"PRIV", b"com.apple.streaming\0\x01") + bytes(64))
n = len(tag)
tag = b"ID3\x03\0\0" + bytes([(n >> 21) & 127, (n >> 14) & 127, (n >> 7) & 127, n & 127]) + tag
body, at = f[8:12], 12
while at + 8 <= len(f):
    size = struct.unpack(">I", f[at + 4:at + 8])[0]
    chunk = f[at:at + 8 + size + (size & 1)]
    body += b"ID3 " + struct.pack(">I", len(tag)) + tag if chunk[:4] == b"ID3 " else chunk
    at += 8 + size + (size & 1)
open(sys.argv[1], "wb").write(b"FORM" + struct.pack(">I", len(body)) + body)
PY
out=$(made metadata song.aiff --set file/title=New) || true
judge aiff "encoder (iTunes, ID3 TSSE) and iTunes frames kept" song.aiff "$out" AIFF:Name,ID3v2_3:Title ID3v2_3:EncoderSettings,ID3v2_3:Private

# A WMA as Windows Media Player leaves it: the encoder's settings and the
# player's name in the extended content description, an object FFmpeg does
# not know.
ff -f lavfi -i sine=duration=0.5 -c:a wmav2 -metadata title=Song -metadata artist=Ann -fflags +bitexact song.wma
python3 - song.wma <<'PY'
import struct, sys, uuid
f = open(sys.argv[1], "rb").read()
g = lambda s: uuid.UUID(s).bytes_le
text = lambda s: (s + "\0").encode("utf-16-le")
entries = [("WM/AlbumTitle", "Album"), ("WM/EncodingSettings", "Windows Media Audio 9.2"),
           ("WM/ToolName", "Windows Media Player 12.0.19041.1"), ("WM/ToolVersion", "12.0.19041.1")]
ecd = struct.pack("<H", len(entries)) + b"".join(
    struct.pack("<H", len(text(n))) + text(n) + struct.pack("<HH", 0, len(text(v))) + text(v) for n, v in entries)
objects, at, end = [], 30, struct.unpack("<Q", f[16:24])[0]
while at < end:
    size = struct.unpack("<Q", f[at + 16:at + 24])[0]
    o = f[at:at + size]
    objects.append(o if o[:16] != g("D2D0A440-E307-11D2-97F0-00A0C95EA850") else o[:16] + struct.pack("<Q", 24 + len(ecd)) + ecd)
    at += size
objects.append(g("01234567-89AB-CDEF-0123-456789ABCDEF") + struct.pack("<Q", 36) + b"vendor bytes")
body = b"".join(objects)
out = f[:16] + struct.pack("<QI", 30 + len(body), len(objects)) + f[28:30] + body + f[end:]
fp = out.find(g("8CABDCA1-A947-11CF-8EE4-00C00C205365"))
out = out[:fp + 40] + struct.pack("<Q", len(out)) + out[fp + 48:]
open(sys.argv[1], "wb").write(out)
PY
out=$(made metadata song.wma --set file/title=New) || true
judge wma "encoder (WM/EncodingSettings) and WM/ToolName kept" song.wma "$out" ASF:Title,ASF:FileLength ASF:EncodingSettings,ASF:ToolName

# FLAC and Ogg: the vendor string as libFLAC and libvorbis write it, and an
# encoder comment, which a remux replaces with FFmpeg's own or drops.
cat >vendor.py <<'PY'
import struct, sys
def comments(vendor, items):
    out = struct.pack("<I", len(vendor)) + vendor + struct.pack("<I", len(items))
    return out + b"".join(struct.pack("<I", len(c)) + c for c in items)
items = [b"TITLE=Song", b"ARTIST=Ann", b"encoder=Recorder 2.1"]
f = open(sys.argv[1], "rb").read()
if f[:4] == b"fLaC":
    at, blocks = 4, []
    while True:
        head = f[at]; n = int.from_bytes(f[at + 1:at + 4], "big")
        blocks.append((head & 0x7f, f[at + 4:at + 4 + n])); at += 4 + n
        if head & 0x80: break
    blocks = [b for b in blocks if b[0] != 4]
    blocks.insert(1, (4, comments(b"reference libFLAC 1.4.2 20221022", items)))
    blocks.append((1, bytes(1024)))
    meta = b"".join(bytes([t | (0x80 if i + 1 == len(blocks) else 0)]) + len(d).to_bytes(3, "big") + d
                    for i, (t, d) in enumerate(blocks))
    open(sys.argv[1], "wb").write(b"fLaC" + meta + f[at:])
else:
    def crc(page):
        c = 0
        for b in page:
            c ^= b << 24
            for _ in range(8): c = ((c << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if c & 0x80000000 else (c << 1) & 0xFFFFFFFF
        return c
    pages, at = [], 0
    while at < len(f):
        n = f[at + 26]; lacing = f[at + 27:at + 27 + n]
        pages.append(bytearray(f[at:at + 27 + n + sum(lacing)])); at += 27 + n + sum(lacing)
    body = bytes(pages[1][27 + pages[1][26]:])
    size, i = 0, 27
    while True:
        size += pages[1][i]
        if pages[1][i] < 255: break
        i += 1
    packet = b"\x03vorbis" + comments(b"Xiph.Org libVorbis I 20200704 (Reducing Environment)", items) + b"\x01"
    lacing = bytes([255] * (len(packet) // 255) + [len(packet) % 255]) + pages[1][i + 1:27 + pages[1][26]]
    page = pages[1][:26] + bytes([len(lacing)]) + lacing + packet + body[size:]
    page[22:26] = b"\0\0\0\0"; page[22:26] = struct.pack("<I", crc(page))
    pages[1] = page
    open(sys.argv[1], "wb").write(b"".join(pages))
PY
ff -f lavfi -i sine=duration=0.5 -c:a flac song.flac && python3 vendor.py song.flac
out=$(made metadata song.flac --set file/TITLE=New) || true
judge flac "vendor (libFLAC) and encoder comment kept" song.flac "$out" Vorbis:Title,FLAC:Padding Vorbis:Vendor,Vorbis:Encoder
ff -f lavfi -i sine=duration=0.5 -c:a libvorbis song.ogg && python3 vendor.py song.ogg
out=$(made metadata song.ogg --set track1-audio/TITLE=New) || true
judge ogg "vendor (libvorbis) and encoder comment kept" song.ogg "$out" Vorbis:Title Vorbis:Vendor,Vorbis:Encoder

# Timed-metadata tracks: a phone's own file when one is given (drewnoakes
# metadata-extractor-images mov/with-gps.mov), else a stand-in track the
# program knows nothing of, a timecode track the video refers to.
phone=${PELLUCORA_PHONE_MOV:-}
if [ -n "$phone" ] && [ -f "$phone" ]; then
  cp "$phone" timed.mov
  out=$(made metadata timed.mov --remove file/com.apple.quicktime.software) || true
  judge mov "mebx tracks: faces and places read the same (exiftool -ee)" timed.mov "$out" Keys:Software
else
  ff -f lavfi -i testsrc=size=64x48:duration=0.5 -c:v mpeg4 -timecode 01:00:00:00 -metadata title=Take timed.mov
  out=$(made metadata timed.mov --set file/title=New) || true
  if [ -n "$out" ] && python3 - timed.mov "$out" <<'PY'
import struct, sys
def traks(p):
    f = open(p, "rb").read(); at = 0; out = []
    while at + 8 <= len(f):
        n, t = struct.unpack(">I4s", f[at:at + 8])
        if t == b"moov":
            i = at + 8
            while i + 8 <= at + n:
                m, u = struct.unpack(">I4s", f[i:i + 8])
                if u == b"trak": out.append(f[i:i + m])
                i += m
        at += n
    return out
sys.exit(0 if traks(sys.argv[1]) == traks(sys.argv[2]) and len(traks(sys.argv[1])) == 2 else 1)
PY
  then row mov "data tracks (stand-in for mebx: timecode track) keep every byte" right "2 tracks byte for byte"
  else row mov "data tracks (stand-in for mebx: timecode track) keep every byte" wrong "${out:-$(tail -n 1 err.txt)}"; fi
  rm -f "$out"
fi

ff -f lavfi -i sine=duration=0.5 -c:a pcm_s16le -write_bext 1 -metadata title=Take -metadata "description=Scene 4" \
  -metadata originator=Desk -metadata originator_reference=REF123 -metadata time_reference=441000 \
  -metadata coding_history=A=PCM,F=44100 -fflags +bitexact take.wav
out=$(made metadata take.wav --set "file/title=Take 2") || true
judge wav "bext chunk (time reference, originator...) kept" take.wav "$out" RIFF:Title RIFF:TimeReference,RIFF:OriginatorReference,RIFF:CodingHistory

ff -f lavfi -i testsrc=size=64x48:duration=0.5 -c:v mjpeg -metadata title=Clip -fflags +bitexact clip.avi
python3 - clip.avi <<'PY'
import struct, sys
f = bytearray(open(sys.argv[1], "rb").read())
at = f.rfind(b"JUNK", 0, f.find(b"INFO"))
size = struct.unpack("<I", f[at + 4:at + 8])[0]
f[at:at + 42] = b"IDIT" + struct.pack("<I", 26) + b"MON SEP 10 20:52:00 2012\n\0" + b"JUNK" + struct.pack("<I", size - 34)
open(sys.argv[1], "wb").write(f)
PY
out=$(made metadata clip.avi --set "file/title=A longer title") || true
judge avi "capture date (IDIT) kept" clip.avi "$out" RIFF:Title RIFF:DateTimeOriginal

ff -f lavfi -i testsrc=size=64x48:duration=0.5 -c:v mpeg4 -movflags use_metadata_tags \
  -metadata com.apple.quicktime.make=Apple -metadata "com.apple.quicktime.model=iPhone 12" \
  -metadata "com.apple.quicktime.location.ISO6709=+48.8577+002.2950+035.000/" \
  -metadata com.apple.quicktime.creationdate=2021-05-01T10:00:00+0200 -metadata com.apple.quicktime.software=14.5 cam.mov
out=$(made metadata cam.mov --remove-camera) || true
got=$( [ -n "$out" ] && exiftool -s -G1 -Keys:all "$out" | awk '{print $2}' | sort | tr '\n' ' ' || echo "failed: $(tail -n 1 err.txt)")
[ "$got" = "CreationDate Encoder " ] && row mov "remove-camera: QuickTime make, model, software, place go" right "$got" \
  || row mov "remove-camera: QuickTime make, model, software, place go" wrong "$got"
rm -f "$out"

# --remove-camera, one row per block kind that names the camera or places it:
# exiftool must find none of it after, and the rest as it was.
PYTHONPATH=$here/.. python3 - <<'PY'
import struct, zlib
from pdf_objects import write_pdf
xmp_default = ('<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">'
               '<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
               '<rdf:Description rdf:about="" xmlns="http://ns.adobe.com/exif/1.0/"><GPSLatitude>48,51.0N'
               '</GPSLatitude></rdf:Description><rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/">'
               '<dc:title><rdf:Alt><rdf:li xml:lang="x-default">Kept</rdf:li></rdf:Alt></dc:title></rdf:Description>'
               '</rdf:RDF></x:xmpmeta><?xpacket end="w"?>').encode()
seg = lambda m, c: bytes([0xFF, m]) + struct.pack('>H', len(c) + 2) + c
open('xmp-default.bin', 'wb').write(seg(0xE1, b'http://ns.adobe.com/xap/1.0/\0' + xmp_default))
open('vendor.bin', 'wb').write(seg(0xE6, b'GoPro\0HERO7 SN123') + seg(0xE1, b'FLIR\0\x01\x01\0SN123 48.85 2.29'))
chunk = lambda t, d: struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))
open('text.bin', 'wb').write(b''.join(chunk(b'tEXt', k + b'\0' + v) for k, v in
                                      [(b'Make', b'Acme'), (b'Model', b'SN123'), (b'Software', b'Fw 1'), (b'Title', b'Kept')]))
objs = [b'<< /Type /Catalog /Pages 2 0 R /Metadata 4 0 R >>', b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
        b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>',
        b'<< /Type /Metadata /Subtype /XML /Length %d >>\nstream\n' % len(xmp_default) + xmp_default + b'\nendstream']
write_pdf(objs, 'camera.pdf')
PY
ff -f lavfi -i testsrc=size=64x48 -frames:v 1 plain.jpg
ff -i plain.jpg plain.png
insert() { python3 -c 'import sys; b = open(sys.argv[1], "rb").read(); open(sys.argv[3], "wb").write(b[:int(sys.argv[4])] + open(sys.argv[2], "rb").read() + b[int(sys.argv[4]):])' "$@"; }
cp plain.jpg exif.jpg
exiftool -q -overwrite_original -Make=Acme -Model=One -IFD0:SerialNumber=SN123 -IFD1:Make=Acme -IFD1:Model=One \
  -ThumbnailImage'<='plain.jpg -GPSLatitude=48.85 -GPSLatitudeRef=N -XMP-dc:Title=Kept exif.jpg
cp plain.jpg xmp.jpg
exiftool -q -overwrite_original -XMP-tiff:Make=Acme -XMP-tiff:Model=One -XMP-aux:SerialNumber=SN123 \
  -XMP-aux:Lens=LensX -XMP-exifEX:LensModel=LensX -XMP-exifEX:SerialNumber=SN123 -XMP-dc:Title=Kept xmp.jpg
insert plain.jpg xmp-default.bin xmp-default.jpg 2
insert plain.jpg vendor.bin vendor.jpg 2
insert plain.png text.bin text.png 33
for pair in "exif.jpg:EXIF: IFD0 serial number, the thumbnail IFD's make and model" \
            "xmp.jpg:XMP: tiff, aux and exifEX camera properties" \
            "xmp-default.jpg:XMP: GPS in a default namespace" \
            "vendor.jpg:vendor records: GoPro APP6, FLIR APP1" \
            "text.png:PNG text chunks Make, Model, Software" \
            "camera.pdf:PDF XMP: GPS in a default namespace"; do
  file=${pair%%:*} what="remove-camera, ${pair#*:}"
  out=$(made metadata "$file" --remove-camera) || true
  if [ -z "$out" ]; then row "${file##*.}" "$what" wrong "$(tail -n 1 err.txt)"; continue; fi
  left=$(exiftool -a -G1 -s "$out" | grep -v -E '^\[(System|File|ExifTool|ICC|Composite)' |
    grep -i -E 'make|model|serial|lens|gps|gopro|flir|software|SN123' | awk '{print $2}' | tr '\n' ' ' || true)
  kept=$(exiftool -s3 -Title "$out")
  # exiftool shows no tag of a vendor record it does not decode: the bytes tell.
  grep -q -a SN123 "$out" && left="$left SN123-in-bytes"
  [ -z "$left" ] && { [ "$kept" = Kept ] || [ "$file" = vendor.jpg ]; } && row "${file##*.}" "$what" right "none left" \
    || row "${file##*.}" "$what" wrong "left: $left; title: $kept"
  rm -f "$out"
done

echo
[ "$wrong" -eq 0 ] || { echo "$wrong wrong"; exit 1; }
echo "all right"
