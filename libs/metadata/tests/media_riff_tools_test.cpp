// WAV and AVI edits done in place: a broadcast WAV's bext fields, an AVI's
// INFO list grown where it stands, and copies without metadata or without
// the camera that keep nothing of the position, the creator or the maker.
// Judged by exiftool (every tag, before and after) and ffprobe (packets).
#include <gtest/gtest.h>

#include <algorithm>

#include "media_helpers.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"
#include "riff_bytes.hpp"

using namespace metadata_test;

namespace {

using riff_bytes::chunk;
using riff_bytes::le;
using riff_bytes::list;
std::uint32_t le32(std::string_view s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) | (std::uint32_t(std::uint8_t(s[at + 1])) << 8) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 16) | (std::uint32_t(std::uint8_t(s[at + 3])) << 24);
}

struct Piece {
  std::string id;  ///< "LIST:INFO" for a list
  std::size_t start = 0, end = 0;
};

// The chunks from `from` to `to`, each with its list type.
std::vector<Piece> pieces(const std::string& f, std::size_t from, std::size_t to) {
  std::vector<Piece> out;
  for (std::size_t at = from; at + 8 <= to;) {
    const std::size_t size = le32(f, at + 4);
    std::string id = f.substr(at, 4);
    if (id == "LIST") id += ":" + f.substr(at + 8, 4);
    out.push_back({id, at, std::min(to, at + 8 + size + (size & 1))});
    at = out.back().end;
  }
  return out;
}
std::vector<Piece> top(const std::string& f) { return pieces(f, 12, f.size()); }
std::vector<std::string> ids(const std::vector<Piece>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.id);
  return out;
}
std::string with_riff_size(std::string f) { return f.replace(4, 4, le(f.size() - 8, 4)); }

const std::string kXmp =
    "<?xpacket begin=\"\xef\xbb\xbf\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\">\n"
    "<dc:creator><rdf:Seq><rdf:li>Alice Example</rdf:li></rdf:Seq></dc:creator>\n"
    "<exif:GPSLatitude>48,51.4620N</exif:GPSLatitude><exif:GPSLongitude>2,17.7000E</exif:GPSLongitude>\n"
    "<tiff:Model>Recorder X</tiff:Model>\n"
    "</rdf:Description></rdf:RDF></x:xmpmeta>\n"
    "<?xpacket end=\"w\"?>";

const std::string kIxml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BWFXML><IXML_VERSION>2.10</IXML_VERSION><PROJECT>Film</PROJECT>"
    "<SCENE>4</SCENE><TAKE>2</TAKE><LOCATION><LOCATION_NAME>Quai Branly</LOCATION_NAME>"
    "<LOCATION_GPS>48.8577, 2.2950</LOCATION_GPS><LOCATION_ALTITUDE>35</LOCATION_ALTITUDE></LOCATION></BWFXML>";

