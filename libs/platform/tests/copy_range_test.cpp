// Copying a span of one file into another: in the kernel where it can, by hand
// (through one bounded buffer) where it cannot, the same bytes either way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "pellucora/platform/io.hpp"
#include "pellucora/testing/support.hpp"

namespace pellucora_platform {
namespace {

std::string pattern(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4099) % 251);
  return bytes;
}

// Writes head, then `length` bytes of `from` at `offset`, then tail, into `to`.
std::error_code splice_into(const std::filesystem::path& from, const std::filesystem::path& to, std::uint64_t offset,
                            std::uint64_t length, bool in_kernel) {
  UniqueFd in(open_fd(from, O_RDONLY | O_CLOEXEC));
  UniqueFd out(open_fd(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  EXPECT_TRUE(in && out);
  if (auto ec = write_all(out.get(), "head")) return ec;
  if (auto ec = copy_range(in.get(), offset, out.get(), length, in_kernel)) return ec;
  return write_all(out.get(), "tail");
}

TEST(CopyRange, CopiesTheSameBytesInTheKernelAndByHand) {
  pellucora_testing::TempDir dir;
  // Larger than the hand copy's buffer, with spans that start and end off any block.
  const std::string bytes = pattern((3u << 20) + 12345);
  pellucora_testing::write_file(dir / "in", bytes);
  struct Span {
    std::uint64_t offset, length;
  };
  for (const Span s : {Span{0, bytes.size()}, Span{4097, (2u << 20) + 3}, Span{bytes.size() - 1, 1}, Span{77, 0}}) {
    for (const bool in_kernel : {true, false}) {
      SCOPED_TRACE(std::to_string(s.offset) + "+" + std::to_string(s.length) + (in_kernel ? " kernel" : " by hand"));
      ASSERT_FALSE(splice_into(dir / "in", dir / "out", s.offset, s.length, in_kernel));
      EXPECT_EQ(pellucora_testing::read_file(dir / "out"), "head" + bytes.substr(s.offset, s.length) + "tail");
    }
  }
}

// A file system the kernel cannot copy from into this one (a memory file
// system beside the disk's) falls back to the hand copy, with the same bytes.
TEST(CopyRange, CopiesAcrossFileSystems) {
  pellucora_testing::TempDir dir;
  struct stat shm {
  }, here{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  const std::filesystem::path in = std::filesystem::path("/dev/shm") / ("copy-range-" + std::to_string(::getpid()));
  const std::string bytes = pattern((2u << 20) + 5);
  pellucora_testing::write_file(in, bytes);
  const auto failed = splice_into(in, dir / "out", 3, bytes.size() - 3, true);
  std::filesystem::remove(in);
  ASSERT_FALSE(failed) << failed.message();
  EXPECT_EQ(pellucora_testing::read_file(dir / "out"), "head" + bytes.substr(3) + "tail");
}

// A span past the input's end (a file cut short while it was copied) fails
// rather than leave a copy with a hole.
TEST(CopyRange, FailsWhenTheInputEndsFirst) {
  pellucora_testing::TempDir dir;
  pellucora_testing::write_file(dir / "in", pattern(1000));
  for (const bool in_kernel : {true, false}) {
    SCOPED_TRACE(in_kernel);
    EXPECT_EQ(splice_into(dir / "in", dir / "out", 10, 2000, in_kernel), std::errc::io_error);
  }
}

}  // namespace
}  // namespace pellucora_platform
