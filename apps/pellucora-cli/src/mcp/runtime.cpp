#include "runtime.hpp"

#include "call_support.hpp"
#include "line_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "pellucora/platform/io.hpp"

namespace pellucora_cli::mcp {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

/// Writes whole lines to the protocol stream; one line at a time.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  /// Writes `line` and a newline; false with the system's error text when it cannot.
  bool write(const std::string& line, std::string* error = nullptr) {
    std::lock_guard lock(mutex_);
    if (auto ec = pellucora_platform::write_all(fd_, line + "\n")) {
      if (error) *error = errno_text(ec.value());
      return false;
    }
    return true;
  }

 private:
  int fd_;
  std::mutex mutex_;
};

// The progress of one call as `notifications/progress` under its token: only
// values above the last one sent, at most one every `kProgressInterval` (the
// last step, the whole done, always goes), none once the call is given up.
//
// A call may go silent for long: waiting for a worker, or inside work that
// cannot count itself (a codec with no progress hook, LibreOffice). An app
// that started its time-out again on every notification would then give it up,
// so `beat` sends one of its own after `heartbeat` of silence. It rises from
// the last value the work reached toward the end of the current step (the
// next whole input, never the total), by the time since: the work is taken to
// need `kHeartbeatEstimate` for the step, and the heartbeat closes the gap
// ever more slowly, so that it never claims the step done.
class ProgressNotes {
 public:
  ProgressNotes(LineWriter& writer, ojson token, pellucora_core::CancelFlag cancel)
      : writer_(writer), token_(std::move(token)), cancel_(std::move(cancel)) {}

  void operator()(double progress, double total) {
    if (cancel_.is_set()) return;
    std::lock_guard lock(mutex_);
    if (closed_) return;
    total_ = total;
    if (!(progress > last_)) return;
    const auto now = std::chrono::steady_clock::now();
    if (sent_ && progress < total && now - sent_at_ < kProgressInterval) return;
    base_ = progress;
    base_at_ = now;
    send(progress, now);
  }

  /// A heartbeat when nothing was sent for `heartbeat`.
  void beat(std::chrono::steady_clock::time_point now, std::chrono::milliseconds heartbeat) {
    if (cancel_.is_set()) return;
    std::lock_guard lock(mutex_);
    if (closed_ || now - (sent_ ? sent_at_ : base_at_) < heartbeat) return;
    const double from = std::max(base_, 0.0);
    double end = std::floor(from) + 1;
    if (total_) end = std::min(end, *total_);
    const double waited = std::chrono::duration<double>(now - base_at_).count();
    const double estimate = std::chrono::duration<double>(kHeartbeatEstimate).count();
    const double value = from + (end - from) * waited / (waited + estimate);
    if (!(value > last_) || !(value < end)) return;
    send(value, now);
  }

  /// No more notifications: the answer goes next, and nothing may follow it.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  void send(double progress, std::chrono::steady_clock::time_point now) {
    last_ = progress;
    sent_ = true;
    sent_at_ = now;
    writer_.write(progress_line(token_, progress, total_));
  }

  LineWriter& writer_;
  ojson token_;
  pellucora_core::CancelFlag cancel_;
  std::mutex mutex_;
  bool closed_ = false;
  double last_ = -1;
  std::optional<double> total_;  ///< as the work last said
  bool sent_ = false;
  std::chrono::steady_clock::time_point sent_at_;
  double base_ = 0;  ///< where the work itself last moved to
  std::chrono::steady_clock::time_point base_at_ = std::chrono::steady_clock::now();
};

