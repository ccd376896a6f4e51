#!/bin/sh
# Builds fuzzers from the project's CMake (fuzz/build.sh) and runs each for the
# given seconds on its seeds (made here once, from the test fixtures and the
# programs the tests use, plus fuzz/seeds/<fuzzer>/) and its growing corpus.
# Usage: fuzz/run.sh <fuzzer|all|"fuzzer fuzzer ..."> [seconds per fuzzer] [extra libFuzzer flags]
# Fuzzers: the targets of fuzz/CMakeLists.txt (`fuzz/run.sh list` names them).
# Crashes land in fuzz/out/<fuzzer>/crashes/ (PELLUCORA_FUZZ_OUT moves fuzz/out).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
fixtures=$root/tests/fixtures
fuzzers=$(sed -n 's/^ *pellucora_fuzzer(\([a-z_{}$]*\) .*/\1/p' "$here/CMakeLists.txt" |
  sed 's/\${format}_read_fuzzer/docx_read_fuzzer odt_read_fuzzer rtf_read_fuzzer md_read_fuzzer/' | tr '\n' ' ')
[ $# -gt 0 ] || { echo "usage: fuzz/run.sh <fuzzer|all|list> [seconds] [libFuzzer flags]" >&2; exit 2; }
which=$1
shift
if [ "$which" = list ]; then echo "$fuzzers" | tr ' ' '\n' | sed '/^$/d'; exit 0; fi
seconds=${1:-120}
[ $# -gt 0 ] && shift
[ "$which" = all ] && which=$fuzzers
for name in $which; do
  case " $fuzzers " in *" $name "*) ;; *) echo "fuzz/run.sh: no fuzzer $name (fuzz/run.sh list)" >&2; exit 2 ;; esac
done

bash "$root/scripts/setup.sh" fuzz >/dev/null
# PELLUCORA_FUZZ_BIN names a folder of fuzzers built before (runs side by side
# must not build the same tree at once).
# shellcheck disable=SC2086
bin=${PELLUCORA_FUZZ_BIN:-$(sh "$here/build.sh" $which)}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Seeds that name their reader with a first byte: the byte, then the file.
prefixed() { { printf "\\$(printf '%03o' "$2")"; cat "$3"; } > "$seeds/$1" 2>/dev/null || rm -f "$seeds/$1"; }
have() { command -v "$1" >/dev/null 2>&1; }
lavfi() { have ffmpeg && ffmpeg -v error -y -f lavfi "$@" || true; }

