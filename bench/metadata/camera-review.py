#!/usr/bin/env python3
"""Camera photos through the metadata edits, judged by exiftool, as a table per camera maker.

For every JPEG found under the folders given (default: the photos kept in
tests/fixtures/photos), it runs the built program three ways and lets exiftool
judge each result:

  edit   a no-change edit (`metadata --set` of one text field to the text it
         already holds, as inspect lists it): every tag exiftool reads, the
         thumbnail, the maker note and its preview, and exiftool's warnings,
         must be what they were;
  change `metadata --set` of that field to a new text: the field has it, and
         everything else is as it was (the thumbnail and its IFD, the maker
         note, exiftool's warnings);
  strip  `strip`: nothing left but the orientation and what a viewer needs
         (JFIF, ICC profile, Adobe's colour transform, the Multi-Picture
         previews), no data after the picture's end, and the scan byte for
         byte;
  gps    `metadata --remove` of every GPS field, on photos that have them:
         exiftool finds no GPS, and no GPS value is left anywhere in the bytes.

Nothing is fetched: pass the folders of samples to judge (for instance checkouts
of public EXIF sample sets). Prints the table, then each wrong result with why.
Exit status 1 when any result is wrong.

Usage: camera-review.py [--cli PROGRAM] [--only edit,change,strip,gps] [-v] [FOLDER...]
"""
import argparse
import base64
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
from collections import defaultdict
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

MAKERS = [
    ("nikon", "Nikon"), ("canon", "Canon"), ("olympus", "Olympus"), ("om digital", "Olympus"),
    ("fuji", "Fujifilm"), ("sony", "Sony"), ("kodak", "Kodak"), ("minolta", "Minolta"),
    ("konica", "Minolta"), ("panasonic", "Panasonic"), ("leica", "Leica"), ("pentax", "Pentax"),
    ("asahi", "Pentax"), ("ricoh", "Ricoh"), ("samsung", "Samsung"), ("apple", "Apple"),
    ("casio", "Casio"), ("sanyo", "Sanyo"), ("sigma", "Sigma"), ("epson", "Epson"), ("hp", "HP"),
    ("hewlett", "HP"), ("jvc", "JVC"), ("victor", "JVC"), ("kyocera", "Kyocera"), ("nokia", "Nokia"),
    ("htc", "HTC"), ("lg", "LG"), ("motorola", "Motorola"), ("google", "Google"), ("huawei", "Huawei"),
    ("xiaomi", "Xiaomi"), ("dji", "DJI"), ("gopro", "GoPro"), ("ge", "GE"), ("general imaging", "GE"),
    ("polaroid", "Polaroid"), ("toshiba", "Toshiba"), ("sharp", "Sharp"), ("premier", "Premier"),
    ("phase one", "Phase One"), ("hasselblad", "Hasselblad"), ("flir", "FLIR"), ("vivo", "vivo"),
    ("oneplus", "OnePlus"), ("oppo", "OPPO"), ("blackberry", "BlackBerry"), ("research in motion", "BlackBerry"),
]

# Groups that a stripped copy may keep: what a viewer needs to show it.
STRIP_GROUPS = {"System", "File", "JFIF", "ExifTool", "Composite", "Adobe", "MPF0"}
STRIP_GROUP_PREFIXES = ("ICC", "MPImage")
# Tags of exiftool's own that say nothing of the file's content.
IGNORED = {"ExifTool:ExifToolVersion", "SourceFile"}
# Places that a rewrite may move (what lies there is compared instead).
MOVABLE = (":ThumbnailOffset", ":StripOffsets", ":ExifOffset", ":GPSInfo", ":InteropOffset",
           ":PreviewImageStart", ":MPImageStart", "MPImage1:MPImageLength")


