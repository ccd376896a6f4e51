/*
 * Classifies files by extension and names each kind in text. A single static table, ordered by the
 * numeric value of FileKind, holds each kind's text and extensions. Lookups by kind index straight
 * into the table, while lookups by text or extension scan it in order. lowercase_extension sets
 * the extension rule used for classification. canonical_extension folds alternative spellings
 * together so that extensions_match treats them as one format.
 */
#include "pellucora/core/kinds.hpp"

#include <array>
#include <initializer_list>

#include "pellucora/platform/text.hpp"

namespace pellucora_core {
namespace {

struct KindRow {
  FileKind kind;
  std::string_view text;
  // Lowercase extensions without the dot, compared exactly.
  std::initializer_list<std::string_view> exts;
};

const std::array<KindRow, 10>& kind_rows() {
  // Row order must match FileKind's enumerator values, because file_kind_text and
  // file_kind_extensions index by the cast kind.
  static const std::array<KindRow, 10> rows{{
      {FileKind::Image,
       "image",
       {"png", "apng", "jpg", "jpeg", "webp", "avif", "avifs", "heic", "heif", "bmp", "tif", "tiff", "gif", "ico"}},
      {FileKind::Video, "video", {"mp4", "m4v", "mkv", "webm", "mov", "avi", "flv", "wmv", "mpg", "mpeg", "ts", "3gp"}},
      {FileKind::Audio, "audio", {"mp3", "wav", "flac", "ogg", "oga", "opus", "m4a", "aac", "wma", "aif", "aiff"}},
      {FileKind::Pdf, "pdf", {"pdf"}},
      {FileKind::Document, "document", {"doc", "docx", "odt", "rtf", "txt", "md"}},
      {FileKind::Spreadsheet, "spreadsheet", {"xls", "xlsx", "xlsm", "xlsb", "ods", "csv", "tsv"}},
      {FileKind::Presentation, "presentation", {"ppt", "pptx", "odp"}},
      {FileKind::Subtitle, "subtitle", {"srt", "vtt"}},
      {FileKind::Archive, "archive", {"zip", "tar", "gz", "tgz"}},
      {FileKind::Other, "other", {}},
  }};
  return rows;
}

}  // namespace

std::string_view file_kind_text(FileKind kind) {
  return kind_rows()[static_cast<std::size_t>(kind)].text;
}

std::optional<FileKind> file_kind_from_text(std::string_view text) {
  for (const auto& row : kind_rows()) {
    // The match is exact and case-sensitive, so "Image" gives nullopt.
    if (row.text == text) return row.kind;
  }
  return std::nullopt;
}

std::string lowercase_extension(const std::filesystem::path& path) {
  // Our own rule, not std::filesystem's: "x." has the empty extension and a
  // name whose only dot is its first character has none.
  const std::string name = path.filename().string();
  // A filename of "." or ".." has no extension.
  if (name.empty() || name == "." || name == "..") return {};
  const auto dot = name.rfind('.');
  // ".bashrc" has no extension, "archive.tar.gz" gives "gz" and "x." gives the empty string.
  if (dot == std::string::npos || dot == 0) return {};
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  // A non-UTF-8 extension yields empty, so the file counts as Other.
  if (!pellucora_platform::is_valid_utf8(ext)) return {};
  return pellucora_platform::ascii_lower(ext);
}

std::span<const std::string_view> file_kind_extensions(FileKind kind) {
  const auto& exts = kind_rows()[static_cast<std::size_t>(kind)].exts;
  return {exts.begin(), exts.size()};
}

FileKind file_kind(const std::filesystem::path& path) {
  const std::string ext = lowercase_extension(path);
  // An empty extension skips the scan; the Other row lists none anyway.
  if (ext.empty()) return FileKind::Other;
  for (const auto& row : kind_rows()) {
    // The first matching row wins, in table order.
    for (auto e : row.exts) {
      if (e == ext) return row.kind;
    }
  }
  return FileKind::Other;
}

bool is_office_package(const std::filesystem::path& path) {
  const std::string ext = lowercase_extension(path);
  // Compared after lowercasing, so "X.DOCX" counts.
  return ext == "docx" || ext == "xlsx" || ext == "pptx";
}

std::string_view tool_display_name(Tool tool) {
  switch (tool) {
    case Tool::FFmpeg: return "FFmpeg";
    case Tool::Ghostscript: return "Ghostscript";
    case Tool::LibreOffice: return "LibreOffice";
    case Tool::Builtin: return "Pellucora";
    case Tool::HeifConvert: return "heif-convert";
  }
  // Fallback for a value outside the enumerators.
  return "Pellucora";
}

std::string_view canonical_extension(std::string_view ext) {
  // Inputs are expected in lowercase: "JPEG" is returned unchanged.
  if (ext == "jpe" || ext == "jpeg") return "jpg";
  if (ext == "tif") return "tiff";
  // An animated PNG and an AVIF sequence are files of the format they extend.
  if (ext == "apng") return "png";
  if (ext == "avifs") return "avif";
  if (ext == "htm") return "html";
  if (ext == "aif") return "aiff";
  if (ext == "markdown") return "md";
  return ext;
}

bool extensions_match(std::string_view a, std::string_view b) {
  // "jpeg" and "jpe" both become "jpg" and match, as do "tif" and "tiff".
  return canonical_extension(a) == canonical_extension(b);
}

}  // namespace pellucora_core
