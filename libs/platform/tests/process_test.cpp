// Starting programs: argument vector, streams, priority, process group, signals.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include "pellucora/platform/process.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using namespace pellucora_platform;
namespace fs = std::filesystem;

Command sh(std::string script, std::vector<std::string> extra = {}) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script), "sh"};
  c.args.insert(c.args.end(), extra.begin(), extra.end());
  return c;
}

// Gone (or a zombie waiting to be reaped) well before the sleeps of the stand-in
// tools end, with room for a loaded machine.
bool gone_soon(pid_t pid) {
  return pellucora_testing::eventually(
      [&] {
        const std::string stat = pellucora_testing::read_file("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return stat.empty() || close == std::string::npos || stat[close + 2] == 'Z';
      },
      std::chrono::minutes(1));
}

TEST(Process, ArgumentsArriveExactlyAsGiven) {
  const std::vector<std::string> args{"", "two words", "-", "$HOME", "'\"*", "a\nb"};
  auto out = run_collect(sh("for a in \"$@\"; do printf '[%s]' \"$a\"; done", args));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "[][two words][-][$HOME]['\"*][a\nb]");
  EXPECT_EQ(out->exit_code, 0);
}

TEST(Process, StdinIsEmptyAndBothOutputsAreCaptured) {
  auto out = run_collect(sh("cat; echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "out\n");
  EXPECT_EQ(out->err, "err\n");
  EXPECT_EQ(out->exit_code, 3);
}

TEST(Process, LargeOutputOnBothPipesDoesNotDeadlock) {
  auto out = run_collect(sh("head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out.size(), 1'000'000u);
  EXPECT_EQ(out->err.size(), 1'000'000u);
}

TEST(Process, LowPriorityAndOwnGroup) {
  Command c = sh("echo $(cut -d' ' -f5,19 /proc/$$/stat) $$");
  c.low_priority = true;
  auto out = run_collect(c);
  ASSERT_TRUE(out);
  // Fields: process group, nice value, then the pid: the child leads its own group.
  std::istringstream in(out->out);
  long pgid = 0, nice = 0, pid = 0;
  in >> pgid >> nice >> pid;
  EXPECT_EQ(pgid, pid);
  EXPECT_EQ(nice, 10);
  c.low_priority = false;
  out = run_collect(c);
  std::istringstream normal(out->out);
  normal >> pgid >> nice;
  EXPECT_EQ(nice, 0);
}

TEST(Process, SignalDispositionsAndMaskAreReset) {
  // Our own process ignores SIGPIPE and may block SIGINT for a signal thread.
  ignore_sigpipe();
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto out = run_collect(sh("grep -E '^Sig(Ign|Blk)' /proc/self/status"));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Process, MissingProgramIsAnErrorNotARun) {
  Command c;
  c.program = "/no/such/program";
  auto child = start_process(c);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
  c.program = "/etc/passwd";
  child = start_process(c);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), std::errc::permission_denied);
}

TEST(Process, TryWaitDoesNotBlockAndKillGroupEndsDescendants) {
  Command c = sh("sleep 300 & echo $!; wait");
  auto child = start_process(c);
  ASSERT_TRUE(child);
  std::string line;
  int fd = child->take_stdout();
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(fd);
  const pid_t grandchild = std::stoi(line);
  const auto start = std::chrono::steady_clock::now();
  auto status = child->try_wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(*status);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));  // not the 300 s of a blocking wait
  child->kill_group();
  auto code = child->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128 + SIGKILL);
  EXPECT_EQ(*child->try_wait(), std::optional<int>(128 + SIGKILL));
  // The grandchild got the same signal (it may linger as a zombie of init for a moment).
  const bool gone = gone_soon(grandchild);
  EXPECT_TRUE(gone);
}

TEST(Process, DroppingARunningChildKillsAndReapsIt) {
  pid_t pid = -1;
  {
    auto child = start_process(sh("sleep 30"));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: not even a zombie is left
}

TEST(Process, PipeEndsDoNotLeakIntoOtherChildren) {
  // A child started while another's pipes are open must not hold them:
  // otherwise the first one's output would never end.
  auto first = start_process(sh("echo first"));
  ASSERT_TRUE(first);
  auto second = start_process(sh("sleep 300"));
  ASSERT_TRUE(second);
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  read_all_and_close(first->take_stdout(), out);
  EXPECT_EQ(out, "first\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1)) << "the output ended with the other child";
  second->kill_group();
}

TEST(Process, WorksWhenOurOwnStandardStreamsAreClosed) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(0);
    ::close(1);
    ::close(2);
    auto out = run_collect(sh("cat; echo out; echo err >&2"));
    ::_exit(out && out->out == "out\n" && out->err == "err\n" && out->exit_code == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Process, CurrentExeAndExecutableCheck) {
  auto exe = current_exe();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(is_executable_file(*exe));
  EXPECT_FALSE(is_executable_file("/etc/passwd"));
  EXPECT_FALSE(is_executable_file("/usr/bin"));
}

TEST(Process, WaitForWakesWhenTheChildEndsAndTimesOutOtherwise) {
  auto quick = start_process(sh("exit 4"));
  ASSERT_TRUE(quick);
  const auto start = std::chrono::steady_clock::now();
  auto code = quick->wait_for(std::chrono::minutes(5));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, std::optional<int>(4));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(2)) << "not the whole timeout";
  EXPECT_EQ(quick->end_signal(), 0);

  auto slow = start_process(sh("sleep 30"));
  ASSERT_TRUE(slow);
  auto running = slow->wait_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  slow->kill_group();
  EXPECT_EQ(slow->wait(), 128 + SIGKILL);
  EXPECT_EQ(slow->end_signal(), SIGKILL);
}

