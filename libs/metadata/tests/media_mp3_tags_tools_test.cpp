// The tags of MP3, FLAC and WAV files where they leave the common forms: tags
// at the end of every kind (ID3v1, APE of either version, Lyrics3 with a size
// that lies), values an ID3v1 tag cannot hold, a WAV's ID3 chunk beside its
// INFO list, unsynchronised ID3v2 tags, private frames and lyrics, and the
// LAME header of an MP3 without tags. Judged by exiftool (every tag before
// and after) and by FFmpeg (its listing, the audio packets, the start time
// and the decoded sound).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "media_helpers.hpp"
#include "pellucora/metadata/media_headers.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"

using namespace metadata_test;
using namespace std::string_literals;

namespace {

fs::path fixture(const fs::path& dir, const std::string& name) {
  const fs::path in = fs::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/media" / name;
  const fs::path out = dir / name;
  fs::copy_file(in, out);
  return out;
}

std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
          static_cast<char>(v >> 24)};
}
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>(v & 0xff)};
}
std::string syncsafe(std::uint32_t v) {
  return {static_cast<char>((v >> 21) & 0x7f), static_cast<char>((v >> 14) & 0x7f), static_cast<char>((v >> 7) & 0x7f),
          static_cast<char>(v & 0x7f)};
}

std::string padded(std::string s, std::size_t n) {
  s.resize(n, '\0');
  return s;
}

// An ID3v1.1 tag: Latin-1 fields, a track number, a genre by number.
std::string id3v1(const std::string& title, const std::string& artist, int genre) {
  return "TAG" + padded(title, 30) + padded(artist, 30) + padded("Album", 30) + "1999" + padded("", 28) +
         std::string(1, '\0') + std::string(1, '\3') + std::string(1, static_cast<char>(genre));
}

// An APE tag: version 2 with a header, or version 1 (no header, flags zero).
std::string ape(const std::vector<std::pair<std::string, std::string>>& items, int version = 2000) {
  std::string body;
  for (const auto& [key, value] : items) body += le32(value.size()) + le32(0) + key + '\0' + value;
  auto frame = [&](std::uint32_t flags) {
    return "APETAGEX" + le32(version) + le32(body.size() + 32) + le32(items.size()) + le32(flags) +
           std::string(8, '\0');
  };
  if (version == 1000) return body + frame(0);
  return frame(0xA0000000u) + body + frame(0x80000000u);
}

// A Lyrics3 version 2 tag; `size_error` is added to the size it states.
std::string lyrics3(const std::vector<std::pair<std::string, std::string>>& fields, int size_error = 0) {
  std::string body = "LYRICSBEGIN";
  for (const auto& [id, value] : fields) body += id + fmt::format("{:05}", value.size()) + value;
  return body + fmt::format("{:06}", static_cast<int>(body.size()) + size_error) + "LYRICS200";
}

// An ID3v2.3 frame.
std::string frame(const std::string& id, const std::string& body) { return id + be32(body.size()) + "\0\0"s + body; }

// The bytes as an unsynchronising writer stores them: a zero after every FF
// that a zero or a byte of E0 or more follows, and after a last FF.
std::string unsynchronised(const std::string& b) {
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    out += b[i];
    if (b[i] == '\xff' && (i + 1 == b.size() || b[i + 1] == '\0' || static_cast<unsigned char>(b[i + 1]) >= 0xe0))
      out += '\0';
  }
  return out;
}

// An ID3v2.3 tag of these frames and 64 bytes of padding, unsynchronised or not.
std::string id3v23(const std::string& frames, bool unsync) {
  const std::string body = (unsync ? unsynchronised(frames) : frames) + std::string(64, '\0');
  return "ID3\x03\x00"s + (unsync ? '\x80' : '\0') + syncsafe(body.size()) + body;
}

// A cover holding the bytes an unsynchronisation changes.
std::string cover_frame() {
  std::string jpeg = "\xff\xd8\xff\xe0"s;
  for (int i = 0; i < 512; ++i) jpeg += static_cast<char>(i & 0xff);
  jpeg += "\xff\xd9";
  return frame("APIC", "\0image/jpeg\0\x03cover\0"s + jpeg);
}

// A short MP3 from FFmpeg without an ID3v2 tag, with its LAME header.
fs::path made_mp3(const fs::path& dir, const std::string& name) {
  const fs::path f = dir / name;
  EXPECT_EQ(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=0.5", "-c:a", "libmp3lame",
                 "-write_id3v2", "0", "-fflags", "+bitexact", f.string()}),
            0);
  return f;
}

