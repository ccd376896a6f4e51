#include "pellucora/platform/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <thread>

namespace pellucora_platform {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

struct Watcher {
  std::mutex mutex;
  std::function<void(int)> handler;
  bool started = false;
};

// Never destroyed: the thread may still wait while the process exits.
Watcher& watcher() {
  static Watcher* w = new Watcher;
  return *w;
}

[[noreturn]] void watch() {
  const sigset_t set = stop_signals();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    std::function<void(int)> handler;
    {
      std::lock_guard lock(watcher().mutex);
      handler = watcher().handler;
    }
    if (handler) handler(sig);
  }
}

}  // namespace

bool watch_stop_signals(std::function<void(int signal)> handler) {
  auto& w = watcher();
  std::lock_guard lock(w.mutex);
  w.handler = std::move(handler);
  const sigset_t set = stop_signals();
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  if (w.started) return true;
  try {
    std::thread(watch).detach();
    w.started = true;
    return true;
  } catch (...) {
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return false;
  }
}

bool catch_stop_signals(void (*handler)(int signal)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_mask = stop_signals();
  // Reads and writes interrupted by the first signal go on; the run notices the
  // stop at its next check.
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (::sigaction(sig, &action, nullptr) != 0) return false;
  }
  return true;
}

}  // namespace pellucora_platform