def maker_of(tags):
    make = str(tags.get("IFD0:Make", "")).strip().lower()
    if not make:
        return "(no make)"
    for key, name in MAKERS:
        if make == key or make.startswith(key + " ") or make.startswith(key + ",") or make.startswith(key):
            if len(key) <= 3 and not re.match(re.escape(key) + r"\b", make):
                continue
            return name
    return make.split()[0].capitalize()


def exiftool_tags(paths):
    """exiftool's reading of each file: every tag in every group, binary values whole."""
    out = {}
    for i in range(0, len(paths), 50):
        batch = paths[i:i + 50]
        run = subprocess.run(["exiftool", "-j", "-a", "-G1", "-s", "-b", "-m", *batch], capture_output=True)
        for item in json.loads(run.stdout.decode("utf-8", "replace") or "[]"):
            out[os.path.abspath(item["SourceFile"])] = item
    return out


def comparable(tags, skip=()):
    return {k: v for k, v in tags.items()
            if k not in IGNORED and not k.startswith("System:") and k not in skip and not k.endswith(MOVABLE)}


def jpeg_walk(data):
    """The file's segments as readers walk them (stray bytes skipped), and the
    scan: from its first SOS marker to the end of the primary picture."""
    pos, segments = 2, []
    while pos < len(data):
        while pos < len(data) and data[pos] != 0xFF:
            pos += 1
        while pos < len(data) and data[pos] == 0xFF:
            pos += 1
        if pos >= len(data):
            break
        marker = data[pos]
        pos += 1
        if marker == 0 or marker == 1 or 0xD0 <= marker <= 0xD7:
            continue
        if marker == 0xD9:
            return segments, None, pos
        if pos + 2 > len(data):
            break
        length = struct.unpack(">H", data[pos:pos + 2])[0]
        if marker == 0xDA:
            end = scan_end(data, pos - 2)
            return segments, data[pos - 2:end], end
        segments.append((marker, data[pos + 2:pos + length]))
        pos += length
    return segments, None, pos


def scan_end(data, sos):
    """Just past the EOI that ends the entropy-coded data starting at `sos`
    (later scans of a progressive picture included)."""
    pos = sos
    while True:
        i = data.find(b"\xFF", pos)
        if i < 0 or i + 1 >= len(data):
            return len(data)
        m = data[i + 1]
        if m == 0xD9:
            return i + 2
        pos = i + 2 if m != 0xFF else i + 1


def run_cli(cli, args, outdir):
    os.makedirs(outdir, exist_ok=True)
    run = subprocess.run([cli, *args, "-o", outdir], capture_output=True)
    made = [os.path.join(outdir, n) for n in os.listdir(outdir)]
    return run.returncode, run.stderr.decode("utf-8", "replace").strip(), (made[0] if len(made) == 1 else None)


EXIFTOOL_GROUP = {"image": "IFD0", "exif": "ExifIFD", "gps": "GPS", "interop": "InteropIFD"}
EXIFTOOL_NAME = {"DateTime": "ModifyDate", "DateTimeDigitized": "CreateDate", "InteroperabilityIndex": "InteropIndex"}


def text_field(cli, path):
    """One text field as inspect lists it, and the text it holds: a date, or a
    single quoted string; none when the file has no such field."""
    run = subprocess.run([cli, "inspect", "--json", path], capture_output=True)
    try:
        fields = json.loads(run.stdout)["files"][0].get("fields", [])
    except (ValueError, KeyError, IndexError):
        return None
    date = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
    quoted = re.compile(r'^"([^"\\]*[^"\\ ][^"\\]*)"$')
    found = None
    for f in fields:
        if not f.get("editable") or "/" not in f["name"]:
            continue
        group, key = f["name"].split("/", 1)
        if group not in EXIFTOOL_GROUP or "#" in key or key.startswith("Tag("):
            continue
        tag = f"{EXIFTOOL_GROUP[group]}:{EXIFTOOL_NAME.get(key, key)}"
        # Make and Model name the maker note's format to its readers: left alone.
        m = quoted.match(f["value"])
        if m and key not in ("Make", "Model", "InteroperabilityIndex", "DateTime", "DateTimeOriginal", "DateTimeDigitized"):
            return f["name"], m.group(1), tag, "Pellucora review", "Pellucora review"
        if found is None and date.match(f["value"]):
            found = f["name"], f["value"], tag, "2001-02-03 04:05:06", "2001:02:03 04:05:06"
    return found


