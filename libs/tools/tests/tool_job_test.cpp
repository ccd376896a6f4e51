// Tool jobs, with the fake runner standing in for FFmpeg and Ghostscript.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "pellucora/core/naming.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/tools/fake_runner.hpp"
#include "pellucora/tools/tool_job.hpp"

namespace {

using namespace pellucora_core;
using namespace pellucora_tools;
namespace fs = std::filesystem;
using pellucora_testing::names_in;
using pellucora_testing::read_file;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;

// The programs are never started: only their names matter to the fake.
ToolPaths fake_tools(FakeToolRunner& runner) {
  // These paths do not exist. The fake runner matches runs by the program's file name, "ffmpeg" or
  // "gs".
  ToolPaths t;
  t.ffmpeg = "/opt/fake/ffmpeg";
  t.ghostscript = "/opt/fake/gs";
  t.runner = &runner;
  return t;
}

TEST(RunToolJob, MakesAUniqueResultBesideTheInput) {
  TempDir dir;
  write_file(dir / "clip.mov", "video");
  FakeToolRunner runner;
  runner.on("ffmpeg", {.effect = FakeToolRunner::writes_output("converted")});
  ToolJob job;
  job.args = {"-i", "{in}", "{out}"};
  job.inputs = {dir / "clip.mov"};
  job.ext = "mp4";
  // The result is made in dir, beside the input. A name already in use gets " 2" on the second
  // run.
  auto first = run_tool_job(job, dir.path(), fake_tools(runner), CancelFlag{}, nullptr);
  ASSERT_TRUE(first) << engine_error_message(first.error());
  EXPECT_EQ(*first, dir / "clip.mp4");
  EXPECT_EQ(read_file(*first), "converted");
  auto second = run_tool_job(job, dir.path(), fake_tools(runner), CancelFlag{}, nullptr);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "clip 2.mp4");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"clip 2.mp4", "clip.mov", "clip.mp4"}));
  // The tool wrote to a hidden temporary beside the result, by absolute path,
  // at below-normal priority.
  const auto runs = runner.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].program, "/opt/fake/ffmpeg");
  // Tool jobs are run at below-normal priority.
  EXPECT_TRUE(runs[0].low_priority);
  const auto& args = runs[1].args;
  ASSERT_FALSE(args.empty());
  // The output argument is a hidden, absolute ".pellucora-…" file with the job's extension. It is
  // later moved to the result name, which is why only "clip.mp4" and "clip 2.mp4" remain.
  EXPECT_TRUE(fs::path(args.back()).filename().string().starts_with(".pellucora-"));
  EXPECT_TRUE(args.back().ends_with(".mp4"));
  EXPECT_TRUE(fs::path(args.back()).is_absolute());
}

TEST(RunToolJob, RelativeFolderGivesARelativeResultAndAbsoluteToolPaths) {
  TempDir dir;
  fs::create_directories(dir / "50% off");
  write_file(dir / "50% off" / "clip.mov", "video");
  FakeToolRunner runner;
  runner.on("ffmpeg", {.effect = FakeToolRunner::writes_output("converted")});
  runner.on("gs", {.effect = FakeToolRunner::writes_output("png", 2)});
  const fs::path cwd = fs::current_path();
  // Working in a relative folder whose name holds "%" checks both the relative result and how each
  // tool is given the escaped path.
  fs::current_path(dir / "50% off");
  ToolJob job;
  job.args = {"-i", "{in}", "{out}"};
  job.inputs = {"clip.mov"};
  job.ext = "mp4";
  auto made = run_tool_job(job, ".", fake_tools(runner), CancelFlag{}, nullptr);
  job.tool = Tool::Ghostscript;
  job.args = {"-o", "{out}", "{in}"};
  job.per_page = true;
  job.ext = "png";
  auto pages = run_tool_job(job, ".", fake_tools(runner), CancelFlag{}, nullptr);
  // The working folder is restored before any ASSERT, so that a failing one cannot return early
  // and leave it changed for other tests.
  fs::current_path(cwd);
  ASSERT_TRUE(made) << engine_error_message(made.error());
  // Given ".", the result is relative too, even though the tool got absolute paths.
  EXPECT_EQ(*made, fs::path("./clip.mp4"));
  ASSERT_TRUE(pages) << engine_error_message(pages.error());
  // A per-page job with two pages gives a folder named after the input, holding numbered files.
  EXPECT_EQ(*pages, fs::path("./clip"));
  EXPECT_EQ(names_in(dir / "50% off" / "clip"), (std::vector<std::string>{"clip-001.png", "clip-002.png"}));
  const auto runs = runner.runs();
  ASSERT_EQ(runs.size(), 2u);
  const auto& args = runs[0].args;
  const std::string folder = (dir / "50% off").string();
  // The job's three arguments grow to 13 once the runner's own arguments are added.
  ASSERT_EQ(args.size(), 13u);
  EXPECT_EQ(args[9], folder + "/clip.mov");  // FFmpeg's input, after the fixed prefix
  EXPECT_EQ(args[10], "-update");            // the folder holds a "%"
  // For FFmpeg the "%" in the folder name stays single; "-update" is used instead of escaping.
  EXPECT_TRUE(args[12].starts_with(folder + "/.pellucora-")) << args[12];
  // Ghostscript's page pattern: the whole absolute path escaped.
  const auto& gs = runs[1].args;
  const auto o = std::find(gs.begin(), gs.end(), "-o");
  ASSERT_NE(o, gs.end());
  // Ghostscript reads "%" as a pattern, so every "%" in the absolute path is doubled.
  EXPECT_TRUE(o[1].starts_with((dir / "50%% off").string() + "/.pellucora-")) << o[1];
}