// Pentax's maker chunk: "PENTAX ", a zero, then a big-endian IFD whose
// offsets count from it, with the maker-note version and a serial number.
std::string pentax_hymn() {
  auto be = [](std::uint32_t v, int n) {
    std::string out;
    for (int i = n - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  std::string ifd = be(2, 2) + be(0x0000, 2) + be(1, 2) + be(4, 4) + std::string("\x05\x01\x00\x00", 4) +
                    be(0x0229, 2) + be(2, 2) + be(8, 4) + be(30, 4) + be(0, 4) + std::string("1234567\0", 8);
  return chunk("hymn", std::string("PENTAX \0MM", 10) + ifd);
}

// An ID3v2.3 tag with a title and a small PNG cover, as taggers put one in a WAV's `id3 ` chunk.
std::string id3_with_cover(const fs::path& dir) {
  const fs::path png = dir / "cover.png";
  EXPECT_EQ(
      run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=red:size=16x16", "-frames:v", "1", png.string()}), 0);
  auto frame = [](std::string_view id, const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    return std::string(id) + std::string{char(n >> 24), char((n >> 16) & 0xff), char((n >> 8) & 0xff), char(n & 0xff)} +
           std::string(2, '\0') + body;
  };
  const std::string frames = frame("TIT2", std::string("\0Cover song", 11)) +
                             frame("APIC", std::string("\0image/png\0\x03\0", 13) + read_file(png));
  const auto n = static_cast<std::uint32_t>(frames.size());
  const std::string size{char((n >> 21) & 0x7f), char((n >> 14) & 0x7f), char((n >> 7) & 0x7f), char(n & 0x7f)};
  return "ID3" + std::string("\x03\0\0", 3) + size + frames;
}

fs::path sound(const fs::path& f, std::vector<std::string> more = {}) {
  std::vector<std::string> argv = {"ffmpeg", "-v",       "error", "-f", "lavfi", "-i", "sine=duration=0.5",
                                   "-c:a",   "pcm_s16le"};
  argv.insert(argv.end(), more.begin(), more.end());
  for (const char* w : {"-fflags", "+bitexact"}) argv.push_back(w);
  argv.push_back(f.string());
  EXPECT_EQ(run(argv), 0);
  return f;
}

// A broadcast WAV from a field recorder, its INFO comment beside the bext description.
fs::path broadcast_wav(const fs::path& dir) {
  return sound(dir / "take.wav", {"-write_bext", "1",
                                  "-metadata",   "title=Take",
                                  "-metadata",   "comment=Note",
                                  "-metadata",   "description=Scene 4",
                                  "-metadata",   "originator=Desk",
                                  "-metadata",   "originator_reference=REF123",
                                  "-metadata",   "origination_date=2024-05-01",
                                  "-metadata",   "origination_time=10:00:00",
                                  "-metadata",   "time_reference=441000",
                                  "-metadata",   "coding_history=A=PCM,F=44100,W=16,M=mono"});
}

// That WAV with what editors and recorders add after the sound: an XMP
// packet (Audition), an iXML chunk with the recorder's position, a sampler
// chunk, a camera's EXIF list (Pentax) and an ID3 tag with a cover.
fs::path recorder_wav(const fs::path& dir) {
  const fs::path f = broadcast_wav(dir);
  const std::string exif = list("exif", chunk("ever", "0220") + chunk("ecor", std::string("PENTAX Corporation\0", 19)) +
                                            chunk("emdl", std::string("PENTAX Optio WP\0", 16)));
  const std::string smpl = chunk("smpl", le(0, 4) + le(0, 4) + le(22676, 4) + le(60, 4) + std::string(20, '\0'));
  write_file(f, with_riff_size(read_file(f) + chunk("_PMX", kXmp) + chunk("iXML", kIxml) + smpl + exif +
                               chunk("id3 ", id3_with_cover(dir))));
  return f;
}

// A camera's AVI: FFmpeg's MJPEG clip whose room between its header list and
// its packets holds what a camera writes there: the capture date, an INFO
// list naming the camera, Pentax's maker list, and JUNK. `info_last` puts
// the INFO list right before the packets, with no room after it.
fs::path camera_avi(const fs::path& dir, bool info_last, const std::string& handler = {}) {
  const fs::path f = dir / "MVI_0001.AVI";
  EXPECT_EQ(
      run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:duration=0.5:rate=10", "-f", "lavfi", "-i",
           "sine=duration=0.5", "-c:v", "mjpeg", "-c:a", "pcm_s16le", "-shortest", "-fflags", "+bitexact", f.string()}),
      0);
  std::string bytes = read_file(f);
  const auto ps = top(bytes);
  std::size_t from = 0, to = 0;
  for (const auto& p : ps) {
    if (p.id == "LIST:hdrl") from = p.end;
    if (p.id == "LIST:movi") to = p.start;
  }
  EXPECT_TRUE(from > 0 && to > from + 200);
  const std::string idit = chunk("IDIT", std::string("MON SEP 10 20:52:00 2012\n\0", 26));
  const std::string info =
      list("INFO", chunk("ICRD", std::string("2012-09-10\0", 11)) + chunk("ISFT", std::string("PENTAX K-x\0", 11)));
  const std::string maker = list("hydt", pentax_hymn());
  const std::size_t used = idit.size() + info.size() + maker.size();
  const std::string junk = chunk("JUNK", std::string(to - from - used - 8, '\0'));
  bytes.replace(from, to - from, info_last ? junk + idit + maker + info : idit + info + maker + junk);
  if (!handler.empty()) bytes.replace(bytes.find("strh") + 12, 4, handler);
  write_file(f, with_riff_size(bytes + chunk("_PMX", kXmp)));
  return f;
}

std::map<std::string, std::string> all_tags(const fs::path& f) {
  return metadata_test::exif_tags(f, "-b", [](const std::string& key) {
    return key.ends_with(":FileSize") || key.find("MediaDataOffset") != std::string::npos;
  });
}

std::string exiftool_text(const fs::path& f) {
  return pellucora_testing::run_program({"exiftool", "-a", "-G1", "-u", "-b", "-j", f.string()}).out;
}

std::string audio_packets(const fs::path& f) {
  return pellucora_testing::run_program({"ffprobe", "-v", "error", "-select_streams", "a", "-show_data_hash", "md5",
                                         "-show_entries", "packet=pts,dts,duration,size,flags,data_hash", "-of",
                                         "compact", f.string()})
      .out;
}

std::string stream_count(const fs::path& f) {
  return pellucora_testing::run_program(
             {"ffprobe", "-v", "error", "-show_entries", "format=nb_streams", "-of", "csv=p=0", f.string()})
      .out;
}

struct Case {
  const char* what;
  std::function<void(MetadataReport&)> change;
  std::vector<std::string> changed;
  std::vector<std::string> derived = {};
};

}  // namespace

