// Whole-buffer writes against a system write that makes no progress.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "pellucora/platform/io.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/testing/zero_write.hpp"

namespace {

TEST(ZeroWrite, WriteAllEndsWithAnError) {
  pellucora_testing::TempDir dir;
  // The file name carries the marker from `zero_write_marker`, so writes to this file make no
  // progress.
  const auto path = dir / (std::string("out ") + pellucora_testing::zero_write_marker());
  // The exit code tells apart a failed open (2), the wrong result (1) and an `io_error` (0).
  // Within 60 seconds a write loop that never ends gives no code.
  auto code = pellucora_testing::exit_code_within(
      [&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return 2;
        const auto ec = pellucora_platform::write_all(fd, "some bytes");
        ::close(fd);
        return ec == std::errc::io_error ? 0 : 1;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(code) << "the write loop did not end";
  EXPECT_EQ(*code, 0);
}

}  // namespace
