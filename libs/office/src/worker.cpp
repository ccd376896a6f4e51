/*
 * Runs one docx, pptx or xlsx to PDF conversion from command-line style arguments: input, output
 * and an optional string of characters to check for font coverage. The format comes from the file
 * extension, and the whole input is read into memory. convert_office_to then streams the PDF into
 * the output file through a write callback. Each failure appends a line to err and returns 1, and
 * a usage error returns 2; once conversion has run, a failure also removes the output. On success
 * it returns 0 and writes to out any characters no font covers and the count of unsupported items
 * left out.
 */
#include "pellucora/office/worker.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

#include "pellucora/office/fonts.hpp"
#include "pellucora/office/office_pdf.hpp"
#include "pellucora/platform/io.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_office {

namespace {

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    // Only ASCII letters are lowered; other bytes, including UTF-8 sequences, pass through
    // unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::expected<OfficeFormat, std::string> format_of(const std::filesystem::path& input) {
  const std::string name = input.filename().string();
  const auto dot = name.rfind('.');
  // A name with no dot, one like ".docx" whose dot is first, or one that is not valid UTF-8 all
  // get the same no-extension message.
  if (dot == std::string::npos || dot == 0 || !pellucora_platform::is_valid_utf8(name))
    return std::unexpected(fmt::format("unsupported file format: {}", "no file extension"));
  const std::string ext = name.substr(dot + 1);
  const std::string lower = lower_ascii(ext);
  if (lower == "docx") return OfficeFormat::Docx;
  if (lower == "pptx") return OfficeFormat::Pptx;
  if (lower == "xlsx") return OfficeFormat::Xlsx;
  // The message shows the extension in its original case.
  return std::unexpected(fmt::format("unsupported file format: {}", ext));
}

std::expected<std::string, std::string> read_whole(const std::filesystem::path& path) {
  std::error_code ec;
  // The directory check comes first so the message names that case; a failing check is ignored and
  // the read goes ahead.
  if (std::filesystem::is_directory(path, ec))
    return std::unexpected(fmt::format("I/O error: {}", std::make_error_code(std::errc::is_a_directory).message()));
  auto bytes = pellucora_platform::read_file(path);
  // A file never opened reports its system error; one opened but not fully read gets the fixed
  // message below.
  if (!bytes && !bytes.error().opened) return std::unexpected(fmt::format("I/O error: {}", bytes.error().code.message()));
  if (!bytes) return std::unexpected(std::string("I/O error: the file could not be read"));
  return std::move(*bytes);
}

}  // namespace

int run_office_worker(std::span<const std::string> args, std::string& out, std::string& err,
                      const std::vector<std::filesystem::path>& font_folders) {
  if (args.size() < 2) {
    err += fmt::format("usage: {} <input> <output> [characters]\n", "--office-worker");
    return 2;
  }
  const std::filesystem::path input = args[0];
  const std::filesystem::path output = args[1];
  // The optional characters argument is made valid UTF-8 before the coverage check.
  const std::string characters = args.size() > 2 ? pellucora_platform::lossy_utf8(args[2]) : std::string();
  auto fail = [&](std::string_view text) {
    err += text;
    err += '\n';
    return 1;
  };

  auto format = format_of(input);
  if (!format) return fail(format.error());
  auto bytes = read_whole(input);
  if (!bytes) return fail(bytes.error());
  ConvertOptions options;
  options.fonts = embedded_fonts();
  options.font_folders = font_folders;
  // The PDF goes to its file as it is made; what a failure left of it is removed.
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  // errno from the failed open gives the message; nothing is removed at this point.
  if (!file) return fail(std::error_code(errno, std::generic_category()).message());
  auto made = convert_office_to(*bytes, *format, options, [&](std::string_view data) {
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Returning the stream state lets the converter stop once a write fails.
    return static_cast<bool>(file);
  });
  // Closing before the check makes a failed final flush show up as an error.
  file.close();
  const bool closed = static_cast<bool>(file);
  const auto drop = [&](std::string_view text) {
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
    return fail(text);
  };
  if (!made) return drop(made.error());
  // When errno is zero, EIO is used so the message is not empty.
  if (!closed) return drop(std::error_code(errno ? errno : EIO, std::generic_category()).message());

  std::uint64_t left_out = 0;
  for (const auto& w : *made) {
    // With this environment variable set, every warning text is echoed to err, including those
    // before a Skipped one.
    if (std::getenv("PELLUCORA_OFFICE_DEBUG") != nullptr) err += fmt::format("DEBUG {}\n", w.text);
    switch (w.kind) {
      case OfficeWarning::Kind::Unsupported: ++left_out; break;
      case OfficeWarning::Kind::Partial:
      case OfficeWarning::Kind::Fallback: break;
      // A Skipped warning fails the whole run and removes the PDF, even though conversion itself
      // succeeded.
      case OfficeWarning::Kind::Skipped: return drop(w.reason);
    }
  }

  // Coverage is checked only after a successful conversion, against the same font folders the
  // converter used.
  const std::string missing = missing_characters(characters, font_folders);
  if (!missing.empty()) out += fmt::format("no-font: {}\n", missing);
  if (left_out != 0) out += fmt::format("left-out: {}\n", left_out);
  return 0;
}

}  // namespace pellucora_office
