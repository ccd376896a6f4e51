// A one-tag edit of a Matroska, WebM or Matroska audio file changes that tag
// and no other byte's meaning: judged by ffprobe (every format and stream tag,
// every packet's hash), exiftool (every tag of every element, binary ones
// whole) and, where installed, mkvinfo; the muxing and writing applications'
// names, the clusters and the cues keep their bytes and their places.
#include <gtest/gtest.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include <map>

#include "ebml_walk.hpp"
#include "media_helpers.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"

using namespace metadata_test;
using namespace ebml_walk;

namespace {

std::multiset<std::string> lines_of(const std::string& text) {
  std::multiset<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    out.insert(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// The lines in one listing and not the other, both ways, but those `allowed` takes.
std::string changed_lines(const std::multiset<std::string>& a, const std::multiset<std::string>& b,
                          const std::function<bool(const std::string&)>& allowed) {
  std::string out;
  std::multiset<std::string> gone, added;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(gone, gone.end()));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::inserter(added, added.end()));
  for (const auto& l : gone)
    if (!allowed(l)) out += "-" + l + "\n";
  for (const auto& l : added)
    if (!allowed(l)) out += "+" + l + "\n";
  return out;
}

// Every tag exiftool finds (binary ones whole), one line each, repeats kept;
// the file system's and the file's name left out.
std::multiset<std::string> exif_lines(const fs::path& file) {
  auto listing = lines_of(
      pellucora_testing::run_program({"exiftool", "-X", "-a", "-G1", "-u", "-ee", "-b", "-n", file.string()}).out);
  std::erase_if(listing, [](const std::string& l) {
    return l.find("<System:") != std::string::npos || l.find("<ExifTool:") != std::string::npos ||
           l.find("rdf:about=") != std::string::npos;
  });
  return listing;
}

// The format's and every stream's tags as FFmpeg lists them.
json ffprobe_tags(const fs::path& file) {
  return json::parse(pellucora_testing::run_program({"ffprobe", "-v", "error", "-show_entries",
                                                     "format_tags:stream_tags", "-of", "json", file.string()})
                         .out,
                     nullptr, false);
}

// Where each cluster and the cues lie, with their bytes.
std::vector<std::string> clusters_and_cues(const std::string& f) {
  std::vector<std::string> out;
  for (const auto& e : kids(f, segment_of(f)))
    if (e.id == 0x1F43B675 || e.id == 0x1C53BB6B)
      out.push_back(std::to_string(e.start) + ":" + f.substr(e.start, e.end - e.start));
  return out;
}

// The level-1 elements whose CRC-32 does not match their other children.
std::vector<std::uint32_t> bad_checksums(const std::string& f) {
  std::vector<std::uint32_t> out;
  for (const auto& e : kids(f, segment_of(f))) {
    if (e.id != 0x114D9B74 && e.id != 0x1549A966 && e.id != 0x1654AE6B && e.id != 0x1254C367 && e.id != 0x1C53BB6B)
      continue;
    const auto inner = kids(f, e);
    if (inner.empty() || inner[0].id != 0xBF) continue;
    const std::string rest = f.substr(inner[0].end, e.end - inner[0].end);
    const auto sum = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(rest.size())));
    std::string want;
    for (int k = 0; k < 4; ++k) want += static_cast<char>((sum >> (8 * k)) & 0xff);
    if (body(f, inner[0]) != want) out.push_back(e.id);
  }
  return out;
}

// A string element's bytes overwritten by a name of the same length (zero
// bytes pad a shorter one, as muxers pad strings), as other muxers name themselves.
void rename_app(const fs::path& file, std::uint32_t id, std::string_view name) {
  std::string f = read_file(file);
  const El seg = segment_of(f);
  for (const auto& e : kids(f, seg)) {
    if (e.id != 0x1549A966) continue;
    for (const auto& x : kids(f, e)) {
      if (x.id != id) continue;
      std::string bytes(name.substr(0, x.end - x.data));
      bytes.resize(x.end - x.data, '\0');
      f.replace(x.data, bytes.size(), bytes);
    }
  }
  write_file(file, f);
}

fs::path made(const fs::path& dir, const std::string& name, std::vector<std::string> args, bool crc) {
  const fs::path f = dir / name;
  std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  for (const char* x : {"-metadata", "title=A Title", "-metadata", "ARTIST=Artist", "-metadata", "COMMENT=Comment",
                        "-write_crc32", crc ? "1" : "0"})
    argv.emplace_back(x);
  argv.push_back(f.string());
  EXPECT_EQ(run(argv), 0);
  if (!crc) {
    rename_app(f, 0x4D80, "libwebm-0.2.1.0");
    rename_app(f, 0x5741, "mkvmerge v81.0 ('Psychedelic Mushrooms') 64-bit");
  }
  return f;
}

