#include "call_support.hpp"

#include <system_error>

#include <fmt/format.h>

#include "pellucora/core/display.hpp"
#include "pellucora/core/engine_error.hpp"
#include "pellucora/core/warnings.hpp"
#include "pellucora/engine/failure.hpp"

namespace pellucora_cli::mcp {

using pellucora_core::display_path;

Result<std::string> text_argument(const json& arguments, std::string_view key) {
  if (arguments.is_object())
    if (auto it = arguments.find(std::string(key)); it != arguments.end() && it->is_string())
      return it->get<std::string>();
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

Result<std::vector<fs::path>> file_arguments(const json& arguments, bool required) {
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
    if (holds_nul(p) || ec || status.type() == fs::file_type::not_found)
      return std::unexpected(fmt::format("`{}` does not exist", p.string()));
  }
  return paths;
}

Result<std::optional<fs::path>> output_dir_argument(const json& arguments) {
  if (!arguments.is_object()) return std::optional<fs::path>{};
  auto it = arguments.find("output_dir");
  if (it == arguments.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::optional<fs::path>{};
  fs::path dir = it->get<std::string>();
  if (!is_absolute_path(dir)) return std::unexpected(fmt::format("output_dir `{}` is not an absolute path", dir.string()));
  std::error_code ec;
  if (holds_nul(dir)) ec = std::make_error_code(std::errc::invalid_argument);
  else fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return std::unexpected(fmt::format("cannot make {}: {}", dir.string(), ec.message()));
  }
  return std::optional<fs::path>{dir};
}

// On purpose stricter than the command line, which reads a relative path against the folder it runs in:
// the server's own working folder means nothing to its client.
std::optional<std::string> relative_path_error(const fs::path& path) {
  if (is_absolute_path(path)) return std::nullopt;
  return fmt::format("`{}` is not an absolute path; pass the full path", path.string());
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

namespace {

// Every tool alike makes the folder its results go to, as `output_dir` is made.
Result<fs::path> made_folder(const fs::path& folder) {
  std::error_code ec;
  if (holds_nul(folder)) ec = std::make_error_code(std::errc::invalid_argument);
  else fs::create_directories(folder, ec);
  if (!ec && !fs::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected(fmt::format("cannot make {}: {}", folder.string(), ec.message()));
  return folder;
}

}  // namespace

Result<fs::path> folder_for_input(const CallContext& context, const std::optional<fs::path>& output_dir,
                                  const fs::path& input) {
  if (output_dir) return *output_dir;
  return made_folder(pellucora_settings::output_folder(context.output, input));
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

Result<json> collect_per_file(std::string_view label, const std::vector<fs::path>& inputs, const FileWork& work,
                              const AfterMade& after) {
  ToolReport report;
  report.tool = std::string(label);
  for (const auto& input : inputs) {
    // One file's exception (memory running out, say) is that file's failure.
    Result<fs::path> made = std::unexpected(std::string());
    try {
      made = work(input);
    } catch (...) {
      made = std::unexpected(pellucora_engine::file_failure_from_exception().message);
    }
    if (!made) {
      report.failed.push_back({{"file", display_path(input)}, {"error", made.error()}});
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
