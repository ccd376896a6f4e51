#include "stoppable_work.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "pellucora/platform/run_stop.hpp"

namespace pellucora_codec::detail {

namespace {

// What the copy says over its pipe: a byte of progress (0 to 100), or the end
// mark followed by the result's size.
constexpr std::uint8_t kEnd = 0xFF;

void write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void end_child(pid_t child) {
  ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

WorkResult::WorkResult(WorkResult&& other) noexcept : bytes(other.bytes), size(other.size), room(other.room) {
  other.bytes = nullptr;
}

WorkResult& WorkResult::operator=(WorkResult&& other) noexcept {
  std::swap(bytes, other.bytes);
  std::swap(size, other.size);
  std::swap(room, other.room);
  return *this;
}

WorkResult::~WorkResult() {
  if (bytes) ::munmap(bytes, room);
}

std::optional<WorkResult> run_stoppable(std::size_t room, const Work& work, const WorkProgress& progress,
                                        const std::function<bool()>& stopped, const std::function<void()>& forked) {
  const auto stop_asked = [&] { return pellucora_platform::stop_requested() || (stopped && stopped()); };
  WorkResult result;
  // Shared with the copy; pages it never writes are never taken.
  void* shared = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (shared == MAP_FAILED) return std::nullopt;
  result.bytes = static_cast<std::uint8_t*>(shared);
  result.room = room;
  const auto here = [&]() -> std::optional<WorkResult> {
    result.size = work(result.bytes, room, progress ? progress : WorkProgress([](int) {}));
    return std::optional<WorkResult>(std::move(result));
  };
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return here();
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return here();
  }
  if (child == 0) {
    // The copy: it ends with the thread that waits for it, and says only what it was made to.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
    // Of the files this process has open it keeps only its pipe: a lock or a pipe end
    // held for another use stays where it belongs.
    const int out = pipe_fds[1];
    if (out > 3) ::close_range(3, static_cast<unsigned>(out) - 1, 0);
    ::close_range(static_cast<unsigned>(out) + 1, ~0u, 0);
    // Nor does it hold the program's own input and output (an MCP server's channel).
    if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      if (null > 2) ::close(null);
    }
    const std::size_t n = work(result.bytes, room, [out](int percent) {
      const auto byte = static_cast<std::uint8_t>(percent < 0 ? 0 : percent > 100 ? 100 : percent);
      write_all(out, &byte, 1);
    });
    std::uint8_t end[1 + sizeof n];
    end[0] = kEnd;
    std::memcpy(end + 1, &n, sizeof n);
    write_all(out, end, sizeof end);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  if (forked) forked();
  const int in = pipe_fds[0];
  std::uint8_t said[1 + sizeof(std::size_t)];
  std::size_t have = 0;
  bool ended = false, was_stopped = false;
  while (!ended) {
    if (stop_asked()) {
      was_stopped = true;
      break;
    }
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    std::uint8_t chunk[256];
    const ssize_t got = ::read(in, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the copy ended without its end mark: it failed
    for (ssize_t i = 0; i < got; ++i) {
      if (have > 0 || chunk[i] == kEnd) {
        if (have < sizeof said) said[have++] = chunk[i];
        ended = have == sizeof said;
      } else if (progress) {
        progress(chunk[i]);
      }
    }
  }
  ::close(in);
  if (was_stopped) {
    end_child(child);
    return std::nullopt;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) std::memcpy(&result.size, said + 1, sizeof result.size);
  return std::optional<WorkResult>(std::move(result));
}

}  // namespace pellucora_codec::detail
