/*
 * Runs a batch of indexed file jobs on worker threads and passes their events to the calling
 * thread. Workers claim indices from a shared atomic counter and run each job. They send Started,
 * Progress and Done events through a channel. Only the calling thread calls on_event and on_tick
 * and fills the result slots. worker_count picks how many workers to start from the tool, a
 * requested job count, the processor count and the number of files.
 */
#include "pellucora/engine/batch_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "pellucora/core/naming.hpp"

namespace pellucora_engine {

using pellucora_core::Tool;

namespace {

// Many senders, one receiver; a send never waits.
class Channel {
 public:
  // `senders` must equal the number of threads that will later call sender_done, or receive never
  // reports closed.
  explicit Channel(std::size_t senders) : senders_(senders) {}
  void send(PoolEvent e) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(e));
    cv_.notify_one();
  }
  void sender_done() {
    std::lock_guard lock(mutex_);
    --senders_;
    cv_.notify_one();
  }
  /// An event, none after the timeout; `closed` once every sender is done and nothing is left.
  std::optional<PoolEvent> receive(std::chrono::milliseconds timeout, bool& closed) {
    std::unique_lock lock(mutex_);
    // Wakes on an event or when the last sender leaves; queued events are still handed out first,
    // so closing waits until the queue is drained.
    cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || senders_ == 0; });
    if (!queue_.empty()) {
      PoolEvent e = std::move(queue_.front());
      queue_.pop_front();
      return e;
    }
    closed = senders_ == 0;
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<PoolEvent> queue_;
  std::size_t senders_;
};

}  // namespace

// Example: p 8 with Ghostscript gives 4; jobs 20 raises it to min(20, 16) = 16; 3 files then cut
// it to 3. LibreOffice ignores jobs and stays at 1.
std::size_t worker_count(std::optional<Tool> tool, std::optional<std::uint64_t> jobs, std::size_t p,
                         std::size_t files) {
  if (p == 0) p = 2;
  std::size_t n = 0;
  if (tool == Tool::FFmpeg) {
    n = 2;
  } else if (tool == Tool::Ghostscript) {
    n = std::min<std::size_t>(p, 4);
  } else if (tool == Tool::LibreOffice) {
    n = 1;
  } else {
    n = std::min<std::size_t>(p, 6);
  }
  if (jobs && tool != Tool::LibreOffice) {
    n = static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(*jobs, 2 * p)));
  }
  return std::min(n, std::max<std::size_t>(files, 1));
}

std::vector<std::optional<FileOutcome>> run_pool(
    std::size_t count, const PoolOptions& options, const pellucora_core::CancelFlag& cancel,
    const std::function<FileOutcome(std::size_t index, const pellucora_core::ProgressFn& progress)>& job,
    const std::function<void(const PoolEvent& event)>& on_event, const std::function<void()>& on_tick) {
  Channel channel(options.workers);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  // A file no worker started, after a cancel or a fail-fast stop, keeps an empty slot.
  std::vector<std::optional<FileOutcome>> slots(count);
  // Jobs are handed out in index order, so results take their names in it too.
  pellucora_core::NameTurns turns(count);

  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < options.workers; ++w) {
    threads.emplace_back([&] {
      while (!stop.load() && !cancel.is_set()) {
        // Each index goes to exactly one worker; a worker that draws one past count stops.
        const std::size_t index = next.fetch_add(1);
        if (index >= count) break;
        channel.send(PoolEvent{PoolEvent::Kind::Started, index, std::nullopt, std::nullopt});
        pellucora_core::ProgressFn progress = [&channel, index](std::optional<float> f) {
          channel.send(PoolEvent{PoolEvent::Kind::Progress, index, f, std::nullopt});
        };
        FileOutcome outcome = [&] {
          const pellucora_core::NameTurns::Turn turn(turns, index);
          // An exception ends this file's job only, never the batch.
          return guarded_file_job([&] { return job(index, progress); });
        }();
        // Stop here too, so no file starts between this failure and the waiting thread seeing it.
        if (!outcome && options.fail_fast) stop.store(true);
        channel.send(PoolEvent{PoolEvent::Kind::Done, index, std::nullopt, std::move(outcome)});
      }
      // Each worker calls this once, whether it ran out of indices, was stopped or was cancelled.
      channel.sender_done();
    });
  }
  for (;;) {
    bool closed = false;
    auto event = channel.receive(options.tick, closed);
    if (!event && closed) break;
    if (event) {
      on_event(*event);
      if (event->kind == PoolEvent::Kind::Done) {
        if (!*event->outcome && options.fail_fast) stop.store(true);
        slots[event->index] = std::move(*event->outcome);
      }
    }
    // Runs after each event and after each timeout, so at least once per tick while the workers
    // are silent.
    on_tick();
  }
  for (auto& t : threads) t.join();
  return slots;
}

}  // namespace pellucora_engine
