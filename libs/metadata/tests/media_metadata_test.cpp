// The media side through a scripted FFmpeg: the command lines, the metadata
// file handed over, and how failures come back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/tools/fake_runner.hpp"

using namespace pellucora_metadata;
using pellucora_testing::TempDir;
using pellucora_tools::FakeToolRunner;
namespace fs = std::filesystem;

namespace {

// FFmpeg's listing of an input run without an output: it names the output problem last and exits
// 1, yet the listing above is still what the read parses. Its three tags become file/title,
// chapter1/title (Chapter #0:0) and track2-audio/title (Stream #0:1), and its two Stream lines
// give a stream count of 2.
constexpr const char* kReport =
    "Input #0, matroska,webm, from 'clip.mkv':\n"
    "  Metadata:\n"
    "    title           : Trip\n"
    "  Duration: 00:00:01.00, start: 0.000000, bitrate: 10 kb/s\n"
    "  Chapters:\n"
    "    Chapter #0:0: start 0.000000, end 0.500000\n"
    "      Metadata:\n"
    "        title           : Intro\n"
    "  Stream #0:0: Video: mpeg4, yuv420p, 64x48\n"
    "  Stream #0:1: Audio: aac, 44100 Hz, mono\n"
    "    Metadata:\n"
    "      title           : Voice\n"
    "At least one output file must be specified\n";

// Each test gets its own directory and a runner that starts nothing and answers from the rules a
// test registers. The runner is reached through `tools.runner`, so the ffmpeg path only has to be
// set, not present.
struct Fixture {
  TempDir dir;
  FakeToolRunner runner;
  pellucora_tools::ToolPaths tools;
  Fixture() {
    tools.ffmpeg = "/usr/bin/ffmpeg";
    tools.runner = &runner;
    // The input must exist for the calls to accept it, but the fake answers for FFmpeg, so its
    // bytes are never parsed.
    pellucora_testing::write_file(dir / "clip.mkv", "not read by the fake");
  }
};

}  // namespace

// One run and no more: the read asks FFmpeg once, the path goes after -i unchanged, and the run is
// not marked low priority.
TEST(MediaMetadata, ReadsTheReportOfAnAbsolutePath) {
  Fixture f;
  f.runner.on("ffmpeg", {.exit_code = 1, .err = kReport});
  auto report = read_metadata(f.tools, f.dir / "clip.mkv");
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_EQ(report->container, MetadataContainer::Media);
  EXPECT_EQ(report->stream_count, 2u);
  EXPECT_EQ(metadata_field_names(report->entries),
            (std::vector<std::string>{"file/title", "chapter1/title", "track2-audio/title"}));
  ASSERT_EQ(f.runner.runs().size(), 1u);
  const auto args = f.runner.runs()[0].args;
  EXPECT_EQ(args, ffmpeg_probe_args(f.dir / "clip.mkv"));
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3),
            (std::vector<std::string>{"-hide_banner", "-i", (f.dir / "clip.mkv").string()}));
  EXPECT_FALSE(f.runner.runs()[0].low_priority);
}

// FFmpeg's image readers take `%03d` as a numbered sequence, so both the read and the rewrite put
// `-pattern_type none` before that input's `-i`.
TEST(MediaMetadata, ReadsAndWritesAPictureNameLiterally) {
  Fixture f;
  f.runner.on("ffmpeg", {.exit_code = 1, .err = kReport});
  const fs::path picture = f.dir / "p%03d.png";
  ASSERT_TRUE(ffmpeg_report(f.tools, picture));
  EXPECT_EQ(f.runner.runs().at(0).args,
            (std::vector<std::string>{"-hide_banner", "-pattern_type", "none", "-i", picture.string()}));
  const auto args = ffmetadata_args(MetadataReport{}, picture, f.dir / "m.ffmeta.txt", f.dir / "out.png");
  // The rewrite's first three arguments are `-v error -y` (as in the full command checked further
  // down), so the slice begins at index 3.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 3, args.begin() + 10),
            (std::vector<std::string>{"-pattern_type", "none", "-i", picture.string(), "-f", "ffmetadata", "-i"}));
}

