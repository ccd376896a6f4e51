#pragma once
// The server's runtime: a reader thread that turns standard input into lines,
// the protocol loop on the calling thread, and a pool of blocking workers that
// run tool calls so the protocol thread always stays free to answer.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "line_reader.hpp"
#include "pellucora/core/progress.hpp"
#include "protocol.hpp"

namespace pellucora_cli::mcp {

/// Least time between two progress notifications of one call.
inline constexpr std::chrono::milliseconds kProgressInterval{250};

/// How long a call that asked for progress may stay silent, running or
/// waiting for a worker, before the server says it is still at work: well
/// under the time-outs apps give a request (60 s) that progress starts again.
inline constexpr std::chrono::milliseconds kHeartbeatInterval{5000};
/// The time a step of work that cannot count itself is taken to need: its
/// heartbeats close half of the way to the step's end in this time, a third
/// of the rest in as long again, and so on, never reaching it.
inline constexpr std::chrono::seconds kHeartbeatEstimate{60};

/// Runs one tool call: the tool's name, its arguments object, the open-editor
/// flag, the call's own cancel flag, which the server sets when it stops, and
/// where its progress goes.
using CallFn = std::function<CallOutcome(const std::string& name, const nlohmann::json& arguments, bool open_editor,
                                         const pellucora_core::CancelFlag& cancel, const CallProgress& progress)>;

/// Threads for blocking work. A job starts at once on an idle worker, or on a
/// new one while fewer than `max_workers` exist; beyond that it waits its turn.
/// Shutting down runs every job handed in, the waiting ones included, and
/// waits for them all: each job answers a request, and a job that should not
/// do its work any more finds that out itself (its cancel flag).
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_workers = 64);
  ~BlockingPool();  ///< calls shutdown()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::function<void()> job);
  /// Runs the jobs still waiting and waits for every job to end.
  void shutdown();

 private:
  void work();

  std::size_t max_workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> started_;  ///< handed to a thread, not yet picked up
  std::deque<std::function<void()>> waiting_;  ///< beyond the limit
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

struct ServeOptions {
  bool open_editor = false;
  int in_fd = 0;
  int out_fd = 1;
  CallFn call;
  Session::ToolListFn tools = nullptr;
  /// Reports why the server failed (to the log and standard error in the program).
  std::function<void(std::string_view message)> report_failure;
  std::size_t max_workers = 64;
  /// Bytes of read lines that may wait for the protocol loop (see LineReader).
  std::size_t max_queued_bytes = kMaxQueuedBytes;
  /// Readable when the server is asked to stop (a signal): it then ends as at
  /// the end of its input. -1: no such request.
  int stop_fd = -1;
  /// How long a call may stay silent before a heartbeat (see kHeartbeatInterval).
  std::chrono::milliseconds heartbeat = kHeartbeatInterval;
  /// Once the running calls are cancelled (a stop, the peer gone), how long
  /// they may take to end before `overdue` runs. An app that quits sends
  /// SIGKILL two seconds after SIGTERM; the server must be gone, and have
  /// taken away what its calls made, before that.
  std::chrono::milliseconds stop_grace{700};
  /// Runs on a watching thread when calls still work `stop_grace` after they
  /// were cancelled (work that cannot be interrupted): the program removes
  /// what they made and ends. None: the server waits for them.
  std::function<void()> overdue;
};

/// Serves the protocol until the input ends or a stop is asked for, then waits
/// for the running calls and answers them. After a stop, or once the peer has
/// closed the output, those calls are cancelled first (their tools are killed
/// and their temporary files removed). The exit status is 0 after a complete
/// initialization or a stop, 1 when it failed or the service broke down.
int serve_mcp(const ServeOptions& options);

/// Writes "mcp: {message}" to the log file as a problem and
/// "pellucora-cli mcp: {message}" to standard error.
void report_mcp_failure(std::string_view message);

}  // namespace pellucora_cli::mcp
