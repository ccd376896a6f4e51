#!/bin/sh
# Converts every picture in a folder to every picture format the program offers
# for it (`ops FILE --json`) and judges each result against ImageMagick's
# reading of the input, shown upright (-auto-orient, first frame): the size, the
# pixels (PSNR, each side flattened on white) and whether transparency is
# kept. A PDF is judged by the picture it holds (pdfimages). Prints each wrong result with its
# reason, then right / wrong / refused per target format. Fetches nothing.
# Usage: bench/pictures/judge.sh [build-folder or pellucora-cli] [folder]
#   Without a folder it judges a small generated set (alpha, 16 bits, EXIF
#   orientation, grey, palette, animation, and AVIFs as av1-avif's test files
#   are made: clean apertures of odd size and offset on 4:2:0 and 4:2:2, two
#   `ipma` boxes, colour matrices 10, 11, 13 and 14, which ImageMagick reads
#   through libheif). Pass av1-avif's testFiles/Link-U and testFiles/Microsoft
#   as the folder to judge the real ones (kimono.crop.avif, Chimera_*).
#   Then a profile check: a wide-gamut (Adobe RGB, Ghostscript's a98.icc) JPEG
#   keeps its profile byte for byte in JPEG, PNG, WebP, TIFF and AVIF, and its
#   GIF and BMP pixels are ImageMagick's conversion of it into sRGB.
#   PSNR_MIN (default 30 dB) sets the bar for lossless targets; lossy ones
#   (JPEG, WebP and AVIF at quality 90) are judged at PSNR_MIN - 5, GIF and ICO
#   (a palette, an icon fitted into 256x256) at PSNR_MIN - 8. A misread
#   picture (turned, mirrored, black, colours swapped) scores far below.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/common.sh"
bench_needs convert identify compare jq pdfimages
cli=$(bench_program "${1:-$root/build}")
psnr_min=${PSNR_MIN:-30}
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-picture-judge.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ $# -ge 2 ]; then
  folder=$2
else
  folder=$work/set
  mkdir -p "$folder"
  # Halves of two colours and a gradient, so a turn, a mirror or a lost channel shows.
  base="-size 96x64 gradient:red-blue ( -size 48x64 xc:lime ) -gravity east -composite"
  convert $base "$folder/plain.png"
  convert $base -alpha set -channel A -fx 'i<48?1:0.3' +channel "$folder/alpha.png"
  convert $base -depth 16 "$folder/deep16.png"
  convert $base -quality 92 "$folder/photo.jpg"
  convert $base -orient RightTop -quality 92 "$folder/turned.jpg"
  convert $base -colorspace gray "$folder/grey.png"
  convert $base -colors 16 "$folder/palette.gif"
  convert $base -compress lzw "$folder/scan.tiff"
  convert $base "$folder/old.bmp"
  convert $base -quality 90 "$folder/web.webp"
  convert -delay 20 $base -delay 40 -size 96x64 xc:navy -loop 0 "$folder/moving.gif"
  if command -v avifenc >/dev/null && command -v python3 >/dev/null; then
    # Smooth in both directions: libavif and libheif place subsampled chroma
    # differently, which a hard colour edge would turn into a score of its own.
    smooth="-size 96x64 gradient:red-blue ( -size 64x96 gradient:lime-black -rotate -90 ) -compose screen -composite"
    convert $smooth "$work/avif-src.png"
    convert $smooth -alpha set -channel A -fx 'i<48?1:0.3' +channel "$work/avif-alpha.png"
    for yuv in 420 422; do
      avifenc -s 10 -y $yuv --crop 8,4,40,32 "$work/avif-src.png" "$work/even-$yuv.avif" >/dev/null
    done
    avifenc -s 10 "$work/avif-alpha.png" "$work/two-items.avif" >/dev/null
    avifenc -s 10 --cicp 1/13/6 "$work/avif-src.png" "$work/matrix.avif" >/dev/null
    # The boxes rewritten as other writers store them (avifenc refuses to write them).
    python3 - "$work" "$folder" <<'PY'
import struct, sys
work, folder = sys.argv[1], sys.argv[2]
def boxes(b, start, end):
    out, at = {}, start
    while at + 8 <= end:
        n, t = struct.unpack(">I4s", b[at:at + 8])
        out[t] = at
        at += n
    return out
def clap(b, values):
    b = bytearray(b)
    at = b.find(b"clap")
    b[at + 4:at + 36] = struct.pack(">IIIIiIiI", *values)
    return bytes(b)
def matrix(b, m):
    b = bytearray(b)
    at = b.find(b"colrnclx")
    b[at + 12:at + 14] = struct.pack(">H", m)
    return bytes(b)
