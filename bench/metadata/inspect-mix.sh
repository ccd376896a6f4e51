#!/bin/sh
# `pellucora-cli inspect --json` over a mixed set of files against
# `exiftool -json -fast` in 8 processes: the whole set, the video and sound files
# together, then each kind alone, each row with its wall and CPU (user + system) time.
# The set is made here, in proportions of 1,000 like a phone's camera roll with a
# fifth of it video and sound: 400 camera-size JPEGs (12 megapixels with EXIF, XMP
# and a comment), 150 PDFs, 100 PNG, 100 DOCX, 60 MOV, 60 MP4, 50 MP3, 40 WAV and
# 40 XLSX; PER_THOUSAND scales it. The video and sound files are real-sized (see
# below), each a file of its own, so no run reads the same file twice.
# Then the kinds whose tags FFmpeg read before the program read them itself
# (FLAC, Ogg Vorbis, Opus, M4A with track numbers and a cover, MP3 with a
# cover), 30 files of each, against one `exiftool -json -fast` process.
# Usage: bench/metadata/inspect-mix.sh [build-folder or program] [per-thousand]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
target=${1:-$root/build}
per=${2:-1000}
. "$root/bench/common.sh"
cli=$(bench_program "$target")
bench_needs ffmpeg exiftool python3
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-inspect-mix.XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/src
mkdir -p "$src" "$work/set"

ffmpeg -v error -f lavfi -i "testsrc2=size=4000x3000,noise=alls=12:allf=t" -frames:v 1 -q:v 8 "$src/a.jpg"
exiftool -q -overwrite_original -Make=Canon -Model="EOS R5" -Orientation#=1 -GPSLatitude=48.85 -GPSLatitudeRef=N \
  -DateTimeOriginal="2024:05:06 07:08:09" -ExposureTime=0.008 -FNumber=2.8 -ISO=100 -XMP-dc:Title=Holiday \
  -Comment="on the beach" "$src/a.jpg"
ffmpeg -v error -f lavfi -i testsrc=size=1280x720 -frames:v 1 "$src/a.png"
python3 - "$src" <<'EOF'
import sys, zipfile
src = sys.argv[1]
# A PDF of 8 pages with an information dictionary.
objs = ["<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [%s] /Count 8 >>" % " ".join(f"{3 + 2 * i} 0 R" for i in range(8))]
for i in range(8):
    objs.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents {4 + 2 * i} 0 R >>")
    text = f"BT /F1 24 Tf 72 720 Td (Page {i + 1}) Tj ET"
    objs.append(f"<< /Length {len(text)} >>\nstream\n{text}\nendstream")
objs.append("<< /Title (Report) /Author (Ann) >>")
out, offsets = "%PDF-1.4\n", []
for n, o in enumerate(objs, 1):
    offsets.append(len(out))
    out += f"{n} 0 obj {o} endobj\n"
