#pragma once
/// What the argument parser needs of the edit commands' option tables: whether an
/// option belongs to an edit (and takes a value), and the edit request built from
/// the options collected for it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "args.hpp"

namespace pellucora_cli {

/// For the edit `word` of the group command: none when the edit or the option does
/// not exist; else whether the option takes a value (false for the flag kinds).
std::optional<bool> edit_option_takes_value(Command group, std::string_view word,
                                            std::string_view option);

/// The edit request (an object whose `edit` member is the edit id) built from the
/// options, or the message of the first option that cannot be used.
std::expected<nlohmann::json, std::string> edit_request_from_options(
    Command group, std::string_view word, const std::vector<EditOptionArg>& options);

}  // namespace pellucora_cli

#include <filesystem>
#include <span>
#include <utility>

#include "cli_error.hpp"
#include "pellucora/core/kinds.hpp"
#include "pellucora/core/progress.hpp"
#include "pellucora/draw/fonts.hpp"
#include "pellucora/ops/edit.hpp"
#include "pellucora/tools/tool_paths.hpp"

namespace pellucora_cli {

/// The edit id of a request ("" when it has none).
std::string edit_request_id(const nlohmann::json& request);

/// Reads the request as the edit reader does; the reader's message on failure.
std::expected<void, std::string> check_edit_request(const nlohmann::json& request);

/// True for the edits that make one result from all inputs at once.
bool edit_takes_all_inputs(std::string_view edit_id);

/// For `compress` with a target: (made size, target size) when the result is over it.
std::optional<std::pair<std::uint64_t, std::uint64_t>> edit_over_target(const pellucora_ops::EditRead& edit,
                                                                        const std::filesystem::path& input,
                                                                        const std::filesystem::path& made);

}  // namespace pellucora_cli
