// A tag changed or removed is changed or removed in every tag the file
// carries: an MP3's ID3v2 tag and the ID3v1, APEv2 and Lyrics3 tags at its
// end, a FLAC stream's comments and the ID3v2 tag in front of it. Judged by
// exiftool (each tag block before and after) and ffprobe (packet hashes, and
// the tags FFmpeg lists).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "media_helpers.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"

using namespace metadata_test;

namespace {

std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
          static_cast<char>(v >> 24)};
}

std::string padded(std::string s, std::size_t n) {
  s.resize(n, '\0');
  return s;
}

// An ID3v1.1 tag: Latin-1 fields, a track number, a genre by number.
std::string id3v1(const std::string& title, const std::string& artist, const std::string& album, int track, int genre) {
  return "TAG" + padded(title, 30) + padded(artist, 30) + padded(album, 30) + "1999" + padded("v1 comment", 28) +
         std::string(1, '\0') + std::string(1, static_cast<char>(track)) + std::string(1, static_cast<char>(genre));
}

// An APEv2 tag with a header, its items UTF-8 text.
std::string ape(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string body;
  for (const auto& [key, value] : items) body += le32(value.size()) + le32(0) + key + '\0' + value;
  auto frame = [&](std::uint32_t flags) {
    return "APETAGEX" + le32(2000) + le32(body.size() + 32) + le32(items.size()) + le32(flags) + std::string(8, '\0');
  };
  return frame(0xA0000000u) + body + frame(0x80000000u);
}

// A Lyrics3 version 2 tag with these fields.
std::string lyrics3(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body = "LYRICSBEGIN";
  for (const auto& [id, value] : fields) body += id + fmt::format("{:05}", value.size()) + value;
  return body + fmt::format("{:06}", body.size()) + "LYRICS200";
}

fs::path mp3_with_tags(const fs::path& dir, bool id3v2, const std::string& trailing) {
  const fs::path f = dir / "song.mp3";
  std::vector<std::string> args = {"ffmpeg", "-v",        "error", "-f", "lavfi", "-i", "sine=duration=0.5",
                                   "-c:a",   "libmp3lame"};
  if (id3v2) {
    for (const char* tag : {"title=Old", "artist=Ann", "album=Album", "genre=Pop", "date=1999"}) {
      args.push_back("-metadata");
      args.push_back(tag);
    }
  } else {
    args.insert(args.end(), {"-write_id3v2", "0", "-write_xing", "0"});
  }
  args.insert(args.end(), {"-fflags", "+bitexact", f.string()});
  EXPECT_EQ(run(args), 0);
  write_file(f, read_file(f) + trailing);
  return f;
}

std::string ffprobe_tags(const fs::path& f) {
  return pellucora_testing::run_program(
             {"ffprobe", "-v", "error", "-show_entries", "format_tags", "-of", "compact", f.string()})
      .out;
}

std::map<std::string, std::string> tags_of(const fs::path& f) {
  return exif_tags(f, "-b", [](const std::string& key) {
    // Lengths and bit rates exiftool works out from the file's size.
    return key.ends_with(":Duration") || key.ends_with(":AudioBitrate");
  });
}

struct Case {
  const char* what;
  std::function<fs::path(const fs::path&)> make;
  std::function<void(MetadataReport&)> change;
  std::map<std::string, std::string> after;  ///< exiftool tags that change: their new value ("" for gone)
  /// FFmpeg's FLAC reader counts the bytes after the last frame, an ID3v1
  /// tag's too, as part of the last packet.
  bool last_packet_holds_tag = false;
};

std::string without_last_line(std::string s) {
  if (s.ends_with('\n')) s.pop_back();
  return s.substr(0, s.rfind('\n'));
}

}  // namespace