// The metadata file is named after the output (work.mkv gives work.ffmeta.txt). It is only there
// while the rewrite runs, so the effect reads its bytes and mode at that moment.
TEST(MediaMetadata, WritesAPrivateMetadataFileAndRemovesItAfterwards) {
  Fixture f;
  f.runner.on("ffmpeg", {.exit_code = 1, .err = kReport});
  auto report = read_metadata(f.tools, f.dir / "clip.mkv");
  ASSERT_TRUE(report);
  report->entries[0].value = "a=b";
  const fs::path out = f.dir / "work.mkv";
  const fs::path meta = f.dir / "work.ffmeta.txt";
  std::string handed;
  unsigned mode = 0;
  // The rule is matched by `-map_chapters`, which only the rewrite carries. The effect writes to
  // the last argument, the output path, because an exit of 0 with no output file counts as a
  // failure.
  f.runner.on("ffmpeg", "-map_chapters",
              {.effect = [&](const pellucora_tools::ToolRun& run) {
                 handed = pellucora_testing::read_file(meta);
                 struct stat st {};
                 // Only the permission bits are kept, so the check for 0600 ignores the file type
                 // bits.
                 if (::stat(meta.c_str(), &st) == 0) mode = st.st_mode & 0777;
                 pellucora_testing::write_file(run.args.back(), "muxed");
               }});
  // The copy, read back as FFmpeg lists it, holds what was handed over.
  const std::string copy_report = std::string(kReport).replace(std::string(kReport).find("Trip"), 4, "a=b");
  // This rule answers the reading of the copy's tags. What it returns on standard output matches
  // what was handed over, so the comparison of asked and found tags finds no difference.
  f.runner.on("ffmpeg", "pipe:1",
              {.exit_code = 0,
               .out = ";FFMETADATA1\ntitle=a\\=b\n[STREAM]\n[STREAM]\ntitle=Voice\n"
                      "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=Intro\n",
               .err = copy_report});
  auto written = write_metadata(*report, f.tools, f.dir / "clip.mkv", out);
  ASSERT_TRUE(written) << written.error().text;
  // In the metadata file, `=` inside a value is escaped as `\=`. There is one [STREAM] block per
  // stream, in index order, with the video's block left empty.
  EXPECT_EQ(handed,
            ";FFMETADATA1\ntitle=a\\=b\n[STREAM]\n[STREAM]\ntitle=Voice\n"
            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=Intro\n");
  EXPECT_EQ(mode, 0600u);
  EXPECT_FALSE(fs::exists(meta));
  // The read, the rewrite, the look at what was written, then the reading of
  // its tags by which the copy is judged.
  ASSERT_EQ(f.runner.runs().size(), 4u);
  EXPECT_EQ(f.runner.runs()[2].args, (std::vector<std::string>{"-hide_banner", "-i", out.string()}));
  EXPECT_EQ(f.runner.runs()[3].args, ffmpeg_probe_args(out));
  const auto args = f.runner.runs()[1].args;
  // `-map 0 -c copy` keeps every stream of input 0 as it is. Global tags, chapters and each
  // stream's tags come from input 1, the metadata file, with stream N mapped to block N.
  EXPECT_EQ(args, (std::vector<std::string>{"-v", "error", "-y", "-i", (f.dir / "clip.mkv").string(), "-f",
                                            "ffmetadata", "-i", meta.string(), "-map", "0", "-c", "copy",
                                            "-map_metadata", "1", "-map_chapters", "1", "-map_metadata:s:0",
                                            "1:s:0", "-map_metadata:s:1", "1:s:1", "-fflags", "+bitexact",
                                            out.string()}));
}

// Every failure comes back as a typed error. The metadata file is removed whether FFmpeg fails,
// ends without output or never starts.
TEST(MediaMetadata, FailuresNameFfmpegAndLeaveNoMetadataFile) {
  Fixture f;
  MetadataReport report;
  report.container = MetadataContainer::Media;
  report.stream_count = 1;
  const fs::path out = f.dir / "work.mp4";
  f.runner.on("ffmpeg", {.exit_code = 1, .err = "[mp4 @ 0x1] something\nInvalid argument\n"});
  auto failed = write_metadata(report, f.tools, f.dir / "clip.mkv", out);
  ASSERT_FALSE(failed);
  // The message is FFmpeg's last stderr line behind "FFmpeg failed:". The `[mp4 @ …]` line above
  // it is not used.
  EXPECT_EQ(pellucora_core::engine_error_message(failed.error()), "FFmpeg failed: Invalid argument");
  EXPECT_FALSE(fs::exists(f.dir / "work.ffmeta.txt"));

  // Exit 0 without an output file is no success either.
  f.runner.on("ffmpeg", {.exit_code = 0});
  auto nothing = write_metadata(report, f.tools, f.dir / "clip.mkv", out);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().text, "failed");

  // A process that cannot be started is an I/O error, not an FFmpeg failure.
  f.runner.on("ffmpeg", {.start_error = std::errc::permission_denied});
  auto not_started = write_metadata(report, f.tools, f.dir / "clip.mkv", out);
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().kind, pellucora_core::EngineError::Kind::Io);
  EXPECT_FALSE(fs::exists(f.dir / "work.ffmeta.txt"));

  // With no ffmpeg path set, the error kind is ToolNotFound.
  pellucora_tools::ToolPaths none;
  auto missing = write_metadata(report, none, f.dir / "clip.mkv", out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, pellucora_core::EngineError::Kind::ToolNotFound);
}

