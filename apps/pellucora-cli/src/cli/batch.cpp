/*
 * Plans and runs the file commands. plan_batch turns the parsed arguments into a JobPlan: its
 * kind, the action for `run`, or an edit request read once into plan.edit. run_batch expands the
 * inputs, makes the `-o` folder, and prepares the progress line, tools and Ctrl+C handling. It
 * then runs one job over the whole set, one job on this thread, or one job per file on the worker
 * pool. Results are gathered in input order, printed by print_results and turned into the exit
 * code by batch_exit_code. A CancelFlag is shared between the interrupt handler and every running
 * job.
 */
#include "batch.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>
#include <thread>

#include "app.hpp"
#include "console.hpp"
#include "edit_bridge.hpp"
#include "edit_options.hpp"
#include "expand.hpp"
#include "interrupt.hpp"
#include "pellucora/containers/archive.hpp"
#include "pellucora/containers/zip.hpp"
#include "pellucora/core/naming.hpp"
#include "pellucora/core/warnings.hpp"
#include "pellucora/engine/batch_pool.hpp"
#include "pellucora/engine/cleanup.hpp"
#include "pellucora/engine/dispatch.hpp"
#include "pellucora/engine/file_job.hpp"
#include "pellucora/engine/operations.hpp"
#include "pellucora/engine/planner.hpp"
#include "pellucora/ops/compress.hpp"
#include "pellucora/ops/run_edit.hpp"
#include "pellucora/platform/text.hpp"
#include "progress_output.hpp"

