// Tool jobs, driven through the fake tools.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "pellucora/core/naming.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/tools/tool_job.hpp"

namespace {

using namespace pellucora_core;
using namespace pellucora_tools;
namespace fs = std::filesystem;
using pellucora_testing::read_file;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;

const fs::path kFakes = fs::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/fake-tools";

using pellucora_testing::ScopedEnv;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> logged_args(const fs::path& log) {
  std::vector<std::string> args;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("ARG ")) args.push_back(line.substr(4));
  return args;
}

ToolPaths fake_tools() {
  ToolPaths t;
  t.ffmpeg = kFakes / "ffmpeg";
  t.ghostscript = kFakes / "gs";
  return t;
}

TEST(RunToolJob, MakesAUniqueResultBesideTheInput) {
  TempDir dir;
  write_file(dir / "clip.mov", "video");
  ScopedEnv env{{"FAKE_TOOL_WRITE", "converted"}, {"FAKE_TOOL_LOG", (dir / "log").string()}};
  ToolJob job;
  job.args = {"-i", "{in}", "{out}"};
  job.inputs = {dir / "clip.mov"};
  job.ext = "mp4";
  auto first = run_tool_job(job, dir.path(), fake_tools(), CancelFlag{}, nullptr);
  ASSERT_TRUE(first) << engine_error_message(first.error());
  EXPECT_EQ(*first, dir / "clip.mp4");
  EXPECT_EQ(read_file(*first), "converted");
  auto second = run_tool_job(job, dir.path(), fake_tools(), CancelFlag{}, nullptr);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "clip 2.mp4");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"clip 2.mp4", "clip.mov", "clip.mp4", "log"}));
  // The tool wrote to a hidden temporary beside the result, by absolute path.
  auto args = logged_args(dir / "log");
  ASSERT_FALSE(args.empty());
  EXPECT_TRUE(fs::path(args.back()).filename().string().starts_with(".pellucora-"));
  EXPECT_TRUE(args.back().ends_with(".mp4"));
  EXPECT_TRUE(fs::path(args.back()).is_absolute());
}

TEST(RunToolJob, RelativeFolderGivesARelativeResultAndAbsoluteToolPaths) {
  TempDir dir;
  fs::create_directories(dir / "50% off");
  write_file(dir / "50% off" / "clip.mov", "video");
  ScopedEnv env{{"FAKE_TOOL_WRITE", "converted"}, {"FAKE_TOOL_LOG", (dir / "log").string()}};
  const fs::path cwd = fs::current_path();
  fs::current_path(dir / "50% off");
  ToolJob job;
  job.args = {"-i", "{in}", "{out}"};
  job.inputs = {"clip.mov"};
  job.ext = "mp4";
  auto made = run_tool_job(job, ".", fake_tools(), CancelFlag{}, nullptr);
  job.tool = Tool::Ghostscript;
  job.args = {"-o", "{out}", "{in}"};
  job.per_page = true;
  job.ext = "png";
  ::setenv("FAKE_TOOL_PAGES", "2", 1);
  auto pages = run_tool_job(job, ".", fake_tools(), CancelFlag{}, nullptr);
  ::unsetenv("FAKE_TOOL_PAGES");
  fs::current_path(cwd);
  ASSERT_TRUE(made) << engine_error_message(made.error());
  EXPECT_EQ(*made, fs::path("./clip.mp4"));
  ASSERT_TRUE(pages) << engine_error_message(pages.error());
  EXPECT_EQ(*pages, fs::path("./clip"));
  EXPECT_EQ(names_in(dir / "50% off" / "clip"), (std::vector<std::string>{"clip-001.png", "clip-002.png"}));
  const auto args = logged_args(dir / "log");
  const std::string folder = (dir / "50% off").string();
  EXPECT_EQ(args[9], folder + "/clip.mov");  // FFmpeg's input, after the fixed prefix
  EXPECT_EQ(args[10], "-update");            // the folder holds a "%"
  EXPECT_TRUE(args[12].starts_with(folder + "/.pellucora-")) << args[12];
  // Ghostscript's page pattern: the whole absolute path escaped.
  const auto o = std::find(args.begin() + 13, args.end(), "-o");
  ASSERT_NE(o, args.end());
  EXPECT_TRUE(o[1].starts_with((dir / "50%% off").string() + "/.pellucora-")) << o[1];
}

TEST(RunToolJob, FailureLeavesNothingBehind) {
  TempDir dir;
  write_file(dir / "clip.mov", "video");
  ScopedEnv env{{"FAKE_TOOL_WRITE", "partial"}, {"FAKE_TOOL_EXIT", "1"}, {"FAKE_TOOL_STDERR", "Conversion failed!\\n"}};
  ToolJob job;
  job.args = {"-i", "{in}", "{out}"};
  job.inputs = {dir / "clip.mov"};
  job.ext = "mp4";
  auto r = run_tool_job(job, dir.path(), fake_tools(), CancelFlag{}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(engine_error_message(r.error()), "FFmpeg failed: Conversion failed!");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"clip.mov"});
}

TEST(RunToolJob, CancelLeavesNothingBehind) {
  TempDir dir;
  write_file(dir / "clip.mov", "video");
  ScopedEnv env{{"FAKE_TOOL_WRITE", "partial"}, {"FAKE_TOOL_SLEEP", "20"}};
  ToolJob job;
  job.args = {"-i", "{in}", "{out}"};
  job.inputs = {dir / "clip.mov"};
  job.ext = "mp4";
  CancelFlag cancel;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.set();
  });
  auto r = run_tool_job(job, dir.path(), fake_tools(), cancel, nullptr);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineError::Kind::Cancelled);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"clip.mov"});
}

