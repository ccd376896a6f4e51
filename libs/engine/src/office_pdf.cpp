/*
 * Converts office documents to PDF, first by running the Pellucora program itself as a worker
 * process and then, when that fails without a cancel, by the built-in document converter.
 * run_worker scans the package before starting the worker, checks the PDF after it, and parses the
 * worker's standard output into OfficeNote values, which report_office_notes turns into warnings.
 * Any failed attempt's output is removed, and when both attempts fail the worker's error is the
 * one returned.
 */
#include "pellucora/engine/office_pdf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "pellucora/core/kinds.hpp"
#include "pellucora/core/warnings.hpp"
#include "pellucora/documents/documents.hpp"
#include "pellucora/draw/fonts.hpp"
#include "pellucora/office/text_scan.hpp"
#include "pellucora/pdf/check.hpp"
#include "pellucora/platform/text.hpp"
#include "pellucora/tools/tool_runner.hpp"

namespace pellucora_engine {

namespace fs = std::filesystem;
using pellucora_core::EngineError;
using pellucora_core::EngineResult;

namespace {

constexpr std::string_view kTool = "Pellucora";

// Strips ASCII whitespace from both ends; empty or all-blank input gives an empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(first, last - first + 1);
}

// The first `n` characters of UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  // Counts a character at each lead byte and skips the continuation bytes (10xxxxxx) after it, so
  // a multi-byte character is never cut: for "héllo" and n = 2 the result is the three bytes of
  // "hé".
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

// The worker's message: the last line of its standard error that is not blank.
std::string worker_failure(std::string_view err) {
  std::string_view last;
  std::size_t start = 0;
  while (start < err.size()) {
    auto end = err.find('\n', start);
    if (end == std::string_view::npos) end = err.size();
    const auto line = trim(err.substr(start, end - start));
    if (!line.empty()) last = line;
    start = end + 1;
  }
  // A worker that wrote only blank lines gets a generic message; otherwise its last line is cut to
  // 200 characters.
  if (last.empty()) return "the converter stopped on this file; it may be damaged";
  return first_chars(last, 200);
}

EngineError damaged_part_error(const std::string& part) {
  return EngineError::failed(fmt::format("the file is damaged: {} is cut short or overwritten", part), kTool);
}

void remove_quietly(const fs::path& p) {
  std::error_code ignored;
  fs::remove(p, ignored);
}

// One attempt with the worker. Cancelled stops everything; any other failure
// lets the built-in converter try.
EngineResult<std::vector<OfficeNote>> run_worker(const fs::path& input, const fs::path& output,
                                                 const fs::path& program, const pellucora_core::CancelFlag& cancel,
                                                 pellucora_tools::ToolRunner& runner) {
  std::error_code ec;
  const auto size = fs::file_size(input, ec);
  // The limit grows with the file size; when the size cannot be read it is the base limit.
  const std::uint64_t limit = office_time_limit(ec ? std::nullopt : std::optional<std::uint64_t>(size));

  const auto scan = pellucora_office::scan_office_package(input, pellucora_core::lowercase_extension(input));
  // A damaged part stops the attempt before any process is started.
  if (scan.damaged) return std::unexpected(damaged_part_error(*scan.damaged));
  std::vector<std::string> args{"--office-worker", input.string(), output.string()};
  if (const auto samples = scan.samples(); !samples.empty()) args.push_back(samples);
  pellucora_tools::ToolRun run = pellucora_tools::tool_command(program, std::move(args), true);
  run.out = pellucora_tools::Capture::Tail;
  run.err = pellucora_tools::Capture::Tail;
  run.cancel = cancel;
  run.time_limit = std::chrono::seconds(limit);
  auto ended = runner.run(run);
  if (!ended) {
    using Kind = pellucora_tools::RunFailure::Kind;
    switch (ended.error().kind) {
      case Kind::NotStarted: return std::unexpected(EngineError::failed(ended.error().error.message(), kTool));
      case Kind::Cancelled: return std::unexpected(EngineError::cancelled());
      case Kind::TimedOut:
        return std::unexpected(EngineError::failed(
            fmt::format("the converter was stopped after {} s on this file; it may be damaged", limit), kTool));
      case Kind::Io: return std::unexpected(EngineError::io(ended.error().error));
    }
  }
  if (!ended->succeeded()) {
    // Only a normal exit with code 1 is taken to carry the worker's own message on standard error;
    // a signal or any other code gets the generic text.
    const std::string message = ended->signal == 0 && ended->exit_code == 1
                                    ? worker_failure(ended->err)
                                    : std::string("the converter stopped on this file; it may be damaged");
    return std::unexpected(EngineError::failed(message, kTool));
  }
  // A zero exit is not enough: the written PDF is checked as well, given whether the scan found
  // text in the document.
  if (auto checked = pellucora_pdf::check_office_pdf(output, scan.has_text); !checked)
    return std::unexpected(EngineError::failed(checked.error(), kTool));
  // Notes come from the worker's standard output, read only after the run and the check succeeded.
  return read_office_notes(ended->out);
}

}  // namespace

