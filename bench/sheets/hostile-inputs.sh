#!/bin/sh
# Hostile workbooks whose cost once grew with the square of their size, each converted to CSV
# by the program with wall time, CPU time and peak memory (GNU time -v):
#  - an XLSX whose worksheet holds one attribute of 75, 150 and 300 MB (the streamed XML reader
#    looked at the whole attribute again for each piece of the part it read);
#  - an XLSX of 400 sheet entries naming one 100 MB worksheet part (about 100 KB on disk);
#  - XLS files of 2 and 4 MB whose 2,000 and 4,000 sheets all point at one big sheet's records.
# The last two are refused at once; the first is read in time that grows with its size.
# Usage: bench/sheets/hostile-inputs.sh [build-folder] [sizes in MB, default "75 150 300"]
# BEFORE=other/pellucora-cli runs another build on the same files beside this one (TIMEOUT seconds
# each, default 600).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common.sh"
build=${1:-$root/build-bench}
sizes=${2:-75 150 300}
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-hostile-sheets.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target pellucora-cli >/dev/null
cli=$build/apps/pellucora-cli/pellucora-cli
export XDG_DATA_HOME="$work/data" LOCALAPPDATA="$work/data" XDG_CONFIG_HOME="$work/data"

measure() {
  name=$1
  shift
  status=0
  /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt" 2>&1 || status=$?
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  printf '%-52s wall %-9s cpu %6s s  peak RSS %5d MiB  exit %d\n' "$name" "$wall" "$(bench_cpu "$work/time.txt")" \
    $((rss / 1024)) "$status"
  [ "$status" -eq 0 ] || tail -n 2 "$work/out.txt" | sed 's/^/    /'
}

python3 - "$work" $sizes <<'PY'
import struct, sys, zipfile
work, sizes = sys.argv[1], [int(s) for s in sys.argv[2:]]
workbook = ('<workbook xmlns:r="r"><sheets>{}</sheets></workbook>')
def xlsx(path, sheets, parts):
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('xl/workbook.xml', workbook.format(''.join(
            f'<sheet name="S{i}" sheetId="{i + 1}" r:id="rId{i}"/>' for i, _ in enumerate(sheets))))
        z.writestr('xl/_rels/workbook.xml.rels', '<Relationships>' + ''.join(
            f'<Relationship Id="rId{i}" Type="http://x/worksheet" Target="{t}"/>' for i, t in enumerate(sheets))
            + '</Relationships>')
        for name, data in parts:
            z.writestr(name, data)
for mb in sizes:
    value = 'a' * (mb << 20)
    xlsx(f'{work}/attribute-{mb}mb.xlsx', ['worksheets/sheet1.xml'],
         [('xl/worksheets/sheet1.xml', f'<worksheet><sheetData><row><c r="A1" x="{value}"><v>1</v></c></row>'
                                       '</sheetData></worksheet>')])
rows = ''.join(f'<row r="{r}"><c r="A{r}"><v>{r}</v></c></row>' for r in range(1, 2))
big = '<worksheet><sheetData>' + rows + '</sheetData>' + ' ' * (100 << 20) + '</worksheet>'
xlsx(f'{work}/shared-part.xlsx', ['worksheets/sheet1.xml'] * 400, [('xl/worksheets/sheet1.xml', big)])

# XLS: one sheet of NUMBER records, and N sheet entries that all point at it.
def rec(t, d): return struct.pack('<HH', t, len(d)) + d
def cfb(stream):
    # A compound file of 512-byte sectors: header, sector tables, directory, the stream.
    n = (len(stream) + 511) // 512
    stream = stream.ljust(n * 512, b'\0')
    per = 128
    fat_sectors = 1
    while (fat_sectors + 1 + n + per - 1) // per > fat_sectors:
        fat_sectors += 1
    assert fat_sectors <= 109
    fat = [0xFFFFFFFD] * fat_sectors + [0xFFFFFFFE]
    first = fat_sectors + 1
    fat += [first + i + 1 if i + 1 < n else 0xFFFFFFFE for i in range(n)]
    fat += [0xFFFFFFFF] * (fat_sectors * per - len(fat))
    def entry(name, kind, child, start, size):
        raw = name.encode('utf-16-le')
        return (raw.ljust(64, b'\0') + struct.pack('<HBB', len(raw) + 2, kind, 1) +
                struct.pack('<III', 0xFFFFFFFF, 0xFFFFFFFF, child) + b'\0' * 36 + struct.pack('<III', start, size, 0))
    directory = (entry('Root Entry', 5, 1, 0xFFFFFFFE, 0) + entry('Workbook', 2, 0xFFFFFFFF, first, len(stream))).ljust(512, b'\0')
    header = bytearray(512)
    header[0:8] = b'\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1'
    struct.pack_into('<HHHHH', header, 0x18, 0x3E, 3, 0xFFFE, 9, 6)
    struct.pack_into('<IIIIIII', header, 0x2C, fat_sectors, fat_sectors, 0, 0, 4096, 0xFFFFFFFE, 0)
    struct.pack_into('<II', header, 0x40, 0, 0xFFFFFFFE)
    difat = list(range(fat_sectors)) + [0xFFFFFFFF] * (109 - fat_sectors)
    struct.pack_into('<109I', header, 0x4C, *difat)
    return bytes(header) + struct.pack(f'<{len(fat)}I', *fat) + directory + stream
def xls(path, mb, sheets):
    bof = lambda kind: rec(0x0809, struct.pack('<HHHHII', 0x0600, kind, 0, 0, 0, 0))
    # One cell, then records no reader keeps (their type names nothing), so only the walk costs.
    cells = rec(0x0203, struct.pack('<HHHd', 0, 0, 0, 1.0)) + rec(0x0001, b'\0' * 96) * ((mb << 20) // 100)
    names = [f'S{i}'.encode() for i in range(sheets)]
    globals_size = len(bof(5)) + sum(4 + 8 + len(n) for n in names) + 4
    out = bof(5) + b''.join(rec(0x0085, struct.pack('<IBBBB', globals_size, 0, 0, len(n), 0) + n) for n in names)
    out += rec(0x000A, b'') + bof(0x10) + cells + rec(0x000A, b'')
    open(path, 'wb').write(cfb(out))
for mb in (2, 4):
    xls(f'{work}/shared-stream-{mb}mb.xls', mb, 1000 * mb)
PY

# both NAME FILE: the file to CSV by this build, and by the BEFORE build when given.
both() {
  measure "$1" "$cli" convert "$2" --to csv -o "$work/out"
  [ -z "${BEFORE:-}" ] || measure "  before: $1" timeout -k 10 "${TIMEOUT:-600}" "$BEFORE" convert "$2" --to csv -o "$work/before"
}

for mb in $sizes; do
  both "XLSX, one attribute of $mb MB -> CSV" "$work/attribute-${mb}mb.xlsx"
done
ls -l "$work/shared-part.xlsx" | awk '{ printf "shared-part.xlsx is %d KB\n", $5 / 1024 }'
both "XLSX, 400 sheets naming one 100 MB part -> CSV" "$work/shared-part.xlsx"
for mb in 2 4; do
  both "XLS of $mb MB, many sheets on one sheet's records -> CSV" "$work/shared-stream-${mb}mb.xls"
done