/// The cancel flags of the calls that run or wait now, by request id, with
/// their progress notes when the app asked for progress.
class LiveCalls {
 public:
  pellucora_core::CancelFlag add(std::string id, std::shared_ptr<ProgressNotes>* notes = nullptr,
                                 LineWriter* writer = nullptr, const std::optional<ojson>& token = std::nullopt) {
    std::lock_guard lock(mutex_);
    pellucora_core::CancelFlag flag;
    if (stopping_) flag.set();  // a call that starts after the stop ends at once
    std::shared_ptr<ProgressNotes> made;
    if (notes && writer && token) made = *notes = std::make_shared<ProgressNotes>(*writer, *token, flag);
    calls_.push_back({std::move(id), flag, false, std::move(made)});
    return flag;
  }
  /// Forgets the call; true when the app gave it up.
  bool remove(const pellucora_core::CancelFlag& flag) {
    std::lock_guard lock(mutex_);
    bool given_up = false;
    std::erase_if(calls_, [&](const Call& c) {
      if (!c.flag.same_as(flag)) return false;
      given_up = c.given_up;
      return true;
    });
    return given_up;
  }
  /// The app gave up the call with this id: it stops as after Ctrl+C.
  void give_up(const std::string& id) {
    std::lock_guard lock(mutex_);
    for (auto& c : calls_) {
      if (c.id != id) continue;
      c.given_up = true;
      c.flag.set();
    }
  }
  void cancel_all() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& c : calls_) c.flag.set();
  }
  /// The progress notes of every call now running or waiting.
  std::vector<std::shared_ptr<ProgressNotes>> notes() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<ProgressNotes>> all;
    for (const auto& c : calls_)
      if (c.notes) all.push_back(c.notes);
    return all;
  }

 private:
  struct Call {
    std::string id;
    pellucora_core::CancelFlag flag;
    bool given_up;
    std::shared_ptr<ProgressNotes> notes;
  };
  std::mutex mutex_;
  std::vector<Call> calls_;
  bool stopping_ = false;
};

// Sends the heartbeats of the live calls until it is destroyed.
class Heartbeat {
 public:
  Heartbeat(LiveCalls& live, std::chrono::milliseconds interval)
      : live_(live), interval_(std::max(interval, std::chrono::milliseconds{1})), thread_([this] { run(); }) {}
  ~Heartbeat() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

 private:
  void run() {
    // Looked at several times an interval, so no call is silent much longer than it.
    const auto tick = std::max(interval_ / 5, std::chrono::milliseconds{1});
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, tick, [this] { return done_; })) {
      lock.unlock();
      const auto now = std::chrono::steady_clock::now();
      for (const auto& notes : live_.notes()) notes->beat(now, interval_);
      lock.lock();
    }
  }

  LiveCalls& live_;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// A request id as text, to match a cancel with its call.
std::string id_key(const ojson& id) { return id.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// What a given-up call made in spite of the cancel (it may have ended just
// before it came): the app never hears of it, so it is not left behind.
void remove_unreported(const CallOutcome& outcome) {
  if (!outcome || !outcome->is_object()) return;
  auto outputs = outcome->find("outputs");
  if (outputs == outcome->end() || !outputs->is_array()) return;
  for (const auto& item : *outputs) {
    if (!item.is_string()) continue;
    const std::filesystem::path made = item.get<std::string>();
    std::error_code ec;
    if (!made.is_absolute()) continue;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(made, ec))) std::filesystem::remove_all(made, ec);
    else std::filesystem::remove(made, ec);
  }
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_workers) : max_workers_(max_workers == 0 ? 1 : max_workers) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  // A job that finds a free thread counts as started at once, so the end of
  // the service never drops it; only jobs beyond the limit wait their turn.
  if (idle_ > started_.size()) {
    started_.push_back(std::move(job));
    wake_.notify_one();
  } else if (workers_.size() < max_workers_) {
    started_.push_back(std::move(job));
    workers_.emplace_back([this] { work(); });
  } else {
    waiting_.push_back(std::move(job));
  }
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (started_.empty() && waiting_.empty()) {
      if (stopping_) return;
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !started_.empty() || !waiting_.empty(); });
      --idle_;
      continue;
    }
    std::function<void()> job;
    if (!started_.empty()) {
      job = std::move(started_.front());
      started_.pop_front();
    } else {
      job = std::move(waiting_.front());
      waiting_.pop_front();
    }
    lock.unlock();
    job();
    lock.lock();
  }
}

void BlockingPool::shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    workers.swap(workers_);
  }
  wake_.notify_all();
  for (auto& t : workers) t.join();
}

