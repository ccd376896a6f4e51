// A tool that never ends, played by a real script: its whole process group is
// ended at the time limit and the job leaves nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "pellucora/testing/support.hpp"
#include "pellucora/tools/tool_job.hpp"
#include "pellucora/tools/tool_runner.hpp"

namespace {

using namespace pellucora_core;
using namespace pellucora_tools;
namespace fs = std::filesystem;
using pellucora_testing::TempDir;

// The system's runner with every limit cut to a few seconds, so the test need
// not wait for the real one; it keeps the limit the run asked for.
class ShortLimits final : public ToolRunner {
 public:
  RunResult run(const ToolRun& run) override {
    asked = run.time_limit;
    ToolRun quick = run;
    quick.time_limit = std::chrono::seconds(3);
    return system_runner().run(quick);
  }
  std::optional<std::chrono::milliseconds> asked;
};

TEST(TimeLimit, AToolThatNeverEndsIsStoppedWithItsChildren) {
  TempDir dir;
  const fs::path bin = dir / "bin";
  const fs::path out = dir / "out";
  fs::create_directories(bin);
  fs::create_directories(out);
  // Like Ghostscript's txtwrite on a file it loops on: it writes part of its
  // output, then works for ever, here through a helper of its own.
  const std::string marker = (dir / "helper-of-the-stuck-tool").string();
  const fs::path gs = bin / "gs";
  const std::string helper = "sh -c 'while :; do sleep 1; done' '" + marker + "' &\n";
  pellucora_testing::write_file(gs,
                                "#!/bin/sh\n"
                                "while [ \"$1\" != \"-o\" ]; do shift; done\n"
                                "echo partial > \"$2\"\n" +
                                    helper + "while :; do sleep 1; done\n");
  fs::permissions(gs, fs::perms::owner_all);
  pellucora_testing::write_file(dir / "Type3WordSpacing.pdf", "%PDF-1.4\n");

  ShortLimits runner;
  ToolPaths tools;
  tools.ghostscript = gs;
  tools.runner = &runner;
  ToolJob job;
  job.args = {"-sDEVICE=txtwrite", "-o", "{out}", "{in}"};
  job.inputs = {dir / "Type3WordSpacing.pdf"};
  job.ext = "txt";
  job.tool = Tool::Ghostscript;
  auto made = run_tool_job(job, out, tools, CancelFlag{}, nullptr);
  ASSERT_FALSE(made);
  EXPECT_EQ(engine_error_message(made.error()), "Ghostscript failed: Ghostscript did not finish within 120 s");
  EXPECT_EQ(runner.asked, std::chrono::milliseconds(120'000));
  EXPECT_TRUE(pellucora_testing::names_in(out).empty()) << "neither the result's name nor the partial output stays";
  EXPECT_TRUE(pellucora_testing::eventually([&] { return pellucora_testing::processes_mentioning(marker) == 0; }))
      << "the tool's helper outlived it";
}

}  // namespace
