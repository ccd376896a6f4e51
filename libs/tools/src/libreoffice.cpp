#include "pellucora/tools/libreoffice.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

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

std::uint64_t libreoffice_time_limit(const fs::path& input) {
  std::error_code ec;
  const auto size = fs::file_size(input, ec);
  if (ec) return 120;
  // Two seconds per whole MiB on top of two minutes, at most ten minutes.
  return 120 + std::min<std::uint64_t>((size >> 19) & ~std::uint64_t{1}, 480);
}

pellucora_core::EngineResult<fs::path> libreoffice_convert(const fs::path& soffice, const fs::path& input,
                                                           const fs::path& work, std::string_view ext,
                                                           const std::optional<std::string>& target,
                                                           const pellucora_core::CancelFlag& cancel,
                                                           ToolRunner& runner) {
  const std::string conversion = target ? *target : std::string(ext);
  const std::string target_ext = conversion.substr(0, conversion.find(':'));
  // LibreOffice reads a profile URL of a relative folder ("file:///./...") from
  // the root of the file system: every path it gets is absolute. The work
  // folder is private, so no one else can read the profile or the result.
  std::error_code ec;
  const fs::path abs_work = fs::absolute(work, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  if (::mkdir(abs_work.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(EngineError::io(std::error_code(errno, std::generic_category())));
  const fs::path out = abs_work / "out";
  fs::create_directories(out, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  // A profile of its own for every run: LibreOffice refuses a second instance
  // on a profile in use, and keeps recent files and macros security there.
  // mkdtemp makes it private (0700) under a name no one can guess in advance.
  std::string templ = (abs_work / "profile-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr)
    return std::unexpected(EngineError::io(std::error_code(errno, std::generic_category())));
  const fs::path profile = templ;
  struct RemoveProfile {
    fs::path path;
    ~RemoveProfile() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_profile{profile};

  std::vector<std::string> args = {"-env:UserInstallation=" + profile_url(profile),
                                   "--headless",
                                   "--norestore",
                                   "--convert-to",
                                   conversion,
                                   "--outdir",
                                   out.string(),
                                   input.string()};
  ToolRun run = tool_command(soffice, std::move(args), true);
  run.out = Capture::Discard;
  run.err = Capture::Tail;
  run.cancel = cancel;
  const auto limit = libreoffice_time_limit(input);
  run.time_limit = std::chrono::milliseconds(std::chrono::seconds(limit));
  auto ended = runner.run(run);
  if (!ended) {
    switch (ended.error().kind) {
      case RunFailure::Kind::NotStarted:
        return std::unexpected(EngineError::failed(ended.error().error.message(), "LibreOffice"));
      case RunFailure::Kind::Cancelled: return std::unexpected(EngineError::cancelled());
      case RunFailure::Kind::TimedOut:
        return std::unexpected(EngineError::failed(
            fmt::format("LibreOffice was stopped after {} s on this file; it may be damaged", limit), "LibreOffice"));
      case RunFailure::Kind::Io: return std::unexpected(EngineError::io(ended.error().error));
    }
  }
  std::string stem = input.has_stem() ? input.stem().string() : std::string();
  const fs::path expected = out / (stem + "." + target_ext);
  if (ended->exit_code == 0 && fs::is_regular_file(expected, ec)) return expected;
  if (ended->signal != 0)
    return std::unexpected(EngineError::failed(crash_text("LibreOffice", ended->signal), "LibreOffice"));
  return std::unexpected(EngineError::failed(failure_text(ended->err), "LibreOffice"));
}

}  // namespace pellucora_tools
