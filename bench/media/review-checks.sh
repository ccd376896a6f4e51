#!/usr/bin/env bash
# The video and sound checks of the metadata review, run again on files made
# here with FFmpeg's lavfi sources (nothing is fetched), judged by ffprobe and
# exiftool. Prints one row per check, right or wrong, and exits 1 when any is
# wrong.
#
#   bench/media/review-checks.sh [build-folder]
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
row() {  # row ITEM WHAT VERDICT [DETAIL]
  printf '| %-3s | %-62s | %-5s | %s |\n' "$1" "$2" "$3" "${4:-}"
  [ "$3" = right ] || wrong=$((wrong + 1))
}
ff() { ffmpeg -v error -y "$@"; }
# ffprobe's JSON of a file: format, streams, chapters
probe() { ffprobe -v error -of json -show_format -show_streams -show_chapters "$1"; }
# the one line the program printed: the result's name
made() { "$cli" "$@" 2>"$work/err.txt" | tail -n 1; }

printf '| %-3s | %-62s | %-5s | %s |\n|---|---|---|---|\n' item check verdict detail

# 6. A value ending in any special character of FFmpeg's metadata file.
printf ';FFMETADATA1\ntitle=Trip\ncomment=Seaside\n' >meta.txt
ff -f lavfi -i testsrc=size=64x48:duration=1 -f lavfi -i sine=duration=1 -f lavfi -i sine=f=880:duration=1 \
  -i meta.txt -map_metadata 3 -map 0 -map 1 -map 2 -metadata:s:0 language=eng -metadata:s:1 language=fra \
  -metadata:s:2 language=deu -c:v mpeg4 -c:a aac multi.mp4
ff -i multi.mp4 -map 0 -c copy multi.mkv
ff -f lavfi -i sine=duration=1 -i meta.txt -map_metadata 1 -map 0 -c:a libmp3lame song.mp3
for file in multi.mp4 multi.mkv song.mp3; do
  bad=""
  for ending in '\' '\\' '#' ';' '=' '[' ']' $'\n' $'\r'; do
    value="C:\\Music$ending"
    out=$(made metadata "$file" --set "file/title=$value") || { bad+=" [$(printf %q "$ending"): $(tail -n 1 err.txt)]"; continue; }
    verdict=$(probe "$out" | python3 -c '
import json, sys
doc = json.load(sys.stdin)
tags = {k.lower(): v for k, v in doc["format"].get("tags", {}).items()}
langs = [{k.lower(): v for k, v in s.get("tags", {}).items()}.get("language", "") for s in doc["streams"]]
ok = tags.get("title") == sys.argv[1] and tags.get("comment") == "Seaside"
ok = ok and (sys.argv[2] == "song.mp3" or langs == ["eng", "fra", "deu"])
print("ok" if ok else "title=%r comment=%r languages=%r" % (tags.get("title"), tags.get("comment"), langs))
' "$value" "$file")
    [ "$verdict" = ok ] || bad+=" [$(printf %q "$ending"): $verdict]"
    rm -f "$out"
  done
  if [ -z "$bad" ]; then row 6 "$file: value ending in \\ # ; = [ ] LF CR moves no field" right
  else row 6 "$file: value ending in \\ # ; = [ ] LF CR moves no field" wrong "$bad"; fi
done

# 7. Removing one chapter's title moves no chapter.
printf ';FFMETADATA1\ntitle=Trip\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=3000\ntitle=Intro\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=3000\nEND=7000\ntitle=Middle\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=7000\nEND=10000\ntitle=End\n' >three.txt
ff -f lavfi -i testsrc=size=64x48:rate=10:duration=10 -f lavfi -i sine=duration=10 -i three.txt -map 0 -map 1 \
  -map_metadata 2 -map_chapters 2 -c:v mpeg4 -c:a aac -shortest three.mp4
ff -i three.mp4 -map 0:v -map 0:a -c copy three.mkv
chapters() { probe "$1" | python3 -c '
import json, sys
print(" ".join("%s-%s" % (float(c["start_time"]), float(c["end_time"])) for c in json.load(sys.stdin)["chapters"]))'; }
for file in three.mp4 three.mkv; do
  out=$(made metadata "$file" --remove chapter2/title) || true
  got=$( [ -n "$out" ] && chapters "$out" || echo "failed: $(tail -n 1 err.txt)")
  [ "$got" = "0.0-3.0 3.0-7.0 7.0-10.0" ] && row 7 "$file: --remove chapter2/title keeps 0-3 / 3-7 / 7-10" right \
    || row 7 "$file: --remove chapter2/title keeps 0-3 / 3-7 / 7-10" wrong "$got"
  rm -f "$out"
done

# 8. A fast trim moves the chapters by the real cut (the key frame at 0 s).
ff -f lavfi -i testsrc2=size=160x120:rate=25:duration=10 -f lavfi -i sine=duration=10 -i three.txt -map 0 -map 1 \
  -map_chapters 2 -c:v libx264 -g 250 -preset ultrafast -c:a aac -shortest sparse.mp4
out=$(made video trim sparse.mp4 --from 2 --to 8 --fast) || true
got=$( [ -n "$out" ] && chapters "$out" || echo "failed: $(tail -n 1 err.txt)")
case "$got" in
  "0.0-3.0 3.0-7.0 7.0-8.0"*) row 8 "video trim 2-8 --fast (key frame at 0): chapters 0-3 / 3-7 / 7-8" right "$got" ;;
  *) row 8 "video trim 2-8 --fast (key frame at 0): chapters 0-3 / 3-7 / 7-8" wrong "$got" ;;