// The MP3's bytes from its first frame on (FFmpeg puts an empty ID3v2 tag in front).
std::string sound_of(const fs::path& mp3) {
  const std::string f = read_file(mp3);
  if (!f.starts_with("ID3")) return f;
  return f.substr(10 + ((f[6] & 0x7f) << 21 | (f[7] & 0x7f) << 14 | (f[8] & 0x7f) << 7 | (f[9] & 0x7f)));
}

fs::path made_flac(const fs::path& dir, const std::string& name) {
  const fs::path f = dir / name;
  EXPECT_EQ(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=0.5", "-metadata", "title=Old", "-fflags",
                 "+bitexact", f.string()}),
            0);
  return f;
}

fs::path with_bytes(const fs::path& f, const std::string& front, const std::string& back) {
  write_file(f, front + read_file(f) + back);
  return f;
}

std::map<std::string, std::string> tags_of(const fs::path& f) {
  return exif_tags(f, "-b", [](const std::string& key) {
    // Worked out from the file's size, not read from it.
    return key.ends_with(":Duration") || key.ends_with(":AudioBitrate");
  });
}

std::string program_out(const std::vector<std::string>& argv) { return pellucora_testing::run_program(argv).out; }

// What plays: the audio stream's start time, and the decoded sound's length and hash.
std::string sound(const fs::path& f) {
  return program_out({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=start_time", "-of",
                      "csv=p=0", f.string()}) +
         program_out({"ffmpeg", "-v", "error", "-i", f.string(), "-map", "0:a:0", "-f", "md5", "-"});
}

std::string audio_packets(const fs::path& f) {
  return program_out({"ffprobe", "-v", "error", "-select_streams", "a", "-show_data_hash", "md5", "-show_entries",
                      "packet=pts,dts,duration,size,flags,data_hash", "-of", "compact", f.string()});
}

std::string without_last_line(std::string s) {
  if (s.ends_with('\n')) s.pop_back();
  return s.substr(0, s.rfind('\n'));
}

std::string ffprobe_tags(const fs::path& f) {
  return program_out({"ffprobe", "-v", "error", "-show_entries", "format_tags", "-of", "compact", f.string()});
}

bool is_tag_group(const std::string& key) {
  for (const char* g : {"ID3v1:", "ID3v2_2:", "ID3v2_3:", "ID3v2_4:", "APE:", "Lyrics3:", "Vorbis:", "Composite:"})
    if (key.starts_with(g)) return true;
  return key == "File:ID3Size";
}

MetadataReport strip_report(const fs::path& in) {
  auto r = read_metadata(ffmpeg_tools(), in);
  EXPECT_TRUE(r) << (r ? "" : r.error().text);
  MetadataReport report = r ? std::move(*r) : MetadataReport{};
  keep_orientation_only(report.entries);
  report.drop_unlisted = true;
  return report;
}

std::vector<std::string> listed_tags(const MetadataReport& r) {
  std::vector<std::string> out;
  const auto names = metadata_field_names(r.entries);
  for (std::size_t i = 0; i < names.size(); ++i) out.push_back(names[i] + "=" + r.entries[i].value);
  return out;
}

// The file's tags as the program reads them and as FFmpeg lists them.
void expect_read_as_ffmpeg_reads(const fs::path& f) {
  auto own = read_media_tags(f);
  ASSERT_TRUE(own) << "not read by the program";
  auto probe = ffmpeg_probe(ffmpeg_tools(), f);
  ASSERT_TRUE(probe);
  auto ffmpeg = media_metadata_from_probe(*probe, f);
  ASSERT_TRUE(ffmpeg) << ffmpeg.error().text;
  EXPECT_EQ(listed_tags(*own), listed_tags(*ffmpeg));
}

}  // namespace

