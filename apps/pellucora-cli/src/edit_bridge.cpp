/*
 * The edit-command entry points. Option lookup gives no answer, and building a request from
 * options or running a request returns an error that names the command or the edit id. The size
 * check returns nothing. Only reading the edit id, checking that one is present and the all-inputs
 * test look at the request.
 */
#include "edit_bridge.hpp"

#include <fmt/format.h>

namespace pellucora_cli {

// The option tables of the edit commands are not built yet: no option is
// recognised as an edit's own, and an edit command answers with a clear error.
std::optional<bool> edit_option_takes_value(Command, std::string_view, std::string_view) {
  return std::nullopt;
}

std::expected<nlohmann::json, std::string> edit_request_from_options(
    Command group, std::string_view word, const std::vector<EditOptionArg>&) {
  return std::unexpected(fmt::format("`{} {}` is not built yet", command_name(group), word));
}

}  // namespace pellucora_cli

namespace pellucora_cli {

std::string edit_request_id(const nlohmann::json& request) {
  // A request that is not an object, or whose edit is missing or not a string, gives an empty id;
  // for example {"edit": 3} gives "".
  if (request.is_object() && request.contains("edit") && request["edit"].is_string()) {
    return request["edit"].get<std::string>();
  }
  return {};
}

std::expected<void, std::string> check_edit_request(const nlohmann::json& request) {
  // An empty id counts as absent, so {"edit": ""} is rejected just like a request without the key.
  if (!request.is_object() || edit_request_id(request).empty()) {
    return std::unexpected(std::string("`edit` must name the edit, e.g. \"video_trim\""));
  }
  return {};
}

bool edit_takes_all_inputs(std::string_view id) {
  // An exact match against these three ids; any other id gives false.
  return id == "pdf_merge" || id == "video_join" || id == "image_collage";
}

std::expected<std::vector<std::filesystem::path>, FileFailure> run_edit_request(
    const nlohmann::json& request, const std::vector<std::filesystem::path>&, const std::filesystem::path&,
    const pellucora_core::ToolPaths&, const pellucora_core::ProgressFn&, const pellucora_core::CancelFlag&) {
  // The error carries the id read from the request, which is empty when the request names none.
  return std::unexpected(
      file_failure(FailReason::Failed, fmt::format("the edit `{}` is not built yet", edit_request_id(request))));
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> edit_over_target(const nlohmann::json&,
                                                                        const std::filesystem::path&,
                                                                        const std::filesystem::path&) {
  return std::nullopt;
}

}  // namespace pellucora_cli
