/*
 * Ends work at once: kills child process groups, then deletes registered paths and output-folder
 * temporaries.
 */
#include "pellucora/engine/cleanup.hpp"

#include "pellucora/platform/process.hpp"

namespace pellucora_engine {

void stop_at_once() {
  pellucora_platform::kill_child_process_groups();
  pellucora_core::remove_registered_paths();
  pellucora_core::remove_temporaries_in_output_folders();
}

}  // namespace pellucora_engine
