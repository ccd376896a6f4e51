#pragma once
/// The external programs found on this computer and what FFmpeg can do.
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellucora/core/kinds.hpp"
#include "pellucora/tools/watched_run.hpp"

namespace pellucora_tools {

/// What FFmpeg can do: encoder names, then "filter:" names, then "muxer:"
/// names, as FFmpeg lists them. Found programs give a list that is asked for
/// (from the tool cache, else from FFmpeg itself) the first time something
/// reads it, so a command that never needs FFmpeg's abilities never starts it.
/// Copies share the one answer; threads may ask at once, and FFmpeg is asked once.
class Capabilities {
 public:
  using value_type = std::string;
  using const_iterator = std::vector<std::string>::const_iterator;
  using iterator = const_iterator;

  /// The names, and why the FFmpeg that was found cannot be used (it hung or
  /// crashed while it was asked), if it cannot.
  struct Answer {
    std::vector<std::string> names;
    std::optional<std::string> problem;
  };

  Capabilities() = default;
  Capabilities(std::vector<std::string> names);
  Capabilities(std::initializer_list<std::string> names);
  /// Asked of `ask` on the first read.
  static Capabilities later(std::function<Answer()> ask);
  /// An FFmpeg that cannot be used, for the reason given.
  static Capabilities unusable(std::string problem);

  const std::vector<std::string>& names() const;
  operator const std::vector<std::string>&() const { return names(); }
  const std::optional<std::string>& problem() const;
  const_iterator begin() const { return names().begin(); }
  const_iterator end() const { return names().end(); }
  bool empty() const { return names().empty(); }
  std::size_t size() const { return names().size(); }
  /// Adds a name to this list only (copies made before keep theirs).
  void push_back(std::string name);

  friend bool operator==(const Capabilities& a, const std::vector<std::string>& b) { return a.names() == b; }

 private:
  struct State;
  explicit Capabilities(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

struct ToolPaths {
  /// What FFmpeg can do (asked when first read).
  Capabilities capabilities;
  std::optional<std::filesystem::path> ffmpeg;
  std::optional<std::filesystem::path> ghostscript;
  std::optional<std::filesystem::path> libreoffice;
  std::optional<std::filesystem::path> cli_program;
  /// libheif's decoder program, which reads HEIC, HEIF and AVIF pictures.
  std::optional<std::filesystem::path> heif_convert;
  /// Why an FFmpeg that was found is not used (it crashed or hung while it was
  /// asked what it can do): `tool_path` then gives none for it. Asks FFmpeg
  /// when its abilities are not known yet.
  const std::optional<std::string>& ffmpeg_problem() const { return capabilities.problem(); }
  /// How these programs are started: the system's runner, or a test's fake.
  /// Never null.
  ToolRunner* runner = &system_runner();
};

/// The found program of a tool; never a path for Builtin. FFmpeg is asked what
/// it can do first (once), and one that could not answer is not used.
inline const std::optional<std::filesystem::path>& tool_path(const ToolPaths& paths, pellucora_core::Tool tool) {
  static const std::optional<std::filesystem::path> none;
  switch (tool) {
    case pellucora_core::Tool::FFmpeg: return paths.ffmpeg && paths.ffmpeg_problem() ? none : paths.ffmpeg;
    case pellucora_core::Tool::Ghostscript: return paths.ghostscript;
    case pellucora_core::Tool::LibreOffice: return paths.libreoffice;
    case pellucora_core::Tool::Builtin: return none;
    case pellucora_core::Tool::HeifConvert: return paths.heif_convert;
  }
  return none;
}

/// How a message ends that says a tool is missing: "which was not found", or
/// for an FFmpeg that was found but cannot be used, "which could not be used: {why}".
inline std::string missing_tool_text(const ToolPaths& paths, pellucora_core::Tool tool) {
  if (tool == pellucora_core::Tool::FFmpeg && paths.ffmpeg_problem())
    return "which could not be used: " + *paths.ffmpeg_problem();
  return "which was not found";
}

/// True when the list holds exactly that name.
inline bool has_capability(const std::vector<std::string>& capabilities, std::string_view name) {
  for (const auto& c : capabilities) {
    if (c == name) return true;
  }
  return false;
}

}  // namespace pellucora_tools
