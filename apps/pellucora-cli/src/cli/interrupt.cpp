#include "interrupt.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>

#include "console.hpp"
#include "pellucora/engine/cleanup.hpp"
#include "pellucora/platform/signals.hpp"
#include "progress_output.hpp"

namespace pellucora_cli {
namespace {

std::mutex g_mutex;
pellucora_core::CancelFlag* g_flag = nullptr;  // the current run's flag

void on_stop_signal(int) {
  std::unique_lock lock(g_mutex);
  if (g_flag && !g_flag->is_set()) {
    g_flag->set();
    lock.unlock();
    erase_live_line(false);
    write_stderr("\nstopping... (Ctrl+C again to quit at once)\n");
    return;
  }
  // Second signal (or no run): leave nothing running, nothing half-made, and
  // no progress line on the screen.
  erase_live_line(true);
  pellucora_engine::stop_at_once();
  ::_exit(130);
}

// Signal context: atomics and system calls only.
void on_stop_signal_in_handler(int) {
  const int saved = errno;
  if (g_flag && !g_flag->is_set()) {
    g_flag->set();
    constexpr std::string_view kStopping = "\nstopping... (Ctrl+C again to quit at once)\n";
    for (std::size_t at = 0; at < kStopping.size();) {
      const ssize_t n = ::write(2, kStopping.data() + at, kStopping.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    errno = saved;
    return;
  }
  pellucora_engine::remove_leftovers_in_signal();
  ::_exit(130);
}

}  // namespace

void catch_interrupts_in_handler(const pellucora_core::CancelFlag& cancel) {
  {
    std::lock_guard lock(g_mutex);
    delete g_flag;
    g_flag = new pellucora_core::CancelFlag(cancel);
  }
  pellucora_engine::prepare_removal_in_signal();
  // Without the handler the signals keep their default effect.
  (void)pellucora_platform::catch_stop_signals(on_stop_signal_in_handler);
}

void install_interrupt_handler(const pellucora_core::CancelFlag& cancel) {
  {
    std::lock_guard lock(g_mutex);
    delete g_flag;
    g_flag = new pellucora_core::CancelFlag(cancel);
  }
  // Without the thread the command simply has no Ctrl+C handling of its own.
  (void)pellucora_platform::watch_stop_signals(on_stop_signal);
}

}  // namespace pellucora_cli