// Issue: strip of a FLAC kept an ID3v1 or APE tag at its end whole (the
// remux copied it as part of the last frame), and of an MP3 whose APE tag was
// of version 1 or whose Lyrics3 size was wrong kept every tag at its end,
// reporting success while ffprobe still listed the title.
TEST(MediaMp3TagsTools, StripDropsEveryTagAtTheEndOrRefuses) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> make;
  };
  const std::string v2 = id3v23(frame("TIT2", "\0Old"s) + frame("TPE1", "\0Ann"s) + cover_frame(), false);
  const std::vector<Case> cases = {
      {"a FLAC with an ID3v1 tag",
       [](const fs::path& d) { return with_bytes(made_flac(d, "a.flac"), "", id3v1("Old", "Ann", 13)); }},
      {"a FLAC with an APEv2 and an ID3v1 tag",
       [](const fs::path& d) {
         return with_bytes(made_flac(d, "a.flac"), "", ape({{"Title", "Old"}}) + id3v1("Old", "Ann", 13));
       }},
      {"an MP3 with an APE version 1 tag and an ID3v1 tag",
       [](const fs::path& d) {
         return with_bytes(made_mp3(d, "a.mp3"), "",
                           ape({{"Title", "Old"}, {"Artist", "Ann"}}, 1000) + id3v1("Old", "Ann", 13));
       }},
      {"an MP3 with an APE version 1 tag alone",
       [](const fs::path& d) {
         return with_bytes(made_mp3(d, "a.mp3"), "", ape({{"Title", "Old"}}, 1000));
       }},
      {"an MP3 whose Lyrics3 tag states a wrong size",
       [](const fs::path& d) {
         return with_bytes(made_mp3(d, "a.mp3"), "",
                           lyrics3({{"IND", "00"}, {"ETT", "Old"}, {"EAR", "Ann"}}, 7) + id3v1("Old", "Ann", 13));
       }},
      {"an MP3 with an ID3v2 tag and a cover in front and APE, Lyrics3 and ID3v1 tags behind",
       [&](const fs::path& d) {
         return with_bytes(
             made_mp3(d, "a.mp3"), v2,
             ape({{"Title", "Old"}}) + lyrics3({{"IND", "00"}, {"ETT", "Old"}}) + id3v1("Old", "Ann", 13));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path in = c.make(dir.path());
    const auto before = tags_of(in);
    ASSERT_TRUE(std::any_of(before.begin(), before.end(), [](const auto& kv) { return is_tag_group(kv.first); }));
    const fs::path out = dir.path() / ("stripped" + in.extension().string());
    auto written = write_metadata(strip_report(in), ffmpeg_tools(), in, out);
    ASSERT_TRUE(written) << written.error().text;
    auto after = tags_of(out);
    for (const auto& [key, value] : after)
      EXPECT_TRUE(!is_tag_group(key) || key == "Vorbis:Vendor") << key << " = " << value;
    // Nothing but the tags changed: the stream's own facts are exiftool's as before.
    auto kept = before;
    std::erase_if(kept, [](const auto& kv) { return is_tag_group(kv.first); });
    std::erase_if(after, [](const auto& kv) { return is_tag_group(kv.first); });
    EXPECT_EQ(kept, after) << differences(kept, after);
    EXPECT_EQ(ffprobe_tags(out).find("tag:"), std::string::npos) << ffprobe_tags(out);
    EXPECT_EQ(sound(in), sound(out));
    // In place: the sound's bytes, the LAME header first, are the input's.
    if (in.extension() == ".mp3") EXPECT_EQ(read_file(out), sound_of(made_mp3(dir.path(), "plain.mp3")));
  }
}

TEST(MediaMp3TagsTools, StripRefusesATagAtTheEndItCannotDelimit) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  // An APE footer that counts more bytes than lie before it.
  std::string broken = ape({{"Title", "Old"}});
  broken.replace(broken.size() - 32 + 12, 4, le32(1u << 30));
  const fs::path in = with_bytes(made_mp3(dir.path(), "a.mp3"), "", broken + id3v1("Old", "Ann", 13));
  const fs::path out = dir.path() / "stripped.mp3";
  auto written = write_metadata(strip_report(in), ffmpeg_tools(), in, out);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().text.find("cannot be told apart from the sound"), std::string::npos)
      << written.error().text;
}

