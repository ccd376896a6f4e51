/*
 * Decides when a conversion row's work can be done by the program's own code instead of an
 * external tool, and builds the route values that describe that work. The static factories each
 * set `kind` and the one payload that kind uses, and `operator==` compares only that payload.
 * `builtin_route` takes the route stored on an action's job and checks it against the actual input
 * file: whether our code reads that file, whether an animation should go to the tool, and whether
 * a WebP should be written lossy. The Office-to-PDF case is settled by `office_pdf`, which looks
 * at the installed programs. `job_tool_path` is the check made before an external job runs: the
 * tool's path must be known and its encoder present.
 */
#include "pellucora/engine/routes.hpp"

#include <fmt/format.h>

#include "pellucora/codec/picture_formats.hpp"
#include "pellucora/documents/read.hpp"

#include <string>
#include <string_view>

namespace pellucora_engine {

using namespace pellucora_core;
using namespace pellucora_documents;
using namespace pellucora_sheets;
using namespace pellucora_tools;

using pellucora_codec::PictureFormat;
using pellucora_codec::PictureOp;
using pellucora_codec::PictureReader;

// Quality is fixed at 90; `lossy` keeps its default until `builtin_route` sets it.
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

// Only the payload of the shared kind is compared, so fields that belong to other kinds never make
// two routes differ.
bool BuiltinRoute::operator==(const BuiltinRoute& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Picture:
      return picture.op == o.picture.op && picture.target == o.picture.target &&
             picture.quality == o.picture.quality && picture.lossy == o.picture.lossy;
    case Kind::Subtitles: return subtitles == o.subtitles;
    case Kind::Sheet: return sheet == o.sheet;
    case Kind::Document: return document == o.document;
    case Kind::OfficePdf: return true;
  }
  // Reached only for a kind value outside the listed cases.
  return false;
}

namespace {

// A picture the codec reads, or one libheif's program decodes for it when the
// program is there.
bool readable_picture(std::string_view ext, const ToolPaths& tools) {
  // The format needs a row marked as a picture file; the row's reader then decides.
  const auto* row = pellucora_codec::picture_format_row(ext);
  if (!row || !row->picture_file) return false;
  switch (row->reader) {
    case PictureReader::Codec: return true;
    case PictureReader::HeifConvert:
    // Both HEIF reader kinds count as readable only when heif_convert's path is known.
    case PictureReader::HeifConvertElseFfmpeg: return tools.heif_convert.has_value();
    case PictureReader::None: return false;
  }
  return false;
}

// For an Office package, an installed LibreOffice wins: nullopt lets the external tool run.
// Otherwise `cli_program` gives the OfficePdf route, a presentation gets nothing, and other
// packages go through the document reader. Files that are not packages get the document route when
// our reader takes the extension or the file is any spreadsheet.
std::optional<BuiltinRoute> office_pdf(const std::filesystem::path& input, std::string_view ext, FileKind kind,
                                       const ToolPaths& tools) {
  if (is_office_package(input)) {
    if (tools.libreoffice) return std::nullopt;
    if (tools.cli_program) return BuiltinRoute::office_pdf_route();
    if (kind == FileKind::Presentation) return std::nullopt;
    return BuiltinRoute::document_route(DocumentFormat::Pdf);
  }
  if (pellucora_documents::reads_document(ext) || kind == FileKind::Spreadsheet) {
    return BuiltinRoute::document_route(DocumentFormat::Pdf);
  }
  return std::nullopt;
}

}  // namespace

// Returns the route to use, possibly as an adjusted copy, or nullopt when the external tool must
// do the work.
std::optional<BuiltinRoute> builtin_route(const Action& action, const std::filesystem::path& input,
                                          const ToolPaths& tools) {
  const auto* job = action.job();
  if (!job || !job->builtin) return std::nullopt;
  const BuiltinRoute& route = *job->builtin;
  const std::string ext = lowercase_extension(input);
  const FileKind kind = file_kind(input);
  // Whether our own code can read this input for the route's kind.
  bool reads = false;
  switch (route.kind) {
    case BuiltinRoute::Kind::Picture: reads = readable_picture(ext, tools); break;
    case BuiltinRoute::Kind::Subtitles: reads = kind == FileKind::Subtitle; break;
    case BuiltinRoute::Kind::Sheet: reads = kind == FileKind::Spreadsheet; break;
    case BuiltinRoute::Kind::Document: reads = pellucora_documents::reads_document(ext); break;
    // OfficePdf makes its own decision and skips the animation and WebP adjustments below.
    case BuiltinRoute::Kind::OfficePdf: return office_pdf(input, ext, kind, tools);
  }
  if (!reads) return std::nullopt;
  // The row's tool is taken only for what the program's own codec cannot do
  // as well: an animation's frames. A still picture the codec reads is
  // decoded and written by it, the same on every machine.
  if (route.tool_first && is_available(action, tools) && pellucora_codec::picture_file_animated(input))
    return std::nullopt;
  // Where FFmpeg's WebP encoder would have written the picture, ours writes what it wrote: a lossy
  // WebP at the row's quality. Only the stand-in for a missing encoder writes lossless.
  if (route.kind == BuiltinRoute::Kind::Picture && route.picture.target == pellucora_codec::PictureFormat::Webp &&
      route.tool_first && is_available(action, tools)) {
    // A copy, so that the catalogue's stored route keeps its own `lossy` value for the case where
    // the tool is missing.
    BuiltinRoute lossy = route;
    lossy.picture.lossy = true;
    return lossy;
  }
  return route;
}

// Fails in two ways: the tool's path is unknown, or the job names an encoder that is absent from
// the detected capabilities.
EngineResult<std::filesystem::path> job_tool_path(const ConversionJob& job, const ToolPaths& tools) {
  const auto& path = tool_path(tools, job.tool);
  if (!path) return std::unexpected(EngineError::tool_not_found(job.tool));
  if (job.encoder && !has_capability(tools.capabilities, *job.encoder)) {
    return std::unexpected(EngineError::failed(
        fmt::format("this FFmpeg build has no `{}` encoder", *job.encoder), tool_display_name(job.tool)));
  }
  return *path;
}

// Passes through the codec's message about the AVIF library; nullopt presumably means nothing is
// missing.
std::optional<std::string> avif_missing() { return pellucora_codec::avif_library_missing(); }

}  // namespace pellucora_engine
