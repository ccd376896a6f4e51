"""Runs each command of a row alternately with the others, so that a change in the
machine's load hits them all, and prints medians (means beside) of wall and CPU time,
the CPU of the process and its threads, as ratios to the peer's."""
import os
import shutil
import statistics
import subprocess
import sys
import time


def once(argv, fresh):
    """Wall ms, CPU ms and context switches of one run; `fresh` is emptied first."""
    shutil.rmtree(fresh, ignore_errors=True)
    os.makedirs(fresh, exist_ok=True)
    start = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{argv[0]} failed")
    return wall * 1e3, (ru.ru_utime + ru.ru_stime) * 1e3, ru.ru_nvcsw + ru.ru_nivcsw


def run_rows(label, cmds, peer, runs, switches=False):
    """`cmds`: name -> (argv, folder emptied before each run). Three runs each warm up."""
    got = {k: ([], [], []) for k in cmds}
    names = list(cmds)
    for i in range(3 + runs):
        for k in names if i % 2 == 0 else names[::-1]:
            r = once(*cmds[k])
            if i >= 3:
                for j in range(3):
                    got[k][j].append(r[j])
    pw, pc = statistics.median(got[peer][0]), statistics.median(got[peer][1])
    for k in names:
        w, c, sw = (statistics.median(v) for v in got[k])
        tail = "  %d switches" % sw if switches else ""
        print("%-6s %-22s %9.1f %9.1f %9.1f %9.1f %7.2f %7.2f%s" % (label, k, w, c, statistics.mean(got[k][0]),
              statistics.mean(got[k][1]), w / pw, c / pc, tail))