// Issue: an MP3 whose only tags are at its end, given a title Latin-1 cannot
// hold, went to the remux: the old title stayed in its APE and ID3v1 tags,
// and the remux's LAME header made decoders drop 529 samples. A WAV with an
// INFO list and an ID3 chunk was edited in the list only.
TEST(MediaMp3TagsTools, AValueTheTagsAtTheEndCannotHoldIsWrittenInPlace) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  const std::string title = "\xd0\x9d\xd0\xbe\xd0\xb2\xd0\xbe\xd0\xb5 \xd0\xb8\xd0\xbc\xd1\x8f";  // Новое имя
  struct Case {
    const char* file;
    std::map<std::string, std::string> after;  ///< exiftool tags that change or appear ("" for gone)
    std::string listed;                        ///< ffprobe's listing of the copy
  };
  const std::vector<Case> cases = {
      {"ape-id3v1.mp3",
       {{"APE:Title", title}, {"ID3v1:Title", ""}, {"ID3v2_4:Title", title}},
       "format|tag:title=" + title + "\n"},
      // Every field FFmpeg listed of the ID3v1 tag goes into the ID3v2 tag, which FFmpeg lists instead.
      {"silence-44-s-v1.mp3",
       {{"ID3v1:Title", ""},
        {"ID3v2_4:Title", title},
        {"ID3v2_4:Artist", "piman"},
        {"ID3v2_4:Album", "Quod Libet Test Data"},
        {"ID3v2_4:RecordingTime", "2004"},
        {"ID3v2_4:Track", "2"},
        {"ID3v2_4:Genre", "Darkwave"}},
       "format|tag:title=" + title +
           "|tag:artist=piman|tag:album=Quod Libet Test Data|tag:date=2004|tag:track=2|tag:genre=Darkwave\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    const fs::path in = fixture(dir.path(), c.file);
    const auto before = tags_of(in);
    const fs::path out = edit(in, [&](MetadataReport& r) { set(r, "file", "title", title); });
    ASSERT_FALSE(out.empty());
    const auto after = tags_of(out);
    std::vector<std::string> changed;
    for (const auto& [name, value] : c.after) {
      changed.push_back(name);
      if (value.empty()) {
        EXPECT_TRUE(!after.contains(name) || after.at(name) == "\"\"") << name << " = " << after.at(name);
        continue;
      }
      ASSERT_TRUE(after.contains(name)) << name;
      const auto shown = json::parse(after.at(name));
      EXPECT_EQ(shown.is_string() ? shown.get<std::string>() : shown.dump(), value) << name;
    }
    expect_only_changed(before, after, changed, {"File:ID3Size"});
    EXPECT_EQ(ffprobe_tags(out), c.listed);
    // No header was added to the sound: it starts and decodes as before.
    // (FFmpeg reads the tags at the end as part of the last frames, whose
    // packets then change with them: taglib's file ends in a frame cut short.)
    EXPECT_EQ(without_last_line(without_last_line(audio_packets(in))),
              without_last_line(without_last_line(audio_packets(out))));
    EXPECT_EQ(sound(in), sound(out));
  }
}

namespace {

// The body of a WAV's ID3 chunk, written alone so that exiftool reads it.
fs::path id3_chunk(const fs::path& wav, const fs::path& to) {
  const std::string f = read_file(wav);
  for (std::size_t at = 12; at + 8 <= f.size();) {
    const std::uint32_t size = static_cast<unsigned char>(f[at + 4]) | static_cast<unsigned char>(f[at + 5]) << 8 |
                               static_cast<unsigned char>(f[at + 6]) << 16 |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(f[at + 7])) << 24;
    if (f.compare(at, 4, "id3 ") == 0 || f.compare(at, 4, "ID3 ") == 0) {
      write_file(to, f.substr(at + 8, size));
      return to;
    }
    at += 8 + size + (size & 1);
  }
  ADD_FAILURE() << "no ID3 chunk in " << wav;
  return to;
}

}  // namespace

TEST(MediaMp3TagsTools, AWavsId3ChunkChangesWithItsInfoList) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  TempDir dir;
  const fs::path in = fixture(dir.path(), "silence-2s-PCM-16000-08-ID3v23.wav");
  const auto before = tags_of(in);
  const auto id3_before = tags_of(id3_chunk(in, dir.path() / "before.mp3"));
  ASSERT_EQ(id3_before.at("ID3v2_3:Title"), "\"Silence\"");
  const fs::path out = edit(in, [](MetadataReport& r) {
    set(r, "file", "title", "New");
    remove(r, "file", "album");
  });
  ASSERT_FALSE(out.empty());
  const auto after = tags_of(out);
  EXPECT_EQ(after.at("RIFF:Title"), "\"New\"");
  EXPECT_FALSE(after.contains("RIFF:Product"));
  expect_only_changed(before, after, {"RIFF:Title", "RIFF:Product", "RIFF:Unknown_ID3"});
  // The ID3 chunk: its title and album follow, its other frames and its cover stay.
  const auto id3_after = tags_of(id3_chunk(out, dir.path() / "after.mp3"));
  EXPECT_EQ(id3_after.at("ID3v2_3:Title"), "\"New\"");
  EXPECT_FALSE(id3_after.contains("ID3v2_3:Album"));
  expect_only_changed(id3_before, id3_after, {"ID3v2_3:Title", "ID3v2_3:Album"},
                      {"File:FileSize", "File:FileModifyDate", "File:FileAccessDate", "File:FileInodeChangeDate"});
  EXPECT_EQ(packets(in), packets(out));
}