fs::path film_mkv(const fs::path& dir) {
  return made(dir, "film.mkv",
              {"-f", "lavfi", "-i", "testsrc=size=64x48:duration=0.5", "-f", "lavfi", "-i", "sine=duration=0.5", "-c:v",
               "mpeg4", "-c:a", "aac", "-shortest", "-metadata:s:v", "HANDLER_NAME=Camera"},
              true);
}
fs::path clip_webm(const fs::path& dir) {
  return made(dir, "clip.webm",
              {"-f", "lavfi", "-i", "testsrc=size=64x48:duration=0.5", "-f", "lavfi", "-i", "sine=duration=0.5", "-c:v",
               "libvpx", "-b:v", "100k", "-c:a", "libopus", "-shortest"},
              false);
}
fs::path song_mka(const fs::path& dir) {
  return made(dir, "song.mka", {"-f", "lavfi", "-i", "sine=duration=0.5", "-c:a", "flac"}, false);
}
// As mkvmerge writes a file: its tags last in the segment, statistics tags on every track.
fs::path merged_mkv(const fs::path& dir) {
  const fs::path from = film_mkv(dir);
  const fs::path f = dir / "merged.mkv";
  EXPECT_EQ(run({"mkvmerge", "-q", "-o", f.string(), from.string()}), 0);
  return f;
}

