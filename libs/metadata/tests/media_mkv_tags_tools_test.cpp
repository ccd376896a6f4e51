// The tags of a Matroska or WebM file are read by the program itself as
// FFmpeg lists them (names, values, order, prefixes, languages, renamings),
// judged against FFmpeg's own listing of files made by FFmpeg, mkvmerge and
// mkvpropedit; a file of tens of thousands of tags is read and edited
// without FFmpeg, the copy judged by exiftool and ffprobe.
#include <gtest/gtest.h>

#include <fmt/format.h>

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
  for (const fs::path& f : {ff, merged, tagged}) {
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
