// The length probe: ffprobe beside FFmpeg, else FFmpeg's own report, else nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "pellucora/testing/support.hpp"
#include "pellucora/tools/fake_runner.hpp"
#include "pellucora/tools/media.hpp"

namespace {

using namespace pellucora_core;
using namespace pellucora_tools;
namespace fs = std::filesystem;
using pellucora_testing::TempDir;

// A folder holding an "ffmpeg" and, when asked, an "ffprobe" beside it; the
// fake runner plays both.
struct Programs {
  // The scripts exist and are executable so that a lookup for programs on disk finds them. The
  // fake runner never runs them and plays both by name.
  explicit Programs(bool with_ffprobe) {
    fs::create_directories(dir / "bin");
    for (const char* name : {"ffmpeg", "ffprobe"}) {
      // Leaving ffprobe out forces the probe onto FFmpeg's own report.
      if (std::string_view(name) == "ffprobe" && !with_ffprobe) continue;
      pellucora_testing::write_file(dir / "bin" / name, "#!/bin/sh\n");
      fs::permissions(dir / "bin" / name, fs::perms::owner_all);
    }
    // ffmpeg is set from the member below, which is built from dir. dir must therefore stay
    // declared above ffmpeg, so that it is set up first.
    tools.ffmpeg = ffmpeg;
    tools.runner = &runner;
  }
  TempDir dir;
  fs::path ffmpeg = dir / "bin" / "ffmpeg";
  FakeToolRunner runner;
  ToolPaths tools;
};

TEST(ProbeDuration, NotAskedRunsNothing) {
  Programs p(true);
  // The first argument false means the length was not asked for: the result is NotAsked and no
  // program is run.
  auto r = probe_duration(false, p.tools, p.ffmpeg, "/x.mp4");
  EXPECT_EQ(r.state, DurationProbe::State::NotAsked);
  EXPECT_TRUE(p.runner.runs().empty());
}

TEST(ProbeDuration, UsesFfprobeBesideFFmpeg) {
  Programs p(true);
  // The whitespace around the number is tolerated.
  p.runner.on("ffprobe", {.out = " 12.5\n"});
  auto r = probe_duration(true, p.tools, p.ffmpeg, "clip.mp4");
  EXPECT_EQ(r.length(), 12.5);
  const auto runs = p.runner.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, (p.dir / "bin" / "ffprobe").string());
  // The relative "clip.mp4" is made absolute against the current folder. "csv=p=0" asks ffprobe
  // for the bare number.
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-v", "error", "-show_entries", "format=duration", "-of",
                                                    "csv=p=0", (fs::current_path() / "clip.mp4").string()}));
  // The probe runs at normal priority, unlike tool jobs, which run low.
  EXPECT_FALSE(runs[0].low_priority);
}