// As MKVToolNix leaves a file it tagged: the segment's title beside a TITLE
// tag, a nested tag, a tag with a language (listed as "COMMENT-eng"), a part
// number aimed at level 30, every tag with its BCP 47 language too.
fs::path toolnix_mka(const fs::path& dir) {
  const fs::path f = dir / "tagged.mka";
  EXPECT_EQ(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=0.5", "-c:a", "flac", f.string()}), 0);
  const fs::path xml = dir / "tags.xml";
  write_file(xml,
             "<?xml version=\"1.0\"?>\n<Tags><Tag><Targets><TargetTypeValue>50</TargetTypeValue></Targets>"
             "<Simple><Name>TITLE</Name><String>Album title</String></Simple>"
             "<Simple><Name>ARTIST</Name><String>Ann</String>"
             "<Simple><Name>SORT_WITH</Name><String>Ann, A</String></Simple></Simple>"
             "<Simple><Name>COMMENT</Name><String>Hi there</String><TagLanguage>eng</TagLanguage></Simple></Tag>"
             "<Tag><Targets><TargetTypeValue>30</TargetTypeValue></Targets>"
             "<Simple><Name>PART_NUMBER</Name><String>3</String></Simple></Tag></Tags>\n");
  EXPECT_EQ(run({"mkvpropedit", "-q", f.string(), "--tags", "all:" + xml.string(), "--edit", "info", "--set",
                 "title=Segment title"}),
            0);
  return f;
}

// taglib's test files (tests/fixtures/media/README.md): HandBrake's output
// with its tags before the cues, and the same made over by mkclean.
std::function<fs::path(const fs::path&)> taglib(const std::string& name) {
  return [name](const fs::path& dir) {
    const fs::path f = dir / name;
    fs::copy_file(fs::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/media" / name, f);
    return f;
  };
}

struct Case {
  const char* what;
  std::function<fs::path(const fs::path&)> make;
  std::string group, name;           ///< the tag as the report lists it
  std::optional<std::string> value;  ///< none: removed
  std::string exiftool_name;         ///< exiftool's name of it, to tell its lines
  bool moves = false;                ///< an element moves: its seek entry changes
  const char* needs = nullptr;       ///< a program the fixture needs
};

}  // namespace

// Issue: a Matroska or WebM edit went through FFmpeg's remux, which named
// itself the muxing and writing application and the encoder and rewrote every
// element it does not model.
TEST(MediaInPlaceMkvTools, AOneTagEditChangesOnlyThatTag) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  const std::string longer(400, 'x');
  const std::vector<Case> cases = {
      {"an MKV's title one letter shorter (the Info keeps its length)", film_mkv, "file", "title", "A Titl", "Title"},
      {"an MKV's title made longer (the Info takes the Void before it)", film_mkv, "file", "title",
       "A title much longer than it was", "Title", true},
      {"a WebM's global tag that fits", clip_webm, "file", "ARTIST", "Bob", "Artist"},
      {"an MKV's comment grown past its room (the tags move to the end)", film_mkv, "file", "COMMENT", longer,
       "Comment", true},
      {"an MKA's comment removed", song_mka, "file", "COMMENT", std::nullopt, "Comment"},
      {"an MKV track's tag", film_mkv, "track1-video", "HANDLER_NAME", "Phone", "HandlerName"},
      {"an mkvmerge file's artist grown (its tags last in the segment)", merged_mkv, "file", "ARTIST", longer, "Artist",
       false, "mkvmerge"},
      // Issue: tags as MKVToolNix writes them went to the remux, which flattened or dropped them.
      {"an MKVToolNix file's title (the segment's and the TITLE tag)", toolnix_mka, "file", "TITLE", "New", "Title",
       false, "mkvpropedit"},
      {"an MKVToolNix file's nested tag", toolnix_mka, "file", "ARTIST/SORT_WITH", "Ann, B", "SortWith", false,
       "mkvpropedit"},
      {"an MKVToolNix file's tag with a language", toolnix_mka, "file", "COMMENT-eng", "Yo", "Comment-eng", false,
       "mkvpropedit"},
      {"an MKVToolNix file's part number, aimed at level 30", toolnix_mka, "file", "track", "12", "PartNumber", false,
       "mkvpropedit"},
      {"an MKVToolNix file's tag with a language, removed", toolnix_mka, "file", "COMMENT-eng", std::nullopt,
       "Comment-eng", false, "mkvpropedit"},
      {"taglib's tags before the cues: a tag aimed at level 30", taglib("tags-before-cues.mkv"), "file", "ARTIST",
       "Bob", "Artist-und"},
      {"taglib's tags before the cues: the date removed", taglib("tags-before-cues.mkv"), "file", "creation_time",
       std::nullopt, "DateTimeOriginal"},
      {"taglib's mkclean file: the title", taglib("optimized.mkv"), "file", "title", "Other", "Title"},
      {"taglib's mkclean file: the date removed", taglib("optimized.mkv"), "file", "creation_time", std::nullopt,
       "DateTimeOriginal"},
  };
  const bool mkvinfo = installed("mkvinfo", "the files are not judged by it");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs && !installed(c.needs, c.what)) continue;
    TempDir dir;
    const fs::path in = c.make(dir.path());
    const std::string in_bytes = read_file(in);
    const auto exif_before = exif_lines(in);
    json tags_before = ffprobe_tags(in);
    ASSERT_TRUE(tags_before.is_object());
    auto report = read_metadata(ffmpeg_tools(), in);
    ASSERT_TRUE(report) << report.error().text;
    std::string old_value;
    for (const auto& e : report->entries)
      if (group_text(e.group) == c.group && e.name == c.name) old_value = e.value;
    ASSERT_FALSE(old_value.empty());
    if (c.value) set(*report, c.group, c.name, *c.value);
    else remove(*report, c.group, c.name);
    const fs::path out = dir / ("edited" + in.extension().string());
    auto written = write_metadata(*report, ffmpeg_tools(), in, out);
    ASSERT_TRUE(written) << written.error().text;
    const std::string out_bytes = read_file(out);
    EXPECT_EQ(read_file(in), in_bytes);

    // FFmpeg reads every tag as before but the one asked.
    json want = tags_before;
    json& where = c.group == "file" ? want["format"]["tags"] : want["streams"][0]["tags"];
    if (c.value) where[c.name] = *c.value;
    else where.erase(c.name);
    EXPECT_EQ(ffprobe_tags(out), want);
    EXPECT_EQ(packets(in), packets(out));

    // exiftool: only the asked tag's lines differ (and where the tags lie, when they moved).
    auto tag_line = [&](const std::string& l) {
      return l.find(":" + c.exiftool_name + ">") != std::string::npos ||
             (c.moves && l.find(":SeekPosition>") != std::string::npos) || l.find(":CRC-32>") != std::string::npos;
    };
    const auto exif_after = exif_lines(out);
    EXPECT_EQ(changed_lines(exif_before, exif_after, tag_line), "");
    EXPECT_NE(changed_lines(exif_before, exif_after, [](const std::string&) { return false; }), "");

    // Clusters and cues are where they were, byte for byte; the file grows only when the tags move.
    EXPECT_EQ(clusters_and_cues(in_bytes), clusters_and_cues(out_bytes));
    EXPECT_EQ(bad_checksums(in_bytes), std::vector<std::uint32_t>{});
    EXPECT_EQ(bad_checksums(out_bytes), std::vector<std::uint32_t>{});
    if (!c.moves && c.value && c.value->size() <= old_value.size()) {
      EXPECT_EQ(out_bytes.size(), in_bytes.size());
    }

    if (mkvinfo) {
      const auto listed_in = pellucora_testing::run_program({"mkvinfo", "-a", in.string()});
      const auto listed_out = pellucora_testing::run_program({"mkvinfo", "-a", out.string()});
      EXPECT_EQ(listed_out.code, 0);
      EXPECT_EQ(listed_out.out.find("Unknown element"), std::string::npos);
      EXPECT_EQ(listed_out.out.find("Error"), std::string::npos);
      auto mkv_line = [&](const std::string& l) {
        return l.find("EBML void") != std::string::npos || l.find("+ Segment: size") != std::string::npos ||
               l.find(old_value) != std::string::npos || (c.value && l.find(*c.value) != std::string::npos) ||
               (!c.value && l.find("+ Name: " + c.name.substr(0, c.name.find('-'))) != std::string::npos) ||
               (!c.value && l.find("+ Tag language") != std::string::npos) ||
               (!c.value && l.find("+ Simple") != std::string::npos) ||
               ((c.name == "title" || c.name == "TITLE") && l.find("+ Title:") != std::string::npos) ||
               (c.name == "creation_time" && l.find("+ Date:") != std::string::npos) ||
               (c.moves && l.find("+ Seek position:") != std::string::npos) || l.find("CRC-32") != std::string::npos;
      };
      EXPECT_EQ(changed_lines(lines_of(listed_in.out), lines_of(listed_out.out), mkv_line), "");
    }
  }
}

