#!/bin/sh
# What a one-title edit costs on files of real size, where the media is most of
# the file: 30 phone clips (MP4, 1080p H.264 and AAC, tens of MB each, with a
# phone's tags: creation time, position, make and model) and 30 songs (FLAC,
# noise, stereo, 44.1 kHz, tens of MB each). `pellucora-cli metadata --set
# file/title=New` (one run on all the files) against exiftool on copies (one
# run) and metaflac on copies (one run a file, as it takes one file), each row
# with its CPU (user + system of everything it started) and its peak memory
# (exiftool writes no FLAC).
# Then one clip at 1x, 4x and 8x the size, to show the peak does not follow
# the file. Needs about 1 GB of room in TMPDIR.
# Usage: bench/metadata/edit-cost.sh [build-folder or program] [files] [seconds]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common.sh"
bench_start "${1:-$root/build}" edit-cost ffmpeg exiftool metaflac
files=${2:-30}
seconds=${3:-20}
export LOCALAPPDATA=$work/data XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/data
echo "load: $(uptime | sed 's/.*load average: //'); $cli"

# One phone clip: 1080p at about 12 Mbit/s, moov after the media as a phone
# leaves it, with the tags phones write.
ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=$seconds" -f lavfi \
  -i "anoisesrc=duration=$seconds:amplitude=0.3" -c:v libx264 -preset ultrafast -b:v 12M -c:a aac -b:a 128k \
  -shortest -metadata title=Clip -metadata creation_time=2024-05-01T10:00:00Z -metadata location=+48.8577+002.2950/ \
  -metadata make=Phone -metadata model="Phone 12" -movflags use_metadata_tags "$work/clip.mp4"
# One song: noise compresses as badly as music does.
ffmpeg -v error -f lavfi -i "anoisesrc=duration=$((seconds * 12)):amplitude=0.4:color=pink" -ac 2 -ar 44100 \
  -sample_fmt s16 -metadata title=Song -metadata artist=Ann -metadata album=Album "$work/song.flac"

# The files of a set are links to one file, so that a set costs the room of
# one; exiftool writes each anew under its name, as it does for any file.
make_set() {
  mkdir -p "$work/$1"
  i=1
  while [ "$i" -le "$files" ]; do
    ln "$2" "$work/$1/$i.$3"
    i=$((i + 1))
  done
}
make_set clips "$work/clip.mp4" mp4
make_set songs "$work/song.flac" flac

# CPU seconds and peak memory (MiB) of the command's whole tree.
measure() {
  /usr/bin/time -v -o "$work/time" "$@" >/dev/null 2>"$work/err" || echo "  (failed: $* : $(tail -n 1 "$work/err"))" >&2
  peak=$(awk -F': ' '/Maximum resident set size/ { printf "%.0f", $2 / 1024 }' "$work/time")
  echo "$(bench_cpu "$work/time") s | $peak MiB"
}
row() { printf '| %s | %s | %s |\n' "$1" "$2" "$3"; }

echo
echo "| set | one title | CPU | peak |"
echo "|---|---|---|---|"
mib() { awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.0f MB", b / 1e6 }'; }
rm -rf "$work/out" && mkdir -p "$work/out"
row "$files clips, $(mib "$work/clip.mp4") each" "pellucora-cli metadata" \
  "$(measure "$cli" metadata --set file/title=New -q -o "$work/out" "$work/clips"/*.mp4)"
rm -rf "$work/out" "$work/copies" && cp -rl "$work/clips" "$work/copies"
row "" "exiftool (copies, one run)" "$(measure exiftool -q -overwrite_original -Title=New "$work/copies"/*)"
rm -rf "$work/clips" "$work/copies" "$work/out" && mkdir -p "$work/out"
row "$files songs, $(mib "$work/song.flac") each" "pellucora-cli metadata" \
  "$(measure "$cli" metadata --set file/title=New -q -o "$work/out" "$work/songs"/*.flac)"
rm -rf "$work/out" "$work/copies" && cp -rl "$work/songs" "$work/copies"
row "" "metaflac (copies, one run a file)" \
  "$(measure sh -c 'for x in "$@"; do metaflac --remove-tag=TITLE --set-tag=TITLE=New "$x"; done' sh "$work/copies"/*)"
rm -rf "$work/songs" "$work/copies" "$work/out"

# The same clip made 4 and 8 times as long by joining copies of its media.
echo
echo "| one clip | pellucora-cli metadata: CPU, peak | exiftool: CPU, peak |"
echo "|---|---|---|"
for n in 1 4 8; do
  rm -f "$work/list"
  i=0
  while [ "$i" -lt "$n" ]; do
    echo "file '$work/clip.mp4'" >>"$work/list"
    i=$((i + 1))
  done
  ffmpeg -v error -f concat -safe 0 -i "$work/list" -map 0 -c copy -metadata title=Clip -movflags use_metadata_tags \
    "$work/long$n.mp4"
  rm -rf "$work/out" && mkdir -p "$work/out"
  mine=$(measure "$cli" metadata --set file/title=New -q -o "$work/out" "$work/long$n.mp4")
  cp "$work/long$n.mp4" "$work/copy.mp4"
  theirs=$(measure exiftool -q -overwrite_original -Title=New "$work/copy.mp4")
  row "$(mib "$work/long$n.mp4")" "$mine" "$theirs"
  rm -rf "$work/long$n.mp4" "$work/copy.mp4" "$work/out"
done
