#include "pellucora/tools/heif.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>

#include "pellucora/core/kinds.hpp"
#include "pellucora/platform/io.hpp"
#include "pellucora/tools/tool_runner.hpp"

namespace pellucora_tools {

namespace fs = std::filesystem;
using pellucora_core::EngineError;
using pellucora_core::EngineResult;

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The PNG without its eXIf chunks, or none when it holds none (or is not a
// PNG whose chunks hold together, which the picture reader then judges).
std::optional<std::string> without_exif(const std::string& png) {
  constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (!std::string_view(png).starts_with(kSignature)) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(png.data());
  std::string out(kSignature);
  bool dropped = false;
  std::size_t at = kSignature.size();
  while (png.size() - at >= 12) {
    const std::uint64_t whole = 12 + std::uint64_t{be32(bytes + at)};
    if (whole > png.size() - at) return std::nullopt;
    if (std::memcmp(bytes + at + 4, "eXIf", 4) == 0) {
      dropped = true;
    } else {
      out.append(png, at, static_cast<std::size_t>(whole));
    }
    at += static_cast<std::size_t>(whole);
  }
  if (!dropped || at != png.size()) return std::nullopt;
  return out;
}

EngineResult<void> drop_exif_orientation(const fs::path& png) {
  auto bytes = pellucora_platform::read_file(png);
  if (!bytes) return std::unexpected(EngineError::io(bytes.error().code));
  auto cleaned = without_exif(*bytes);
  if (!cleaned) return {};
  const int fd = ::open(png.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return std::unexpected(EngineError::io(std::error_code(errno, std::generic_category())));
  const auto written = pellucora_platform::write_all(fd, *cleaned);
  const bool closed = ::close(fd) == 0;
  if (written) return std::unexpected(EngineError::io(written));
  if (!closed) return std::unexpected(EngineError::io(std::error_code(errno, std::generic_category())));
  return {};
}

}  // namespace

bool is_heif_family(const fs::path& path) {
  const std::string ext = pellucora_core::lowercase_extension(path);
  // AVIF is read by the program's codec (libavif), not through this program.
  return ext == "heic" || ext == "heif";
}

std::string heif_missing_text(const fs::path& input) {
  std::string format = pellucora_core::lowercase_extension(input);
  for (char& c : format) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (format.empty()) format = "HEIF";
  return fmt::format(
      "reading {} pictures needs heif-convert (libheif's decoder; Debian package libheif-examples), which was not "
      "found",
      format);
}

EngineResult<HeifPicture> decode_heif(const ToolPaths& tools, const fs::path& input, const fs::path& folder,
                                      const pellucora_core::CancelFlag& cancel) {
  if (!tools.heif_convert) {
    return std::unexpected(EngineError::failed(heif_missing_text(input),
                                               pellucora_core::tool_display_name(pellucora_core::Tool::HeifConvert)));
  }
  HeifPicture out;
  const fs::path work = pellucora_core::temp_path(folder);
  std::error_code ec;
  if (!fs::create_directory(work, ec)) {
    return std::unexpected(EngineError::io(ec ? ec : std::make_error_code(std::errc::file_exists)));
  }
  out.temp.push(work);
  // Paths are absolute, so a name beginning with "-" is never an option.
  const fs::path in = fs::absolute(input, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  const fs::path png = work / "picture.png";
  auto ran = run_tool(pellucora_core::Tool::HeifConvert, *tools.heif_convert, {"--quiet", in.string(), png.string()},
                      std::nullopt, cancel, nullptr, *tools.runner);
  if (!ran) return std::unexpected(std::move(ran.error()));
  // A file of several top-level pictures gives one PNG each, numbered from 1;
  // the first is taken.
  for (const fs::path& made : {png, work / "picture-1.png"}) {
    if (fs::is_regular_file(made, ec)) {
      if (auto dropped = drop_exif_orientation(made); !dropped) return std::unexpected(std::move(dropped.error()));
      out.png = made;
      return out;
    }
  }
  return std::unexpected(EngineError::failed("heif-convert wrote no picture",
                                             pellucora_core::tool_display_name(pellucora_core::Tool::HeifConvert)));
}

}  // namespace pellucora_tools
