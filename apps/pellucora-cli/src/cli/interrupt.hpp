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

}  // namespace pellucora_cli
