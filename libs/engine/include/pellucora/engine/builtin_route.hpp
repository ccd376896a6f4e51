#pragma once
/// How the program does a catalogue job itself instead of starting the row's
/// external tool; each conversion row names its own.
#include <cstdint>

#include "pellucora/codec/picture.hpp"
#include "pellucora/documents/documents.hpp"
#include "pellucora/engine/subtitles.hpp"
#include "pellucora/sheets/sheets.hpp"

namespace pellucora_engine {

/// How the program does a job itself. Only the member of `kind` is meaningful.
struct BuiltinRoute {
  enum class Kind : std::uint8_t { Picture, Subtitles, Sheet, Document, OfficePdf };
  Kind kind = Kind::Picture;
  pellucora_codec::PictureOptions picture;
  SubtitleFormat subtitles = SubtitleFormat::Srt;
  pellucora_sheets::SheetFormat sheet = pellucora_sheets::SheetFormat::Xlsx;
  pellucora_documents::DocumentFormat document = pellucora_documents::DocumentFormat::Docx;
  /// The row's own tool does the job whenever it can run here; the program only
  /// stands in for it.
  bool tool_first = false;

  static BuiltinRoute picture_route(pellucora_codec::PictureOp op, pellucora_codec::PictureFormat target);
  static BuiltinRoute subtitle_route(SubtitleFormat format);
  static BuiltinRoute sheet_route(pellucora_sheets::SheetFormat format);
  static BuiltinRoute document_route(pellucora_documents::DocumentFormat format);
  static BuiltinRoute office_pdf_route();

  /// The same work (`tool_first` is about choosing it, not about the work).
  bool operator==(const BuiltinRoute& other) const;
};

}  // namespace pellucora_engine