TEST(ProbeDuration, BothProbesReadAPictureNameLiterally) {
  Programs with(true);
  with.runner.on("ffprobe", {.out = "0.04\n"});
  // For this name the ffprobe call gets "-pattern_type none" before the path, which the clip.mp4
  // call above did not. So "%03d" is read as part of the name.
  EXPECT_EQ(probe_duration(true, with.tools, with.ffmpeg, "/m/p%03d.png").length(), 0.04);
  EXPECT_EQ(with.runner.runs().at(0).args,
            (std::vector<std::string>{"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                      "-pattern_type", "none", "/m/p%03d.png"}));
  Programs without(false);
  // Exit code 1 is what FFmpeg gives with no output file. The length is still read from its error
  // stream.
  without.runner.on("ffmpeg", {.exit_code = 1, .err = "  Duration: 00:00:00.04, start: 0.0\n"});
  EXPECT_EQ(probe_duration(true, without.tools, without.ffmpeg, "/m/p%03d.png").length(), 0.04);
  EXPECT_EQ(without.runner.args_of("ffmpeg"),
            (std::vector<std::vector<std::string>>{{"-hide_banner", "-pattern_type", "none", "-i", "/m/p%03d.png"}}));
  without.runner.on("ffmpeg", {.exit_code = 1, .err = "Input #0\n  Stream #0:0: Video: png, rgb24, 64x48\n"});
  (void)probe_media(without.tools, "/m/p%03d.png");
  EXPECT_EQ(without.runner.args_of("ffmpeg").back(),
            (std::vector<std::string>{"-hide_banner", "-pattern_type", "none", "-i", "/m/p%03d.png"}));
}

TEST(ProbeDuration, FfprobeWithoutANumberGivesNoLength) {
  // "N/A", empty output, 0 and a negative number all give NoLength. Once ffprobe has run, FFmpeg
  // is not tried as well.
  for (std::string out : {"N/A\n", "", "0\n", "-3\n"}) {
    Programs p(true);
    p.runner.on("ffprobe", {.out = out});
    EXPECT_EQ(probe_duration(true, p.tools, p.ffmpeg, "/x.mp4").state, DurationProbe::State::NoLength) << out;
    EXPECT_TRUE(p.runner.args_of("ffmpeg").empty()) << "FFmpeg is not asked after ffprobe ran";
  }
}

TEST(ProbeDuration, FallsBackToFFmpegsReport) {
  Programs p(false);  // no ffprobe beside FFmpeg
  // Of the two Duration lines, this probe takes the first, 62.5, not the 1.00 that follows.
  p.runner.on("ffmpeg", {.exit_code = 1, .err = "Input #0\n  Duration: 00:01:02.50, start: 0.0\n  Duration: 00:00:01.00\n"});
  auto r = probe_duration(true, p.tools, p.ffmpeg, "/m/x.mp4");
  EXPECT_EQ(r.length(), 62.5);
  // A plain name gets no pattern option, only "-hide_banner" and "-i".
  EXPECT_EQ(p.runner.args_of("ffmpeg"), (std::vector<std::vector<std::string>>{{"-hide_banner", "-i", "/m/x.mp4"}}));
  // Without FFmpeg in the tools, the fallback program is asked.
  ToolPaths no_ffmpeg;
  no_ffmpeg.runner = &p.runner;
  // With no ffmpeg in the ToolPaths, the program passed as the third argument is run instead.
  EXPECT_EQ(probe_duration(true, no_ffmpeg, p.ffmpeg, "/m/x.mp4").length(), 62.5);
  // A program that cannot start gives no length.
  p.runner.on("ffmpeg", {.start_error = std::errc::no_such_file_or_directory});
  EXPECT_EQ(probe_duration(true, no_ffmpeg, p.ffmpeg, "/m/x.mp4").state, DurationProbe::State::NoLength);
}

}  // namespace

namespace {

// A probe that never ends is stopped at its time limit: the length is then
// unknown, and reading the file's facts fails with a message that says so.
TEST(MediaProbes, AProbeThatHangsIsStoppedAtItsTimeLimit) {
  Programs p(true);
  // until_stopped keeps each fake run going until its time limit ends it.
  p.runner.on("ffprobe", {.until_stopped = true});
  p.runner.on("ffmpeg", {.until_stopped = true});
  EXPECT_EQ(probe_duration(true, p.tools, p.ffmpeg, "/m/x.mp4").state, DurationProbe::State::NoLength);
  auto facts = probe_media(p.tools, "/m/x.mp4");
  ASSERT_FALSE(facts);
  EXPECT_EQ(engine_error_message(facts.error()), "FFmpeg failed: reading this file took longer than 60 s");
  const auto runs = p.runner.runs();
  // Exactly two runs: the hung ffprobe and probe_media's FFmpeg. So a timed-out ffprobe does not
  // lead to an FFmpeg fallback for the length.
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& r : runs) EXPECT_EQ(r.time_limit, std::chrono::milliseconds(60'000)) << r.name();
}

// Measured beside the conversion: the length arrives on its own thread, and
// a probe still running when the conversion is over is stopped, not waited for.
TEST(LengthWhileRunning, MeasuresOnItsOwnThreadAndStopsWhenDropped) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  auto program = [&](const char* name, const std::string& script) {
    pellucora_testing::write_file(dir / "bin" / name, "#!/bin/sh\n" + script);
    fs::permissions(dir / "bin" / name, fs::perms::owner_all);
  };
  // FFmpeg fails at once here, so any length must come from ffprobe.
  program("ffmpeg", "exit 1\n");
  ToolPaths tools;
  tools.ffmpeg = dir / "bin" / "ffmpeg";
  // Real scripts are run here through the system's runner.
  tools.runner = &system_runner();

  program("ffprobe", "echo 12.5\n");
  {
    // The length is read before the object is dropped at the end of the block.
    LengthWhileRunning length(tools, *tools.ffmpeg, dir / "clip.mp4");
    EXPECT_EQ(length.length().get(), 12.5);
  }

  // The new ffprobe sleeps far longer than the one-minute bound checked below.
  program("ffprobe", "sleep 300\n");
  const auto start = std::chrono::steady_clock::now();
  // The future is declared outside the block so it outlives the LengthWhileRunning that made it.
  std::shared_future<std::optional<double>> result;
  {
    LengthWhileRunning length(tools, *tools.ffmpeg, dir / "clip.mp4");
    result = length.length();
    // After 100 ms the sleeping probe has not answered.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  }
  // The block ended well under a minute after it started. That means dropping the object stopped
  // the 300-second probe instead of waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1)) << "the probe was waited for";
  ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // The stopped probe still fulfils the future, with no length.
  EXPECT_EQ(result.get(), std::nullopt);
}

}  // namespace
