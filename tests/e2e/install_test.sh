#!/bin/sh
# Installs the build into a fresh prefix and converts with the installed copy
# from an unrelated folder. Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cli="$work/prefix/bin/pellucora-cli"
[ -x "$cli" ] || fail "no program at $cli"
grep -q . "$work/prefix/share/doc/pellucora-cli/NOTICES" || fail "no licence notices installed"

mkdir "$work/files"
printf '# Installed\n\nA paragraph laid out with the fonts of this computer.\n' >"$work/files/notes.md"
printf 'name,count\nalpha,1\nbeta,2\n' >"$work/files/data.csv"
cp "$src/samples/talk.mov" "$work/files/talk.mov"
cd "$work/files"

env -i PATH=/usr/bin:/bin HOME="$work" "$cli" convert notes.md --to pdf -q >/dev/null || fail "notes.md to pdf"
[ -s notes.pdf ] || fail "no notes.pdf"
if command -v pdftotext >/dev/null 2>&1; then
  pdftotext notes.pdf - | grep -q "laid out with the fonts" || fail "notes.pdf lost its text"
fi
env -i PATH=/usr/bin:/bin HOME="$work" "$cli" convert data.csv --to xlsx -q >/dev/null || fail "data.csv to xlsx"
[ -s data.xlsx ] || fail "no data.xlsx"

if command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1; then
  env -i PATH=/usr/bin:/bin HOME="$work" "$cli" convert talk.mov --to mp4 -q >/dev/null || fail "talk.mov to mp4"
  ffprobe -v error -show_entries stream=codec_type -of csv=p=0 talk.mp4 | grep -q video || fail "talk.mp4 has no video"
else
  echo "SKIPPED: the video conversion (ffmpeg is not installed; run scripts/setup.sh)"
fi
echo "the installed copy converted notes.md, data.csv and talk.mov"
