/*
 * Turns the text of the PDF page edits into page choices and writes the result: organizing pages
 * (choose, remove, turn), splitting into parts, and merging inputs. Page text is split at commas,
 * each piece trimmed of Unicode white space, and read by `parse_page_list` into zero-based page
 * numbers with a turn in degrees (0, 90, 180 or 270). The page choices become `PagePick`s that
 * `pellucora_pdf` assembles into a temporary file or folder beside the output. Only after it is
 * complete is it moved to a reserved unique name or collected into the outputs.
 */
#include "pellucora/ops/pdf_edits.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>

#include "pellucora/core/naming.hpp"
#include "pellucora/pdf/pdf.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_ops::pdf {

namespace {

namespace fs = std::filesystem;
using pellucora_pdf::PagePick;

// The byte length of the Unicode white space that starts the text, 0 when none.
// Bytes that are not UTF-8 are never white space.
std::size_t space_at_start(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t i = 0;
  return pellucora_platform::is_unicode_space(pellucora_platform::next_code_point(s, i)) ? i : 0;
}

// The same at the end: the last whole character, found by stepping back over
// at most three continuation bytes.
std::size_t space_at_end(std::string_view s) {
  // Steps back from the end until it meets a byte that is not a continuation byte, or has gone
  // back four bytes; `start` then sits on the lead byte of the last character.
  std::size_t start = s.size();
  while (start > 0 && s.size() - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  if (start == s.size()) return 0;
  std::size_t i = start;
  const char32_t c = pellucora_platform::next_code_point(s, i);
  // The decoded character must end exactly at the end of the text; if stray continuation bytes
  // follow it, or it is not white space, nothing is trimmed.
  return i == s.size() && pellucora_platform::is_unicode_space(c) ? i - start : 0;
}

// Strips one character at a time from each end, so a run of mixed spaces such as a tab and a
// no-break space goes as a whole.
std::string_view trim(std::string_view s) {
  while (std::size_t n = space_at_start(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_end(s)) s.remove_suffix(n);
  return s;
}

bool blank(std::string_view s) { return trim(s).empty(); }

// Always yields at least one piece, and keeps empty ones: "" gives one empty piece, "1,,2" gives
// "1", "" and "2", and "3," ends with an empty piece. Callers skip the empty pieces.
std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    pieces.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

EditError engine(const pellucora_core::EngineError& e) { return edit_error_from_engine(e); }

/// The input read once: its page count for the parameters, then its pages.
std::expected<pellucora_pdf::PdfSource, EditError> read_source(const fs::path& input,
                                                               const pellucora_core::CancelFlag& cancel) {
  auto source = pellucora_pdf::PdfSource::open(input, cancel);
  if (!source) return std::unexpected(engine(source.error()));
  return std::move(*source);
}

/// Assembles into a temporary file beside a reserved unique name, then moves it there.
/// Nothing is left behind on failure.
template <typename Assemble>
std::expected<fs::path, EditError> assemble_to_unique(const fs::path& stem_from, std::string_view suffix,
                                                      const fs::path& output_folder, Assemble&& assemble) {
  pellucora_core::TempPaths cleanup;
  auto final_path = pellucora_core::create_unique_file(output_folder, pellucora_core::output_stem(stem_from), suffix, "pdf");
  if (!final_path) return std::unexpected(engine(final_path.error()));
  cleanup.push(*final_path);
  fs::path temp = pellucora_core::temp_path(output_folder);
  temp += ".pdf";
  cleanup.push(temp);
  pellucora_core::EngineResult<void> made = assemble(temp);
  // A failure while assembling is reported under the final name the user would see, not the
  // temporary name.
  if (!made) return std::unexpected(engine(pellucora_core::output_failure(made.error(), *final_path)));
  if (auto moved = pellucora_core::move_into_place(temp, *final_path); !moved)
    return std::unexpected(engine(moved.error()));
  cleanup.forget_path(*final_path);
  return *final_path;
}

}  // namespace

// Accepts an optional sign and then a whole number that is a multiple of 90, reduced to 0..359.
// For example, "-90" reads as 90, becomes -90, gives -90 % 360 = -90, and 270 after adding 360;
// "450" gives 90. A number too large for 64 bits fails in `from_chars` and is "not a turn".
std::expected<int, EditError> parse_turn(std::string_view field, std::string_view text) {
  auto not_a_turn = [&] {
    return std::unexpected(parameter_error(field, fmt::format("`{}` is not a turn: use 90, 180 or 270", text)));
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // `from_chars` takes no '+' and would take a second sign, so a digit must come right after the
  // one allowed sign.
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return not_a_turn();
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return not_a_turn();
  if (value % 90 != 0) return not_a_turn();
  if (negative) value = -value;
  std::int64_t turn = value % 360;
  if (turn < 0) turn += 360;
  return static_cast<int>(turn);
}

// Returns the page zero-based: "3" with 5 pages gives 2. "+3" is allowed. "0" and numbers past
// `page_count` name the page that does not exist, while bad text quotes the whole piece it came
// from.
std::expected<std::size_t, EditError> parse_page_number(std::string_view field, std::string_view text,
                                                        std::string_view piece, std::size_t page_count) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (digits[0] < '0' || digits[0] > '9'))
    return std::unexpected(parameter_error(field, fmt::format("`{}` is not a page or a range", piece)));
  if (value == 0 || value > page_count)
    return std::unexpected(
        parameter_error(field, fmt::format("page {} does not exist (pages 1 to {})", value, page_count)));
  return value - 1;
}

// Each piece is a page or a range, optionally followed by "@turn" when `allow_turn` is true. An
// open end of a range means the first or last page, so "-2" is pages 1 to 2, "4-" runs to the end,
// and "-" is every page. A falling range runs backwards: "5-3" gives indices 4, 3, 2. Repeated
// pages are kept, in order, each as its own entry.
std::expected<std::vector<PageEntry>, EditError> parse_page_list(std::string_view field, std::string_view text,
                                                                 std::size_t page_count, bool allow_turn) {
  std::vector<PageEntry> entries;
  for (std::string_view raw : split_commas(text)) {
    const std::string_view piece = trim(raw);
    if (piece.empty()) continue;
    std::string_view pages = piece;
    int turn = 0;
    if (const auto at = piece.find('@'); at != std::string_view::npos) {
      if (!allow_turn) return std::unexpected(parameter_error(field, fmt::format("`{}`: no turn here", piece)));
      pages = trim(piece.substr(0, at));
      auto parsed = parse_turn(field, trim(piece.substr(at + 1)));
      if (!parsed) return std::unexpected(parsed.error());
      turn = *parsed;
    }
    std::string_view first_text = pages, last_text = pages;
    bool range = false;
    if (const auto dash = pages.find('-'); dash != std::string_view::npos) {
      range = true;
      first_text = trim(pages.substr(0, dash));
      last_text = trim(pages.substr(dash + 1));
    }
    auto read_end = [&](std::string_view t, bool open_is_last) -> std::expected<std::size_t, EditError> {
      // Only a range may have an empty end. A lone empty page text, as in "@90", goes on to
      // `parse_page_number` and is refused there.
      if (range && t.empty()) {
        if (page_count == 0) return std::unexpected(parameter_error(field, "the PDF has no pages"));
        return open_is_last ? page_count - 1 : 0;
      }
      return parse_page_number(field, t, piece, page_count);
    };
    auto first = read_end(first_text, false);
    if (!first) return std::unexpected(first.error());
    auto last = range ? read_end(last_text, true) : first;
    if (!last) return std::unexpected(last.error());
    if (*first <= *last) {
      for (std::size_t p = *first; p <= *last; ++p) entries.push_back({p, turn});
    } else {
      // Compares before decrementing, so the loop stops after `*last` without wrapping below zero
      // when `*last` is 0.
      for (std::size_t p = *first + 1; p-- > *last;) entries.push_back({p, turn});
    }
  }
  return entries;
}

// The steps run in a fixed order. First the selection is made: the `pages` list, or every page
// unturned when it is blank. Then `remove` drops every copy of the pages it lists. Last, each
// `rotate` piece adds its turn to every selected copy of its pages. The remaining entries become
// picks from the single source, index 0.
std::expected<fs::path, EditError> run_pdf_pages(const PdfPages& record, const fs::path& input,
                                                 const fs::path& output_folder,
                                                 const pellucora_core::CancelFlag& cancel) {
  auto source = read_source(input, cancel);
  if (!source) return std::unexpected(source.error());
  const std::size_t count = source->page_count();

  std::vector<PageEntry> selection;
  if (!blank(record.pages)) {
    auto parsed = parse_page_list("pages", record.pages, count, true);
    if (!parsed) return std::unexpected(parsed.error());
    selection = std::move(*parsed);
  } else {
    for (std::size_t p = 0; p < count; ++p) selection.push_back({p, 0});
  }

  auto removed = parse_page_list("remove", record.remove, count, false);
  if (!removed) return std::unexpected(removed.error());
  if (!removed->empty()) {
    std::unordered_set<std::size_t> gone;
    for (const auto& e : *removed) gone.insert(e.page);
    // Removal is by page number, not by position, so a page chosen twice in `pages` goes entirely.
    std::erase_if(selection, [&](const PageEntry& e) { return gone.contains(e.page); });
  }

  for (std::string_view raw : split_commas(record.rotate)) {
    const std::string_view piece = trim(raw);
    if (piece.empty()) continue;
    auto colon = piece.find(':');
    // "2@90" reads as in a page list, the form `pages` uses for a turn.
    if (colon == std::string_view::npos) colon = piece.find('@');
    if (colon == std::string_view::npos)
      return std::unexpected(parameter_error("rotate", fmt::format("`{}`: write page:turn, e.g. 2:90", piece)));
    auto pages = parse_page_list("rotate", piece.substr(0, colon), count, false);
    if (!pages) return std::unexpected(pages.error());
    auto turn = parse_turn("rotate", trim(piece.substr(colon + 1)));
    if (!turn) return std::unexpected(turn.error());
    std::unordered_set<std::size_t> turned;
    for (const auto& e : *pages) turned.insert(e.page);
    for (auto& e : selection)
      if (turned.contains(e.page)) e.turn = (e.turn + *turn) % 360;
  }

  if (selection.empty()) return std::unexpected(parameter_error("pages", "no page would be left"));

  std::vector<PagePick> picks;
  picks.reserve(selection.size());
  for (const auto& e : selection) picks.push_back({0, e.page, e.turn});
  return assemble_to_unique(input, " (organized)", output_folder, [&](const fs::path& temp) {
    // The source is moved into the assembly; the lambda runs once, after every check has passed.
    return pellucora_pdf::assemble_pdf(std::move(*source), picks, record.same_width, temp, cancel);
  });
}

// Splits into parts in one of three ways: chunks of `every` pages, one part per comma piece of
// `ranges`, or one part per page. Each part is labelled by its first and last page number, and the
// label names the part's file. With 7 pages and `every` 3, the parts are pages 1-3, 4-6 and 7.
std::expected<fs::path, EditError> run_pdf_split(const PdfSplit& record, const fs::path& input,
                                                 const fs::path& output_folder,
                                                 const pellucora_core::CancelFlag& cancel) {
  auto source = read_source(input, cancel);
  if (!source) return std::unexpected(source.error());
  const std::size_t count = source->page_count();
  // Otherwise the folder of parts would come out empty, and be refused as nothing written.
  if (count == 0) return std::unexpected(engine(pellucora_core::failed_builtin("the PDF has no pages")));

  std::vector<std::vector<std::size_t>> parts;
  if (record.every) {
    if (!blank(record.ranges))
      return std::unexpected(parameter_error("every", "give `ranges` or `every`, not both"));
    if (*record.every == 0) return std::unexpected(parameter_error("every", "must be 1 or more"));
    for (std::size_t start = 0; start < count;) {
      // Takes the minimum in 64 bits before narrowing, so the result never exceeds the pages left.
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(*record.every, count - start));
      std::vector<std::size_t> part;
      for (std::size_t p = start; p < start + take; ++p) part.push_back(p);
      parts.push_back(std::move(part));
      start += take;
    }
  } else if (!blank(record.ranges)) {
    for (std::string_view piece : split_commas(record.ranges)) {
      // A blank piece would give an empty page list and so an empty part with no first page; a
      // non-blank piece always gives at least one page or an error.
      if (blank(piece)) continue;
      auto pages = parse_page_list("ranges", piece, count, false);
      if (!pages) return std::unexpected(pages.error());
      std::vector<std::size_t> part;
      for (const auto& e : *pages) part.push_back(e.page);
      parts.push_back(std::move(part));
    }
  } else {
    for (std::size_t p = 0; p < count; ++p) parts.push_back({p});
  }

