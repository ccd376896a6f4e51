// The process-wide list of what a hard stop removes.
#include "pellucora/core/cleanup.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "pellucora/core/naming.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using namespace pellucora_core;
namespace fs = std::filesystem;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;

TEST(HardStopCleanup, RemovesWhatRunsStillHoldAndKeepsResults) {
  TempDir dir;
  write_file(dir / "reserved.zip", "");
  write_file(dir / "partial", "half");
  fs::create_directories(dir / "unpacking" / "deep");
  write_file(dir / "result.pdf", "done");
  write_file(dir / "input.pdf", "mine");
  TempPaths run;
  run.push(dir / "reserved.zip");
  run.push(dir / "result.pdf");
  run.forget_path(dir / "result.pdf");  // became a result
  TempPaths archive;
  archive.push(dir / "partial");
  archive.push(dir / "unpacking");
  remove_registered_paths();
  for (const char* gone : {"reserved.zip", "partial", "unpacking"}) EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  EXPECT_TRUE(fs::exists(dir / "result.pdf"));
  EXPECT_TRUE(fs::exists(dir / "input.pdf"));
}

TEST(HardStopCleanup, OutputFoldersLoseOnlyThisProcesssTemporaries) {
  TempDir dir;
  const std::string pid = std::to_string(::getpid());
  const std::vector<std::string> ours{".pellucora-" + pid + "-3", ".pellucora-zip-" + pid + "-0",
                                      ".pellucora-extract-" + pid + "-12"};
  const std::vector<std::string> kept{".pellucora-1-3", ".pellucora-zip-1-0", ".pellucora-" + pid + "x-1", "photo.jpg"};
  for (const auto& n : ours) fs::create_directories(dir / n / "inside");
  for (const auto& n : kept) write_file(dir / n, "x");
  register_output_folder(dir.path());
  remove_temporaries_in_output_folders();
  for (const auto& n : ours) EXPECT_FALSE(fs::exists(dir / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
}

}  // namespace

namespace {

// A run without a signal thread removes its temporaries from the signal handler,
// with system calls only: it must leave the same folders as the usual hard stop.
TEST(HardStopCleanup, TheSignalHandlersRemovalLeavesWhatTheUsualOneLeaves) {
  struct Way {
    const char* name;
    void (*prepare)();  // once the folders are registered, before the run's paths are
    void (*remove)();
  };
  const Way ways[] = {
      {"usual", [] {},
       [] {
         remove_registered_paths();
         remove_temporaries_in_output_folders();
       }},
      {"in a signal handler", [] { prepare_removal_in_signal(); }, [] { remove_leftovers_in_signal(); }},
  };
  const std::string pid = std::to_string(::getpid());
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    TempDir dir;
    const fs::path out = dir / "out";
    fs::create_directories(out);
    // Enough names that one read of the folder cannot hold them all.
    std::vector<std::string> ours;
    for (int i = 0; i < 300; ++i) ours.push_back(".pellucora-" + pid + "-" + std::to_string(i) + "-a-long-name.pdf");
    const std::vector<std::string> kept{".pellucora-1-3", ".pellucora-" + pid + "x-1", "result.pdf"};
    for (const auto& n : ours) write_file(out / n, "half");
    // A folder being unpacked, with what it holds.
    ours.push_back(".pellucora-extract-" + pid + "-7");
    fs::create_directories(out / ours.back() / "a" / "b");
    write_file(out / ours.back() / "a" / "b" / "page.png", "x");
    for (const auto& n : kept) write_file(out / n, "x");
    fs::create_directories(dir / "made" / "deeper");
    fs::create_directories(dir / "full");
    write_file(dir / "full" / "result.png", "done");
    register_output_folder(out);
    register_made_folder(dir / "made" / "deeper");
    register_made_folder(dir / "made");
    register_made_folder(dir / "full");
    way.prepare();
    // Registered while the run goes on: a reserved empty result, a folder
    // elsewhere, a result that was finished and let go, one listed twice and
    // let go once.
    TempPaths run;
    write_file(out / "reserved.pdf", "");
    run.push(out / "reserved.pdf");
    fs::create_directories(dir / "private" / "pages");
    write_file(dir / "private" / "pages" / "1.png", "x");
    run.push(dir / "private");
    write_file(out / "finished.pdf", "done");
    run.push(out / "finished.pdf");
    run.forget_path(out / "finished.pdf");
    TempPaths other;
    write_file(out / "twice.pdf", "");
    run.push(out / "twice.pdf");
    other.push(out / "twice.pdf");
    other.forget_path(out / "twice.pdf");
    way.remove();
    for (const auto& n : ours) EXPECT_FALSE(fs::exists(out / n)) << n;
    for (const auto& n : kept) EXPECT_TRUE(fs::exists(out / n)) << n;
    EXPECT_FALSE(fs::exists(out / "reserved.pdf"));
    EXPECT_FALSE(fs::exists(dir / "private"));
    EXPECT_FALSE(fs::exists(out / "twice.pdf"));
    EXPECT_TRUE(fs::exists(out / "finished.pdf"));
    EXPECT_FALSE(fs::exists(dir / "made"));
    EXPECT_TRUE(fs::is_regular_file(dir / "full" / "result.png"));
  }
}

TEST(HardStopCleanup, MadeFoldersGoOnlyWhenEmpty) {
  TempDir dir;
  fs::create_directories(dir / "kept" / "new" / "deeper");
  fs::create_directories(dir / "full" / "made");
  write_file(dir / "full" / "made" / "result.png", "done");
  register_made_folder(dir / "kept" / "new" / "deeper");
  register_made_folder(dir / "kept" / "new");
  register_made_folder(dir / "full" / "made");
  remove_temporaries_in_output_folders();
  EXPECT_FALSE(fs::exists(dir / "kept" / "new"));
  EXPECT_TRUE(fs::is_directory(dir / "kept"));
  EXPECT_TRUE(fs::is_regular_file(dir / "full" / "made" / "result.png"));
}

}  // namespace
