#!/usr/bin/env python3
"""Judges the document and workbook readers on the cases that peers' corpora showed wrong.

Makes one small file per case (RTF control words and groups, Markdown characters, DOCX and XLSX
packages, ODS and XLS workbooks, encrypted packages), converts each with pellucora-cli to plain text
or CSV, and checks the words or cells that must and must not appear, or the message of a refusal.
LibreOffice (text and CSV export) and pandoc (plain text) convert the same files beside it, and
each case says whether the peers agree with what it expects, so that a case checks the readers,
not the script's idea of the format.

Extra files or folders given after the program are a corpus: each is converted by the program and
by LibreOffice, and the words of the two texts are compared (words the program lost, words it
added).

Usage: judge_readers.py PELLUCORA_CLI [CORPUS_FILE_OR_FOLDER...]
Prints one line per case and per corpus file, then the totals; exits 1 when a case fails.
"""
import collections
import csv
import io
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import zipfile

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
WML = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
OFFICE_DOC = REL + "/officeDocument"


# ---------------------------------------------------------------- compound files and BIFF8


def compound_file(streams):
    """A compound file of 512-byte sectors with `streams` (name -> bytes, each padded to at
    least 4096 bytes so that it lives in ordinary sectors) directly under the root."""
    names = list(streams)
    datas = []
    for name in names:
        d = streams[name]
        size = max(len(d), 4096)
        d = d + b"\0" * (size - len(d))
        d += b"\0" * ((-len(d)) % 512)
        datas.append((d, size))
    dir_entries = 1 + len(names)
    dir_sectors = (dir_entries * 128 + 511) // 512
    fat = []
    # sector 0: the sector table; then the directory; then the streams
    fat.append(0xFFFFFFFD)
    for i in range(dir_sectors):
        fat.append(1 + i + 1 if i + 1 < dir_sectors else 0xFFFFFFFE)
    starts = []
    for d, _ in datas:
        n = len(d) // 512
        start = len(fat)
        starts.append(start)
        for i in range(n):
            fat.append(start + i + 1 if i + 1 < n else 0xFFFFFFFE)
    assert len(fat) <= 128
    fat += [0xFFFFFFFF] * (128 - len(fat))

    def entry(name, typ, child, right, start, size):
        raw = name.encode("utf-16-le")
        e = raw + b"\0" * (64 - len(raw))
        e += struct.pack("<HBB", len(raw) + 2, typ, 1)
        e += struct.pack("<III", 0xFFFFFFFF, right, child)
        e += b"\0" * 16 + b"\0" * 4 + b"\0" * 16
        e += struct.pack("<IQ", start, size)
        return e

    directory = entry("Root Entry", 5, 1 if names else 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0)
    for i, name in enumerate(names):
        right = i + 2 if i + 1 < len(names) else 0xFFFFFFFF
        directory += entry(name, 2, 0xFFFFFFFF, right, starts[i], datas[i][1])
    directory += b"\0" * (dir_sectors * 512 - len(directory))
    header = bytearray(512)
    header[0:8] = b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"
    struct.pack_into("<HHHHH", header, 0x18, 0x3E, 3, 0xFFFE, 9, 6)
    struct.pack_into("<III", header, 0x2C, 1, 1, 0)
    struct.pack_into("<IIII", header, 0x38, 4096, 0xFFFFFFFE, 0, 0xFFFFFFFE)
    struct.pack_into("<I", header, 0x44, 0xFFFFFFFE)
    for i in range(109):
        struct.pack_into("<I", header, 0x4C + i * 4, 0 if i == 0 else 0xFFFFFFFF)
    out = bytes(header) + struct.pack("<128I", *fat) + directory
    for d, _ in datas:
        out += d
    return out


def rec(typ, data):
    return struct.pack("<HH", typ, len(data)) + data


