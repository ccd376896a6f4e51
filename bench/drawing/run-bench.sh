#!/bin/sh
# Drawing benchmarks, ours and the closest peer side by side in one run:
#  1. photo adjustment and a frame on generated 1920x1080 pictures (JPEG 90 out)
#     against ImageMagick (-modulate/-brightness-contrast, -bordercolor -border),
#     both on the same number of parallel workers;
#  2. DOCX files of 3 to 10 pages to PDF: the built-in layout (in one process,
#     and as the office worker, a process a file) against LibreOffice headless,
#     all on the same number of parallel workers (one LibreOffice profile per
#     worker, as parallel soffice runs need).
# Prints wall time, CPU time and peak memory of each (GNU time -v).
# Usage: bench/drawing/run-bench.sh [build-folder] [pictures] [documents] [workers]
set -eu
bash "$(dirname "$0")/../../scripts/setup.sh" bench >/dev/null
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common.sh"
build=${1:-$root/build-bench}
pictures=${2:-100}
documents=${3:-50}
workers=${4:-$(nproc)}
[ "$workers" -gt 6 ] && workers=6
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-drawing-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$build" -G Ninja -DPELLUCORA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target drawing_bench picture_bench pellucora-cli >/dev/null
bench=$build/bench/drawing/drawing_bench
cli=$build/apps/pellucora-cli/pellucora-cli

measure() {
  name=$1
  shift
  rm -rf "$work/out" && mkdir -p "$work/out"
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || { echo "$name failed"; tail -3 "$work/err.txt"; }
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  made=$(find "$work/out" -type f | wc -l)
  seconds=$(echo "$wall" | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
  printf '%-44s wall %-8s cpu %7.2f s  peak RSS %5d MiB  files %s\n' "$name" "$wall" \
    "$(bench_cpu "$work/time.txt")" $((rss / 1024)) "$made"
}
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $workers workers"

im_convert=$(command -v convert-im6.q16 || command -v convert)
echo "making $pictures pictures of 1920x1080"
"$build/bench/pictures/picture_bench" make "$work/pics" "$pictures" 1920 1080
measure "pellucora adjust_photo" "$bench" adjust "$work/pics" "$work/out" "$workers"
measure "ImageMagick -modulate -brightness-contrast" sh -c "ls '$work'/pics/*.png | xargs -P $workers -I{} sh -c '\"$im_convert\" {} -modulate 110,120,100 -brightness-contrast 10x15 -quality 90 \"$work/out/\$(basename {} .png).jpg\"'"
measure "pellucora frame (padding 40)" "$bench" frame "$work/pics" "$work/out" "$workers"
measure "ImageMagick -bordercolor -border 40" sh -c "ls '$work'/pics/*.png | xargs -P $workers -I{} sh -c '\"$im_convert\" {} -bordercolor white -border 40 -quality 90 \"$work/out/\$(basename {} .png).jpg\"'"

# Documents: Markdown with headings, lists and tables, made into DOCX by the program.
echo "making $documents DOCX files of 3 to 10 pages"
mkdir -p "$work/md" "$work/docx"
python3 - "$work/md" "$documents" <<'PY'
import random, sys
folder, count = sys.argv[1], int(sys.argv[2])
words = ("report quarter revenue growth market customer product service team plan result "
         "figure table section summary analysis budget forecast risk review").split()
for i in range(count):
    rnd = random.Random(i)
    pages = 3 + i % 8
    out = [f"# Document {i}"]
    for s in range(pages * 2):
        out.append(f"## Section {s}")
        for _ in range(3):
            out.append(" ".join(rnd.choice(words) for _ in range(60)) + ".")
            out.append("")
        out += [f"- item {k} " + " ".join(rnd.choice(words) for _ in range(8)) for k in range(4)]
        out.append("")
        out.append("| name | value | note |")
        out.append("|---|---|---|")
        out += [f"| {rnd.choice(words)} | {rnd.randint(1, 9999)} | {rnd.choice(words)} {rnd.choice(words)} |" for _ in range(6)]
        out.append("")
    open(f"{folder}/doc-{i:03}.md", "w").write("\n".join(out) + "\n")
PY
"$cli" convert "$work"/md/*.md --to docx -o "$work/docx" -q >/dev/null
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
measure "pellucora DOCX to PDF (built-in layout)" "$bench" pdf "$work/docx" "$work/out" "$workers"
ours=$seconds
# The program's own road without LibreOffice: one office worker process a file,
# so each file also pays the program's start-up.
measure "pellucora office worker (a process a file)" sh -c "ls '$work'/docx/*.docx | xargs -P $workers -I{} sh -c '\"$cli\" --office-worker {} \"$work/out/\$(basename {} .docx).pdf\" >/dev/null'"
worker=$seconds
if command -v soffice >/dev/null 2>&1; then
  ls "$work"/docx/*.docx > "$work/list.txt"
  measure "LibreOffice headless DOCX to PDF" sh -c "
    i=0; for w in \$(seq 1 $workers); do
      awk -v n=$workers -v k=\$w 'NR % n == k % n' '$work/list.txt' > '$work/part-'\$w.txt
      ( xargs soffice -env:UserInstallation=file://$work/profile-\$w --headless --convert-to pdf --outdir '$work/out' < '$work/part-'\$w.txt ) &
    done; wait"
  echo "LibreOffice / pellucora wall time: $(echo "scale=1; $seconds / $ours" | bc)x in one process," \
    "$(echo "scale=1; $seconds / $worker" | bc)x a process a file; load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
else
  echo "SKIPPED: LibreOffice (soffice) is not installed"
fi