// Issue: a removed or replaced value stayed in the file's other tags: the
// ID3v1 title stayed "Old", the APEv2 and Lyrics3 fields stayed, the ID3v2
// tag in front of a FLAC stream kept the old title, and an MP3 with only
// tags at its end went to the remux, whose copy kept them all.
TEST(MediaTrailingTagsTools, AChangeReachesEveryTagTheFileCarries) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  const std::string all_trailing = ape({{"Title", "Old"}, {"Artist", "Ann"}, {"Year", "1999"}, {"Cover", "x"}}) +
                                   lyrics3({{"IND", "00"}, {"ETT", "Old"}, {"EAR", "Ann"}, {"EAL", "Album"}}) +
                                   id3v1("Old", "Ann", "Album", 3, 13);
  const std::string thirty_one = "A title of thirty-one letters!!";
  const std::vector<Case> cases = {
      {"an MP3's artist removed from its ID3v2, APE, Lyrics3 and ID3v1 tags",
       [&](const fs::path& d) { return mp3_with_tags(d, true, all_trailing); },
       [](MetadataReport& r) { remove(r, "file", "artist"); },
       {{"ID3v2_4:Artist", ""}, {"APE:Artist", ""}, {"Lyrics3:ExtendedArtistName", ""}, {"ID3v1:Artist", ""}}},
      {"an MP3's title set in every tag, cut to the 30 bytes of the ID3v1 tag",
       [&](const fs::path& d) { return mp3_with_tags(d, true, all_trailing); },
       [&](MetadataReport& r) { set(r, "file", "title", thirty_one); },
       {{"ID3v2_4:Title", thirty_one},
        {"APE:Title", thirty_one},
        {"Lyrics3:ExtendedTrackTitle", thirty_one},
        {"ID3v1:Title", thirty_one.substr(0, 30)}}},
      {"an MP3's date and genre set: the ID3v1 year and genre number follow",
       [&](const fs::path& d) { return mp3_with_tags(d, true, all_trailing); },
       [](MetadataReport& r) {
         set(r, "file", "date", "2024");
         set(r, "file", "genre", "Jazz");
       },
       {{"ID3v2_4:RecordingTime", "2024"},
        {"APE:Year", "2024"},
        {"ID3v1:Year", "2024"},
        {"ID3v1:Genre", "8"},
        {"ID3v2_4:Genre", "Jazz"}}},
      {"a title Latin-1 cannot hold leaves the ID3v1 title empty, not wrong",
       [&](const fs::path& d) { return mp3_with_tags(d, true, id3v1("Old", "Ann", "Album", 3, 13)); },
       [](MetadataReport& r) { set(r, "file", "title", "\xd0\x9c\xd0\xb8\xd1\x80"); },
       {{"ID3v2_4:Title", "\xd0\x9c\xd0\xb8\xd1\x80"}, {"ID3v1:Title", ""}}},
      {"an MP3 with only an APE and an ID3v1 tag (FFmpeg lists the ID3v1 one) loses its title in both",
       [&](const fs::path& d) {
         return mp3_with_tags(d, false, ape({{"Title", "Old"}, {"Album", "Album"}}) + id3v1("Old", "Ann", "", 3, 13));
       },
       [](MetadataReport& r) { remove(r, "file", "title"); },
       {{"APE:Title", ""}, {"ID3v1:Title", ""}}},
      {"a FLAC stream's title set in its comments, the ID3v2 tag in front and the ID3v1 tag behind",
       [](const fs::path& d) {
         const fs::path flac = d / "plain.flac", mp3 = d / "tag.mp3", f = d / "song.flac";
         EXPECT_EQ(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=0.5", "-metadata", "title=Old",
                        "-metadata", "artist=Ann", "-fflags", "+bitexact", flac.string()}),
                   0);
         EXPECT_EQ(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=0.1", "-c:a", "libmp3lame",
                        "-metadata", "title=Old", "-metadata", "artist=Ann", "-fflags", "+bitexact", mp3.string()}),
                   0);
         const std::string tag = read_file(mp3);
         const std::size_t size =
             ((tag[6] & 0x7f) << 21) | ((tag[7] & 0x7f) << 14) | ((tag[8] & 0x7f) << 7) | (tag[9] & 0x7f);
         write_file(f, tag.substr(0, 10 + size) + read_file(flac) + id3v1("Old", "Ann", "", 1, 13));
         return f;
       },
       [](MetadataReport& r) { set(r, "file", "title", "New"); },
       {{"Vorbis:Title", "New"}, {"ID3v2_4:Title", "New"}, {"ID3v1:Title", "New"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path in = c.make(dir.path());
    const auto before = tags_of(in);
    ASSERT_FALSE(before.empty());
    const fs::path out = edit(in, c.change);
    ASSERT_FALSE(out.empty());
    auto after = tags_of(out);
    std::vector<std::string> changed;
    for (const auto& [name, value] : c.after) {
      changed.push_back(name);
      if (value.empty()) {
        EXPECT_FALSE(after.contains(name) && after.at(name) != "\"\"") << name << " = " << after[name];
      } else {
        // exiftool gives numbers as numbers.
        const auto shown = nlohmann::json::parse(after[name], nullptr, false);
        EXPECT_EQ(shown.is_string() ? shown.get<std::string>() : shown.dump(), value) << name;
      }
    }
    // What exiftool works out from the tags: the ID3v2 tag's size (a longer
    // value outgrows its padding) and the date.
    expect_only_changed(before, after, changed, {"File:ID3Size", "Composite:DateTimeOriginal"});
    if (c.last_packet_holds_tag) EXPECT_EQ(without_last_line(packets(in)), without_last_line(packets(out)));
    else EXPECT_EQ(packets(in), packets(out));
    // FFmpeg no longer lists what went anywhere.
    const std::string listed = ffprobe_tags(out);
    for (const auto& [name, value] : c.after)
      if (value.empty() && name.starts_with("ID3v1:Title")) EXPECT_EQ(listed.find("Old"), std::string::npos) << listed;
  }
}
