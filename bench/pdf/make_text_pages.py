"""Writes a PDF of N pages, 40 lines of text each in one shared font, content unfiltered.

Usage: python3 make_text_pages.py OUT.pdf N
"""
import sys

path, n = sys.argv[1], int(sys.argv[2])
objs = ["<< /Type /Catalog /Pages 2 0 R >>", None, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
kids = []
for i in range(n):
    body = ("BT /F1 12 Tf 72 720 Td (page %d) Tj ET\n" % (i + 1)) * 40
    objs.append("<< /Length %d >>\nstream\n%sendstream" % (len(body), body))
    objs.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % len(objs))
    kids.append("%d 0 R" % len(objs))
objs[1] = "<< /Type /Pages /Count %d /Kids [%s] >>" % (n, " ".join(kids))
out, offs = b"%PDF-1.7\n", []
for k, o in enumerate(objs):
    offs.append(len(out))
    out += ("%d 0 obj\n%s\nendobj\n" % (k + 1, o)).encode()
x = len(out)
out += ("xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)).encode()
for o in offs:
    out += ("%010d 00000 n \n" % o).encode()
out += ("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, x)).encode()
open(path, "wb").write(out)
