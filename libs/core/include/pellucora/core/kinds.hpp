#pragma once
/// A file's kind from its extension, and the programs that do the work.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pellucora_core {

/// The kind of a file, taken from its extension alone. The order is fixed:
/// it is the order of the kind lists in JSON and of extension matching.
enum class FileKind : std::uint8_t {
  Image,
  Video,
  Audio,
  Pdf,
  Document,
  Spreadsheet,
  Presentation,
  Subtitle,
  Archive,
  Other,
};

/// "image", "video", ... as the kind is written in JSON.
std::string_view file_kind_text(FileKind kind);

/// The kind named by its JSON text, or none.
std::optional<FileKind> file_kind_from_text(std::string_view text);

/// The extension of the path's last component, ASCII-lower-cased; empty when
/// the name has none (".profile", "README", "..") or it is not valid UTF-8.
std::string lowercase_extension(const std::filesystem::path& path);

/// "jpe" and "jpeg" give "jpg", "tif" "tiff", "htm" "html", "aif" "aiff",
/// "markdown" "md"; every other text stands for itself.
std::string_view canonical_extension(std::string_view ext);

/// True when the canonical forms are equal.
bool extensions_match(std::string_view a, std::string_view b);

/// The extensions (lower case, no dot) of a kind; none for Other. The image
/// extensions are those of the picture format rows of `libs/codec` that are
/// picture files (a test of the engine holds them to the rows).
std::span<const std::string_view> file_kind_extensions(FileKind kind);

/// The kind of a path by its lower-cased extension; Other when unknown.
FileKind file_kind(const std::filesystem::path& path);

/// True for .docx, .xlsx and .pptx (ZIP-based office packages).
bool is_office_package(const std::filesystem::path& path);

/// The program that does a job. Builtin is the program itself.
enum class Tool : std::uint8_t { FFmpeg, Ghostscript, LibreOffice, Builtin, HeifConvert };

/// "FFmpeg", "Ghostscript", "LibreOffice", "Pellucora", "heif-convert".
std::string_view tool_display_name(Tool tool);

}  // namespace pellucora_core
