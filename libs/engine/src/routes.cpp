#include "pellucora/engine/routes.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace pellucora_engine {

using namespace pellucora_core;
using namespace pellucora_documents;
using namespace pellucora_sheets;
using namespace pellucora_tools;

using pellucora_codec::PictureFormat;
using pellucora_codec::PictureOp;

BuiltinRoute BuiltinRoute::picture_route(PictureOp op, PictureFormat target) {
  BuiltinRoute r;
  r.kind = Kind::Picture;
  r.picture = pellucora_codec::PictureOptions{op, target, 90};
  return r;
}
BuiltinRoute BuiltinRoute::subtitle_route(SubtitleFormat format) {
  BuiltinRoute r;
  r.kind = Kind::Subtitles;
  r.subtitles = format;
  return r;
}
BuiltinRoute BuiltinRoute::sheet_route(SheetFormat format) {
  BuiltinRoute r;
  r.kind = Kind::Sheet;
  r.sheet = format;
  return r;
}
BuiltinRoute BuiltinRoute::document_route(DocumentFormat format) {
  BuiltinRoute r;
  r.kind = Kind::Document;
  r.document = format;
  return r;
}
BuiltinRoute BuiltinRoute::office_pdf_route() {
  BuiltinRoute r;
  r.kind = Kind::OfficePdf;
  return r;
}

bool BuiltinRoute::operator==(const BuiltinRoute& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Picture:
      return picture.op == o.picture.op && picture.target == o.picture.target &&
             picture.quality == o.picture.quality;
    case Kind::Subtitles: return subtitles == o.subtitles;
    case Kind::Sheet: return sheet == o.sheet;
    case Kind::Document: return document == o.document;
    case Kind::OfficePdf: return true;
  }
  return false;
}

namespace {

// The formats the picture code reads: PNG, JPEG, WebP, BMP, TIFF, GIF and ICO.
bool readable_picture(std::string_view ext) {
  auto f = pellucora_codec::picture_format_from_extension(ext);
  return static_cast<std::uint8_t>(f) <= static_cast<std::uint8_t>(PictureFormat::Ico);
}

bool document_extension(std::string_view ext) {
  return ext == "docx" || ext == "odt" || ext == "rtf" || ext == "txt" || ext == "md";
}

struct PictureRow {
  std::string_view id;
  PictureOp op;
  PictureFormat target;
};
constexpr PictureRow kPictureRows[] = {
    {"img.png", PictureOp::Keep, PictureFormat::Png},   {"img.jpg", PictureOp::Keep, PictureFormat::Jpeg},
    {"img.webp", PictureOp::Keep, PictureFormat::Webp}, {"img.bmp", PictureOp::Keep, PictureFormat::Bmp},
    {"img.tiff", PictureOp::Keep, PictureFormat::Tiff}, {"img.gif", PictureOp::Keep, PictureFormat::Gif},
    {"img.ico", PictureOp::Keep, PictureFormat::Ico},   {"img.pdf", PictureOp::Keep, PictureFormat::Pdf},
    {"tool.rotate_cw", PictureOp::RotateCw, PictureFormat::None},
};

struct SheetRow {
  std::string_view id;
  SheetFormat format;
};
constexpr SheetRow kSheetRows[] = {{"sheet.xlsx", SheetFormat::Xlsx},
                                   {"sheet.ods", SheetFormat::Ods},
                                   {"sheet.csv", SheetFormat::Csv},
                                   {"sheet.tsv", SheetFormat::Tsv}};

struct DocRow {
  std::string_view id;
  DocumentFormat format;
};
constexpr DocRow kDocRows[] = {{"doc.docx", DocumentFormat::Docx}, {"doc.odt", DocumentFormat::Odt},
                               {"doc.rtf", DocumentFormat::Rtf},   {"doc.txt", DocumentFormat::Txt},
                               {"doc.html", DocumentFormat::Html}, {"doc.md", DocumentFormat::Md},
                               {"doc.epub", DocumentFormat::Epub}};

}  // namespace

std::optional<BuiltinRoute> builtin_route(const Action& action, const std::filesystem::path& input,
                                          const ToolPaths& tools) {
  const std::string ext = lowercase_extension(input);
  const FileKind kind = file_kind(input);
  const std::string_view id = action.id;

  for (const auto& row : kPictureRows) {
    if (row.id != id) continue;
    if (!readable_picture(ext)) return std::nullopt;
    // With an FFmpeg that writes WebP, FFmpeg does it.
    if (id == "img.webp" && is_available(action, tools)) return std::nullopt;
    return BuiltinRoute::picture_route(row.op, row.target);
  }
  if (id == "sub.srt" || id == "sub.vtt" || id == "sub.txt") {
    if (kind != FileKind::Subtitle) return std::nullopt;
    auto format = id == "sub.srt" ? SubtitleFormat::Srt : id == "sub.vtt" ? SubtitleFormat::Vtt : SubtitleFormat::Txt;
    return BuiltinRoute::subtitle_route(format);
  }
  for (const auto& row : kSheetRows) {
    if (row.id != id) continue;
    if (kind != FileKind::Spreadsheet) return std::nullopt;
    return BuiltinRoute::sheet_route(row.format);
  }
  for (const auto& row : kDocRows) {
    if (row.id != id) continue;
    if (!document_extension(ext)) return std::nullopt;
    return BuiltinRoute::document_route(row.format);
  }
  if (id == "office.pdf") {
    if (is_office_package(input)) {
      if (tools.libreoffice) return std::nullopt;
      if (tools.cli_program) return BuiltinRoute::office_pdf_route();
      if (kind == FileKind::Presentation) return std::nullopt;
      return BuiltinRoute::document_route(DocumentFormat::Pdf);
    }
    if (document_extension(ext) || kind == FileKind::Spreadsheet) {
      return BuiltinRoute::document_route(DocumentFormat::Pdf);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

EngineResult<std::filesystem::path> job_tool_path(const ConversionJob& job, const ToolPaths& tools) {
  const auto& path = tool_path(tools, job.tool);
  if (!path) return std::unexpected(EngineError::tool_not_found(job.tool));
  if (job.encoder && !has_capability(tools.capabilities, *job.encoder)) {
    return std::unexpected(EngineError::failed(
        fmt::format("this FFmpeg build has no `{}` encoder", *job.encoder), tool_display_name(job.tool)));
  }
  return *path;
}

EngineResult<void> engine_error_from_codec(const pellucora_codec::CodecResult<void>& result) {
  if (result) return {};
  return std::unexpected(failed_builtin(pellucora_codec::codec_error_message(result.error())));
}

}  // namespace pellucora_engine
