// Video and sound edits as a user runs them: the result's name on standard
// output, the result judged by ffprobe, and Ctrl+C in the middle of a long edit.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "cli_support.hpp"

namespace {

namespace fs = std::filesystem;
using cli_test::in;
using cli_test::run;
using pellucora_testing::TempDir;

bool make_clip(const fs::path& out, int seconds, const std::string& size = "320x240") {
  return pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                       "testsrc2=size=" + size + ":rate=25:duration=" + std::to_string(seconds), "-f",
                                       "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds),
                                       "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest",
                                       out.string()}) == 0;
}

double duration_of(const fs::path& file) {
  cli_test::Options o;
  o.program = pellucora_testing::find_program("ffprobe");
  auto r = run({"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()}, o);
  return r.code == 0 ? std::stod(r.out) : -1;
}

/// Whether a process whose command line names `needle` still runs.

TEST(CliMedia, TrimAndFramesAsAUserRunsThem) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  ASSERT_TRUE(make_clip(dir / "clip.mp4", 3));
  auto r = run({"video", "trim", "clip.mp4", "--from", "0.5", "--to", "2"}, in(dir));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "clip (trimmed).mp4\n");
  EXPECT_NEAR(duration_of(dir / "clip (trimmed).mp4"), 1.5, 0.1);

  r = run({"video", "frames", "clip.mp4", "--every", "1"}, in(dir));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "clip (frames)\n");
  EXPECT_TRUE(fs::is_regular_file(dir / "clip (frames)" / "clip-00050.png"));

  r = run({"video", "trim", "clip.mp4", "--from", "5"}, in(dir));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("`from`: 5 s is outside the file (3.000 s long)"), std::string::npos) << r.err;
}

TEST(CliMedia, CtrlCStopsFFmpegAtOnceAndLeavesNothing) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  ASSERT_TRUE(make_clip(dir / "long.mp4", 60, "640x360"));
  auto options = in(dir);
  std::chrono::steady_clock::time_point signalled;
  options.while_running = [&](pid_t pid) {
    // FFmpeg has started once its temporary output appears.
    ASSERT_TRUE(pellucora_testing::eventually([&] { return pellucora_testing::work_started(dir.path()); }));
    signalled = std::chrono::steady_clock::now();
    ::kill(pid, SIGINT);
  };
  auto r = run({"video", "speed", "long.mp4", "--factor", "0.5"}, options);
  // At once: well within the minute the slowed-down clip would take, even on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10));
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_EQ(r.out, "");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::erase(left, "long.mp4");
  std::erase(left, "data");
  EXPECT_EQ(left, std::vector<std::string>{}) << "nothing under the final name, no temporary file";
  EXPECT_EQ(pellucora_testing::processes_mentioning((dir / "long.mp4").string()), 0) << "FFmpeg is stopped with the run";
}

}  // namespace
