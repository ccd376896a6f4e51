// Per-user folders, lock files and the clock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pellucora/platform/clock.hpp"
#include "pellucora/platform/folders.hpp"
#include "pellucora/platform/lock_file.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using namespace pellucora_platform;
namespace fs = std::filesystem;
using pellucora_testing::TempDir;

using pellucora_testing::ScopedEnv;

// user_temp_folder takes XDG_RUNTIME_DIR only when it names a private folder, as the 0700 one
// does. The world-writable folder and the symbolic link to the private one are both refused in
// favour of XDG_CACHE_HOME. With neither variable set, it falls back to HOME's .cache.
TEST(UserTempFolder, PrivateRuntimeFolderElseTheCache) {
  TempDir dir;
  fs::create_directories(dir / "run");
  ::chmod((dir / "run").c_str(), 0700);
  fs::create_directories(dir / "open");
  ::chmod((dir / "open").c_str(), 0777);
  fs::create_directory_symlink(dir / "run", dir / "link");
  const std::string run = (dir / "run").string(), open = (dir / "open").string(), link = (dir / "link").string();
  const std::string cache = (dir / "cache").string(), home = (dir / "home").string();
  {
    ScopedEnv env{{"XDG_RUNTIME_DIR", run.c_str()}};
    EXPECT_EQ(user_temp_folder(), dir / "run");
  }
  for (const std::string* bad : {&open, &link}) {
    ScopedEnv env{{"XDG_RUNTIME_DIR", bad->c_str()}, {"XDG_CACHE_HOME", cache.c_str()}};
    EXPECT_EQ(user_temp_folder(), dir / "cache") << *bad;
  }
  {
    // std::nullopt unsets a variable for the scope, so only HOME is left to go by.
    ScopedEnv env{{"XDG_RUNTIME_DIR", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt}, {"HOME", home.c_str()}};
    EXPECT_EQ(user_temp_folder(), dir / "home" / ".cache");
  }
  // Never the shared temporary folder.
  auto t = user_temp_folder();
  ASSERT_TRUE(t);
  EXPECT_NE(*t, fs::path("/tmp"));
  EXPECT_FALSE(is_private_folder("/tmp"));
}

TEST(HomeFolder, ARelativeHomeIsIgnored) {
  TempDir dir;
  const std::string home = (dir / "home").string();
  {
    ScopedEnv env{{"HOME", home.c_str()}, {"XDG_DATA_HOME", std::nullopt}, {"LOCALAPPDATA", std::nullopt}};
    EXPECT_EQ(home_folder(), dir / "home");
    EXPECT_EQ(local_data_base(), dir / "home" / ".local" / "share");
  }
  // Each relative HOME must be refused: wherever a folder is still given, it must be absolute.
  for (const char* relative : {"relhome", "./x", "."}) {
    ScopedEnv env{{"HOME", relative}, {"XDG_DATA_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt},
                  {"LOCALAPPDATA", std::nullopt}, {"APPDATA", std::nullopt}};
    auto h = home_folder();
    if (h) EXPECT_TRUE(h->is_absolute()) << relative << ": " << *h;  // the account's own folder
    for (auto base : {local_data_base(), roaming_data_base(), user_temp_folder()})
      if (base) EXPECT_TRUE(base->is_absolute()) << relative << ": " << *base;
  }
}

TEST(LockFile, OneHolderAtATimeAndNoTruncation) {
  TempDir dir;
  const fs::path file = dir / "x.lock";
  // The content written before locking must survive, so try_lock must open without truncating.
  pellucora_testing::write_file(file, "keep");
  {
    LockFile a = LockFile::try_lock(file);
    EXPECT_TRUE(a.held());
    EXPECT_FALSE(LockFile::try_lock(file).held());
    // Moving hands the lock over: the moved-from object no longer holds it, yet the file stays
    // locked until moved leaves the scope.
    LockFile moved = std::move(a);
    EXPECT_FALSE(a.held());
    EXPECT_FALSE(LockFile::try_lock(file).held());
  }
  EXPECT_TRUE(LockFile::try_lock(file).held());
  EXPECT_EQ(pellucora_testing::read_file(file), "keep");
  EXPECT_FALSE(LockFile::try_lock(dir / "missing" / "x.lock").held());
  // A symbolic link under the lock's name is refused rather than followed, so its missing target
  // is never created.
  fs::create_symlink(dir / "elsewhere", dir / "planted.lock");
  EXPECT_FALSE(LockFile::try_lock(dir / "planted.lock").held());
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  // A FIFO under the name neither holds the open up nor counts as the lock.
  ASSERT_EQ(::mkfifo((dir / "fifo.lock").c_str(), 0600), 0);
  EXPECT_FALSE(LockFile::try_lock(dir / "fifo.lock").held());
  EXPECT_FALSE(LockFile::try_lock_to_read(dir / "fifo.lock").held());
}

TEST(LockFile, ReadingTakesOnlyAFreeRegularFileThatIsThere) {
  TempDir dir;
  const fs::path file = dir / "journal";
  pellucora_testing::write_file(file, "names");
  {
    // A writer that opens with O_APPEND still takes the lock, which shuts out readers.
    LockFile writer = LockFile::try_lock(file, O_APPEND);
    ASSERT_TRUE(writer.held());
    EXPECT_FALSE(LockFile::try_lock_to_read(file).held()) << "its writer holds it";
  }
  LockFile reader = LockFile::try_lock_to_read(file);
  ASSERT_TRUE(reader.held());
  char buf[8] = {};
  // The reader starts at the beginning and reads all five bytes of "names".
  EXPECT_EQ(::read(reader.fd(), buf, sizeof buf), 5);
  EXPECT_FALSE(LockFile::try_lock_to_read(dir / "missing").held());
  EXPECT_FALSE(fs::exists(dir / "missing")) << "nothing is created";
  fs::create_symlink(file, dir / "link");
  EXPECT_FALSE(LockFile::try_lock_to_read(dir / "link").held());
}

TEST(Clock, SplitsNanoseconds) {
  auto t = unix_time_from_nanos(1'700'000'000'050'000'000);
  EXPECT_EQ(t.seconds, 1'700'000'000);
  EXPECT_EQ(t.milliseconds, 50u);
  t = unix_time_from_nanos(1'999'999);
  // 1'999'999 ns is 1.999999 ms and gives 1: the part is cut, not rounded.
  EXPECT_EQ(t.milliseconds, 1u);
  // A time before the epoch comes out as zero seconds and zero milliseconds.
  t = unix_time_from_nanos(-5);
  EXPECT_EQ(t.seconds, 0);
  EXPECT_EQ(t.milliseconds, 0u);
  EXPECT_GT(now_unix().seconds, 1'700'000'000);
}

}  // namespace