def two_ipma(b):
    b = bytearray(b)
    meta = boxes(b, 0, len(b))[b"meta"]
    inner = boxes(b, meta + 12, meta + struct.unpack(">I", b[meta:meta + 4])[0])
    iprp, iloc = inner[b"iprp"], inner[b"iloc"]
    ipma = boxes(b, iprp + 8, iprp + struct.unpack(">I", b[iprp:iprp + 4])[0])[b"ipma"]
    end = ipma + struct.unpack(">I", b[ipma:ipma + 4])[0]
    first = ipma + 16
    first_end = first + 3 + b[first + 2]
    box = lambda e: struct.pack(">I", 16 + len(e)) + b"ipma" + bytes(b[ipma + 8:ipma + 12]) + struct.pack(">I", 1) + e
    two = box(bytes(b[first:first_end])) + box(bytes(b[first_end:end]))
    grow = len(two) - (end - ipma)
    at = iloc + 14
    items = struct.unpack(">H", b[at:at + 2])[0]
    at += 2
    for _ in range(items):
        at += 4
        extents = struct.unpack(">H", b[at:at + 2])[0]
        at += 2
        for _ in range(extents):
            b[at:at + 4] = struct.pack(">I", struct.unpack(">I", b[at:at + 4])[0] + grow)
            at += 8
    for outer in (meta, iprp):
        b[outer:outer + 4] = struct.pack(">I", struct.unpack(">I", b[outer:outer + 4])[0] + grow)
    return bytes(b[:ipma]) + two + bytes(b[end:])
for yuv in ("420", "422"):
    even = open(f"{work}/even-{yuv}.avif", "rb").read()
    open(f"{folder}/clap-odd-size-{yuv}.avif", "wb").write(clap(even, (41, 1, 33, 1, -9, 2, -5, 2)))
    open(f"{folder}/clap-odd-offset-{yuv}.avif", "wb").write(clap(even, (40, 1, 32, 1, -9, 2, -5, 2)))
open(f"{folder}/two-ipma.avif", "wb").write(two_ipma(open(f"{work}/two-items.avif", "rb").read()))
for m in (10, 11, 13, 14):
    open(f"{folder}/matrix-{m}.avif", "wb").write(matrix(open(f"{work}/matrix.avif", "rb").read(), m))
PY
  fi
fi

# Decodes a picture file into PNG as ImageMagick reads it, upright, first frame;
# an AVIF as libheif's own program reads it (ImageMagick 6 loses an AVIF's alpha).
decode() {
  case "$1" in
    *.pdf) pdfimages -f 1 -l 1 -png "$1" "$work/pdf" && mv "$work"/pdf-000.png "$2" ;;
    *.avif | *.avifs)
      if command -v heif-convert >/dev/null; then
        rm -rf "$work/heif" && mkdir -p "$work/heif"
        heif-convert --quiet "$1" "$work/heif/p.png" >/dev/null && mv "$(ls "$work"/heif/p*.png | head -1)" "$2"
      else
        convert "$1[0]" -auto-orient "$2"
      fi
      ;;
    *) convert "$1[0]" -auto-orient "$2" ;;
  esac
}
size_of() { identify -format '%wx%h' "$1"; }
# Opaque (1) or with some transparency (0).
opaque_of() { [ "$(identify -format '%[opaque]' "$1")" = True ] && echo 1 || echo 0; }

