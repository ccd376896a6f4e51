#!/bin/sh
# Peak memory of a workbook laid out as PDF as its rows grow, at 1x, 4x and 16x ROWS rows:
#  - csv: ROWS x 5 cells of about 250 characters each;
#  - xlsx: ROWS rows of a number and a shared string of 50 to 700 words (about 3 KB), the kind of
#    workbook of long strings that makes hundreds of pages per thousand rows. It is converted named
#    .xlsm, which the program's own reader takes: as .xlsx it goes to LibreOffice when that is
#    installed (add LIBREOFFICE=1 to time that route as well, a few minutes at 16x).
# Each is converted with `pellucora-cli convert --to pdf`. A large workbook is read twice from its
# file (its columns measured, then its rows laid out as they come) and its pages written as they
# are made, so the peak should stay near flat while the pages grow 16-fold; what an XLSX still
# holds whole is its shared-strings table. Prints pages, wall, CPU and peak RSS.
# Usage: bench/sheets/pdf-memory.sh [build-folder] [rows]
set -eu
bash "$(dirname "$0")/../../scripts/setup.sh" bench >/dev/null
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common.sh"
build=$(cd "${1:-$root/build}" && pwd)
rows=${2:-1000}
cli=$(bench_program "${PELLUCORA_CLI:-$build}")
bench_needs pdfinfo python3
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-sheet-pdf-memory.XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" LOCALAPPDATA="$work/data" XDG_CONFIG_HOME="$work/data"

make_csv() {  # rows file
  awk -v n="$1" 'BEGIN {
    srand(3);
    split("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu", w, " ");
    for (i = 0; i < n; i++) {
      line = "";
      for (c = 0; c < 5; c++) {
        cell = "";
        for (k = 0; k < 40; k++) cell = cell (k ? " " : "") w[int(rand() * 12) + 1];
        line = line (c ? "," : "") cell;
      }
      print line;
    }
  }' >"$2"
}

make_xlsx() {  # rows file
  python3 - "$1" "$2" <<'PY'
import random, sys, zipfile
n, out = int(sys.argv[1]), sys.argv[2]
random.seed(3)
words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu".split()
ns = 'xmlns="http://schemas.openxmlformats.org/'
rel = ns + 'package/2006/relationships"'
office = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
head = '<?xml version="1.0" encoding="UTF-8"?>'
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml", head + "<Types " + ns + 'package/2006/content-types">'
               '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
               '<Default Extension="xml" ContentType="application/xml"/>'
               '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.'
               'spreadsheetml.sheet.main+xml"/></Types>')
    z.writestr("_rels/.rels", head + "<Relationships " + rel + '><Relationship Id="rId1" Type="' + office +
               'officeDocument" Target="xl/workbook.xml"/></Relationships>')
    z.writestr("xl/workbook.xml", head + "<workbook " + ns + 'spreadsheetml/2006/main" xmlns:r="' +
               office[:-1] + '"><sheets><sheet name="Strings" sheetId="1" r:id="rId1"/></sheets></workbook>')
    z.writestr("xl/_rels/workbook.xml.rels", head + "<Relationships " + rel + '><Relationship Id="rId1" Type="' +
               office + 'worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="' + office +
               'sharedStrings" Target="sharedStrings.xml"/></Relationships>')
    with z.open("xl/sharedStrings.xml", "w") as f:
        f.write((head + "<sst " + ns + 'spreadsheetml/2006/main">').encode())
        for i in range(n):
            f.write(("<si><t>%s</t></si>" % " ".join(random.choice(words) for _ in range(random.randint(50, 700)))).encode())
        f.write(b"</sst>")
    with z.open("xl/worksheets/sheet1.xml", "w") as f:
        f.write((head + "<worksheet " + ns + 'spreadsheetml/2006/main"><sheetData>').encode())
        for i in range(n):
            f.write(('<row r="%d"><c r="A%d"><v>%d</v></c><c r="B%d" t="s"><v>%d</v></c></row>' %
                     (i + 1, i + 1, i + 1, i + 1, i)).encode())
        f.write(b"</sheetData></worksheet>")
PY
}

kinds="csv xlsm"
[ "${LIBREOFFICE:-0}" = 1 ] && kinds="$kinds xlsx"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-5s %-6s %8s %10s %8s %8s %8s %12s\n' kind scale rows "file MiB" pages wall "cpu s" "peak MiB"
for kind in $kinds; do
  for scale in 1 4 16; do
    n=$((rows * scale))
    in="$work/rows$scale.$kind"
    case $kind in
      csv) make_csv "$n" "$in" ;;
      xlsm) make_xlsx "$n" "$in" ;;
      xlsx) cp "$work/rows$scale.xlsm" "$in" ;;
    esac
    rm -f "$work/rows$scale.pdf"
    /usr/bin/time -v -o "$work/time.txt" "$cli" convert "$in" --to pdf -o "$work" >/dev/null 2>&1 ||
      echo "pellucora-cli failed on $kind at ${scale}x"
    pages=$(pdfinfo "$work/rows$scale.pdf" 2>/dev/null | sed -n 's/^Pages: *//p')
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
    size=$(du -m "$in" | cut -f1)
    printf '%-5s %-6s %8d %10s %8s %8s %8s %12d\n' "$kind" "${scale}x" "$n" "$size" "${pages:--}" "$wall" \
      "$(bench_cpu "$work/time.txt")" $((rss / 1024))
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
