// The tool runner against the fake tools: arguments, progress, failure texts and cancel.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pellucora/testing/support.hpp"
#include "pellucora/tools/tool_runner.hpp"

namespace {

using namespace pellucora_core;
using namespace pellucora_tools;
namespace fs = std::filesystem;
using pellucora_testing::TempDir;

const fs::path kFakes = fs::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/fake-tools";

/// Sets environment variables for one test and removes them afterwards.
using pellucora_testing::ScopedEnv;

std::vector<std::string> logged_args(const fs::path& log) {
  std::vector<std::string> args;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("ARG ")) args.push_back(line.substr(4));
  return args;
}

TEST(BuildToolArgs, PrefixesAndPlaceholders) {
  const std::vector<std::string_view> tmpl{"-i", "{in}", "-x", "a{in}b", "{out}", "{in}"};
  const std::vector<fs::path> inputs{"/a/1.mov", "/a/2.mov"};
  auto ff = build_tool_args(Tool::FFmpeg, tmpl, inputs, "/o/out.mp4");
  EXPECT_EQ(ff, (std::vector<std::string>{"-nostdin", "-hide_banner", "-loglevel", "error", "-nostats", "-progress",
                                          "pipe:1", "-y", "-i", "/a/1.mov", "/a/2.mov", "-x", "a{in}b", "/o/out.mp4",
                                          "/a/1.mov", "/a/2.mov"}));
  auto gs = build_tool_args(Tool::Ghostscript, std::vector<std::string_view>{"-o", "{out}", "{in}"}, inputs,
                            "/o/50%.txt");
  EXPECT_EQ(gs, (std::vector<std::string>{"-dBATCH", "-dNOPAUSE", "-dSAFER", "-dQUIET", "-o", "/o/50%%.txt",
                                          "/a/1.mov", "/a/2.mov"}));
  // A page pattern is already escaped by its maker.
  auto pattern = build_tool_args(Tool::Ghostscript, std::vector<std::string_view>{"-o", "{out}"}, {},
                                 "/o/a%%-%03d.png", OutputArg::Pattern);
  EXPECT_EQ(pattern.back(), "/o/a%%-%03d.png");
  auto lo = build_tool_args(Tool::LibreOffice, std::vector<std::string_view>{"{in}"}, {}, "x");
  EXPECT_TRUE(lo.empty());
}

TEST(BuildToolArgs, FFmpegOutputWithPercentIsTakenLiterally) {
  const std::vector<std::string_view> tmpl{"-i", "{in}", "{out}"};
  auto args = build_tool_args(Tool::FFmpeg, tmpl, std::vector<fs::path>{"/a%d/in.png"}, "/a%d/.out.png");
  EXPECT_EQ(std::vector<std::string>(args.end() - 5, args.end()),
            (std::vector<std::string>{"-i", "/a%d/in.png", "-update", "1", "/a%d/.out.png"}));
  auto plain = build_tool_args(Tool::FFmpeg, tmpl, std::vector<fs::path>{"/a/in.png"}, "/a/.out.png");
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "-update"), 0);
  auto pattern = build_tool_args(Tool::FFmpeg, tmpl, std::vector<fs::path>{"/a/in.mp4"}, "/a%%/f-%03d.png",
                                 OutputArg::Pattern);
  EXPECT_EQ(pattern.back(), "/a%%/f-%03d.png");
  EXPECT_EQ(std::count(pattern.begin(), pattern.end(), "-update"), 0);
}

TEST(BuildToolArgs, NamesThatLookLikeOptionsBecomeAbsolutePaths) {
  const fs::path cwd = fs::current_path();
  for (std::string name : {"-i", "concat:a.mp4|b.mp4", "|cmd", "%pipe%ls", "http:x"}) {
    auto args = build_tool_args(Tool::FFmpeg, std::vector<std::string_view>{"{in}", "{out}"},
                                std::vector<fs::path>{name}, name + ".out");
    EXPECT_EQ(args[8], (cwd / name).string());
    EXPECT_EQ(args.back(), (cwd / (name + ".out")).string());
  }
}

