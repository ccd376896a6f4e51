/*
 * Tests the descriptor helpers: whole writes and reads through repeated calls, errors as std::errc
 * values, whole-file reads with a size cap, owning descriptors and positional reads. Files come
 * from a temporary folder, and pipes stand in where a length cannot be known or a reader is gone.
 * Plain open and close calls sit beside the helpers so each one is checked on its own.
 */
#include "pellucora/platform/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "pellucora/platform/process.hpp"
#include "pellucora/testing/support.hpp"

namespace pellucora_platform {
namespace {

TEST(WholeIo, WritesAndReadsBackMoreThanOneChunk) {
  pellucora_testing::TempDir dir;
  const auto path = dir / "data";
  // 300 KiB plus seven bytes needs several writes and reads, and the odd length leaves a short
  // last piece.
  std::string bytes(300 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  EXPECT_FALSE(write_all(out, bytes));
  ::close(out);

  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  // read_to_end appends, so the prefix already in text must stay in front.
  std::string text = "kept:";
  EXPECT_FALSE(read_to_end(in, text));
  ::close(in);
  EXPECT_EQ(text, "kept:" + bytes);
}

TEST(WholeIo, ReportsTheFailingCall) {
  // With SIGPIPE ignored, writing to a pipe with no reader fails with broken_pipe instead of
  // ending the test process.
  ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_EQ(write_all(fds[1], "no reader"), std::errc::broken_pipe);
  ::close(fds[1]);

  std::vector<std::uint8_t> out;
  EXPECT_EQ(read_to_end(-1, out), std::errc::bad_file_descriptor);
  EXPECT_TRUE(out.empty());
}

TEST(WholeFile, ReadsEveryByteOrSaysWhyNot) {
  pellucora_testing::TempDir dir;
  const auto path = dir / "data";
  std::string bytes(200 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 253);
  pellucora_testing::write_file(path, bytes);

  auto text = read_file(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, bytes);
  auto raw = read_file_bytes(path);
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::string(raw->begin(), raw->end()), bytes);

  auto missing = read_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  // opened tells whether open itself succeeded: false for a missing file, true for a folder, which
  // opens but cannot be read.
  EXPECT_FALSE(missing.error().opened);

  auto folder = read_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, std::errc::is_a_directory);
  EXPECT_TRUE(folder.error().opened);
}

TEST(WholeFile, StopsPastItsCap) {
  pellucora_testing::TempDir dir;
  const auto path = dir / "data";
  pellucora_testing::write_file(path, std::string(100, 'x'));
  // The cap is inclusive: 100 bytes pass a cap of 100 and fail one of 99.
  EXPECT_TRUE(read_file(path, 100));
  auto over = read_file(path, 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, std::errc::file_too_large);

  // A pipe has no length to check first: the read itself stops at the cap.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(write_all(fds[1], std::string(5000, 'y')));
  ::close(fds[1]);
  std::string out;
  EXPECT_EQ(read_to_end(fds[0], out, 4096), std::errc::file_too_large);
  EXPECT_LE(out.size(), 4096u);
  ::close(fds[0]);
}

TEST(Descriptor, ClosesWhatItHoldsOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd read_end(fds[0]);
    UniqueFd moved(std::move(read_end));
    EXPECT_FALSE(read_end);
    EXPECT_EQ(moved.get(), fds[0]);
    UniqueFd write_end(fds[1]);
    // release hands the descriptor back and stops the holder from closing it, which the fcntl
    // checks below confirm.
    EXPECT_EQ(write_end.release(), fds[1]);
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed with its holder
  EXPECT_NE(::fcntl(fds[1], F_GETFD), -1);  // released, so still open
  ::close(fds[1]);
}

TEST(PartialIo, ReadSomeAndReadExactAt) {
  pellucora_testing::TempDir dir;
  const auto path = dir / "data";
  pellucora_testing::write_file(path, "0123456789");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  char buf[4];
  EXPECT_TRUE(read_exact_at(fd.get(), buf, 4, 6));
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_FALSE(read_exact_at(fd.get(), buf, 4, 8));  // the file ends first
  // read_exact_at leaves the file position alone, so read_some still starts at byte 0.
  auto n = read_some(fd.get(), buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "0123");
  EXPECT_EQ(read_some(-1, buf, 1).error(), std::errc::bad_file_descriptor);
}

}  // namespace
}  // namespace pellucora_platform