esac
rm -f "$out"

# 9. MP4 strip leaves no reference to a chapter track it removed.
out=$(made strip three.mp4) || true
warn=$(ffprobe -v warning -show_chapters "$out" 2>&1 >/dev/null | grep -i "chapter track" || true)
ids=$(exiftool -s3 -a -TrackID "$out" | sort -u | tr '\n' ' ')
refs=$(exiftool -s3 -a -ChapterListTrackID "$out" | sort -u | tr '\n' ' ')
missing=""
for r in $refs; do case " $ids" in *" $r "*) ;; *) missing+=" $r" ;; esac; done
if [ -z "$warn" ] && [ -z "$missing" ] && [ "$(chapters "$out")" = "0.0-3.0 3.0-7.0 7.0-10.0" ]; then
  row 9 "strip three.mp4: chapter track referred to exists, times kept" right "tracks $ids; referred to $refs"
else
  row 9 "strip three.mp4: chapter track referred to exists, times kept" wrong "$warn; missing$missing"
fi
rm -f "$out"

# 10. A stricter OGG target never gives a bigger file.
ff -f lavfi -i anoisesrc=duration=20:color=pink:amplitude=0.3 -f lavfi -i sine=f=440:duration=20 \
  -filter_complex '[0][1]amix,aformat=channel_layouts=stereo' -ar 44100 -c:a libvorbis -q:a 6 mix.ogg
sizes="" previous=$(stat -c %s mix.ogg) ok=right
for target in 50% 30% 20KB; do
  out=$(made compress mix.ogg --target "$target") || { ok=wrong; sizes+=" $target: failed"; continue; }
  size=$(stat -c %s "$out")
  sizes+=" $target: $size"
  [ "$size" -le "$previous" ] || ok=wrong
  previous=$size
  rm -f "$out"
done
row 10 "compress mix.ogg ($(stat -c %s mix.ogg) B) --target 50%, 30%, 20KB: sizes fall" "$ok" "$sizes"

# 11. A headers-only MOV is a failure, not a file without streams.
ff -f lavfi -i testsrc=size=64x48:duration=1 -f lavfi -i sine=duration=1 -c:v mpeg4 -c:a aac -movflags +faststart -metadata title=Hi full.mov
python3 - <<'PY'
data = open("full.mov", "rb").read()
data = data[: data.find(b"mdat") - 4].replace(b"stco", b"free")
open("headers.mov", "wb").write(data)
PY
for command in "metadata headers.mov --set file/title=New" "strip headers.mov"; do
  # shellcheck disable=SC2086
  if "$cli" $command >/dev/null 2>err.txt; then
    row 11 "$command: exit 1" wrong "exit 0"
  else
    left=$(ls | grep -c '^headers (' || true)
    [ "$left" = 0 ] && row 11 "$command: exit 1, nothing left" right "$(grep -v "^Made" err.txt | tail -n 1)" \
      || row 11 "$command: exit 1, nothing left" wrong "$left files left"
  fi
done

# 12. video split's clips add up.
ff -f lavfi -i testsrc2=size=160x120:rate=25:duration=8 -f lavfi -i sine=f=440:duration=8 -c:v libx264 \
  -preset ultrafast -c:a aac -shortest clip.mp4
out=$(made video split clip.mp4 --at 2.5,7) || true
verdict=$(python3 - "$out" <<'PY'
import glob, json, subprocess, sys
def probe(f):
    return json.loads(subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_format", "-show_streams", f],
                                     capture_output=True, text=True).stdout)
src = probe("clip.mp4")
src_sound = sum(float(s["duration"]) for s in src["streams"] if s["codec_type"] == "audio")
parts = sorted(glob.glob(sys.argv[1] + "/*.mp4"))
over, sound, picture = [], 0.0, 0.0
for p in parts:
    d = probe(p)
    longest = max(float(s["duration"]) for s in d["streams"])
    over.append(round(float(d["format"]["duration"]) - longest, 3))
    sound += sum(float(s["duration"]) for s in d["streams"] if s["codec_type"] == "audio")
    picture += sum(float(s["duration"]) for s in d["streams"] if s["codec_type"] == "video")
ok = len(parts) == 3 and max(over) <= 0.025 and abs(sound - src_sound) <= 0.03 and abs(picture - 8.0) <= 0.05
print(("right" if ok else "wrong") + " container minus streams %s s; sound %.3f of %.3f s; picture %.3f s"
      % (over, sound, src_sound, picture))
PY
)
row 12 "video split --at 2.5,7: clips as long as their streams, totals match" "${verdict%% *}" "${verdict#* }"

echo
[ "$wrong" = 0 ] && echo "all right" || { echo "$wrong wrong"; exit 1; }
