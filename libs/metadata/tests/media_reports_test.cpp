// Several media files read with one scripted FFmpeg run: each file's part of
// the report reads as that file's own run would print it.
#include <gtest/gtest.h>

#include <algorithm>

#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/tools/fake_runner.hpp"

using namespace pellucora_metadata;
using pellucora_tools::FakeToolRunner;
namespace fs = std::filesystem;

TEST(MediaReports, SplitByInputAndNumberedAsTheFirst) {
  pellucora_testing::TempDir dir;
  FakeToolRunner runner;
  pellucora_tools::ToolPaths tools;
  tools.ffmpeg = "/usr/bin/ffmpeg";
  tools.runner = &runner;
  const std::vector<fs::path> paths{dir / "a.wav", dir / "b.mkv", dir / "c.mp4", dir / "d.mp3", dir / "e.ogg"};
  // FFmpeg stops at c.mp4: the inputs after it are read in another run.
  // Later rules win: each run is told apart by the first file it still holds.
  runner.on("ffmpeg", (dir / "d.mp3").string(),
            {.exit_code = 1,
             .err = "Input #0, mp3, from 'd.mp3':\n"
                    "  Stream #0:0: Audio: mp3, 44100 Hz, mono\n"
                    "Input #1, ogg, from 'e.ogg':\n"
                    "  Stream #1:0: Audio: vorbis, 44100 Hz, mono\n"
                    "At least one output file must be specified\n"});
  runner.on("ffmpeg", (dir / "c.mp4").string(), {.exit_code = 1, .err = "c.mp4: Invalid data found\n"});
  runner.on("ffmpeg", (dir / "b.mkv").string(),
            {.exit_code = 1,
             .err = "Input #0, matroska,webm, from 'b.mkv':\n"
                    "  Stream #0:0: Video: mpeg4, yuv420p, 64x48\n"
                    "c.mp4: Invalid data found when processing input\n"});
  runner.on("ffmpeg", (dir / "a.wav").string(), {.exit_code = 1,
                       .err = "[mov,mp4 @ 0x1] a warning about the first\n"
                              "Input #0, wav, from 'a.wav':\n"
                              "  Duration: 00:00:01.00, bitrate: 705 kb/s\n"
                              "  Stream #0:0: Audio: pcm_s16le, 44100 Hz, mono\n"
                              "Input #1, matroska,webm, from 'b.mkv':\n"
                              "  Chapters:\n"
                              "    Chapter #1:0: start 0.000000, end 0.500000\n"
                              "  Stream #1:0: Video: mpeg4, yuv420p, 64x48\n"
                              "    Metadata:\n"
                              "      title           : Stream #1:0 stays\n"
                              "c.mp4: Invalid data found when processing input\n"});
  auto reports = ffmpeg_reports(tools, paths);
  ASSERT_EQ(reports.size(), 5u);
  ASSERT_TRUE(reports[0]);
  EXPECT_EQ(*reports[0],
            "Input #0, wav, from 'a.wav':\n"
            "  Duration: 00:00:01.00, bitrate: 705 kb/s\n"
            "  Stream #0:0: Audio: pcm_s16le, 44100 Hz, mono\n");
  // The input before the one FFmpeg stopped at, and that one, are read again alone.
  EXPECT_FALSE(reports[1]);
  EXPECT_FALSE(reports[2]);
  ASSERT_TRUE(reports[3]);
  ASSERT_TRUE(reports[4]);
  EXPECT_EQ(*reports[4],
            "Input #0, ogg, from 'e.ogg':\n"
            "  Stream #0:0: Audio: vorbis, 44100 Hz, mono\n"
            "At least one output file must be specified\n");
  std::vector<std::vector<std::string>> runs;
  for (std::size_t from : {0, 1, 2, 3}) {
    std::vector<std::string> args{"-hide_banner"};
    for (std::size_t k = from; k < paths.size(); ++k) args.insert(args.end(), {"-i", paths[k].string()});
    runs.push_back(args);
  }
  // Each run lists the inputs, then writes each input's tags to a metadata file of its own.
  std::vector<std::vector<std::string>> inputs;
  for (const auto& args : runner.args_of("ffmpeg")) {
    const auto outputs = std::find(args.begin(), args.end(), "-copy_unknown");
    inputs.emplace_back(args.begin(), outputs);
    const std::size_t files = (inputs.back().size() - 1) / 2;
    EXPECT_EQ(static_cast<std::size_t>(std::count(outputs, args.end(), "ffmetadata")), files);
    EXPECT_EQ(std::vector<std::string>(outputs, outputs + 6 < args.end() ? outputs + 6 : args.end()),
              (std::vector<std::string>{"-copy_unknown", "-map", "0", "-c", "copy", "-map_metadata"}));
  }
  EXPECT_EQ(inputs, runs);

  // When every input is listed, the last one runs to the end of the report.
  FakeToolRunner all;
  tools.runner = &all;
  all.on("ffmpeg", {.exit_code = 1,
                    .err = "Input #0, wav, from 'a.wav':\n"
                           "  Stream #0:0: Audio: pcm_s16le, 44100 Hz, mono\n"
                           "Input #1, matroska,webm, from 'b.mkv':\n"
                           "    Chapter #1:0: start 0.000000, end 0.500000\n"
                           "  Stream #1:0: Video: mpeg4, yuv420p, 64x48\n"
                           "    Metadata:\n"
                           "      title           : Stream #1:0 stays\n"
                           "At least one output file must be specified\n"});
  reports = ffmpeg_reports(tools, std::span(paths).first(2));
  ASSERT_EQ(reports.size(), 2u);
  ASSERT_TRUE(reports[1]);
  EXPECT_EQ(*reports[1],
            "Input #0, matroska,webm, from 'b.mkv':\n"
            "    Chapter #0:0: start 0.000000, end 0.500000\n"
            "  Stream #0:0: Video: mpeg4, yuv420p, 64x48\n"
            "    Metadata:\n"
            "      title           : Stream #1:0 stays\n"
            "At least one output file must be specified\n");
  MetadataReport report;
  parse_ffmpeg_report(*reports[1], report);
  EXPECT_EQ(report.stream_count, 1u);
  EXPECT_EQ(report.chapters.size(), 1u);
}
