#include "call_support.hpp"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "pellucora/core/cleanup.hpp"
#include "pellucora/core/display.hpp"
#include "pellucora/core/engine_error.hpp"
#include "pellucora/core/warnings.hpp"
#include "pellucora/engine/failure.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_cli::mcp {

using pellucora_core::display_path;
using pellucora_platform::echo_value;

namespace {

// A JSON value's type as a message names it.
std::string_view type_words(const json& value) {
  switch (value.type()) {
    case json::value_t::array: return "a list";
    case json::value_t::object: return "an object";
    case json::value_t::boolean: return "true or false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "a number";
    default: return "something else";
  }
}

pellucora_core::ProgressFn progress_of_run(const CallProgress& progress, std::size_t index, std::size_t count) {
  if (!progress || count == 0) return {};
  return [progress, index, count](std::optional<float> fraction) {
    // None: the run has begun, its amount not known yet. Saying so at once
    // starts the app's time-out afresh while the run looks at its input.
    const double f = fraction ? std::clamp(static_cast<double>(*fraction), 0.0, 1.0) : 0.0;
    progress(static_cast<double>(index) + f, static_cast<double>(count));
  };
}

}  // namespace

pellucora_core::ProgressFn CallContext::run_progress(std::size_t index, std::size_t count) const {
  return progress_of_run(progress, index, count);
}

bool remove_outputs(const json& answer) {
  if (!answer.is_object()) return false;
  auto outputs = answer.find("outputs");
  if (outputs == answer.end() || !outputs->is_array() || outputs->empty()) return false;
  for (const auto& item : *outputs) {
    if (!item.is_string()) continue;
    const fs::path made = item.get<std::string>();
    if (!made.is_absolute()) continue;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(made, ec))) fs::remove_all(made, ec);
    else fs::remove(made, ec);
  }
  return true;
}

Result<std::string> text_argument(const json& arguments, std::string_view key) {
  if (arguments.is_object()) {
    if (auto it = arguments.find(std::string(key)); it != arguments.end() && !it->is_null()) {
      if (it->is_string()) return it->get<std::string>();
      return std::unexpected(fmt::format("`{}` must be a text, not {}", key, type_words(*it)));
    }
  }
  return std::unexpected(fmt::format("`{}` is missing", key));
}

Result<std::vector<fs::path>> path_texts(const json& items) {
  std::vector<fs::path> paths;
  for (const auto& item : items) {
    if (!item.is_string()) return std::unexpected(std::string("`files` holds paths as text"));
    paths.emplace_back(item.get<std::string>());
  }
  return paths;
}

bool is_absolute_path(const fs::path& path) { return path.is_absolute(); }

namespace {
/// The system reads a path only up to a NUL: such a path would name another file.
bool holds_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }
}  // namespace

Result<std::vector<fs::path>> file_arguments(const json& arguments, bool required, MissingFiles missing) {
  const std::string kNone = "pass at least one file in `files`";
  json files;
  if (arguments.is_object())
    if (auto it = arguments.find("files"); it != arguments.end()) files = *it;
  if (files.is_null()) {
    if (required) return std::unexpected(kNone);
    return std::vector<fs::path>{};
  }
  if (!files.is_array()) return std::unexpected(std::string("`files` is a list of absolute paths"));
  auto paths = path_texts(files);
  if (!paths) return paths;
  if (paths->empty() && required) return std::unexpected(kNone);
  for (const auto& p : *paths) {
    if (auto relative = relative_path_error(p)) return std::unexpected(std::move(*relative));
    std::error_code ec;
    const auto status = holds_nul(p) ? fs::file_status() : fs::status(p, ec);
    // A name the system cannot even look up (a NUL in it, longer than a path
    // can be) names no file at all; one that is simply not there is the
    // tool's to answer for, when it answers for each file.
    const bool not_there =
        !holds_nul(p) && (status.type() == fs::file_type::not_found || ec.value() == ENOENT || ec.value() == ENOTDIR);
    if (not_there && missing == MissingFiles::KeepForTheTool) continue;
    if (holds_nul(p) || ec || status.type() == fs::file_type::not_found)
      return std::unexpected(fmt::format("`{}` does not exist", echo_value(p.native())));
  }
  return paths;
}

