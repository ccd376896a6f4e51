// A cancel during a tag edit stops FFmpeg's reading of the tags at once, as
// it stops a conversion: the run is handed the edit's cancel flag, and the
// edit ends as cancelled with nothing left in the output folder. The
// stand-in runner plays an FFmpeg that runs until it is stopped, and sets the
// flag itself once it has started.
#include <gtest/gtest.h>

#include <string>

#include "pellucora/ops/run_edit.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/tools/fake_runner.hpp"

using namespace pellucora_ops;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;
namespace fs = std::filesystem;

namespace {

std::string be(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// A FLAC file's stream information and one comment, which the program reads
// itself; a copy without tags is left to FFmpeg.
std::string small_flac() {
  std::string info = be(4096, 2) + be(4096, 2) + be(0, 3) + be(0, 3);
  info += be((std::uint64_t{44100} << 44) | (std::uint64_t{15} << 36) | 44100, 8) + std::string(16, '\0');
  const std::string comment = "TITLE=Old";
  std::string comments = std::string("\x06\0\0\0", 4) + "tagger" + std::string("\x01\0\0\0", 4);
  comments += std::string(1, static_cast<char>(comment.size())) + std::string(3, '\0') + comment;
  return "fLaC" + std::string(1, '\0') + be(34, 3) + info + std::string(1, '\x84') + be(comments.size(), 3) + comments;
}

}  // namespace

// Issue: Ctrl+C or an MCP cancel during a tag edit did not stop FFmpeg's
// reading of the tags: "stopping…", then the whole read.
TEST(MetadataCancel, ACancelStopsFFmpegDuringATagEdit) {
  struct Case {
    const char* what;
    const char* name;
    std::string bytes;
    Edit edit;
  } cases[] = {
      {"while the tags are read (a file only FFmpeg reads)", "clip.mkv", std::string(64, 'x'),
       Edit{picture::MetadataChange{false, false, {"file/title"}, {}}}},
      {"while FFmpeg reads them again for its copy", "song.flac", small_flac(), Edit{StripMetadata{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path in = dir.path() / c.name;
    write_file(in, c.bytes);
    pellucora_core::CancelFlag cancel;
    pellucora_tools::FakeToolRunner runner;
    runner.on("ffmpeg", {.effect = [cancel](const pellucora_tools::ToolRun&) { cancel.set(); }, .until_stopped = true});
    pellucora_tools::ToolPaths tools;
    tools.ffmpeg = "/usr/bin/ffmpeg";
    tools.runner = &runner;
    const EditEnv env{tools};
    const std::vector<fs::path> files = {in};
    auto made = run_edit(c.edit, files, dir.path() / "out", env, cancel, {});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), EditError::cancelled()) << edit_error_text(made.error());
    const auto runs = runner.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].cancellable);
    EXPECT_TRUE(pellucora_testing::names_in(dir.path() / "out").empty());
  }
}
