/*
 * Tests worker_count's choice of a thread count and run_pool's running of per-file jobs. Each
 * file's job returns a path or a FileFailure, and may throw. run_pool gives back one slot per
 * file: an empty slot means the file never started, and a slot holding an error means it ran and
 * failed.
 */
#include "pellucora/engine/batch_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <vector>

namespace pellucora_engine {
namespace {

using pellucora_core::Tool;

TEST(WorkerCount, FollowsTheToolAndTheJobsOption) {
  struct Case {
    std::optional<Tool> tool;
    std::optional<std::uint64_t> jobs;
    std::size_t processors, files, expected;
  };
  // The count is capped by the number of files when a jobs value is given: 16 jobs over 3 files
  // gives 3. No files at all still gives 1 worker.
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
    // An unset tool is printed as -1, so a failing case can be told apart from the others.
    EXPECT_EQ(worker_count(c.tool, c.jobs, c.processors, c.files), c.expected)
        << (c.tool ? static_cast<int>(*c.tool) : -1) << " " << c.processors << " " << c.files;
  }
}

// An exception that leaves one file's job is that file's failure: what the job
// held is released, and the other files are made.
TEST(RunPool, AnExceptionFailsItsFileOnly) {
  std::atomic<int> released{0};
  // Its destructor counts each job's exit, including exits by exception. The count of 4 checked at
  // the end therefore proves that stack unwinding ran in the two jobs that threw.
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
        // A bad_alloc is not passed on with its own text: it becomes the fixed memory message
        // checked below.
        if (index == 1) throw std::bad_alloc();
        if (index == 2) throw std::runtime_error("the reader gave up");
        return std::filesystem::path("made") / std::to_string(index);
      },
      [](const PoolEvent&) {}, [] {});
  ASSERT_EQ(slots.size(), 4u);
  // Each slot is an optional holding an expected, so a file that ran must both have a slot and
  // hold a value.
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

// Every file runs once on at most `workers` threads at a time; the waiting
// thread sees each file start, report and end in that order, and every
// outcome lands in its own slot.
TEST(RunPool, RunsEachFileOnceWithinItsWorkersAndReportsInOrder) {
  constexpr std::size_t kFiles = 40;
  std::atomic<int> running{0}, most{0};
  // A vector of atomics is sized once here, because atomics cannot be moved and so cannot be grown
  // later. Each job bumps only its own index.
  std::vector<std::atomic<int>> runs(kFiles);
  PoolOptions options;
  options.workers = 3;
  std::vector<std::vector<PoolEvent::Kind>> seen(kFiles);
  auto slots = run_pool(
      kFiles, options, pellucora_core::CancelFlag{},
      [&](std::size_t index, const pellucora_core::ProgressFn& progress) -> FileOutcome {
        const int now = ++running;
        // This records the highest number of jobs running at once. On failure,
        // compare_exchange_weak reloads m, and the loop ends once m is at least now.
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        ++runs[index];
        progress(0.5f);
        --running;
        return std::filesystem::path(std::to_string(index));
      },
      [&](const PoolEvent& e) { seen[e.index].push_back(e.kind); }, [] {});
  EXPECT_LE(most, 3);
  for (std::size_t i = 0; i < kFiles; ++i) {
    EXPECT_EQ(runs[i], 1) << i;
    ASSERT_TRUE(slots[i] && *slots[i]) << i;
    EXPECT_EQ(**slots[i], std::filesystem::path(std::to_string(i)));
    EXPECT_EQ(seen[i], (std::vector<PoolEvent::Kind>{PoolEvent::Kind::Started, PoolEvent::Kind::Progress,
                                                      PoolEvent::Kind::Done}))
        << i;
  }
}

// With fail-fast, and once the batch is cancelled, no further file starts: the
// files after it have no outcome at all.
TEST(RunPool, AFailureWithFailFastOrACancelStartsNoFurtherFile) {
  for (const bool cancel_it : {false, true}) {
    pellucora_core::CancelFlag cancel;
    PoolOptions options;
    // With one worker, files run in index order, so files 2 to 4 can only start after file 1
    // fails.
    options.workers = 1;
    // Fail-fast is off in the cancel pass, so that pass shows the cancel alone stops further
    // files.
    options.fail_fast = !cancel_it;
    auto slots = run_pool(
        5, options, cancel,
        [&](std::size_t index, const pellucora_core::ProgressFn&) -> FileOutcome {
          if (index == 1) {
            if (cancel_it) cancel.set();
            return std::unexpected(FileFailure{"broken", FailReason::Failed});
          }
          return std::filesystem::path(std::to_string(index));
        },
        [](const PoolEvent&) {}, [] {});
    ASSERT_EQ(slots.size(), 5u);
    EXPECT_TRUE(slots[0] && *slots[0]) << cancel_it;
    EXPECT_TRUE(slots[1] && !*slots[1]) << cancel_it;
    // Having no slot value at all marks a file that never started, unlike file 1's error.
    for (std::size_t i = 2; i < 5; ++i) EXPECT_FALSE(slots[i].has_value()) << cancel_it << " " << i;
  }
}

}  // namespace
}  // namespace pellucora_engine