int serve_mcp(const ServeOptions& options) {
  auto report = [&](std::string_view message) {
    if (options.report_failure) options.report_failure(message);
  };
  LineWriter writer(options.out_fd);
  LiveCalls live;  // outlives the pool, whose jobs use it
  Heartbeat heartbeat(live, options.heartbeat);
  std::unique_ptr<BlockingPool> pool;
  std::unique_ptr<LineReader> reader;
  try {
    pool = std::make_unique<BlockingPool>(options.max_workers);
    reader = std::make_unique<LineReader>(options.in_fd, options.max_queued_bytes, options.stop_fd);
  } catch (const std::system_error& e) {
    report(fmt::format("cannot start: {}", e.code().message()));
    return 1;
  }

  Session session(options.open_editor, options.tools);
  std::atomic<std::uint64_t> task_number{0};
  // At a stop, running calls are cancelled first, so the wait for them is
  // short and no tool of theirs outlives the server. At the end of the input
  // they still run to their end and are answered (a script may pipe its
  // requests in and read the answers), unless the peer is gone (a client that
  // closes the connection closes both pipes, and nobody would read the answer)
  // or a stop comes while they run: an app that gives up on a call closes
  // standard input first and sends SIGTERM a moment later, then SIGKILL,
  // which would leave the call's files half made.
  auto finish_calls = [&](bool cancel) {
    if (cancel) live.cancel_all();
    std::atomic<bool> done{false};
    std::thread watch([&, cancel] {
      std::optional<std::chrono::steady_clock::time_point> cancelled_at;
      if (cancel) cancelled_at = std::chrono::steady_clock::now();
      while (!done) {
        if (cancelled_at) {
          // Calls that do not hear the cancel in time are not waited for.
          if (!options.overdue) return;
          if (std::chrono::steady_clock::now() - *cancelled_at >= options.stop_grace) {
            options.overdue();
            return;
          }
          pollfd none{-1, 0, 0};
          (void)::poll(&none, 1, 10);
          continue;
        }
        pollfd p[2] = {{options.out_fd, 0, 0}, {options.stop_fd, POLLIN, 0}};
        if (::poll(p, options.stop_fd >= 0 ? 2 : 1, 50) <= 0) continue;
        // The stop pipe is never read, so once asked, it stays readable.
        if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) || (options.stop_fd >= 0 && p[1].revents)) {
          live.cancel_all();
          cancelled_at = std::chrono::steady_clock::now();
        }
      }
    });
    pool->shutdown();
    done = true;
    watch.join();
  };
  bool stopped = false;
  try {
    for (;;) {
      InputEvent ev = reader->next();
      if (ev.kind == InputEvent::Kind::Stop) {
        stopped = true;
        break;
      }
      if (ev.kind == InputEvent::Kind::End) {
        if (!session.initialized()) {
          report("handshake failed: connection closed: initialize request");
          return 1;
        }
        break;
      }
      Session::Step step;
      if (ev.kind == InputEvent::Kind::TooLong) {
        step.lines.push_back(error_line(nullptr, kParseError, "Parse error"));
      } else {
        step = session.on_line(ev.line);
      }
      for (const auto& line : step.lines) {
        std::string error;
        if (!writer.write(line, &error) && !session.initialized()) {
          report(fmt::format("handshake failed: cannot write an answer: {}", error));
          return 1;
        }
      }
      if (step.failure) {
        report(fmt::format("handshake failed: {}", *step.failure));
        return 1;
      }
      if (step.cancel) live.give_up(id_key(*step.cancel));
      if (step.call) {
        const std::uint64_t number = ++task_number;
        // Registered before it waits for a worker, so a cancel finds it and
        // the heartbeat keeps the app waiting for it.
        std::shared_ptr<ProgressNotes> notes;
        const pellucora_core::CancelFlag cancel =
            live.add(id_key(step.call->id), &notes, &writer, step.call->progress_token);
        pool->submit([&writer, &options, &live, call = std::move(*step.call), number, cancel, notes] {
          // A call still waiting for a worker when the server stopped is
          // answered without being run; one the app gave up is not answered.
          if (cancel.is_set()) {
            if (notes) notes->close();
            if (!live.remove(cancel))
              writer.write(answer_line(call.id, tool_result_lost("the server stopped before this call started")));
            return;
          }
          std::optional<CallOutcome> outcome;
          try {
            CallProgress progress;
            if (notes) progress = [notes](double done, double total) { (*notes)(done, total); };
            if (options.call) outcome = options.call(call.name, call.arguments, options.open_editor, cancel, progress);
          } catch (...) {
            outcome.reset();
          }
          if (notes) notes->close();
          if (live.remove(cancel)) {
            // A given-up call is not answered: what it made goes, then the folders it made for it.
            if (outcome) remove_unreported(*outcome);
            settle_call_folders(cancel, true);
            return;
          }
          settle_call_folders(cancel, false);
          ojson result = outcome ? tool_result(*outcome)
                                 : tool_result_lost(fmt::format("task {} was cancelled", number));
          // The peer may be gone by now; nothing more can be done about it.
          writer.write(answer_line(call.id, result));
        });
      }
    }
  } catch (const std::exception& e) {
    finish_calls(true);
    report(fmt::format("stopped: {}", e.what()));
    return 1;
  }
  finish_calls(stopped);
  return 0;
}

}  // namespace pellucora_cli::mcp
