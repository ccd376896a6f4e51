#include "pellucora/office/office_pdf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "converter_fonts.hpp"
#include "pellucora/containers/xml.hpp"
#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/documents/model.hpp"
#include "pellucora/documents/pdf_writer.hpp"
#include "pellucora/documents/read.hpp"
#include "pellucora/documents/workbook_document.hpp"
#include "pellucora/sheets/workbook.hpp"

namespace pellucora_office {

namespace {

using pellucora_containers::XmlEvent;
using pellucora_containers::XmlReader;
using pellucora_containers::ZipParts;
namespace docs = pellucora_documents;

std::string_view local_name(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

OfficeWarning unsupported(std::string_view part, std::string_view what) {
  return {OfficeWarning::Kind::Unsupported, fmt::format("[{}] unsupported element: {}", part, what), {}};
}

// What a drawing element of a part holds, named for the warning.
std::string_view drawing_kind(std::string_view local) {
  if (local == "pic") return "picture";
  if (local == "chart") return "chart";
  if (local == "wsp" || local == "sp" || local == "cxnSp") return "shape";
  if (local == "wgp" || local == "grpSp") return "group of shapes";
  if (local == "oleObj" || local == "object" || local == "OLEObject") return "embedded object";
  return {};
}

// Counts the drawings of a DOCX body or an XLSX drawing part: each anchored
// drawing ("w:drawing" of a document, an anchor of a sheet's drawing) and each
// old-style picture or embedded object is one left-out element, named by the
// first thing it is found to hold.
std::expected<void, std::string> scan_drawings(std::string_view part, std::string_view xml,
                                               std::vector<OfficeWarning>& warnings) {
  XmlReader reader(xml);
  std::size_t open_depth = 0;  // depth of the open anchor, 0 when none
  std::string_view what;
  for (;;) {
    auto ev = reader.next();
    if (!ev) return std::unexpected(fmt::format("{}: {}", part, ev.error()));
    if (*ev == XmlEvent::Eof) return {};
    const auto local = local_name(reader.name());
    if (*ev == XmlEvent::Start) {
      if (open_depth == 0) {
        if (local == "drawing" || local == "twoCellAnchor" || local == "oneCellAnchor" || local == "absoluteAnchor") {
          open_depth = reader.depth();
          what = {};
        } else if (local == "pict" || local == "object") {
          warnings.push_back(unsupported(part, local == "pict" ? "picture" : "embedded object"));
          open_depth = reader.depth();
          what = "-";
        }
      } else if (what.empty()) {
        what = drawing_kind(local);
      }
    } else if (*ev == XmlEvent::End && open_depth != 0 && reader.depth() + 1 == open_depth) {
      if (what != "-") warnings.push_back(unsupported(part, what.empty() ? "drawing" : what));
      open_depth = 0;
    }
  }
}

// The parts of `dir` named "{word}{N}.xml", in the order of N.
std::vector<std::string> numbered_parts(const ZipParts& zip, std::string_view dir, std::string_view word) {
  std::vector<std::pair<unsigned, std::string>> found;
  for (const auto& n : zip.names()) {
    if (!n.starts_with(dir)) continue;
    std::string_view file = std::string_view(n).substr(dir.size());
    if (!file.starts_with(word) || !file.ends_with(".xml")) continue;
    const auto digits = file.substr(word.size(), file.size() - word.size() - 4);
    unsigned number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) continue;
    found.emplace_back(number, n);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// The slides in the order the presentation lists them: presentation.xml's
// slide ids through its relationships; slides it does not list are not shown.
// A package without a readable list falls back to the slide numbers.
std::vector<std::string> slide_order(const ZipParts& zip) {
  auto pres = zip.read_text("ppt/presentation.xml");
  auto rels = zip.read_text("ppt/_rels/presentation.xml.rels");
  if (pres && rels) {
    std::map<std::string, std::string, std::less<>> targets;
    XmlReader r(*rels);
    for (auto ev = r.next(); ev && *ev != XmlEvent::Eof; ev = r.next()) {
      if (*ev != XmlEvent::Start || local_name(r.name()) != "Relationship") continue;
      auto id = r.attribute("Id");
      auto target = r.attribute("Target");
      if (id && target) targets.emplace(std::string(*id), std::string(*target));
    }
    std::vector<std::string> out;
    XmlReader p(*pres);
    bool ok = true;
    for (;;) {
      auto ev = p.next();
      if (!ev) {
        ok = false;
        break;
      }
      if (*ev == XmlEvent::Eof) break;
      if (*ev != XmlEvent::Start || local_name(p.name()) != "sldId") continue;
      for (const auto& a : p.attributes()) {
        if (local_name(a.name) != "id" || a.name == "id") continue;
        auto t = targets.find(a.value);
        if (t == targets.end()) continue;
        std::string target = t->second;
        if (target.starts_with("/")) {
          target.erase(0, 1);
        } else {
          target = "ppt/" + target;
        }
        // Only slides inside ppt/slides/ are read; a target that climbs out is not followed.
        if (target.starts_with("ppt/slides/") && target.find("..") == std::string::npos && zip.contains(target))
          out.push_back(target);
      }
    }
    if (ok && !out.empty()) return out;
  }
  return numbered_parts(zip, "ppt/slides/", "slide");
}

// One slide: its paragraphs ("a:p" with their "a:t" runs, "a:br" a line break),
// and a warning for each picture, chart, table or text-less shape.
std::expected<std::vector<docs::DocBlock>, std::string> read_slide(std::string_view part, std::string_view xml,
                                                                   std::vector<OfficeWarning>& warnings) {
  std::vector<docs::DocBlock> blocks;
  XmlReader reader(xml);
  std::string para;
  bool in_para = false, in_text = false;
  std::size_t shape_depth = 0;  // depth of an open p:sp, 0 when none
  bool shape_has_text = false;
  std::size_t frame_depth = 0;  // depth of an open picture or graphic frame
  for (;;) {
    auto ev = reader.next();
    if (!ev) return std::unexpected(fmt::format("{}: {}", part, ev.error()));
    if (*ev == XmlEvent::Eof) break;
    const auto name = reader.name();
    const auto local = local_name(name);
    switch (*ev) {
      case XmlEvent::Start:
        if (frame_depth != 0) break;
        if (local == "pic" || local == "graphicFrame") {
          frame_depth = reader.depth();
          std::string_view what = local == "pic" ? "picture" : "chart, table or diagram";
          warnings.push_back(unsupported(part, what));
        } else if (local == "sp" && shape_depth == 0) {
          shape_depth = reader.depth();
          shape_has_text = false;
        } else if (name == "a:p") {
          in_para = true;
          para.clear();
        } else if (name == "a:t") {
          in_text = true;
        } else if (name == "a:br" && in_para) {
          para += '\n';
        }
        break;
      case XmlEvent::Text:
        if (in_text && frame_depth == 0) para += reader.text();
        break;
      case XmlEvent::End:
        if (frame_depth != 0) {
          if (reader.depth() + 1 == frame_depth) frame_depth = 0;
          break;
        }
        if (name == "a:t") {
          in_text = false;
        } else if (name == "a:p" && in_para) {
          in_para = false;
          if (para.find_first_not_of(" \t\n") != std::string::npos) {
            shape_has_text = true;
            blocks.push_back(docs::DocBlock::paragraph({docs::TextRun{para}}));
          }
        } else if (local == "sp" && shape_depth != 0 && reader.depth() + 1 == shape_depth) {
          if (!shape_has_text) warnings.push_back(unsupported(part, "shape"));
          shape_depth = 0;
        }
        break;
      case XmlEvent::Eof: break;
    }
  }
  return blocks;
}

std::expected<std::vector<docs::DocBlock>, std::string> pptx_blocks(std::string_view bytes,
                                                                    std::vector<OfficeWarning>& warnings) {
  auto zip = ZipParts::open(bytes);
  if (!zip) return std::unexpected(zip.error());
  if (!zip->contains("ppt/presentation.xml")) return std::unexpected(std::string("not a PowerPoint presentation"));
  std::vector<docs::DocBlock> blocks;
  std::size_t number = 0;
  for (const auto& part : slide_order(*zip)) {
    auto xml = zip->read_text(part);
    if (!xml) return std::unexpected(xml.error());
    auto slide = read_slide(part, *xml, warnings);
    if (!slide) return std::unexpected(slide.error());
    blocks.push_back(docs::DocBlock::heading(2, {docs::TextRun{fmt::format("Slide {}", ++number)}}));
    for (auto& b : *slide) blocks.push_back(std::move(b));
  }
  return blocks;
}

std::expected<void, std::string> docx_warnings(std::string_view bytes, std::vector<OfficeWarning>& warnings) {
  auto zip = ZipParts::open(bytes);
  if (!zip) return std::unexpected(zip.error());
  for (std::string_view part : {"word/document.xml"}) {
    auto xml = zip->read_text(part);
    if (!xml) return std::unexpected(xml.error());
    auto r = scan_drawings(part, *xml, warnings);
    if (!r) return r;
  }
  return {};
}

std::expected<void, std::string> xlsx_warnings(std::string_view bytes, std::vector<OfficeWarning>& warnings) {
  auto zip = ZipParts::open(bytes);
  if (!zip) return std::unexpected(zip.error());
  for (const auto& part : numbered_parts(*zip, "xl/drawings/", "drawing")) {
    auto xml = zip->read_text(part);
    if (!xml) return std::unexpected(xml.error());
    auto r = scan_drawings(part, *xml, warnings);
    if (!r) return r;
  }
  return {};
}

}  // namespace

std::expected<OfficePdf, std::string> convert_office(std::string_view bytes, OfficeFormat format,
                                                     const ConvertOptions& options) {
  OfficePdf out;
  std::vector<docs::DocBlock> blocks;
  switch (format) {
    case OfficeFormat::Docx: {
      auto doc = docs::read_docx(bytes);
      if (!doc) return std::unexpected(doc.error());
      if (auto w = docx_warnings(bytes, out.warnings); !w) return std::unexpected(w.error());
      blocks = std::move(doc->blocks);
      break;
    }
    case OfficeFormat::Xlsx: {
      auto book = pellucora_sheets::read_workbook_bytes(bytes, "xlsx");
      if (!book) return std::unexpected(book.error());
      if (auto w = xlsx_warnings(bytes, out.warnings); !w) return std::unexpected(w.error());
      blocks = docs::sheets_to_document(*book);
      break;
    }
    case OfficeFormat::Pptx: {
      auto b = pptx_blocks(bytes, out.warnings);
      if (!b) return std::unexpected(b.error());
      blocks = std::move(*b);
      break;
    }
  }
  auto fonts = ConverterFonts::make(options);
  if (!fonts) return std::unexpected(fonts.error());
  auto pdf = docs::write_text_pdf(blocks, (*fonts)->fonts());
  if (!pdf) return std::unexpected(pdf.error());
  out.pdf = std::move(*pdf);
  return out;
}

}  // namespace pellucora_office