xref = len(out)
out += f"xref\n0 {len(objs) + 1}\n0000000000 65535 f \n" + "".join(f"{o:010d} 00000 n \n" for o in offsets)
out += f"trailer << /Size {len(objs) + 1} /Root 1 0 R /Info {len(objs)} 0 R >>\nstartxref\n{xref}\n%%EOF\n"
open(f"{src}/a.pdf", "w").write(out)
for name, part in (("docx", "word/document.xml"), ("xlsx", "xl/workbook.xml")):
    with zipfile.ZipFile(f"{src}/a.{name}", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", "<Types/>")
        z.writestr(part, "<x>" + "text " * 2000 + "</x>")
EOF

count() { n=$(( $1 * per / 1000 )); [ "$n" -ge 1 ] || n=1; echo $n; }
make() {  # kind, count
  n=$(count $2)
  mkdir -p "$work/set/$1"
  i=1
  while [ $i -le $n ]; do cp "$src/a.$1" "$work/set/$1/f$i.$1"; i=$((i + 1)); done
}
# Real-sized video and sound, as phones and music players keep them: 1080p
# H.264 clips of 10 to 60 s at 6 Mb/s with AAC sound (MOV with Apple's keys,
# the moov box after the data as a phone writes it; MP4 every other one with it
# first), MP3 of 2 to 4 minutes at 192 kb/s, and WAV of 30 to 90 s of CD sound.
# A few sources are encoded once; every file is then a copy of its own (the
# streams copied, the tags its own), so no run reads the same file twice.
base=$work/base
mkdir -p "$base"
for s in 10 20 30 40 50 60; do
  ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=$s" -f lavfi -i "sine=frequency=440:duration=$s" \
    -c:v libx264 -preset ultrafast -b:v 6M -c:a aac -b:a 128k "$base/v$s.mp4"
done
for s in 120 180 240; do
  ffmpeg -v error -f lavfi -i "anoisesrc=duration=$s:amplitude=0.2" -ac 2 -c:a libmp3lame -b:a 192k "$base/a$s.mp3"
done
for s in 30 60 90; do ffmpeg -v error -f lavfi -i "sine=frequency=300:duration=$s" -ac 2 "$base/a$s.wav"; done
media() {  # kind, count: each file its own copy
  n=$(count $2)
  mkdir -p "$work/set/$1"
  i=1
  while [ $i -le $n ]; do
    out=$work/set/$1/f$i.$1
    clip=$base/v$(( (i % 6 + 1) * 10 )).mp4
    when="2024-05-06T07:$(( 10 + i % 50 )):09Z"
    case $1 in
      mov) ffmpeg -v error -i "$clip" -c copy -movflags use_metadata_tags -metadata com.apple.quicktime.make=Apple \
        -metadata "com.apple.quicktime.model=iPhone 15" -metadata "com.apple.quicktime.software=17.$(( i % 5 ))" \
        -metadata "com.apple.quicktime.location.ISO6709=+48.85$(( i % 10 ))+002.29$(( i % 7 ))+035.000/" \
        -metadata "creation_time=$when" -metadata "title=Clip $i" "$out" ;;
      mp4) if [ $(( i % 2 )) = 0 ]; then first="-movflags +faststart"; else first=; fi
        # shellcheck disable=SC2086
        ffmpeg -v error -i "$clip" -c copy $first -metadata "creation_time=$when" -metadata "title=Clip $i" "$out" ;;
      mp3) ffmpeg -v error -i "$base/a$(( (i % 3 + 2) * 60 )).mp3" -c copy -metadata "artist=Ann $i" \
        -metadata "title=Song $i" -metadata album=Live -metadata "track=$i" "$out" ;;
      wav) ffmpeg -v error -i "$base/a$(( (i % 3 + 1) * 30 )).wav" -c copy -metadata "title=Take $i" "$out" ;;
    esac
    i=$((i + 1))
  done
}
make jpg 400; make pdf 150; make png 100; make docx 100; make xlsx 40
media mov 60; media mp4 60; media mp3 50; media wav 40
mkdir -p "$work/media"
for k in mov mp4 mp3 wav; do cp -l "$work/set/$k"/* "$work/media/"; done  # links: no second copy on disk
# 30 songs of each kind that FFmpeg used to read, each a copy of its own with its own tags.
ffmpeg -v error -f lavfi -i "anoisesrc=duration=60:amplitude=0.05" -ac 2 "$base/s.flac"
ffmpeg -v error -f lavfi -i "anoisesrc=duration=180:amplitude=0.2" -ac 2 -c:a libvorbis "$base/s.ogg"
ffmpeg -v error -f lavfi -i "anoisesrc=duration=180:amplitude=0.2" -ac 2 -c:a libopus "$base/s.opus"
ffmpeg -v error -f lavfi -i "anoisesrc=duration=180:amplitude=0.2" -ac 2 -c:a aac -b:a 192k "$base/s.m4a"
ffmpeg -v error -f lavfi -i "anoisesrc=duration=180:amplitude=0.2" -ac 2 -c:a libmp3lame -b:a 192k "$base/s.mp3"
ffmpeg -v error -f lavfi -i "testsrc2=size=600x600" -frames:v 1 -q:v 4 "$base/cover.jpg"
songs=$work/songs
for k in flac ogg opus m4a mp3; do
  mkdir -p "$songs/$k"
  i=1
  while [ $i -le 30 ]; do
    out=$songs/$k/f$i.$k
    tags="-metadata title=Song$i -metadata artist=Band -metadata album=Live -metadata track=$i/30"
    case $k in
      m4a|mp3) # shellcheck disable=SC2086
        ffmpeg -v error -i "$base/s.$k" -i "$base/cover.jpg" -map 0 -map 1 -c copy -disposition:v attached_pic \
          $tags -metadata disc=1/2 -metadata compilation=1 "$out" ;;
      *) # shellcheck disable=SC2086
        ffmpeg -v error -i "$base/s.$k" -c copy $tags "$out" ;;
    esac
    i=$((i + 1))
  done
done
total=$(find "$work/set" -type f | wc -l)
rm -rf "$base"
echo "$total files ($(du -sh "$work/set" | cut -f1), media $(du -sh "$work/media" | cut -f1)), JPEG $(stat -c %s "$src/a.jpg") bytes; $cli"
echo "load: $(uptime | sed 's/.*load average: //')"

# Wall and CPU seconds of a command, from GNU time: "wall cpu".
seconds() {
  /usr/bin/time -f "%e %U %S" -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || { echo "failed: $*" >&2; tail -3 "$work/err.txt" >&2; }
  awk '{ printf "%.2f %.2f", $1, $2 + $3 }' "$work/time.txt"
}
ours() { seconds sh -c "find '$1' -type f -print0 | xargs -0 '$cli' inspect --json"; }
theirs() { seconds sh -c "find '$1' -type f -print0 | xargs -0 -P 8 -n \$(( ($(find "$1" -type f | wc -l) + 7) / 8 )) exiftool -q -json -fast"; }

printf '%-8s %6s %20s %20s %12s\n' kind files "pellucora wall/cpu" "exiftool-8 wall/cpu" "ratio w/c"
for kind in jpg pdf png docx xlsx mov mp4 mp3 wav media all; do
  dir=$work/set/$kind
  [ "$kind" = all ] && dir=$work/set
  [ "$kind" = media ] && dir=$work/media
  ours "$dir" >/dev/null; theirs "$dir" >/dev/null  # warm the page cache and the programs
  set -- $(ours "$dir") $(theirs "$dir")
  printf '%-8s %6d %9s s %7s s %9s s %7s s %5s %5s\n' "$kind" "$(find "$dir" -type f | wc -l)" "$1" "$2" "$3" "$4" \
    "$(echo "scale=2; $1 / $3" | bc 2>/dev/null || echo -)" "$(echo "scale=2; $2 / $4" | bc 2>/dev/null || echo -)"
done

# The songs: 30 files of a kind against one exiftool process.
one() { seconds sh -c "find '$1' -type f -print0 | xargs -0 exiftool -q -json -fast"; }
echo
printf '%-8s %6s %20s %20s %12s\n' kind files "pellucora wall/cpu" "exiftool-1 wall/cpu" "ratio w/c"
for kind in flac ogg opus m4a mp3; do
  dir=$songs/$kind
  ours "$dir" >/dev/null; one "$dir" >/dev/null
  set -- $(ours "$dir") $(one "$dir")
  printf '%-8s %6d %9s s %7s s %9s s %7s s %5s %5s\n' "$kind" "$(find "$dir" -type f | wc -l)" "$1" "$2" "$3" "$4" \
    "$(echo "scale=2; $1 / $3" | bc 2>/dev/null || echo -)" "$(echo "scale=2; $2 / $4" | bc 2>/dev/null || echo -)"
done