TEST(ProgressFraction, ReadsOutTimeLines) {
  struct Case {
    std::string_view line;
    std::optional<float> fraction;
  } cases[] = {
      {"out_time_us=5000000", 0.5f},   {"out_time_us=20000000", 0.99f}, {"out_time_us= 2500000 ", 0.25f},
      {"out_time_us=+5000000", 0.5f},  {"out_time_us=N/A", std::nullopt}, {"out_time_us=-5", std::nullopt},
      {"out_time_us=", std::nullopt},  {"out_time_us=+", std::nullopt},  {"out_time=00:00:01", std::nullopt},
      {"out_time_us=99999999999999999999", std::nullopt},                 {"out_time_us=0", 0.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_fraction(c.line, 10.0), c.fraction) << c.line;
}

TEST(FailureText, TakesTheLastMeaningfulLine) {
  const std::string long200(200, 'x');
  const std::string exact140(140, 'y');
  std::string umlauts;
  for (int i = 0; i < 150; ++i) umlauts += "\xC3\xA4";  // ä, two bytes each
  struct Case {
    std::string tail, expected;
  } cases[] = {
      {"first\n[libx264 @ 0x55d0c] Error while opening encoder\n\n  \n", "Error while opening encoder"},
      {"", "unknown error"},
      {"\n \r\n\t\n", "unknown error"},
      {"  spaced out  \r\n", "spaced out"},
      {long200, std::string(139, 'x') + "\xE2\x80\xA6"},
      {exact140, exact140},
      {"[no closing bracket here", "[no closing bracket here"},
      {"[a] [b] two prefixes", "[b] two prefixes"},
      {umlauts, umlauts.substr(0, 139 * 2) + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_text(c.tail), c.expected) << c.tail;
}

TEST(ReadTail, KeepsTheLastBytesAndMendsACutCharacter) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // 3000 bytes: "a", then 1 + 2047 ... arranged so the window starts inside "ä".
  std::string text = std::string(951, 'a') + "\xC3\xA4" + std::string(2047, 'b');
  std::thread writer([&] {
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
  });
  std::string tail = read_tail(fds[0]);
  writer.join();
  EXPECT_EQ(tail, "\xEF\xBF\xBD" + std::string(2047, 'b'));
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed
}

TEST(RunTool, ReportsTheToolsLastLine) {
  TempDir dir;
  ScopedEnv env{{"FAKE_TOOL_EXIT", "1"},
                {"FAKE_TOOL_STDERR", "noise\\n[mp4 @ 0x1] Could not write header\\n\\n"},
                {"FAKE_TOOL_LOG", (dir / "log").string()}};
  CancelFlag cancel;
  auto r = run_tool(Tool::FFmpeg, kFakes / "ffmpeg", {"-i", "x"}, std::nullopt, cancel, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(engine_error_message(r.error()), "FFmpeg failed: Could not write header");
  EXPECT_EQ(logged_args(dir / "log"), (std::vector<std::string>{"-i", "x"}));
}

TEST(RunTool, SilentFailureIsUnknownError) {
  ScopedEnv env{{"FAKE_TOOL_EXIT", "1"}};
  auto r = run_tool(Tool::Ghostscript, kFakes / "gs", {}, std::nullopt, CancelFlag{}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(engine_error_message(r.error()), "Ghostscript failed: unknown error");
}

TEST(RunTool, MissingProgramIsAFailureOfThatTool) {
  TempDir dir;
  auto r = run_tool(Tool::FFmpeg, dir / "no-such-ffmpeg", {}, std::nullopt, CancelFlag{}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineError::Kind::Failed);
  EXPECT_EQ(r.error().tool, "FFmpeg");
  EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
}

TEST(RunTool, ProgressGoesNoneThenRisingFractionsThenOne) {
  ScopedEnv env{{"FAKE_TOOL_PROGRESS", "1000000 N/A 5000000 9000000 30000000"}, {"FAKE_TOOL_PROGRESS_DELAY", "0.08"}};
  std::vector<std::optional<float>> seen;
  auto r = run_tool(Tool::FFmpeg, kFakes / "ffmpeg", {}, 10.0, CancelFlag{}, [&](std::optional<float> f) {
    seen.push_back(f);
  });
  ASSERT_TRUE(r) << engine_error_message(r.error());
  ASSERT_GE(seen.size(), 3u);
  EXPECT_FALSE(seen.front());
  EXPECT_EQ(seen.back(), 1.0f);
  float last = -1;
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
    ASSERT_TRUE(seen[i]);
    EXPECT_GE(*seen[i], last);
    EXPECT_LE(*seen[i], 0.99f);
    last = *seen[i];
  }
}

TEST(RunTool, WithoutDurationOnlyNoneAndOne) {
  ScopedEnv env{{"FAKE_TOOL_PROGRESS", "1000000 5000000"}, {"FAKE_TOOL_PROGRESS_DELAY", "0.07"}};
  std::vector<std::optional<float>> seen;
  ASSERT_TRUE(run_tool(Tool::FFmpeg, kFakes / "ffmpeg", {}, std::nullopt, CancelFlag{},
                       [&](std::optional<float> f) { seen.push_back(f); }));
  EXPECT_EQ(seen, (std::vector<std::optional<float>>{std::nullopt, 1.0f}));
}

// Alive and not a zombie waiting for its new parent to reap it.
bool process_alive(pid_t pid) {
  const std::string stat = pellucora_testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (stat.empty() || close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

TEST(RunTool, CancelKillsTheWholeGroupQuickly) {
  TempDir dir;
  const fs::path pidfile = dir / "sleep.pid";
  ScopedEnv env{{"FAKE_TOOL_SLEEP", "30"}, {"FAKE_TOOL_PIDFILE", pidfile.string()}};
  CancelFlag cancel;
  std::chrono::steady_clock::time_point set_at;
  std::thread canceller([&] {
    // Wait until the tool's own child is running, then cancel.
    for (int i = 0; i < 200 && !fs::exists(pidfile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    set_at = std::chrono::steady_clock::now();
    cancel.set();
  });
  auto r = run_tool(Tool::FFmpeg, kFakes / "ffmpeg", {}, std::nullopt, cancel, nullptr);
  const auto took = std::chrono::steady_clock::now() - set_at;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineError::Kind::Cancelled);
  // The latency goal (about 100 ms) is measured in bench/engine; here only that the
  // 30-second run stopped promptly, with room for a loaded two-core CI machine.
  EXPECT_LT(took, std::chrono::seconds(3));
  std::printf("cancel took %lld ms\n", static_cast<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  const pid_t sleeper = std::stoi(pellucora_testing::read_file(pidfile));
  // The grandchild got SIGKILL with its group; give init a moment to reap it.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !process_alive(sleeper);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(RunTool, AlreadyCancelledStopsAtOnce) {
  TempDir dir;
  ScopedEnv env{{"FAKE_TOOL_SLEEP", "30"}};
  CancelFlag cancel;
  cancel.set();
  std::vector<std::optional<float>> seen;
  const auto start = std::chrono::steady_clock::now();
  auto r = run_tool(Tool::FFmpeg, kFakes / "ffmpeg", {}, 5.0, cancel, [&](auto f) { seen.push_back(f); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineError::Kind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(seen, (std::vector<std::optional<float>>{std::nullopt}));
}

}  // namespace
