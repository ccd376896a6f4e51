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
  std::string bytes(300 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  EXPECT_FALSE(write_all(out, bytes));
  ::close(out);

  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  std::string text = "kept:";
  EXPECT_FALSE(read_to_end(in, text));
  ::close(in);
  EXPECT_EQ(text, "kept:" + bytes);
}

TEST(WholeIo, ReportsTheFailingCall) {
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

}  // namespace
}  // namespace pellucora_platform
