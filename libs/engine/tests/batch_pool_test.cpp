#include "pellucora/engine/batch_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>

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

// An exception that leaves one file's job is that file's failure: what the job
// held is released, and the other files are made.
TEST(RunPool, AnExceptionFailsItsFileOnly) {
  std::atomic<int> released{0};
  struct Held {
    std::atomic<int>& released;
    ~Held() { ++released; }
  };
  pellucora_core::CancelFlag cancel;
  PoolOptions options;
  options.workers = 2;
  auto slots = run_pool(
      4, options, cancel,
      [&](std::size_t index, const pellucora_core::ProgressFn&) -> FileOutcome {
        Held held{released};
        if (index == 1) throw std::bad_alloc();
        if (index == 2) throw std::runtime_error("the reader gave up");
        return std::filesystem::path("made") / std::to_string(index);
      },
      [](const PoolEvent&) {}, [] {});
  ASSERT_EQ(slots.size(), 4u);
  for (std::size_t i : {0u, 3u}) {
    ASSERT_TRUE(slots[i] && *slots[i]) << i;
    EXPECT_EQ(**slots[i], std::filesystem::path("made") / std::to_string(i));
  }
  ASSERT_TRUE(slots[1] && !*slots[1]);
  EXPECT_EQ(slots[1]->error().message, "not enough memory to convert this file");
  EXPECT_EQ(slots[1]->error().reason, FailReason::Failed);
  ASSERT_TRUE(slots[2] && !*slots[2]);
  EXPECT_EQ(slots[2]->error().message, "the reader gave up");
  EXPECT_EQ(released, 4);
}

}  // namespace
}  // namespace pellucora_engine
