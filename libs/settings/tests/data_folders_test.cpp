// Data folders, the log file and the busy lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pellucora/core/cleanup.hpp"

#include "pellucora/platform/lock_file.hpp"
#include "pellucora/settings/data_folders.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using namespace pellucora_settings;
namespace fs = std::filesystem;
using pellucora_testing::read_file;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;

/// Sets (or, with nullptr, unsets) variables for one test; restores them afterwards.
using pellucora_testing::ScopedEnv;

TEST(DataFolders, WindowsVariablesFirstThenXdgThenHome) {
  TempDir dir;
  const std::string local = (dir / "local").string(), roaming = (dir / "roaming").string();
  const std::string xdata = (dir / "xdata").string(), xconf = (dir / "xconf").string();
  const std::string home = (dir / "home").string();
  {
    ScopedEnv env{{"LOCALAPPDATA", local.c_str()}, {"APPDATA", roaming.c_str()}, {"XDG_DATA_HOME", xdata.c_str()}};
    EXPECT_EQ(local_data_folder(), dir / "local" / "pellucora");
    EXPECT_EQ(roaming_data_folder(), dir / "roaming" / "pellucora");
    EXPECT_EQ(settings_path(), dir / "roaming" / "pellucora" / "settings.toml");
    EXPECT_EQ(tools_cache_path(), dir / "local" / "pellucora" / "tools.cache");
  }
  {
    ScopedEnv env{{"LOCALAPPDATA", ""}, {"APPDATA", ""}, {"XDG_DATA_HOME", xdata.c_str()},
                  {"XDG_CONFIG_HOME", xconf.c_str()}};
    EXPECT_EQ(local_data_folder(), dir / "xdata" / "pellucora");
    EXPECT_EQ(settings_path(), dir / "xconf" / "pellucora" / "settings.toml");
  }
  {
    ScopedEnv env{{"LOCALAPPDATA", std::nullopt}, {"APPDATA", std::nullopt}, {"XDG_DATA_HOME", "relative/ignored"},
                  {"XDG_CONFIG_HOME", std::nullopt}, {"HOME", home.c_str()}};
    EXPECT_EQ(local_data_folder(), dir / "home" / ".local" / "share" / "pellucora");
    EXPECT_EQ(roaming_data_folder(), dir / "home" / ".config" / "pellucora");
  }
  EXPECT_EQ(env_folder("PELLUCORA_SURELY_UNSET_VARIABLE"), std::nullopt);
}

TEST(Log, LineFormat) {
  EXPECT_EQ(log_line(1'700'000'000, 50, "problem: mcp: broken"), "[1700000000.050] problem: mcp: broken\n");
  EXPECT_EQ(log_line(0, 0, ""), "[0.000] \n");
}

TEST(Log, AppendsAndStartsAfreshPastTheLimit) {
  TempDir dir;
  const std::string local = (dir / "local").string();
  ScopedEnv env{{"LOCALAPPDATA", local.c_str()}};
  const fs::path log = dir / "local" / "pellucora" / "pellucora.log";
  append_log("first");
  append_log("second");
  const std::string text = read_file(log);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d+\.\d{3}\] first\n\[\d+\.\d{3}\] second\n)"))) << text;

  write_file(log, std::string(kLogSizeLimit, 'x'));
  append_log("kept");
  EXPECT_GT(fs::file_size(log), kLogSizeLimit);
  EXPECT_TRUE(read_file(log).starts_with(std::string(kLogSizeLimit, 'x')));

  write_file(log, std::string(kLogSizeLimit + 1, 'x'));
  append_log("alone");
  EXPECT_TRUE(std::regex_match(read_file(log), std::regex(R"(\[\d+\.\d{3}\] alone\n)")));
}

