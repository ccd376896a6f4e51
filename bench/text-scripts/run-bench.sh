#!/bin/sh
# Text of many scripts as PDF, ours beside LibreOffice's, judged by poppler: the first article of
# the Declaration in each script (tests/fixtures/scripts/udhr.tsv), six times over as one paragraph
# of a plain-text file, converted by `pellucora-cli convert --to pdf` and by LibreOffice
# (`soffice --convert-to pdf`). For each script it prints, for both PDFs, what `pdftotext` reads
# back against the source text:
#   similarity  difflib's ratio of the two texts without white space (1.000: every letter back, in
#               order; line ends inside the words of scripts without spaces do not count)
#   gaps        words of the source read back split or joined (pdftotext's words that are no word of
#               the source, white space squeezed)
#   cuts        lines that start inside a grapheme cluster (with a combining mark, a joiner or a
#               Khmer repetition sign)
# and then the wall and CPU time of both conversions of all scripts (GNU time).
# Usage: bench/text-scripts/run-bench.sh [build-folder]
set -eu
bash "$(dirname "$0")/../../scripts/setup.sh" bench >/dev/null
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common.sh"
build=$(cd "${1:-$root/build}" && pwd)
cli=$(bench_program "${PELLUCORA_CLI:-$build}")
bench_needs pdftotext soffice python3
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-text-scripts.XXXXXX")
trap 'rm -rf "$work"' EXIT
export LOCALAPPDATA="$work/data" XDG_DATA_HOME="$work/data"

mkdir -p "$work/in" "$work/ours" "$work/lo"
python3 - "$root/tests/fixtures/scripts/udhr.tsv" "$work/in" <<'PY'
import sys
for line in open(sys.argv[1], encoding="utf-8"):
    if line.startswith("#") or not line.strip():
        continue
    name, lang, text = line.rstrip("\n").split("\t")
    open(f"{sys.argv[2]}/{name}.txt", "w", encoding="utf-8").write(" ".join([text] * 6) + "\n")
PY

/usr/bin/time -v -o "$work/ours.time" "$cli" convert "$work"/in/*.txt --to pdf -o "$work/ours" >/dev/null 2>&1 ||
  echo "pellucora-cli failed on some files"
/usr/bin/time -v -o "$work/lo.time" soffice "-env:UserInstallation=file://$work/profile" --headless \
  --convert-to pdf --outdir "$work/lo" "$work"/in/*.txt >/dev/null 2>&1 || echo "LibreOffice failed on some files"

python3 - "$work" <<'PY'
import difflib, os, re, subprocess, sys, unicodedata
work = sys.argv[1]
def squeeze(s):
    return re.sub(r"[\s\u202a-\u202e]+", " ", s).strip()
def raw(pdf):
    if not os.path.exists(pdf):
        return None
    return subprocess.run(["pdftotext", "-enc", "UTF-8", pdf, "-"], capture_output=True, text=True).stdout
def cut(line):
    line = line.lstrip("\u202a\u202b\u202c\u202d\u202e \f")
    return bool(line) and (unicodedata.category(line[0]).startswith("M") or line[0] in "\u200c\u200d\u17d7")
print(f"{'script':<15} {'ours sim':>9} {'LO sim':>9} {'ours gaps':>10} {'LO gaps':>8} {'ours cuts':>10} {'LO cuts':>8}")
for name in sorted(os.listdir(f"{work}/in")):
    stem = name[:-4]
    source = squeeze(open(f"{work}/in/{name}", encoding="utf-8").read())
    words = set(source.split())
    raws = [raw(f"{work}/{who}/{stem}.pdf") for who in ("ours", "lo")]
    texts = [squeeze(r) if r is not None else None for r in raws]
    bare = source.replace(" ", "")
    sims = [f"{difflib.SequenceMatcher(None, bare, t.replace(' ', ''), autojunk=False).ratio():.3f}"
            if t is not None else "-" for t in texts]
    gaps = [str(sum(1 for w in t.split() if w not in words)) if t is not None else "-" for t in texts]
    cuts = [str(sum(1 for l in r.splitlines() if cut(l))) if r is not None else "-" for r in raws]
    print(f"{stem:<15} {sims[0]:>9} {sims[1]:>9} {gaps[0]:>10} {gaps[1]:>8} {cuts[0]:>10} {cuts[1]:>8}")
PY
printf '%-14s wall %-8s cpu %s s\n' "pellucora-cli" \
  "$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/ours.time")" "$(bench_cpu "$work/ours.time")"
printf '%-14s wall %-8s cpu %s s\n' "LibreOffice" \
  "$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/lo.time")" "$(bench_cpu "$work/lo.time")"
