#pragma once
/// Ctrl+C for file commands: the first stops the run (the running tools are
/// killed by their cancel checks), the second ends the process at once with 130
/// after killing the tools' process groups and removing the run's temporaries.
#include "pellucora/core/progress.hpp"

namespace pellucora_cli {

/// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every
/// thread it starts later) and starts, once per process, the thread that waits
/// for them. Later calls only point it at the new flag.
void install_interrupt_handler(const pellucora_core::CancelFlag& cancel);

/// The same two steps for a run that starts no program and works on the calling
/// thread, without a thread of its own: a plain signal handler sets the flag and
/// says so, and at the second signal removes this process's temporaries from
/// the registered output folders (and the made folders left empty) and ends
/// the process with 130. Register those folders first.
void catch_interrupts_in_handler(const pellucora_core::CancelFlag& cancel);

}  // namespace pellucora_cli
