#!/bin/sh
# Tag lists far past what FFmpeg reads in good time, in the layouts it used
# to be left to read: an Ogg file of two streams whose second holds 40,000,
# 75,000 or 300,000 comments, and an M4A whose iTunes list passes one 4 MiB
# read (40,000, 52,000 and 160,000 free-form items). For each: the wall and
# CPU time of `inspect --json` and of a one-title edit, how long the edit
# takes to end after a Ctrl+C (SIGINT) 0.2 s into it, and mutagen's reading
# of the same file beside them. The CPU per thousand tags shows whether the
# cost grows in proportion.
# Usage: bench/metadata/large-lists.sh [build-folder or program]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common.sh"
bench_start "${1:-$root/build}" large-lists ffmpeg python3
export LOCALAPPDATA=$work/data XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/data
echo "load: $(uptime | sed 's/.*load average: //'); $cli"
make_lists=$root/bench/metadata/make_large_lists.py
# Mutagen is the system Python's (Debian's python3-mutagen).
mutagen_python=/usr/bin/python3
"$mutagen_python" -c 'import mutagen' 2>/dev/null || mutagen_python=

wall() { awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; printf "%.2f", s }' "$1"; }

# Seconds from a SIGINT 0.2 s into the command to its end ("done first" when it ended before).
stop_time() {
  "$@" >/dev/null 2>&1 &
  pid=$!
  sleep 0.2
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid" || true
    echo "done first"
    return
  fi
  start=$(date +%s.%N)
  kill -INT "$pid"
  wait "$pid" || true
  echo "$(date +%s.%N) $start" | awk '{ printf "%.2f s", $1 - $2 }'
}

row() {  # $1 file, $2 tags, $3 the title's public name
  rm -rf "$work/out" && mkdir -p "$work/out"
  /usr/bin/time -v -o "$work/t1" "$cli" inspect --json "$1" >/dev/null 2>&1 || true
  /usr/bin/time -v -o "$work/t2" "$cli" metadata --set "$3=New" -q -o "$work/out" "$1" >/dev/null 2>"$work/err" ||
    echo "  (edit failed: $(tail -n 1 "$work/err"))" >&2
  rm -rf "$work/out" && mkdir -p "$work/out"
  stopped=$(stop_time "$cli" metadata --set "$3=New" -q -o "$work/out" "$1")
  mutagen="-"
  if [ -n "$mutagen_python" ]; then
    /usr/bin/time -v -o "$work/t3" "$mutagen_python" -c 'import sys, mutagen; f = mutagen.File(sys.argv[1]); len(f.tags)' "$1"
    mutagen="$(bench_cpu "$work/t3") s"
  fi
  per=$(awk -v c="$(bench_cpu "$work/t2")" -v n="$2" 'BEGIN { printf "%.1f", c * 1000000 / n }')
  printf '| %s | %d | %d | %s s, %s s | %s s, %s s | %s µs | %s | %s |\n' "${1##*.}" "$2" "$(stat -c %s "$1")" \
    "$(wall "$work/t1")" "$(bench_cpu "$work/t1")" "$(wall "$work/t2")" "$(bench_cpu "$work/t2")" "$per" \
    "$stopped" "$mutagen"
}

ffmpeg -v error -f lavfi -i sine=duration=2 -f lavfi -i sine=f=880:duration=2 -map 0 -map 1 -c:a libvorbis \
  -metadata:s:1 title=Old "$work/two.ogg"
ffmpeg -v error -f lavfi -i sine=duration=2 -c:a aac -metadata title=Old "$work/short.m4a"
echo
echo "| file | tags | bytes | inspect --json: wall, CPU | metadata --set title: wall, CPU | edit CPU per tag | Ctrl+C to end | mutagen reads: CPU |"
echo "|---|---|---|---|---|---|---|---|"
for n in 40000 75000 300000; do
  python3 "$make_lists" ogg "$work/two.ogg" "$work/many.ogg" "$n"
  row "$work/many.ogg" "$n" track2-audio/title
done
for n in 40000 52000 160000; do
  python3 "$make_lists" mp4 "$work/short.m4a" "$work/many.m4a" "$n"
  row "$work/many.m4a" "$n" file/title
done