TEST(BusyLock, TakingsAreCountedAndTheLastReleaseDeletes) {
  TempDir dir;
  const std::string local = (dir / "local").string();
  ScopedEnv env{{"LOCALAPPDATA", local.c_str()}};
  const fs::path file = dir / "local" / "pellucora" / ("wheel-busy-" + std::to_string(::getpid()) + ".lock");
  EXPECT_EQ(busy_lock_name() + ".lock", file.filename().string());
  {
    BusyLock first = take_busy_lock();
    EXPECT_TRUE(first.held());
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    // Another holder (another open of the file, as another process would) is refused.
    EXPECT_FALSE(pellucora_platform::LockFile::try_lock(file).held());
    {
      BusyLock second = take_busy_lock();
      EXPECT_TRUE(second.held());
    }
    EXPECT_TRUE(fs::exists(file));  // the first taking still holds it
    EXPECT_FALSE(pellucora_platform::LockFile::try_lock(file).held());
    release_busy_lock(std::move(first));
    EXPECT_FALSE(fs::exists(file));
  }
  // A file left by an earlier process with the same id is reused and then removed.
  fs::create_directories(file.parent_path());
  write_file(file, "");
  {
    BusyLock again = take_busy_lock();
    EXPECT_TRUE(again.held());
  }
  EXPECT_FALSE(fs::exists(file));
}

TEST(BusyLock, UnusableFolderGivesAValueNotHeld) {
  TempDir dir;
  write_file(dir / "blocker", "a file where the folder should be");
  const std::string local = (dir / "blocker").string();
  ScopedEnv env{{"LOCALAPPDATA", local.c_str()}};
  BusyLock lock = take_busy_lock();
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(lock.name(), busy_lock_name());
}

