#include "pellucora/engine/file_job.hpp"

#include <system_error>
#include <vector>

#include "pellucora/containers/archive.hpp"
#include "pellucora/core/kinds.hpp"
#include "pellucora/core/naming.hpp"
#include "pellucora/engine/dispatch.hpp"
#include "pellucora/engine/planner.hpp"
#include "pellucora/platform/run_stop.hpp"

namespace pellucora_engine {
namespace fs = std::filesystem;

FileFailure file_failure_from_edit(const pellucora_ops::EditError& error) {
  using Kind = pellucora_ops::EditError::Kind;
  FailReason reason = FailReason::Failed;
  switch (error.kind) {
    case Kind::BadInput:
    case Kind::BadParameter: reason = FailReason::Unsupported; break;
    case Kind::ToolMissing: reason = FailReason::MissingConverter; break;
    case Kind::Failed: reason = FailReason::Failed; break;
    case Kind::Cancelled: reason = FailReason::NotStarted; break;
  }
  return file_failure(reason, pellucora_ops::edit_error_text(error));
}

namespace {

FileOutcome run_edit_job(const FileJob& job, std::span<const fs::path> inputs, const fs::path& folder,
                         const pellucora_tools::ToolPaths& tools, const pellucora_core::CancelFlag& cancel,
                         const pellucora_core::ProgressFn& progress) {
  if (!job.edit) return std::unexpected(file_failure(FailReason::Failed, "no edit was given"));
  const pellucora_ops::EditRead& edit = *job.edit;
  if (!edit) return std::unexpected(file_failure(FailReason::Unsupported, edit.error()));
  const pellucora_ops::EditEnv env{tools, job.fonts, job.edit_name};
  auto made = pellucora_ops::run_edit(*edit, inputs, folder, env, cancel, progress);
  if (!made) return std::unexpected(file_failure_from_edit(made.error()));
  if (made->empty()) return std::unexpected(file_failure(FailReason::Failed, "the edit made no file"));
  return made->front();
}

FileOutcome run_extract_job(const fs::path& input, const fs::path& folder, const pellucora_core::CancelFlag& cancel) {
  // On purpose by the extension, with its own message; the MCP `extract` tool lets the contents decide.
  if (pellucora_core::file_kind(input) != pellucora_core::FileKind::Archive) {
    return std::unexpected(file_failure(FailReason::Unsupported, "not an archive Pellucora unpacks"));
  }
  auto made = pellucora_containers::extract_archive(input, folder, {}, cancel);
  if (made) return *made;
  // A cancelled unpacking is reported as every other cancelled run is.
  if (made.error().code == std::errc::operation_canceled) {
    return std::unexpected(file_failure(FailReason::NotStarted, "cancelled"));
  }
  return std::unexpected(file_failure(FailReason::Failed, made.error().message));
}

FileOutcome run_unguarded(const FileJob& job, std::span<const fs::path> inputs, const fs::path& folder,
                          const pellucora_tools::ToolPaths& tools, const pellucora_core::CancelFlag& cancel,
                          const pellucora_core::ProgressFn& progress) {
  if (inputs.empty()) return std::unexpected(file_failure(FailReason::Failed, "no file was given"));
  const fs::path& input = inputs.front();
  switch (job.kind) {
    case FileJob::Kind::Convert: {
      auto plan = plan_conversion(input, job.to, tools);
      if (!plan) return std::unexpected(plan.error());
      return run_action_on_file(**plan, input, folder, tools, cancel, progress);
    }
    case FileJob::Kind::RunAction:
      if (!job.action) return std::unexpected(file_failure(FailReason::Failed, "no operation was given"));
      return run_action_on_file(*job.action, input, folder, tools, cancel, progress);
    case FileJob::Kind::Edit: return run_edit_job(job, inputs, folder, tools, cancel, progress);
    case FileJob::Kind::Extract: return run_extract_job(input, folder, cancel);
  }
  return std::unexpected(file_failure(FailReason::Failed, "unknown job"));
}

}  // namespace

FileOutcome run_file_job(const FileJob& job, std::span<const fs::path> inputs, const fs::path& folder,
                         const pellucora_tools::ToolPaths& tools, const pellucora_core::CancelFlag& cancel,
                         const pellucora_core::ProgressFn& progress) {
  // Every built-in loop below hears the cancel through the thread's stop request.
  const pellucora_platform::RunStopScope stop(cancel.atom());
  FileOutcome outcome = guarded_file_job([&] { return run_unguarded(job, inputs, folder, tools, cancel, progress); });
  if (!cancel.is_set()) return outcome;
  // A stop that came during the work ends it as cancelled, whatever the work
  // made of it: a result saved as it came is taken away again (with what it
  // holds, for a folder of parts), and a failure it caused is the cancel.
  if (outcome) {
    pellucora_core::TempPaths made;
    made.push(*outcome);
  }
  return std::unexpected(file_failure(FailReason::NotStarted, "cancelled"));
}

}  // namespace pellucora_engine
