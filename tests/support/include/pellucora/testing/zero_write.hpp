#pragma once
// A `write` that stands in for the system's in the one test program that
// includes this header (include it in exactly one file of that program): it
// writes nothing and returns 0 for every descriptor whose file's name holds
// `zero_write_marker()`, as some devices and file systems may, and passes every
// other call on to the system. The program's own code calls it instead of the
// C library's, so a whole-buffer write loop can be run against a write that
// makes no progress.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace pellucora_testing {

/// Part of the name of every file whose writes return 0.
inline const char* zero_write_marker() { return "writes-nothing"; }

/// Runs `body` in a child process and gives its exit code, or none when it
/// has not ended within `limit` (it is then killed): a loop that never ends
/// fails the test instead of hanging it.
inline std::optional<int> exit_code_within(const std::function<int()>& body, std::chrono::seconds limit) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  if (pid < 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace pellucora_testing

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n > 0) {
    target[n] = '\0';
    if (std::strstr(target, pellucora_testing::zero_write_marker())) return 0;
  }
  return ::syscall(SYS_write, fd, buf, count);
}
