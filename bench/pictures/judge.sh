#!/bin/sh
# Converts every picture in a folder to every picture format the program offers
# for it (`ops FILE --json`) and judges each result against ImageMagick's
# reading of the input, shown upright (-auto-orient, first frame): the size, the
# pixels (PSNR, each side flattened on white) and whether transparency is
# kept. A PDF is judged by the picture it holds (pdfimages). Prints each wrong result with its
# reason, then right / wrong / refused per target format. Fetches nothing.
# Usage: bench/pictures/judge.sh [build-folder or pellucora-cli] [folder]
#   Without a folder it judges a small generated set (alpha, 16 bits, EXIF
#   orientation, grey, palette, animation).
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
fi

# Decodes a picture file into PNG as ImageMagick reads it, upright, first frame.
decode() {
  case "$1" in
    *.pdf) pdfimages -f 1 -l 1 -png "$1" "$work/pdf" && mv "$work"/pdf-000.png "$2" ;;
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

echo
printf '%-6s %6s %6s %8s\n' format right wrong refused
sort "$results" | awk '
  { n[$1, $2]++; seen[$1] = 1 }
  END { for (f in seen) printf "%-6s %6d %6d %8d\n", f, n[f, "right"], n[f, "wrong"], n[f, "refused"] }' | sort
