#include "interrupt.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "console.hpp"
#include "pellucora/engine/cleanup.hpp"
#include "pellucora/platform/process.hpp"

namespace pellucora_cli {
namespace {

std::mutex g_mutex;
pellucora_core::CancelFlag* g_flag = nullptr;  // the current run's flag
bool g_installed = false;

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

[[noreturn]] void watcher() {
  const sigset_t set = interrupt_signals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::unique_lock lock(g_mutex);
    if (g_flag && !g_flag->is_set()) {
      g_flag->set();
      lock.unlock();
      write_stderr("\nstopping... (Ctrl+C again to quit at once)\n");
      continue;
    }
    // Second signal (or no run): leave nothing running and nothing half-made.
    pellucora_platform::kill_child_process_groups();
    pellucora_engine::remove_registered_paths();
    pellucora_engine::remove_temporaries_in_output_folders();
    ::_exit(130);
  }
}

}  // namespace

void install_interrupt_handler(const pellucora_core::CancelFlag& cancel) {
  std::lock_guard lock(g_mutex);
  delete g_flag;
  g_flag = new pellucora_core::CancelFlag(cancel);
  const sigset_t set = interrupt_signals();
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  if (g_installed) return;
  try {
    std::thread(watcher).detach();
    g_installed = true;
  } catch (...) {
    // Without the thread the command simply has no Ctrl+C handling of its own.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

}  // namespace pellucora_cli
