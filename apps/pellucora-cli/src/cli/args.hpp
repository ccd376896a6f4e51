#pragma once
/// The command line: command words, shared options and the parsed record.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_error.hpp"

namespace pellucora_cli {

/// The command of a process. Convert to Metadata are the file commands.
enum class Command : std::uint8_t {
  Convert,
  Compress,
  Strip,
  Merge,
  Zip,
  Extract,
  Run,
  Pdf,
  Video,
  Audio,
  Image,
  Metadata,
  Ops,
  Inspect,
  Mcp,
  Tools,
  Notices,
  Help,
  Version,
};

/// The command of a word ("strip-metadata" gives Strip), or none. Case matters.
std::optional<Command> command_from_word(std::string_view word);
/// The name a message uses: the variant in lower case.
std::string_view command_name(Command command);
/// True for Convert to Metadata: the commands that go to the batch runner.
bool is_file_command(Command command);

/// The size target of a compression.
struct CompressTarget {
  enum class Kind : std::uint8_t { None, Megabytes, Percent };
  Kind kind = Kind::None;
  double value = 0;
  bool operator==(const CompressTarget&) const = default;
};

/// One edit option as typed: its name before any "=", and its value (none for a flag).
struct EditOptionArg {
  std::string name;
  std::optional<std::string> value;
};

/// The parsed command line. Optional fields are absent until their option is given;
/// a later occurrence of an option replaces the earlier value.
struct CliArgs {
  std::optional<Command> command;
  std::optional<Command> help_topic;
  std::vector<std::string> files;
  std::optional<std::string> operation;
  std::vector<EditOptionArg> edit_options;
  std::optional<std::filesystem::path> out;
  std::optional<std::string> to;
  std::optional<std::uint64_t> jobs;
  std::optional<std::uint64_t> every;
  std::optional<std::string> pages, remove, rotate, ranges;
  bool same_width = false;
  std::optional<std::filesystem::path> params;
  /// The edit request built while parsing (an object whose `edit` member is
  /// the edit id), for pdf, merge, video, audio, image and metadata.
  std::optional<nlohmann::json> edit;
  CompressTarget target;
  std::uint32_t max_side = 0;
  std::uint32_t video_height = 0;
  bool strong = false;
  bool recursive = false;
  bool fail_fast = false;
  bool json = false;
  bool quiet = false;
  bool open_editor = false;
};

/// Reads the argument texts (everything after the program path) into a CliArgs,
/// or the first usage error met.
std::expected<CliArgs, CliError> parse_args(std::span<const std::string> args);

/// The value of an option: the inline value when written with "=", else the next
/// argument whatever it looks like (consumed), else "`{name}` needs a value".
std::expected<std::string, std::string> option_value(const std::optional<std::string>& inline_value,
                                                     std::span<const std::string>& rest,
                                                     std::string_view name);

/// A number of pixels, 16 or more, with any trailing "px" removed.
std::expected<std::uint32_t, std::string> parse_pixels(std::string_view option, std::string_view text);

/// `--target`: a share such as "50%" or a size such as "2MB", "500k", "1.5G".
std::expected<CompressTarget, std::string> parse_target(std::string_view text);

}  // namespace pellucora_cli
