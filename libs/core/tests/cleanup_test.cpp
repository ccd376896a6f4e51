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
