"""A PDF made of the given objects (numbered from 1, the first the catalogue) with a classic
cross-reference table: the smallest file the benches need to hand a reader a crafted object."""


def write_pdf(objs, path):
    out, offs = b'%PDF-1.4\n', []
    for i, o in enumerate(objs):
        offs.append(len(out))
        out += b'%d 0 obj\n' % (i + 1) + o + b'\nendobj\n'
    x = len(out)
    out += b'xref\n0 %d\n0000000000 65535 f \n' % (len(objs) + 1) + b''.join(b'%010d 00000 n \n' % o for o in offs)
    out += b'trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % (len(objs) + 1, x)
    with open(path, 'wb') as f:
        f.write(out)


def write_packed_pages(path, pages, padding):
    """A PDF of `pages` pages, each page object alone in an object stream of its own whose
    objects start `padding` bytes of spaces into the stream (so it inflates to that much
    from a few KB), with the cross-reference data in a stream, as packed files have it."""
    import zlib
    font = b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'
    plain = {1: b'<< /Type /Catalog /Pages 2 0 R >>', 3: font}
    packed = {}  # page object -> object stream
    kids = []
    for k in range(pages):
        content, stream, page = 4 + 3 * k, 5 + 3 * k, 6 + 3 * k
        text = b'BT /F1 24 Tf 72 700 Td (PACKED %d) Tj ET' % (k + 1)
        plain[content] = b'<< /Length %d >>\nstream\n' % len(text) + text + b'\nendstream'
        body = b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> ' \
               b'/Contents %d 0 R >>' % content
        head = b'%d 0 ' % page
        data = zlib.compress(head + b' ' * (padding - len(head)) + body, 9)
        plain[stream] = b'<< /Type /ObjStm /N 1 /First %d /Filter /FlateDecode /Length %d >>\nstream\n' % (
            padding, len(data)) + data + b'\nendstream'
        packed[page] = stream
        kids.append(page)
    plain[2] = b'<< /Type /Pages /Kids [' + b' '.join(b'%d 0 R' % k for k in kids) + b'] /Count %d >>' % pages
    xref = 4 + 3 * pages
    out, offs = bytearray(b'%PDF-1.7\n%\xe2\xe3\xcf\xd3\n'), {}
    for n in sorted(plain):
        offs[n] = len(out)
        out += b'%d 0 obj\n' % n + plain[n] + b'\nendobj\n'
    offs[xref] = len(out)
    rows = bytearray(b'\x00' + (0).to_bytes(4, 'big') + b'\xff\xff')
    for n in range(1, xref + 1):
        if n in packed:
            rows += b'\x02' + packed[n].to_bytes(4, 'big') + (0).to_bytes(2, 'big')
        else:
            rows += b'\x01' + offs[n].to_bytes(4, 'big') + (0).to_bytes(2, 'big')
    rows = zlib.compress(bytes(rows))
    out += b'%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 2] /Root 1 0 R /Filter /FlateDecode /Length %d >>\nstream\n' % (
        xref, xref + 1, len(rows)) + rows + b'\nendstream\nendobj\n'
    out += b'startxref\n%d\n%%%%EOF\n' % offs[xref]
    with open(path, 'wb') as f:
        f.write(out)


def write_packed(path, plain, streams):
    """A PDF of `plain` objects (number -> body, 1 the catalogue) and object streams
    (stream number -> [(object, text, bytes stored after it)]), with the cross-reference
    data in a stream."""
    import zlib
    stored, packed = dict(plain), {}
    for s, objects in streams.items():
        header, body = b'', b''
        for k, (n, text, after) in enumerate(objects):
            header += b'%d %d ' % (n, len(body))
            body += text + after
            packed[n] = (s, k)
        header += b'\n'
        data = zlib.compress(header + body, 9)
        stored[s] = b'<< /Type /ObjStm /N %d /First %d /Filter /FlateDecode /Length %d >>\nstream\n' % (
            len(objects), len(header), len(data)) + data + b'\nendstream'
    xref = max(list(stored) + list(packed)) + 1
    out, offs = bytearray(b'%PDF-1.7\n%\xe2\xe3\xcf\xd3\n'), {}
    for n in sorted(stored):
        offs[n] = len(out)
        out += b'%d 0 obj\n' % n + stored[n] + b'\nendobj\n'
    offs[xref] = len(out)
    rows = bytearray(b'\x00' + (0).to_bytes(4, 'big') + b'\xff\xff')
    for n in range(1, xref + 1):
        if n in packed:
            rows += b'\x02' + packed[n][0].to_bytes(4, 'big') + packed[n][1].to_bytes(2, 'big')
        elif n in offs:
            rows += b'\x01' + offs[n].to_bytes(4, 'big') + (0).to_bytes(2, 'big')
        else:
            rows += b'\x00' + (0).to_bytes(4, 'big') + (1).to_bytes(2, 'big')
    rows = zlib.compress(bytes(rows))
    out += b'%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 2] /Root 1 0 R /Filter /FlateDecode /Length %d >>\nstream\n' % (
        xref, xref + 1, len(rows)) + rows + b'\nendstream\nendobj\n'
    out += b'startxref\n%d\n%%%%EOF\n' % offs[xref]
    with open(path, 'wb') as f:
        f.write(out)


