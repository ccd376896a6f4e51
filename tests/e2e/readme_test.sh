#!/bin/sh
# Runs every command of the README's "Using it" block, as written, on ordinary
# files made here, and fails on the first that does not end with exit code 0.
# Usage: readme_test.sh CLI SOURCE_DIR
set -eu
cli=$1
src=$2
for t in ffmpeg ffprobe; do
  command -v "$t" >/dev/null 2>&1 || { echo "SKIPPED: $t is not installed (run scripts/setup.sh)"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/files"
ln -s "$cli" "$work/bin/pellucora-cli"
cd "$work/files"
PATH="$work/bin:$PATH"
export PATH HOME="$work"

# The files the examples name.
ff() { ffmpeg -v error -nostdin "$@"; }
cp "$src/samples/talk.mov" talk.mov
cp talk.mov b.mov
mkdir -p shots/day1 shots/day2/more photos
ff -f lavfi -i testsrc2=size=64x48 -frames:v 1 shots/day1/a.png
ff -f lavfi -i testsrc2=size=64x48 -frames:v 1 shots/day2/more/b.png
ff -f lavfi -i testsrc2=size=64x48 -frames:v 1 -q:v 3 photo.jpg
cp photo.jpg photos/p1.jpg
ff -f lavfi -i testsrc2=size=96x64:rate=10 -f lavfi -i sine=f=440 -t 12 -c:v libx264 -pix_fmt yuv420p -c:a aac clip.mp4
ff -f lavfi -i testsrc2=size=96x64:rate=10 -f lavfi -i sine=f=330 -t 2 -c:v libx264 -pix_fmt yuv420p -c:a aac a.mp4
ff -f lavfi -i testsrc2=size=96x64:rate=10 -f lavfi -i sine=f=550 -t 2 -c:v mpeg4 -c:a aac c.mkv
ff -f lavfi -i sine=f=440 -t 3 talk.wav
{
  echo "# Notes"
  i=1
  while [ $i -le 150 ]; do echo; echo "Paragraph $i of the notes, long enough to take a line of its own on the page."; i=$((i + 1)); done
} >notes.md
echo "A few words to pack." >notes.txt
printf 'name,count\nalpha,1\nbeta,2\n' >data.csv
pellucora-cli convert notes.md --to pdf -q >/dev/null
cp notes.pdf report.pdf; cp notes.pdf doc.pdf; cp notes.pdf a.pdf; mv notes.pdf b.pdf
for f in docx odt rtf; do pellucora-cli convert notes.md --to $f -q >/dev/null; done
mv notes.docx a.docx; mv notes.odt b.odt; cp notes.rtf memo.rtf; mv notes.rtf c.rtf
pellucora-cli convert data.csv --to xlsx -q >/dev/null
pellucora-cli convert data.csv --to ods -q >/dev/null
cp "$src/tests/fixtures/sheets/book.xls" old.xls
tar czf bundle.tar.gz notes.txt photo.jpg
[ "$(pellucora-cli convert 'shots/**/*.png' --to jpg -o probe/ -q | wc -l)" -eq 2 ] ||
  { echo "FAILED: the fixture set is not what the examples expect" >&2; exit 1; }
rm -rf probe

# The examples, in the README's order.
n=0
sed -n '/^## Using it/,/^```$/p' "$src/README.md" | grep '^pellucora-cli ' | sed 's/  *#.*$//' |
  sed 's/ ; /\n/g' >"$work/examples"
while IFS= read -r cmd; do
  n=$((n + 1))
  input=/dev/null
  # The server is spoken to as a client would: a handshake, then the list of tools.
  case "$cmd" in "pellucora-cli mcp"*) input="$work/mcp-in" ;; esac
  printf '%s\n' \
    '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"readme","version":"1"}}}' \
    '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
    '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' >"$work/mcp-in"
  if ! sh -c "$cmd" >"$work/out" 2>"$work/err" <"$input"; then
    echo "FAILED: README example: $cmd" >&2
    cat "$work/err" >&2
    exit 1
  fi
  if [ "$input" != /dev/null ] && ! grep -q '"list_operations"' "$work/out"; then
    echo "FAILED: README example: $cmd listed no tools" >&2
    exit 1
  fi
done <"$work/examples"
[ "$n" -ge 20 ] || { echo "FAILED: only $n README examples were found" >&2; exit 1; }
echo "$n README examples ran"
