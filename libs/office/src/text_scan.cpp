/*
 * Scans the text-bearing XML parts of a docx, pptx or xlsx zip package. It records whether any
 * non-space text appears, the first Han, Kana and Hangul characters met, and the first part whose
 * XML did not read as whole. scan_office_package and scan_office_bytes open the zip, and scan_zip
 * picks parts by name through office_text_parts. It reads each part up to kTextPartCap bytes and
 * hands it to scan_text_part, which passes only text inside elements with local name t or v to
 * scan_text_characters. One TextScan is carried through every part, so earlier parts win the
 * first-found slots.
 */
#include "pellucora/office/text_scan.hpp"

#include "pellucora/containers/xml.hpp"
#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/draw/fonts.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_office {

namespace {

bool starts_with_word(std::string_view file, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (file.starts_with(w)) return true;
  }
  return false;
}

// "dir/" + a file name with no further '/' that ends in ".xml" and begins with one of `words`.
bool part_in(std::string_view name, std::string_view dir, std::initializer_list<std::string_view> words) {
  if (!name.starts_with(dir)) return false;
  const std::string_view file = name.substr(dir.size());
  if (file.find('/') != std::string_view::npos) return false;
  const auto dot = file.rfind('.');
  // A file named only ".xml" has its dot at 0 and is refused, and the extension test is
  // case-sensitive, so "document.XML" is not taken.
  if (dot == std::string_view::npos || dot == 0 || file.substr(dot + 1) != "xml") return false;
  return starts_with_word(file, words);
}

// Drops everything through the last colon, so "w:t" and "a:t" both give "t"; a name with no colon
// comes back whole.
std::string_view local_name(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace

// Appends the found Han, Kana and Hangul characters in that order, skipping empty slots, so an
// empty result means none of the three scripts was seen.
std::string TextScan::samples() const {
  std::string out;
  for (const auto& slot : {han, kana, hangul}) {
    if (slot) pellucora_containers::append_utf8(out, *slot);
  }
  return out;
}

std::vector<std::string> office_text_parts(const std::vector<std::string>& names, std::string_view extension) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    bool take = false;
    if (extension == "docx") {
      take = part_in(n, "word/", {"document", "header", "footer", "footnotes", "endnotes"});
    } else if (extension == "pptx") {
      take = part_in(n, "ppt/slides/", {"slide"});
    } else if (extension == "xlsx") {
      // The shared-strings part is matched by its exact name; worksheets must begin with "sheet".
      take = n == "xl/sharedStrings.xml" || part_in(n, "xl/worksheets/", {"sheet"});
    }
    // Any other extension takes no parts; selected names keep their input order.
    if (take) out.push_back(n);
  }
  return out;
}

void scan_text_characters(std::string_view text, TextScan& scan) {
  for (std::size_t i = 0; i < text.size();) {
    // next_code_point moves i forward itself, which is why the loop has no increment.
    const char32_t c = pellucora_platform::next_code_point(text, i);
    if (!pellucora_platform::is_unicode_space(c)) scan.has_text = true;
    // Each slot keeps only the first character of its script across all parts scanned into this
    // TextScan.
    if (!scan.han && pellucora_draw::is_han(c)) scan.han = c;
    if (!scan.kana && pellucora_draw::is_kana(c)) scan.kana = c;
    if (!scan.hangul && pellucora_draw::is_hangul(c)) scan.hangul = c;
  }
}

bool scan_text_part(std::string_view raw, bool oversized, bool read_failed, TextScan& scan) {
  // A part cut off at the cap ends mid-way: it is scanned as far as it goes
  // and never judged.
  std::string lossy;
  std::string_view bytes = raw;
  // Invalid UTF-8 is read through a lossy copy held in `lossy`, which must outlive `reader`
  // because `bytes` views it.
  if (!pellucora_platform::is_valid_utf8(raw)) {
    lossy = pellucora_platform::lossy_utf8(std::string(raw));
    bytes = lossy;
  }
  pellucora_containers::XmlReader reader(bytes);
  std::size_t depth = 0;
  std::uint64_t elements = 0;
  bool in_text = false;
  bool before_start = false;  // in-text as it was before the Start just read
  bool last_was_start = false;
  bool broken = false;
  for (;;) {
    auto ev = reader.next();
    if (!ev) {
      broken = true;
      break;
    }
    if (*ev == pellucora_containers::XmlEvent::Eof) break;
    switch (*ev) {
      case pellucora_containers::XmlEvent::Start: {
        // Saved so that an empty element, reported as Start then End, can restore the state.
        before_start = in_text;
        const auto local = local_name(reader.name());
        // Any other element, even one nested in t, turns text off. With "<w:t>a<x/>b</w:t>", Start
        // x saves true and its End restores true, so "b" is still scanned.
        in_text = local == "t" || local == "v";
        ++depth;
        ++elements;
        last_was_start = true;
        // Skips the reset below so the following End can tell it closes an empty element.
        continue;
      }
      case pellucora_containers::XmlEvent::End:
        // An End with nothing open marks the part broken.
        if (depth == 0) {
          broken = true;
          break;
        }
        --depth;
        // The reader gives an empty-element tag as a Start and its End: such
        // an element leaves in-text as it was.
        in_text = last_was_start ? before_start : false;
        break;
      case pellucora_containers::XmlEvent::Text:
        if (in_text) scan_text_characters(reader.text(), scan);
        break;
      case pellucora_containers::XmlEvent::Eof: break;
    }
    last_was_start = false;
    if (broken) break;
  }
  // A part cut at the cap is never judged, even if its XML broke early.
  if (oversized) return true;
  // An unread failure, an unclosed element, a failed read or a part with no elements at all each
  // make it unsound.
  const bool sound = !broken && depth == 0 && !read_failed && elements != 0;
  return sound;
}

namespace {

TextScan scan_zip(const pellucora_containers::ZipParts& zip, std::string_view extension) {
  TextScan scan;
  std::vector<std::string> names;
  for (const auto& name : zip.names()) names.push_back(pellucora_platform::lossy_utf8(name));
  // Names are matched on their text; a second pass finds each selected one.
  for (const auto& part : office_text_parts(names, extension)) {
    // The cap counts the bytes actually inflated, whatever the directory claims.
    auto head = zip.read_head(part, kTextPartCap);
    // A part that cannot be read is skipped without being marked damaged.
    if (!head) continue;
    const std::string& bytes = head->bytes;
    // A part exactly kTextPartCap bytes long also counts as oversized.
    const bool oversized = bytes.size() >= kTextPartCap;
    // A part starting with a UTF-16 byte-order mark, in either order, is skipped unscanned and
    // never marked damaged.
    if (bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF')))
      continue;
    // Only the first unsound part is recorded.
    if (!scan_text_part(bytes, oversized, head->failed, scan) && !scan.damaged) scan.damaged = part;
  }
  return scan;
}

}  // namespace

TextScan scan_office_package(const std::filesystem::path& path, std::string_view extension) {
  auto zip = pellucora_containers::ZipParts::open_file_for_scan(path);
  if (!zip) {
    TextScan none;
    // Only the file path reports not_zip and the zip error; scan_office_bytes returns a default
    // TextScan instead.
    none.not_zip = true;
    none.zip_error = std::move(zip.error());
    return none;
  }
  return scan_zip(*zip, extension);
}

TextScan scan_office_bytes(std::string_view bytes, std::string_view extension) {
  auto zip = pellucora_containers::ZipParts::open_for_scan(bytes);
  if (!zip) return {};
  return scan_zip(*zip, extension);
}

}  // namespace pellucora_office
