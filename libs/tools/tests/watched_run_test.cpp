// The one watched run, on real processes (small shell scripts): what it
// captures and feeds, and how cancel and the time limit end it.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "pellucora/testing/support.hpp"
#include "pellucora/tools/tool_runner.hpp"
#include "pellucora/tools/watched_run.hpp"

namespace {

using namespace pellucora_tools;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

ToolRun sh(std::string script) { return tool_command("/bin/sh", {"-c", std::move(script), "sh"}, false); }

// Alive and not a zombie waiting for its new parent to reap it.
bool process_alive(pid_t pid) {
  const std::string stat = pellucora_testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (stat.empty() || close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Gone well before the five minutes its sleep would take, with room for a loaded machine.
bool gone_soon(pid_t pid) {
  return pellucora_testing::eventually([&] { return !process_alive(pid); }, std::chrono::minutes(1));
}

TEST(WatchedRun, CapturesEachStreamAsAsked) {
  struct Case {
    Capture out, err;
    std::string want_out, want_err;
  } cases[] = {
      {Capture::All, Capture::All, "out\n", "err\n"},
      {Capture::Discard, Capture::All, "", "err\n"},
      {Capture::All, Capture::Discard, "out\n", ""},
  };
  for (const auto& c : cases) {
    ToolRun run = sh("echo out; echo err >&2; exit 3");
    run.out = c.out;
    run.err = c.err;
    auto r = run_watched(run);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, c.want_out);
    EXPECT_EQ(r->err, c.want_err);
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->signal, 0);
    EXPECT_FALSE(r->succeeded());
  }
}

TEST(WatchedRun, TailKeepsTheLastBytesOfALargeOutput) {
  ToolRun run = sh("head -c 1000000 /dev/zero | tr '\\0' a; printf 'the end'");
  run.out = Capture::Tail;
  run.err = Capture::Tail;
  auto r = run_watched(run);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->out.size(), 2048u);
  EXPECT_TRUE(r->out.ends_with("aaathe end"));
  EXPECT_EQ(r->err, "");
  EXPECT_TRUE(r->succeeded());
}

TEST(WatchedRun, FeedsItsInputAndReportsASignal) {
  ToolRun run = sh("wc -c; kill -TERM $$");
  run.input = std::string(200'000, 'x');  // more than a pipe holds
  auto r = run_watched(run);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "200000\n");
  EXPECT_EQ(r->signal, SIGTERM);
  EXPECT_EQ(r->exit_code, 128 + SIGTERM);
}

TEST(WatchedRun, ProgramThatCannotStart) {
  auto r = run_watched(tool_command("/no/such/tool", {}, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RunFailure::Kind::NotStarted);
  EXPECT_EQ(r.error().error, std::errc::no_such_file_or_directory);
}

TEST(WatchedRun, TimeLimitKillsTheWholeGroup) {
  ToolRun run = sh("sleep 300 & echo $!; wait");
  run.time_limit = std::chrono::milliseconds(300);
  run.out = Capture::All;
  const auto start = Clock::now();
  auto r = run_watched(run);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RunFailure::Kind::TimedOut);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_LT(Clock::now() - start, std::chrono::minutes(1)) << "the run waited for the sleep";
}

TEST(WatchedRun, CancelKillsTheToolAndItsChildren) {
  pellucora_testing::TempDir dir;
  const fs::path pidfile = dir / "sleep.pid";
  ToolRun run = sh("sleep 300 & echo $! > '" + pidfile.string() + ".tmp' && mv '" + pidfile.string() + ".tmp' '" +
                   pidfile.string() + "'; wait");
  pellucora_core::CancelFlag cancel;
  run.cancel = cancel;
  Clock::time_point set_at;
  std::thread canceller([&] {
    EXPECT_TRUE(pellucora_testing::eventually([&] { return fs::exists(pidfile); }));
    set_at = Clock::now();
    cancel.set();
  });
  auto r = run_watched(run);
  const auto took = Clock::now() - set_at;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RunFailure::Kind::Cancelled);
  EXPECT_LT(took, std::chrono::minutes(1)) << "the run waited for the sleep";
  EXPECT_TRUE(gone_soon(std::stoi(pellucora_testing::read_file(pidfile))));
}