// Issue: FFmpeg reads an unsynchronised ID3v2.3 tag only up to its cover,
// so the copy of a one-title edit kept the title and a damaged cover and
// lost the artist, the album and the comment; with 20,000 TXXX frames it kept 1.
TEST(MediaMp3TagsTools, AnUnsynchronisedTagIsEditedWhole) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  for (const int extra : {0, 20000}) {
    SCOPED_TRACE(fmt::format("{} TXXX frames", extra));
    TempDir dir;
    std::string frames = frame("TIT2", "\0Old"s) + cover_frame() + frame("TPE1", "\0Ann"s) + frame("TALB", "\0Album"s) +
                         frame("COMM", "\0eng\0A comment"s);
    for (int i = 0; i < extra; ++i) frames += frame("TXXX", fmt::format("{}k{}{}v", '\0', i, '\0'));
    const fs::path in = with_bytes(made_mp3(dir.path(), "a.mp3"), id3v23(frames, true), "");
    auto read = read_metadata(ffmpeg_tools(), in);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_TRUE(read->read_by_program);
    std::uint64_t listed_in_file = 0;
    for (const auto& e : read->entries) listed_in_file += e.group.kind == MetadataGroup::Kind::File ? 1 : 0;
    // The title, artist, album and comment, and every TXXX frame (past 10,000 counted, not listed).
    EXPECT_GE(media_tag_count(read->entries), 4u + extra);
    EXPECT_EQ(listed_in_file, std::min(4 + extra, 10000) + (extra > 10000 ? 1 : 0));
    const auto before = extra == 0 ? tags_of(in) : std::map<std::string, std::string>();
    if (extra == 0) ASSERT_EQ(before.at("ID3v2_3:Artist"), "\"Ann\"") << "exiftool does not read the tag whole";
    const fs::path out = edit(in, [](MetadataReport& r) { set(r, "file", "title", "New"); });
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(audio_packets(in), audio_packets(out));
    EXPECT_EQ(sound(in), sound(out));
    if (extra == 0) {
      const auto after = tags_of(out);
      EXPECT_EQ(after.at("ID3v2_3:Title"), "\"New\"");
      // The cover's bytes, the artist, the album and the comment as they were.
      // (exiftool's ID3Size counts the tag's bytes without the zeros the
      // unsynchronisation added: the tag's room itself stays.)
      expect_only_changed(before, after, {"ID3v2_3:Title"}, {"File:ID3Size"}, 200);
      const std::string listed = ffprobe_tags(out);
      for (const char* t : {"title=New", "artist=Ann", "album=Album", "comment=A comment"})
        EXPECT_NE(listed.find(t), std::string::npos) << t << " in " << listed;
      // What only a remux could do (the cover's title) is refused, not copied in part.
      MetadataReport cover = *read;
      set(cover, "track2-video", "title", "Front");
      auto refused = write_metadata(cover, ffmpeg_tools(), in, dir.path() / "cover.mp3");
      ASSERT_FALSE(refused);
      EXPECT_NE(refused.error().text.find("unsynchronised"), std::string::npos) << refused.error().text;
    } else {
      const std::string user = program_out({"exiftool", "-a", "-s", "-UserDefinedText", out.string()});
      EXPECT_EQ(std::count(user.begin(), user.end(), '\n'), extra);
      EXPECT_NE(program_out({"exiftool", "-s3", "-Title", out.string()}).find("New"), std::string::npos);
    }
  }
}