_FONT = b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'


def _content(mark):
    text = b'BT /F1 24 Tf 72 700 Td (%s) Tj ET' % mark
    return b'<< /Length %d >>\nstream\n' % len(text) + text + b'\nendstream'


def _page(content, font, extra=b''):
    return b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 %d 0 R >> >> ' \
           b'/Contents %d 0 R%s >>' % (font, content, extra)


def _kids(pages):
    return b'<< /Type /Pages /Kids [' + b' '.join(b'%d 0 R' % k for k in pages) + b'] /Count %d >>' % len(pages)


def write_pages_first(path, pages, padding):
    """Every page first in an object stream of its own, `padding` blanks after it and
    its font after those."""
    plain, streams, kids = {1: b'<< /Type /Catalog /Pages 2 0 R >>'}, {}, []
    for k in range(pages):
        content, stream, page, font = 3 + 4 * k, 4 + 4 * k, 5 + 4 * k, 6 + 4 * k
        plain[content] = _content(b'FIRST %d' % (k + 1))
        streams[stream] = [(page, _page(content, font), b' ' * padding), (font, _FONT, b'')]
        kids.append(page)
    plain[2] = _kids(kids)
    write_packed(path, plain, streams)


def write_shared_annotation(path, pages, padding):
    """`pages` pages that each list one annotation, packed first in its object stream
    with `padding` blanks after it."""
    plain, kids = {1: b'<< /Type /Catalog /Pages 2 0 R >>', 3: _FONT}, []
    for k in range(pages):
        content, page = 10 + 2 * k, 11 + 2 * k
        plain[content] = _content(b'SHARED %d' % (k + 1))
        plain[page] = _page(content, 3, b' /Annots [4 0 R]')
        kids.append(page)
    plain[2] = _kids(kids)
    annotation = b'<< /Type /Annot /Subtype /Square /Rect [100 100 200 200] /C [1 0 0] >>'
    write_packed(path, plain, {5: [(4, annotation, b' ' * padding), (6, b'<< /Unused true >>', b'')]})


def write_named_often(path, times, padding):
    """One page that names one packed annotation `times` times; the annotation is first
    in its object stream, `padding` blanks after it."""
    annots = b' /Annots [' + b'4 0 R ' * times + b']'
    plain = {1: b'<< /Type /Catalog /Pages 2 0 R >>', 2: _kids([7]), 3: _FONT, 6: _content(b'NAMED OFTEN'),
             7: _page(6, 3, annots)}
    annotation = b'<< /Type /Annot /Subtype /Text /Rect [10 10 30 30] /Contents (note) >>'
    write_packed(path, plain, {5: [(4, annotation, b' ' * padding)]})


def write_unused_objects(path, count):
    """One page whose cross-reference stream also lists `count` unused (free) objects
    after the page's own, rows of zeros: about 55 KB at 8 million."""
    import zlib
    plain = {1: b'<< /Type /Catalog /Pages 2 0 R >>', 2: _kids([3]), 3: _page(4, 5), 4: _content(b'UNUSED'),
             5: _FONT}
    out, offs = bytearray(b'%PDF-1.7\n%\xe2\xe3\xcf\xd3\n'), {}
    for n in sorted(plain):
        offs[n] = len(out)
        out += b'%d 0 obj\n' % n + plain[n] + b'\nendobj\n'
    xref = 6
    offs[xref] = len(out)
    z = zlib.compressobj(9)
    rows = z.compress(b'\x00' + (0).to_bytes(4, 'big') + b'\xff\xff')
    for n in range(1, xref + 1):
        rows += z.compress(b'\x01' + offs[n].to_bytes(4, 'big') + (0).to_bytes(2, 'big'))
    free = b'\x00' * 7 * 65536
    for k in range(0, count, 65536):
        rows += z.compress(free[:7 * min(65536, count - k)])
    rows += z.flush()
    out += b'%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 2] /Root 1 0 R /Filter /FlateDecode /Length %d >>\nstream\n' % (
        xref, xref + 1 + count, len(rows)) + rows + b'\nendstream\nendobj\n'
    out += b'startxref\n%d\n%%%%EOF\n' % offs[xref]
    with open(path, 'wb') as f:
        f.write(out)