// A tool that quietly makes fewer files than the job asked for (a cut it
// could not place) fails the job, and nothing it made is kept.
TEST(RunToolJob, AMissingFileOfAPerPageJobFailsIt) {
  TempDir dir;
  write_file(dir / "clip.mov", "video");
  FakeToolRunner runner;
  runner.on("ffmpeg", {.effect = FakeToolRunner::writes_output("clip", 2)});
  ToolJob job;
  job.args = {"-i", "{in}", "{out}"};
  job.inputs = {dir / "clip.mov"};
  job.ext = "mp4";
  job.suffix = " (clips)";
  job.per_page = true;
  // The fake writes 2 files where 3 are asked for. The job fails and neither file nor the "
  // (clips)" folder is kept.
  job.files = 3;
  auto short_of_one = run_tool_job(job, dir.path(), fake_tools(runner), CancelFlag{}, nullptr);
  ASSERT_FALSE(short_of_one);
  EXPECT_EQ(engine_error_message(short_of_one.error()), "FFmpeg failed: it made 2 files where 3 were asked for");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"clip.mov"});
  job.files = 2;
  auto whole = run_tool_job(job, dir.path(), fake_tools(runner), CancelFlag{}, nullptr);
  ASSERT_TRUE(whole) << engine_error_message(whole.error());
  // With files set to 2 the same output passes, and the folder holds both files.
  EXPECT_EQ(names_in(*whole).size(), 2u);
}

TEST(RunToolJob, FailureLeavesNothingBehind) {
  TempDir dir;
  write_file(dir / "clip.mov", "video");
  FakeToolRunner runner;
  runner.on("ffmpeg",
            {.exit_code = 1, .err = "Conversion failed!\n", .effect = FakeToolRunner::writes_output("partial")});
  ToolJob job;
  job.args = {"-i", "{in}", "{out}"};
  job.inputs = {dir / "clip.mov"};
  job.ext = "mp4";
  auto r = run_tool_job(job, dir.path(), fake_tools(runner), CancelFlag{}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(engine_error_message(r.error()), "FFmpeg failed: Conversion failed!");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"clip.mov"});
}

TEST(RunToolJob, CancelLeavesNothingBehind) {
  TempDir dir;
  write_file(dir / "clip.mov", "video");
  FakeToolRunner runner;
  CancelFlag cancel;
  // Stopped once it has written part of its output.
  runner.on("ffmpeg", {.effect =
                           [&](const pellucora_tools::ToolRun& run) {
                             // Part of the output is written before the cancel flag is raised, so
                             // the cleanup has something to remove.
                             FakeToolRunner::writes_output("partial")(run);
                             cancel.set();
                           },
                       .until_stopped = true});
  ToolJob job;
  job.args = {"-i", "{in}", "{out}"};
  job.inputs = {dir / "clip.mov"};
  job.ext = "mp4";
  auto r = run_tool_job(job, dir.path(), fake_tools(runner), cancel, nullptr);
  ASSERT_FALSE(r);
  // A cancel is reported as Cancelled, not as a tool failure.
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
  FakeToolRunner runner;
  auto none = run_tool_job(job, dir.path(), fake_tools(runner), CancelFlag{}, nullptr);
  ASSERT_FALSE(none);
  // With no inputs at all, the empty path fails the regular-file check, shown as empty backticks.
  EXPECT_EQ(engine_error_message(none.error()), "`` is not a regular file");
  job.inputs = {dir / "a.mov", dir / "folder.mov"};
  auto folder = run_tool_job(job, dir.path(), fake_tools(runner), CancelFlag{}, nullptr);
  ASSERT_FALSE(folder);
  // a.mov passes and the folder fails. The error carries the first input that is not a file.
  EXPECT_EQ(folder.error().kind, EngineError::Kind::NotAFile);
  EXPECT_EQ(folder.error().text, (dir / "folder.mov").string());
  job.inputs = {dir / "a.mov"};
  ToolPaths none_found;
  none_found.runner = &runner;
  auto no_tool = run_tool_job(job, dir.path(), none_found, CancelFlag{}, nullptr);
  ASSERT_FALSE(no_tool);
  EXPECT_EQ(engine_error_message(no_tool.error()), "required tool `FFmpeg` was not found");
  // None of the three checks reached the runner, and no file was made.
  EXPECT_TRUE(runner.runs().empty());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.mov", "folder.mov"}));
}

