#!/usr/bin/env bash
# Merging small one-page PDFs, ours against `mutool merge`, and splitting a document into
# one file per page, ours against `qpdf --split-pages`: wall AND CPU time per row.
# On a busy machine CPU time is wall time, so both must be level with the peer's.
# The one-page files are cut from one generated PDF by `qpdf --split-pages` (so their
# content streams are compressed, as most PDFs' are).
# Usage: bench/pdf/merge-cpu.sh [build-dir] [counts...]   (default counts: 62 250 1000)
# Env: RUNS (runs per command, default 40); SPLIT (page counts of the split rows, default
# "500 2000"; empty for none); the CPU of the process and its threads, switches are the
# process's context switches. Ours and the peer run alternately, so a
# change in the machine's load hits both; medians, with the means beside them.
set -euo pipefail
command -v mutool >/dev/null && command -v qpdf >/dev/null ||
  bash "$(dirname "$0")/../../scripts/setup.sh" bench >/dev/null
build=${1:-build}
shift || true
counts=(62 250 1000)
[ $# -gt 0 ] && counts=("$@")
cli="$(cd "$build" && pwd)/apps/pellucora-cli/pellucora-cli"
runs=${RUNS:-40}
read -r -a split_counts <<<"${SPLIT-500 2000}"
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-merge-cpu.XXXXXX")
trap 'rm -rf "$work"' EXIT

max=0
for n in "${counts[@]}"; do [ "$n" -gt "$max" ] && max=$n; done
python3 "$(dirname "$0")/make_text_pages.py" "$work/all.pdf" "$max"
mkdir -p "$work/pages"
qpdf --split-pages "$work/all.pdf" "$work/pages/p-%d.pdf"

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "medians of $runs runs each, ours and mutool interleaved run by run (the load moves)"
printf '%-6s %-22s %9s %9s %9s %9s %7s %7s\n' input program "wall ms" "CPU ms" "wall mean" "CPU mean" "wall x" "CPU x"
for n in "${counts[@]}"; do
  mkdir -p "$work/in$n"
  find "$work/pages" -name "*.pdf" | sort -V | sed -n "1,${n}p" | xargs cp -t "$work/in$n"
  PYTHONPATH="$(dirname "$0")" python3 - "$work" "$n" "$runs" "$cli" <<'PY2'
import glob, subprocess, sys
from interleaved import run_rows
work, n, runs, cli = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
files = sorted(glob.glob(f"{work}/in{n}/*.pdf"))
cmds = {  # ours never overwrites: a new folder each time
    "pellucora-cli merge": ([cli, "merge", *files, "-o", f"{work}/out", "-q"], f"{work}/out"),
    "mutool merge": (["mutool", "merge", "-o", f"{work}/m/m.pdf", *files], f"{work}/m"),
}
run_rows(n, cmds, "mutool merge", runs)
# The last merge made must be a sound PDF of every page.
out = glob.glob(f"{work}/out/*.pdf")
pages = subprocess.run(["qpdf", "--show-npages", *out], capture_output=True, text=True).stdout.strip()
if len(out) != 1 or pages != n or subprocess.run(["qpdf", "--check", out[0]], capture_output=True).returncode != 0:
    sys.exit(f"the merge of {n} files is not a sound PDF of {n} pages")
PY2
done
for n in "${split_counts[@]}"; do
  python3 "$(dirname "$0")/make_text_pages.py" "$work/doc$n.pdf" "$n"
  PYTHONPATH="$(dirname "$0")" python3 - "$work" "$n" "$runs" "$cli" <<'PY3'
import glob, subprocess, sys
from interleaved import run_rows
work, n, runs, cli = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
doc = f"{work}/doc{n}.pdf"
cmds = {
    "pellucora-cli pdf split": ([cli, "pdf", "split", doc, "--every", "1", "-o", f"{work}/ours", "-q"], f"{work}/ours"),
    "qpdf --split-pages": (["qpdf", "--split-pages", doc, f"{work}/theirs/p-%d.pdf"], f"{work}/theirs"),
}
run_rows(n + "p", cmds, "qpdf --split-pages", runs, switches=True)
parts = glob.glob(f"{work}/ours/*/*.pdf")
if len(parts) != int(n) or subprocess.run(["qpdf", "--check", parts[0]], capture_output=True).returncode != 0:
    sys.exit(f"the split of {n} pages is not {n} sound PDFs")
PY3
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
