#include "pellucora/tools/libreoffice.hpp"

#include <fmt/format.h>

#include <memory>
#include <thread>

#include "pellucora/platform/text.hpp"
#include "pellucora/tools/tool_runner.hpp"

namespace pellucora_tools {

using namespace pellucora_core;

namespace fs = std::filesystem;
using pellucora_core::EngineError;

std::string profile_url(const fs::path& folder) {
  std::string text = pellucora_platform::lossy_utf8(folder.native());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  std::string url = text.starts_with('/') ? "file://" : "file:///";
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
    if (plain) {
      url.push_back(static_cast<char>(c));
    } else {
      url += fmt::format("%{:02X}", c);
    }
  }
  return url;
}

pellucora_core::EngineResult<fs::path> libreoffice_convert(const fs::path& soffice, const fs::path& input,
                                                           const fs::path& work, std::string_view ext,
                                                           const std::optional<std::string>& target,
                                                           const pellucora_core::CancelFlag& cancel) {
  const std::string conversion = target ? *target : std::string(ext);
  const std::string target_ext = conversion.substr(0, conversion.find(':'));
  const fs::path out = work / "out";
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) return std::unexpected(EngineError::io(ec));

  std::vector<std::string> args = {"-env:UserInstallation=" + profile_url(work / "profile"),
                                   "--headless",
                                   "--norestore",
                                   "--convert-to",
                                   conversion,
                                   "--outdir",
                                   out.string(),
                                   input.string()};
  auto child = pellucora_platform::start_process(pellucora_tools::tool_command(soffice, std::move(args), true));
  if (!child) {
    return std::unexpected(EngineError::failed(std::error_code(child.error()).message(), "LibreOffice"));
  }
  const int out_fd = child->take_stdout();
  const int err_fd = child->take_stderr();
  auto tail = std::make_shared<std::string>();
  std::thread out_reader([out_fd] {
    std::string ignored;
    pellucora_platform::read_all_and_close(out_fd, ignored);
  });
  std::thread tail_reader([tail, err_fd] { *tail = pellucora_tools::read_tail(err_fd); });
  pellucora_tools::ProgressChannel channel;
  auto waited = pellucora_tools::wait_for_tool(*child, cancel, channel, pellucora_core::ProgressFn{});
  if (!waited) {
    out_reader.detach();
    tail_reader.detach();
    return std::unexpected(std::move(waited.error()));
  }
  out_reader.join();
  tail_reader.join();
  std::string stem = input.has_stem() ? input.stem().string() : std::string();
  const fs::path expected = out / (stem + "." + target_ext);
  if (*waited && fs::is_regular_file(expected, ec)) return expected;
  return std::unexpected(EngineError::failed(pellucora_tools::failure_text(*tail), "LibreOffice"));
}

}  // namespace pellucora_tools