// Issue: an edit of a broadcast WAV's bext field went to the remux, whose
// copy lost the bext description, originator, date and time.
TEST(MediaRiffTools, ABroadcastWavFieldChangesInPlaceAndAloneKeepingItsWidth) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  const std::vector<Case> cases = {
      // One name to FFmpeg: the INFO comment and the bext description change together.
      {"the comment",
       [](MetadataReport& r) { set(r, "file", "comment", "Scene 5, take 3"); },
       {"RIFF:Comment", "RIFF:Description"}},
      {"the originator reference",
       [](MetadataReport& r) { set(r, "file", "originator_reference", "REF999"); },
       {"RIFF:OriginatorReference"}},
      {"the originator", [](MetadataReport& r) { set(r, "file", "encoded_by", "Second desk"); }, {"RIFF:Originator"}},
      {"the time reference",
       [](MetadataReport& r) { set(r, "file", "time_reference", "882000"); },
       {"RIFF:TimeReference"}},
      {"the origination date",
       [](MetadataReport& r) { set(r, "file", "date", "2025-01-02"); },
       {"RIFF:DateTimeOriginal"}},
      {"the coding history removed",
       [](MetadataReport& r) { remove(r, "file", "coding_history"); },
       {"RIFF:CodingHistory"}},
      {"a longer coding history",
       [](MetadataReport& r) { set(r, "file", "coding_history", std::string(900, 'h')); },
       {"RIFF:CodingHistory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path in = broadcast_wav(dir.path());
    const auto before = all_tags(in);
    ASSERT_TRUE(before.contains("RIFF:Originator") && before.contains("RIFF:Comment"));
    const fs::path out = edit(in, c.change);
    ASSERT_FALSE(out.empty());
    expect_only_changed(before, all_tags(out), c.changed, {"Composite:Duration"});
    EXPECT_EQ(packets(in), packets(out));
    EXPECT_EQ(ids(top(read_file(in))), ids(top(read_file(out))));
  }
  // A text longer than its fixed field is refused, not cut.
  TempDir dir;
  const fs::path in = broadcast_wav(dir.path());
  auto report = read_metadata(ffmpeg_tools(), in);
  ASSERT_TRUE(report);
  set(*report, "file", "originator_reference", std::string(40, 'r'));
  auto written = write_metadata(*report, ffmpeg_tools(), in, dir.path() / "long.wav");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().text.find("at most 32 bytes"), std::string::npos) << written.error().text;
}

