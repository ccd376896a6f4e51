#pragma once
/// The engine's cleanup list and the hard stop.
#include "pellucora/core/cleanup.hpp"
#include "pellucora/core/naming.hpp"

namespace pellucora_engine {

using pellucora_core::prepare_removal_in_signal;
using pellucora_core::register_made_folder;
using pellucora_core::register_output_folder;
using pellucora_core::remove_leftovers_in_signal;

/// One run's list of paths to remove when it ends; each is also registered
/// process-wide while it is listed.
using CleanupList = pellucora_core::TempPaths;

/// For a second stop request: kills every tool's process group first, so none
/// writes on, then removes every registered path and this process's temporary
/// names in the output folders.
void stop_at_once();

}  // namespace pellucora_engine
