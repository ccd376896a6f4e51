// Subtitle reading judged by FFmpeg: an SRT cue whose text holds "-->" after a number
// keeps every line, as FFmpeg's SRT reader keeps it.
#include <gtest/gtest.h>

#include "pellucora/engine/subtitles.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using pellucora_engine::convert_subtitles;
using pellucora_engine::SubtitleFormat;
using pellucora_testing::TempDir;
namespace fs = std::filesystem;

TEST(SubtitlesPeers, ArrowsInSrtTextAreReadAsFfmpegReadsThem) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  const std::string srt =
      "1\n00:00:01,000 --> 00:00:02,000\nScore:\n10 --> 20 points\n\n"
      "2\n00:00:03,000 --> 00:00:04,000\nPart\n2 --> the sequel\n\n"
      "3\n00:00:05,000 --> 00:00:06,000\nthen --> now\n";
  TempDir dir;
  pellucora_testing::write_file(dir / "in.srt", srt);
  const auto peer =
      pellucora_testing::run_program({"ffmpeg", "-v", "error", "-i", (dir / "in.srt").string(), "-f", "srt", "-"});
  ASSERT_EQ(peer.code, 0) << peer.err;
  auto ours = convert_subtitles(srt, SubtitleFormat::Srt);
  ASSERT_TRUE(ours.has_value()) << ours.error();
  // FFmpeg ends the lines inside a cue's text with CR LF.
  std::string theirs = peer.out;
  std::erase(theirs, '\r');
  EXPECT_EQ(*ours, theirs);
  EXPECT_EQ(*ours, srt + "\n");
}

}  // namespace
