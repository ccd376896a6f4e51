#!/bin/sh
# Text marks cost what their picture can show, not what their text holds: one
# text mark on a 640x480 picture (`pellucora-cli image annotate`) and the same
# text as a document converted to PDF, at 1x, 4x and 16x the text:
#   hebrew    64 Ki / 256 Ki / 1 Mi Hebrew characters on one line
#   mixed     64 KB / 256 KB / 1 MB of one line mixing Latin, Arabic, Devanagari, Thai, Chinese
#   combining 12.5 k / 50 k / 200 k combining marks on one letter
#   lines     4 Ki / 16 Ki / 64 Ki short lines of Hebrew
#   isolates  64 Ki / 256 Ki / 1 Mi characters on one line of Hebrew and Latin words, most of them
#             in bidirectional isolates (U+2066 ... U+2069) nested two deep
# Prints wall time, CPU time and peak memory of each run (GNU time).
# Usage: bench/text-marks/run-bench.sh [build-folder]
set -eu
bash "$(dirname "$0")/../../scripts/setup.sh" bench >/dev/null
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-text-marks.XXXXXX")
trap 'rm -rf "$work"' EXIT

# PELLUCORA_CLI names a program already built; otherwise it is built here.
. "$root/bench/common.sh"
cli=$(bench_program "${PELLUCORA_CLI:-$build}")

ffmpeg -v error -f lavfi -i color=c=gray:s=640x480 -frames:v 1 -y "$work/base.png"
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
def write(name, text):
    json.dump({"marks": [{"shape": "text", "at": [10, 10], "text": text, "size": 24, "color": "#000000"}]},
              open(f"{work}/{name}.json", "w"), ensure_ascii=False)
    open(f"{work}/{name}.txt", "w").write(text + "\n")
hebrew = "שלום עולם מה שלומך "
mixed = "Hello مرحبا नमस्ते สวัสดี 你好 "
for k, scale in (("1x", 1), ("4x", 4), ("16x", 16)):
    n = 65536 * scale
    write(f"hebrew-{k}", (hebrew * (n // len(hebrew) + 1))[:n])
    b = mixed.encode()
    text = (mixed * (n // len(b) + 1)).encode()[: n].decode(errors="ignore")
    write(f"mixed-{k}", text)
    write(f"combining-{k}", "a" + "\u0301" * (12500 * scale))
    write(f"lines-{k}", "\n".join(["שלום עולם 42"] * (4096 * scale)))
    unit = "שלום \u2067abc \u2066עולם\u2069 def\u2069 "
    write(f"isolates-{k}", (unit * (n // len(unit) + 1))[:n])
PY

printf '%-14s %9s %9s %9s %9s %9s %9s\n' case "mark s" "mark CPU" "mark MB" "pdf s" "pdf CPU" "pdf MB"
for kind in hebrew mixed combining lines isolates; do
  for k in 1x 4x 16x; do
    name=$kind-$k
    mkdir -p "$work/out-$name"
    /usr/bin/time -o "$work/mark.time" -f '%e %U %S %M' "$cli" image annotate "$work/base.png" \
      --params "$work/$name.json" -o "$work/out-$name" >/dev/null 2>&1 || true
    /usr/bin/time -o "$work/pdf.time" -f '%e %U %S %M' "$cli" convert "$work/$name.txt" --to pdf \
      -o "$work/out-$name" >/dev/null 2>&1 || true
    mark=$(tail -1 "$work/mark.time")
    pdf=$(tail -1 "$work/pdf.time")
    set -- $mark $pdf
    printf '%-14s %9s %9.2f %9s %9s %9.2f %9s\n' "$name" "$1" "$(echo "$2 + $3" | bc)" "$(($4 / 1024))" \
      "$5" "$(echo "$6 + $7" | bc)" "$(($8 / 1024))"
  done
done