TEST(Process, DetachedStartLeavesNoChildAndReportsAMissingProgram) {
  pellucora_testing::TempDir dir;
  const fs::path marker = dir / "started";
  // The program sees empty input and runs outside our session (as a member that
  // does not lead it, so it can never take a controlling terminal).
  const std::string script = "read x; echo \"$x $(ps -o sid= -p $$ | tr -d ' ') $$\" > '" + marker.string() + "'";
  EXPECT_FALSE(start_detached("/bin/sh", {"-c", script}));
  EXPECT_TRUE(pellucora_testing::eventually([&] { return !pellucora_testing::read_file(marker).empty(); }));
  std::istringstream in(pellucora_testing::read_file(marker));
  long sid = 0, pid = 0;
  in >> sid >> pid;
  EXPECT_NE(sid, static_cast<long>(::getsid(0)));
  EXPECT_NE(sid, pid);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child of ours is left to reap";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(start_detached("/no/such/program", {}), std::errc::no_such_file_or_directory);
}

TEST(Process, ExecutableSearchTakesTheFirstPlaceInOrder) {
  pellucora_testing::TempDir dir;
  for (const char* sub : {"a", "b", "c"}) fs::create_directories(dir / sub);
  pellucora_testing::write_file(dir / "a" / "tool", "not executable");
  for (const char* sub : {"b", "c"}) {
    pellucora_testing::write_file(dir / sub / "tool", "#!/bin/sh\n");
    fs::permissions(dir / sub / "tool", fs::perms::owner_all);
  }
  fs::create_directories(dir / "d" / "tool");  // a folder never counts
  const std::vector<fs::path> places{dir / "d", dir / "a", dir / "b", dir / "c"};
  EXPECT_EQ(find_executable("tool", places), dir / "b" / "tool");
  EXPECT_EQ(find_executable("other", places), std::nullopt);

  pellucora_testing::ScopedEnv env{{"PATH", "/x::/y/z:"}};
  EXPECT_EQ(search_path_entries(), (std::vector<fs::path>{"/x", "/y/z"})) << "empty entries mean no folder";
}

TEST(Process, HardStopKillsTheGroupsOfLiveChildren) {
  auto child = start_process(sh("sleep 300 & echo $!; wait"));
  ASSERT_TRUE(child);
  std::string line;
  int fd = child->take_stdout();
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(fd);
  const pid_t grandchild = std::stoi(line);
  kill_child_process_groups();
  EXPECT_EQ(child->wait(), 128 + SIGKILL);
  const bool gone = gone_soon(grandchild);
  EXPECT_TRUE(gone) << "the tool's own child went with its group";
}

TEST(Process, AToolDiesWithTheProgramThatStartedIt) {
  pellucora_testing::TempDir dir;
  const fs::path pidfile = dir / "tool.pid";
  // A stand-in for the program: it starts a tool and is then killed outright.
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    auto tool = start_process(sh("echo $$ > '" + pidfile.string() + ".tmp' && mv '" + pidfile.string() + ".tmp' '" +
                                 pidfile.string() + "' && exec sleep 300"));
    if (!tool) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(pellucora_testing::eventually([&] { return fs::exists(pidfile); }));
  const pid_t tool = std::stoi(pellucora_testing::read_file(pidfile));
  ::kill(program, SIGKILL);
  ASSERT_EQ(::waitpid(program, nullptr, 0), program);
  const bool gone = gone_soon(tool);
  EXPECT_TRUE(gone) << "the tool outlived the program";
  if (!gone) ::kill(tool, SIGKILL);
}

}  // namespace

// A tool's own child gets no parent-death signal (LibreOffice's launcher starts
// the real process so): the watchdog ends the tool's whole group when the
// program is killed outright, and leaves the groups of ended tools alone;
// alike when it was started at once or armed to start with the first tool.
TEST(Process, AToolsOwnChildDiesWithTheProgramThatStartedIt) {
  for (const bool armed : {false, true}) {
    SCOPED_TRACE(armed ? "armed" : "started at once");
    pellucora_testing::TempDir dir;
    const fs::path pidfile = dir / "grandchild.pid";
    const fs::path ended = dir / "ended.pid";
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      if (armed) arm_group_watchdog();
      else if (!start_group_watchdog()) ::_exit(1);
      // A tool that ended, with a child that outlives it in its group: not ours to kill any more.
      auto done = start_process(sh("sleep 300 > /dev/null 2>&1 & echo $! > '" + ended.string() + "'"));
      if (!done || done->wait() != 0) ::_exit(1);
      done = std::unexpected(std::error_code());
      auto tool = start_process(sh("sleep 300 > /dev/null 2>&1 & echo $! > '" + pidfile.string() + ".tmp' && mv '" +
                                   pidfile.string() + ".tmp' '" + pidfile.string() + "'; wait"));
      if (!tool) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ASSERT_TRUE(pellucora_testing::eventually([&] { return fs::exists(pidfile); }));
    const pid_t grandchild = std::stoi(pellucora_testing::read_file(pidfile));
    const pid_t kept = std::stoi(pellucora_testing::read_file(ended));
    ::kill(program, SIGKILL);
    ASSERT_EQ(::waitpid(program, nullptr, 0), program);
    const bool gone = gone_soon(grandchild);
    EXPECT_TRUE(gone) << "the tool's own child outlived the program";
    if (!gone) ::kill(grandchild, SIGKILL);
    const std::string stat = pellucora_testing::read_file("/proc/" + std::to_string(kept) + "/stat");
    const auto close = stat.rfind(')');
    EXPECT_TRUE(close != std::string::npos && stat[close + 2] != 'Z')
        << "the child of a tool that had ended was killed";
    ::kill(kept, SIGKILL);
  }
}
