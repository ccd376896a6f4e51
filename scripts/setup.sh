#!/usr/bin/env bash
# Installs what a job needs from Debian's packages (and npm for the MCP client
# test), in layers, so that building and running the program pulls in no test,
# benchmark or fuzzing tool:
#   bash scripts/setup.sh          build and run the program
#   bash scripts/setup.sh test     + the peers that judge outputs in tests, GoogleTest, the MCP SDK
#   bash scripts/setup.sh bench    + the test peers and the programs the benchmarks race
#   bash scripts/setup.sh fuzz     + clang 16 with its sanitizer runtimes, and the programs that make seeds
# Idempotent: a second run checks and installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

layer=${1:-program}
case "$layer" in
  program | test | bench | fuzz) ;;
  *) echo "usage: scripts/setup.sh [program|test|bench|fuzz]" >&2; exit 2 ;;
esac

need_root() { [ "$(id -u)" -eq 0 ] || { echo "setup: run as root (apt-get install)" >&2; exit 1; }; }

PACKAGES=(
  # build
  pkg-config cmake g++ make ninja-build git ca-certificates
  libfmt-dev nlohmann-json3-dev libqpdf-dev libcairo2-dev libfreetype-dev libharfbuzz-dev
  libfontconfig-dev libpng-dev libturbojpeg0-dev libjpeg62-turbo-dev libwebp-dev libtiff-dev
  libgif-dev libdeflate-dev libzip-dev libarchive-dev zlib1g-dev libtomlplusplus-dev
  libxml2-dev libmimalloc-dev libfribidi-dev libicu-dev libavif-dev liblcms2-dev
  # fonts for text on pictures and for documents laid out as PDF (Symbola: emoji with outlines;
  # the coloured emoji fonts are bitmaps, which neither the PDF writer nor the marks can use)
  fonts-dejavu-core fonts-noto-core fonts-liberation2 fonts-noto-cjk fonts-symbola
  # the programs the product drives (heif-convert: HEIC, HEIF and AVIF pictures, run as a program since
  # Debian's libheif links a GPL encoder)
  ffmpeg ghostscript libheif-examples
  # AVIF pictures, read and written by the program itself (loaded on first use)
  libavif15
  # colour profiles turned into sRGB (Little CMS, loaded on first use)
  liblcms2-2
  libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev
  # peers that judge the program's outputs
  poppler-utils qpdf unzip zip python3 python3-jsonschema libimage-exiftool-perl pandoc epubcheck
  libarchive-tools
  # a second PDF reader that takes the fonts' character maps rather than the marked text (mutool)
  mupdf-tools
  # pictures to read: AVIF files with a turn and mirror (avifenc), decodes to compare with (ImageMagick)
  libavif-bin imagemagick
  # HarfBuzz's own renderer, the measure of shaped text drawn on pictures (hb-view)
  libharfbuzz-bin
  # FLAC and Ogg files tagged in place, decoded and checked page by page (flac -t, oggz-validate)
  flac oggz-tools
  # Matroska's own reader (mkvinfo) and muxer (mkvmerge), run as programs to judge edited MKV/WebM files
  mkvtoolnix
)
# each format's own tag writer beside the program's edits (mid3v2)
BENCH_PACKAGES=(libbenchmark-dev libvips-tools imagemagick time hyperfine mupdf-tools strace webp python3-mutagen)
# clang 16: libstdc++ 12's <expected> needs what clang 14 lacks (fuzz/toolchain.cmake);
# qpdf, unzip, zip, exiftool and avifenc make the seeds (fuzz/run.sh)
FUZZ_PACKAGES=(clang-16 libclang-rt-16-dev qpdf unzip zip libimage-exiftool-perl libavif-bin)

case "$layer" in
  test) PACKAGES+=("${TEST_PACKAGES[@]}") ;;
  bench) PACKAGES+=("${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}") ;;
  fuzz) PACKAGES+=("${FUZZ_PACKAGES[@]}") ;;
esac
# The machine may carry its own Node.js build with npm inside; Debian's npm
# conflicts with it, so only bring Node.js in when there is none.
if [ "$layer" = test ] && ! command -v npm >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  need_root
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The MCP client tests drive the program with the official TypeScript SDK.
if [ "$layer" = test ] && [ -f tests/e2e/mcp/package.json ] &&
  [ ! -d tests/e2e/mcp/node_modules/@modelcontextprotocol ]; then
  (cd tests/e2e/mcp && npm ci --no-audit --no-fund --loglevel=error)
fi
echo "setup: ready ($layer)"