TEST(RunToolJob, InputAndToolChecks) {
  TempDir dir;
  fs::create_directories(dir / "folder.mov");
  write_file(dir / "a.mov", "x");
  ToolJob job;
  job.args = {"{in}", "{out}"};
  job.ext = "mp4";
  auto none = run_tool_job(job, dir.path(), fake_tools(), CancelFlag{}, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(engine_error_message(none.error()), "`` is not a regular file");
  job.inputs = {dir / "a.mov", dir / "folder.mov"};
  auto folder = run_tool_job(job, dir.path(), fake_tools(), CancelFlag{}, nullptr);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, EngineError::Kind::NotAFile);
  EXPECT_EQ(folder.error().text, (dir / "folder.mov").string());
  job.inputs = {dir / "a.mov"};
  auto no_tool = run_tool_job(job, dir.path(), ToolPaths{}, CancelFlag{}, nullptr);
  ASSERT_FALSE(no_tool);
  EXPECT_EQ(engine_error_message(no_tool.error()), "required tool `FFmpeg` was not found");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.mov", "folder.mov"}));
}

ToolJob pages_job(const fs::path& pdf) {
  ToolJob job;
  job.tool = Tool::Ghostscript;
  job.args = {"-sDEVICE=png16m", "-r200", "-o", "{out}", "{in}"};
  job.inputs = {pdf};
  job.ext = "png";
  job.per_page = true;
  return job;
}

TEST(RunPerPageJob, OnePageIsAFileSeveralAreAFolder) {
  TempDir dir;
  write_file(dir / "doc.pdf", "%PDF");
  {
    ScopedEnv env{{"FAKE_TOOL_WRITE", "png"}, {"FAKE_TOOL_PAGES", "1"}};
    auto one = run_tool_job(pages_job(dir / "doc.pdf"), dir.path(), fake_tools(), CancelFlag{}, nullptr);
    ASSERT_TRUE(one) << engine_error_message(one.error());
    EXPECT_EQ(*one, dir / "doc.png");
    EXPECT_EQ(read_file(*one), "png page 1");
  }
  {
    ScopedEnv env{{"FAKE_TOOL_WRITE", "png"}, {"FAKE_TOOL_PAGES", "3"}};
    auto three = run_tool_job(pages_job(dir / "doc.pdf"), dir.path(), fake_tools(), CancelFlag{}, nullptr);
    ASSERT_TRUE(three);
    EXPECT_EQ(*three, dir / "doc");
    EXPECT_EQ(names_in(*three), (std::vector<std::string>{"doc-001.png", "doc-002.png", "doc-003.png"}));
    auto again = run_tool_job(pages_job(dir / "doc.pdf"), dir.path(), fake_tools(), CancelFlag{}, nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, dir / "doc 2");
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"doc", "doc 2", "doc.pdf", "doc.png"}));
}

TEST(RunPerPageJob, PercentInNamesIsEscapedForTheTool) {
  TempDir dir;
  fs::create_directories(dir / "100%d");
  const fs::path pdf = dir / "100%d" / "50%.pdf";
  write_file(pdf, "%PDF");
  ScopedEnv env{{"FAKE_TOOL_WRITE", "png"}, {"FAKE_TOOL_PAGES", "2"}, {"FAKE_TOOL_LOG", (dir / "log").string()}};
  auto r = run_tool_job(pages_job(pdf), pdf.parent_path(), fake_tools(), CancelFlag{}, nullptr);
  ASSERT_TRUE(r) << engine_error_message(r.error());
  EXPECT_EQ(names_in(*r), (std::vector<std::string>{"50%-001.png", "50%-002.png"}));
  const auto args = logged_args(dir / "log");
  const auto o = std::find(args.begin(), args.end(), "-o");
  ASSERT_NE(o, args.end());
  EXPECT_TRUE(o[1].ends_with("/50%%-%03d.png")) << o[1];
  EXPECT_NE(o[1].find("/100%%d/"), std::string::npos) << o[1];
  EXPECT_EQ(args.back(), pdf.string());  // the input is not a pattern: as is
}

TEST(RunPerPageJob, NothingWrittenFailsCleanly) {
  TempDir dir;
  write_file(dir / "doc.pdf", "%PDF");
  auto r = run_tool_job(pages_job(dir / "doc.pdf"), dir.path(), fake_tools(), CancelFlag{}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(engine_error_message(r.error()), "Ghostscript failed: nothing was written");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.pdf"});
}

TEST(GhostscriptOutput, PercentInAPlainOutputIsDoubled) {
  TempDir dir;
  fs::create_directories(dir / "a%d");
  write_file(dir / "a%d/doc.pdf", "%PDF");
  ScopedEnv env{{"FAKE_TOOL_LOG", (dir / "log").string()}};
  ToolJob job;
  job.tool = Tool::Ghostscript;
  job.args = {"-sDEVICE=txtwrite", "-o", "{out}", "{in}"};
  job.inputs = {dir / "a%d/doc.pdf"};
  job.ext = "txt";
  // The fake writes nothing: the job fails at the move, after the tool ran.
  (void)run_tool_job(job, dir / "a%d", fake_tools(), CancelFlag{}, nullptr);
  const auto args = logged_args(dir / "log");
  const auto o = std::find(args.begin(), args.end(), "-o");
  ASSERT_NE(o, args.end());
  EXPECT_NE(o[1].find("/a%%d/.pellucora-"), std::string::npos) << o[1];
  EXPECT_EQ(names_in(dir / "a%d"), std::vector<std::string>{"doc.pdf"});
}

}  // namespace
