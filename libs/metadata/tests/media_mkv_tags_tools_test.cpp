// The tags of a Matroska or WebM file are read by the program itself as
// FFmpeg lists them (names, values, order, prefixes, languages, renamings),
// judged against FFmpeg's own listing of files made by FFmpeg, mkvmerge and
// mkvpropedit; a file of tens of thousands of tags is read and edited
// without FFmpeg, the copy judged by exiftool and ffprobe.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>

#include "media_helpers.hpp"
#include "pellucora/metadata/media_headers.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/tools/fake_runner.hpp"
#include "pellucora/tools/media.hpp"

using namespace metadata_test;

namespace {

std::vector<std::string> listing(const MetadataReport& report) {
  std::vector<std::string> out;
  const auto names = metadata_field_names(report.entries);
  for (std::size_t i = 0; i < names.size(); ++i) out.push_back(names[i] + " = " + report.entries[i].value);
  return out;
}

// The program's own reading of the file lists what FFmpeg lists: names,
// values, order, streams.
void expect_listed_as_ffmpeg(const fs::path& f) {
  SCOPED_TRACE(f.filename().string());
  auto own = read_media_tags(f);
  ASSERT_TRUE(own) << "left to FFmpeg";
  auto probe = ffmpeg_probe(ffmpeg_tools(), f);
  ASSERT_TRUE(probe);
  auto theirs = media_metadata_from_probe(*probe, f);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(own->stream_count, theirs->stream_count);
  EXPECT_EQ(listing(*own), listing(*theirs));
}

// `tags` as mkvpropedit's XML: each tag a target (a track's number, or 0
// for the file with `type`) and its simple tags as XML.
void set_tags(const fs::path& file, const std::string& xml_tags) {
  const fs::path xml = file.parent_path() / "tags.xml";
  write_file(xml, "<?xml version=\"1.0\"?>\n<Tags>" + xml_tags + "</Tags>\n");
  ASSERT_EQ(run({"mkvpropedit", "-q", file.string(), "--tags", "all:" + xml.string()}), 0);
}

}  // namespace

// Issue: Matroska tags always went to FFmpeg's reading, which takes time in
// the square of their number (10,000/40,000 tags: 8/84 s of CPU to set a title).
TEST(MediaMkvTagsTools, TagsAreListedAsFfmpegListsThem) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("mkvmerge");
  PELLUCORA_REQUIRE_PROGRAM("mkvpropedit");
  TempDir dir;
  const fs::path ff = dir.path() / "ffmpeg.mkv";
  ASSERT_EQ(run({"ffmpeg",
                 "-v",
                 "error",
                 "-f",
                 "lavfi",
                 "-i",
                 "testsrc=size=64x48:duration=1",
                 "-f",
                 "lavfi",
                 "-i",
                 "sine=duration=1",
                 "-c:v",
                 "mpeg4",
                 "-c:a",
                 "libvorbis",
                 "-metadata",
                 "title=Clip",
                 "-metadata",
                 "artist=Ann",
                 "-metadata:s:a",
                 "language=fra",
                 "-metadata:s:v",
                 "title=Cam",
                 ff.string()}),
            0);
  const fs::path merged = dir.path() / "merged.mkv";
  ASSERT_EQ(run({"mkvmerge", "-q", "-o", merged.string(), "--title", "Merged", ff.string()}), 0);
  const fs::path tagged = dir.path() / "tagged.mka";
  ASSERT_EQ(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=1", "-c:a", "libopus", "-metadata",
                 "title=Song", tagged.string()}),
            0);
  set_tags(tagged,
           // The file's tags: a nested one, languages (default and not), FFmpeg's renamed names, an album's target.
           "<Tag><Simple><Name>ARTIST</Name><String>Ann</String><Simple><Name>SORT_WITH</Name><String>Ann, The"
           "</String></Simple></Simple>"
           "<Simple><Name>TITLE</Name><String>Titre</String><TagLanguage>fre</TagLanguage><DefaultLanguage>0"
           "</DefaultLanguage></Simple>"
           "<Simple><Name>COMMENT</Name><String>Both</String><TagLanguage>ger</TagLanguage></Simple>"
           "<Simple><Name>LEAD_PERFORMER</Name><String>Bob</String></Simple>"
           "<Simple><Name>PART_NUMBER</Name><String>3</String></Simple>"
           "<Simple><Name>artist</Name><String>Again</String></Simple></Tag>"
           "<Tag><Targets><TargetTypeValue>50</TargetTypeValue><TargetType>ALBUM</TargetType></Targets>"
           "<Simple><Name>TITLE</Name><String>The Album</String></Simple></Tag>"
           // A track's tags.
           "<Tag><Targets><TrackUID>1</TrackUID></Targets><Simple><Name>MOOD</Name><String>calm</String></Simple>"
           "</Tag>");
  for (const fs::path& f : {ff, merged, tagged}) expect_listed_as_ffmpeg(f);
}