def biff8(sheet_name, cells):
    """A BIFF8 workbook stream with one sheet; `cells` are (row, col, text) labels."""
    bof_globals = rec(0x0809, struct.pack("<HHHHII", 0x0600, 0x0005, 0, 0, 0, 0x0600))
    bof_sheet = rec(0x0809, struct.pack("<HHHHII", 0x0600, 0x0010, 0, 0, 0, 0x0600))
    eof = rec(0x000A, b"")
    name = sheet_name.encode("latin-1")
    boundsheet = lambda offset: rec(0x0085, struct.pack("<IBBBB", offset, 0, 0, len(name), 0) + name)
    # A codepage, one font, the XF records LibreOffice wants, and the sheet's position.
    globals_extra = rec(0x0042, struct.pack("<H", 1200))
    globals_extra += rec(0x0031, struct.pack("<HHHHHBBBB", 200, 0, 0x7FFF, 400, 0, 0, 0, 0, 0) + b"\x05\x00Arial")
    for _ in range(16):
        globals_extra += rec(0x00E0, struct.pack("<HHHBBBBIIH", 0, 0, 0xFFF5, 0x20, 0, 0, 0, 0, 0, 0x20C0))
    size = len(bof_globals) + len(globals_extra) + len(boundsheet(0)) + len(eof)
    rows = max(r for r, _, _ in cells) + 1
    cols = max(c for _, c, _ in cells) + 1
    body = rec(0x0200, struct.pack("<IIHHH", 0, rows, 0, cols, 0))
    for r, c, text in cells:
        t = text.encode("latin-1")
        body += rec(0x0204, struct.pack("<HHHHB", r, c, 15, len(t), 0) + t)
    return bof_globals + globals_extra + boundsheet(size) + eof + bof_sheet + body + eof


# ---------------------------------------------------------------- packages


def write_zip(path, parts):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in parts:
            z.writestr(name, data)


def content_types(overrides):
    items = "".join(f'<Override PartName="/{p}" ContentType="{t}"/>' for p, t in overrides)
    return ('<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/'
            'content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.'
            'relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>' + items + "</Types>")


def docx(path, body, main="word/document.xml"):
    doc = (f'<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="{WML}"><w:body>{body}'
           '<w:sectPr/></w:body></w:document>')
    ct = "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"
    write_zip(path, [("[Content_Types].xml", content_types([(main, ct)])),
                     ("_rels/.rels", f'<?xml version="1.0"?><Relationships xmlns="{PKG}"><Relationship Id="rId1" '
                                     f'Type="{OFFICE_DOC}" Target="{main}"/></Relationships>'),
                     (main, doc)])


def p(text):
    return f'<w:p><w:r><w:t xml:space="preserve">{text}</w:t></w:r></w:p>'


def tbl(rows):
    return "<w:tbl>" + "".join("<w:tr>" + "".join(f"<w:tc>{c}</w:tc>" for c in r) + "</w:tr>" for r in rows) + "</w:tbl>"