namespace {

// The output folders of the calls now running, with how many hold each. Holding
// and removing happen under one lock, so a folder is either held before another
// call's clean-up looks at it (and stays), or gone before it is held (and the
// holder makes it again).
std::mutex held_lock;
std::map<fs::path, int> held_folders;
// Every call's record of the folders it made, while the call lives.
std::set<MadeFolders*> live_made;

// "/a/out/" and "/a/out" are one folder.
fs::path without_trailing_slash(const fs::path& p) { return p.has_filename() ? p : p.parent_path(); }

void hold(const fs::path& folder, MadeFolders* made) {
  if (!made) return;
  const std::lock_guard lock(held_lock);
  ++held_folders[without_trailing_slash(folder)];
  made->held.push_back(without_trailing_slash(folder));
}

void release_one(const fs::path& p) {
  auto it = held_folders.find(p);
  if (it != held_folders.end() && --it->second == 0) held_folders.erase(it);
}

void release(MadeFolders& made) {
  const std::lock_guard lock(held_lock);
  for (const auto& p : made.held) release_one(p);
  made.held.clear();
}

// Whether a running call writes into `folder` or a folder inside it.
bool held_within(const fs::path& any) {
  const fs::path folder = without_trailing_slash(any);
  for (const auto& [p, count] : held_folders) {
    auto [a, b] = std::mismatch(folder.begin(), folder.end(), p.begin(), p.end());
    if (a == folder.end()) return true;
  }
  return false;
}

// Callers hold `held_lock`.
void remove_empty_locked(const std::vector<fs::path>& folders) {
  for (const auto& p : folders) {
    std::error_code ec;
    if (held_within(p)) return;
    if (!fs::is_directory(fs::symlink_status(p, ec)) || !fs::is_empty(p, ec) || ec) return;
    if (!fs::remove(p, ec)) return;
  }
}

// Makes the folder with its missing parents, adding those it made to `made`
// (deepest first); "{what} `{}` is a file, not a folder" and "cannot make {}:
// {} is a file, not a folder" say which name is in the way.
Result<fs::path> make_folders(const fs::path& folder, std::string_view what, MadeFolders* made) {
  std::error_code ec;
  if (holds_nul(folder)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return std::unexpected(fmt::format("cannot make {}: {}", echo_value(folder.native()), ec.message()));
  }
  // No system call takes a longer name, and walking up its parents one by one
  // would cost the square of its length.
  if (folder.native().size() >= PATH_MAX) {
    ec = std::make_error_code(std::errc::filename_too_long);
    return std::unexpected(fmt::format("cannot make {}: {}", echo_value(folder.native()), ec.message()));
  }
  // Held before it is looked at: a call that made it and is failing now must
  // not take it away under this one.
  hold(folder, made);
  const auto status = fs::status(folder, ec);
  if (fs::is_directory(status)) return folder;
  if (fs::exists(status))
    return std::unexpected(fmt::format("{} {} is a file, not a folder", what, echo_value(folder.native())));
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    const auto s = fs::symlink_status(p, ec);
    if (fs::exists(s)) {
      if (!fs::is_directory(fs::status(p, ec)))
        return std::unexpected(fmt::format("cannot make {}: {} is a file, not a folder", echo_value(folder.native()),
                                           echo_value(p.native())));
      break;
    }
    missing.push_back(p);
    if (p == p.parent_path() || !p.has_relative_path()) break;
  }
  ec.clear();
  fs::create_directories(folder, ec);
  if (!ec && !fs::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    {
      const std::lock_guard lock(held_lock);
      if (made && !made->held.empty()) {
        release_one(made->held.back());
        made->held.pop_back();
      }
      remove_empty_locked(missing);
    }
    return std::unexpected(fmt::format("cannot make {}: {}", echo_value(folder.native()), ec.message()));
  }
  if (made) {
    made->made.insert(made->made.end(), missing.begin(), missing.end());
    // A server killed outright leaves them to the sweep of the next start.
    for (const auto& p : missing) pellucora_core::journal_reserved(p);
  }
  return folder;
}

}  // namespace

MadeFolders::MadeFolders() {
  const std::lock_guard lock(held_lock);
  live_made.insert(this);
}

MadeFolders::~MadeFolders() {
  release(*this);
  const std::lock_guard lock(held_lock);
  live_made.erase(this);
}

void remove_empty_folders_of_all_calls() {
  const std::lock_guard lock(held_lock);
  for (const MadeFolders* made : live_made) {
    for (const auto& p : made->made) {
      std::error_code ec;
      if (!fs::remove(p, ec)) break;  // only an empty folder goes
    }
  }
}

namespace {
std::mutex waiting_lock;
std::map<const std::atomic<bool>*, std::shared_ptr<MadeFolders>> waiting_folders;
}  // namespace

void keep_folders_until_answered(const pellucora_core::CancelFlag& cancel, std::shared_ptr<MadeFolders> folders) {
  if (!folders) return;
  const std::lock_guard lock(waiting_lock);
  waiting_folders[cancel.atom()] = std::move(folders);
}

void settle_call_folders(const pellucora_core::CancelFlag& cancel, bool given_up) {
  std::shared_ptr<MadeFolders> folders;
  {
    const std::lock_guard lock(waiting_lock);
    auto it = waiting_folders.find(cancel.atom());
    if (it == waiting_folders.end()) return;
    folders = std::move(it->second);
    waiting_folders.erase(it);
  }
  if (given_up) {
    remove_if_empty(*folders);
    return;
  }
  // Answered: the folders hold what the app was told of, and are its to keep.
  for (const auto& p : folders->made) pellucora_core::journal_released(p);
}

void remove_if_empty(MadeFolders& folders) {
  release(folders);
  const std::lock_guard lock(held_lock);
  remove_empty_locked(folders.made);
}