// Issue: a camera AVI lost its capture date when a longer INFO text had no
// JUNK after it, and a date edit went to the remux (which made the video's
// handler MJPG). The list grows in place; what follows moves with every
// offset that points into it: idx1 counting from the file's start and the
// OpenDML indexes.
TEST(MediaRiffTools, AnAviInfoListGrowsInPlaceAndItsIndexesFollow) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  enum class Index { Relative, Absolute, OpenDml };
  for (const Index index : {Index::Relative, Index::Absolute, Index::OpenDml}) {
    SCOPED_TRACE(static_cast<int>(index));
    TempDir dir;
    const fs::path in = camera_avi(dir.path(), true, "SPMP");
    std::string bytes = read_file(in);
    std::size_t movi = 0, idx1 = 0, idx1_end = 0;
    for (const auto& p : top(bytes)) {
      if (p.id == "LIST:movi") movi = p.start + 8;
      if (p.id == "idx1") idx1 = p.start + 8, idx1_end = p.end;
    }
    ASSERT_TRUE(movi && idx1);
    if (index == Index::Absolute) {
      for (std::size_t e = idx1; e + 16 <= idx1_end; e += 16) bytes.replace(e + 8, 4, le(le32(bytes, e + 8) + movi, 4));
    }
    if (index == Index::OpenDml) {
      // The video's index chunk after the rest, and its super index in the
      // room FFmpeg keeps for one in the stream's header.
      std::string entries;
      std::uint32_t n = 0;
      for (std::size_t e = idx1; e + 16 <= idx1_end; e += 16) {
        if (bytes.compare(e, 4, "00dc") != 0) continue;
        entries += le(le32(bytes, e + 8) + 8, 4) + le(le32(bytes, e + 12), 4);
        ++n;
      }
      const std::size_t ix_at = bytes.size();
      bytes +=
          chunk("ix00", le(2, 2) + std::string("\0\x01", 2) + le(n, 4) + "00dc" + le(movi, 8) + le(0, 4) + entries);
      const std::size_t placeholder = bytes.find("JUNK", bytes.find("strf"));
      ASSERT_EQ(bytes.compare(placeholder + 16, 4, "00dc"), 0);
      bytes.replace(placeholder, 4, "indx");
      bytes.replace(placeholder + 12, 4, le(1, 4));
      bytes.replace(placeholder + 32, 16, le(ix_at, 8) + le(entries.size() + 32, 4) + le(n, 4));
    }
    write_file(in, with_riff_size(bytes));
    const auto before = all_tags(in);
    ASSERT_TRUE(before.contains("RIFF:DateTimeOriginal") && before.contains("XMP-dc:Creator"));
    const fs::path out = edit(in, [](MetadataReport& r) {
      set(r, "file", "software", "Edited by me, a name far longer than the camera's");
      set(r, "file", "date", "2021-01-02");
    });
    ASSERT_FALSE(out.empty());
    // exiftool shows the OpenDML indexes as bytes: their offsets are what moved.
    expect_only_changed(before, all_tags(out), {"RIFF:Software", "RIFF:DateCreated"},
                        {"Composite:Duration", "RIFF:Unknown_indx", "RIFF:Unknown_ix00"});
    EXPECT_EQ(packets(in), packets(out));
    const std::string after = read_file(out);
    EXPECT_EQ(after.substr(after.find("strh") + 8, 8), "vidsSPMP");
    ASSERT_GT(after.size(), read_file(in).size());
    // Every index still points at the packets it counts.
    std::size_t movi_now = 0, idx1_now = 0, idx1_end_now = 0;
    for (const auto& p : top(after)) {
      if (p.id == "LIST:movi") movi_now = p.start + 8;
      if (p.id == "idx1") idx1_now = p.start + 8, idx1_end_now = p.end;
    }
    ASSERT_GT(movi_now, movi);
    for (std::size_t e = idx1_now; e + 16 <= idx1_end_now; e += 16) {
      const std::size_t at = le32(after, e + 8) + (index == Index::Absolute ? 0 : movi_now);
      EXPECT_EQ(after.substr(at, 4), after.substr(e, 4));
    }
    if (index == Index::OpenDml) {
      const std::size_t indx = after.find("indx");
      const std::size_t ix = le32(after, indx + 32);
      ASSERT_EQ(after.substr(ix, 4), "ix00");
      const std::size_t base = le32(after, ix + 20);
      EXPECT_EQ(base, movi_now);
      for (std::size_t i = 0; i < le32(after, ix + 12); ++i) {
        const std::size_t at = base + le32(after, ix + 32 + 8 * i) - 8;
        EXPECT_EQ(after.substr(at, 4), "00dc");
        EXPECT_EQ(le32(after, at + 4), le32(after, ix + 36 + 8 * i));
      }
    }
  }
}

// Issue: `strip`, `--remove-all` and `--remove-camera` of a WAV or AVI kept
// XMP, iXML and maker chunks (exiftool still read the position and the
// creator), and a WAV whose ID3 chunk holds a cover could not be stripped.
TEST(MediaRiffTools, AStrippedWavOrAviKeepsOnlyTheSoundAndThePicture) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  for (const bool avi : {false, true}) {
    SCOPED_TRACE(avi ? "AVI" : "WAV");
    TempDir dir;
    const fs::path in = avi ? camera_avi(dir.path(), false) : recorder_wav(dir.path());
    const std::string text = exiftool_text(in);
    for (const char* there : {"Alice Example", "GPSLatitude", "Recorder X", avi ? "PentaxVersion" : "Quai Branly",
                              avi ? "PENTAX K-x" : "PENTAX Optio WP"})
      ASSERT_NE(text.find(there), std::string::npos) << there;
    const fs::path out = edit(in, [](MetadataReport& r) {
      keep_orientation_only(r.entries);
      r.drop_unlisted = true;
    });
    ASSERT_FALSE(out.empty());
    const std::string left = exiftool_text(out);
    for (const char* gone : {"Alice Example", "GPS", "Location", "Recorder X", "Pentax", "PENTAX", "Quai Branly",
                             "48.8577", "Scene", "Take", "REF123", "Cover song", "2012", "XMP", "iXML", "ID3"})
      EXPECT_EQ(left.find(gone), std::string::npos) << gone << " in " << left;
    EXPECT_EQ(audio_packets(in), audio_packets(out));
    EXPECT_EQ(stream_count(in), "2\n");
    EXPECT_EQ(stream_count(out), avi ? "2\n" : "1\n");  // the WAV's cover went with its ID3 chunk
    if (avi) {
      EXPECT_EQ(packets(in), packets(out));
      EXPECT_EQ(read_file(in).size(), read_file(out).size());  // nothing moved
    } else {
      EXPECT_EQ(ids(top(read_file(out))), (std::vector<std::string>{"fmt ", "data", "smpl"}));
    }
  }
}

