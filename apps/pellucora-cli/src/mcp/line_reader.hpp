#pragma once
// Standard input of the server, read on a thread of its own and handed to the
// protocol loop line by line, so the loop only ever waits for whole messages.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace pellucora_cli::mcp {

/// A line longer than this is dropped and answered as unreadable.
inline constexpr std::size_t kMaxLine = std::size_t{64} << 20;
/// How many bytes of read lines may wait for the protocol loop. While that
/// much waits, nothing more is read: the peer's writes block in the pipe
/// instead of filling the server's memory.
inline constexpr std::size_t kMaxQueuedBytes = std::size_t{16} << 20;

/// What the reader hands to the protocol loop.
struct InputEvent {
  enum class Kind { Line, TooLong, End, Stop } kind = Kind::End;
  std::string line;
};

/// Reads `fd` until its end. At most one line (up to `kMaxLine`) is being
/// read beyond the `max_queued` bytes that wait. Stopped through a pipe, so
/// it never outlives its owner even when the input stays open. When `stop_fd`
/// becomes readable (a stop was asked for), it ends with `Stop`.
class LineReader {
 public:
  /// Throws std::system_error.
  explicit LineReader(int fd, std::size_t max_queued = kMaxQueuedBytes, int stop_fd = -1);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  /// The next event; waits for one. After `End`, nothing more comes.
  InputEvent next();

 private:
  void push(InputEvent ev);
  void emit_line(std::string& line);
  /// Waits until the queue has room again; false once stopped.
  bool wait_for_room();
  void run();

  int fd_;
  std::size_t max_queued_;
  int stop_fd_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<InputEvent> events_;
  std::size_t queued_ = 0;
  bool stopping_ = false;
};

}  // namespace pellucora_cli::mcp