  std::vector<std::string> labels;
  for (const auto& part : parts) {
    const std::size_t first = part.front() + 1, last = part.back() + 1;
    labels.push_back(first == last ? fmt::format("{}", first) : fmt::format("{}-{}", first, last));
  }
  // Two parts with the same label would write the same file name. The views point into `labels`,
  // which is not changed while `seen` is used.
  std::set<std::string_view> seen;
  for (const auto& label : labels) {
    if (!seen.insert(label).second)
      return std::unexpected(
          parameter_error("ranges", fmt::format("`{}` is given twice: each range makes one part", label)));
  }

  const std::string stem = pellucora_core::output_stem(input);
  pellucora_core::TempPaths cleanup;
  const fs::path temp = pellucora_core::temp_path(output_folder);
  std::error_code ec;
  // Named as the user would have got it.
  const fs::path shown = output_folder / (stem + " (parts)");
  // `create_directory` returns false without an error when the path already exists, so an error
  // code is supplied to explain the failure.
  if (!fs::create_directory(temp, ec) || ec) {
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    return std::unexpected(engine(pellucora_core::output_failure(pellucora_core::EngineError::io(ec), shown)));
  }
  cleanup.push(temp);
  // The input is read once for all parts; each part is written as its own assembly.
  std::vector<pellucora_pdf::AssemblyPart> assemblies;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    pellucora_pdf::AssemblyPart part;
    for (std::size_t p : parts[i]) part.picks.push_back({0, p, 0});
    part.output = temp / fmt::format("{} {}.pdf", stem, labels[i]);
    assemblies.push_back(std::move(part));
  }
  // Assembly is skipped when there are no parts, as when `ranges` holds only commas and spaces.
  if (!assemblies.empty()) {
    auto made = pellucora_pdf::assemble_pdf_parts(*source, assemblies, cancel);
    if (!made) return std::unexpected(engine(pellucora_core::output_failure(made.error(), shown)));
  }
  auto collected = pellucora_core::collect_outputs(temp, output_folder, stem, " (parts)", "pdf", "Pellucora");
  if (!collected) return std::unexpected(engine(collected.error()));
  return *collected;
}