def xlsx(path, sheet_xml, workbook_extra="", workbook_part="xl/workbook.xml", styles=None):
    folder = workbook_part.rsplit("/", 1)[0]
    base = workbook_part.rsplit("/", 1)[1]
    wb = (f'<?xml version="1.0"?><workbook xmlns="{MAIN}" xmlns:r="{REL}" xmlns:mc="http://schemas.openxmlformats.org/'
          'markup-compatibility/2006" xmlns:x15="http://schemas.microsoft.com/office/spreadsheetml/2010/11/main" '
          f'mc:Ignorable="x15">{workbook_extra.split("|")[0]}<sheets><sheet name="S" sheetId="1" r:id="rId1"/>'
          f'</sheets>{workbook_extra.split("|")[1] if "|" in workbook_extra else ""}</workbook>')
    styles = styles or (f'<?xml version="1.0"?><styleSheet xmlns="{MAIN}"><fonts count="1"><font><sz val="11"/>'
                        '<name val="Calibri"/></font></fonts><fills count="1"><fill><patternFill patternType="none"/>'
                        '</fill></fills><borders count="1"><border/></borders><cellStyleXfs count="1"><xf numFmtId="0" '
                        'fontId="0" fillId="0" borderId="0"/></cellStyleXfs><cellXfs count="2"><xf numFmtId="0" '
                        'fontId="0" fillId="0" borderId="0" xfId="0"/><xf numFmtId="14" fontId="0" fillId="0" '
                        'borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs></styleSheet>')
    sheet = f'<?xml version="1.0"?><worksheet xmlns="{MAIN}"><sheetData>{sheet_xml}</sheetData></worksheet>'
    ct = [(workbook_part, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"),
          (f"{folder}/worksheets/sheet1.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"),
          (f"{folder}/styles.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml")]
    write_zip(path, [("[Content_Types].xml", content_types(ct)),
                     ("_rels/.rels", f'<?xml version="1.0"?><Relationships xmlns="{PKG}"><Relationship Id="rId1" '
                                     f'Type="{OFFICE_DOC}" Target="{workbook_part}"/></Relationships>'),
                     (workbook_part, wb),
                     (f"{folder}/_rels/{base}.rels",
                      f'<?xml version="1.0"?><Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{REL}/worksheet" '
                      f'Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="{REL}/styles" '
                      'Target="styles.xml"/></Relationships>'),
                     (f"{folder}/worksheets/sheet1.xml", sheet),
                     (f"{folder}/styles.xml", styles)])


def ods(path, null_date, cells):
    content = ('<?xml version="1.0"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:'
               'office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:'
               'tc:opendocument:xmlns:text:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
               'xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0" office:version="1.2">'
               '<office:automatic-styles><number:date-style style:name="N1"><number:year number:style="long"/>'
               '<number:text>-</number:text><number:month number:style="long"/><number:text>-</number:text>'
               '<number:day number:style="long"/></number:date-style><style:style style:name="ce1" '
               'style:family="table-cell" style:data-style-name="N1"/></office:automatic-styles>'
               '<office:body><office:spreadsheet>'
               f'<table:calculation-settings><table:null-date table:date-value="{null_date}"/>'
               '</table:calculation-settings><table:table table:name="S"><table:table-row>' + cells +
               '</table:table-row></table:table></office:spreadsheet></office:body></office:document-content>')
    manifest = ('<?xml version="1.0"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:'
                'manifest:1.0" manifest:version="1.2"><manifest:file-entry manifest:full-path="/" manifest:media-type='
                '"application/vnd.oasis.opendocument.spreadsheet"/><manifest:file-entry manifest:full-path="content.xml"'
                ' manifest:media-type="text/xml"/></manifest:manifest>')
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.spreadsheet")
        z.writestr("META-INF/manifest.xml", manifest, zipfile.ZIP_DEFLATED)
        z.writestr("content.xml", content, zipfile.ZIP_DEFLATED)


def jpeg(folder):
    """A small JPEG made by FFmpeg, or bytes that stand for one when FFmpeg is missing."""
    path = os.path.join(folder, "picture.jpg")
    if shutil.which("ffmpeg"):
        subprocess.run(["ffmpeg", "-v", "quiet", "-y", "-f", "lavfi", "-i", "testsrc=size=32x32", "-frames:v", "1", path])
    if os.path.exists(path):
        with open(path, "rb") as f:
            data = f.read()
        os.remove(path)
        return data
    return b"\xFF\xD8\xFF\xE0" + bytes(range(0x80, 0x100)) * 8 + b"\xFF\xD9"


# ---------------------------------------------------------------- the cases

Case = collections.namedtuple("Case", "item name target must must_not error peer")


def make_cases(folder):
    cases = []

    def add(item, name, data, target, must=(), must_not=(), error=None, peer="libreoffice"):
        path = os.path.join(folder, name)
        if callable(data):
            data(path)
        else:
            with open(path, "wb") as f:
                f.write(data.encode("utf-8") if isinstance(data, str) else data)
        cases.append(Case(item, name, target, list(must), list(must_not), error, peer))

    # 1. "\binN" in a picture: N raw bytes, whatever they are. A real JPEG, so that LibreOffice loads
    # it, with bytes after its end that would read as words.
    picture = jpeg(folder) + b" garbage {\\par} words \\'41 " + bytes(range(0x80, 0xC0)) * 4
    add(1, "bin-picture.rtf",
        b"{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Arial;}}\\f0 Before the picture "
        b"{\\pict\\jpegblip\\picw10\\pich10\\bin" + str(len(picture)).encode() + b" " + picture +
        b"} after it.\\par}", "txt", ["Before", "picture", "after"], ["garbage", "words", "\ufffd"])
    # 2. typographic control words.
    add(2, "typographic.rtf",
        "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 It\\rquote s \\ldblquote quoted\\rdblquote  and \\lquote single\\rquote"
        "  1990\\endash 1995\\emdash fine\\bullet end\\par}", "txt",
        ["It\u2019s", "\u201cquoted\u201d", "\u2018single\u2019", "1990\u20131995\u2014fine\u2022end"], ["Its"])
    # 3. headers and footers of each page side.
    add(3, "headers.rtf",
        "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\titlepg\\facingp{\\headerl LEFTHEADER\\par}{\\headerr RIGHTHEADER\\par}"
        "{\\headerf FIRSTHEADER\\par}{\\footerl LEFTFOOTER\\par}{\\footerr RIGHTFOOTER\\par}{\\footerf FIRSTFOOTER\\par}"
        "\\f0 Body text.\\par}", "txt", ["Body", "text."],
        ["LEFTHEADER", "RIGHTHEADER", "FIRSTHEADER", "LEFTFOOTER", "RIGHTFOOTER", "FIRSTFOOTER"])
    # 4. a line break or spaces after "{"; a field shows its result.
    add(4, "spaced-groups.rtf",
        "{\\rtf1\\ansi\n{ \\fonttbl\n  {\\f0\\froman Times New Roman;}\n  {\\f1\\fswiss Helvetica;}\n}\n"
        "{\n\\colortbl;\\red255\\green0\\blue0;}\n\\f0 See {\\field{\n\\*\\fldinst HYPERLINK \"https://example.org/\"}"
        "{\\fldrslt the site}} and {\\field{\\fldinst{HYPERLINK \"https://example.com/x\"}}{\\fldrslt{another}}}.\\par}",
        "txt", ["See", "the", "site", "another."], ["HYPERLINK", "Times", "Helvetica", "example.org", "example.com"])
    # 5. the fallback of a nested table.
    add(5, "nested-table.rtf",
        "{\\rtf1\\ansi\n\\trowd\\cellx5000\n\\pard\\intbl\\itap2 Inner one\\nestcell Inner two\\nestcell\n"
        "{\\*\\nesttableprops\\trowd\\cellx2000\\cellx4000\\nestrow}\n{\\nonesttables FALLBACKTEXT\\par}\n"
        "\\pard\\intbl\\itap1 Outer cell\\cell\n\\row\n\\pard\\itap0 Outside\\par\n}", "txt",
        ["Inner", "one", "two", "Outer", "Outside"], ["FALLBACKTEXT", "oneInner"])
    # 6. an XLSX in the 1904 date system with an extension element of the same local name.
    add(6, "date1904-extension.xlsx",
        lambda path: xlsx(path, '<row r="1"><c r="A1" s="1"><v>1</v></c><c r="B1"><v>7</v></c></row>',
                          '<workbookPr date1904="1"/>|<extLst><ext uri="{B58B0392-4F1F-4190-BB64-5DF3571DCE5F}">'
                          '<x15:workbookPr chartTrackingRefBase="1"/></ext></extLst>'),
        "csv", [("1904-01-02", "01/02/1904")], ["1899-12-31", "12/31/1899", "1900-01-01"])
    # 7. an ODS whose null date is 1904-01-01.
    add(7, "null-date-1904.ods",
        lambda path: ods(path, "1904-01-01", '<table:table-cell table:style-name="ce1" '
                         'office:value-type="date" office:date-value="1904-01-02T00:00:00"><text:p>1904-01-02</text:p></table:table-cell>'
                         '<table:table-cell table:style-name="ce1" office:value-type="date" office:date-value="2024-02-29">'
                         '<text:p>2024-02-29</text:p></table:table-cell>'),
        "csv", ["1904-01-02", "2024-02-29"], ["1899-12-31", "2028-03-01"])
    # 8. a BIFF8 workbook in a stream named "BOOK".
    add(8, "book-in-capitals.xls", compound_file({"BOOK": biff8("Sheet1", [(0, 0, "capitalised"), (1, 0, "stream")])}),
        "csv", ["capitalised", "stream"])
    # 9. encrypted packages.
    encrypted = compound_file({"EncryptionInfo": struct.pack("<HHI", 4, 4, 0x40) + b"\0" * 64,
                               "EncryptedPackage": struct.pack("<Q", 5000) + os.urandom(5000)})
    add(9, "encrypted.docx", encrypted, "txt", error="password-protected", peer=None)
    add(9, "encrypted.xlsx", encrypted, "csv", error="password-protected", peer=None)
    # 10. Markdown characters.
    add(10, "characters.md",
        "Run my_script_name.py with https://example.org/a_b_c and `code_here` or `a*b*c`.\n\n"
        "Two * three * four, 2*3, an *unpaired mark and snake_case_name.\n\n"
        "Some *italic* and **bold** and _under_ words.\n", "txt",
        ["my_script_name.py", "https://example.org/a_b_c", "code_here", "a*b*c.", "*", "2*3,", "*unpaired",
         "snake_case_name.", "italic", "bold", "under"], ["myscriptname.py", "codehere"], peer="pandoc")
    # 11. the main part named by the package relationships.
    add(11, "main-part-elsewhere.docx",
        lambda path: docx(path, p("Main text of the document."), main="content/body.xml"), "txt",
        ["Main", "document."])
    add(11, "workbook-part-elsewhere.xlsx",
        lambda path: xlsx(path, '<row r="1"><c r="A1" t="inlineStr"><is><t>found</t></is></c></row>',
                          workbook_part="book/main.xml"), "csv", ["found"])
    # 12. nested DOCX tables.
    nested = tbl([[p("Table"), p("Right")], [p("Between"), p("Last")]])
    add(12, "nested-tables.docx",
        lambda path: docx(path, p("Lorem.") + tbl([[p("Text before") + nested + p("Text after")]]) + p("End.")),
        "txt", ["before", "Table", "Between", "Text", "after", "Right", "Last"],
        ["beforeTable", "TableBetween", "BetweenText", "TableRight"])
    return cases


# ---------------------------------------------------------------- running


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def words(text):
    return text.split()


def ours(cli, path, target, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    r = run([cli, "convert", path, "--to", target, "-o", out_dir])
    stem = os.path.splitext(os.path.basename(path))[0]
    made = [f for f in os.listdir(out_dir) if f.startswith(stem + ".") or f.startswith(stem + "-")]
    if r.returncode != 0 or not made:
        said = (r.stderr.decode("utf-8", "replace") + r.stdout.decode("utf-8", "replace")).strip()
        return None, said.splitlines()[0].split(": ", 1)[-1] if said else ""
    with open(os.path.join(out_dir, sorted(made)[0]), "rb") as f:
        return f.read().decode("utf-8", "replace"), ""


def libreoffice(paths, target, out_dir, profile):
    """Converts all `paths` in one LibreOffice run; gives path -> text (None where it made nothing)."""
    soffice = shutil.which("soffice") or shutil.which("libreoffice")
    if not soffice or not paths:
        return {}
    os.makedirs(out_dir, exist_ok=True)
    filt = "txt:Text (encoded):UTF8" if target == "txt" else "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1"
    # In batches, so that a file LibreOffice chokes on costs its batch, not the whole run.
    for start in range(0, len(paths), 25):
        batch = paths[start:start + 25]
        # A session of its own, so that a batch that takes too long ends with every process it started.
        proc = subprocess.Popen([soffice, f"-env:UserInstallation=file://{profile}", "--headless", "--convert-to", filt,
                                 "--outdir", out_dir] + batch, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        try:
            proc.wait(timeout=900)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            print(f"LibreOffice took too long on {len(batch)} files; they count as not judged", file=sys.stderr)
    out = {}
    for path in paths:
        stem = os.path.splitext(os.path.basename(path))[0]
        made = [f for f in os.listdir(out_dir) if f.startswith(stem)]
        if made:
            with open(os.path.join(out_dir, sorted(made)[0]), "rb") as f:
                out[path] = f.read().decode("utf-8", "replace").lstrip("\ufeff")
        else:
            out[path] = None
    return out


def pandoc(path):
    if not shutil.which("pandoc"):
        return None
    # CommonMark, the rules Markdown readers share; pandoc's own Markdown pairs marks more freely.
    r = run(["pandoc", "-f", "commonmark", path, "-t", "plain", "--wrap=none"])
    return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else None


def cells(text):
    return [c for row in csv.reader(io.StringIO(text)) for c in row]


def check(text, case):
    """The failed checks of one output: missing words, words that must not be there."""
    units = cells(text) if case.target == "csv" else words(text)
    joined = " ".join(units)
    failed = []
    for w in case.must:
        forms = w if isinstance(w, tuple) else (w,)  # a date in any of the forms peers write it
        ok = any(f == u or (case.target == "csv" and u.startswith(f)) for f in forms for u in units)
        if not ok:
            failed.append(f"missing {forms[0]!r}")
    for w in case.must_not:
        if w in joined:
            failed.append(f"has {w!r}")
    return failed


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    cli = os.path.abspath(sys.argv[1])
    corpus = []
    for arg in sys.argv[2:]:
        if os.path.isdir(arg):
            for root, _, files in os.walk(arg):
                corpus += [os.path.join(root, f) for f in sorted(files)]
        else:
            corpus.append(arg)
    work = tempfile.mkdtemp(prefix="pellucora-judge-")
    try:
        env_profile = os.path.join(work, "lo-profile")
        cases_dir = os.path.join(work, "cases")
        os.makedirs(cases_dir)
        cases = make_cases(cases_dir)
        paths = {c.name: os.path.join(cases_dir, c.name) for c in cases}
        peer = {}
        for target in ("txt", "csv"):
            lo_paths = [paths[c.name] for c in cases if c.peer == "libreoffice" and c.target == target]
            peer.update(libreoffice(lo_paths, target, os.path.join(work, "lo-" + target), env_profile))
        failures = 0
        print(f"{'item':>4}  {'case':32} {'ours':28} peer")
        for c in cases:
            text, err = ours(cli, paths[c.name], c.target, os.path.join(work, "ours", c.name))
            if c.error:
                wrong = [] if (text is None and c.error in err) else [
                    f"expected a refusal naming {c.error!r}, got " + (repr(err) if text is None else "a conversion")]
            elif text is None:
                wrong = [f"refused: {err}"]
            else:
                wrong = check(text, c)
            failures += len(wrong)
            if c.peer == "libreoffice":
                ptext = peer.get(paths[c.name])
                verdict = "LibreOffice: no output" if ptext is None else (
                    "LibreOffice agrees" if not check(ptext, c) else "LibreOffice differs: " + "; ".join(check(ptext, c)))
            elif c.peer == "pandoc":
                ptext = pandoc(paths[c.name])
                verdict = "pandoc: no output" if ptext is None else (
                    "pandoc agrees" if not check(ptext, c) else "pandoc differs: " + "; ".join(check(ptext, c)))
            else:
                verdict = "-"
            print(f"{c.item:>4}  {c.name:32} {'ok' if not wrong else '; '.join(wrong):28} {verdict}")
        print(f"cases: {len(cases)}, failed checks: {failures}")

        if corpus:
            print()
            print(f"{'corpus file':48} {'ours':>6} {'peer':>6} {'lost':>6} {'added':>6}")
            lost_all = added_all = 0
            docs = [f for f in corpus if os.path.splitext(f)[1].lower() in (".rtf", ".docx", ".odt", ".txt")]
            marks = [f for f in corpus if os.path.splitext(f)[1].lower() == ".md"]
            books = [f for f in corpus if os.path.splitext(f)[1].lower() in (".xlsx", ".xls", ".xlsm", ".ods", ".xlsb")]
            lo = libreoffice(docs, "txt", os.path.join(work, "lo-corpus-txt"), env_profile)
            lo.update(libreoffice(books, "csv", os.path.join(work, "lo-corpus-csv"), env_profile))
            # LibreOffice reads no Markdown: pandoc's CommonMark reader judges it.
            lo.update({f: pandoc(f) for f in marks})
            for f in docs + marks + books:
                target = "csv" if f in books else "txt"
                text, err = ours(cli, f, target, os.path.join(work, "ours-corpus", os.path.basename(f)))
                ref = lo.get(f)
                split = cells if target == "csv" else words
                a = collections.Counter(split(text or ""))
                b = collections.Counter(split(ref or ""))
                lost = sum((b - a).values()) if ref is not None else 0
                added = sum((a - b).values()) if ref is not None else 0
                lost_all += lost
                added_all += added
                mark = "refused" if text is None else str(sum(a.values()))
                print(f"{os.path.basename(f)[:48]:48} {mark:>6} {sum(b.values()) if ref is not None else '-':>6} "
                      f"{lost:>6} {added:>6}")
            print(f"corpus: {len(docs) + len(marks) + len(books)} files, words or cells lost {lost_all}, added "
                  f"{added_all} (against LibreOffice; Markdown against pandoc)")
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
