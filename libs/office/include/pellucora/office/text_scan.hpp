#pragma once
/// A quick look at the text of a DOCX, PPTX or XLSX package before it is converted: whether it has any
/// visible text, one sample character of each East Asian script, and whether a text part is damaged.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellucora_office {

/// What the scan found so far.
struct TextScan {
  bool has_text = false;              ///< some character that is not white space was seen
  std::optional<char32_t> han;        ///< the first Han character seen
  std::optional<char32_t> kana;       ///< the first Kana character seen
  std::optional<char32_t> hangul;     ///< the first Hangul character seen
  std::optional<std::string> damaged; ///< the name of the first damaged part
  bool not_zip = false;               ///< the file could not be opened as a ZIP archive
  std::string zip_error;              ///< why, when `not_zip`

  /// The sample characters found, Han, Kana, Hangul, as UTF-8 (empty when none).
  std::string samples() const;
};

/// The most bytes read of one part; a part of which this many were read is oversized.
inline constexpr std::uint64_t kTextPartCap = 33'554'433;

/// The entry names whose text is scanned, in archive order, for the lower-case extension.
std::vector<std::string> office_text_parts(const std::vector<std::string>& names, std::string_view extension);

/// Updates `scan` with every character of the UTF-8 `text`.
void scan_text_characters(std::string_view text, TextScan& scan);

/// Judges one part's bytes (at most `kTextPartCap` of them; `oversized` when the cap was reached) and
/// scans its text. Returns false when the part is damaged. Entities are never expanded and no DTD is
/// read: only character references are resolved.
bool scan_text_part(std::string_view bytes, bool oversized, bool read_failed, TextScan& scan);

/// Scans the package at `path`. A file that cannot be opened or is not a ZIP archive gives an empty scan
/// with `not_zip` set.
TextScan scan_office_package(const std::filesystem::path& path, std::string_view extension);
/// The same for a package held in memory.
TextScan scan_office_bytes(std::string_view bytes, std::string_view extension);

}  // namespace pellucora_office
