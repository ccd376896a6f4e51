#!/usr/bin/env bash
# `merge --same-width` over a folder of PDFs: do the words of annotations (comments, form
# fields, stamps) stay on their page once the page is scaled down? Each PDF is merged with
# a narrow page after it (so every one of its pages is scaled to that width), and poppler
# counts, page by page, the words (`pdftotext -bbox`) whose middle lies inside one of the
# page's annotation rectangles (`qpdf --json`), in the source and in the result. A page
# whose annotations lost words is counted; the files that lost any are listed.
# Usage: bench/pdf/same-width-annotations.sh [build-dir] [folder]
# Without a folder a few annotated PDFs are generated (nothing is fetched); give it, say,
# pdf.js's test/pdfs or qpdf's qpdf/qtest/qpdf from a checkout.
# Env: WIDTH (points, default 200), the width every page is scaled to.
set -euo pipefail
command -v qpdf >/dev/null && command -v pdftotext >/dev/null ||
  bash "$(dirname "$0")/../../scripts/setup.sh" bench >/dev/null
build=${1:-build}
folder=${2:-}
cli="$(cd "$build" && pwd)/apps/pellucora-cli/pellucora-cli"
work=$(mktemp -d "${TMPDIR:-/tmp}/pellucora-same-width.XXXXXX")
trap 'rm -rf "$work"' EXIT
width=${WIDTH:-200}

python3 - "$work" "$cli" "$width" "$folder" <<'PY'
import glob, json, os, re, subprocess, sys

work, cli, width, folder = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]

def pdf(objects, path):
    out = b"%PDF-1.7\n"
    offsets = []
    for i, body in enumerate(objects):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    open(path, "wb").write(out)

def stream(data, extra=b""):
    return b"<< /Length %d %s >>\nstream\n" % (len(data), extra) + data + b"\nendstream"

# The narrow page every source is merged with.
pdf([b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
     b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %g 300] /Contents 4 0 R >>" % width, stream(b"")],
    f"{work}/narrow.pdf")

if not folder:
    folder = f"{work}/generated"
    os.makedirs(folder)
    # Pages of several sizes with comments of free text and form fields near their right edge.
    for n, (w, h) in enumerate([(612, 792), (842, 595), (400, 600)]):
        objs = [b"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [8 0 R] >> >>",
                b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Resources << /Font << /F1 4 0 R >> >> "
                b"/Contents 5 0 R /Annots [6 0 R 8 0 R] >>" % (w, h),
                b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                stream(b"BT /F1 12 Tf 20 %d Td (page text) Tj ET" % (h - 40))]
        form = lambda text: stream(b"BT /F1 12 Tf 2 6 Td (%s) Tj ET" % text,
                                   b"/Type /XObject /Subtype /Form /BBox [0 0 180 24] /Resources << /Font << /F1 4 0 R >> >>")
        objs.append(b"<< /Type /Annot /Subtype /FreeText /Rect [%d %d %d %d] /Contents (a comment here) "
                    b"/DA (/F1 12 Tf) /AP << /N 7 0 R >> >>" % (w - 200, h - 100, w - 20, h - 76))
        objs.append(form(b"a comment here"))
        objs.append(b"<< /Type /Annot /Subtype /Widget /FT /Tx /T (f) /V (field value words) "
                    b"/Rect [%d 60 %d 84] /AP << /N 9 0 R >> >>" % (w - 200, w - 20))
        objs.append(form(b"field value words"))
        pdf(objs, f"{folder}/annotated-{n + 1}.pdf")

def annotation_rects(path):
    """Per page: its crop box, its turn and the rectangles of its annotations."""
    try:
        r = subprocess.run(["qpdf", "--json=2", "--json-key=pages", "--json-key=qpdf", path], capture_output=True,
                           text=True, errors="replace", timeout=120)
        if r.returncode not in (0, 3):
            return None
        j = json.loads(r.stdout)
    except (subprocess.TimeoutExpired, ValueError):
        return None
    objects = j["qpdf"][1]
    def get(value):
        if isinstance(value, str) and re.fullmatch(r"\d+ \d+ R", value):
            o = objects.get("obj:" + value, {})
            return o.get("value", o.get("stream", {}).get("dict"))
        return value
    pages = []
    for p in j["pages"]:
        page = get(p["object"]) or {}
        node, inherited = page, {}
        for _ in range(64):
            for key in ("/MediaBox", "/CropBox", "/Rotate"):
                if key not in inherited and key in node:
                    inherited[key] = get(node[key])
            if "/Parent" not in node:
                break
            node = get(node["/Parent"]) or {}
        box = inherited.get("/CropBox") or inherited.get("/MediaBox") or [0, 0, 612, 792]
        media = inherited.get("/MediaBox") or box
        try:
            box = [max(min(box[0], box[2]), min(media[0], media[2])), max(min(box[1], box[3]), min(media[1], media[3])),
                   min(max(box[0], box[2]), max(media[0], media[2])), min(max(box[1], box[3]), max(media[1], media[3]))]
        except (TypeError, IndexError):
            box = [0, 0, 612, 792]
        rects = []
        for a in get(page.get("/Annots")) or []:
            a = get(a) or {}
            rect = get(a.get("/Rect")) if isinstance(a, dict) else None
            if isinstance(rect, list) and len(rect) == 4 and all(isinstance(v, (int, float)) for v in rect):
                rects.append((min(rect[0], rect[2]), min(rect[1], rect[3]), max(rect[0], rect[2]), max(rect[1], rect[3])))
        turn = get(inherited.get("/Rotate")) or 0
        pages.append((box, turn if isinstance(turn, int) else 0, rects))
    return pages

