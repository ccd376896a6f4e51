#!/bin/sh
# Office files to PDF: the program's office worker beside LibreOffice headless, in one run.
# COUNT_DOCX DOCX files (about four pages: headings, paragraphs, a table) and COUNT_PPTX PPTX files
# (ten slides of text), made by LibreOffice from flat OpenDocument, then converted to PDF by
#   1. our office worker, one process per file, JOBS at a time (as the batch runner starts it);
#   2. LibreOffice, one batch process for all the files (its best form);
#   3. LibreOffice, one process per file, JOBS at a time, each with a profile of its own.
# Prints wall time, CPU time and peak memory of each (GNU time -v), and the ratios.
# Usage: bench/office/run-bench.sh [build-folder] [docx-count] [pptx-count] [jobs]
set -eu
bash "$(dirname "$0")/../../scripts/setup.sh" bench >/dev/null
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/bench/common.sh"
build=${1:-$root/build-bench}
ndocx=${2:-50}
npptx=${3:-20}
jobs=${4:-8}
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-office-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

command -v soffice >/dev/null || { echo "LibreOffice is missing: run scripts/setup.sh" >&2; exit 1; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target pellucora-cli >/dev/null
cli=$build/apps/pellucora-cli/pellucora-cli

measure() {
  name=$1
  out=$2
  shift 2
  rm -rf "$out" && mkdir -p "$out"
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || { echo "$name failed"; tail -3 "$work/err.txt"; }
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
  secs=$(echo "$wall" | awk -F: '{ if (NF == 3) print $1 * 3600 + $2 * 60 + $3; else print $1 * 60 + $2 }')
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  made=$(ls "$out" | grep -c '\.pdf$' || true)
  printf '%-44s wall %8.2f s  cpu %7.2f s  peak RSS %7d KiB  PDFs %s\n' "$name" "$secs" \
    "$(bench_cpu "$work/time.txt")" "$rss" "$made"
  echo "$secs" > "$work/last"
}

echo "making $ndocx DOCX and $npptx PPTX files with LibreOffice in $work/in"
python3 "$here/make_office.py" "$work/src" "$ndocx" "$npptx"
mkdir -p "$work/in"
soffice "-env:UserInstallation=file://$work/prof-make" --headless --convert-to docx --outdir "$work/in" \
  "$work"/src/*.fodt >/dev/null 2>&1
soffice "-env:UserInstallation=file://$work/prof-make" --headless --convert-to pptx --outdir "$work/in" \
  "$work"/src/*.fodp >/dev/null 2>&1
ls "$work/in" | wc -l | xargs echo "inputs:"

cat > "$work/worker.sh" <<EOS
#!/bin/sh
exec "$cli" --office-worker "\$1" "$work/ours/\$(basename "\$1").pdf"
EOS
cat > "$work/lo-one.sh" <<EOS
#!/bin/sh
p=\$(mktemp -d "$work/prof.XXXXXX")
soffice "-env:UserInstallation=file://\$p" --headless --convert-to pdf --outdir "$work/lo-each" "\$1" >/dev/null 2>&1
rm -rf "\$p"
EOS
chmod +x "$work/worker.sh" "$work/lo-one.sh"

measure "ours: office worker, $jobs at a time" "$work/ours" \
  sh -c "ls $work/in/* | xargs -P $jobs -n 1 $work/worker.sh"
ours=$(cat "$work/last")
measure "LibreOffice: one batch process" "$work/lo-batch" \
  soffice "-env:UserInstallation=file://$work/prof-batch" --headless --convert-to pdf --outdir "$work/lo-batch" \
  "$work"/in/*
batch=$(cat "$work/last")
measure "LibreOffice: one process per file, $jobs at a time" "$work/lo-each" \
  sh -c "ls $work/in/* | xargs -P $jobs -n 1 $work/lo-one.sh"
each=$(cat "$work/last")
echo "ratio LibreOffice batch / ours: $(echo "scale=1; $batch / $ours" | bc)x"
echo "ratio LibreOffice per file / ours: $(echo "scale=1; $each / $ours" | bc)x"