// Issue: PRIV and USLT frames sent an MP3 back to FFmpeg's reading, twice an
// edit. They are read by the program under FFmpeg's names.
TEST(MediaMp3TagsTools, PrivateFramesAndLyricsAreReadAsFfmpegListsThem) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  TempDir dir;
  const std::string frames = frame("TIT2", "\0Old"s) +
                             frame("PRIV", "WM/MediaClassPrimaryID\0\xbc}`\xd1#\xe3\xe2K\x86\xa1H\xa4*(D\x1e"s) +
                             frame("PRIV", "WM/Provider\0A\0M\0G\0\0\0"s) +
                             frame("USLT",
                                   "\x01"
                                   "eng\xff\xfe\0\0\xff\xfel\0a\0\n\0l\0a\0\0\0"s) +
                             frame("USLT", "\0deuVerse\0Lied \\ Text"s) + frame("PRIV", "WM/Provider\0second\\"s) +
                             frame("TPE1", "\0Ann"s) + frame("USLT", "\0eng\0Second"s) + frame("TALB", "\0Album"s);
  const fs::path in = with_bytes(made_mp3(dir.path(), "a.mp3"), id3v23(frames, false), "");
  auto own = read_media_tags(in);
  ASSERT_TRUE(own) << "not read by the program";
  auto probe = ffmpeg_probe(ffmpeg_tools(), in);
  ASSERT_TRUE(probe);
  auto ffmpeg = media_metadata_from_probe(*probe, in);
  ASSERT_TRUE(ffmpeg) << ffmpeg.error().text;
  auto listed = [](const MetadataReport& r) {
    std::vector<std::string> out;
    const auto names = metadata_field_names(r.entries);
    for (std::size_t i = 0; i < names.size(); ++i) out.push_back(names[i] + "=" + r.entries[i].value);
    return out;
  };
  EXPECT_EQ(listed(*own), listed(*ffmpeg));
  EXPECT_GE(own->entries.size(), 6u);

  const auto before = tags_of(in);
  const fs::path out = edit(in, [](MetadataReport& r) {
    set(r, "file", "title", "New");
    set(r, "file", "lyrics-Verse-deu", "Neu");
    remove(r, "file", "id3v2_priv.WM/MediaClassPrimaryID");
  });
  ASSERT_FALSE(out.empty());
  auto again = read_media_tags(out);
  ASSERT_TRUE(again);
  auto probe_after = ffmpeg_probe(ffmpeg_tools(), out);
  ASSERT_TRUE(probe_after);
  auto ffmpeg_after = media_metadata_from_probe(*probe_after, out);
  ASSERT_TRUE(ffmpeg_after);
  EXPECT_EQ(listed(*again), listed(*ffmpeg_after));
  const auto names = listed(*again);
  EXPECT_NE(std::find(names.begin(), names.end(), "file/lyrics-Verse-deu=Neu"), names.end());
  EXPECT_EQ(
      std::find_if(names.begin(), names.end(), [](const std::string& n) { return n.find("MediaClass") != n.npos; }),
      names.end());
  const auto after = tags_of(out);
  EXPECT_EQ(after.at("ID3v2_3:Title"), "\"New\"");
  EXPECT_EQ(audio_packets(in), audio_packets(out));
  EXPECT_EQ(sound(in), sound(out));
  // Only the frames asked for changed.
  std::vector<std::string> changed{"ID3v2_3:Title"};
  for (const auto& [k, v] : before)
    if (k.starts_with("ID3v2_3:") && (v.find("Lied") != std::string::npos || k.find("MediaClass") != std::string::npos))
      changed.push_back(k);
  auto kept = before;
  auto now = after;
  for (const auto& k : changed) {
    kept.erase(k);
    now.erase(k);
  }
  std::erase_if(now, [](const auto& kv) { return kv.second.find("Neu") != std::string::npos; });
  EXPECT_EQ(kept, now) << differences(kept, now);
}

// Issue: strip and --remove-camera of an MP3 without tags rewrote it through
// FFmpeg, whose new LAME header lost the encoder delay; setting the encoder's
// name did the same.
TEST(MediaMp3TagsTools, AnMp3WithoutTagsKeepsItsLameHeader) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  const fs::path in = fixture(dir.path(), "chirp-1.mp3");
  auto read = read_metadata(ffmpeg_tools(), in);
  ASSERT_TRUE(read) << read.error().text;
  const auto names = metadata_field_names(read->entries);
  ASSERT_NE(std::find(names.begin(), names.end(), "track1-audio/encoder"), names.end());

  const fs::path stripped = dir.path() / "stripped.mp3";
  auto written = write_metadata(strip_report(in), ffmpeg_tools(), in, stripped);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(read_file(stripped), read_file(in));

  MetadataReport camera = *read;
  remove_camera_fields(camera.entries);
  camera.without_camera = true;
  const fs::path no_camera = dir.path() / "camera.mp3";
  written = write_metadata(camera, ffmpeg_tools(), in, no_camera);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(read_file(no_camera), read_file(in));

  MetadataReport encoder = *read;
  set(encoder, "track1-audio", "encoder", "X");
  written = write_metadata(encoder, ffmpeg_tools(), in, dir.path() / "encoder.mp3");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().text.find("LAME header"), std::string::npos) << written.error().text;

  // An MP3 with tags in front loses them and keeps the same first frame.
  const fs::path tagged = with_bytes(made_mp3(dir.path(), "b.mp3"), id3v23(frame("TIT2", "\0Old"s), false), "");
  const fs::path out = dir.path() / "b-stripped.mp3";
  written = write_metadata(strip_report(tagged), ffmpeg_tools(), tagged, out);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(read_file(out), sound_of(made_mp3(dir.path(), "c.mp3")));
}

