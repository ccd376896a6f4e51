#!/usr/bin/env python3
"""Small files that stand for far larger ones: spaces written as counts, cells
repeated across a row, shared strings used by every cell, runs of empty
paragraphs, a Markdown table too wide for a page, and a workbook of many sheets.
Usage: make_expanding.py FOLDER"""
import os
import sys
import zipfile

D = zipfile.ZIP_DEFLATED
ODS_HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<office:document-content '
            'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
            'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
            'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2">')


def package(path, mimetype, parts):
    with zipfile.ZipFile(path, 'w') as z:
        if mimetype:
            z.writestr('mimetype', mimetype, zipfile.ZIP_STORED)
        for name, data in parts:
            z.writestr(name, data, D)


def ods_spaces(path, runs, columns):
    cell = ('<table:table-cell table:number-columns-repeated="%d" office:value-type="string"><text:p>x%s</text:p>'
            '</table:table-cell>' % (columns, '<text:s text:c="1024"/>' * runs))
    content = (ODS_HEAD + '<office:body><office:spreadsheet><table:table table:name="S"><table:table-row>' + cell +
               '</table:table-row></table:table></office:spreadsheet></office:body></office:document-content>')
    package(path, 'application/vnd.oasis.opendocument.spreadsheet', [('content.xml', content)])


def odt_spaces(path, paragraphs, runs):
    para = '<text:p>x' + '<text:s text:c="1024"/>' * runs + '</text:p>'
    content = (ODS_HEAD + '<office:body><office:text>' + para * paragraphs +
               '</office:text></office:body></office:document-content>')
    package(path, 'application/vnd.oasis.opendocument.text', [('content.xml', content)])


DOCX_TYPES = ('<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/'
              'content-types"><Default Extension="xml" ContentType="application/xml"/></Types>')


def docx_empty(path, paragraphs):
    body = ('<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/'
            'wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>start</w:t></w:r></w:p>' + '<w:p/>' * paragraphs +
            '<w:p><w:r><w:t>end</w:t></w:r></w:p></w:body></w:document>')
    package(path, None, [('[Content_Types].xml', DOCX_TYPES), ('word/document.xml', body)])


def xlsx(path, sheets, strings):
    """sheets: list of (name, sheet xml body); strings: the shared strings."""
    ns = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
    rns = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
    pr = 'http://schemas.openxmlformats.org/package/2006/relationships'
    wb = ['<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="%s" xmlns:r="%s"><sheets>' % (ns, rns)]
    rels = ['<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="%s">' % pr]
    parts = []
    for i, (name, data) in enumerate(sheets, 1):
        wb.append('<sheet name="%s" sheetId="%d" r:id="rId%d"/>' % (name, i, i))
        rels.append('<Relationship Id="rId%d" Type="%s/worksheet" Target="worksheets/sheet%d.xml"/>' % (i, rns, i))
        parts.append(('xl/worksheets/sheet%d.xml' % i,
                      '<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="%s"><sheetData>%s</sheetData></worksheet>'
                      % (ns, data)))
    n = len(sheets) + 1
    rels.append('<Relationship Id="rId%d" Type="%s/sharedStrings" Target="sharedStrings.xml"/>' % (n, rns))
    wb.append('</sheets></workbook>')
    rels.append('</Relationships>')
    sst = ('<?xml version="1.0" encoding="UTF-8"?><sst xmlns="%s">' % ns +
           ''.join('<si><t>%s</t></si>' % s for s in strings) + '</sst>')
    root = ('<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="%s"><Relationship Id="rId1" '
            'Type="%s/officeDocument" Target="xl/workbook.xml"/></Relationships>' % (pr, rns))
    package(path, None, [('[Content_Types].xml', DOCX_TYPES), ('_rels/.rels', root),
                         ('xl/workbook.xml', ''.join(wb)), ('xl/_rels/workbook.xml.rels', ''.join(rels)),
                         ('xl/sharedStrings.xml', sst)] + parts)


def column_name(c):
    s = ''
    c += 1
    while c:
        c, r = divmod(c - 1, 26)
        s = chr(65 + r) + s
    return s


def shared_rows(rows, columns):
    return ''.join('<row r="%d">%s</row>' % (r + 1, ''.join(
        '<c r="%s%d" t="s"><v>0</v></c>' % (column_name(c), r + 1) for c in range(columns))) for r in range(rows))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    p = lambda name: os.path.join(out, name)
    # One cell of 256 KiB of spaces repeated over every column: a 4 GiB row.
    ods_spaces(p('spaces.ods'), 256, 16384)
    # 4,000 paragraphs of 330 KiB of spaces each: 1.3 GiB of text.
    odt_spaces(p('spaces.odt'), 4000, 330)
    # 35 million empty paragraphs (the part just under its 256 MiB cap).
    docx_empty(p('empty-paragraphs.docx'), 35_000_000)
    # A 64 KiB shared string in every cell of a full row: a 1 GiB row.
    xlsx(p('shared-wide.xlsx'), [('S', shared_rows(1, 16384))], ['y' * 65536])
    # A 1 KiB shared string in 200,000 cells: a real 200 MiB CSV.
    xlsx(p('shared-real.xlsx'), [('S', shared_rows(4000, 50))], ['z' * 1024])
    # 100,000 sheets of one shared cell each, all named alike.
    xlsx(p('many-sheets.xlsx'), [('Data', shared_rows(1, 1))] * 100_000, ['v'])
    # 60,000 tables of one cell each, all named alike.
    table = '<table:table table:name="Data"><table:table-row><table:table-cell office:value-type="float" ' \
            'office:value="1"/></table:table-row></table:table>'
    package(p('many-sheets.ods'), 'application/vnd.oasis.opendocument.spreadsheet',
            [('content.xml', ODS_HEAD + '<office:body><office:spreadsheet>' + table * 60000 +
              '</office:spreadsheet></office:body></office:document-content>')])
    # A Markdown table whose header row has 20,000 cells of 300 characters.
    with open(p('wide-table.md'), 'w') as f:
        f.write('|' + '|'.join(('head%d ' % i) * 40 for i in range(20000)) + '|\n')
        f.write('|' + '|'.join('---' for _ in range(20000)) + '|\n')
        f.write('|' + '|'.join('c%d' % i for i in range(20000)) + '|\n')


main()