// A cut or damaged file is never written past: the copy is FFmpeg's (or a
// clear error), the input as it was, nothing else in the folder.
TEST(MediaInPlaceMkvTools, ACutOrDamagedFileIsLeftToTheRemux) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  const fs::path whole = clip_webm(dir.path());
  const std::string bytes = read_file(whole);
  const El seg = segment_of(bytes);
  const auto level1 = kids(bytes, seg);
  const El* tags = find(level1, 0x1254C367);
  ASSERT_NE(tags, nullptr);
  struct Damage {
    const char* what;
    std::string bytes;
  };
  std::string past_parent = bytes;  // the last cluster declared longer than the segment and the file
  const std::size_t size_at = [&] {
    std::size_t at = 0;
    for (const auto& e : level1)
      if (e.id == 0x1F43B675) at = e.start + 4;
    return at;
  }();
  ASSERT_NE(size_at, 0u);
  const int size_len = std::countl_zero(static_cast<std::uint8_t>(bytes[size_at])) + 1;
  for (int k = 0; k < size_len; ++k) past_parent[size_at + k] = static_cast<char>(0xff);
  past_parent[size_at] = static_cast<char>(0xff >> (size_len - 1));
  past_parent[size_at + size_len - 1] =
      static_cast<char>(static_cast<std::uint8_t>(past_parent[size_at + size_len - 1]) & 0xfe);
  std::string unknown = bytes;  // the segment of unknown size, as a live recording leaves it
  unknown.replace(seg.start + 4, seg.data - seg.start - 4, std::string("\x01\xff\xff\xff\xff\xff\xff\xff", 8));
  const std::vector<Damage> damages = {
      {"cut in its last cluster", bytes.substr(0, bytes.size() - 200)},
      {"a size past its parent", past_parent},
      {"a segment of unknown size", unknown},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    TempDir sub;
    const fs::path in = sub / "damaged.webm";
    write_file(in, d.bytes);
    auto report = read_metadata(ffmpeg_tools(), in);
    if (!report) continue;  // a clear error for a file FFmpeg cannot read
    set(*report, "file", "ARTIST", "Bob");
    const fs::path out = sub / "edited.webm";
    auto written = write_metadata(*report, ffmpeg_tools(), in, out);
    EXPECT_EQ(read_file(in), d.bytes);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(sub.path())) ++files;
    if (!written) {
      EXPECT_FALSE(written.error().text.empty());
      continue;
    }
    EXPECT_EQ(files, 2u);
    // FFmpeg's remux names itself: the in-place writer did not take the file.
    const std::string copy = read_file(out);
    EXPECT_EQ(copy.find("libwebm"), std::string::npos);
    auto after = read_metadata(ffmpeg_tools(), out);
    ASSERT_TRUE(after);
    bool found = false;
    for (const auto& e : after->entries) found = found || (e.name == "ARTIST" && e.value == "Bob");
    EXPECT_TRUE(found);
  }
}