results=$work/results.txt
: >"$results"
for input in "$folder"/*; do
  [ -f "$input" ] || continue
  name=$(basename "$input")
  if ! decode "$input" "$work/ref.png" 2>/dev/null; then
    echo "skipped $name: ImageMagick cannot read it"
    continue
  fi
  ref_size=$(size_of "$work/ref.png")
  ref_opaque=$(opaque_of "$work/ref.png")
  for target in $("$cli" ops "$input" --json | jq -r '.operations[] | select(.id | startswith("img.")) | .output'); do
    rm -rf "$work/out" && mkdir -p "$work/out"
    if ! "$cli" convert "$input" --to "$target" -o "$work/out" -q >/dev/null 2>"$work/err.txt"; then
      echo "$target refused $name: $(head -c 200 "$work/err.txt" | tr '\n' ' ')"
      echo "$target refused" >>"$results"
      continue
    fi
    made=$(ls "$work/out"/* | head -1)
    if ! decode "$made" "$work/made.png" 2>/dev/null; then
      echo "$target wrong $name: the result cannot be read"
      echo "$target wrong" >>"$results"
      continue
    fi
    made_size=$(size_of "$work/made.png")
    floor=$psnr_min
    want=$work/ref.png
    case "$target" in
      jpg | webp | avif) floor=$((psnr_min - 5)) ;;
      gif)
        # Transparency in GIF is all or nothing: the input's is cut at half.
        floor=$((psnr_min - 8))
        convert "$work/ref.png" -channel A -threshold 50% +channel "$work/cut.png"
        want=$work/cut.png
        ;;
      ico)
        # Fitted into 256x256: the input is fitted alike before it is compared.
        floor=$((psnr_min - 8))
        convert "$work/ref.png" -resize "$made_size!" "$work/fit.png"
        want=$work/fit.png
        ;;
    esac
    reason=""
    if [ "$(size_of "$want")" != "$made_size" ]; then
      reason="size $made_size, not $(size_of "$want")"
    else
      case "$target" in
        jpg | bmp | pdf) ;;
        *) if [ "$ref_opaque" = 0 ] && [ "$(opaque_of "$work/made.png")" = 1 ]; then reason="transparency lost"; fi ;;
      esac
      # Colour under full transparency means nothing: both are laid on white.
      for f in "$want" "$work/made.png"; do convert "$f" -background white -alpha remove -alpha off "$f.flat.png"; done
      a=$want.flat.png b=$work/made.png.flat.png
      psnr=$(compare -metric PSNR "$a" "$b" null: 2>&1 | cut -d' ' -f1 || true)
      case "$psnr" in inf) psnr=99 ;; esac
      if [ -z "$reason" ] && ! awk -v p="$psnr" -v f="$floor" 'BEGIN { exit !(p + 0 >= f) }'; then
        reason="PSNR $psnr dB, under $floor"
      fi
    fi
    if [ -n "$reason" ]; then
      echo "$target wrong $name: $reason"
      echo "$target wrong" >>"$results"
    else
      echo "$target right" >>"$results"
    fi
  done
done

# Colour profiles: kept where the target holds one, applied where it does not.
a98=/usr/share/color/icc/ghostscript/a98.icc
srgb=/usr/share/color/icc/ghostscript/srgb.icc
if [ -f "$a98" ] && [ -f "$srgb" ] && command -v exiftool >/dev/null; then
  mkdir -p "$work/profile"
  convert -size 96x64 gradient:red-blue \( -size 48x64 xc:lime \) -gravity east -composite \
    -profile "$a98" -quality 92 "$work/profile/wide.jpg"
  convert "$work/profile/wide.jpg" icc:"$work/profile/source.icc"
  convert "$work/profile/wide.jpg" -profile "$srgb" +profile '*' "$work/profile/srgb.png"
  # A JPEG is not converted to JPEG: that target is made from a TIFF of the same picture and profile.
  convert "$work/profile/wide.jpg" "$work/profile/wide-src.tif"
  for target in jpg png webp tiff avif gif bmp; do
    rm -rf "$work/out" && mkdir -p "$work/out"
    source=$work/profile/wide.jpg
    [ "$target" = jpg ] && source=$work/profile/wide-src.tif
    if ! "$cli" convert "$source" --to "$target" -o "$work/out" -q >/dev/null 2>"$work/err.txt"; then
      echo "$target refused wide.jpg (profile): $(head -c 200 "$work/err.txt" | tr '\n' ' ')"
      echo "$target refused" >>"$results"
      continue
    fi
    made=$(ls "$work/out"/* | head -1)
    reason=""
    case "$target" in
      gif | bmp)
        convert "$made" "$work/profile/made.png"
        psnr=$(compare -metric PSNR "$work/profile/srgb.png" "$work/profile/made.png" null: 2>&1 | cut -d' ' -f1 || true)
        case "$psnr" in inf) psnr=99 ;; esac
        if ! awk -v p="$psnr" -v f="$psnr_min" 'BEGIN { exit !(p + 0 >= f) }'; then
          reason="PSNR $psnr dB against ImageMagick's sRGB conversion, under $psnr_min"
        fi
        ;;
      *)
        # exiftool reads the profile of every one of them (ImageMagick 6 misses AVIF's).
        exiftool -b -ICC_Profile "$made" >"$work/profile/made.icc" 2>/dev/null || true
        cmp -s "$work/profile/source.icc" "$work/profile/made.icc" || reason="the colour profile was not kept"
        ;;
    esac
    if [ -n "$reason" ]; then
      echo "$target wrong wide.jpg (profile): $reason"
      echo "$target wrong" >>"$results"
    else
      echo "$target right" >>"$results"
    fi
  done
else
  echo "SKIPPED the profile check: it needs exiftool and Ghostscript's a98.icc and srgb.icc"
fi

echo
printf '%-6s %6s %6s %8s\n' format right wrong refused
sort "$results" | awk '
  { n[$1, $2]++; seen[$1] = 1 }
  END { for (f in seen) printf "%-6s %6d %6d %8d\n", f, n[f, "right"], n[f, "wrong"], n[f, "refused"] }' | sort