TEST(BusyLock, MovedValueReleasesOnce) {
  TempDir dir;
  const std::string local = (dir / "local").string();
  ScopedEnv env{{"LOCALAPPDATA", local.c_str()}};
  const fs::path file = dir / "local" / "pellucora" / (busy_lock_name() + ".lock");
  BusyLock a = take_busy_lock();
  BusyLock b = std::move(a);
  EXPECT_TRUE(b.held());
  EXPECT_FALSE(a.held());
  { BusyLock gone = std::move(a); }  // an empty value releases nothing
  EXPECT_TRUE(fs::exists(file));
  { BusyLock last = std::move(b); }
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace

namespace {

// The id of a process that has ended (and been waited for).
pid_t gone_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

}  // namespace

// A run killed outright leaves its busy lock and its partial results; the next
// run removes them once their process is gone, and nothing else.
TEST(Debris, ItemsOfGoneProcessesAreSweptAndNothingElse) {
  TempDir dir;
  const fs::path data = dir / "data", out = dir / "out";
  fs::create_directories(data);
  fs::create_directories(out);
  const pid_t dead = gone_pid(), held = gone_pid();
  const pid_t alive = ::getppid();
  write_file(data / fmt::format("wheel-busy-{}.lock", dead), "");
  write_file(data / fmt::format("wheel-busy-{}.lock", alive), "");
  // A lock still held is someone at work, whatever its name says.
  auto lock = pellucora_platform::LockFile::try_lock(data / fmt::format("wheel-busy-{}.lock", held));
  ASSERT_TRUE(lock.held());
  write_file(data / "wheel-busy-0012.lock", "");
  write_file(data / fmt::format("wheel-debris-{}.folders", dead), out.native() + '\0' + "relative" + '\0');
  write_file(data / fmt::format("wheel-debris-{}.folders", alive), out.native() + '\0');
  const std::vector<std::string> swept = {
      fmt::format(".pellucora-{}-3", dead), fmt::format(".pellucora-extract-{}-1", dead),
      fmt::format("pellucora-thumbs-{}-123-abcdef", dead)};
  const std::vector<std::string> kept = {fmt::format(".pellucora-{}-1", alive), fmt::format(".pellucora-{}0-1", dead),
                                         fmt::format("pellucora-{}-1", dead), "x.jpg", fmt::format("x {}.jpg", dead)};
  write_file(out / swept[0], "partial");
  fs::create_directories(out / swept[1] / "inner");
  write_file(out / swept[1] / "inner" / "a.txt", "x");
  fs::create_directories(out / swept[2]);
  for (const auto& name : kept) write_file(out / name, "kept");

  EXPECT_EQ(sweep_debris(data), 1 + swept.size());
  for (const auto& name : swept) EXPECT_FALSE(fs::exists(out / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(out / name)) << name;
  EXPECT_FALSE(fs::exists(data / fmt::format("wheel-busy-{}.lock", dead)));
  EXPECT_FALSE(fs::exists(data / fmt::format("wheel-debris-{}.folders", dead)));
  EXPECT_TRUE(fs::exists(data / fmt::format("wheel-busy-{}.lock", alive)));
  EXPECT_TRUE(fs::exists(data / fmt::format("wheel-busy-{}.lock", held)));
  EXPECT_TRUE(fs::exists(data / "wheel-busy-0012.lock"));
  EXPECT_TRUE(fs::exists(data / fmt::format("wheel-debris-{}.folders", alive)));
  EXPECT_EQ(sweep_debris(data), 0u);
}

// A run in another PID namespace has an id that no process has here; its
// locks, held by a process that lives, say it is at work.
TEST(Debris, ARunWhoseLockIsHeldElsewhereKeepsItsWork) {
  TempDir dir;
  const fs::path data = dir / "data", out = dir / "out";
  fs::create_directories(data);
  fs::create_directories(out);
  const pid_t away = gone_pid();
  const fs::path journal = data / fmt::format("wheel-debris-{}.folders", away);
  const fs::path busy = data / fmt::format("wheel-busy-{}.lock", away);
  const fs::path work = out / fmt::format(".pellucora-{}-1", away);
  write_file(journal, out.native() + '\0');
  write_file(work, "a live result");

  // Another process holds the lock (a busy lock, then a journal) until told to let go.
  auto hold_in_child = [](const fs::path& file, auto&& check) {
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(release[1]);  // else its own end would keep the read below from ever ending
      auto lock = pellucora_platform::LockFile::try_lock(file, O_APPEND);
      char c = lock.held() ? 1 : 0;
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(release[0]);
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 1) << "the child took the lock";
    check();
    ::close(release[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
  };
  hold_in_child(busy, [&] {
    EXPECT_EQ(sweep_debris(data), 0u);
    EXPECT_TRUE(fs::exists(work)) << "the live run's work is kept";
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_TRUE(fs::exists(busy));
  });
  hold_in_child(journal, [&] {
    EXPECT_EQ(sweep_debris(data), 1u) << "only the free busy lock file goes";
    EXPECT_TRUE(fs::exists(work));
    EXPECT_TRUE(fs::exists(journal));
  });
  // Nobody holds either any more: the run is gone.
  EXPECT_EQ(sweep_debris(data), 1u);
  EXPECT_FALSE(fs::exists(work));
  EXPECT_FALSE(fs::exists(journal));
}

// The names a killed run reserved for its results (an empty file it made) and
// the folders it made for them go, each only while it is still the very item
// the run made and still empty; a result moved onto its name, a reservation
// released as a result, or a folder that holds something stays.
TEST(Debris, ReservedNamesAndMadeFoldersOfAGoneRunAreSwept) {
  TempDir dir;
  const fs::path data = dir / "data", out = dir / "out";
  fs::create_directories(data);
  fs::create_directories(out / "made" / "deeper");
  fs::create_directories(out / "full");
  write_file(out / "full" / "keep.txt", "kept");
  write_file(out / "empty.png", "");
  write_file(out / "written.png", "");
  write_file(out / "released.png", "");
  write_file(out / "moved.png", "");
  // Journal the items through the program's own writer, as a run does.
  const fs::path journal = data / fmt::format("wheel-debris-{}.folders", ::getpid());
  pellucora_core::keep_debris_journal(journal);
  for (const char* name : {"empty.png", "written.png", "released.png", "moved.png", "made", "made/deeper", "full"})
    pellucora_core::journal_reserved(out / name);
  pellucora_core::journal_released(out / "released.png");
  ASSERT_TRUE(fs::exists(journal));
  const std::string text = pellucora_testing::read_file(journal);
  pellucora_core::keep_debris_journal({});
  // What happened after: a result written into its reservation, another moved onto it.
  write_file(out / "written.png", "a result");
  write_file(out / "result.tmp", "a result");
  fs::rename(out / "result.tmp", out / "moved.png");
  const pid_t dead = gone_pid();
  write_file(data / fmt::format("wheel-debris-{}.folders", dead), text);
  EXPECT_EQ(sweep_debris(data), 3u);  // empty.png, made/deeper, made
  EXPECT_EQ(pellucora_testing::names_in(out),
            (std::vector<std::string>{"full", "moved.png", "released.png", "written.png"}));
  EXPECT_FALSE(fs::exists(data / fmt::format("wheel-debris-{}.folders", dead)));
}

TEST(Debris, JournalRecordsOfReservationsReadBack) {
  auto r = pellucora_core::parse_journal_reservation("reserved:2049:1234:/a/b:c.png");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->device, 2049u);
  EXPECT_EQ(r->inode, 1234u);
  EXPECT_EQ(r->path, fs::path("/a/b:c.png"));
  EXPECT_FALSE(r->released);
  r = pellucora_core::parse_journal_reservation("released:/a/b.png");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->released);
  EXPECT_EQ(r->path, fs::path("/a/b.png"));
  for (const char* bad :
       {"/a/folder", "reserved:1:2:relative", "reserved:x:2:/a", "reserved:1:/a", "released:a", "reserved:1:2", ""})
    EXPECT_FALSE(pellucora_core::parse_journal_reservation(bad)) << bad;
}

// A journal planted as a link, a FIFO or someone else's file is never read or
// written through.
TEST(Debris, AJournalThatIsNoRegularFileIsLeftAlone) {
  TempDir dir;
  const fs::path data = dir / "data", out = dir / "out", elsewhere = dir / "elsewhere";
  fs::create_directories(data);
  fs::create_directories(out);
  const pid_t dead = gone_pid();
  write_file(elsewhere, out.native() + '\0');
  write_file(out / fmt::format(".pellucora-{}-1", dead), "kept");
  fs::create_symlink(elsewhere, data / fmt::format("wheel-debris-{}.folders", dead));
  const pid_t other = gone_pid();
  ASSERT_EQ(::mkfifo((data / fmt::format("wheel-debris-{}.folders", other)).c_str(), 0600), 0);
  EXPECT_EQ(sweep_debris(data), 0u);
  EXPECT_TRUE(fs::exists(out / fmt::format(".pellucora-{}-1", dead)));
  EXPECT_EQ(read_file(elsewhere), out.native() + '\0');

  // This run's own journal is not written through a link planted under its name.
  const std::string local = (dir / "local").string();
  ScopedEnv env{{"LOCALAPPDATA", local.c_str()}};
  fs::create_directories(dir / "local" / "pellucora");
  const fs::path target = dir / "target";
  write_file(target, "");
  fs::create_symlink(target, debris_journal_path());
  start_debris_journal();
  pellucora_core::register_cleanup(dir / "c" / ".pellucora-1-1");
  EXPECT_EQ(read_file(target), "");
  end_debris_journal();
  pellucora_core::unregister_cleanup(dir / "c" / ".pellucora-1-1");
  EXPECT_TRUE(fs::is_symlink(debris_journal_path())) << "a link that is not ours stays";
}

// The journal names each folder once, and only while it is kept.
TEST(Debris, TheJournalListsTheFoldersOfTemporaryItems) {
  TempDir dir;
  const std::string local = (dir / "local").string();
  ScopedEnv env{{"LOCALAPPDATA", local.c_str()}};
  fs::create_directories(dir / "local" / "pellucora");
  start_debris_journal();
  const fs::path journal = debris_journal_path();
  EXPECT_FALSE(fs::exists(journal)) << "nothing made yet";
  pellucora_core::register_cleanup(dir / "a" / ".pellucora-1-1");
  pellucora_core::register_cleanup(dir / "a" / ".pellucora-1-2");
  pellucora_core::register_output_folder(dir / "b");
  EXPECT_EQ(read_file(journal), (dir / "a").native() + '\0' + (dir / "b").native() + '\0');
  EXPECT_FALSE(pellucora_platform::LockFile::try_lock_to_read(journal).held()) << "held while this run lives";
  end_debris_journal();
  EXPECT_FALSE(fs::exists(journal));
  pellucora_core::unregister_cleanup(dir / "a" / ".pellucora-1-1");
  pellucora_core::unregister_cleanup(dir / "a" / ".pellucora-1-2");
}
