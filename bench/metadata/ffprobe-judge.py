#!/usr/bin/env python3
"""Judges `pellucora-cli inspect` of media files by ffprobe: every tag ffprobe
lists for the format and each stream (and their order), the length and the
first picture stream's size, and prints each field inspect leaves out or
changes, then their count (0 when inspect lists all of them as ffprobe does).

Usage: bench/metadata/ffprobe-judge.py [build-folder or program] [folder]
Without a folder, a set of media files is generated with FFmpeg (MP4, MOV,
M4A, M4V, 3GP; MP3 with ID3v2.3, ID3v2.4, ID3v1 only, APE, a cover, CBR
without a Xing header, VBR, two files joined; WAV and BWF; FLAC; Ogg Vorbis
and Opus). Nothing is fetched.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MEDIA = {"mp4", "mov", "m4a", "m4v", "3gp", "mp3", "wav", "flac", "ogg", "opus", "mkv", "webm", "aac", "aiff"}


def program(target):
    if os.path.isfile(target) and os.access(target, os.X_OK):
        return target
    return os.path.join(target, "apps", "pellucora-cli", "pellucora-cli")


def ff(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True)


def generate(folder):
    video = ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2"]
    sound = ["-f", "lavfi", "-i", "sine=frequency=440:duration=3"]
    tags = ["-metadata", "title=Holiday in Gdańsk", "-metadata", "artist=Ann & Bob", "-metadata", "date=2024"]
    cover = os.path.join(folder, "cover.png")
    ff("-f", "lavfi", "-i", "color=c=red:size=64x48", "-frames:v", "1", cover)
    x264 = ["-c:v", "libx264", "-preset", "ultrafast"]
    p = lambda name: os.path.join(folder, name)
    ff(*video, *sound, *x264, "-c:a", "aac", *tags, "-metadata:s:a", "language=fra", p("clip.mp4"))
    ff(*video, *sound, *x264, "-c:a", "aac", "-metadata:s:a", "language=deu", "-movflags", "use_metadata_tags",
       "-metadata", "com.apple.quicktime.make=Apple", p("phone.mov"))
    ff(*video, *sound, "-map", "0", "-map", "1", "-map", "1", *x264, "-c:a", "aac", "-metadata:s:a:0", "language=eng",
       "-metadata:s:a:1", "language=fra", p("langs.mp4"))
    ff(*sound, "-c:a", "aac", *tags, "-metadata", "album=Talks", p("voice.m4a"))
    ff(*sound, "-i", cover, "-map", "0", "-map", "1", "-c:a", "aac", "-c:v", "png", "-disposition:v", "attached_pic",
       "-metadata", "track=3/12", "-metadata", "disc=1/2", "-metadata", "compilation=1", *tags, p("album.m4a"))
    ff(*video, *sound, *x264, "-c:a", "aac", "-f", "ipod", p("film.m4v"))
    ff(*video, *sound, "-c:v", "h263", "-s", "176x144", "-c:a", "aac", "-ar", "8000", "-ac", "1", p("phone.3gp"))
    mp3 = ["-c:a", "libmp3lame"]
    ff(*sound, *mp3, "-id3v2_version", "3", *tags, "-metadata", "language=eng", p("v23.mp3"))
    ff(*sound, *mp3, "-id3v2_version", "4", *tags, "-metadata", "TLAN=fra", "-metadata", "mood=calm", p("v24.mp3"))
    ff(*sound, *mp3, "-write_id3v2", "0", "-write_id3v1", "1", *tags, p("v1.mp3"))
    ff(*sound, *mp3, "-q:a", "4", p("vbr.mp3"))
    ff(*sound, *mp3, "-b:a", "128k", "-write_xing", "0", p("cbr.mp3"))
    ff(*sound, "-i", cover, "-map", "0", "-map", "1", *mp3, "-c:v", "png", "-disposition:v", "attached_pic", *tags,
       p("cover.mp3"))
    ape = p("ape.mp3")
    ff(*sound, *mp3, "-write_id3v2", "0", "-write_apetag", "1", *tags, ape)
    a, b = p("a.tmp"), p("b.tmp")
    ff("-f", "lavfi", "-i", "sine=duration=6", *mp3, "-f", "mp3", a)
    ff("-f", "lavfi", "-i", "sine=frequency=300:duration=6", *mp3, "-f", "mp3", b)
    with open(p("joined.mp3"), "wb") as out:
        for part in (a, b):
            with open(part, "rb") as f:
                out.write(f.read())
        os.remove(part)
    ff(*sound, *tags, "-metadata", "language=eng", p("tone.wav"))
    ff(*sound, "-write_bext", "1", "-metadata", "description=Take 3", "-metadata", "originator=Rec",
       "-metadata", "origination_date=2024-05-06", p("bwf.wav"))
    ff(*sound, *tags, p("song.flac"))
    ff(*sound, "-i", cover, "-map", "0", "-map", "1", "-c:v", "png", "-disposition:v", "attached_pic", *tags,
       p("cover.flac"))
    ff(*sound, "-c:a", "libvorbis", *tags, p("song.ogg"))
    ff(*sound, "-c:a", "libopus", *tags, p("song.opus"))
    jpeg = os.path.join(folder, "cover.jpg")
    ff("-f", "lavfi", "-i", "color=c=blue:size=80x60", "-frames:v", "1", jpeg)
    ff(*sound, "-i", jpeg, "-map", "0", "-map", "1", *mp3, "-c:v", "copy", "-disposition:v", "attached_pic",
       "-id3v2_version", "3", "-metadata:s:v", "title=Front", "-metadata:s:v", "comment=Cover (front)",
       "-metadata", "comment=" + "long " * 60, p("cover23.mp3"))
    ff(*sound, "-c:a", "aac", "-metadata", "track=7", "-metadata", "disc=2/3", p("numbers.m4a"))
    os.remove(cover)
    os.remove(jpeg)


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json", path],
                         capture_output=True, text=True)
    return json.loads(out.stdout or "{}")


def expected(doc):
    fields = [("file/" + k, v) for k, v in doc.get("format", {}).get("tags", {}).items()]
    for i, s in enumerate(doc.get("streams", [])):
        kind = s.get("codec_type", "data")
        for k, v in s.get("tags", {}).items():
            fields.append((f"track{i + 1}-{kind}/{k}", v))
    return fields


def picture_size(doc):
    for s in doc.get("streams", []):
        if s.get("codec_type") != "video" or s.get("disposition", {}).get("attached_pic"):
            continue
        w, h = s.get("width"), s.get("height")
        for side in s.get("side_data_list", []):
            if abs(side.get("rotation", 0)) % 180 == 90:
                w, h = h, w
        return [w, h]
    return None


def main():
    cli = program(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    work = None
    if len(sys.argv) > 2:
        folder = sys.argv[2]
    else:
        work = tempfile.mkdtemp(prefix="pellucora-judge.")
        folder = work
        generate(folder)
    try:
        files = sorted(os.path.join(folder, n) for n in os.listdir(folder)
                       if n.rsplit(".", 1)[-1].lower() in MEDIA)
        listed = json.loads(subprocess.run([cli, "inspect", "--json", *files], capture_output=True,
                                           text=True).stdout)["files"]
        faults = 0
        for path, got in zip(files, listed):
            name = os.path.basename(path)
            doc = probe(path)
            if "error" in got:
                # A file ffprobe cannot read either is rightly refused.
                if doc.get("streams"):
                    print(f"{name}: error: {got['error']}")
                    faults += 1
                continue
            if not doc.get("streams"):
                print(f"{name}: ffprobe reads no stream, inspect lists it")
                faults += 1
                continue
            ours = {}
            for f in got.get("fields", []):
                ours.setdefault(f["name"].split("#")[0], f["value"])
            for key, value in expected(doc):
                if key not in ours:
                    print(f"{name}: {key} = {value!r}: missing")
                    faults += 1
                elif ours[key] != value:
                    print(f"{name}: {key} = {value!r}: inspect says {ours[key]!r}")
                    faults += 1
            wanted = [key for key, _ in expected(doc)]
            order = [n for n in (f["name"] for f in got.get("fields", [])) if n in wanted]
            if order != [k for k in wanted if k in ours]:
                print(f"{name}: fields in another order than ffprobe's: {order}")
                faults += 1
            duration = doc.get("format", {}).get("duration")
            if duration is not None and (got.get("duration") is None or abs(float(duration) - got["duration"]) > 0.011):
                print(f"{name}: duration {float(duration):.2f}: inspect says {got.get('duration')}")
                faults += 1
            size = picture_size(doc)
            if size and got.get("size") != size:
                print(f"{name}: size {size[0]}x{size[1]}: inspect says {got.get('size')}")
                faults += 1
        print(faults)
        return 0 if faults == 0 else 1
    finally:
        if work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