make_seeds() {
  case $1 in
    picture_load_fuzzer)
      for f in png jpg gif webp bmp tif tga ppm pgm pam qoi ico; do lavfi -i testsrc=s=24x16 -frames:v 1 "$seeds/seed.$f"; done
      lavfi -i testsrc=s=24x16 -frames:v 1 -pix_fmt rgba "$seeds/alpha.png"
      lavfi -i testsrc=s=24x16:r=4 -t 1 "$seeds/anim.gif" ;;
    docx_read_fuzzer)
      cp "$fixtures/documents/sample.docx" "$fixtures/documents/pandoc.docx" "$seeds/" 2>/dev/null || true
      have unzip && unzip -p "$fixtures/documents/sample.docx" word/document.xml > "$seeds/document.xml" || true ;;
    odt_read_fuzzer)
      cp "$fixtures/documents/sample.odt" "$seeds/" 2>/dev/null || true
      have unzip && unzip -p "$fixtures/documents/sample.odt" content.xml > "$seeds/content.xml" || true ;;
    rtf_read_fuzzer)
      cp "$fixtures/documents/sample.rtf" "$seeds/" 2>/dev/null || true
      printf '{\\rtf1\\ansi\\uc1 a\\u-10240?b\\u-9216?{\\u-10240?}\\u56320?\\par\\u8364?\\'"'"'e9}' > "$seeds/surrogates.rtf" ;;
    md_read_fuzzer) cp "$fixtures/documents/pandoc.md" "$seeds/" 2>/dev/null || true ;;
    document_pdf_fuzzer)
      # 0 Markdown, 1 plain text, 2 RTF, 3 DOCX main part.
      prefixed md 0 "$fixtures/documents/pandoc.md"
      prefixed txt 1 "$root/README.md"
      prefixed rtf 2 "$fixtures/documents/sample.rtf"
      have unzip && unzip -p "$fixtures/documents/sample.docx" word/document.xml > "$tmp/document.xml" &&
        prefixed docx 3 "$tmp/document.xml" || true ;;
    office_scan_fuzzer)
      find "$fixtures" \( -name '*.docx' -o -name '*.pptx' -o -name '*.xlsx' \) -size -256k -exec cp {} "$seeds/" \;
      printf '<w:document><w:body><w:p><w:r><w:t>Hello &#x4E2D; &amp; \355\225\234</w:t></w:r></w:p></w:body></w:document>' \
        > "$seeds/document.xml"
      printf '<sst><si><t>a</t></si><si><r><t xml:space="preserve">\343\201\213</t></r></si></sst>' > "$seeds/shared.xml" ;;
    sheets_fuzzer)
      # 0 XLS, 1 XLSX, 2 XLSB, 3 ODS, 4 CSV.
      prefixed book.xls 0 "$fixtures/sheets/book.xls"
      prefixed book.xlsx 1 "$fixtures/sheets/book.xlsx"
      prefixed kinds.xlsb 2 "$here/seeds/kinds.xlsb"
      prefixed book.ods 3 "$fixtures/sheets/book.ods"
      printf '\004a,b;c\n"x""y",1e3\r\n007,"open' > "$seeds/text.csv" ;;
    metadata_read_fuzzer | metadata_roundtrip_fuzzer)
      for f in jpg png webp; do
        lavfi -i testsrc=s=24x16 -frames:v 1 "$seeds/seed.$f"
        have exiftool && exiftool -q -overwrite_original -Make=Cam -Model=X -Orientation#=6 -GPSLatitude=1.5 \
          -GPSLatitudeRef=N -XMP-dc:Title=T -PNG:Author=A "$seeds/seed.$f" || true
      done
      have exiftool && exiftool -q -b -Exif "$seeds/seed.jpg" > "$seeds/seed.exif" || true
      # More empty comments than a listing shows, so that the walk counts the rest.
      python3 -c 'import sys; sys.stdout.buffer.write(b"\xff\xd8" + b"\xff\xfe\x00\x02" * 10010 + b"\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00\xff\xd9")' \
        > "$seeds/comments.jpg" ;;
    picture_edits_fuzzer)
      # The first byte picks the edit and the picture; the rest is the request.
      printf '\000{"area": {"x": 1, "y": 2, "w": 5, "h": 6}, "turn": 90, "flip_h": true, "size": {"w": 30, "h": 8}}' > "$seeds/crop"
      printf '\001{"width": 10, "height": 40}' > "$seeds/resize"
      printf '\002{"exposure": 1, "hue": 20, "grain": 30, "clarity": -40, "dehaze": 50, "sharpness": 60}' > "$seeds/adjust"
      printf '\003{"gradient": 2, "padding": 10, "corners": 5, "shadow": 3, "ratio": "4:5"}' > "$seeds/frame"
      printf '\012{"image": "x", "blur": 20, "padding": 5}' > "$seeds/frame-image"
      printf '\004{"layout": "featured", "width": 300, "ratio": "1:1", "spacing": 4, "corners": 9}' > "$seeds/collage"
      printf '\005{"areas": [{"x": 1, "y": 1, "w": 5, "h": 5, "outline": "free", "points": [[0, 0], [1, 0], [0.5, 1]]}], "blur": true}' \
        > "$seeds/redact"
      printf '\006{"marks": [{"shape": "arrow", "from": [1, 1], "to": [10, 10], "color": "#ff0000", "width": 3}, {"shape": "magnifier", "center": [5, 5], "radius": 4, "zoom": 2, "color": "#00ff00", "width": 1}, {"shape": "picture", "a": [0, 0], "b": [5, 5], "path": "x", "color": "#000000", "width": 1}]}' \
        > "$seeds/annotate" ;;
    pdf_pages_fuzzer)
      printf '%s' '%PDF-1.7
