#!/usr/bin/env python3
"""Judges the document and workbook conversions on a folder of real files, fetching nothing.

Every document (DOCX, ODT, RTF, Markdown, TXT) is converted by pellucora-cli to each target given
(txt, html, md, pdf, docx, odt, rtf, epub); the words of each result, read back as text, are
compared with the words LibreOffice's text export finds in the input (pandoc's CommonMark reader
for Markdown): words the program lost and words it added, per input format and target. The HTML
result's structure (headings, bullet and numbered lists, list items, tables) is counted beside
pandoc's HTML of the same input, and per file the numbers of numbered list items, in document order,
and the number of headings beside pandoc's (its JSON tree): files that differ are listed. Per file,
the words each target lost against LibreOffice's text export (headings and list labels are words
there too), the words our Markdown, read as GFM, loses against our HTML of the same input, and the
structure pandoc's CommonMark reader finds in our Markdown (lists, their deepest nesting, headings,
code blocks, thematic breaks, raw HTML) beside what pandoc finds in the input itself: files that differ are listed. Every workbook (XLSX, XLSM, XLSB, XLS, ODS) is converted to CSV,
ODS and XLSX, and the cells of each result, as LibreOffice shows them, are compared with the cells
LibreOffice shows for the input.

Usage: judge_corpus.py PELLUCORA_CLI FOLDER_OR_FILE... [--targets txt,html,md,pdf,docx,odt,rtf,epub]
The peers: LibreOffice (soffice), pandoc, pdftotext. A peer that is missing leaves its columns empty.
"""
import collections
import html.parser
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from judge_readers import cells, libreoffice, ours, run, words  # noqa: E402

DOCS = (".docx", ".odt", ".rtf", ".md", ".txt")
BOOKS = (".xlsx", ".xlsm", ".xlsb", ".xls", ".ods")
PANDOC_FORMAT = {".docx": "docx", ".odt": "odt", ".rtf": "rtf", ".md": "commonmark"}
STRUCTURE = ("h", "ul", "ol", "li", "table")


class TextOf(html.parser.HTMLParser):
    """The text of an HTML page, blocks on lines of their own."""

    def __init__(self):
        super().__init__()
        self.parts = []
        self.skip = 0

    def handle_starttag(self, tag, attrs):
        if tag in ("script", "style", "head"):
            self.skip += 1
        self.parts.append("\n")

    def handle_endtag(self, tag):
        if tag in ("script", "style", "head"):
            self.skip = max(0, self.skip - 1)
        self.parts.append("\n")

    def handle_data(self, data):
        if not self.skip:
            self.parts.append(data)


def html_text(markup):
    p = TextOf()
    p.feed(markup)
    return "".join(p.parts)


INLINE = ("b", "i", "u", "em", "strong", "span", "a", "sup", "sub", "code", "s", "small")


class InlineTextOf(TextOf):
    """The text of an HTML page as a reader sees it: inline tags part no words."""

    def handle_starttag(self, tag, attrs):
        if tag not in INLINE:
            super().handle_starttag(tag, attrs)

    def handle_endtag(self, tag):
        if tag not in INLINE:
            super().handle_endtag(tag)


def html_words_as_shown(markup):
    p = InlineTextOf()
    p.feed(markup)
    return words("".join(p.parts))


def structure(markup):
    """Counts of headings, lists, items and tables in an HTML text."""
    tags = collections.Counter(t.lower() for t in re.findall(r"<([a-zA-Z][a-zA-Z0-9]*)[\s>/]", markup))
    return {"h": sum(tags[f"h{i}"] for i in range(1, 7)), "ul": tags["ul"], "ol": tags["ol"], "li": tags["li"],
            "table": tags["table"]}