// Windows Media Player writes ID3v2.3 tags with a year (TYER), which FFmpeg
// joins with the day and time frames into one date: listed the same by the
// program's own reader, and a year set in place.
TEST(MediaMp3TagsTools, OldDatesAreListedAsFfmpegJoinsThem) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  const std::string title = frame("TIT2", "\0Old"s), artist = frame("TPE1", "\0Ann"s),
                    album = frame("TALB", "\0Album"s);
  auto text = [](const char* id, const char* v) { return frame(id, "\0"s + v); };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"year, day and time",
       title + text("TYER", "2019") + artist + text("TDAT", "3112") + album + text("TIME", "2359")},
      {"a year alone", title + text("TYER", "2019") + artist},
      {"a year of two digits stays a tag of its own", title + text("TYER", "19") + artist + text("TDAT", "3112")},
      {"a day that is no number", text("TYER", "2019") + title + text("TDAT", "31") + artist},
      {"a recording time and a year", text("TDRC", "2020") + title + text("TYER", "2019") + artist + album},
  };
  for (const auto& [what, frames] : cases) {
    SCOPED_TRACE(what);
    TempDir dir;
    expect_read_as_ffmpeg_reads(with_bytes(made_mp3(dir.path(), "a.mp3"), id3v23(frames, false), ""));
  }
  TempDir dir;
  const fs::path in =
      with_bytes(made_mp3(dir.path(), "a.mp3"), id3v23(title + text("TYER", "2019") + artist, false), "");
  const fs::path out = edit(in, [](MetadataReport& r) { set(r, "file", "date", "2024"); });
  ASSERT_FALSE(out.empty());
  EXPECT_NE(ffprobe_tags(out).find("tag:date=2024"), std::string::npos) << ffprobe_tags(out);
  EXPECT_EQ(audio_packets(in), audio_packets(out));
  // In place: the tag keeps its room, so the sound starts where it did.
  EXPECT_EQ(read_file(in).size(), read_file(out).size());
}

namespace {

// An ID3v2.4 frame.
std::string frame24(const std::string& id, const std::string& body) {
  return id + syncsafe(body.size()) + "\0\0"s + body;
}

}  // namespace

