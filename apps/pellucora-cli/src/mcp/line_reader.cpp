/*
 * Runs a background thread that polls the input descriptor, an internal stop pipe and an optional
 * external stop descriptor. It splits what it reads into lines and queues them as InputEvents,
 * which next() takes under one shared mutex. Two condition variables link the sides: ready_ wakes
 * next() when an event arrives, and room_ wakes the reader when next() drains bytes or the
 * destructor sets stopping_. queued_ counts line bytes only, and the reader pauses before each
 * poll while at least max_queued_ bytes wait.
 */
#include "line_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include "pellucora/platform/io.hpp"

namespace pellucora_cli::mcp {

LineReader::LineReader(int fd, std::size_t max_queued, int stop_fd)
    : fd_(fd), max_queued_(max_queued == 0 ? 1 : max_queued), stop_fd_(stop_fd) {
  // The pipe must exist before the thread starts, since run() polls its read end. If the thread
  // cannot start, the pipe is closed here, because the destructor does not run for a constructor
  // that throws.
  if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    ::close(stop_[0]);
    ::close(stop_[1]);
    throw;
  }
}

// Both signals are needed before join can return. stopping_ with room_ releases a reader blocked
// in wait_for_room, and the byte written to the pipe wakes a reader blocked in poll. The pipe is
// closed only after join, so the thread never polls a closed descriptor.
LineReader::~LineReader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  room_.notify_all();
  char c = 0;
  [[maybe_unused]] auto n = ::write(stop_[1], &c, 1);
  thread_.join();
  ::close(stop_[0]);
  ::close(stop_[1]);
}

InputEvent LineReader::next() {
  InputEvent ev;
  {
    std::unique_lock lock(mutex_);
    // queued_ drops by the line's length under the lock. room_ is then signalled after unlocking
    // so a reader waiting for space can go on; events without text subtract zero.
    ready_.wait(lock, [this] { return !events_.empty(); });
    ev = std::move(events_.front());
    events_.pop_front();
    queued_ -= ev.line.size();
  }
  room_.notify_one();
  return ev;
}

void LineReader::push(InputEvent ev) {
  {
    std::lock_guard lock(mutex_);
    queued_ += ev.line.size();
    events_.push_back(std::move(ev));
  }
  ready_.notify_one();
}

void LineReader::emit_line(std::string& line) {
  // A trailing carriage return is dropped so CRLF input gives the same lines, and a line that is
  // then empty is not queued, so "\r\n" yields nothing. The caller's buffer is left empty in every
  // case.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!line.empty()) push({InputEvent::Kind::Line, std::move(line)});
  line.clear();
}

bool LineReader::wait_for_room() {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [this] { return stopping_ || queued_ < max_queued_; });
  return !stopping_;
}

void LineReader::run() {
  std::string line;
  bool skipping = false;  // inside a line that grew too long
  char buf[65536];
  for (;;) {
    if (!wait_for_room()) return;
    pollfd fds[3] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // poll waits with no timeout on the input, the stop pipe and, only when stop_fd_ is set, the
    // external descriptor. An interrupted poll is retried; any other poll error ends reading as if
    // the input had ended.
    if (::poll(fds, stop_fd_ >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) return;  // stopped: the loop no longer listens
    // An external stop queues Stop instead of End, and any partial line is not sent.
    if (stop_fd_ >= 0 && fds[2].revents) {
      push({InputEvent::Kind::Stop, {}});
      return;
    }
    const auto n = pellucora_platform::read_some(fd_, buf, sizeof buf);
    // A would-block read goes back to poll; a read error or end of file leaves the loop to flush
    // the last line.
    if (!n && n.error() == std::errc::resource_unavailable_try_again) continue;
    if (!n || *n == 0) break;
    const char* p = buf;
    const char* end = buf + *n;
    // Each chunk is cut at newlines. Text before a newline is appended to `line` unless that would
    // pass kMaxLine; then the partial line is freed, one TooLong is queued, and input is skipped
    // up to the next newline, which only ends the skipping and emits nothing.
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const char* stop = nl ? nl : end;
      if (!skipping) {
        const std::size_t piece = static_cast<std::size_t>(stop - p);
        if (line.size() + piece > kMaxLine) {
          line.clear();
          line.shrink_to_fit();
          skipping = true;
          push({InputEvent::Kind::TooLong, {}});
        } else {
          line.append(p, piece);
        }
      }
      if (nl) {
        if (skipping) skipping = false;
        else emit_line(line);
      }
      p = stop + (nl ? 1 : 0);
    }
  }
  // At end of input an unterminated last line is still emitted unless it was being skipped. End is
  // queued last, so next() returns it after every line.
  if (!skipping) emit_line(line);
  push({InputEvent::Kind::End, {}});
}

}  // namespace pellucora_cli::mcp