namespace pellucora_cli {
namespace fs = std::filesystem;
using pellucora_core::Tool;
using pellucora_engine::edit_starts_no_program;
using pellucora_engine::edit_tool;
using pellucora_engine::FileJob;
using pellucora_engine::FileOutcome;
using pellucora_engine::job_tool;
using pellucora_engine::OperationForm;
using pellucora_engine::plan_conversion;
using pellucora_engine::worker_count;

nlohmann::json compress_edit(const CliArgs& a) {
  // `half` is true exactly when apply_shared stored the `--half` mark of 1. Called with a default
  // CliArgs, this gives {"edit":"compress","strong":false,"half":false}.
  nlohmann::json r{{"edit", "compress"}, {"strong", a.strong}, {"half", a.max_side == 1}};
  if (a.target.kind == CompressTarget::Kind::Megabytes) r["target_mb"] = a.target.value;
  if (a.target.kind == CompressTarget::Kind::Percent) r["target_percent"] = a.target.value;
  // Only a real `--max-side`, which parse_pixels made at least 16, is sent as max_side.
  if (a.max_side >= 2) r["max_side"] = a.max_side;
  if (a.video_height != 0) r["video_height"] = a.video_height;
  return r;
}

namespace {

std::expected<nlohmann::json, CliError> read_params(const fs::path& path, const nlohmann::json& built) {
  // The file is read as a request for the same edit as the one built from the command line. A
  // failure is reported with the file's path.
  auto request = request_from_params_file(path, edit_request_id(built));
  if (!request) return std::unexpected(usage_path_error(path, request.error()));
  return *request;
}

std::string running_name(const fs::path& p) {
  // A path with no file name, such as "pics/", is shown whole.
  if (p.has_filename()) return pellucora_platform::lossy_utf8(p.filename().native());
  return pellucora_platform::lossy_utf8(p.native());
}

// A cancelled zip run is reported as every other cancelled run is.
FileFailure archive_failure(const pellucora_containers::ArchiveError& error) {
  // A cancelled zip is marked NotStarted, like the files the pool never started, so the counts and
  // the exit code treat it as interrupted, not failed.
  if (error.code == std::errc::operation_canceled) return file_failure(FailReason::NotStarted, "cancelled");
  return file_failure(FailReason::Failed, error.message);
}

// The engine's job for each file of the plan (zip runs once for all files).
FileJob file_job(const JobPlan& plan, std::string to, std::span<const pellucora_draw::FontFace> fonts) {
  // Zip leaves the job at its defaults, because run_batch zips through zip_paths. job.edit and
  // job.fonts point into plan and fonts, which run_batch keeps alive until every job has ended.
  FileJob job;
  switch (plan.kind) {
    case JobPlan::Kind::ConvertTo:
      job.kind = FileJob::Kind::Convert;
      job.to = std::move(to);
      break;
    case JobPlan::Kind::RunAction:
      job.kind = FileJob::Kind::RunAction;
      job.action = plan.action;
      break;
    case JobPlan::Kind::Compress:
    case JobPlan::Kind::Edit:
      job.kind = FileJob::Kind::Edit;
      job.edit = &plan.edit;
      job.fonts = fonts;
      job.edit_name = plan.edit_words;
      break;
    case JobPlan::Kind::Extract: job.kind = FileJob::Kind::Extract; break;
    case JobPlan::Kind::Zip: break;
  }
  return job;
}

std::optional<Tool> plan_tool(const JobPlan& plan, const std::vector<fs::path>& files, const std::string& to,
                              const pellucora_tools::ToolPaths& tools) {
  // The tool decides the number of workers. With no files there is nothing to choose.
  if (files.empty()) return std::nullopt;
  switch (plan.kind) {
    case JobPlan::Kind::ConvertTo: {
      // Only the first file is planned: one conversion target is taken to need one tool for the
      // whole run.
      auto p = plan_conversion(files.front(), to, tools);
      if (!p) return std::nullopt;
      return job_tool(**p, files.front(), tools);
    }
    case JobPlan::Kind::RunAction: return job_tool(*plan.action, files.front(), tools);
    case JobPlan::Kind::Compress: {
      bool pdf = false;
      for (const auto& f : files) {
        auto k = pellucora_core::file_kind(f);
        // Any video or audio file makes the run count as an FFmpeg run, even with PDFs beside it.
        // PDFs alone count as Ghostscript, and images alone count as no tool.
        if (k == pellucora_core::FileKind::Video || k == pellucora_core::FileKind::Audio) return Tool::FFmpeg;
        if (k == pellucora_core::FileKind::Pdf) pdf = true;
      }
      if (pdf) return Tool::Ghostscript;
      return std::nullopt;
    }
    case JobPlan::Kind::Edit: return edit_tool(plan.edit_id);
    default: return std::nullopt;
  }
}

// A folder no result can be made in fails every job, in whatever part of it
// met the folder first; a message that does not say so (and blames the input)
// is replaced by one that does, with the way out.
FileOutcome with_folder_cause(FileOutcome outcome, const fs::path& folder) {
  // Only real failures are looked at. If the folder is still writable and searchable, the first
  // error is kept.
  if (outcome || outcome.error().reason != FailReason::Failed) return outcome;
  if (::access(folder.c_str(), W_OK | X_OK) == 0) return outcome;
  // errno is read at once, before any other call can change it.
  const int err = errno;
  if (err != EACCES && err != EPERM && err != EROFS) return outcome;
  std::string& message = outcome.error().message;
  // A message that already says what could not be done keeps its words and gains only the way out.
  if (message.starts_with("cannot ")) {
    message += "; choose another folder with -o";
    return outcome;
  }
  const std::string where = folder == "." ? std::string("the current folder") : printed_name(folder.native());
  // For example: "cannot make results in the current folder: the disk is read-only; choose another
  // folder with -o".
  message = fmt::format("cannot make results in {}: {}; choose another folder with -o", where,
                        err == EROFS ? "the disk is read-only" : "no permission to write there");
  return outcome;
}

}  // namespace

// Builds the plan, or the first usage error. For Compress and Edit, the request is parsed into
// plan.edit at the end, once for the whole run.
std::expected<JobPlan, CliError> plan_batch(const CliArgs& a) {
  JobPlan plan;
  // Compress and Edit: the request, read once below.
  nlohmann::json request;
  switch (*a.command) {
    case Command::Convert: plan.kind = JobPlan::Kind::ConvertTo; break;
    case Command::Extract: plan.kind = JobPlan::Kind::Extract; break;
    case Command::Zip: plan.kind = JobPlan::Kind::Zip; break;
    case Command::Compress:
      plan.kind = JobPlan::Kind::Compress;
      request = compress_edit(a);
      break;
    case Command::Strip:
      plan.kind = JobPlan::Kind::Edit;
      request = nlohmann::json{{"edit", "strip_metadata"}};
      break;
    case Command::Merge:
    case Command::Pdf:
    case Command::Video:
    case Command::Audio:
    case Command::Image:
    case Command::Metadata: {
      plan.kind = JobPlan::Kind::Edit;
      // The request built while parsing. An empty object is used only when parsing built none.
      request = a.edit.value_or(nlohmann::json::object());
      // A `--params` file replaces the built request whole.
      if (a.params) {
        auto read = read_params(*a.params, request);
        if (!read) return std::unexpected(read.error());
        request = std::move(*read);
      }
      break;
    }
    case Command::Run: {
      const std::string id = a.operation.value_or("");
      const auto* action = pellucora_engine::find_action(id);
      // An unknown operation id is a usage error that points to `ops`.
      if (!action) return std::unexpected(usage_error(fmt::format("no operation `{}`; `pellucora-cli ops` lists them", id)));
      const auto form = pellucora_engine::operation_form(*action);
      switch (form.kind) {
        case OperationForm::Kind::Convert:
          plan.kind = JobPlan::Kind::RunAction;
          plan.action = action;
          break;
        case OperationForm::Kind::Compress:
          plan.kind = JobPlan::Kind::Compress;
          // `run` gives no compress options, so the defaults apply.
          request = compress_edit(CliArgs{});
          break;
        case OperationForm::Kind::Strip:
          plan.kind = JobPlan::Kind::Edit;
          request = nlohmann::json{{"edit", "strip_metadata"}};
          break;
        case OperationForm::Kind::Merge:
          plan.kind = JobPlan::Kind::Edit;
          request = nlohmann::json{{"edit", "pdf_merge"}, {"same_width", false}};
          break;
        case OperationForm::Kind::Zip: plan.kind = JobPlan::Kind::Zip; break;
        case OperationForm::Kind::Extract: plan.kind = JobPlan::Kind::Extract; break;
        case OperationForm::Kind::Edit: {
          std::string_view words = form.words;
          // The first word of the edit's command words is its help topic: "video trim" points to
          // `help video`.
          std::string_view first = words.substr(0, words.find(' '));
          return std::unexpected(usage_error(fmt::format(
              "`{}` takes parameters: pellucora-cli {} FILE ... (see `pellucora-cli help {}`)", id, words, first)));
        }
        case OperationForm::Kind::NoCommand:
          return std::unexpected(usage_error(fmt::format(
              "`{}` is an editor where you choose what to do; open it in the Pellucora app: pellucora edit {} FILE",
              id, action->editor() ? action->editor()->editor : std::string_view(id))));
        case OperationForm::Kind::NotForTerminal:
          return std::unexpected(
              usage_error(fmt::format("`{}` is for the wheel; a terminal does it with its own commands", id)));
      }
      break;
    }
    default: return std::unexpected(usage_error("not a file command"));
  }
  if (plan.kind == JobPlan::Kind::Compress || plan.kind == JobPlan::Kind::Edit) {
    // edit_request_id reads the request before read_edit takes it by move.
    plan.edit_id = edit_request_id(request);
    plan.edit_words = edit_command_words(plan.edit_id);
    plan.edit = pellucora_ops::read_edit(std::move(request));
  }
  return plan;
}

fs::path output_folder_for(const CliArgs& a, const fs::path& input) {
  // `-o` wins for every file. Otherwise each result goes to the folder beside its own input.
  if (a.out) return *a.out;
  return pellucora_core::folder_beside(input);
}

int batch_exit_code(const std::vector<FileResult>& results, bool cancelled) {
  // A Ctrl+C that came as the last job ended stopped nothing: every result is
  // printed and kept, so the run is done. One that stopped a file says so.
  const bool all_made =
      std::all_of(results.begin(), results.end(), [](const FileResult& r) { return r.outcome.has_value(); });
  // For example, Ctrl+C with 3 of 3 made ends normally, while 2 of 3 made, or nothing at all,
  // gives kExitInterrupted.
  if (cancelled && (!all_made || results.empty())) return kExitInterrupted;
  bool failed = false, all_missing = true;
  for (const auto& r : results) {
    if (r.outcome) continue;
    failed = true;
    // A file that was not started counts as a failure of another reason, so after `--fail-fast`
    // the code is kExitFailed.
    if (r.outcome.error().reason != FailReason::MissingConverter) all_missing = false;
  }
  if (!failed) return kExitOk;
  // kExitMissingConverter only when every failure lacked a converter. For example, 2 made and 1
  // missing a converter gives it.
  return all_missing ? kExitMissingConverter : kExitFailed;
}

namespace {

/// How a result ended, in the words of both the summary and the JSON: a file
/// whose run Ctrl+C ended was started, so it is stopped, not "not started".
enum class Ending : std::uint8_t { Made, Failed, Stopped, NotStarted };

Ending ending_of(const FileResult& r) {
  // A failure of any reason but NotStarted counts as Failed. A NotStarted one is Stopped if its
  // job had begun.
  if (r.outcome) return Ending::Made;
  if (r.outcome.error().reason != FailReason::NotStarted) return Ending::Failed;
  return r.started ? Ending::Stopped : Ending::NotStarted;
}

struct Endings {
  std::size_t made = 0, failed = 0, stopped = 0, not_started = 0;
};

Endings count_endings(const std::vector<FileResult>& results) {
  Endings n;
  for (const auto& r : results) {
    switch (ending_of(r)) {
      case Ending::Made: ++n.made; break;
      case Ending::Failed: ++n.failed; break;
      case Ending::Stopped: ++n.stopped; break;
      case Ending::NotStarted: ++n.not_started; break;
    }
  }
  return n;
}

}  // namespace

nlohmann::json batch_json(const CliArgs& a, const std::vector<FileResult>& results,
                          const std::vector<std::optional<std::pair<std::uint64_t, std::uint64_t>>>& over,
                          const std::vector<std::vector<std::string>>& warnings) {
  // over and warnings are indexed like results, and shorter vectors are tolerated by the bounds
  // tests. Counts of stopped and not-started files appear only when nonzero.
  nlohmann::json doc = nlohmann::json::object();
  doc["command"] = std::string(command_name(*a.command));
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    nlohmann::json item = nlohmann::json::object();
    item["input"] = pellucora_platform::lossy_utf8(r.input.native());
    if (r.outcome) {
      item["output"] = display_path(*r.outcome);
      if (i < over.size() && over[i]) {
        item["over_target"] = nlohmann::json{{"bytes", over[i]->first}, {"target_bytes", over[i]->second}};
      }
      if (i < warnings.size() && !warnings[i].empty()) item["warnings"] = warnings[i];
    } else {
      item["error"] = r.outcome.error().message;
      // A stopped file is reported as "stopped", whatever reason its failure carries.
      item["reason"] = ending_of(r) == Ending::Stopped ? std::string("stopped")
                                                       : std::string(fail_reason_text(r.outcome.error().reason));
    }
    list.push_back(std::move(item));
  }
  // Files --fail-fast or Ctrl+C kept from starting, and the ones Ctrl+C
  // stopped, did not fail: they count apart.
  const Endings n = count_endings(results);
  doc["failed"] = n.failed;
  doc["made"] = n.made;
  if (n.not_started > 0) doc["not_started"] = n.not_started;
  if (*a.command == Command::Run && a.operation) doc["operation"] = *a.operation;
  doc["results"] = std::move(list);
  if (n.stopped > 0) doc["stopped"] = n.stopped;
  if (a.to) doc["to"] = *a.to;
  return doc;
}

