/*
 * Keeps, per thread, the stop flag of the innermost open scope; each scope sets it and its end
 * restores the one before, so scopes nest.
 */
#include "pellucora/platform/run_stop.hpp"

namespace pellucora_platform {
namespace {
thread_local const std::atomic<bool>* t_stop = nullptr;
}  // namespace

RunStopScope::RunStopScope(const std::atomic<bool>* flag) noexcept : previous_(t_stop) { t_stop = flag; }

RunStopScope::~RunStopScope() { t_stop = previous_; }

// False when this thread has no scope open.
bool stop_requested() noexcept { return t_stop && t_stop->load(std::memory_order_relaxed); }

const std::atomic<bool>* current_run_stop() noexcept { return t_stop; }

}  // namespace pellucora_platform