1 0 obj << /Type /Catalog /Pages 2 0 R /Outlines 6 0 R >> endobj
2 0 obj << /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 /MediaBox [0 0 200 200] >> endobj
3 0 obj << /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << /Font << /F1 7 0 R >> >> /Annots [<< /Subtype /Link /Rect [0 0 9 9] /Dest [5 0 R /Fit] >>] >> endobj
4 0 obj << /Length 37 >> stream
BT /F1 12 Tf 9 9 Td (Hello) Tj ET
Q
endstream endobj
5 0 obj << /Type /Page /Parent 2 0 R /Rotate 90 >> endobj
6 0 obj << /Type /Outlines /First 8 0 R /Last 8 0 R /Count 1 >> endobj
7 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj
8 0 obj << /Title (two) /Parent 6 0 R /Dest [5 0 R /Fit] >> endobj
trailer << /Root 1 0 R /Size 9 >>
%%EOF
' > "$seeds/hand.pdf"
      # Entries held by reference to a null object or to none, which count as absent,
      # and a tree without pages.
      printf '%s' '%PDF-1.7
1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj
2 0 obj << /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 200 300] /Resources << /Font << /F1 7 0 R >> >> /CropBox [5 5 150 250] >> endobj
3 0 obj << /Type /Page /Parent 2 0 R /Contents 5 0 R /Resources 6 0 R /MediaBox 6 0 R >> endobj
4 0 obj << /Type /Page /Parent 2 0 R /Contents 5 0 R /CropBox 9 0 R /Rotate 6 0 R >> endobj
5 0 obj << /Length 33 >> stream
BT /F1 12 Tf 9 9 Td (Hello) Tj ET
endstream endobj
6 0 obj null endobj
7 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj
trailer << /Root 1 0 R /Size 10 >>
%%EOF
' > "$seeds/nulls.pdf"
      printf '%s' '%PDF-1.7
