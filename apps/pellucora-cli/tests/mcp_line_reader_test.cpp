// Standard input of the server: whole lines in order, and a peer that writes
// faster than the server reads is held back in the pipe, not in memory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "mcp/line_reader.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using pellucora_cli::mcp::InputEvent;
using pellucora_cli::mcp::LineReader;
using namespace std::chrono_literals;

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    close_write();
    if (fds[0] >= 0) ::close(fds[0]);
  }
  void close_write() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
};

TEST(McpLineReader, StopsReadingWhileTheQueuedLinesReachTheBound) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.fds[1], F_SETFL, O_NONBLOCK), 0);
  constexpr std::size_t kCap = std::size_t{1} << 20;
  constexpr std::size_t kLine = 256 * 1024;
  const std::string line = std::string(kLine - 1, 'x') + "\n";
  std::size_t written = 0;
  {
    LineReader reader(pipe.fds[0], kCap);
    // Nobody takes lines: the writer may get the cap, one line being read and
    // what the pipe itself holds through, and no more.
    auto quiet_since = std::chrono::steady_clock::now();
    while (written < (std::size_t{64} << 20) && std::chrono::steady_clock::now() - quiet_since < 300ms) {
      const std::size_t at = written % line.size();
      ssize_t n = ::write(pipe.fds[1], line.data() + at, line.size() - at);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        quiet_since = std::chrono::steady_clock::now();
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    const long pipe_size = ::fcntl(pipe.fds[1], F_GETPIPE_SZ);
    EXPECT_LE(written, kCap + kLine + static_cast<std::size_t>(pipe_size) + kLine) << "bytes taken from the peer";

    // Taking lines makes room again, and every line arrives whole and in order.
    ASSERT_EQ(::fcntl(pipe.fds[1], F_SETFL, 0), 0);
    const std::size_t whole = (written + line.size() - 1) / line.size();
    std::thread finish([&] {
      const std::size_t at = written % line.size();
      if (at != 0) {
        EXPECT_EQ(::write(pipe.fds[1], line.data() + at, line.size() - at), static_cast<ssize_t>(line.size() - at));
      }
      pipe.close_write();
    });
    for (std::size_t i = 0; i < whole; ++i) {
      InputEvent ev = reader.next();
      ASSERT_EQ(ev.kind, InputEvent::Kind::Line) << i;
      EXPECT_EQ(ev.line.size(), kLine - 1);
    }
    finish.join();
    EXPECT_EQ(reader.next().kind, InputEvent::Kind::End);
  }
}

TEST(McpLineReader, TooLongLineIsReportedAndTheNextOneIsRead) {
  Pipe pipe;
  LineReader reader(pipe.fds[0]);
  std::thread writer([&] {
    const std::string big(pellucora_cli::mcp::kMaxLine + 10, 'y');
    std::size_t off = 0;
    while (off < big.size()) {
      ssize_t n = ::write(pipe.fds[1], big.data() + off, big.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    const std::string rest = "\r\nsecond\n\nlast";
    EXPECT_EQ(::write(pipe.fds[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    pipe.close_write();
  });
  EXPECT_EQ(reader.next().kind, InputEvent::Kind::TooLong);
  InputEvent ev = reader.next();
  EXPECT_EQ(ev.kind, InputEvent::Kind::Line);
  EXPECT_EQ(ev.line, "second");
  ev = reader.next();
  EXPECT_EQ(ev.line, "last");
  EXPECT_EQ(reader.next().kind, InputEvent::Kind::End);
  writer.join();
}

TEST(McpLineReader, StopsWhileBlockedOnAFullQueue) {
  Pipe pipe;
  auto started = std::chrono::steady_clock::now();
  {
    LineReader reader(pipe.fds[0], 4);
    const std::string lines = "first line\nsecond line\n";
    ASSERT_EQ(::write(pipe.fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    // Once the pipe is drained the reader holds more than its bound and waits for room.
    EXPECT_TRUE(pellucora_testing::eventually([&] {
      int unread = -1;
      return ::ioctl(pipe.fds[0], FIONREAD, &unread) == 0 && unread == 0;
    }));
    started = std::chrono::steady_clock::now();
  }  // ending it must not hang
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1min);
}

}  // namespace
