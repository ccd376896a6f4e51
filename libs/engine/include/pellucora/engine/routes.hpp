#pragma once
/// Built-in routes: for one catalogue entry and one input, whether the program
/// does the job itself (pictures, subtitles, spreadsheets, documents, office
/// files to PDF) instead of starting the entry's external tool.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "pellucora/codec/picture.hpp"
#include "pellucora/core/engine_error.hpp"
#include "pellucora/documents/documents.hpp"
#include "pellucora/engine/actions.hpp"
#include "pellucora/engine/subtitles.hpp"
#include "pellucora/sheets/sheets.hpp"
#include "pellucora/tools/tool_paths.hpp"

namespace pellucora_engine {

/// How the program does a job itself. Only the member of `kind` is meaningful.
struct BuiltinRoute {
  enum class Kind : std::uint8_t { Picture, Subtitles, Sheet, Document, OfficePdf };
  Kind kind = Kind::Picture;
  pellucora_codec::PictureOptions picture;
  SubtitleFormat subtitles = SubtitleFormat::Srt;
  pellucora_sheets::SheetFormat sheet = pellucora_sheets::SheetFormat::Xlsx;
  pellucora_documents::DocumentFormat document = pellucora_documents::DocumentFormat::Docx;

  static BuiltinRoute picture_route(pellucora_codec::PictureOp op, pellucora_codec::PictureFormat target);
  static BuiltinRoute subtitle_route(SubtitleFormat format);
  static BuiltinRoute sheet_route(pellucora_sheets::SheetFormat format);
  static BuiltinRoute document_route(pellucora_documents::DocumentFormat format);
  static BuiltinRoute office_pdf_route();

  bool operator==(const BuiltinRoute& other) const;
};

/// The route for the entry on this input, or none (the external job runs).
/// Reads only the input's name and the found tools; never opens the file.
std::optional<BuiltinRoute> builtin_route(const Action& action, const std::filesystem::path& input,
                                          const pellucora_tools::ToolPaths& tools);

/// The path of the tool that the job starts. ToolNotFound when it is missing;
/// Failed "this FFmpeg build has no `{}` encoder" when its encoder is not there.
pellucora_core::EngineResult<std::filesystem::path> job_tool_path(const ConversionJob& job,
                                                                  const pellucora_tools::ToolPaths& tools);

/// A picture conversion's result as an engine result: a codec error becomes
/// Failed with the codec's text and the tool "Pellucora".
pellucora_core::EngineResult<void> engine_error_from_codec(const pellucora_codec::CodecResult<void>& result);

}  // namespace pellucora_engine
