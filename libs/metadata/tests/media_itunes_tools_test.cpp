// The iTunes items of an M4A or MP4 file that iTunes, Picard and taggers
// write on every song (free-form items such as iTunSMPB and MusicBrainz ids,
// gapless playback, media type, rating, tempo) are read by the program itself
// as FFmpeg lists them, and an edit of such a file starts no FFmpeg; judged
// against ffprobe's listing, exiftool's tags and ffprobe's packets.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "media_helpers.hpp"
#include "pellucora/metadata/media_headers.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/tools/fake_runner.hpp"

using namespace metadata_test;
using namespace std::string_literals;

namespace {

std::string be32(std::uint64_t v) {
  return {static_cast<char>((v >> 24) & 0xff), static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>(v & 0xff)};
}
std::string box(std::string_view type, std::string_view body) {
  return be32(body.size() + 8) + std::string(type) + std::string(body);
}
std::string data(std::uint32_t type, std::string_view value) {
  return box("data", be32(type) + be32(0) + std::string(value));
}
std::string freeform(std::string_view name, std::string_view value) {
  return box("----",
             box("mean", "\0\0\0\0com.apple.iTunes"s) + box("name", "\0\0\0\0"s + std::string(name)) + data(1, value));
}

// `file` (an FFmpeg M4A, its movie box after the media) with `items` added at
// the end of its iTunes list; the boxes around the list take the new sizes.
std::string with_items(std::string file, const std::string& items) {
  std::vector<std::size_t> path;  // the starts of moov, udta, meta, ilst
  std::size_t at = 0, end = file.size();
  for (const char* want : {"moov", "udta", "meta", "ilst"}) {
    bool found = false;
    // A meta box holds its version and flags before its children.
    for (std::size_t p = at; p + 8 <= end;) {
      const std::size_t size = static_cast<unsigned char>(file[p]) << 24 |
                               static_cast<unsigned char>(file[p + 1]) << 16 |
                               static_cast<unsigned char>(file[p + 2]) << 8 | static_cast<unsigned char>(file[p + 3]);
      if (size < 8) break;
      if (file.compare(p + 4, 4, want) == 0) {
        path.push_back(p);
        at = p + 8 + (std::string_view(want) == "meta" ? 4 : 0);
        end = p + size;
        found = true;
        break;
      }
      p += size;
    }
    EXPECT_TRUE(found) << want;
    if (!found) return file;
  }
  file.insert(end, items);
  for (std::size_t p : path) {
    const std::size_t size = static_cast<unsigned char>(file[p]) << 24 | static_cast<unsigned char>(file[p + 1]) << 16 |
                             static_cast<unsigned char>(file[p + 2]) << 8 | static_cast<unsigned char>(file[p + 3]);
    file.replace(p, 4, be32(size + items.size()));
  }
  return file;
}

// What iTunes and Picard leave in a song, and items FFmpeg passes over.
std::string song_items() {
  return freeform("iTunSMPB", " 00000000 00000840 000001C0 000000000000AC40 00000000 00000000") +
         freeform("iTunNORM", " 00000390 0000039A 00001E2D 00001F71 0001B0E4") +
         freeform("MusicBrainz Track Id", "0a9d5e7b-3b1c-4a4a-9f4f-8c1d2e3f4a5b") + freeform("cdec", "ndaudio 1.0") +
         box("pgap", data(21, "\1")) + box("stik", data(21, "\1")) + box("rtng", data(21, "\4")) +
         box("tmpo", data(21, "\0\x78"s)) + box("tves", data(21, "\0\0\0\3"s)) + box("tvsn", data(21, "\0\0\0\2"s)) +
         box("hdvd", data(21, "\2")) + box("gnre", data(0, "\0\x0e"s)) + box("purl", data(1, "http://x"));
}

fs::path itunes_song(const fs::path& dir, const std::string& name, const std::string& items) {
  const fs::path plain = dir / ("plain-" + name);
  EXPECT_EQ(run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", "-metadata",
                 "title=Old", "-metadata", "artist=Ann", "-metadata", "album=Live", plain.string()}),
            0);
  const fs::path f = dir / name;
  write_file(f, with_items(read_file(plain), items));
  return f;
}

}  // namespace