TEST(MediaMkvTagsTools, ManyTagsAreReadAndEditedWithoutFfmpeg) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("mkvpropedit");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  TempDir dir;
  const fs::path in = dir.path() / "many.mkv";
  ASSERT_EQ(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:duration=1", "-f", "lavfi", "-i",
                 "sine=duration=1", "-c:v", "mpeg4", "-c:a", "libvorbis", "-metadata", "title=Old", in.string()}),
            0);
  constexpr std::size_t kTags = 12000;
  std::string simple;
  for (std::size_t i = 0; i < kTags; ++i)
    simple += fmt::format("<Simple><Name>KEY{}</Name><String>value {}</String></Simple>", i, i);
  set_tags(in, "<Tag>" + simple + "</Tag>");
  pellucora_tools::FakeToolRunner runner;
  pellucora_tools::ToolPaths tools;
  tools.ffmpeg = "/usr/bin/ffmpeg";
  tools.runner = &runner;
  auto report = read_metadata(tools, in);
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_GE(media_tag_count(report->entries), kTags);
  set(*report, "file", "title", "New");
  const fs::path out = dir.path() / "edited.mkv";
  auto written = write_metadata(*report, tools, in, out);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_TRUE(runner.runs().empty()) << "no FFmpeg reading, of the file or of its copy";
  auto tags = [](const fs::path& f) {
    return metadata_test::exif_tags(
        f, "-b", [](const std::string& key) { return key.ends_with(":FileSize") || key.ends_with(":Void"); });
  };
  expect_only_changed(tags(in), tags(out), {"Matroska:Title"}, {}, 200);
  EXPECT_EQ(packets(in), packets(out));
}

