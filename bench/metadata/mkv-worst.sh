#!/bin/sh
# Matroska tags in their worst layouts, each read (`inspect --json`), edited
# (`metadata --set file/title=…`) and stopped by Ctrl+C 0.2 s into an edit,
# with mkvinfo's reading beside it: SimpleTags nested 8/16/24/40 deep, each
# with a language and the default flag (FFmpeg lists 2^(depth+1) − 2 names);
# 10,000 and 40,000 Tag elements of a name FFmpeg renames (PART_NUMBER); a
# file with chapters, an attachment and 40,000 tags (FFmpeg's to read; refused
# past 10,000 tags before it starts). CPU is user + system of the process.
# Usage: bench/metadata/mkv-worst.sh [build-folder or program]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common.sh"
bench_start "${1:-$root/build}" mkv-worst python3 ffmpeg
echo "load: $(uptime | sed 's/.*load average: //'); $cli"
python3 - "$cli" "$work" <<'PY'
import json, os, resource, signal, struct, subprocess, sys, time
cli, work = sys.argv[1], sys.argv[2]

def el(i, body):
    ident = i.to_bytes((i.bit_length() + 7) // 8, 'big')
    return ident + b'\x01' + len(body).to_bytes(7, 'big') + body

def uel(i, v):
    return el(i, v.to_bytes(max(1, (v.bit_length() + 7) // 8), 'big'))

def simple(name, value, more=b''):
    return el(0x67C8, el(0x45A3, name) + el(0x4487, value) + more)

def with_level1(extra):
    # A Matroska sound file with `extra` level-1 elements before its one cluster.
    info = el(0x1549A966, uel(0x2AD7B1, 1000000) + el(0x7BA9, b'Old') + el(0x4D80, b'bench') +
              el(0x5741, b'bench') + el(0x4489, struct.pack('>f', 20.0)))
    audio = el(0xE1, el(0xB5, struct.pack('>f', 8000.0)) + uel(0x9F, 1) + uel(0x6264, 16))
    tracks = el(0x1654AE6B, el(0xAE, uel(0xD7, 1) + uel(0x73C5, 7) + uel(0x83, 2) +
                                     el(0x86, b'A_PCM/INT/LIT') + audio))
    cluster = el(0x1F43B675, uel(0xE7, 0) + el(0xA3, b'\x81\x00\x00\x80' + b'\0' * 320))
    return el(0x1A45DFA3, el(0x4282, b'matroska')) + el(0x18538067, info + tracks + extra + cluster)

def nested(depth):
    inner = b''
    for k in range(depth, 0, -1):
        inner = simple(b'L%d' % k, b'v', el(0x447A, b'eng') + uel(0x4484, 1) + inner)
    return el(0x1254C367, el(0x7373, el(0x63C0, b'') + inner))

def parts(n):
    return el(0x1254C367, b''.join(
        el(0x7373, el(0x63C0, uel(0x68CA, 30)) + simple(b'PART_NUMBER', b'%d' % i)) for i in range(n)))

chapters = el(0x1043A770, el(0x45B9, el(0xB6, uel(0x73C4, 1) + uel(0x91, 0) + el(0x80, el(0x85, b'One')))))
attachment = el(0x1941A469, el(0x61A7, el(0x466E, b'a.txt') + el(0x4660, b'text/plain') + uel(0x46AE, 1) +
                                        el(0x465C, b'a' * 1000)))
many = el(0x1254C367, el(0x7373, el(0x63C0, b'') + b''.join(simple(b'KEY%d' % i, b'v') for i in range(40000))))
files = [(f'nested-{d}', nested(d)) for d in (8, 16, 24, 40)]
files += [('tags-10k', parts(10000)), ('tags-40k', parts(40000)), ('chapters-40k', chapters + attachment + many)]

def timed(argv, stop_after=None):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    heard = ''
    if stop_after is not None:
        try:
            p.wait(stop_after)
            heard = 'done first'
        except subprocess.TimeoutExpired:
            p.send_signal(signal.SIGINT)
            sent = time.monotonic()
            p.wait()
            heard = f'{time.monotonic() - sent:.2f} s'
    out, err = p.communicate()
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    return out, err, wall, cpu, heard, p.returncode

print(f"{'file':14} {'bytes':>9} {'inspect CPU':>12} {'listed':>28} {'edit CPU':>9} {'edit':>6} "
      f"{'stop heard':>11} {'mkvinfo CPU':>12}")
for name, extra in files:
    path = f'{work}/{name}.mkv'
    open(path, 'wb').write(with_level1(extra))
    out, err, wall, cpu, _, _ = timed([cli, 'inspect', '--json', path])
    try:
        f = json.loads(out)['files'][0]
        listed = f.get('error') or f['fields'][-1]['value']
    except Exception:
        listed = err.decode(errors='replace').strip()[:60]
    listed = listed[:28]
    _, _, _, edit_cpu, _, code = timed([cli, 'metadata', path, '--set', 'file/title=New'])
    for leftover in os.listdir(work):
        if leftover.startswith(name) and leftover != f'{name}.mkv':
            os.remove(f'{work}/{leftover}')
    _, _, _, _, heard, _ = timed([cli, 'metadata', path, '--set', 'file/title=New'], stop_after=0.2)
    for leftover in os.listdir(work):
        if leftover.startswith(name) and leftover != f'{name}.mkv':
            os.remove(f'{work}/{leftover}')
    mkvinfo = '-'
    if subprocess.run(['sh', '-c', 'command -v mkvinfo'], capture_output=True).returncode == 0:
        _, _, _, m, _, _ = timed(['mkvinfo', path])
        mkvinfo = f'{m:.2f}'
    print(f'{name:14} {os.path.getsize(path):>9} {cpu:>12.2f} {listed:>28} {edit_cpu:>9.2f} {code:>6} {heard:>11} '
          f'{mkvinfo:>12}')
PY