namespace {

void print_results(const CliArgs& a, const JobPlan& plan, const std::vector<FileResult>& results,
                   ProgressLine& line) {
  // The over-target sizes and the warnings are gathered before the progress line is cleared. Only
  // Compress and Edit runs have a size target.
  std::vector<std::optional<std::pair<std::uint64_t, std::uint64_t>>> over(results.size());
  std::vector<std::vector<std::string>> warnings(results.size());
  const bool check_target = plan.kind == JobPlan::Kind::Compress || plan.kind == JobPlan::Kind::Edit;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i].outcome) continue;
    if (check_target) over[i] = edit_over_target(plan.edit, results[i].input, *results[i].outcome);
    warnings[i] = pellucora_core::take_warnings(*results[i].outcome);
  }
  clear_progress_line(line);
  // Warnings go to stderr before the list of results goes to stdout.
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i].outcome) continue;
    const std::string shown = printed_path(*results[i].outcome);
    if (over[i]) {
      write_stderr(fmt::format("pellucora-cli: warning: {} is {}; the file was kept\n", shown,
                               pellucora_ops::over_target_text(over[i]->first, over[i]->second)));
    }
    for (const auto& w : warnings[i])
      write_stderr(fmt::format("pellucora-cli: warning: {}: {}\n", shown, printed_message(w)));
  }
  if (a.json) {
    print_json(batch_json(a, results, over, warnings));
  } else {
    std::string out;
    for (const auto& r : results) {
      // Only the results that were made are listed on stdout, one path per line.
      if (r.outcome) out += printed_path(*r.outcome) + "\n";
    }
    write_stdout(out);
  }
  const auto [made, failed, stopped, not_started] = count_endings(results);
  // A single file that was made gets no summary. For example, 2 made and 1 failed gives "Made 2
  // files; 1 could not be made.", printed as a failure.
  if (results.size() > 1 || failed + stopped + not_started > 0) {
    const char* plural = made == 1 ? "" : "s";
    std::string summary = fmt::format("Made {} file{}", made, plural);
    if (failed > 0) summary += fmt::format("; {} could not be made", failed);
    if (stopped > 0) summary += fmt::format("; {} stopped", stopped);
    if (not_started > 0) summary += fmt::format("; {} not started", not_started);
    if (failed + stopped + not_started > 0) failure_println(line, summary + ".");
    else progress_println(line, summary + ".");
  }
}

}  // namespace