TEST(MediaRiffTools, WithoutTheCameraAWavOrAviLosesThePositionAndTheMakerOnly) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  for (const bool avi : {false, true}) {
    SCOPED_TRACE(avi ? "AVI" : "WAV");
    TempDir dir;
    const fs::path in = avi ? camera_avi(dir.path(), false) : recorder_wav(dir.path());
    const auto before = all_tags(in);
    const fs::path out = edit(in, [](MetadataReport& r) {
      remove_camera_fields(r.entries);
      r.without_camera = true;
    });
    ASSERT_FALSE(out.empty());
    const auto after = all_tags(out);
    // What goes: the position, the camera's model and maker, and nothing else.
    std::vector<std::string> gone;
    for (const auto& [key, value] : before) {
      if (key.find("GPS") != std::string::npos || key.find("Location") != std::string::npos ||
          key.starts_with("Pentax:") || key.starts_with("XMP-tiff:") || key == "RIFF:Software" || key == "RIFF:Make" ||
          key == "RIFF:Model")
        gone.push_back(key);
    }
    ASSERT_GE(gone.size(), avi ? 5u : 4u);
    for (const auto& key : gone) EXPECT_FALSE(after.contains(key)) << key;
    expect_only_changed(before, after, gone, {"Composite:Duration"});
    EXPECT_EQ(after.at("XMP-dc:Creator"), before.at("XMP-dc:Creator"));
    // A camera's EXIF list keeps what is not the camera's.
    if (!avi) {
      EXPECT_EQ(after.at("RIFF:ExifVersion"), before.at("RIFF:ExifVersion"));
    }
    EXPECT_EQ(packets(in), packets(out));
    const std::string left = exiftool_text(out);
    for (const char* position : {"GPS", "Location", "48.8577", "Quai Branly", "Recorder X", "1234567"})
      EXPECT_EQ(left.find(position), std::string::npos) << position;
  }
}

// Issue: the remux gave a WAV without a bext chunk an empty one (exiftool
// then read a time reference of 0).
TEST(MediaRiffTools, TheRemuxAddsNoBextChunk) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  TempDir dir;
  const fs::path in = sound(dir.path() / "plain.wav", {"-metadata", "date=2005-08-08", "-metadata", "title=Plain"});
  auto report = read_metadata(ffmpeg_tools(), in);
  ASSERT_TRUE(report);
  report->as_read.reset();  // a list told by hand: only the remux writes it
  set(*report, "file", "title", "Changed");
  const fs::path out = dir.path() / "out.wav";
  ASSERT_TRUE(write_metadata(*report, ffmpeg_tools(), in, out));
  const auto tags = all_tags(out);
  EXPECT_EQ(tags.at("RIFF:Title"), "\"Changed\"");
  EXPECT_FALSE(tags.contains("RIFF:TimeReference"));
  EXPECT_EQ(read_file(out).find("bext"), std::string::npos);
}

// Issue: a remux named a camera AVI's video handler (SPMP) by its codec's tag (MJPG).
TEST(MediaRiffTools, TheRemuxKeepsAnAviStreamsHandler) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  const fs::path in = camera_avi(dir.path(), false, "SPMP");
  auto report = read_metadata(ffmpeg_tools(), in);
  ASSERT_TRUE(report);
  report->as_read.reset();  // a list told by hand: only the remux writes it
  set(*report, "file", "software", "Changed");
  // FFmpeg's AVI muxer writes no capture date: a list that keeps one is refused.
  remove(*report, "file", "creation_time");
  const fs::path out = dir.path() / "out.avi";
  auto written = write_metadata(*report, ffmpeg_tools(), in, out);
  ASSERT_TRUE(written) << written.error().text;
  const std::string after = read_file(out);
  EXPECT_EQ(after.substr(after.find("strh") + 8, 8), "vidsSPMP");
  EXPECT_EQ(packets(in), packets(out));
}
