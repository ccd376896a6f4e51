#pragma once
// Helpers shared by the readers of zipped workbooks (XLSX, XLSB, ODS).
#include <charconv>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "pellucora/containers/xml.hpp"
#include "pellucora/containers/zip_parts.hpp"
#include "sheet_builder.hpp"

namespace pellucora_sheets::detail {

/// Worksheet parts may be large; this is the most one may inflate to.
inline constexpr std::uint64_t kSheetPartLimit = 1ull << 30;

/// Whether the End just read closes the element whose Start was read at depth `home`.
/// An empty-element tag (<c/>) gives its End at the same depth as its Start, and
/// as the very first event after it; every other End of it comes one level up.
inline bool closes(const pellucora_containers::XmlReader& xml, std::size_t home, bool first_event) {
  return xml.depth() < home || (first_event && xml.depth() == home);
}

template <typename T>
std::optional<T> parse_integer(std::string_view text) {
  if constexpr (std::is_unsigned_v<T>) {
    // What std::from_chars takes for an unsigned type (digits only, no sign,
    // nothing past the range), in a loop the compiler inlines: cell references,
    // styles and string indexes come through here for every cell.
    if (text.empty()) return std::nullopt;
    T v = 0;
    for (const char c : text) {
      const unsigned d = static_cast<unsigned char>(c) - static_cast<unsigned>('0');
      if (d > 9 || __builtin_mul_overflow(v, T{10}, &v) || __builtin_add_overflow(v, static_cast<T>(d), &v))
        return std::nullopt;
    }
    return v;
  }
  T v{};
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_double(std::string_view text);

/// The relationships of one part (Id to target path resolved against `base_dir`), with their types.
struct Relationship {
  std::string id, type, target;
};
std::expected<std::vector<Relationship>, std::string> read_relationships(const pellucora_containers::ZipParts& zip,
                                                                         const std::string& rels_path,
                                                                         const std::string& base_dir);

/// The target of the first relationship whose type ends with `type_suffix` ("/styles"); empty when none.
inline std::string relationship_target(const std::vector<Relationship>& rels, std::string_view type_suffix) {
  for (const auto& r : rels)
    if (std::string_view(r.type).ends_with(type_suffix)) return r.target;
  return {};
}

/// The part that two of the sheets (each with a `path`, empty for none) name, when there is one; part
/// names compare ignoring ASCII case. Such sheets are refused: no writer makes them, and each would
/// inflate and read the part again.
template <typename SheetParts>
std::optional<std::string> shared_part(const SheetParts& sheets) {
  std::unordered_set<std::string> seen;
  for (const auto& part : sheets) {
    if (part.path.empty()) continue;
    std::string folded = part.path;
    for (char& c : folded)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (!seen.insert(std::move(folded)).second) return part.path;
  }
  return std::nullopt;
}

/// The folder of a part path, with a final slash ("xl/workbook.xml" gives "xl/").
std::string part_folder(std::string_view part);

/// The workbook part the package relationships name as the main document, or
/// `fallback` when they name none.
std::expected<std::string, std::string> main_part_path(const pellucora_containers::ZipParts& zip,
                                                       std::string_view fallback);

/// The relationships of a part, from the "_rels" folder beside it, resolved against its folder.
std::expected<std::vector<Relationship>, std::string> part_relationships(const pellucora_containers::ZipParts& zip,
                                                                         const std::string& part);

/// A sheet as the workbook lists it, and the part that holds its cells (empty for none).
struct SheetPart {
  std::string name;
  std::string path;
};

/// Hands each sheet in the workbook's order to the sink: its cells read by
/// `read_cells(path, builder)` when it has a part, none otherwise, all sheets
/// together within one budget of cells.
template <typename ReadCells>
std::expected<void, std::string> read_sheet_parts(std::vector<SheetPart>& sheets, WorkbookSink& sink,
                                                  ReadCells&& read_cells) {
  std::size_t budget = kMaxCells;
  for (auto& part : sheets) {
    SheetBuilder sheet(std::move(part.name), budget, sink);
    if (!part.path.empty())
      if (auto r = read_cells(part.path, sheet); !r) return r;
    if (auto r = sheet.finish(); !r) return r;
  }
  return {};
}

/// The ZIP package of an XLSX or XLSB workbook; one saved with a password (a compound file around
/// the encrypted package) is refused as such rather than as a file that is not a ZIP archive.
std::expected<pellucora_containers::ZipParts, std::string> open_workbook_package(std::string_view bytes);

/// "the workbook is damaged: " and why.
std::unexpected<std::string> damaged_package(std::string_view why);

}  // namespace pellucora_sheets::detail
