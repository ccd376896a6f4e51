// Ctrl+C in a run that keeps no signal thread: a plain signal handler takes
// both steps, the stop and the hard stop.
#include "cli/interrupt.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pellucora/core/naming.hpp"
#include "pellucora/engine/cleanup.hpp"
#include "pellucora/testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;

TEST(InterruptInHandler, FirstSignalStopsTheRunSecondRemovesItsTemporariesAndQuits) {
  // Forked ("fast"), so the child works in this test's folder; the test runs
  // alone in its process and has started no thread.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  const fs::path out = dir / "out";
  fs::create_directories(out);
  write_file(out / "result.pdf", "done");
  EXPECT_EXIT(
      {
        write_file(out / (".pellucora-" + std::to_string(::getpid()) + "-0.pdf"), "half");
        fs::create_directories(dir / "made");
        pellucora_engine::register_output_folder(out);
        pellucora_engine::register_made_folder(dir / "made");
        pellucora_core::CancelFlag cancel;
        pellucora_cli::catch_interrupts_in_handler(cancel);
        // The run reserves its result's name, as a merge does.
        write_file(out / "merged.pdf", "");
        pellucora_core::TempPaths run;
        run.push(out / "merged.pdf");
        ::raise(SIGINT);
        // The first only asks the run to stop; the process goes on.
        if (!cancel.is_set() || !fs::is_directory(dir / "made") || !fs::exists(out / "merged.pdf")) ::_exit(1);
        ::raise(SIGTERM);
        ::_exit(2);
      },
      ::testing::ExitedWithCode(130), "\nstopping\\.\\.\\. \\(Ctrl\\+C again to quit at once\\)\n");
  EXPECT_TRUE(fs::exists(out / "result.pdf"));
  EXPECT_FALSE(fs::exists(dir / "made"));
  EXPECT_FALSE(fs::exists(out / "merged.pdf")) << "the reserved name is not left empty";
  for (const auto& entry : fs::directory_iterator(out))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".pellucora-")) << entry.path();
}

}  // namespace
