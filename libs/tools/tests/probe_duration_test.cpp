// The length probe: ffprobe beside FFmpeg, else FFmpeg's own report, else nothing.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "pellucora/testing/support.hpp"
#include "pellucora/tools/media.hpp"

namespace {

using namespace pellucora_core;
using namespace pellucora_tools;
namespace fs = std::filesystem;
using pellucora_testing::TempDir;

const fs::path kFakes = fs::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/fake-tools";

using pellucora_testing::ScopedEnv;

std::vector<std::string> logged_lines(const fs::path& log) {
  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ProbeDuration, NotAskedRunsNothing) {
  TempDir dir;
  ScopedEnv env{{"FAKE_TOOL_LOG", (dir / "log").string()}};
  ToolPaths tools;
  tools.ffmpeg = kFakes / "ffmpeg";
  auto r = probe_duration(false, tools, kFakes / "ffmpeg", "/x.mp4");
  EXPECT_EQ(r.state, DurationProbe::State::NotAsked);
  EXPECT_FALSE(fs::exists(dir / "log"));
}

TEST(ProbeDuration, UsesFfprobeBesideFFmpeg) {
  TempDir dir;
  ScopedEnv env{{"FAKE_TOOL_LOG", (dir / "log").string()}, {"FAKE_TOOL_STDOUT", " 12.5\\n"}};
  ToolPaths tools;
  tools.ffmpeg = kFakes / "ffmpeg";
  auto r = probe_duration(true, tools, kFakes / "ffmpeg", "clip.mp4");
  EXPECT_EQ(r.length(), 12.5);
  const auto cwd = fs::current_path();
  EXPECT_EQ(logged_lines(dir / "log"),
            (std::vector<std::string>{"RUN ffprobe", "ARG -v", "ARG error", "ARG -show_entries", "ARG format=duration",
                                      "ARG -of", "ARG csv=p=0", "ARG " + (cwd / "clip.mp4").string()}));
}

TEST(ProbeDuration, FfprobeWithoutANumberGivesNoLength) {
  for (std::string out : {"N/A\\n", "", "0\\n", "-3\\n"}) {
    ScopedEnv env{{"FAKE_TOOL_STDOUT", out}};
    ToolPaths tools;
    tools.ffmpeg = kFakes / "ffmpeg";
    EXPECT_EQ(probe_duration(true, tools, kFakes / "ffmpeg", "/x.mp4").state, DurationProbe::State::NoLength)
        << out;
  }
}

TEST(ProbeDuration, FallsBackToFFmpegsReport) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  fs::copy_file(kFakes / "fake-tool", dir / "bin" / "ffmpeg");  // no ffprobe beside it
  ScopedEnv env{{"FAKE_TOOL_LOG", (dir / "log").string()},
                {"FAKE_TOOL_STDERR", "Input #0\\n  Duration: 00:01:02.50, start: 0.0\\n  Duration: 00:00:01.00\\n"}};
  ToolPaths tools;
  tools.ffmpeg = dir / "bin" / "ffmpeg";
  auto r = probe_duration(true, tools, dir / "bin" / "ffmpeg", "/m/x.mp4");
  EXPECT_EQ(r.length(), 62.5);
  EXPECT_EQ(logged_lines(dir / "log"),
            (std::vector<std::string>{"RUN ffmpeg", "ARG -hide_banner", "ARG -i", "ARG /m/x.mp4"}));
  // Without FFmpeg in the tools, the fallback program is asked.
  auto none = probe_duration(true, ToolPaths{}, dir / "bin" / "ffmpeg", "/m/x.mp4");
  EXPECT_EQ(none.length(), 62.5);
  // A program that cannot start gives no length.
  EXPECT_EQ(probe_duration(true, ToolPaths{}, dir / "missing", "/m/x.mp4").state, DurationProbe::State::NoLength);
}

}  // namespace
