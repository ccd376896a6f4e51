// What a run leaves for the next one to sweep, and what it must never sweep:
// the work of a run that is alive, even where its process id means nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli_support.hpp"

namespace {

namespace fs = std::filesystem;
using pellucora_testing::TempDir;

// The process id in "wheel-debris-{pid}.folders" of the data folder, once the run has one.
std::optional<pid_t> journal_owner(const fs::path& data) {
  std::error_code ec;
  for (fs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("wheel-debris-") && name.ends_with(".folders"))
      return static_cast<pid_t>(std::stol(name.substr(13, name.size() - 13 - 8)));
  }
  return std::nullopt;
}

// A run in another PID namespace (a container, another machine sharing the
// home folder) has an id that no process has here. Another run's start-up
// sweep must leave its temporary result alone: its busy lock is held.
TEST(CliDebris, ARunInAnotherPidNamespaceKeepsItsWork) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("unshare");
  // As root a PID namespace alone; otherwise one inside a user namespace.
  std::vector<std::string> unshare;
  for (std::vector<std::string> candidate :
       {std::vector<std::string>{"unshare", "--pid", "--fork"},
        std::vector<std::string>{"unshare", "--user", "--map-root-user", "--pid", "--fork"}}) {
    auto probe = candidate;
    probe.push_back("true");
    if (pellucora_testing::run_quiet(probe) == 0) {
      unshare = candidate;
      break;
    }
  }
  if (unshare.empty()) GTEST_SKIP() << "SKIPPED: this system makes no PID namespace for this user (unshare --pid)";

  TempDir dir;
  const fs::path clip = dir / "clip.mp4", out = dir / "out", data = dir / "data" / "pellucora";
  ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                          "testsrc2=size=640x360:rate=25:duration=8", "-c:v", "libx264", "-preset",
                                          "ultrafast", "-y", clip.string()}),
            0);
  // Inside, the shell is process 1. The run gets an id that no process has
  // here: the namespace's next id is set where it can be, else a few hundred
  // short processes move it on.
  pid_t wanted = 30000;
  while (wanted > 1000 && (::kill(wanted, 0) == 0 || errno != ESRCH)) --wanted;
  const std::string script = "echo " + std::to_string(wanted - 1) +
                             " 2>/dev/null >/proc/sys/kernel/ns_last_pid || "
                             "{ i=0; while [ $i -lt 300 ]; do /bin/true; i=$((i+1)); done; }; "
                             "\"$0\" convert clip.mp4 --to webm -o out & wait $!";
  auto o = cli_test::in(dir);
  o.program = pellucora_testing::find_program("unshare");
  std::vector<std::string> args(unshare.begin() + 1, unshare.end());
  for (const std::string a : {"sh", "-c", script.c_str(), PELLUCORA_CLI}) args.push_back(a);

  std::string skipped;
  bool swept = false;
  std::vector<std::string> live_before, live_after;
  o.while_running = [&](pid_t) {
    ASSERT_TRUE(pellucora_testing::eventually([&] { return pellucora_testing::work_started(out); }))
        << "the run inside never began its result";
    std::optional<pid_t> inner;
    ASSERT_TRUE(pellucora_testing::eventually([&] { return (inner = journal_owner(data)).has_value(); }));
    if (::kill(*inner, 0) == 0 || errno != ESRCH) {
      skipped = "SKIPPED: the run's id " + std::to_string(*inner) + " is also in use outside its namespace";
      return;
    }
    const std::string mine = ".pellucora-" + std::to_string(*inner) + "-";
    for (const auto& n : pellucora_testing::names_in(out))
      if (n.starts_with(mine)) live_before.push_back(n);
    // Any command sweeps the data folder first.
    auto sweep = cli_test::run({"version"}, cli_test::in(dir));
    EXPECT_EQ(sweep.code, 0) << sweep.err;
    swept = true;
    for (const auto& n : live_before)
      if (fs::exists(out / n)) live_after.push_back(n);
  };
  auto r = cli_test::run(args, o);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_TRUE(swept);
  EXPECT_FALSE(live_before.empty());
  EXPECT_EQ(live_after, live_before) << "the sweep removed the live run's work";
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(out / "clip.webm")) << r.err;
  std::error_code ec;
  EXPECT_GT(fs::file_size(out / "clip.webm", ec), 0u);
}

// A run killed outright (kill -9) in the middle of its work leaves its
// temporary result, the empty file that holds its result's name and the
// folders it made for it. The next start takes them all away, so the next
// result gets the plain name and no empty file stands beside it.
TEST(CliDebris, AKilledRunLeavesNothingForTheNext) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  fs::create_directories(dir / "big");
  fs::create_directories(dir / "small");
  for (const auto& [folder, size] : {std::pair{"big", "8000x6000"}, std::pair{"small", "64x48"}}) {
    ASSERT_EQ(pellucora_testing::run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                            fmt::format("testsrc2=size={},noise=alls=24:allf=u", size), "-frames:v",
                                            "1", "-q:v", "2", "-y", (dir / folder / "photo.jpg").string()}),
              0);
  }
  const fs::path out = dir / "out" / "deep" / "er";
  auto o = cli_test::in(dir);
  bool killed = false;
  o.while_running = [&](pid_t pid) {
    // Into its work: the result's name is held, and the picture is being encoded.
    ASSERT_TRUE(pellucora_testing::eventually([&] { return fs::exists(out / "photo.png"); }, std::chrono::minutes(1)));
    killed = ::kill(pid, SIGKILL) == 0;
  };
  auto first = cli_test::run({"convert", (dir / "big" / "photo.jpg").string(), "--to", "png", "-o", out.string()}, o);
  ASSERT_TRUE(killed) << first.code << first.err;
  ASSERT_EQ(first.code, 128 + SIGKILL);
  auto second = cli_test::run({"convert", (dir / "small" / "photo.jpg").string(), "--to", "png", "-o", out.string()},
                              cli_test::in(dir));
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(pellucora_testing::names_in(out), std::vector<std::string>{"photo.png"});
  EXPECT_GT(fs::file_size(out / "photo.png"), 0u);
  // The next start alone (any command) takes the debris away, folders included.
  fs::remove_all(dir / "out");
  o.while_running = [&](pid_t pid) {
    ASSERT_TRUE(pellucora_testing::eventually([&] { return fs::exists(out / "photo.png"); }, std::chrono::minutes(1)));
    ::kill(pid, SIGKILL);
  };
  cli_test::run({"convert", (dir / "big" / "photo.jpg").string(), "--to", "png", "-o", out.string()}, o);
  ASSERT_TRUE(fs::exists(dir / "out"));
  EXPECT_EQ(cli_test::run({"version"}, cli_test::in(dir)).code, 0);
  EXPECT_FALSE(fs::exists(dir / "out")) << "the killed run's folders or files stay";
}

}  // namespace
