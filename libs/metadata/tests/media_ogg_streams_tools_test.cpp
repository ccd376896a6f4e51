// Ogg files of several streams (two sounds, a picture and a sound), read by
// the program as FFmpeg lists them, each stream's comments edited in place,
// and files whose comments only FFmpeg reads counted before it starts: past
// the bound it reads in good time, they are refused. Judged by ffprobe's
// listing and packets.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_helpers.hpp"
#include "pellucora/metadata/media_headers.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"

using namespace metadata_test;

namespace {

// Two streams made by FFmpeg, each of `codec`, the second holding `comments`
// comments of its own besides a title; `video` makes the first a Theora picture.
fs::path two_streams(const fs::path& dir, const std::string& name, const std::vector<std::string>& codecs,
                     std::size_t comments, bool video = false) {
  std::string meta = ";FFMETADATA1\n[STREAM]\ntitle=First\n[STREAM]\ntitle=Second\n";
  for (std::size_t i = 0; i < comments; ++i) meta += fmt::format("KEY{}=value {}\n", i, i);
  write_file(dir / "meta.txt", meta);
  const fs::path f = dir / name;
  std::vector<std::string> args{"ffmpeg", "-v", "error", "-y", "-f", "lavfi"};
  if (video) args.insert(args.end(), {"-i", "testsrc=duration=1:size=64x48:rate=5"});
  else args.insert(args.end(), {"-i", "sine=duration=1"});
  args.insert(args.end(), {"-f",
                           "lavfi",
                           "-i",
                           "sine=f=880:duration=2",
                           "-f",
                           "ffmetadata",
                           "-i",
                           (dir / "meta.txt").string(),
                           "-map",
                           "0",
                           "-map",
                           "1",
                           "-c:0",
                           codecs[0],
                           "-c:1",
                           codecs[1],
                           "-map_metadata:s:0",
                           "2:s:0",
                           "-map_metadata:s:1",
                           "2:s:1",
                           f.string()});
  EXPECT_EQ(run(args), 0);
  return f;
}

}  // namespace

// Issue: an Ogg file of two streams went to FFmpeg's reading (59 s for
// 75,000 comments). Every stream of Vorbis or Opus is read by the program,
// and a comment of any stream is changed in place.
TEST(MediaOggStreamsTools, EveryStreamIsReadAndEditedInPlace) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  for (const auto& codecs : std::vector<std::vector<std::string>>{
           {"libvorbis", "libvorbis"}, {"libvorbis", "libopus"}, {"libopus", "libopus"}}) {
    SCOPED_TRACE(codecs[0] + " " + codecs[1]);
    TempDir dir;
    const fs::path in = two_streams(dir.path(), "two.ogg", codecs, 3);
    auto headers = read_media_headers(in);
    ASSERT_TRUE(headers) << "left to FFmpeg";
    EXPECT_EQ(listed(headers->report), by_ffprobe(in));
    EXPECT_EQ(headers->report.stream_count, 2u);
    ASSERT_TRUE(headers->duration);
    EXPECT_DOUBLE_EQ(*headers->duration, 2.0 + (codecs[1] == "libopus" ? 0.01 : 0.0));

    NoFfmpeg none;
    auto report = read_metadata(none.tools, in);
    ASSERT_TRUE(report) << report.error().text;
    set(*report, "track2-audio", "title", "A longer second title, past the page it was on");
    remove(*report, "track1-audio", "title");
    const fs::path out = dir.path() / "edited.ogg";
    auto written = write_metadata(*report, none.tools, in, out);
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_TRUE(none.runner.runs().empty()) << "no FFmpeg";
    const auto probed = by_ffprobe(out);
    EXPECT_EQ(probed, listed(*read_media_tags(out)));
    EXPECT_NE(std::find(probed.begin(), probed.end(),
                        std::pair<std::string, std::string>("track2-audio/title",
                                                            "A longer second title, past the page it was on")),
              probed.end());
    EXPECT_EQ(std::count_if(probed.begin(), probed.end(), [](const auto& t) { return t.second == "First"; }), 0);
    EXPECT_EQ(packets(in), packets(out));
  }
}

// More comments than FFmpeg reads in good time: in streams the program
// reads, listed to the bound and edited in place; beside a stream it does not
// read (Theora), counted before FFmpeg starts and refused.
TEST(MediaOggStreamsTools, ManyCommentsAreEditedInPlaceOrRefusedBeforeFfmpeg) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  constexpr std::size_t kComments = 12000;
  const fs::path in = two_streams(dir.path(), "many.ogg", {"libvorbis", "libvorbis"}, kComments);
  NoFfmpeg none;
  auto report = read_metadata(none.tools, in);
  ASSERT_TRUE(report) << report.error().text;
  // Each stream's title and encoder, and the second's comments; counted alike without reading them.
  EXPECT_EQ(media_tag_count(report->entries), 4 + kComments);
  EXPECT_EQ(count_media_tags(in), 4 + kComments);
  set(*report, "track2-audio", "title", "New");
  const fs::path out = dir.path() / "edited.ogg";
  auto written = write_metadata(*report, none.tools, in, out);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_TRUE(none.runner.runs().empty());
  EXPECT_EQ(packets(in), packets(out));
  auto copy = read_media_tags(out);
  ASSERT_TRUE(copy);
  EXPECT_EQ(media_tag_count(copy->entries), media_tag_count(report->entries));

  const fs::path video = two_streams(dir.path(), "video.ogg", {"libtheora", "libvorbis"}, kComments, true);
  EXPECT_FALSE(read_media_tags(video)) << "a Theora stream is FFmpeg's to read";
  EXPECT_EQ(count_media_tags(video), kComments + 4);
  NoFfmpeg counted;
  auto refused = read_metadata(counted.tools, video);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find(fmt::format("{} tags", kComments + 4)), std::string::npos)
      << refused.error().text;
  EXPECT_TRUE(counted.runner.runs().empty()) << "refused before FFmpeg starts";
  // Under the bound, such a file is FFmpeg's to read as before.
  const fs::path few = two_streams(dir.path(), "few.ogg", {"libtheora", "libvorbis"}, 3, true);
  EXPECT_EQ(count_media_tags(few), 3u + 4);
  auto read = read_metadata(ffmpeg_tools(), few);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(listed(*read), by_ffprobe(few));
}