1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj
2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj
trailer << /Root 1 0 R /Size 3 >>
%%EOF
' > "$seeds/empty.pdf"
      if have qpdf; then
        qpdf "$seeds/nulls.pdf" "$seeds/nulls-fixed.pdf" 2>/dev/null || true
        qpdf --object-streams=generate "$seeds/nulls.pdf" "$seeds/nulls-packed.pdf" 2>/dev/null || true
        qpdf "$seeds/hand.pdf" "$seeds/fixed.pdf" 2>/dev/null || true
        qpdf --object-streams=generate "$seeds/hand.pdf" "$seeds/packed.pdf" 2>/dev/null || true
        qpdf --qdf "$seeds/hand.pdf" "$seeds/qdf.pdf" 2>/dev/null || true
      fi ;;
    metadata_file_fuzzer)
      # The first byte picks the kind: 0 mp4, 1 mov, 2 m4a, 3 mp3, 4 wav, 5 heic, 6 avif,
      # 7 gif, 8 png, 9 jpg, 10 webp, 11 tif, 12 pdf, 13 flac, 14 ogg, 15 aiff, 16 wma, 17 mkv
      # (the last five from fuzz/seeds/metadata_file_fuzzer/).
      tags="-metadata title=T -metadata artist=A -metadata comment=C"
      # shellcheck disable=SC2086
      {
        lavfi -i testsrc=s=16x16:r=5 -f lavfi -i sine=d=0.4 -t 0.4 -pix_fmt yuv420p $tags "$tmp/a.mp4"
        lavfi -i testsrc=s=16x16:r=5 -f lavfi -i sine=d=0.4 -t 0.4 -pix_fmt yuv420p -movflags use_metadata_tags \
          -metadata com.apple.quicktime.make=Cam $tags "$tmp/a.mov"
        lavfi -i sine=d=0.3 -c:a aac $tags "$tmp/a.m4a"
        lavfi -i sine=d=0.3 -b:a 32k $tags "$tmp/a.mp3"
        lavfi -i sine=d=0.1 -ar 8000 $tags "$tmp/a.wav"
      }
      lavfi -i testsrc=s=16x16 -frames:v 1 "$tmp/a.png"
      have heif-enc && heif-enc -q 50 "$tmp/a.png" -o "$tmp/a.heic" >/dev/null 2>&1 || true
      have avifenc && avifenc -s 10 "$tmp/a.png" "$tmp/a.avif" >/dev/null 2>&1 || true
      have exiftool && exiftool -q -overwrite_original -Make=Cam "$tmp/a.heic" "$tmp/a.avif" 2>/dev/null || true
      lavfi -i testsrc=s=16x16:r=4 -t 0.5 "$tmp/a.gif"
      have exiftool && exiftool -q -overwrite_original -Comment=C "$tmp/a.gif" || true
      lavfi -i testsrc=s=16x16 -frames:v 1 "$tmp/a.jpg"
      lavfi -i testsrc=s=16x16 -frames:v 1 "$tmp/a.webp"
      lavfi -i testsrc=s=16x16 -frames:v 1 "$tmp/a.tif"
      have exiftool && exiftool -q -overwrite_original -Make=Cam -PNG:Author=A "$tmp/a.png" "$tmp/a.jpg" "$tmp/a.tif" || true
      i=0
      for kind in mp4 mov m4a mp3 wav heic avif gif png jpg webp tif; do
        [ -s "$tmp/a.$kind" ] && prefixed "$kind" "$i" "$tmp/a.$kind"
        i=$((i + 1))
      done
      make_seeds pdf_pages_fuzzer && prefixed pdf 12 "$seeds/hand.pdf" && rm -f "$seeds"/*.pdf
      # The hostile shapes the rewriters met: HEIF item locations whose fields
      # take no bytes, an XMP item named by an `infe` of version 1 and a
      # maker's trailer, a TIFF whose SubIFD carries texts and GPS and whose
      # description claims the header, a PDF whose XMP is padded 1000:1, a
      # JPEG of XMP and many empty comments.
      python3 - "$tmp" <<'PY'
import struct, sys, zlib
tmp = sys.argv[1]
box = lambda t, b: struct.pack('>I', 8 + len(b)) + t + b
full = lambda t, b, v=0: box(t, bytes([v, 0, 0, 0]) + b)
infe = full(b'infe', b'\0\x01\0\0hvc1\0', 2) + full(b'infe', b'\0\x02\0\0XMP\0application/rdf+xml\0', 1)
head = full(b'hdlr', b'\0' * 4 + b'pict' + b'\0' * 13) + full(b'pitm', b'\0\x01') + full(b'iinf', b'\0\x02' + infe)
free = b'\0\0' + struct.pack('>H', 64) + b''.join(struct.pack('>HHH', i, 0, 65535) for i in range(1, 65))
real = b'\x44\0' + struct.pack('>HHHHII', 2, 1, 0, 1, 0, 8) + struct.pack('>HHHII', 2, 0, 1, 0, 40)
for name, loc in (('free', free), ('v1', real)):
    meta = full(b'meta', head + full(b'iloc', loc))
    open(f'{tmp}/{name}.heic', 'wb').write(box(b'ftyp', b'heic\0\0\0\0mif1heic') + meta +
                                          box(b'mdat', b'<x:xmpmeta GPSLatitude="1"/>' * 4) + box(b'sefd', b'Taiwan'))
le16, le32 = (lambda v: struct.pack('<H', v)), (lambda v: struct.pack('<I', v))
ent = lambda t, ty, c, v: le16(t) + le16(ty) + le32(c) + v
tif = b'II*\0' + le32(8) + le16(3) + ent(270, 2, 8, le32(0)) + ent(330, 4, 1, le32(50)) + ent(273, 4, 1, le32(0)) + le32(0)
tif += le16(2) + ent(270, 2, 4, b'Sec\0') + ent(34853, 4, 1, le32(80)) + le32(0) + le16(1) + ent(1, 2, 2, b'N\0\0\0') + le32(0)
open(f'{tmp}/sub.tif', 'wb').write(tif)
xmp = b'<x:xmpmeta xmlns="http://ns.adobe.com/exif/1.0/"><GPSLatitude>1</GPSLatitude></x:xmpmeta>' + b' ' * 100000
packed = zlib.compress(xmp, 9)
pdf = (b'%%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R /Metadata 3 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages'
       b' /Kids [] /Count 0 >>\nendobj\n3 0 obj\n<< /Type /Metadata /Subtype /XML /Filter /FlateDecode /Length %d >>'
       b'\nstream\n' % len(packed) + packed + b'\nendstream\nendobj\ntrailer\n<< /Root 1 0 R >>\n%EOF\n')
open(f'{tmp}/padded.pdf', 'wb').write(pdf)
seg = lambda m, c: bytes([0xFF, m]) + struct.pack('>H', len(c) + 2) + c
jpg = (b'\xff\xd8' + seg(0xE1, b'http://ns.adobe.com/xap/1.0/\0' + xmp[:200]) + b'\xff\xfe\0\x02' * 2000 +
       seg(0xE6, b'GoPro\0SN') + seg(0xC0, b'\x08\0\x10\0\x10\x01\x01\x11\0') + seg(0xDA, b'\x01\x01\0\0\x3f\0') +
       b'\0' * 16 + b'\xff\xd9')
open(f'{tmp}/comments.jpg', 'wb').write(jpg)
PY
      prefixed free.heic 5 "$tmp/free.heic"
      prefixed v1.heic 5 "$tmp/v1.heic"
      prefixed sub.tif 11 "$tmp/sub.tif"
      prefixed padded.pdf 12 "$tmp/padded.pdf"
      prefixed comments.jpg 9 "$tmp/comments.jpg" ;;
    subtitles_fuzzer)
      printf '1\r\n00:00:01,000 --> 00:00:02,500\r\n<i>Hello</i> <font color="red">there</font>\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nTwo\r\nlines\r\n' \
        > "$seeds/a.srt"
      printf 'WEBVTT\n\nNOTE a note\n\nSTYLE\n::cue { color: red }\n\ncue-1\n00:01.000 --> 00:02.000 align:start\n<v Bob><b>Hi</b> &amp; bye</v>\n\n01:00:03.5 --> 01:00:04.25\n\xc3\xa9t\xc3\xa9\n' \
        > "$seeds/a.vtt"
      printf '\377\3761\000\n\0000\0000\000:\0000\0000\000:\0000\0001\000,\0000\0000\0000\000 \000-\000-\000>\000 \0000\0000\000:\0000\0000\000:\0000\0002\000,\0000\0000\0000\000\n\000x\000\n\000' \
        > "$seeds/utf16.srt"
      printf '1\n00:00:01,000 --> 00:00:02,000\n\351t\351\n' > "$seeds/latin1.srt" ;;
    archive_fuzzer)
      # The first byte picks the kind: 0 zip, 1 tar, 2 tar.gz, 3 gz.
      for z in "$fixtures"/archives/*.zip; do [ -f "$z" ] && prefixed "$(basename "$z")" 0 "$z"; done
      mkdir -p "$tmp/tree/dir/sub" && printf 'a\n' > "$tmp/tree/dir/a.txt" && printf 'b\n' > "$tmp/tree/dir/sub/b.txt"
      ln -sf a.txt "$tmp/tree/dir/link"
      (cd "$tmp/tree" && tar -cf "$tmp/a.tar" dir && tar -czf "$tmp/a.tar.gz" dir/a.txt dir/sub && gzip -c dir/a.txt > "$tmp/a.gz")
      (cd "$tmp/tree" && tar -cf "$tmp/one.tar" dir/a.txt)
      have zip && (cd "$tmp/tree" && zip -qry "$tmp/a.zip" dir) && prefixed tree.zip 0 "$tmp/a.zip"
      prefixed a.tar 1 "$tmp/a.tar"
      prefixed one.tar 1 "$tmp/one.tar"
      prefixed a.tar.gz 2 "$tmp/a.tar.gz"
      prefixed a.gz 3 "$tmp/a.gz" ;;
  esac
}

for name in $which; do
  out=${PELLUCORA_FUZZ_OUT:-$here/out}/$name
  seeds=$out/seeds
  mkdir -p "$seeds" "$out/corpus" "$out/crashes"
  [ -n "$(ls -A "$seeds")" ] || make_seeds "$name"
  [ -d "$here/seeds/$name" ] && cp "$here/seeds/$name"/* "$seeds/" 2>/dev/null
  # Every fuzzer within 1 GiB and 25 s an input: what passes either is a fault
  # (memory or time that grows with what a file claims, not with its size).
  max_len=65536 rss=1024 malloc=1024
  case $name in
    office_scan_fuzzer) max_len=262144 ;;
    picture_edits_fuzzer) max_len=4096 ;;
    metadata_file_fuzzer) max_len=1048576 ;;
  esac
  # fontconfig keeps its configuration for the life of the process.
  printf 'leak:libfontconfig.so\n' > "$out/lsan.supp"
  LSAN_OPTIONS=suppressions=$out/lsan.supp "$bin/$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb="$rss" \
    -malloc_limit_mb="$malloc" -max_len="$max_len" -artifact_prefix="$out/crashes/" "$@" "$out/corpus" "$seeds"
done
