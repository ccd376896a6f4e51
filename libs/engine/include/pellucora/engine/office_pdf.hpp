#pragma once
/// DOCX, XLSX and PPTX to PDF without LibreOffice: the program's own office worker, started as a child
/// process with a time limit, then the built-in document converter for DOCX and XLSX as a last resort.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellucora/core/engine_error.hpp"
#include "pellucora/core/progress.hpp"
#include "pellucora/tools/tool_paths.hpp"

namespace pellucora_engine {

/// One note of the worker about a PDF it made.
struct OfficeNote {
  enum class Kind : std::uint8_t {
    MissingFont,  ///< no font on this computer for text of the flagged scripts
    LeftOut,      ///< `count` parts of the document were not drawn
  };
  Kind kind = Kind::LeftOut;
  bool chinese = false;
  bool japanese = false;
  bool korean = false;
  std::uint64_t count = 0;
  bool operator==(const OfficeNote&) const = default;
};

/// "the file is damaged: {part} is cut short or overwritten" when a text part of the DOCX, XLSX or
/// PPTX package `input` is damaged, as the worker's check before it starts finds, and "not a ZIP
/// archive" when it cannot be read as one; none otherwise.
std::optional<pellucora_core::EngineError> office_damage(const std::filesystem::path& input);

/// Seconds the worker may take on an input of `size` bytes (none: unknown): 120 plus 2 for every whole
/// MiB, the addition capped at 480.
std::uint64_t office_time_limit(std::optional<std::uint64_t> size);

/// The notes of the worker's standard output: "no-font: " and "left-out: " lines, in order.
std::vector<OfficeNote> read_office_notes(std::string_view out);

/// The warning text of one note.
std::string office_note_text(const OfficeNote& note);

/// Converts `input` (DOCX, XLSX or PPTX) to a PDF at `output` with the office worker at
/// `tools.cli_program`, then, when that cannot be used or fails, with the built-in converter (not for
/// presentations). Returns the worker's notes. The output exists afterwards only on success; a cancel
/// kills the worker and returns Cancelled without the fallback.
pellucora_core::EngineResult<std::vector<OfficeNote>> office_to_pdf(const std::filesystem::path& input,
                                                                     const std::filesystem::path& output,
                                                                     const pellucora_tools::ToolPaths& tools,
                                                                     const pellucora_core::CancelFlag& cancel);

/// Appends one warning per note for `file` to the warnings list.
void report_office_notes(const std::filesystem::path& file, const std::vector<OfficeNote>& notes);

}  // namespace pellucora_engine