Result<std::optional<fs::path>> output_dir_argument(const json& arguments, MadeFolders* made) {
  if (!arguments.is_object()) return std::optional<fs::path>{};
  auto it = arguments.find("output_dir");
  if (it == arguments.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::optional<fs::path>{};
  fs::path dir = it->get<std::string>();
  if (!is_absolute_path(dir))
    return std::unexpected(fmt::format("output_dir `{}` is not an absolute path", echo_value(dir.native())));
  auto folder = make_folders(dir, "output_dir", made);
  if (!folder) return std::unexpected(folder.error());
  return std::optional<fs::path>{dir};
}

// On purpose stricter than the command line, which reads a relative path against the folder it runs in:
// the server's own working folder means nothing to its client.
std::optional<std::string> relative_path_error(const fs::path& path) {
  if (is_absolute_path(path)) return std::nullopt;
  return fmt::format("`{}` is not an absolute path; pass the full path", echo_value(path.native()));
}

std::string without_os_error(std::string text) {
  constexpr std::string_view kOpen = " (os error ";
  for (std::size_t at = text.find(kOpen); at != std::string::npos; at = text.find(kOpen, at)) {
    std::size_t end = at + kOpen.size();
    const std::size_t digits = end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end > digits && end < text.size() && text[end] == ')') {
      text.erase(at, end + 1 - at);
    } else {
      at += kOpen.size();
    }
  }
  return text;
}

Result<fs::path> folder_for_input(const CallContext& context, const std::optional<fs::path>& output_dir,
                                  const fs::path& input) {
  if (output_dir) return *output_dir;
  // Every tool alike makes the folder its results go to, as `output_dir` is made.
  return make_folders(pellucora_settings::output_folder(context.output, input), "the output folder",
                      context.made_folders.get());
}

Result<fs::path> folder_for_all_files(const CallContext& context, const std::optional<fs::path>& output_dir,
                                      const std::vector<fs::path>& inputs) {
  if (output_dir) return *output_dir;
  return folder_for_input(context, output_dir, inputs.empty() ? fs::path() : inputs.front());
}

Result<fs::path> run_job(const CallContext& context, const pellucora_engine::FileJob& job,
                         std::span<const fs::path> inputs, const fs::path& folder,
                         const pellucora_core::ProgressFn& progress) {
  auto made = pellucora_engine::run_file_job(job, inputs, folder, context.tools, context.cancel, progress);
  if (!made) return std::unexpected(std::move(made.error().message));
  return *made;
}

json ToolReport::to_json() const {
  json out = json::object();
  out["tool"] = tool;
  out["outputs"] = outputs;
  if (!failed.empty()) out["failed"] = failed;
  if (!warnings.empty()) out["warnings"] = warnings;
  if (!over_target.empty()) out["over_target"] = over_target;
  return out;
}

void ToolReport::add_output(const fs::path& made) {
  const std::string shown = display_path(made);
  for (auto& message : pellucora_core::take_warnings(made))
    warnings.push_back({{"file", shown}, {"warning", std::move(message)}});
  outputs.push_back(shown);
}

std::optional<std::string> input_problem(const fs::path& input) {
  struct stat st {};
  if (::stat(input.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? std::string("no such file")
                                               : std::error_code(errno, std::generic_category()).message();
  if (S_ISDIR(st.st_mode)) return std::string("a folder, not a file");
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  return std::nullopt;
}

Result<json> collect_per_file(std::string_view label, const std::vector<fs::path>& inputs, const FileWork& work,
                              const AfterMade& after, const CallProgress& progress) {
  ToolReport report;
  report.tool = std::string(label);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const fs::path& input = inputs[i];
    const std::string shown = display_path(input);
    // One file's exception (memory running out, say) is that file's failure.
    Result<fs::path> made = std::unexpected(std::string());
    if (auto problem = input_problem(input)) {
      made = std::unexpected(std::move(*problem));
    } else {
      try {
        made = work(input, progress_of_run(progress, i, inputs.size()));
      } catch (...) {
        made = std::unexpected(pellucora_engine::file_failure_from_exception().message);
      }
    }
    if (progress) progress(static_cast<double>(i + 1), static_cast<double>(inputs.size()));
    if (!made) {
      // The entry names the file: a message that starts with its name says it once.
      std::string error = std::move(made.error());
      if (error.starts_with(shown + ": ") && error.size() > shown.size() + 2) error.erase(0, shown.size() + 2);
      report.failed.push_back({{"file", shown}, {"error", std::move(error)}});
      continue;
    }
    if (after) after(input, *made, report);
    report.add_output(*made);
  }
  if (report.outputs.empty()) {
    std::string parts;
    for (const auto& f : report.failed) {
      if (!parts.empty()) parts += "; ";
      parts += fmt::format("{}: {}", f["file"].get<std::string>(), f["error"].get<std::string>());
    }
    return std::unexpected(fmt::format("`{}` made nothing. {}", label, parts));
  }
  return report.to_json();
}

}  // namespace pellucora_cli::mcp
