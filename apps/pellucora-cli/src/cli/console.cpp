#include "console.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "pellucora/core/json.hpp"
#include "pellucora/platform/io.hpp"

namespace pellucora_cli {
namespace {

std::mutex& out_mutex() {
  static std::mutex m;
  return m;
}

// A closed or full standard stream cannot be reported anywhere: the text is dropped.
void write_all(int fd, std::string_view text) { (void)pellucora_platform::write_all(fd, text); }

}  // namespace

void write_stdout(std::string_view text) {
  std::lock_guard lock(out_mutex());
  write_all(1, text);
}

void write_stderr(std::string_view text) { write_all(2, text); }

void print_json(const nlohmann::json& value) { write_stdout(pellucora_core::json_pretty(value)); }

}  // namespace pellucora_cli
