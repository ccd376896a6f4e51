#include "cli_error.hpp"

#include <fmt/format.h>

#include "console.hpp"
#include "pellucora/core/display.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_cli {

CliError usage_error(std::string message) { return CliError{std::move(message), "usage", 2}; }
CliError no_input_error(std::string message) { return CliError{std::move(message), "no_input", 3}; }
CliError output_error(std::string message) { return CliError{std::move(message), "output", 1}; }

CliError usage_path_error(const std::filesystem::path& path, std::string_view error) {
  return usage_error(fmt::format("{}: {}", pellucora_platform::lossy_utf8(path.native()), error));
}

int report_cli_error(const CliError& error, bool json_requested) {
  // The values a message quotes (a command, an option, a value) are the
  // user's: a long one is cut, whichever message quotes it.
  const std::string message = pellucora_platform::cut_quoted_values(error.message);
  if (json_requested) {
    nlohmann::json body = nlohmann::json::object();
    body["code"] = error.code;
    body["kind"] = error.kind;
    body["message"] = message;
    print_json(nlohmann::json{{"error", body}});
  }
  // The terminal gets the names a message quotes from inside a file escaped; the JSON keeps them whole.
  write_stderr(fmt::format("pellucora-cli: {}\n", pellucora_core::printed_message(message)));
  return error.code;
}

}  // namespace pellucora_cli
