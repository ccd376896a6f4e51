"""Writes flat OpenDocument sources for the office benchmark: N text documents of about four pages
(headings, paragraphs, a table) and M presentations of ten slides."""
import os
import sys

NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
      'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
      'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
      'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
      'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"')
WORDS = ("report quarter sales region growth market review plan budget team product customer service "
         "Ελληνικά Русский").split()


def sentence(i, n):
    return " ".join(WORDS[(i * 7 + k) % len(WORDS)] for k in range(n)).capitalize() + "."


def doc(kind, body):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<office:document %s office:version="1.2" '
            'office:mimetype="application/vnd.oasis.opendocument.%s"><office:body>%s</office:body>'
            '</office:document>' % (NS, kind, body))


def text_doc(seed):
    parts = []
    for section in range(8):
        parts.append('<text:h text:outline-level="2">Section %d</text:h>' % (section + 1))
        for p in range(5):
            parts.append('<text:p>%s</text:p>' % " ".join(sentence(seed + section * 5 + p + s, 12) for s in range(5)))
    rows = "".join('<table:table-row>%s</table:table-row>' % "".join(
        '<table:table-cell><text:p>%s</text:p></table:table-cell>' % WORDS[(r + c) % len(WORDS)] for c in range(4))
        for r in range(20))
    parts.append('<table:table table:name="T"><table:table-column table:number-columns-repeated="4"/>%s'
                 '</table:table>' % rows)
    return doc("text", "<office:text>%s</office:text>" % "".join(parts))


def slides(seed):
    pages = []
    for s in range(10):
        paras = "".join('<text:p>%s</text:p>' % sentence(seed + s + k, 8) for k in range(5))
        pages.append('<draw:page draw:name="s%d"><draw:frame svg:x="1cm" svg:y="1cm" svg:width="24cm" '
                     'svg:height="15cm"><draw:text-box><text:p>Slide title %d</text:p>%s</draw:text-box>'
                     '</draw:frame></draw:page>' % (s, s + 1, paras))
    return doc("presentation", "<office:presentation>%s</office:presentation>" % "".join(pages))


def main():
    out, ndocx, npptx = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    os.makedirs(out, exist_ok=True)
    for i in range(ndocx):
        with open(os.path.join(out, "doc%03d.fodt" % i), "w", encoding="utf-8") as f:
            f.write(text_doc(i))
    for i in range(npptx):
        with open(os.path.join(out, "deck%03d.fodp" % i), "w", encoding="utf-8") as f:
            f.write(slides(i))


if __name__ == "__main__":
    main()