def pandoc_numbers(tree):
    """The numbers of numbered list items in document order, and the number of headings, of pandoc's JSON."""
    numbers, headings = [], 0

    def walk(node):
        nonlocal headings
        if isinstance(node, list):
            for n in node:
                walk(n)
        elif isinstance(node, dict):
            kind = node.get("t")
            if kind == "Header":
                headings += 1
            elif kind == "OrderedList":
                start = node["c"][0][0]
                for i, item in enumerate(node["c"][1]):
                    numbers.append(start + i)
                    walk(item)
                return
            walk(node.get("c"))

    walk(tree.get("blocks", []))
    return numbers, headings


MD_STRUCTURE = ("lists", "depth", "cell lists", "headings", "code", "rules", "html")


def md_structure(tree):
    """What pandoc's JSON tree holds: lists outside tables, their deepest nesting, lists inside table
    cells (a GFM table's cell holds one line, so our Markdown gives their items as text), headings,
    code blocks, thematic breaks and raw HTML."""
    found = collections.Counter()

    def walk(node, depth, in_table):
        if isinstance(node, list):
            for n in node:
                walk(n, depth, in_table)
            return
        if not isinstance(node, dict):
            return
        kind = node.get("t")
        if kind in ("BulletList", "OrderedList"):
            if in_table:
                found["cell lists"] += 1
            else:
                found["lists"] += 1
                found["depth"] = max(found["depth"], depth + 1)
            walk(node.get("c"), depth + 1, in_table)
            return
        if kind == "Header":
            found["headings"] += 1
        elif kind == "CodeBlock":
            found["code"] += 1
        elif kind == "HorizontalRule":
            found["rules"] += 1
        elif kind in ("RawBlock", "RawInline") and node["c"][0] == "html":
            found["html"] += 1
        walk(node.get("c"), depth, in_table or kind == "Table")

    walk(tree.get("blocks", []), 0, False)
    return {k: found[k] for k in MD_STRUCTURE}


def html_numbers(markup):
    """The numbers our HTML gives its numbered list items (<ol start>), and its number of headings."""
    numbers, lists = [], []
    for tag, attrs in re.findall(r"<(/?(?:ol|ul|li|h[1-6]))\b([^>]*)>", markup):
        if tag == "ol":
            m = re.search(r'start="(-?\d+)"', attrs)
            lists.append(["ol", int(m.group(1)) if m else 1])
        elif tag == "ul":
            lists.append(["ul", 0])
        elif tag in ("/ol", "/ul"):
            if lists:
                lists.pop()
        elif tag == "li" and lists and lists[-1][0] == "ol":
            numbers.append(lists[-1][1])
            lists[-1][1] += 1
    return numbers, len(re.findall(r"<h[1-6][\s>]", markup))


def pandoc(args, path):
    if not shutil.which("pandoc"):
        return None
    r = run(["pandoc"] + args + [path, "--wrap=none"])
    return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else None


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def convert(cli, path, target, out_dir):
    """Our result of `path` as `target`: its path, or None when the program refused it."""
    os.makedirs(out_dir, exist_ok=True)
    r = run([cli, "convert", path, "--to", target, "-o", out_dir])
    stem = os.path.splitext(os.path.basename(path))[0]
    made = [f for f in os.listdir(out_dir) if f.startswith(stem + ".") and f.endswith("." + target)]
    return os.path.join(out_dir, sorted(made)[0]) if r.returncode == 0 and made else None


def epub_text(path):
    out = []
    with zipfile.ZipFile(path) as z:
        for name in z.namelist():
            if name.endswith((".xhtml", ".html")) and not name.endswith("nav.xhtml"):
                out.append(html_text(z.read(name).decode("utf-8", "replace")))
    return "\n".join(out)


def difference(ours_units, peer_units):
    a, b = collections.Counter(ours_units), collections.Counter(peer_units)
    return sum((b - a).values()), sum((a - b).values())


