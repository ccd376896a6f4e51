#pragma once
/// The edit commands' option tables and the edit request built from them.
///
/// What the argument parser calls, in this order:
///  1. While reading arguments of `pdf`, `video`, `audio`, `image`/`picture`
///     (from the edit word on) and `metadata` (edit word "change"):
///       if (auto* o = find_edit_option(group, word, name)) ...   // an edit option
///       option_takes_value(o->kind)                             // false for the flags
///     and keep each as an EditOptionArg (name as typed, value or none).
///  2. Once every argument is read:
///       edit_command_request(group, word, edit_options, params.has_value())
///     gives the checked edit request (a JSON object with `edit` = the edit id),
///     or the usage error's message. It refuses `--params` together with
///     options and `image annotate` without `--params`, and otherwise is
///     `edit_request_from_options` (which reads the request with `read_edit`).
///  3. The batch runner, for `--params FILE`:
///       request_from_params_file(FILE, edit_id)
///     gives the request read from the file, or the reason; the usage error is
///     "{FILE}: {reason}".
/// `picture` is the same table as `image`, and messages name it `image`.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellucora/ops/edit.hpp"

namespace pellucora_cli {

/// How an option's value text is read.
enum class OptionValueKind : std::uint8_t {
  FlagOff,
  FlagOn,
  Time,
  Number,
  WholeNumber,
  TimeList,
  PixelArea,
  TimedAreaList,
  SectionList,
  Text,
  PixelSize,
  ShapedAreaList,
  TextList,
  NameValue,
  PageAreaList,
};

/// False for the two flag kinds, which take no value (an inline "=..." is dropped).
constexpr bool option_takes_value(OptionValueKind kind) {
  return kind != OptionValueKind::FlagOff && kind != OptionValueKind::FlagOn;
}

/// One option of an edit word: "--from" goes under the request key "from".
struct EditWordOption {
  std::string_view option;
  std::string_view key;
  OptionValueKind kind;
};

/// One row of a group's table: the edit word, its edit id and its options.
struct EditWord {
  std::string_view word;
  std::string_view edit_id;
  std::span<const EditWordOption> options;
};

/// The rows of a group word ("pdf", "video", "audio", "image" or "picture",
/// "metadata"), in table order; empty for any other word.
std::span<const EditWord> edit_table(std::string_view group);

/// The fields of the edit's record that no option of the tables sets (given only with `--params`).
std::span<const std::string_view> json_only_fields(std::string_view edit_id);

/// The option of that edit, compared exactly; null when the edit or the option does not exist.
const EditWordOption* find_edit_option(std::string_view group, std::string_view word, std::string_view option);

/// One collected edit option: the name as typed (before any '=') and its value.
struct EditOptionText {
  std::string_view name;
  std::optional<std::string_view> value;
};

/// The edit request of the options, read with `read_edit`: the request, or one
/// of "no {} edit `{}`: {}", "`{}` does not apply to `{} {}`",
/// "`{}` takes {}, not `{}`", "`{} {}`: {}".
std::expected<nlohmann::json, std::string> edit_request_from_options(std::string_view group, std::string_view word,
                                                                     std::span<const EditOptionText> options);

/// The same, as the parsed edit.
std::expected<pellucora_ops::Edit, std::string> edit_from_options(std::string_view group, std::string_view word,
                                                                  std::span<const EditOptionText> options);

/// The parser's whole edit step for `pdf redact`, `video`, `audio`, `image`
/// and `metadata`: refuses `--params` with options and `image annotate`
/// without `--params`, then builds the request (with no options when
/// `has_params`). `Options` is any list of items with `name` and `value`
/// (`std::optional<std::string>`), such as the parser's EditOptionArg.
std::expected<nlohmann::json, std::string> edit_command_request(std::string_view group, std::string_view word,
                                                                std::span<const EditOptionText> options,
                                                                bool has_params);

/// The words that run the edit `edit_id` on the command line (`audio
/// normalize`, `metadata`, `strip`); the id itself for one no command runs.
std::string edit_command_words(std::string_view edit_id);

/// For an edit whose catalogue row needs one of some fields (`image crop` its
/// area, `video split` `--at` or `--parts`, ...): the usage message when the
/// request gives none, naming the options as the help writes them (or,
/// `from_params`, the JSON keys to give).
std::optional<std::string> missing_main_option(const nlohmann::json& request, bool from_params);

template <typename Options>
std::expected<nlohmann::json, std::string> edit_command_request(std::string_view group, std::string_view word,
                                                                const Options& options, bool has_params) {
  std::vector<EditOptionText> texts;
  for (const auto& o : options) {
    texts.push_back({o.name, o.value ? std::optional<std::string_view>(*o.value) : std::nullopt});
  }
  return edit_command_request(group, word, std::span<const EditOptionText>(texts), has_params);
}

/// Reads a `--params` file for the edit `edit_id`: the request with `edit` set
/// to that id and checked by `read_edit`, or the reason it cannot be used (the
/// system's error, the JSON reader's error, "these are parameters for `{}`,
/// not `{}`", or the edit reader's text).
std::expected<nlohmann::json, std::string> request_from_params_file(const std::filesystem::path& file,
                                                                    std::string_view edit_id);

/// The same, as the parsed edit.
std::expected<pellucora_ops::Edit, std::string> edit_from_params_file(const std::filesystem::path& file,
                                                                      std::string_view edit_id);

// The value readers; each checks form only.

/// "90", "1:30", "0:01:30.5": seconds, or none.
std::optional<double> parse_time(std::string_view text);
/// "FROM-TO" as {"from", "to"}, or none.
std::optional<nlohmann::json> parse_span(std::string_view text);
/// "X,Y,W,H" as {"x", "y", "w", "h"}, or none.
std::optional<nlohmann::json> parse_area(std::string_view text);
/// One side of a size, or the finished message about the whole value.
std::expected<std::uint32_t, std::string> parse_size_side(std::string_view option, std::string_view whole,
                                                          std::string_view side);
/// The JSON value of one option value, or none when it does not have the kind's form.
std::optional<nlohmann::json> read_option_value(OptionValueKind kind, std::string_view value);
/// The words that name a kind in "`{}` takes {}, not `{}`".
std::string_view option_kind_text(OptionValueKind kind);

}  // namespace pellucora_cli