def words_in_annotations(path, pages):
    """Per page: how many words poppler finds inside the page's annotation rectangles."""
    try:
        r = subprocess.run(["pdftotext", "-bbox", path, "-"], capture_output=True, text=True, errors="replace",
                           timeout=120)
    except subprocess.TimeoutExpired:
        return []
    counts = []
    for n, page in enumerate(r.stdout.split("<page ")[1:]):
        if n >= len(pages):
            break
        (x0, y0, x1, y1), turn, rects = pages[n]
        count = 0
        for m in re.finditer(r'xMin="([\d.-]+)" yMin="([\d.-]+)" xMax="([\d.-]+)" yMax="([\d.-]+)"', page):
            cx, cy = (float(m[1]) + float(m[3])) / 2, (float(m[2]) + float(m[4])) / 2
            # From the top left of the page as shown to the page's own coordinates.
            w, h = x1 - x0, y1 - y0
            if turn % 360 == 90:
                px, py = x0 + cy, y0 + cx
            elif turn % 360 == 180:
                px, py = x1 - cx, y0 + cy
            elif turn % 360 == 270:
                px, py = x1 - cy, y1 - cx
            else:
                px, py = x0 + cx, y1 - cy
            count += any(a <= px <= c and b <= py <= d for a, b, c, d in rects)
        counts.append(count)
    return counts

files = sorted(glob.glob(os.path.join(folder, "*.pdf")) + glob.glob(os.path.join(folder, "*.PDF")))
total = dict(files=0, merged=0, pages=0, before=0, after=0, lost_pages=0, failed=0)
losers, refused = [], []
for path in files:
    try:
        before_pages = annotation_rects(path)
    except Exception:  # a file qpdf describes in a form this script does not expect
        continue
    if not before_pages or not any(rects for _, _, rects in before_pages):
        continue
    total["files"] += 1
    out = f"{work}/out"
    subprocess.run(["rm", "-rf", out])
    r = subprocess.run([cli, "merge", path, f"{work}/narrow.pdf", "--same-width", "-o", out, "-q"],
                       capture_output=True, text=True, errors="replace")
    made = glob.glob(f"{out}/*.pdf")
    if r.returncode != 0 or len(made) != 1:
        total["failed"] += 1
        refused.append(f"{os.path.basename(path)}: {(r.stderr.strip().splitlines() or ['no message'])[0][:160]}")
        continue
    total["merged"] += 1
    try:
        after_pages = annotation_rects(made[0]) or []
    except Exception:
        after_pages = []
    before = words_in_annotations(path, before_pages)
    after = words_in_annotations(made[0], after_pages)
    lost = sum(1 for i, b in enumerate(before) if i >= len(after) or after[i] < b)
    total["pages"] += len(before)
    total["before"] += sum(before)
    total["after"] += sum(after[:len(before)])
    total["lost_pages"] += lost
    if lost:
        losers.append(f"{os.path.basename(path)}: {lost} of {len(before)} pages ({sum(before)} -> {sum(after[:len(before)])} words)")

print(f"machine: {os.cpu_count()} cores, load average {open('/proc/loadavg').read().split()[0]}")
print(f"folder: {folder}; every page scaled to {width:g} points wide by `merge --same-width`")
print("%-30s %6s %6s %6s %14s %14s %12s" % ("work", "files", "merged", "pages", "words before", "words after",
                                           "pages losing"))
print("%-30s %6d %6d %6d %14d %14d %12d" % ("same-width annotation words", total["files"], total["merged"],
                                           total["pages"], total["before"], total["after"], total["lost_pages"]))
if total["failed"]:
    print(f"{total['failed']} files were refused by the merge:")
    for line in refused:
        print("  refused:", line)
for line in losers:
    print("  lost:", line)
PY