def main():
    args = sys.argv[1:]
    targets = ["txt", "html", "md", "pdf"]
    if "--targets" in args:
        i = args.index("--targets")
        targets = [t for t in args[i + 1].split(",") if t]
        del args[i:i + 2]
    if len(args) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    cli = os.path.abspath(args[0])
    files = []
    for arg in args[1:]:
        if os.path.isdir(arg):
            for root, _, names in os.walk(arg):
                files += [os.path.join(root, n) for n in sorted(names)]
        else:
            files.append(arg)
    ext = lambda f: os.path.splitext(f)[1].lower()  # noqa: E731
    work = tempfile.mkdtemp(prefix="pellucora-corpus-")
    profile = os.path.join(work, "lo-profile")
    try:
        # Each file under a name of its own: LibreOffice's results are found by the input's stem, and a
        # corpus may hold book.xlsx beside book.xlsb.
        os.makedirs(os.path.join(work, "in"))
        named = []
        for n, f in enumerate(files):
            if ext(f) in DOCS + BOOKS:
                alias = os.path.join(work, "in", f"{n:05}-{os.path.basename(f)}")
                os.symlink(os.path.abspath(f), alias)
                named.append(alias)
        docs = [f for f in named if ext(f) in DOCS]
        books = [f for f in named if ext(f) in BOOKS]
        # The peers' view of every input, each in one LibreOffice run.
        lo_docs = [f for f in docs if ext(f) != ".md"]
        reference = libreoffice(lo_docs, "txt", os.path.join(work, "lo-in-txt"), profile)
        for f in docs:
            if ext(f) == ".md":
                reference[f] = pandoc(["-f", "commonmark", "-t", "plain"], f)
        book_reference = libreoffice(books, "csv", os.path.join(work, "lo-in-csv"), profile)

        # Words: every document to every target, read back as text.
        lost = collections.defaultdict(int)
        added = collections.defaultdict(int)
        judged = collections.defaultdict(int)
        refused = collections.defaultdict(int)
        back_by_lo = collections.defaultdict(list)  # target -> [(input, our result)]
        lost_by_file = collections.defaultdict(dict)  # input -> target -> words lost
        markdown = {}  # input -> our Markdown result
        html_words = {}  # input -> the words of our HTML result
        for n, f in enumerate(docs):
            for target in targets:
                key = (ext(f)[1:], target)
                if ext(f) == "." + target:
                    continue
                out = convert(cli, f, target, os.path.join(work, "ours", str(n), target))
                if out is None:
                    refused[key] += 1
                    continue
                if target in ("docx", "odt", "rtf"):
                    back_by_lo[target].append((f, out))
                    continue
                if target == "md":
                    markdown[f] = out
                if target == "txt":
                    text = read_bytes(out).decode("utf-8", "replace")
                elif target == "html":
                    text = html_text(read_bytes(out).decode("utf-8", "replace"))
                    html_words[f] = html_words_as_shown(read_bytes(out).decode("utf-8", "replace"))
                elif target == "epub":
                    text = epub_text(out)
                elif target == "md":
                    text = pandoc(["-f", "commonmark", "-t", "plain"], out)
                elif target == "pdf":
                    r = run(["pdftotext", "-enc", "UTF-8", out, "-"]) if shutil.which("pdftotext") else None
                    text = r.stdout.decode("utf-8", "replace") if r and r.returncode == 0 else None
                else:
                    text = None
                if text is None or reference.get(f) is None:
                    continue
                l, a = difference(words(text), words(reference[f]))
                lost[key] += l
                added[key] += a
                judged[key] += 1
                lost_by_file[f][target] = l
        for target, pairs in back_by_lo.items():
            texts = libreoffice([o for _, o in pairs], "txt", os.path.join(work, "lo-back-" + target), profile)
            for f, o in pairs:
                key = (ext(f)[1:], target)
                if texts.get(o) is None or reference.get(f) is None:
                    continue
                l, a = difference(words(texts[o]), words(reference[f]))
                lost[key] += l
                added[key] += a
                judged[key] += 1
                lost_by_file[f][target] = l
        print(f"{'input':6} {'target':7} {'files':>6} {'refused':>8} {'lost words':>11} {'added words':>12}")
        for key in sorted(set(judged) | set(refused)):
            print(f"{key[0]:6} {key[1]:7} {judged[key]:>6} {refused[key]:>8} {lost[key]:>11} {added[key]:>12}")

        # Words lost per file, against LibreOffice's text export of the input.
        print()
        losing = [f for f in docs if any(lost_by_file[f].values())]
        print(f"words lost per file: {len(lost_by_file)} files judged, {len(losing)} lose words")
        print(f"  {'file':40} {'reference':>9} " + " ".join(f"{t:>6}" for t in targets))
        for f in losing:
            name = os.path.basename(f).split("-", 1)[1]
            total = len(words(reference[f])) if reference.get(f) else 0
            print(f"  {name[:40]:40} {total:>9} " + " ".join(f"{str(lost_by_file[f].get(t, '-')):>6}" for t in targets))

        # Markdown against our HTML of the same input, as a GFM reader (pandoc's) shows it, tables and
        # all: the words it loses (a table row longer than the delimiter row loses its extra cells).
        gfm_rows = []
        for f, out in markdown.items():
            if f not in html_words:
                continue
            shown = pandoc(["-f", "gfm", "-t", "plain"], out)
            if shown is None:
                continue
            l, a = difference(words(shown), html_words[f])
            gfm_rows.append((f, l, a))
        if gfm_rows:
            print()
            losing = [r for r in gfm_rows if r[1]]
            print(f"Markdown (read as GFM) against our HTML of the same input: {len(gfm_rows)} files, "
                  f"{len(losing)} lose words, {sum(r[1] for r in gfm_rows)} words lost, "
                  f"{sum(r[2] for r in gfm_rows)} added")
            for f, l, a in sorted(losing, key=lambda r: -r[1]):
                name = os.path.basename(f).split("-", 1)[1]
                print(f"  {name[:60]:60} lost {l:>6} added {a:>6}")

        # Markdown: what pandoc's CommonMark reader finds in ours, beside what pandoc finds in the input.
        md_rows = []
        for f, out in markdown.items():
            ours_tree = pandoc(["-f", "commonmark", "-t", "json"], out)
            theirs_tree = pandoc(["-f", PANDOC_FORMAT[ext(f)], "-t", "json"], f) if ext(f) in PANDOC_FORMAT else None
            if ours_tree is None:
                continue
            mine = md_structure(json.loads(ours_tree))
            theirs = md_structure(json.loads(theirs_tree)) if theirs_tree else None
            md_rows.append((f, mine, theirs))
        if md_rows:
            print()
            totals_ours, totals_theirs = collections.Counter(), collections.Counter()
            for _, mine, theirs in md_rows:
                totals_ours.update(mine)
                totals_theirs.update(theirs or {})
            differ = [r for r in md_rows if r[2] is not None and r[1] != r[2]]
            print(f"structure pandoc finds in our Markdown: {len(md_rows)} files, {len(differ)} differ from pandoc's "
                  "reading of the input (ours/input; depth is the deepest list)")
            print(f"  {'file':40} " + " ".join(f"{k:>11}" for k in MD_STRUCTURE))
            print(f"  {'(all)':40} " + " ".join(f"{str(totals_ours[k]) + '/' + str(totals_theirs[k]):>11}"
                                               for k in MD_STRUCTURE))
            for f, mine, theirs in md_rows:
                if theirs is not None and mine == theirs:
                    continue
                name = os.path.basename(f).split("-", 1)[1]
                print(f"  {name[:40]:40} " + " ".join(
                    f"{str(mine[k]) + '/' + (str(theirs[k]) if theirs else '-'):>11}" for k in MD_STRUCTURE))
            # The lists alone, each file named whole (its path), so that every difference can be looked at.
            lists_differ = [r for r in md_rows if r[2] is not None and r[1]["lists"] != r[2]["lists"]]
            print(f"lists outside tables: {len(lists_differ)} of {len(md_rows)} files differ (ours/input)")
            for f, mine, theirs in lists_differ:
                print(f"  {mine['lists']:>5}/{theirs['lists']:<5} {os.path.realpath(f)}")

        # Structure: our HTML beside pandoc's; list numbers and headings per file.
        ours_count = collections.defaultdict(collections.Counter)
        peer_count = collections.defaultdict(collections.Counter)
        numbered = []  # (file, our numbers, pandoc's, our headings, pandoc's)
        for n, f in enumerate(docs):
            if ext(f) not in PANDOC_FORMAT:
                continue
            theirs = pandoc(["-f", PANDOC_FORMAT[ext(f)], "-t", "html"], f)
            out = convert(cli, f, "html", os.path.join(work, "ours-html", str(n)))
            if theirs is None or out is None:
                continue
            mine = read_bytes(out).decode("utf-8", "replace")
            ours_count[ext(f)[1:]].update(structure(mine))
            peer_count[ext(f)[1:]].update(structure(theirs))
            tree = pandoc(["-f", PANDOC_FORMAT[ext(f)], "-t", "json"], f)
            if tree is not None:
                their_numbers, their_headings = pandoc_numbers(json.loads(tree))
                our_numbers, our_headings = html_numbers(mine)
                numbered.append((f, our_numbers, their_numbers, our_headings, their_headings))
        print()
        print(f"{'input':6} " + " ".join(f"{k + ' ours/pandoc':>18}" for k in STRUCTURE))
        for fmt in sorted(ours_count):
            print(f"{fmt:6} " + " ".join(f"{str(ours_count[fmt][k]) + '/' + str(peer_count[fmt][k]):>18}"
                                         for k in STRUCTURE))

        print()
        with_lists = [r for r in numbered if r[1] or r[2]]
        differ = [r for r in numbered if r[1] != r[2] or r[3] != r[4]]
        print(f"list numbers and headings against pandoc: {len(numbered)} files, {len(with_lists)} with numbered "
              f"items, {len(differ)} differ")
        for f, mine, theirs, h_mine, h_theirs in numbered:
            if not (mine or theirs or h_mine or h_theirs):
                continue
            name = os.path.basename(f).split("-", 1)[1]
            same = "same" if mine == theirs and h_mine == h_theirs else "DIFFERS"
            show = lambda xs: ",".join(map(str, xs[:12])) + (",…" if len(xs) > 12 else "")  # noqa: E731
            print(f"  {same:7} {name:40} headings {h_mine}/{h_theirs}  numbers {show(mine) or '-'}"
                  + ("" if mine == theirs else f"  pandoc {show(theirs) or '-'}"))

        # Cells: every workbook to CSV, ODS and XLSX, as LibreOffice shows each.
        print()
        print(f"{'input':6} {'target':7} {'books':>6} {'refused':>8} {'cells':>9} {'lost':>7} {'added':>7}")
        rows = collections.defaultdict(lambda: [0, 0, 0, 0, 0])
        for target in ("csv", "ods", "xlsx"):
            made = []
            for n, f in enumerate(books):
                key = (ext(f)[1:], target)
                if ext(f) == "." + target:
                    continue  # the program converts a workbook to another format only
                if target == "csv":
                    text, _ = ours(cli, f, "csv", os.path.join(work, "ours-csv", str(n)))
                    if text is None:
                        rows[key][1] += 1
                        continue
                    made.append((f, text))
                    continue
                out = convert(cli, f, target, os.path.join(work, "ours-" + target, str(n)))
                if out is None:
                    rows[key][1] += 1
                else:
                    made.append((f, out))
            if target != "csv":
                shown = libreoffice([o for _, o in made], "csv", os.path.join(work, "lo-back-" + target), profile)
                made = [(f, shown.get(o)) for f, o in made]
            for f, text in made:
                key = (ext(f)[1:], target)
                if text is None or book_reference.get(f) is None:
                    continue
                theirs = cells(book_reference[f])
                l, a = difference(cells(text.replace("\r\n", "\n")), theirs)
                rows[key][0] += 1
                rows[key][2] += len(theirs)
                rows[key][3] += l
                rows[key][4] += a
        for key in sorted(rows):
            n, r, total, l, a = rows[key]
            print(f"{key[0]:6} {key[1]:7} {n:>6} {r:>8} {total:>9} {l:>7} {a:>7}")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