// An existing folder gives an empty list, so nothing of it is removed later. An existing file of
// that name is refused.
std::expected<MadeFolders, CliError> make_output_folder(const fs::path& folder) {
  const std::string shown = pellucora_platform::lossy_utf8(folder.native());
  if (folder.empty()) return std::unexpected(usage_error("`-o` needs a folder name"));
  std::error_code ec;
  const auto status = fs::status(folder, ec);
  // status follows links, so a link to a folder counts as a folder.
  if (fs::exists(status)) {
    if (fs::is_directory(status)) return MadeFolders{};
    return std::unexpected(output_error(fmt::format("-o {}: that is a file, not a folder", shown)));
  }
  // The folders that do not exist yet, deepest first: the run removes those it
  // leaves empty.
  MadeFolders made;
  // The walk goes up from the folder and stops at the first part that exists. With only "out"
  // existing, "out/a/b" gives ["out/a/b", "out/a"].
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    // symlink_status sees a dangling link as existing. status then finds no folder behind it, and
    // the run stops with "is a file, not a folder".
    const auto s = fs::symlink_status(p, ec);
    if (fs::exists(s)) {
      if (!fs::is_directory(fs::status(p, ec))) {
        return std::unexpected(output_error(fmt::format("cannot make {}: {} is a file, not a folder", shown,
                                                        pellucora_platform::lossy_utf8(p.native()))));
      }
      break;
    }
    made.push_back(p);
    // The walk stops at the root, or at a path with no relative part.
    if (p == p.parent_path() || !p.has_relative_path()) break;
  }
  // The folders are registered only once all exist, so that a hard stop can remove them.
  fs::create_directories(folder, ec);
  // A second Ctrl+C ends the process before the run could remove them.
  if (!ec)
    for (const auto& p : made) pellucora_engine::register_made_folder(p);
  if (ec) {
    const int e = ec.value();
    std::string why = e == EACCES || e == EPERM ? "no permission to make folders there"
                      : e == EROFS              ? "the disk is read-only"
                      : e == ENOSPC             ? "the disk is full"
                      : e == ENAMETOOLONG       ? "the name is too long"
                                                : ec.message();
    // A partial failure removes whatever it made, deepest first.
    remove_if_empty(made);
    return std::unexpected(output_error(fmt::format("cannot make {}: {}", shown, why)));
  }
  return made;
}