// Issue: a date set on an MP3 whose ID3v2.3 tag holds a year, a day and a
// time went through FFmpeg's remux, which wrote a version 2.4 tag: lyrics
// and comments came back as TXXX frames, a private frame's owner as
// mojibake. The date is now written in the tag's own version, in place, its
// parts made or dropped as the date has them.
TEST(MediaMp3TagsTools, ADateIsWrittenInTheTagsOwnVersion) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  auto text = [](const char* id, const char* v) { return frame(id, "\0"s + v); };
  const std::string others = frame("USLT", "\0engVerse\0Some words"s) + frame("COMM", "\0eng\0A comment"s) +
                             frame("PRIV",
                                   "\xdcn\xef"
                                   "code owner\0\x01\x02\xff"s);
  const std::string full = text("TIT2", "Old") + text("TYER", "2019") + text("TPE1", "Ann") + text("TDAT", "3112") +
                           others + text("TIME", "2359");
  const std::string year = text("TIT2", "Old") + text("TYER", "2019") + others;
  const std::string v24 = "ID3\x04\0\0"s + syncsafe(200) +
                          padded(frame24("TIT2", "\3Old"s) + frame24("TDRC",
                                                                     "\x03"
                                                                     "2019-12-31T23:59"s),
                                 200);
  struct Case {
    const char* what;
    std::string tag;
    std::optional<std::string> date;  ///< none: removed
  };
  const std::vector<Case> cases = {
      {"year, day and time", id3v23(full, false), "2021-03-04 05:06"},
      {"the time dropped", id3v23(full, false), "2021-03-04"},
      {"the day and time dropped", id3v23(full, false), "2021"},
      {"every part removed", id3v23(full, false), std::nullopt},
      {"a day and a time made", id3v23(year, false), "2021-03-04 05:06"},
      {"version 2.4's recording time", v24, "2021-03-04"},
  };
  // What a date may change besides itself: its frames, and exiftool's joined date.
  const std::vector<std::string> dated = {"ID3v2_3:Year", "ID3v2_3:Date", "ID3v2_3:Time", "ID3v2_4:RecordingTime",
                                          "Composite:DateTimeOriginal"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path in = with_bytes(made_mp3(dir.path(), "a.mp3"), c.tag, "");
    expect_read_as_ffmpeg_reads(in);
    const fs::path out = edit(in, [&](MetadataReport& r) {
      if (c.date) set(r, "file", "date", *c.date);
      else remove(r, "file", "date");
    });
    ASSERT_FALSE(out.empty());
    expect_read_as_ffmpeg_reads(out);
    const std::string listed = ffprobe_tags(out);
    if (c.date) EXPECT_NE(listed.find("tag:date=" + *c.date), std::string::npos) << listed;
    else EXPECT_EQ(listed.find("date"), std::string::npos) << listed;
    // In place: the tag keeps its room, every other frame its bytes.
    EXPECT_EQ(read_file(in).size(), read_file(out).size());
    EXPECT_EQ(audio_packets(in), audio_packets(out));
    expect_only_changed(tags_of(in), tags_of(out), {}, dated);
  }
  // A date of another form than the frames hold is refused, in words that show the forms.
  TempDir dir;
  const fs::path in = with_bytes(made_mp3(dir.path(), "a.mp3"), id3v23(full, false), "");
  auto report = read_metadata(ffmpeg_tools(), in);
  ASSERT_TRUE(report) << report.error().text;
  set(*report, "file", "date", "March 2021");
  auto written = write_metadata(*report, ffmpeg_tools(), in, dir.path() / "b.mp3");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().text.find("YYYY-MM-DD HH:MM"), std::string::npos) << written.error().text;
}

// Issue: an MP3 tagged by iTunes (ID3v2.2, frames of three letters) went
// through FFmpeg's remux: composer, BPM, disc, grouping, the sort names and
// iTunes' gapless flag became TXXX frames and the lyrics were lost. The tag
// is read as FFmpeg lists it and edited whole, in its own version.
TEST(MediaMp3TagsTools, AnItunesVersion22TagIsEditedWhole) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  TempDir dir;
  const fs::path in = fixture(dir.path(), "itunes10.mp3");
  expect_read_as_ffmpeg_reads(in);
  NoFfmpeg none;
  auto report = read_metadata(none.tools, in);
  ASSERT_TRUE(report) << report.error().text;
  set(*report, "file", "title", "Neuer Titel für iTunes");
  set(*report, "file", "TCM", "Another Composer");
  set(*report, "file", "date", "2012-05-06 07:08");
  const fs::path out = dir.path() / "edited.mp3";
  auto written = write_metadata(*report, none.tools, in, out);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_TRUE(none.runner.runs().empty()) << "no FFmpeg, to read the file or its copy";
  expect_read_as_ffmpeg_reads(out);
  const std::string listed = ffprobe_tags(out);
  for (const char* tag : {"tag:title=Neuer Titel für iTunes|", "tag:TCM=Another Composer|", "tag:date=2012-05-06 07:08",
                          "tag:TBP=180|", "tag:iTunPGAP=1|", "tag:TS2=Sort Album Artist|"})
    EXPECT_NE(listed.find(tag), std::string::npos) << tag << " in " << listed;
  EXPECT_EQ(audio_packets(in), audio_packets(out));
  EXPECT_EQ(sound(in), sound(out));
  // Every frame but those asked for as it was: the lyrics, the cover, the volume adjustment.
  expect_only_changed(tags_of(in), tags_of(out), {"ID3v2_2:Title", "ID3v2_2:Composer", "ID3v2_2:Year"},
                      {"ID3v2_2:Date", "ID3v2_2:Time", "Composite:DateTimeOriginal", "File:ID3Size"});
}