def gps_values(path, tags):
    """Byte strings of the GPS values as stored, to look for after removal
    (those another field also holds, such as a date, left aside)."""
    others = " ".join(str(v) for k, v in tags.items() if not k.startswith(("GPS:", "Composite:")))
    found = []
    for key, value in tags.items():
        if key.startswith("GPS:") and key != "GPS:GPSVersionID" and isinstance(value, str) and len(value) >= 6:
            if value not in others:
                found.append(value.encode())
    return found


def judge_file(cli, path, tags, work, checks):
    results = {}
    data = open(path, "rb").read()
    base = os.path.join(work, str(abs(hash(path))))
    field = text_field(cli, path) if ("edit" in checks or "change" in checks) else None
    for check in ("edit", "change"):
        if check not in checks:
            continue
        if field is None:
            results[check] = (None, "no text field")
            continue
        name, old, key, new, stored = field
        value = old if check == "edit" else new
        code, err, made = run_cli(cli, ["metadata", path, "--set", f"{name}={value}"], base + "-" + check)
        results[check] = ("pending", (code, err, made, None if check == "edit" else key, stored))
    if "strip" in checks:
        code, err, made = run_cli(cli, ["strip", path], base + "-strip")
        results["strip"] = ("pending", (code, err, made))
    if "gps" in checks:
        names = []
        run = subprocess.run([cli, "inspect", "--json", path], capture_output=True)
        try:
            names = [f["name"] for f in json.loads(run.stdout)["files"][0].get("fields", []) if f["name"].startswith("gps/")]
        except (ValueError, KeyError, IndexError):
            pass
        if not names:
            results["gps"] = (None, "no GPS")
        else:
            args = [a for n in names for a in ("--remove", n)]
            code, err, made = run_cli(cli, ["metadata", path, *args], base + "-gps")
            results["gps"] = ("pending", (code, err, made))
    return results


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cli", default=os.path.join(ROOT, "build", "apps", "pellucora-cli", "pellucora-cli"))
    ap.add_argument("--only", default="edit,change,strip,gps")
    ap.add_argument("-v", "--verbose", action="store_true", help="show the right results' files too")
    ap.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("folders", nargs="*", default=[os.path.join(ROOT, "tests", "fixtures", "photos")])
    a = ap.parse_args()
    checks = a.only.split(",")
    for tool in ("exiftool",):
        if subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode != 0:
            print(f"SKIPPED: {tool} is not installed")
            return 77
    files = []
    for folder in a.folders:
        for dirpath, _, names in os.walk(folder):
            for n in sorted(names):
                p = os.path.abspath(os.path.join(dirpath, n))
                if n.lower().endswith((".jpg", ".jpeg")) and os.path.getsize(p) > 0:
                    with open(p, "rb") as f:
                        if f.read(3) == b"\xFF\xD8\xFF":
                            files.append(p)
    if not files:
        print("no JPEG files found in", ", ".join(a.folders))
        return 1
    before = exiftool_tags(files)
    table = defaultdict(lambda: defaultdict(lambda: [0, 0]))
    wrong = []
    with tempfile.TemporaryDirectory(prefix="camera-review-") as work:
        with ThreadPoolExecutor(a.jobs) as pool:
            pending = list(pool.map(lambda p: (p, judge_file(a.cli, p, before.get(p, {}), work, checks)), files))
        made = [r[1][2] for _, res in pending for r in res.values() if r[0] == "pending" and r[1][2]]
        after = exiftool_tags(made)
        for path, res in pending:
            tags = before.get(path, {})
            maker = maker_of(tags)
            data = open(path, "rb").read()
            _, scan, primary_end = jpeg_walk(data)
            for check, (state, detail) in res.items():
                if state is None:
                    continue
                code, err, out = detail[0], detail[1], detail[2]
                why = []
                if code != 0 or not out:
                    why.append(f"exit {code}: {err}")
                else:
                    new = after.get(os.path.abspath(out), {})
                    outdata = open(out, "rb").read()
                    if check in ("edit", "change"):
                        skip = {detail[3]} if detail[3] else set()
                        old_c, new_c = comparable(tags, skip), comparable(new, skip)
                        if check == "change":
                            old_c = {k: v for k, v in old_c.items() if not k.startswith("Composite:")}
                            new_c = {k: v for k, v in new_c.items() if not k.startswith("Composite:")}
                            if new.get(detail[3]) != detail[4]:
                                why.append(f"{detail[3]} not set: {new.get(detail[3])!r}")
                        for k in sorted(set(old_c) | set(new_c)):
                            # A warning the rewrite mended is no fault.
                            if old_c.get(k) != new_c.get(k) and not (k == "ExifTool:Warning" and k not in new_c):
                                show = lambda v: "(none)" if v is None else (str(v)[:60] + ("..." if len(str(v)) > 60 else ""))
                                why.append(f"{k}: {show(old_c.get(k))} -> {show(new_c.get(k))}")
                    elif check == "strip":
                        for k in sorted(new):
                            g, _, t = k.partition(":")
                            if k in IGNORED or g in STRIP_GROUPS and k != "File:Comment" or g.startswith(STRIP_GROUP_PREFIXES):
                                continue
                            if k in ("IFD0:Orientation",):
                                continue
                            why.append(f"kept {k}")
                        _, new_scan, new_end = jpeg_walk(outdata)
                        if new_scan != scan:
                            why.append("scan changed")
                        # The file ends with the picture, or with the last picture its index counts.
                        end = new_end
                        for k, v in new.items():
                            if k.startswith("MPImage") and k.endswith(":MPImageStart") and isinstance(v, int) and v:
                                size = new.get(k.replace("MPImageStart", "MPImageLength"))
                                if isinstance(size, int):
                                    end = max(end, v + size)
                        if end < len(outdata):
                            why.append(f"{len(outdata) - end} bytes after the end of the picture")
                        for k in tags:
                            if k.startswith("MPImage") and k.endswith(":MPImageStart") and k not in new:
                                why.append(f"lost {k}")
                    elif check == "gps":
                        for k in new:
                            if k.startswith("GPS:"):
                                why.append(f"kept {k}")
                        for v in gps_values(path, tags):
                            if v in outdata:
                                why.append(f"GPS value {v.decode(errors='replace')!r} still in the bytes")
                if why:
                    wrong.append((maker, check, path, why))
                table[maker][check][0 if not why else 1] += 1
    cols = [c for c in ("edit", "change", "strip", "gps") if c in checks]
    print(f"{'maker':<14}" + "".join(f"{c + ' right/wrong':>20}" for c in cols))
    totals = defaultdict(lambda: [0, 0])
    for maker in sorted(table, key=str.lower):
        row = f"{maker:<14}"
        for c in cols:
            r, w = table[maker][c]
            totals[c][0] += r
            totals[c][1] += w
            row += f"{(f'{r}/{w}' if r + w else '-'):>20}"
        print(row)
    print(f"{'all':<14}" + "".join(f"{f'{totals[c][0]}/{totals[c][1]}':>20}" for c in cols))
    for maker, check, path, why in sorted(wrong):
        print(f"\nWRONG {check} {maker}: {os.path.relpath(path)}")
        for w in why[:8]:
            print("   ", w)
        if len(why) > 8:
            print(f"    ... {len(why) - 8} more")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
