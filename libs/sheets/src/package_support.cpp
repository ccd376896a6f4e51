/*
 * Number parsing, part-path arithmetic and the reading of relationship parts from a ZIP package,
 * for the workbook readers. read_relationships parses one .rels part with XmlReader and resolves
 * each Target against a base folder through the local resolve. main_part_path and
 * part_relationships work out the .rels path and base folder for the package root or for one part,
 * then hand both to read_relationships. open_workbook_package and damaged_package shape the error
 * texts the readers return.
 */
#include "package_support.hpp"

#include <cstdlib>

#include "pellucora/containers/compound_file.hpp"

namespace pellucora_sheets::detail {

std::optional<double> parse_double(std::string_view text) {
  // Only space, tab, newline and carriage return are trimmed, at both ends.
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  // One leading '+' is dropped because std::from_chars refuses it; "++5" still fails, since "+5"
  // is left.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole trimmed text must be consumed. Text that trims to nothing gives nullopt here, even
  // though from_chars leaves the pointer at the end.
  if (r.ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  // On overflow or underflow from_chars leaves v untouched, so strtod supplies the value, such as
  // infinity for "1e400".
  if (r.ec == std::errc::result_out_of_range) return std::strtod(std::string(text).c_str(), nullptr);
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

std::string part_folder(std::string_view part) {
  // "a/b/c.xml" gives "a/b/"; a name with no slash gives "", the package root.
  const auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

std::expected<std::string, std::string> main_part_path(const pellucora_containers::ZipParts& zip,
                                                       std::string_view fallback) {
  // Package-level targets resolve against the root, so the base folder is empty.
  auto root = read_relationships(zip, "_rels/.rels", "");
  if (!root) return std::unexpected(std::move(root.error()));
  // Only the first relationship whose type ends in "/officeDocument" counts; an empty resolved
  // target also falls back.
  std::string path = relationship_target(*root, "/officeDocument");
  if (path.empty()) path = fallback;
  return path;
}

std::expected<std::vector<Relationship>, std::string> part_relationships(const pellucora_containers::ZipParts& zip,
                                                                         const std::string& part) {
  const std::string folder = part_folder(part);
  // "xl/workbook.xml" reads "xl/_rels/workbook.xml.rels" and resolves its targets against "xl/".
  return read_relationships(zip, folder + "_rels/" + part.substr(folder.size()) + ".rels", folder);
}

std::expected<pellucora_containers::ZipParts, std::string> open_workbook_package(std::string_view bytes) {
  auto zip = pellucora_containers::ZipParts::open(bytes);
  // The encryption check runs only when the bytes fail to open as ZIP; any other ZIP error passes
  // through unchanged.
  if (!zip && pellucora_containers::is_encrypted_package(bytes))
    return std::unexpected(std::string("the workbook is password-protected"));
  return zip;
}

std::unexpected<std::string> damaged_package(std::string_view why) {
  return std::unexpected("the workbook is damaged: " + std::string(why));
}

namespace {

// "xl/" + "worksheets/../a.xml" gives "xl/a.xml"; a target starting with "/" is from the root.
std::string resolve(const std::string& base_dir, std::string_view target) {
  // The pieces are split on '/': empty pieces and "." are dropped, and ".." removes the previous
  // piece. A ".." with nothing left to remove is ignored, so "../../a" against "" gives "a".
  std::string joined = target.starts_with('/') ? std::string(target.substr(1)) : base_dir + std::string(target);
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The test uses <= so the piece after the last slash is also read; at the end, end equals size
  // and start moves past it.
  while (start <= joined.size()) {
    auto end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string piece = joined.substr(start, end - start);
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

}  // namespace

std::expected<std::vector<Relationship>, std::string> read_relationships(const pellucora_containers::ZipParts& zip,
                                                                         const std::string& rels_path,
                                                                         const std::string& base_dir) {
  std::vector<Relationship> out;
  // A part with no .rels is not an error; it simply has no relationships.
  if (!zip.contains(rels_path)) return out;
  auto text = zip.read_text(rels_path);
  if (!text) return std::unexpected(std::move(text.error()));
  pellucora_containers::XmlReader xml(*text);
  xml.use_usual_prefixes();
  for (;;) {
    auto ev = xml.next();
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (*ev == pellucora_containers::XmlEvent::Eof) break;
    // Only Start events of Relationship elements are used; every other event is skipped.
    if (*ev != pellucora_containers::XmlEvent::Start || xml.name() != "Relationship") continue;
    Relationship r;
    // Missing attributes become empty strings. A missing Target resolves to the base folder
    // without its slash, so "xl/" gives "xl".
    r.id = std::string(xml.attribute("Id").value_or(""));
    r.type = std::string(xml.attribute("Type").value_or(""));
    r.target = resolve(base_dir, xml.attribute("Target").value_or(""));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace pellucora_sheets::detail