// A program keeps its working files in a temporary folder of its own (TMPDIR,
// TMP and TEMP name it), made inside ours and gone when the run ends, whether
// it ended by itself or was killed before it could clean up.
TEST(WatchedRun, EachRunHasItsOwnTemporaryFolderThatGoesWithIt) {
  pellucora_testing::TempDir dir;
  const fs::path ours = dir / "tmp";
  fs::create_directories(ours);
  ::setenv("TMPDIR", ours.c_str(), 1);
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "ended");
    const fs::path said = dir / "said";
    ToolRun run =
        sh("touch \"$TMPDIR/gs_work\" && mkdir \"$TMP/lu1.tmp\" && touch \"$TEMP/lu1.tmp/x\" && echo \"$TMPDIR\" > '" +
           said.string() + ".tmp' && mv '" + said.string() + ".tmp' '" + said.string() + "'" +
           (cancelled ? "; sleep 300" : ""));
    pellucora_core::CancelFlag cancel;
    run.cancel = cancel;
    std::thread canceller([&] {
      if (!cancelled) return;
      EXPECT_TRUE(pellucora_testing::eventually([&] { return fs::exists(said); }));
      cancel.set();
    });
    auto r = run_watched(run);
    canceller.join();
    EXPECT_EQ(r.has_value(), !cancelled);
    const std::string folder = pellucora_testing::read_file(said);
    EXPECT_TRUE(folder.starts_with((ours / "pellucora-tool-").string())) << folder;
    EXPECT_EQ(pellucora_testing::names_in(ours), std::vector<std::string>{}) << "the program's files stay";
    fs::remove(said);
  }
  ::unsetenv("TMPDIR");
}

// A tool that ends while a child of its own keeps its output pipes open (a
// wrapper script's `sleep &`) must not hold the run for that child's life.
TEST(WatchedRun, ChildLeftHoldingThePipesDoesNotHoldTheRun) {
  for (Capture capture : {Capture::All, Capture::Tail}) {
    for (bool watched : {false, true}) {
      ToolRun run = sh("sleep 100000 & echo $!; echo done >&2; exit 0");
      run.out = Capture::All;
      run.err = capture;
      run.time_limit.reset();
      if (watched) run.cancel = pellucora_core::CancelFlag{};
      auto r = run_watched(run);
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->succeeded());
      EXPECT_EQ(r->err, "done\n");
      ASSERT_FALSE(r->out.empty());
      EXPECT_TRUE(gone_soon(std::stoi(r->out))) << "the child left behind still runs";
    }
  }
}

TEST(WatchedRun, ProgressIsForwardedFromTheOutputLines) {
  ToolRun run = sh("for us in 1000000 N/A 5000000 9000000; do printf 'out_time_us=%s\\nprogress=continue\\n' $us; "
                   "sleep 0.08; done");
  run.out = Capture::Progress;
  run.duration = 10.0;
  std::vector<std::optional<float>> seen;
  run.progress = [&](std::optional<float> f) { seen.push_back(f); };
  auto r = run_watched(run);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "") << "progress lines are not kept";
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), std::nullopt);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    ASSERT_TRUE(seen[i]);
    EXPECT_GE(*seen[i], 0.1f);
    EXPECT_LE(*seen[i], 0.9f);
    if (i > 1) EXPECT_GE(*seen[i], *seen[i - 1]);
  }
}

// The length may still be measured while the tool runs: what was read before
// it is known is reported once it is, and a length of none reports nothing.
TEST(WatchedRun, ProgressWaitsForALengthStillBeingMeasured) {
  for (std::optional<double> length : {std::optional<double>(10.0), std::optional<double>()}) {
    // The tool writes its line, then runs on until the length is known.
    pellucora_testing::TempDir dir;
    const fs::path printed = dir / "printed", measured_file = dir / "measured";
    ToolRun run = sh("printf 'out_time_us=5000000\\nprogress=continue\\n'; : > '" + printed.string() +
                     "'; n=0; while [ ! -e '" + measured_file.string() + "' ] && [ $n -lt 12000 ]; do sleep 0.01; n=$((n+1)); done");
    run.out = Capture::Progress;
    std::promise<std::optional<double>> measured;
    run.later_duration = measured.get_future().share();
    std::vector<std::optional<float>> seen;
    std::atomic<int> reports{0};
    run.progress = [&](std::optional<float> f) {
      seen.push_back(f);
      ++reports;
    };
    std::thread prober([&] {
      EXPECT_TRUE(pellucora_testing::eventually([&] { return fs::exists(printed); }));
      measured.set_value(length);
      // The tool ends once the line has been reported, or, with no length to
      // report it against, after a moment in which nothing may be reported.
      if (length) {
        EXPECT_TRUE(pellucora_testing::eventually([&] { return reports >= 2; }));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      pellucora_testing::write_file(measured_file, "");
    });
    auto r = run_watched(run);
    prober.join();
    ASSERT_TRUE(r);
    if (length) {
      EXPECT_EQ(seen, (std::vector<std::optional<float>>{std::nullopt, 0.5f}));
    } else {
      EXPECT_EQ(seen, (std::vector<std::optional<float>>{std::nullopt}));
    }
  }
}

TEST(WatchedRun, AlreadyCancelledStopsAtOnce) {
  ToolRun run = sh("sleep 300");
  pellucora_core::CancelFlag cancel;
  cancel.set();
  run.cancel = cancel;
  std::vector<std::optional<float>> seen;
  run.progress = [&](std::optional<float> f) { seen.push_back(f); };
  const auto start = Clock::now();
  auto r = run_watched(run);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RunFailure::Kind::Cancelled);
  EXPECT_LT(Clock::now() - start, std::chrono::minutes(1)) << "the run waited for the sleep";
  EXPECT_EQ(seen, (std::vector<std::optional<float>>{std::nullopt}));
}

}  // namespace
