#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need, from
# Debian's packages and npm. Idempotent: a second run checks and installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

need_root() { [ "$(id -u)" -eq 0 ] || { echo "setup: run as root (apt-get install)" >&2; exit 1; }; }

PACKAGES=(
  # build
  pkg-config cmake g++ make ninja-build git ca-certificates
  libfmt-dev nlohmann-json3-dev libqpdf-dev libcairo2-dev libfreetype-dev libharfbuzz-dev
  libfontconfig-dev libpng-dev libturbojpeg0-dev libjpeg62-turbo-dev libwebp-dev libtiff-dev
  libgif-dev libdeflate-dev libzip-dev libarchive-dev zlib1g-dev libxlsxwriter-dev libtomlplusplus-dev
  libxml2-dev libgtest-dev libgmock-dev libbenchmark-dev libmimalloc-dev
  # fonts for text on pictures and for documents laid out as PDF (Symbola: emoji with outlines;
  # the coloured emoji fonts are bitmaps, which neither the PDF writer nor the marks can use)
  fonts-dejavu-core fonts-noto-core fonts-liberation2 fonts-noto-cjk fonts-symbola
  # external tools the program drives, and peers that judge its output in tests
  ffmpeg ghostscript poppler-utils qpdf unzip zip python3 python3-jsonschema libimage-exiftool-perl pandoc epubcheck
  libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui
  # fuzzing and benchmarks
  clang libclang-rt-14-dev libvips-tools imagemagick time hyperfine mupdf-tools
)

missing=()
# The machine may carry its own Node.js build with npm inside; Debian's npm
# conflicts with it, so only bring Node.js in when there is none.
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)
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
if [ -f tests/e2e/mcp/package.json ] && [ ! -d tests/e2e/mcp/node_modules/@modelcontextprotocol ]; then
  (cd tests/e2e/mcp && npm ci --no-audit --no-fund --loglevel=error)
fi
echo "setup: ready"
