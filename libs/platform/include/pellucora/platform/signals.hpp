#pragma once
/// The signals that ask a command to stop (Ctrl+C, a terminal that closes, a
/// service manager's stop), handled on a thread of their own rather than in a
/// signal handler, so the handling code may lock, allocate and write.
#include <functional>

namespace pellucora_platform {

/// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every
/// thread it starts afterwards, and starts (once per process) the thread that
/// waits for them and calls `handler` with each one as it arrives. A later call
/// replaces the handler. False when that thread cannot be started; the signals
/// are then unblocked again and keep their default effect.
bool watch_stop_signals(std::function<void(int signal)> handler);

/// For a run that starts no program and no thread of its own: catches SIGINT,
/// SIGTERM and SIGHUP with a plain signal handler instead of a thread, so the
/// process stays single-threaded (the C++ library then counts shared owners
/// without atomic operations, which a PDF run does millions of times).
/// `handler` runs in signal context: it may only use async-signal-safe calls
/// and atomics. The stop signals are kept from it while it runs. False when
/// the handler could not be installed.
bool catch_stop_signals(void (*handler)(int signal));

}  // namespace pellucora_platform