// FFmpeg ends well when it could read no packet of a stream and writes a file
// without it (a file of headers only): that result is a failure.
TEST(MediaMetadata, AResultThatLostStreamsIsAFailure) {
  Fixture f;
  f.runner.on("ffmpeg", {.exit_code = 1, .err = kReport});
  auto report = read_metadata(f.tools, f.dir / "clip.mkv");
  ASSERT_TRUE(report);
  const fs::path out = f.dir / "work.mkv";
  // This listing replaces kReport as the answer for the look at the copy. It shows one stream
  // against the report's count of 2.
  f.runner.on("ffmpeg", {.exit_code = 1,
                         .err = "Input #0, matroska,webm, from 'work.mkv':\n  Duration: N/A, bitrate: N/A\n"
                                "  Stream #0:0: Video: mpeg4, yuv420p, 64x48\n"});
  // The rewrite writes a byte to the output path so that the file exists. The refusal then comes
  // from the stream count alone.
  f.runner.on("ffmpeg", "-map_chapters", {.effect = [&](const pellucora_tools::ToolRun& run) {
                pellucora_testing::write_file(run.args.back(), "x");
              }});
  auto lost = write_metadata(*report, f.tools, f.dir / "clip.mkv", out);
  ASSERT_FALSE(lost);
  EXPECT_EQ(pellucora_core::engine_error_message(lost.error()),
            "FFmpeg failed: the copy holds 1 of the file's 2 streams");
}

// FFmpeg writes back only the tags its muxer knows and still ends well: a
// copy whose tags, read back, are not the ones asked for is removed and the
// edit refused with what it would lose, change or add.
TEST(MediaMetadata, ACopyThatLostTagsIsRefusedAndRemoved) {
  Fixture f;
  f.runner.on("ffmpeg", {.exit_code = 1, .err = kReport});
  auto report = read_metadata(f.tools, f.dir / "clip.mkv");
  ASSERT_TRUE(report);
  report->entries[0].value = "Holiday";
  const fs::path out = f.dir / "work.mkv";
  // The rewrite leaves an output file, so each refusal comes from comparing tags, and the test
  // checks that the file is deleted.
  f.runner.on("ffmpeg", "-map_chapters", {.effect = pellucora_tools::FakeToolRunner::writes_output("muxed")});
  struct Case {
    const char* listed;  ///< the copy's tags as FFmpeg lists them
    const char* said;
  };
  // In the first case the audio title is missing, which counts as a loss. In the second the audio
  // title differs from "Voice" and a `comment` tag appears that was never asked for.
  const std::vector<Case> cases = {
      {";FFMETADATA1\ntitle=Holiday\n[STREAM]\n[STREAM]\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=Intro\n",
       "the remux would lose 1 tag (track2-audio/title)"},
      {";FFMETADATA1\ntitle=Holiday\ncomment=Lavf\n[STREAM]\n[STREAM]\ntitle=V\xc3\x83\xc2\xb6ice\n[CHAPTER]\n"
       "TIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=Intro\n",
       "the remux would change 1 tag (track2-audio/title) and add 1 tag (comment)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    // Registering `pipe:1` again for each case replaces the copy's listed tags. kReport on stderr
    // keeps the stream count at 2, so only the tags differ.
    f.runner.on("ffmpeg", "pipe:1", {.exit_code = 0, .out = c.listed, .err = kReport});
    auto refused = write_metadata(*report, f.tools, f.dir / "clip.mkv", out);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find(c.said), std::string::npos) << refused.error().text;
    EXPECT_NE(refused.error().text.find("no copy is made"), std::string::npos) << refused.error().text;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(f.dir / "work.ffmeta.txt"));
  }
}
