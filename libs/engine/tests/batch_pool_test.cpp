#include "pellucora/engine/batch_pool.hpp"

#include <gtest/gtest.h>

namespace pellucora_engine {
namespace {

using pellucora_core::Tool;

TEST(WorkerCount, FollowsTheToolAndTheJobsOption) {
  struct Case {
    std::optional<Tool> tool;
    std::optional<std::uint64_t> jobs;
    std::size_t processors, files, expected;
  };
  const Case cases[] = {
      {Tool::FFmpeg, std::nullopt, 8, 10, 2},
      {Tool::Ghostscript, std::nullopt, 8, 10, 4},
      {Tool::Ghostscript, std::nullopt, 2, 10, 2},
      {Tool::LibreOffice, 8, 8, 10, 1},
      {std::nullopt, std::nullopt, 8, 10, 6},
      {Tool::Builtin, std::nullopt, 4, 10, 4},
      {std::nullopt, std::nullopt, 0, 10, 2},
      {Tool::FFmpeg, 16, 4, 3, 3},
      {Tool::FFmpeg, 16, 4, 20, 8},
      {Tool::FFmpeg, 1, 4, 20, 1},
      {std::nullopt, std::nullopt, 8, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(worker_count(c.tool, c.jobs, c.processors, c.files), c.expected)
        << (c.tool ? static_cast<int>(*c.tool) : -1) << " " << c.processors << " " << c.files;
  }
}

}  // namespace
}  // namespace pellucora_engine
