#!/usr/bin/env bash
# Video and sound edits: pellucora-cli against the same FFmpeg command typed by
# hand, side by side in one run.
#
#   bench/media/run-bench.sh [build-folder] [repeats]
#
# 1. `video trim`, `video resize` and `audio normalize` on a 60 s 720p clip (and
#    its sound as WAV), each run `repeats` times (default 3), best time kept.
#    The hand-typed side of normalize is the two FFmpeg runs the edit needs: the
#    loudness measurement and the filter it leads to.
# 2. `video frames` of a 12 s 720p clip, 24 and 120 of them, against `-vf fps=N`.
# 3. `video resize` of 50 short clips with the default workers (and with -j of
#    the number of processors) against `xargs -P` of the same FFmpeg command.
#
# The program runs its FFmpeg jobs at below-normal priority (nice 10), so the
# hand-typed commands run under `nice -n 10` too: on a busy machine the
# priority alone would otherwise decide the ratio. Pass "normal" as the third
# argument to run them at normal priority instead.
set -euo pipefail
bash "$(dirname "$0")/../../scripts/setup.sh" bench >/dev/null
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
repeats=${2:-3}
hand_nice=(nice -n 10)
[ "${3:-}" = normal ] && hand_nice=()
cli=$(cd "$build" && pwd)/apps/pellucora-cli/pellucora-cli
[ -x "$cli" ] || { echo "no $cli: build the program first" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "SKIPPED: ffmpeg is not installed" >&2; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LOCALAPPDATA=$work/data XDG_DATA_HOME=$work/data
cores=$(nproc)

# best "WALL CPU" of `repeats` runs of a command, CPU being user + system time of
# the command and every program it waited for (output folder emptied first)
best() {
  local out=$1; shift
  local b="1e9 1e9" t
  for _ in $(seq "$repeats"); do
    rm -rf "$out"; mkdir -p "$out"
    t=$( { TIMEFORMAT='%R %U %S'; time "$@" >/dev/null 2>&1; } 2>&1 )
    b=$(echo "$t $b" | awk '{w=$1; c=$2+$3; print ((w<$4)?w:$4), ((c<$5)?c:$5)}')
  done
  echo "$b"
}
row() {
  echo "$1|$2|$3" | awk -F'|' '{split($2,o," "); split($3,h," ");
    printf "| %-48s | %7.2f s | %7.2f s | %6.3f | %7.2f s | %7.2f s | %6.3f |\n", $1, o[1], h[1], o[1]/h[1], o[2], h[2], o[2]/h[2]}'
}

echo "making the inputs..." >&2
ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=60 -f lavfi -i sine=frequency=440:duration=60 \
  -c:v libx264 -preset veryfast -crf 23 -pix_fmt yuv420p -c:a aac -shortest "$work/clip.mp4"
ffmpeg -v error -y -i "$work/clip.mp4" -vn -af volume=-12dB -c:a pcm_s16le "$work/talk.wav"
ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=12 -f lavfi -i sine=frequency=440:duration=12 \
  -c:v libx264 -preset veryfast -crf 23 -pix_fmt yuv420p -c:a aac -shortest "$work/short.mp4"
mkdir -p "$work/clips"
ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=30:duration=4 -f lavfi -i sine=duration=4 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest "$work/clips/c00.mp4"
for i in $(seq -w 1 49); do cp "$work/clips/c00.mp4" "$work/clips/c$i.mp4"; done

x264=(-c:v libx264 -crf 21 -preset veryfast -pix_fmt yuv420p -movflags +faststart)
echo "| run | ours, wall | by hand, wall | ratio | ours, CPU | by hand, CPU | ratio |"
echo "|---|---|---|---|---|---|---|"

ours=$(best "$work/o" "$cli" video trim "$work/clip.mp4" --from 10 --to 40 -o "$work/o" -q)
hand=$(best "$work/h" "${hand_nice[@]}" ffmpeg -v error -y -ss 10.000 -to 40.000 -i "$work/clip.mp4" "${x264[@]}" -c:a copy "$work/h/t.mp4")
row "video trim 10..40 s of 60 s 720p (re-encoded)" "$ours" "$hand"

ours=$(best "$work/o" "$cli" video resize "$work/clip.mp4" --width 640 -o "$work/o" -q)
hand=$(best "$work/h" "${hand_nice[@]}" ffmpeg -v error -y -i "$work/clip.mp4" -vf scale=640:360:flags=lanczos "${x264[@]}" -c:a copy "$work/h/r.mp4")
row "video resize 60 s 720p to 640x360" "$ours" "$hand"

normalize_by_hand() {
  local report gain
  report=$("${hand_nice[@]}" ffmpeg -hide_banner -nostats -i "$work/talk.wav" -vn -af ebur128=peak=true:framelog=verbose -f null - 2>&1)
  gain=$(echo "$report" | sed -n '/Summary:/,$p' | awk '/ I:/{print -16 - $2; exit}')
  "${hand_nice[@]}" ffmpeg -v error -y -i "$work/talk.wav" -af "volume=${gain}dB" -ar 44100 -c:a pcm_s16le "$work/h/n.wav"
}
ours=$(best "$work/o" "$cli" audio normalize "$work/talk.wav" -o "$work/o" -q)
hand=$(best "$work/h" normalize_by_hand)
row "audio normalize 60 s WAV (measure + apply)" "$ours" "$hand"

# Frames of a 12 s 720p clip every 0.5 s (24) and every 0.1 s (120): one FFmpeg
# run either way, beside FFmpeg's own fps filter writing the same PNGs.
for step in 0.5:2 0.1:10; do
  every=${step%:*} fps=${step#*:}
  ours=$(best "$work/o" "$cli" video frames "$work/short.mp4" --every "$every" -o "$work/o" -q)
  hand=$(best "$work/h" "${hand_nice[@]}" ffmpeg -v error -y -i "$work/short.mp4" -vf "fps=$fps" "$work/h/f%04d.png")
  row "video frames of 12 s 720p, $(( 12 * fps )) frames (fps=$fps)" "$ours" "$hand"
done

batch_hand() {
  local jobs=$1
  ( cd "$work/clips" && ls *.mp4 | xargs -P "$jobs" -I{} \
    "${hand_nice[@]}" ffmpeg -v error -y -i {} -vf scale=320:180:flags=lanczos "${x264[@]}" -c:a copy "$work/h/{}" )
}
ours=$(best "$work/o" "$cli" video resize "$work"/clips/*.mp4 --width 320 -o "$work/o" -q)
hand=$(best "$work/h" batch_hand 2)
row "50 clips resized, default workers vs xargs -P 2" "$ours" "$hand"
ours=$(best "$work/o" "$cli" video resize "$work"/clips/*.mp4 --width 320 -j "$cores" -o "$work/o" -q)
hand=$(best "$work/h" batch_hand "$cores")
row "50 clips resized, -j $cores vs xargs -P $cores" "$ours" "$hand"
