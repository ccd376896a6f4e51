#!/bin/sh
# Time and peak memory of `pellucora-cli strip` and of a one-field edit
# (`metadata --remove file/Author`) on a PNG holding many small text chunks,
# at 1x, 4x and 16x (default 1.5625, 6.25 and 25 MB of chunks), beside
# `exiftool -all=` on a copy. Each row also says whether the output is right:
# strip leaves no text chunk, the edit keeps every chunk but the one removed.
# Usage: bench/metadata/strip-text-chunks.sh [build-folder or program] [base MB]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
target=${1:-$root/build}
base=${2:-1.5625}
. "$root/bench/common.sh"
bench_start "$target" text-chunks python3

# The text chunks of a PNG.
cat > "$work/count.py" <<'END'
import struct, sys
d = open(sys.argv[1], 'rb').read()
p, n = 8, 0
while p + 8 <= len(d):
    (l,) = struct.unpack('>I', d[p:p + 4])
    n += d[p + 4:p + 8] in (b'tEXt', b'zTXt', b'iTXt')
    p += 12 + l
print(n)
END
cat > "$work/make.py" <<'END'
import struct, sys, zlib
path, base, scale = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
text = chunk(b'tEXt', b'Comment\x00' + b'x' * 16)
head = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 16, 16, 8, 2, 0, 0, 0))
head += chunk(b'tEXt', b'Author\x00someone')
head += chunk(b'IDAT', zlib.compress(b'\x00' + b'\x00' * 48 * 16))
n = int(base * scale * 1e6) // len(text)
with open(path, 'wb') as f:
    f.write(head + text * n + chunk(b'tEXt', b'IMPORTANT-NOTE\x00keep') + chunk(b'IEND', b''))
print(n + 2)
END

printf '%-28s %7s %9s %9s %9s  %s\n' run 'MB in' seconds 'CPU s' 'peak MB' output
# One timed run: its name, what its output should hold (text chunks), its output file, the command.
row() {
  name=$1 want=$2 out=$3
  shift 3
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" > "$work/log" 2>&1 || true
  got=$(python3 "$work/count.py" "$(ls -t $out 2>/dev/null | head -n 1)" 2>/dev/null || echo none)
  if [ "$want" = any ]; then verdict="$got text chunks"
  elif [ "$got" = "$want" ]; then verdict="right ($got text chunks)"
  else verdict="WRONG: $got text chunks, not $want"; fi
  set -- $(tail -n 1 "$work/time")
  printf '%-28s %7s %9.2f %9.2f %9.1f  %s\n' "$name" "$mb" "$1" "$(awk "BEGIN {print $2 + $3}")" \
    "$(awk "BEGIN {print $4 / 1024}")" "$verdict"
}

for scale in 1 4 16; do
  total=$(python3 "$work/make.py" "$work/in.png" "$base" "$scale")
  mb=$(du -m --apparent-size "$work/in.png" | cut -f1)
  rm -rf "$work/o" && mkdir "$work/o"
  row "strip x$scale" 0 "$work/o/*" "$cli" strip "$work/in.png" -o "$work/o"
  rm -rf "$work/o" && mkdir "$work/o"
  row "metadata --remove x$scale" $((total - 1)) "$work/o/*" \
    "$cli" metadata "$work/in.png" --remove file/Author -o "$work/o"
  if command -v exiftool >/dev/null; then
    rm -rf "$work/o" && mkdir "$work/o" && cp "$work/in.png" "$work/o/copy.png"
    row "exiftool -all= x$scale" any "$work/o/copy.png" exiftool -q -all= -overwrite_original "$work/o/copy.png"
  fi
done
