// Writing what the split and the assemblies made: trailers, page tree root, cross-reference table.
#include <fmt/format.h>

#include <iterator>
#include <string>
#include <unordered_set>

#include "pdf_pages.hpp"
#include "pdf_quick_source.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_pdf {

using namespace pellucora_core;

std::string display_path(const std::filesystem::path& path) {
  return pellucora_platform::lossy_utf8(path.string());
}

/// The trailer's entries that a new file keeps, as text: not those describing the old
/// cross-reference data or encryption, nor `Root`, which the writer sets.
std::string trailer_entries(PdfWriter& writer, QPDFObjectHandle trailer, bool keep_info) {
  static const std::unordered_set<std::string> kDropped = {
      "/Size", "/Prev", "/XRefStm", "/Root", "/Encrypt", "/ID", "/Type",
      "/W",    "/Index", "/Filter", "/DecodeParms", "/Length"};
  std::string text;
  for (auto& [key, value] : trailer.getDictAsMap()) {
    if (kDropped.contains(key) || value.isNull() || (!keep_info && key == "/Info")) continue;
    writer.append_entry(text, key, value);
  }
  return text;
}

/// Writes a prepared source's pages and everything they reach. `global` gives the
/// place in the whole assembly of each pick the source was prepared with.
void write_prepared(Prepared& ready, const std::vector<std::size_t>& global, Assembly& out) {
  PdfWriter& w = out.writer;
  w.begin_source();
  w.set_raw(ready.raw);
  w.bind(ready.root, out.root);
  for (auto& m : ready.made) {
    const std::size_t at = global[m.pick];
    out.kids[at] = w.reserve();
    w.bind(m.page, out.kids[at]);
  }
  if (ready.first_source) {
    out.trailer = trailer_entries(w, ready.trailer, false);
    out.catalog = w.reference(ready.catalog);
  }
  for (auto& m : ready.made) w.write_object(out.kids[global[m.pick]], m.page);
  w.drain();
}

void write_quick(const QuickSource& src, const std::vector<std::size_t>& global, Assembly& out) {
  PdfWriter& w = out.writer;
  w.begin_source();
  std::vector<int> numbers;
  numbers.reserve(src.pages.size());
  for (std::size_t i = 0; i < src.pages.size(); ++i) {
    out.kids[global[i]] = w.reserve();
    numbers.push_back(out.kids[global[i]]);
  }
  write_quick_source(src, w, out.root, numbers);
}

std::vector<std::size_t> every_index(std::size_t n) {
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  return all;
}

/// Ends an assembly: the page tree root, the cross-reference table and the trailer.
EngineResult<void> finish_assembly(Assembly& out) {
  std::string body = "<</Type/Pages/Kids[";
  for (std::size_t i = 0; i < out.kids.size(); ++i) {
    if (i) body.push_back(' ');
    const fmt::format_int number(out.kids[i]);
    body.append(number.data(), number.size());
    body.append(" 0 R");
  }
  fmt::format_to(std::back_inserter(body), "]/Count {}>>", out.kids.size());
  out.writer.write_raw(out.root, body);
  return out.writer.finish(out.catalog, out.trailer);
}

}  // namespace pellucora_pdf