// Issue: a song with these items went to FFmpeg's reading, twice per edit:
// a one-title edit of 8 such songs cost more than twice a remux of each.
TEST(MediaItunesTools, ItemsAreListedAsFfmpegListsThem) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  const fs::path f = itunes_song(dir.path(), "song.m4a", song_items());
  auto headers = read_media_headers(f);
  ASSERT_TRUE(headers) << "left to FFmpeg";
  EXPECT_EQ(listed(headers->report), by_ffprobe(f));
  // The names as FFmpeg gives them, which `metadata --set` takes.
  const auto names = metadata_field_names(headers->report.entries);
  for (const char* name : {"file/iTunSMPB", "file/MusicBrainz Track Id", "file/gapless_playback", "file/media_type",
                           "file/rating", "file/genre"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}

TEST(MediaItunesTools, ATitleEditOfAnItunesSongChangesOnlyTheTitle) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  TempDir dir;
  const fs::path in = itunes_song(dir.path(), "song.m4a", song_items());
  pellucora_tools::FakeToolRunner runner;
  pellucora_tools::ToolPaths tools;
  tools.ffmpeg = "/usr/bin/ffmpeg";
  tools.runner = &runner;
  auto report = read_metadata(tools, in);
  ASSERT_TRUE(report) << report.error().text;
  set(*report, "file", "title", "New");
  remove(*report, "file", "MusicBrainz Track Id");
  const fs::path out = dir.path() / "edited.m4a";
  auto written = write_metadata(*report, tools, in, out);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_TRUE(runner.runs().empty()) << "no FFmpeg reading, of the song or of its copy";
  auto tags = [](const fs::path& f) {
    return metadata_test::exif_tags(f, "-b", [](const std::string& key) {
      return key.ends_with(":FileSize") || key.find("MediaDataOffset") != std::string::npos;
    });
  };
  expect_only_changed(tags(in), tags(out), {"ItemList:Title", "iTunes:MusicBrainzTrackId"});
  EXPECT_EQ(packets(in), packets(out));
  auto probed = by_ffprobe(out);
  EXPECT_NE(std::find(probed.begin(), probed.end(), std::pair<std::string, std::string>("file/title", "New")),
            probed.end());
  EXPECT_EQ(std::count_if(probed.begin(), probed.end(),
                          [](const auto& t) { return t.first.find("MusicBrainz") != std::string::npos; }),
            0);
}

// Tens of thousands of free-form items are read in time in proportion to
// the file: listed up to the bound, the rest counted, and a title set on
// such a file without FFmpeg.
TEST(MediaItunesTools, ManyFreeFormItemsAreReadWithoutFfmpeg) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  std::string items;
  constexpr std::size_t kItems = 40000;
  for (std::size_t i = 0; i < kItems; ++i) items += freeform(fmt::format("key{}", i), fmt::format("value {}", i));
  const fs::path in = itunes_song(dir.path(), "many.m4a", items);
  pellucora_tools::FakeToolRunner runner;
  pellucora_tools::ToolPaths tools;
  tools.ffmpeg = "/usr/bin/ffmpeg";
  tools.runner = &runner;
  auto report = read_metadata(tools, in);
  ASSERT_TRUE(report) << report.error().text;
  // The brands, title, artist, album and encoder, then the items; the track's language, handler and vendor.
  EXPECT_EQ(media_tag_count(report->entries), 7 + kItems + 3);
  EXPECT_EQ(report->entries.size(), 10000u + 1 + 3);  // the file's listed tags, the "…" line, the track's
  set(*report, "file", "title", "New");
  const fs::path out = dir.path() / "edited.m4a";
  auto written = write_metadata(*report, tools, in, out);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_TRUE(runner.runs().empty());
  auto copy = read_media_tags(out);
  ASSERT_TRUE(copy);
  EXPECT_EQ(media_tag_count(copy->entries), media_tag_count(report->entries));
  for (const auto& e : copy->entries) {
    if (e.name == "title") EXPECT_EQ(e.value, "New");
  }
}

namespace {

// A song's items as iTunes writes them, numbers and flags among them.
std::string numbered_items() {
  return song_items() + box("trkn", data(0, "\0\0\0\5\0\x0c\0\0"s)) + box("disk", data(0, "\0\0\0\1\0\2"s)) +
         box("cpil", data(21, "\0"s)) +
         box("----",
             box("mean", "\0\0\0\0com.apple.iTunes"s) + box("name", "\0\0\0\0iTunes_CDDB_1"s) + data(2, "\0A\0B"s)) +
         box("----", box("mean", "\0\0\0\0com.apple.iTunes"s) + box("name", "\0\0\0\0MusicBrainz Artist Id"s) +
                         data(1, "a-first-id") + data(1, "a-second-id"));
}

std::map<std::string, std::string> m4a_tags(const fs::path& f) {
  return metadata_test::exif_tags(f, "-b", [](const std::string& key) {
    return key.ends_with(":FileSize") || key.find("MediaDataOffset") != std::string::npos;
  });
}

}  // namespace

