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
  python3 - "$work" "$n" "$runs" "$cli" <<'PY2'
import os, statistics, subprocess, sys, time, glob, shutil
work, n, runs, cli = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
files = sorted(glob.glob(f"{work}/in{n}/*.pdf"))
cmds = {
    "pellucora-cli merge": [cli, "merge", *files, "-o", f"{work}/out", "-q"],
    "mutool merge": ["mutool", "merge", "-o", f"{work}/m.pdf", *files],
}
def once(argv):
    if argv[0] == cli:  # a new folder each time: ours never overwrites
        shutil.rmtree(f"{work}/out", ignore_errors=True)
    start = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{argv[0]} failed")
    return wall * 1e3, (ru.ru_utime + ru.ru_stime) * 1e3
got = {k: ([], []) for k in cmds}
names = list(cmds)
for i in range(3 + runs):
    for k in (names if i % 2 == 0 else names[::-1]):
        w, c = once(cmds[k])
        if i >= 3:
            got[k][0].append(w)
            got[k][1].append(c)
# The last merge made must be a sound PDF of every page.
out = glob.glob(f"{work}/out/*.pdf")
pages = subprocess.run(["qpdf", "--show-npages", *out], capture_output=True, text=True).stdout.strip()
if len(out) != 1 or pages != n or subprocess.run(["qpdf", "--check", out[0]], capture_output=True).returncode != 0:
    sys.exit(f"the merge of {n} files is not a sound PDF of {n} pages")
peer = got["mutool merge"]
pw, pc = statistics.median(peer[0]), statistics.median(peer[1])
for k in names:
    w, c = statistics.median(got[k][0]), statistics.median(got[k][1])
    print("%-6s %-22s %9.1f %9.1f %9.1f %9.1f %7.2f %7.2f" % (n, k, w, c, statistics.mean(got[k][0]),
          statistics.mean(got[k][1]), w / pw, c / pc))
PY2
done
for n in "${split_counts[@]}"; do
  python3 "$(dirname "$0")/make_text_pages.py" "$work/doc$n.pdf" "$n"
  python3 - "$work" "$n" "$runs" "$cli" <<'PY3'
import os, statistics, subprocess, sys, time, glob, shutil
work, n, runs, cli = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
doc = f"{work}/doc{n}.pdf"
cmds = {
    "pellucora-cli pdf split": ([cli, "pdf", "split", doc, "--every", "1", "-o", f"{work}/ours", "-q"], f"{work}/ours"),
    "qpdf --split-pages": (["qpdf", "--split-pages", doc, f"{work}/theirs/p-%d.pdf"], f"{work}/theirs"),
}
def once(argv, folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    start = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{argv[0]} failed")
    return wall * 1e3, (ru.ru_utime + ru.ru_stime) * 1e3, ru.ru_nvcsw + ru.ru_nivcsw
got = {k: ([], [], []) for k in cmds}
names = list(cmds)
for i in range(3 + runs):
    for k in (names if i % 2 == 0 else names[::-1]):
        r = once(*cmds[k])
        if i >= 3:
            for j in range(3):
                got[k][j].append(r[j])
parts = glob.glob(f"{work}/ours/*/*.pdf")
if len(parts) != int(n) or subprocess.run(["qpdf", "--check", parts[0]], capture_output=True).returncode != 0:
    sys.exit(f"the split of {n} pages is not {n} sound PDFs")
peer = got["qpdf --split-pages"]
pw, pc = statistics.median(peer[0]), statistics.median(peer[1])
for k in names:
    w, c, sw = (statistics.median(v) for v in got[k])
    print("%-6s %-22s %9.1f %9.1f %9.1f %9.1f %7.2f %7.2f  %d switches" % (n + "p", k, w, c, statistics.mean(got[k][0]),
          statistics.mean(got[k][1]), w / pw, c / pc, sw))
PY3
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