std::optional<EngineError> office_damage(const fs::path& input) {
  const auto scan = pellucora_office::scan_office_package(input, pellucora_core::lowercase_extension(input));
  if (scan.damaged) return damaged_part_error(*scan.damaged);
  // Damage is reported before a not-ZIP result; an empty zip error text gets a default message.
  if (scan.not_zip) return EngineError::failed(scan.zip_error.empty() ? "not a ZIP archive" : scan.zip_error, kTool);
  return std::nullopt;
}

std::uint64_t office_time_limit(std::optional<std::uint64_t> size) {
  if (!size) return 120;
  // 120 s plus one second per 512 KiB, rounded down to even and capped at 480 extra: 10 MiB gives
  // 10485760 >> 19 = 20, so 140 s; 1.5 MiB gives 3, made 2, so 122 s; the most is 600 s.
  return 120 + std::min<std::uint64_t>((*size >> 19) & ~std::uint64_t{1}, 480);
}

std::vector<OfficeNote> read_office_notes(std::string_view out) {
  std::vector<OfficeNote> notes;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    if (line.starts_with("no-font: ")) {
      OfficeNote n{OfficeNote::Kind::MissingFont};
      // 9 is the length of "no-font: "; the rest is scanned code point by code point, and a note
      // is kept only when it holds Han, kana or Hangul characters.
      std::string_view rest = line.substr(9);
      for (std::size_t i = 0; i < rest.size();) {
        const char32_t c = pellucora_platform::next_code_point(rest, i);
        n.chinese |= pellucora_draw::is_han(c);
        n.japanese |= pellucora_draw::is_kana(c);
        n.korean |= pellucora_draw::is_hangul(c);
      }
      if (n.chinese || n.japanese || n.korean) notes.push_back(n);
    } else if (line.starts_with("left-out: ")) {
      std::string_view num = trim(line.substr(10));
      if (num.starts_with('+')) num.remove_prefix(1);
      std::uint64_t count = 0;
      auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), count);
      // The count must be the whole trimmed text after an optional '+': "left-out: 3" gives 3,
      // while "3x", an empty value or a minus sign gives no note.
      if (!num.empty() && ec == std::errc() && p == num.data() + num.size() && num.front() != '-')
        notes.push_back({OfficeNote::Kind::LeftOut, false, false, false, count});
    }
  }
  return notes;
}

std::string office_note_text(const OfficeNote& note) {
  if (note.kind == OfficeNote::Kind::LeftOut) {
    return fmt::format(
        "{} part{} of the document in a format Pellucora does not draw (EMF or WMF pictures, for example) {} left "
        "out of the PDF; LibreOffice converts them",
        note.count, note.count == 1 ? "" : "s", note.count == 1 ? "was" : "were");
  }
  std::string names;
  // Names are joined in the fixed order Chinese, Japanese, Korean, e.g. "Chinese, Korean" when
  // those two flags are set.
  for (auto [on, name] : {std::pair{note.chinese, "Chinese"}, {note.japanese, "Japanese"}, {note.korean, "Korean"}}) {
    if (!on) continue;
    if (!names.empty()) names += ", ";
    names += name;
  }
  return fmt::format(
      "this computer has no font for {} text, so it is empty boxes in the PDF; install one (on Linux: "
      "noto-fonts-cjk) and convert again",
      names);
}

EngineResult<std::vector<OfficeNote>> office_to_pdf(const fs::path& input, const fs::path& output,
                                                     const pellucora_tools::ToolPaths& tools,
                                                     const pellucora_core::CancelFlag& cancel) {
  std::optional<EngineError> earlier;
  // Without a program path for the worker, only the built-in converter is tried.
  if (tools.cli_program) {
    auto notes = run_worker(input, output, *tools.cli_program, cancel, *tools.runner);
    if (notes) return notes;
    // A failed worker may have left a partial PDF; it is removed so the next attempt or the caller
    // finds none.
    remove_quietly(output);
    if (notes.error().kind == EngineError::Kind::Cancelled) return notes;
    earlier = std::move(notes.error());
  }
  // Presentations have no built-in path: they fail with the worker's error or, when no worker ran,
  // as LibreOffice not found.
  if (pellucora_core::file_kind(input) == pellucora_core::FileKind::Presentation) {
    if (earlier) return std::unexpected(std::move(*earlier));
    return std::unexpected(EngineError::tool_not_found(pellucora_core::Tool::LibreOffice));
  }
  if (cancel.is_set()) return std::unexpected(EngineError::cancelled());
  auto done = pellucora_documents::convert_document(input, output, pellucora_documents::DocumentFormat::Pdf, cancel);
  if (done) return std::vector<OfficeNote>{};
  remove_quietly(output);
  // A failure that comes with a set cancel flag is reported as cancelled, not as the converter's
  // error.
  if (cancel.is_set()) return std::unexpected(EngineError::cancelled());
  if (earlier) return std::unexpected(std::move(*earlier));
  return std::unexpected(EngineError::failed(done.error(), kTool));
}

void report_office_notes(const fs::path& file, const std::vector<OfficeNote>& notes) {
  // No notes append nothing; otherwise each note becomes one warning tied to the file.
  if (notes.empty()) return;
  std::vector<pellucora_core::Warning> entries;
  for (const auto& n : notes) entries.push_back({file, office_note_text(n)});
  pellucora_core::append_warnings(std::move(entries));
}

}  // namespace pellucora_engine