// Issue: a track number (or disc, compilation, gapless playback, media type,
// rating) set on an M4A went through FFmpeg's remux, which lost the song's
// gapless record (iTunSMPB), its volume, MusicBrainz ids and every item it
// does not write back. They are now changed or removed in place, and a
// value the item cannot hold is refused in words that show its form.
TEST(MediaItunesTools, NumberItemsAreSetAndRemovedInPlace) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  struct Case {
    const char* name;
    std::optional<std::string> value;  ///< none: removed
    std::vector<std::string> changed;  ///< exiftool's names
  };
  const std::vector<Case> cases = {
      {"track", "3/12", {"ItemList:TrackNumber"}},
      {"track", "7", {"ItemList:TrackNumber"}},
      {"disc", "2/3", {"ItemList:DiskNumber"}},
      {"compilation", "1", {"ItemList:Compilation"}},
      {"gapless_playback", "0", {"ItemList:PlayGap"}},
      {"media_type", "10", {"ItemList:MediaType"}},
      {"rating", "2", {"ItemList:Rating"}},
      {"track", std::nullopt, {"ItemList:TrackNumber"}},
      {"rating", std::nullopt, {"ItemList:Rating"}},
  };
  TempDir dir;
  const fs::path in = itunes_song(dir.path(), "song.m4a", numbered_items());
  // Read as FFmpeg lists it, the item of two values with its first one.
  {
    auto headers = read_media_headers(in);
    ASSERT_TRUE(headers) << "left to FFmpeg";
    EXPECT_EQ(listed(headers->report), by_ffprobe(in));
  }
  const auto before = m4a_tags(in);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.name, c.value.value_or("removed")));
    NoFfmpeg none;
    auto report = read_metadata(none.tools, in);
    ASSERT_TRUE(report) << report.error().text;
    if (c.value) set(*report, "file", c.name, *c.value);
    else remove(*report, "file", c.name);
    const fs::path out = dir.path() / fmt::format("edited{}.m4a", ++n);
    auto written = write_metadata(*report, none.tools, in, out);
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_TRUE(none.runner.runs().empty()) << "no FFmpeg";
    const auto probed = by_ffprobe(out);
    EXPECT_EQ(probed, listed(*read_media_tags(out)));
    const auto shown = std::find_if(probed.begin(), probed.end(),
                                    [&](const auto& t) { return t.first == std::string("file/") + c.name; });
    if (c.value) {
      ASSERT_NE(shown, probed.end());
      EXPECT_EQ(shown->second, *c.value);
    } else {
      EXPECT_EQ(shown, probed.end());
    }
    expect_only_changed(before, m4a_tags(out), c.value ? c.changed : std::vector<std::string>{},
                        c.value ? std::vector<std::string>{} : c.changed);
    EXPECT_EQ(packets(in), packets(out));
  }
  // Mutagen reads the numbers as iTunes does: the track and its total.
  if (installed("mutagen-inspect", "the track number as mutagen reads it")) {
    const auto shown = pellucora_testing::run_program({"mutagen-inspect", (dir.path() / "edited1.m4a").string()}).out;
    EXPECT_NE(shown.find("trkn=(3, 12)"), std::string::npos) << shown;
  }
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"track", "03"}, {"track", "3/0"}, {"disc", "1 of 2"}, {"rating", "256"}, {"compilation", "yes"}}) {
    SCOPED_TRACE(name + "=" + value);
    NoFfmpeg none;
    auto report = read_metadata(none.tools, in);
    ASSERT_TRUE(report) << report.error().text;
    set(*report, "file", name, value);
    auto written = write_metadata(*report, none.tools, in, dir.path() / "refused.m4a");
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().text.find("file/" + name), std::string::npos) << written.error().text;
    EXPECT_TRUE(none.runner.runs().empty());
  }
}

// Issue: an M4A of more than 10,000 items, one of them of two values (as
// Picard writes an id for two artists), went to FFmpeg's remux, which lost
// every free-form item; an iTunes list past one 4 MiB read (52,000 items)
// went to FFmpeg's reading, which took minutes at 160,000. Both are read by
// the program and edited in place.
TEST(MediaItunesTools, ListsOfManyItemsAndOfTwoValuesAreEditedInPlace) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  for (const std::size_t count : {12000u, 52000u}) {
    SCOPED_TRACE(count);
    std::string items =
        box("----", box("mean", "\0\0\0\0com.apple.iTunes"s) + box("name", "\0\0\0\0MusicBrainz Artist Id"s) +
                        data(1, "one") + data(1, "two"));
    for (std::size_t i = 0; i < count; ++i)
      items += freeform(fmt::format("MusicBrainz Key {}", i), fmt::format("a value of some length {}", i));
    const fs::path in = itunes_song(dir.path(), fmt::format("many{}.m4a", count), items);
    if (count > 50000) EXPECT_GT(items.size(), 4u << 20);
    NoFfmpeg none;
    auto report = read_metadata(none.tools, in);
    ASSERT_TRUE(report) << report.error().text;
    EXPECT_TRUE(report->read_by_program);
    EXPECT_EQ(media_tag_count(report->entries), 7 + count + 1 + 3);
    set(*report, "file", "title", "New");
    const fs::path out = dir.path() / fmt::format("edited{}.m4a", count);
    auto written = write_metadata(*report, none.tools, in, out);
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_TRUE(none.runner.runs().empty());
    auto copy = read_media_tags(out);
    ASSERT_TRUE(copy);
    EXPECT_EQ(media_tag_count(copy->entries), media_tag_count(report->entries));
    // Every item kept, the second value too: only the title's bytes differ.
    const std::string was = read_file(in), now = read_file(out);
    EXPECT_NE(now.find("two"), std::string::npos);
    EXPECT_EQ(now.size(), was.size());
  }
}