// The folders are taken deepest first. The walk stops at the first one that is missing, holds
// something or cannot be removed, since the folders above it cannot then be empty.
void remove_if_empty(const MadeFolders& folders) {
  for (const auto& p : folders) {
    std::error_code ec;
    if (!fs::is_directory(p, ec) || !fs::is_empty(p, ec) || ec) return;
    if (!fs::remove(p, ec)) return;
  }
}

// One warning per distinct printed name, in the order first met.
void warn_repeated(const std::vector<fs::path>& repeated) {
  std::vector<std::string> warned;
  for (const auto& p : repeated) {
    std::string shown = pellucora_platform::lossy_utf8(p.native());
    if (std::find(warned.begin(), warned.end(), shown) != warned.end()) continue;
    write_stderr(fmt::format("pellucora-cli: warning: {}: {}\n", shown, pellucora_engine::kNamedMoreThanOnce));
    warned.push_back(std::move(shown));
  }
}

// Plans, expands the inputs, makes the output folder, sets up the progress line and Ctrl+C, runs
// the jobs, then prints the results. It returns the exit code, or a usage error met before any
// work.
std::expected<int, CliError> run_batch(const CliArgs& a) {
  // Plan: what the command does to each file.
  auto planned = plan_batch(a);
  if (!planned) return std::unexpected(planned.error());
  const JobPlan& plan = *planned;

  // Inputs: the files and folders named, expanded.
  const FolderMode mode =
      plan.kind == JobPlan::Kind::Zip ? FolderMode::Keep : (a.recursive ? FolderMode::Walk : FolderMode::Refuse);
  std::vector<fs::path> repeated;
  auto expanded = expand_files(a.files, mode, &repeated);
  if (!expanded) return std::unexpected(cli_error_from_input(expanded.error()));
  const std::vector<fs::path>& files = *expanded;
  // Each file is worked on once; one named again (to repeat it in a merge, or
  // by two names for one file) must not go missing without a word.
  warn_repeated(repeated);

  // Output folder: made before any work starts.
  MadeFolders made_folders;
  if (a.out) {
    auto made = make_output_folder(*a.out);
    if (!made) return std::unexpected(made.error());
    made_folders = std::move(*made);
    // Users of other converters name the output file with -o; say what happened.
    if (!made_folders.empty() && pellucora_core::file_kind(*a.out) != pellucora_core::FileKind::Other) {
      write_stderr(fmt::format(
          "pellucora-cli: warning: -o {}: made a folder of that name; -o takes a folder, and results are named "
          "after their inputs\n",
          pellucora_platform::lossy_utf8(a.out->native())));
    }
  }

  // Progress line.
  ProgressLine line;
  line.enabled = !a.quiet;
  // The live line is drawn only when stderr is a terminal.
  line.terminal = ::isatty(2) == 1;
  line.total = files.size();

  // Tools, the output folders whose leftovers a hard stop removes, and Ctrl+C.
  // PDF page edits start no program, so the programs are not even looked for.
  // One such job with nothing drawn live (the set of a merge, or a single file
  // without a terminal's ticking line) runs on this thread, and the process
  // stays single-threaded: qpdf's handles are then counted without atomics.
  const bool starts_programs = plan.kind != JobPlan::Kind::Edit || !edit_starts_no_program(plan.edit_id);
  // An edit that starts no program runs without looking for tools, so the tools stay empty.
  const pellucora_tools::ToolPaths tools = starts_programs ? load_tool_paths() : pellucora_tools::ToolPaths{};
  const bool whole_set = plan.kind == JobPlan::Kind::Zip ||
                         (plan.kind == JobPlan::Kind::Edit && edit_takes_all_inputs(plan.edit_id));
  // Only a run that starts no program stays on this thread. It also needs either the whole set, or
  // a single file with no live terminal line to draw.
  const bool on_this_thread =
      !starts_programs && (whole_set || (files.size() == 1 && !(line.enabled && line.terminal)));
  // Each file's folder is registered before any work starts, so a hard stop can clear its
  // leftovers.
  for (const auto& f : files) pellucora_engine::register_output_folder(output_folder_for(a, f));
  pellucora_core::CancelFlag cancel;
  // On this thread, the handler itself must notice Ctrl+C, since no other thread is left to watch
  // the flag.
  if (on_this_thread)
    catch_interrupts_in_handler(cancel);
  else
    install_interrupt_handler(cancel);

  std::vector<FileResult> results;
  // The fonts of text marks are found once for the run, and only for an edit that needs them.
  const std::vector<pellucora_draw::FontFace> fonts = pellucora_ops::edit_fonts(plan.edit_id);
  if (whole_set && !files.empty()) {
    // Whole set: one run takes all the files.
    const fs::path folder = output_folder_for(a, files.front());
    // A merge left with fewer than two different files fails Unsupported, without running. This
    // happens only when a repeated name shrank the set: "merge a.pdf a.pdf" reports that 1
    // different file was given.
    FileOutcome outcome =
        plan.kind == JobPlan::Kind::Edit && files.size() < 2 && !repeated.empty()
            ? FileOutcome(std::unexpected(
                  file_failure(FailReason::Unsupported,
                               fmt::format("{} needs two or more files; {} different file{} given", plan.edit_words,
                                           files.size(), files.size() == 1 ? " was" : "s were"))))
        : plan.kind == JobPlan::Kind::Zip
            ? with_folder_cause(pellucora_engine::guarded_file_job([&]() -> FileOutcome {
                                  auto made = pellucora_containers::zip_paths(files, folder, cancel);
                                  return made ? FileOutcome(*made) : std::unexpected(archive_failure(made.error()));
                                }),
                                folder)
            : with_folder_cause(
                  pellucora_engine::run_file_job(file_job(plan, {}, fonts), files, folder, tools, cancel, {}), folder);
    // The whole set is shown under its first file's name.
    const std::string first = printed_name(files.front().native());
    if (outcome) progress_println(line, fmt::format("{} -> {}", first, printed_path(*outcome)));
    else failure_println(line, fmt::format("{}: {}", first, printed_message(outcome.error().message)));
    results.push_back(FileResult{files.front(), std::move(outcome)});
  } else if (on_this_thread && files.size() == 1) {
    const fs::path& input = files.front();
    FileOutcome outcome =
        with_folder_cause(pellucora_engine::run_file_job(file_job(plan, a.to.value_or(""), fonts), {&input, 1},
                                                         output_folder_for(a, input), tools, cancel, {}),
                          output_folder_for(a, input));
    // The count goes up even with `-q`, since only the printing depends on `line.enabled`.
    ++line.done;
    // -q takes away the progress, never why a file failed.
    if (line.enabled || !outcome) {
      print_file_done(line, input, outcome ? std::optional<fs::path>(*outcome) : std::nullopt,
                      outcome ? std::string_view() : std::string_view(outcome.error().message));
    }
    results.push_back(FileResult{input, std::move(outcome)});
  } else if (!whole_set) {
    // Per file: one job per file on the worker pool.
    const std::string to = a.to.value_or("");
    // The number of workers is chosen from the run's tool, `--jobs`, the cores and the number of
    // files.
    const std::size_t workers =
        worker_count(plan_tool(plan, files, to, tools), a.jobs, std::thread::hardware_concurrency(), files.size());
    const FileJob job = file_job(plan, to, fonts);
    pellucora_engine::PoolOptions options;
    options.workers = workers;
    options.fail_fast = a.fail_fast;
    // Each slot holds the outcome of the file with that index. A slot stays empty for a file the
    // pool never started, after `--fail-fast` or Ctrl+C.
    auto slots = pellucora_engine::run_pool(
        files.size(), options, cancel,
        [&](std::size_t index, const pellucora_core::ProgressFn& progress) {
          // Fractions are only ever drawn on the live line; without one the
          // runs are not asked for them (a video's length is then not probed).
          const fs::path& input = files[index];
          const fs::path folder = output_folder_for(a, input);
          return with_folder_cause(
              pellucora_engine::run_file_job(job, {&input, 1}, folder, tools, cancel,
                                             line.enabled && line.terminal ? progress : pellucora_core::ProgressFn{}),
              folder);
        },
        [&](const pellucora_engine::PoolEvent& event) {
          const std::size_t i = event.index;
          switch (event.kind) {
            case pellucora_engine::PoolEvent::Kind::Started:
              // Files are tracked by index while they run, for the live line. A Progress event for
              // a file no longer listed is ignored.
              line.running[i] = {running_name(files[i]), std::nullopt};
              break;
            case pellucora_engine::PoolEvent::Kind::Progress: {
              auto it = line.running.find(i);
              if (it != line.running.end()) it->second.second = event.fraction;
              break;
            }
            case pellucora_engine::PoolEvent::Kind::Done: {
              // The file leaves the live line before its result is printed.
              line.running.erase(i);
              ++line.done;
              const FileOutcome& o = *event.outcome;
              if (line.enabled || !o) {
                print_file_done(line, files[i], o ? std::optional<fs::path>(*o) : std::nullopt,
                                o ? std::string_view() : std::string_view(o.error().message));
              }
              break;
            }
          }
        },
        [&] { draw_live_line(line); });
    clear_progress_line(line);
    // Results follow the order of the inputs, not the order in which the jobs ended.
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (slots[i]) {
        results.push_back(FileResult{files[i], std::move(*slots[i])});
      } else {
        // `started` is false, so ending_of counts the file as not started, not stopped.
        results.push_back(FileResult{
            files[i],
            std::unexpected(file_failure(FailReason::NotStarted, cancel.is_set() ? "cancelled" : "not started")),
            false});
        // After --fail-fast each file left is named, so none goes missing unsaid.
        if (!cancel.is_set())
          failure_println(line, fmt::format("{}: not started", pellucora_platform::lossy_utf8(files[i].native())));
      }
    }
  }

  // Results and exit code.
  remove_if_empty(made_folders);
  // Folders made for a run that put nothing in them are already removed when the results are
  // printed.
  print_results(a, plan, results, line);
  // Cancellation is read after every job has ended, so a Ctrl+C during the last job still counts.
  return batch_exit_code(results, cancel.is_set());
}

}  // namespace pellucora_cli