std::expected<fs::path, EditError> run_pdf_merge(const PdfMerge& record, std::span<const fs::path> inputs,
                                                 const fs::path& output_folder, const pellucora_core::CancelFlag& cancel) {
  // Every page of every input in order: the inputs are read once, while assembling,
  // rather than once for their page lists and again for their pages.
  const std::vector<fs::path> sources(inputs.begin(), inputs.end());
  // The first input gives the name of the merged file; with no inputs, an empty path is passed for
  // the name.
  const fs::path first = inputs.empty() ? fs::path() : inputs.front();
  return assemble_to_unique(first, " (merged)", output_folder, [&](const fs::path& temp) {
    return pellucora_pdf::assemble_every_page(sources, record.same_width, temp, cancel);
  });
}

// The wrappers below take the record from the run's edit, which must hold the matching type, and
// the first file (or all files for a merge).
std::expected<fs::path, EditError> run_pdf_pages_edit(const EditRun& run) {
  return run_pdf_pages(*run.edit.get_if<PdfPages>(), run.files.front(), run.output_folder, run.cancel);
}

std::expected<fs::path, EditError> run_pdf_split_edit(const EditRun& run) {
  return run_pdf_split(*run.edit.get_if<PdfSplit>(), run.files.front(), run.output_folder, run.cancel);
}

std::expected<fs::path, EditError> run_pdf_merge_edit(const EditRun& run) {
  return run_pdf_merge(*run.edit.get_if<PdfMerge>(), run.files, run.output_folder, run.cancel);
}

}  // namespace pellucora_ops::pdf