// Inspect reads the length, the picture's size and the sound of a Matroska or
// WebM file from its headers as FFmpeg's report shows them.
TEST(MediaMkvTagsTools, LengthAndSizeAreFfmpegs) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> codec;
  } cases[] = {
      {"h264.mkv", {"-c:v", "libx264", "-preset", "ultrafast", "-s", "202x150", "-c:a", "libvorbis"}},
      {"vp9.webm", {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-s", "96x54", "-c:a", "libopus"}},
      {"sound.mkv", {"-vn", "-c:a", "flac"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = dir.path() / c.name;
    std::vector<std::string> argv = {"ffmpeg",
                                     "-v",
                                     "error",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc=size=320x240:duration=1.3",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "sine=duration=1.3"};
    argv.insert(argv.end(), c.codec.begin(), c.codec.end());
    argv.insert(argv.end(), {"-metadata", "title=T", f.string()});
    ASSERT_EQ(run(argv), 0);
    auto own = read_media_headers(f);
    ASSERT_TRUE(own) << "left to FFmpeg";
    auto report = ffmpeg_report(ffmpeg_tools(), f);
    ASSERT_TRUE(report);
    auto theirs = pellucora_tools::parse_media_report(*report);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(own->duration, theirs->duration);
    EXPECT_EQ(own->size, theirs->size);
    EXPECT_EQ(own->has_audio, theirs->has_audio);
  }
}

namespace {

// A second Tags put into the first Void before the clusters (of 40 bytes at
// least), a Void after it filling the rest: FFmpeg reads it before the Tags
// the seek head points at.
void tags_before_clusters(const fs::path& file, const std::string& tag_body) {
  std::string f = read_file(file);
  auto head_at = [&](std::size_t at, std::uint32_t& id, std::size_t& data, std::size_t& end) {
    const auto b = static_cast<std::uint8_t>(f[at]);
    const int il = std::countl_zero(b) + 1;
    id = 0;
    for (int k = 0; k < il; ++k) id = (id << 8) | static_cast<std::uint8_t>(f[at + k]);
    const auto s = static_cast<std::uint8_t>(f[at + il]);
    const int sl = std::countl_zero(s) + 1;
    std::uint64_t size = s & (0xffu >> sl);
    for (int k = 1; k < sl; ++k) size = (size << 8) | static_cast<std::uint8_t>(f[at + il + k]);
    data = at + il + sl;
    end = data + size;
  };
  std::uint32_t id = 0;
  std::size_t data = 0, end = 0;
  head_at(0, id, data, end);
  std::size_t segment_end = 0;
  head_at(end, id, data, segment_end);
  for (std::size_t at = data; at < segment_end; at = end) {
    head_at(at, id, data, end);
    ASSERT_NE(id, 0x1F43B675u) << "no Void before the clusters";
    if (id != 0xEC || end - at < 40) continue;
    const std::string tag = "\x73\x73" + std::string(1, static_cast<char>(0x80 | tag_body.size())) + tag_body;
    const std::string tags = "\x12\x54\xc3\x67" + std::string(1, static_cast<char>(0x80 | tag.size())) + tag;
    const std::size_t rest = end - at - tags.size();
    ASSERT_GE(rest, 2u);
    ASSERT_LT(rest, 129u);
    f.replace(at, end - at,
              tags + "\xec" + std::string(1, static_cast<char>(0x80 | (rest - 2))) + std::string(rest - 2, '\0'));
    write_file(file, f);
    return;
  }
  FAIL() << "no Void";
}

}  // namespace

// Issue: nested tags with a language cost 2^depth, many Tags N × 10,000, and
// a file of two Tags was left to FFmpeg. The linear reading lists what FFmpeg
// lists, names, values and order, in each of these layouts.
TEST(MediaMkvTagsTools, WorstLayoutsAreListedAsFfmpegListsThem) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("mkvpropedit");
  TempDir dir;
  auto song = [&](const std::string& name, const std::string& xml_tags) {
    const fs::path f = dir.path() / name;
    EXPECT_EQ(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=0.5", "-c:a", "flac", f.string()}), 0);
    set_tags(f, xml_tags);
    return f;
  };
  // Six levels, each with a language and the default flag (which mkvpropedit
  // leaves out, as the format's default): 126 names, in a file made here.
  auto el = [](std::uint32_t id, const std::string& body) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
      if ((id >> shift) != 0) out += static_cast<char>((id >> shift) & 0xff);
    out += '\x01';
    for (int k = 6; k >= 0; --k) out += static_cast<char>((body.size() >> (8 * k)) & 0xff);
    return out + body;
  };
  auto byte = [&](std::uint32_t id, int v) { return el(id, std::string(1, static_cast<char>(v))); };
  std::string nested;
  for (int k = 6; k >= 1; --k)
    nested = el(0x67C8, el(0x45A3, fmt::format("L{}", k)) + el(0x4487, fmt::format("v{}", k)) + el(0x447A, "eng") +
                            byte(0x4484, 1) + nested);
  const std::string be8000("\x45\xfa\x00\x00", 4);  // 8000 as a 32-bit float
  const std::string mka =
      el(0x1A45DFA3, el(0x4282, "matroska")) +
      el(0x18538067,
         el(0x1549A966, el(0x2AD7B1, std::string("\x0f\x42\x40", 3)) + el(0x4D80, "maker") + el(0x5741, "maker")) +
             el(0x1654AE6B, el(0xAE, byte(0xD7, 1) + byte(0x73C5, 7) + byte(0x83, 2) + el(0x86, "A_PCM/INT/LIT") +
                                         el(0xE1, el(0xB5, be8000) + byte(0x9F, 1) + byte(0x6264, 16)))) +
             el(0x1254C367, el(0x7373, el(0x63C0, "") + nested)) +
             el(0x1F43B675, byte(0xE7, 0) + el(0xA3, std::string("\x81\x00\x00\x80", 4) + std::string(320, '\0'))));
  const fs::path deep = dir.path() / "deep.mka";
  write_file(deep, mka);
  // 300 Tags whose names FFmpeg renames and meet the names they are renamed to.
  std::string many;
  for (int i = 0; i < 300; ++i) {
    many += "<Tag><Targets><TargetTypeValue>30</TargetTypeValue></Targets>";
    many += fmt::format("<Simple><Name>PART_NUMBER</Name><String>{}</String></Simple>", i);
    if (i % 3 == 0) many += fmt::format("<Simple><Name>track</Name><String>t{}</String></Simple>", i);
    if (i % 5 == 0) many += fmt::format("<Simple><Name>LEAD_PERFORMER</Name><String>p{}</String></Simple>", i);
    if (i % 7 == 0) many += fmt::format("<Simple><Name>Performer</Name><String>q{}</String></Simple>", i);
    many += fmt::format("<Simple><Name>KEY{}</Name><String>v{}</String></Simple></Tag>", i % 50, i);
  }
  const fs::path renamed = song("renamed.mka", many);
  // Two Tags: one before the clusters, one after them that the seek head finds.
  const fs::path two = song("two.mka",
                            "<Tag><Simple><Name>ARTIST</Name><String>After</String></Simple>"
                            "<Simple><Name>PART_NUMBER</Name><String>2</String></Simple></Tag>");
  const std::string name_el =
      "\x45\xa3\x86"
      "ARTIST";
  const std::string string_el =
      "\x44\x87\x86"
      "Before";
  const std::string genre =
      "\x45\xa3\x85"
      "GENRE"
      "\x44\x87\x84"
      "Jazz";
  tags_before_clusters(two, "\x67\xc8" + std::string(1, static_cast<char>(0x80 | (name_el.size() + string_el.size()))) +
                                name_el + string_el + "\x67\xc8" +
                                std::string(1, static_cast<char>(0x80 | genre.size())) + genre);
  for (const fs::path& f : {deep, renamed, two}) expect_listed_as_ffmpeg(f);
  EXPECT_EQ(media_tag_count(read_media_tags(deep)->entries), 126u + 2);  // the muxer, the track's language
}
