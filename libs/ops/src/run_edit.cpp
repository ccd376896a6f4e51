#include "pellucora/ops/run_edit.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "pellucora/core/naming.hpp"
#include "pellucora/platform/run_stop.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_ops {

namespace fs = std::filesystem;

namespace {

std::array<std::atomic<EditRunner>, edit_catalog.size()>& overrides() {
  static std::array<std::atomic<EditRunner>, edit_catalog.size()> table{};
  return table;
}

// A path as the user typed it, shown as text even when it is not valid UTF-8.
std::string shown(const fs::path& path) { return pellucora_platform::lossy_utf8(path.native()); }

std::string shown_name(const fs::path& path) {
  const fs::path name = path.filename();
  return name.empty() ? shown(path) : shown(name);
}

}  // namespace

EditRunner edit_runner_builtin(std::size_t row);  // src/edit_runners.cpp

std::vector<pellucora_draw::FontFace> edit_fonts(std::string_view edit_id) {
  const EditEntry* entry = find_edit_entry(edit_id);
  if (!entry || !entry->needs_fonts) return {};
  return pellucora_draw::text_fonts();
}

std::string edit_kinds_text(const EditEntry& entry) {
  using pellucora_core::FileKind;
  std::vector<std::string_view> words;
  for (auto kind : entry.kinds) {
    switch (kind) {
      case FileKind::Image: words.push_back("picture"); break;
      case FileKind::Video: words.push_back("video"); break;
      case FileKind::Audio: words.push_back("sound"); break;
      case FileKind::Pdf: words.push_back("PDF"); break;
      default: words.push_back(pellucora_core::file_kind_text(kind)); break;
    }
  }
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) text += i + 1 == words.size() ? " and " : ", ";
    text += words[i];
  }
  return text + " files";
}

EditRunner edit_runner(std::size_t row) {
  if (row < edit_catalog.size()) {
    if (EditRunner r = overrides()[row].load()) return r;
  }
  return edit_runner_builtin(row);
}

void override_edit_runner(std::size_t row, EditRunner runner) {
  if (row < edit_catalog.size()) overrides()[row].store(runner);
}

namespace {

// A runner that failed on the output side (a full or read-only disk, a folder
// that went away) without naming the result names the output folder, so the
// message never reads as a fault of the input the reporter puts before it.
EditError output_side_error(EditError error, const fs::path& folder) {
  if (error.kind != EditError::Kind::Failed || error.message.starts_with("cannot ")) return error;
  const auto cause = pellucora_core::output_side_cause(error.message, {}, folder);
  if (!cause) return error;
  error.message = fmt::format("cannot write into {}: {}", shown(folder),
                              pellucora_core::engine_error_message(pellucora_core::EngineError::io(cause)));
  return error;
}

// Readers name the file they could not read; the front ends put the input's
// name before every message of a one-file edit already.
EditError without_input_name(EditError error, std::span<const fs::path> files) {
  if (files.size() != 1) return error;
  if (error.kind != EditError::Kind::Failed && error.kind != EditError::Kind::BadInput) return error;
  const std::string prefix = shown(files.front()) + ": ";
  if (error.message.starts_with(prefix) && error.message.size() > prefix.size())
    error.message.erase(0, prefix.size());
  return error;
}

}  // namespace

std::optional<EditError> input_file_error(const fs::path& file) {
  std::error_code ec;
  const auto st = fs::status(file, ec);
  if (fs::is_regular_file(st)) return std::nullopt;
  if (ec || !fs::exists(st) || fs::is_directory(st)) {
    return EditError::bad_input(fmt::format("{}: no such file", shown(file)));
  }
  return EditError::bad_input(fmt::format("{}: not a regular file", shown(file)));
}

std::expected<std::vector<fs::path>, EditError> run_edit(const Edit& edit, std::span<const fs::path> files,
                                                         const fs::path& output_folder, const EditEnv& env,
                                                         const pellucora_core::CancelFlag& cancel,
                                                         const pellucora_core::ProgressFn& progress) {
  const EditEntry& entry = edit_entry(edit);
  const std::string_view name = env.name.empty() ? entry.id : env.name;

  if (files.empty()) return std::unexpected(EditError::bad_input(fmt::format("{} needs a file", name)));
  if (entry.many && files.size() == 1) {
    return std::unexpected(EditError::bad_input(fmt::format("{} needs two or more files", name)));
  }
  if (!entry.many && files.size() > 1) {
    return std::unexpected(EditError::bad_input(fmt::format("{} takes one file at a time", name)));
  }

  for (const auto& file : files) {
    if (auto problem = input_file_error(file)) return std::unexpected(std::move(*problem));
    const auto kind = pellucora_core::file_kind(file);
    if (std::find(entry.kinds.begin(), entry.kinds.end(), kind) == entry.kinds.end()) {
      // A one-file edit's failure is reported after the file's name already.
      if (files.size() == 1)
        return std::unexpected(EditError::bad_input(fmt::format("{} works on {}", name, edit_kinds_text(entry))));
      return std::unexpected(
          EditError::bad_input(fmt::format("{} works on {}, not {}", name, edit_kinds_text(entry), shown_name(file))));
    }
  }

  if (entry.tool && *entry.tool != pellucora_core::Tool::Builtin &&
      !pellucora_tools::tool_path(env.tools, *entry.tool)) {
    return std::unexpected(EditError::tool_missing(pellucora_core::tool_display_name(*entry.tool)));
  }

  if (cancel.is_set()) return std::unexpected(EditError::cancelled());

  // A folder named with -o may not exist yet; results need it.
  std::error_code ec;
  if (!fs::is_directory(output_folder, ec)) {
    fs::create_directories(output_folder, ec);
    if (ec) {
      return std::unexpected(
          EditError::failed(fmt::format("cannot create {}: {}", shown(output_folder),
                                        pellucora_core::engine_error_message(pellucora_core::EngineError::io(ec)))));
    }
  }

  if (progress) progress(std::nullopt);
  // The built-in loops below (decoders, encoders, page writers) hear the cancel through the thread.
  const pellucora_platform::RunStopScope stop(cancel.atom());
  const EditRun run{edit, files, output_folder, env, cancel, progress};
  auto made = edit_runner(edit.index())(run);
  if (!made) return std::unexpected(without_input_name(output_side_error(std::move(made.error()), output_folder), files));
  if (progress) progress(1.0f);
  return std::vector<fs::path>{std::move(*made)};
}

EditError edit_error_from_engine(const pellucora_core::EngineError& error) {
  using Kind = pellucora_core::EngineError::Kind;
  switch (error.kind) {
    case Kind::ToolNotFound: return EditError::tool_missing(error.text);
    case Kind::Failed: return EditError::failed(error.text);
    case Kind::Cancelled: return EditError::cancelled();
    default: return EditError::failed(pellucora_core::engine_error_message(error));
  }
}

EditError parameter_error(std::string_view field, std::string_view message) {
  // Messages quote the values they were given (a page list, a colour): a
  // hostile one is quoted cut.
  return EditError::bad_parameter(field, pellucora_platform::cut_quoted_values(message));
}

}  // namespace pellucora_ops
