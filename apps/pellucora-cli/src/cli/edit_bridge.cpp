/*
 * Connects the argument parser's Command values and collected option arguments to the string-keyed
 * edit option tables and to the edit reader in pellucora_ops. Each function names the group with
 * command_name, or passes an edit id or request through, and defers to the tables or the reader;
 * none keeps state between calls.
 */
#include "edit_bridge.hpp"

#include <fmt/format.h>

#include "edit_options.hpp"
#include "pellucora/ops/compress.hpp"
#include "pellucora/ops/edit.hpp"
#include "pellucora/ops/run_edit.hpp"

namespace pellucora_cli {

std::optional<bool> edit_option_takes_value(Command group, std::string_view word, std::string_view option) {
  const auto* o = find_edit_option(command_name(group), word, option);
  if (!o) return std::nullopt;
  // Whether a value follows depends only on the option's kind, so every option of one kind behaves
  // alike on the command line.
  return option_takes_value(o->kind);
}

std::expected<nlohmann::json, std::string> edit_request_from_options(Command group, std::string_view word,
                                                                     const std::vector<EditOptionArg>& options) {
  // Each value is viewed from `options` rather than copied, so `texts` is only used within this
  // call; an option given without a value stays none rather than becoming an empty string.
  std::vector<EditOptionText> texts;
  for (const auto& o : options) {
    texts.push_back({o.name, o.value ? std::optional<std::string_view>(*o.value) : std::nullopt});
  }
  return pellucora_cli::edit_request_from_options(command_name(group), word,
                                                  std::span<const EditOptionText>(texts));
}

std::string edit_request_id(const nlohmann::json& request) {
  // A request that is not an object, has no `edit` member, or holds a non-string there yields the
  // empty string.
  if (request.is_object() && request.contains("edit") && request["edit"].is_string()) {
    return request["edit"].get<std::string>();
  }
  return {};
}

std::expected<void, std::string> check_edit_request(const nlohmann::json& request) {
  auto edit = pellucora_ops::read_edit(request);
  if (!edit) return std::unexpected(edit.error());
  return {};
}

bool edit_takes_all_inputs(std::string_view id) {
  const auto* entry = pellucora_ops::find_edit_entry(id);
  // An id with no entry counts as false, the same as an edit that works on one input at a time.
  return entry && entry->many;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> edit_over_target(const pellucora_ops::EditRead& edit,
                                                                        const std::filesystem::path& input,
                                                                        const std::filesystem::path& made) {
  // When the edit was not read there is nothing to compare against, so no over-target pair is
  // reported.
  if (!edit) return std::nullopt;
  return pellucora_ops::compress_over_target(*edit, input, made);
}

}  // namespace pellucora_cli