// Shared setup for the per-page tests: a Ghostscript PNG job with one output per page.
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
  FakeToolRunner runner;
  {
    runner.on("gs", {.effect = FakeToolRunner::writes_output("png", 1)});
    auto one = run_tool_job(pages_job(dir / "doc.pdf"), dir.path(), fake_tools(runner), CancelFlag{}, nullptr);
    ASSERT_TRUE(one) << engine_error_message(one.error());
    // A single page is written as one file named like the input, with no page number.
    EXPECT_EQ(*one, dir / "doc.png");
    EXPECT_EQ(read_file(*one), "png page 1");
  }
  {
    runner.on("gs", {.effect = FakeToolRunner::writes_output("png", 3)});
    auto three = run_tool_job(pages_job(dir / "doc.pdf"), dir.path(), fake_tools(runner), CancelFlag{}, nullptr);
    ASSERT_TRUE(three);
    // Three pages go into a folder named after the input, with pages numbered 001 to 003.
    EXPECT_EQ(*three, dir / "doc");
    EXPECT_EQ(names_in(*three), (std::vector<std::string>{"doc-001.png", "doc-002.png", "doc-003.png"}));
    auto again = run_tool_job(pages_job(dir / "doc.pdf"), dir.path(), fake_tools(runner), CancelFlag{}, nullptr);
    ASSERT_TRUE(again);
    // "doc" is already taken, so the next folder is "doc 2".
    EXPECT_EQ(*again, dir / "doc 2");
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"doc", "doc 2", "doc.pdf", "doc.png"}));
}

TEST(RunPerPageJob, PercentInNamesIsEscapedForTheTool) {
  TempDir dir;
  fs::create_directories(dir / "100%d");
  const fs::path pdf = dir / "100%d" / "50%.pdf";
  write_file(pdf, "%PDF");
  FakeToolRunner runner;
  runner.on("gs", {.effect = FakeToolRunner::writes_output("png", 2)});
  auto r = run_tool_job(pages_job(pdf), pdf.parent_path(), fake_tools(runner), CancelFlag{}, nullptr);
  ASSERT_TRUE(r) << engine_error_message(r.error());
  // The files come out with a single "%", so the escaping only applies to the name given to the
  // tool.
  EXPECT_EQ(names_in(*r), (std::vector<std::string>{"50%-001.png", "50%-002.png"}));
  const auto args = runner.runs().at(0).args;
  const auto o = std::find(args.begin(), args.end(), "-o");
  ASSERT_NE(o, args.end());
  // The literal "%" in the file name is doubled, while the page counter stays "%03d". The folder's
  // "%d" is doubled as well.
  EXPECT_TRUE(o[1].ends_with("/50%%-%03d.png")) << o[1];
  EXPECT_NE(o[1].find("/100%%d/"), std::string::npos) << o[1];
  EXPECT_EQ(args.back(), pdf.string());  // the input is not a pattern: as is
}

TEST(RunPerPageJob, NothingWrittenFailsCleanly) {
  TempDir dir;
  write_file(dir / "doc.pdf", "%PDF");
  FakeToolRunner runner;
  // This fake has no effect registered, so Ghostscript writes no page. The job fails, and no
  // folder is left behind.
  auto r = run_tool_job(pages_job(dir / "doc.pdf"), dir.path(), fake_tools(runner), CancelFlag{}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(engine_error_message(r.error()), "Ghostscript failed: nothing was written");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.pdf"});
}

TEST(GhostscriptOutput, PercentInAPlainOutputIsDoubled) {
  TempDir dir;
  fs::create_directories(dir / "a%d");
  write_file(dir / "a%d/doc.pdf", "%PDF");
  FakeToolRunner runner;
  ToolJob job;
  job.tool = Tool::Ghostscript;
  job.args = {"-sDEVICE=txtwrite", "-o", "{out}", "{in}"};
  job.inputs = {dir / "a%d/doc.pdf"};
  job.ext = "txt";
  // The fake writes nothing: the job fails at the move, after the tool ran.
  (void)run_tool_job(job, dir / "a%d", fake_tools(runner), CancelFlag{}, nullptr);
  const auto args = runner.runs().at(0).args;
  const auto o = std::find(args.begin(), args.end(), "-o");
  ASSERT_NE(o, args.end());
  EXPECT_NE(o[1].find("/a%%d/.pellucora-"), std::string::npos) << o[1];
  // The failed job leaves no temporary file in the folder.
  EXPECT_EQ(names_in(dir / "a%d"), std::vector<std::string>{"doc.pdf"});
}

}  // namespace
