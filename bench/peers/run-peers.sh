#!/bin/sh
# The program against the best setup of each peer, side by side in one run:
# batches run as many processes as the program has workers (or files batched
# per process where the peer allows it), and each peer gets the same inputs and
# output settings. Prints wall time, CPU time and peak memory (GNU time) of each.
#
# Usage: bench/peers/run-peers.sh [build-folder] [what...]
#   what: pictures big pdf clips long startup (default: all)
#   REPEATS=N runs the clips and the long clip N times, ours and the peer in
#   turn; LONG_SECONDS sets the long clip's length (default 600).
# Needs the peers of scripts/setup.sh (vips, ImageMagick, poppler-utils, mupdf-tools, qpdf, ffmpeg, hyperfine).
set -eu
bash "$(dirname "$0")/../../scripts/setup.sh" bench >/dev/null
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common.sh"
build=${1:-$root/build}
[ $# -gt 0 ] && shift
what=${*:-pictures big pdf clips long startup}
cli=$build/apps/pellucora-cli/pellucora-cli
[ -x "$cli" ] || { cmake -S "$root" -B "$build" -G Ninja >/dev/null && cmake --build "$build" --target pellucora-cli >/dev/null; }
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-peers.XXXXXX")
trap 'rm -rf "$work"' EXIT
cores=$(nproc)
im_mogrify=$(command -v mogrify-im6.q16 || command -v mogrify)

measure() {
  name=$1
  shift
  rm -rf "$work/out" && mkdir -p "$work/out"
  load=$(cut -d' ' -f1 /proc/loadavg)
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || { echo "$name failed"; tail -3 "$work/err.txt"; }
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  printf '  %-44s wall %-8s cpu %7.2f s  peak RSS %5d MiB  out %s  load %s\n' "$name" "$wall" \
    "$(bench_cpu "$work/time.txt")" $((rss / 1024)) "$(find "$work/out" -type f | wc -l)" "$load"
}

# Runs `command IN OUT` over every file of $1 on $2 processes, $3 files a process.
each() {
  dir=$1 procs=$2 per=$3
  shift 3
  ls "$dir"/* | xargs -P "$procs" -n "$per" "$@"
}

# The program runs its tool jobs at below-normal priority (nice 10); FFmpeg by
# hand gets the same, or else on a busy machine the priority alone would decide
# the ratio. PEER_PRIORITY=normal runs it at normal priority instead.
peer_nice="nice -n 10" peer_note=", nice 10"
[ "${PEER_PRIORITY:-}" = normal ] && peer_nice="" peer_note=""
# The video conversion's own arguments (vid.mp4), typed by hand.
mp4_args="-c:v libx264 -crf 20 -preset medium -pix_fmt yuv420p -c:a aac -b:a 192k -movflags +faststart"
repeats=${REPEATS:-1}
long_seconds=${LONG_SECONDS:-600}

echo "machine: $cores cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

case " $what " in *" pictures "*)
  echo "== 200 pictures of 1920x1080 (default workers: 6 for built-in work)"
  mkdir -p "$work/png" "$work/jpg"
  ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080:rate=25,noise=alls=6:allf=t" -frames:v 200 "$work/png/p%03d.png"
  ffmpeg -v error -i "$work/png/p%03d.png" -q:v 2 "$work/jpg/p%03d.jpg"
  w=6; [ "$cores" -lt 6 ] && w=$cores
  echo " PNG -> JPEG, quality 90"
  measure "pellucora-cli convert --to jpg" "$cli" convert "$work/png" -r --to jpg -o "$work/out" -q
  measure "vips copy, $w processes" sh -c "ls '$work'/png/*.png | xargs -P $w -I{} sh -c 'vips copy {} \"$work/out/\$(basename {} .png).jpg[Q=90]\"'"
  measure "vipsthumbnail, 25 a process, $w at a time" sh -c "ls '$work'/png/*.png | xargs -P $w -n 25 vipsthumbnail -s '100000x100000>' -o '$work/out/%s.jpg[Q=90]'"
  measure "mogrify, 25 a process, $w at a time" sh -c "ls '$work'/png/*.png | xargs -P $w -n 25 '$im_mogrify' -quality 90 -format jpg -path '$work/out'"
  echo " JPEG -> PNG"
  measure "pellucora-cli convert --to png" "$cli" convert "$work/jpg" -r --to png -o "$work/out" -q
  measure "vips copy, $w processes" sh -c "ls '$work'/jpg/*.jpg | xargs -P $w -I{} sh -c 'vips copy {} \"$work/out/\$(basename {} .jpg).png\"'"
  measure "vipsthumbnail, 25 a process, $w at a time" sh -c "ls '$work'/jpg/*.jpg | xargs -P $w -n 25 vipsthumbnail -s '100000x100000>' -o '$work/out/%s.png'"
  measure "mogrify, 25 a process, $w at a time" sh -c "ls '$work'/jpg/*.jpg | xargs -P $w -n 25 '$im_mogrify' -format png -path '$work/out'"
  rm -rf "$work/png" "$work/jpg"
;; esac

case " $what " in *" big "*)
  echo "== one big picture, PNG -> JPEG quality 90"
  ffmpeg -v error -f lavfi -i "gradients=size=7680x4320,noise=alls=8" -frames:v 1 -pix_fmt rgb24 "$work/33mp.png"
  vips gaussnoise "$work/n.v" 12000 12000 --mean 128 --sigma 10
  vips cast "$work/n.v" "$work/n8.v" uchar && vips bandjoin "$work/n8.v $work/n8.v $work/n8.v" "$work/n3.v"
  vips copy "$work/n3.v" "$work/144mp.png" && rm -f "$work"/n*.v
  for p in 33mp 144mp; do
    measure "pellucora-cli convert $p" "$cli" convert "$work/$p.png" --to jpg -o "$work/out" -q
    measure "vips copy $p" vips copy "$work/$p.png" "$work/out/$p.jpg[Q=90]"
  done
  rm -f "$work"/*.png
;; esac

case " $what " in *" pdf "*)
  echo "== PDFs"
  mkdir -p "$work/pages"
  # A 1,000-page PDF with some text on each page, and its pages one file each.
  python3 "$root/bench/pdf/make_text_pages.py" "$work/one.pdf" 1000
  qpdf --split-pages "$work/one.pdf" "$work/pages/p-%d.pdf"
  echo " merge 1,000 one-page PDFs"
  measure "pellucora-cli merge" sh -c "'$cli' merge '$work'/pages/*.pdf -o '$work/out' -q"
  measure "pdfunite" sh -c "pdfunite '$work'/pages/*.pdf '$work/out/m.pdf'"
  measure "mutool merge" sh -c "mutool merge -o '$work/out/m.pdf' '$work'/pages/*.pdf"
  measure "qpdf --empty --pages" sh -c "qpdf --empty --pages '$work'/pages/*.pdf -- '$work/out/m.pdf'"
  echo " split 1,000 pages"
  measure "pellucora-cli pdf split --every 1" "$cli" pdf split "$work/one.pdf" --every 1 -o "$work/out" -q
  measure "qpdf --split-pages" qpdf --split-pages "$work/one.pdf" "$work/out/p-%d.pdf"
  measure "mutool (one merge per page, 8 at a time)" sh -c "seq 1000 | xargs -P 8 -I{} mutool merge -o '$work/out/p{}.pdf' '$work/one.pdf' {}"
  echo " reorder: pages 1000-1"
  measure "pellucora-cli pdf pages --pages 1000-1" "$cli" pdf pages "$work/one.pdf" --pages 1000-1 -o "$work/out" -q
  measure "qpdf --pages z-1" qpdf "$work/one.pdf" --pages . z-1 -- "$work/out/r.pdf"
  measure "mutool merge (z-1)" mutool merge -o "$work/out/r.pdf" "$work/one.pdf" N-1
  # The timer above counts hundredths: merge and reorder take a few of them, so they are
  # timed again with hyperfine, ours and the peers interleaved run by run.
  echo " merge and reorder again (hyperfine, means of 40 runs)"
  hyperfine -i --warmup 3 --runs 40 --prepare "rm -rf '$work/out'; mkdir -p '$work/out'" \
    -n "pellucora-cli merge" "'$cli' merge '$work'/pages/*.pdf -o '$work/out' -q" \
    -n "pdfunite" "pdfunite '$work'/pages/*.pdf '$work/out/m.pdf'" \
    -n "mutool merge" "mutool merge -o '$work/out/m.pdf' '$work'/pages/*.pdf" \
    -n "pellucora-cli pdf pages --pages 1000-1" "'$cli' pdf pages '$work/one.pdf' --pages 1000-1 -o '$work/out' -q" \
    -n "mutool merge (z-1)" "mutool merge -o '$work/out/r.pdf' '$work/one.pdf' N-1" 2>/dev/null |
    grep -E 'Benchmark|Time' | paste - - | sed 's/Benchmark [0-9]*: /  /; s/\t *Time (mean ± σ): */: /'
  rm -rf "$work/pages" "$work/one.pdf"
;; esac

case " $what " in *" clips "*)
  echo "== 50 clips of 4 s, 640x360, to MP4 (FFmpeg work runs 2 at a time by default), $repeats times"
  mkdir -p "$work/clips"
  for i in $(seq 50); do
    ffmpeg -v error -f lavfi -i "testsrc2=size=640x360:rate=25:duration=4" -f lavfi -i "sine=frequency=$((200 + i * 10)):duration=4" \
      -c:v mpeg4 -q:v 3 -c:a pcm_s16le "$work/clips/c$i.mov"
  done
  for _ in $(seq "$repeats"); do
    measure "pellucora-cli convert --to mp4" "$cli" convert "$work/clips" -r --to mp4 -o "$work/out" -q
    measure "ffmpeg by hand, 2 at a time$peer_note" sh -c "ls '$work'/clips/*.mov | xargs -P 2 -I{} $peer_nice sh -c 'ffmpeg -nostdin -v error -y -i {} $mp4_args \"$work/out/\$(basename {} .mov).mp4\"'"
  done
  rm -rf "$work/clips"
;; esac

case " $what " in *" long "*)
  echo "== one clip of $long_seconds s, 1920x1080, to MP4, $repeats times"
  ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=$long_seconds" -f lavfi -i "sine=frequency=300:duration=$long_seconds" \
    -c:v libx264 -preset ultrafast -crf 18 -c:a pcm_s16le "$work/long.mov"
  for _ in $(seq "$repeats"); do
    measure "pellucora-cli convert --to mp4" "$cli" convert "$work/long.mov" --to mp4 -o "$work/out" -q
    measure "ffmpeg by hand$peer_note" sh -c "$peer_nice ffmpeg -nostdin -v error -y -i '$work/long.mov' $mp4_args '$work/out/long.mp4'"
  done
  rm -f "$work/long.mov"
;; esac

case " $what " in *" startup "*)
  # BEFORE=path/to/another/pellucora-cli runs the same commands with it too, side by side.
  echo "== start-up (the office worker without arguments prints its usage: start-up alone)"
  set -- true "$cli version" "$cli help" "$cli --office-worker"
  [ -n "${BEFORE:-}" ] && set -- "$@" "$BEFORE version" "$BEFORE help" "$BEFORE --office-worker"
  hyperfine -N -i --warmup 20 --runs 300 "$@" 2>/dev/null | grep -E 'Benchmark|Time|±' | sed 's/^/  /'
  echo "  shared objects at start: $(LD_DEBUG=files "$cli" version 2>&1 >/dev/null | grep -c 'calling init:')"
;; esac
