#include "pellucora/tools/heif.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <fstream>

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

// heif-convert leaves an empty or cut PNG and still exits 0 when libpng
// refuses to write it (an ICC profile whose length is off): a whole PNG ends
// with its IEND chunk.
bool complete_png(const fs::path& png) {
  std::ifstream in(png, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  constexpr std::string_view kEnd("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  if (size < 8 + static_cast<std::streamoff>(kEnd.size())) return false;
  char tail[12];
  in.seekg(size - static_cast<std::streamoff>(kEnd.size()));
  return in.read(tail, sizeof tail) && std::string_view(tail, sizeof tail) == kEnd;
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
                                      const pellucora_core::CancelFlag& cancel, const HeifCopy& copy) {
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
  const std::string tool(pellucora_core::tool_display_name(pellucora_core::Tool::HeifConvert));
  // heif-convert writes every top-level picture of the file, numbered from 1
  // when there are several; the copy leaves it only the primary one.
  fs::path source = in;
  if (copy) {
    const fs::path primary = work / "primary.heif";
    auto made = copy(in, primary, false);
    if (!made) return std::unexpected(std::move(made.error()));
    if (*made) source = primary;
  }
  const fs::path png = work / "picture.png";
  auto decode = [&](const fs::path& from) -> EngineResult<std::optional<fs::path>> {
    auto ran = run_tool(pellucora_core::Tool::HeifConvert, *tools.heif_convert, {"--quiet", from.string(), png.string()},
                        std::nullopt, cancel, nullptr, *tools.runner);
    if (!ran) return std::unexpected(std::move(ran.error()));
    for (const fs::path& made : {png, work / "picture-1.png"}) {
      if (complete_png(made)) return made;
    }
    return std::nullopt;
  };
  auto made = decode(source);
  if (!made) return std::unexpected(std::move(made.error()));
  if (!*made && copy) {
    // The picture itself was read; only its ICC profile could not go into
    // the PNG. The program keeps no profile in what it writes, so it decodes
    // a copy without one.
    for (const fs::path& left : {png, work / "picture-1.png", source}) {
      if (left != in) fs::remove(left, ec);
    }
    const fs::path plain = work / "plain.heif";
    auto without = copy(in, plain, true);
    if (!without) return std::unexpected(std::move(without.error()));
    if (*without) {
      made = decode(plain);
      if (!made) return std::unexpected(std::move(made.error()));
    }
  }
  if (*made) {
    if (auto dropped = drop_exif_orientation(**made); !dropped) return std::unexpected(std::move(dropped.error()));
    out.png = **made;
    return out;
  }
  return std::unexpected(EngineError::failed("heif-convert wrote no picture", tool));
}

}  // namespace pellucora_tools
