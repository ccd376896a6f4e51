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

OfficeWarning partial(std::string_view part, std::string_view what, std::string_view how) {
  return {OfficeWarning::Kind::Partial, fmt::format("[{}] partial rendering of {}: {}", part, what, how), {}};
}

OfficeWarning fallback(std::string_view part, std::string_view what, std::string_view as) {
  return {OfficeWarning::Kind::Fallback, fmt::format("[{}] fallback: {} rendered as {}", part, what, as), {}};
}

OfficeWarning skipped(std::string_view part, std::string reason) {
  return {OfficeWarning::Kind::Skipped, fmt::format("[{}] skipped: {}", part, reason), std::move(reason)};
}

// What a drawing element of a part holds, named for the warning.
std::string_view drawing_kind(std::string_view local) {
  if (local == "pic" || local == "imagedata") return "picture";
  if (local == "chart") return "chart";
  if (local == "wsp" || local == "sp" || local == "cxnSp" || local == "rect" || local == "oval" || local == "line" ||
      local == "roundrect" || local == "polyline" || local == "arc" || local == "curve")
    return "shape";
  if (local == "wgp" || local == "grpSp" || local == "group") return "group of shapes";
  if (local == "oleObj" || local == "OLEObject") return "embedded object";
  return {};
}

bool same_family(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The font families a document asks for, each once, in the order met, with the
// part that first named it; those the converter does not carry are drawn in
// the default family instead.
struct AskedFonts {
  std::vector<std::pair<std::string, std::string>> met;  // (part, family)
  bool minor_theme = false, major_theme = false;         // WordprocessingML's theme font references

  void add(std::string_view part, std::string_view family) {
    if (family.empty() || family.starts_with('+')) return;  // "+mn-lt": the theme's, read from the theme
    for (const auto& m : met) {
      if (same_family(m.second, family)) return;
    }
    met.emplace_back(std::string(part), std::string(family));
  }

  // w:rFonts: the Latin families, and which theme fonts stand for them.
  void add_run_fonts(std::string_view part, XmlReader& r) {
    for (std::string_view a : {"w:ascii", "w:hAnsi"}) {
      if (auto v = r.attribute(a)) add(part, *v);
    }
    for (std::string_view a : {"w:asciiTheme", "w:hAnsiTheme"}) {
      if (auto v = r.attribute(a)) (v->starts_with("major") ? major_theme : minor_theme) = true;
    }
  }

  // The theme's major (headings) and minor (body) Latin typefaces.
  void add_theme(const ZipParts& zip, std::string_view part, bool major, bool minor) {
    if (!zip.contains(part)) return;
    auto xml = zip.read_text(part);
    if (!xml) return;
    XmlReader r(*xml);
    r.use_usual_prefixes();
    bool in_major = false, in_minor = false;
    for (auto ev = r.next(); ev && *ev != XmlEvent::Eof; ev = r.next()) {
      const auto local = local_name(r.name());
      if (*ev == XmlEvent::Start) {
        if (local == "majorFont") in_major = true;
        if (local == "minorFont") in_minor = true;
        if (local == "latin" && ((in_major && major) || (in_minor && minor)))
          add(part, r.attribute("typeface").value_or(""));
      } else if (*ev == XmlEvent::End) {
        if (local == "majorFont") in_major = false;
        if (local == "minorFont") in_minor = false;
      }
    }
  }

  void report(const std::vector<std::string>& carried, std::string_view drawn_as,
              std::vector<OfficeWarning>& warnings) const {
    for (const auto& [part, family] : met) {
      if (std::none_of(carried.begin(), carried.end(), [&](const std::string& c) { return same_family(c, family); }))
        warnings.push_back(fallback(part, "font " + family, drawn_as));
    }
  }
};

// The header and footer parts a document's last section names (a section that
// names none keeps the earlier section's), by kind: default, first page, even pages.
struct DocxSections {
  std::map<std::string, std::string, std::less<>> headers, footers;  // type -> relationship id
  bool title_page = false;

  void on_start(XmlReader& r) {
    const auto name = r.name();
    if (name == "w:sectPr") {
      title_page = false;
    } else if (name == "w:titlePg") {
      title_page = docs::xml_flag_on(r.attribute("w:val"));
    } else if (name == "w:headerReference" || name == "w:footerReference") {
      auto id = r.attribute("r:id");
      if (!id) return;
      auto& refs = name == "w:headerReference" ? headers : footers;
      refs[std::string(r.attribute("w:type").value_or("default"))] = std::string(*id);
    }
  }
};

// Counts what a DOCX part or an XLSX drawing part holds that the PDF does not
// show: each anchored drawing ("w:drawing" of a document, an anchor of a
// sheet's drawing), old-style picture, embedded object and equation is one
// left-out element, named by the first thing it is found to hold. In a document
// a text box is drawn as text in the flow (partly), and a table with merged
// cells is drawn with each cell on its own (partly). Content of mc:Fallback is
// the same content again and is not counted twice.
std::expected<void, std::string> scan_drawings(std::string_view part, std::string_view xml, bool wordml,
                                               std::vector<OfficeWarning>& warnings, AskedFonts* fonts = nullptr,
                                               DocxSections* sections = nullptr) {
  XmlReader reader(xml);
  reader.use_usual_prefixes();
  std::size_t fallback_depth = 0, anchor = 0, math = 0;
  std::string_view what;
  bool text_box = false;
  std::vector<bool> merged;  // per open table: merged cells seen
  for (;;) {
    auto ev = reader.next();
    if (!ev) return std::unexpected(fmt::format("{}: {}", part, ev.error()));
    if (*ev == XmlEvent::Eof) return {};
    if (*ev == XmlEvent::Text) continue;
    const auto name = reader.name();
    const auto local = local_name(name);
    if (fallback_depth != 0) {
      if (*ev == XmlEvent::End && reader.depth() + 1 == fallback_depth) fallback_depth = 0;
      continue;
    }
    if (*ev == XmlEvent::Start) {
      if (name == "mc:Fallback") {
        fallback_depth = reader.depth();
      } else if (anchor != 0) {
        if (local == "txbx" || local == "txbxContent" || local == "textbox") {
          text_box = true;
        } else if (what.empty()) {
          what = drawing_kind(local);
        }
      } else if (math != 0) {
      } else if (local == "drawing" || local == "twoCellAnchor" || local == "oneCellAnchor" ||
                 local == "absoluteAnchor" || (wordml && (name == "w:pict" || name == "w:object"))) {
        anchor = reader.depth();
        what = name == "w:object" ? "embedded object" : std::string_view();
        text_box = false;
      } else if (wordml && name == "m:oMath") {
        math = reader.depth();
      } else if (wordml && name == "w:tbl") {
        merged.push_back(false);
      } else if (wordml && !merged.empty() && (name == "w:vMerge" || name == "w:gridSpan")) {
        const auto span = reader.attribute("w:val").value_or("");
        if (name == "w:vMerge" || (span != "1" && span != "0" && !span.empty())) merged.back() = true;
      } else if (fonts && name == "w:rFonts") {
        fonts->add_run_fonts(part, reader);
      } else if (sections) {
        sections->on_start(reader);
      }
    } else if (*ev == XmlEvent::End) {
      if (anchor != 0 && reader.depth() + 1 == anchor) {
        if (wordml && text_box) {
          warnings.push_back(partial(part, "text box", "its text is drawn in the flow of the page, without its frame"));
        } else {
          warnings.push_back(unsupported(part, what.empty() ? (name == "w:pict" ? "picture" : "drawing") : what));
        }
        anchor = 0;
      } else if (math != 0 && reader.depth() + 1 == math) {
        warnings.push_back(unsupported(part, "equation"));
        math = 0;
      } else if (anchor == 0 && math == 0 && name == "w:tbl" && !merged.empty()) {
        if (merged.back()) warnings.push_back(partial(part, "table", "merged cells are drawn as separate cells"));
        merged.pop_back();
      }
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

// A part of the package that names other parts: its relationship ids and their targets.
std::map<std::string, std::string, std::less<>> relationships(const ZipParts& zip, std::string_view rels_part) {
  std::map<std::string, std::string, std::less<>> targets;
  if (!zip.contains(rels_part)) return targets;
  auto rels = zip.read_text(rels_part);
  if (!rels) return targets;
  XmlReader r(*rels);
  r.use_usual_prefixes();
  for (auto ev = r.next(); ev && *ev != XmlEvent::Eof; ev = r.next()) {
    if (*ev != XmlEvent::Start || local_name(r.name()) != "Relationship") continue;
    auto id = r.attribute("Id");
    auto target = r.attribute("Target");
    if (id && target) targets.emplace(std::string(*id), std::string(*target));
  }
  return targets;
}

// The slides in the order the presentation lists them: presentation.xml's
// slide ids through its relationships; slides it does not list are not shown.
// A package without a readable list falls back to the slide numbers.
std::vector<std::string> slide_order(const ZipParts& zip) {
  auto pres = zip.read_text("ppt/presentation.xml");
  const auto targets = relationships(zip, "ppt/_rels/presentation.xml.rels");
  if (pres && !targets.empty()) {
    std::vector<std::string> out;
    XmlReader p(*pres);
    p.use_usual_prefixes();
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
        // Only slides inside ppt/slides/ are read; a target that climbs out is not followed. A listed
        // slide missing from the package is kept, so that it is reported rather than silently dropped.
        if (target.starts_with("ppt/slides/") && target.find("..") == std::string::npos) out.push_back(target);
      }
    }
    if (ok && !out.empty()) return out;
  }
  return numbered_parts(zip, "ppt/slides/", "slide");
}

// One slide: its paragraphs ("a:p" with their "a:t" runs, "a:br" a line break),
// and a warning for each picture, chart, table or text-less shape.
std::expected<std::vector<docs::DocBlock>, std::string> read_slide(std::string_view part, std::string_view xml,
                                                                   std::vector<OfficeWarning>& warnings,
                                                                   AskedFonts& fonts) {
  std::vector<docs::DocBlock> blocks;
  XmlReader reader(xml);
  reader.use_usual_prefixes();
  std::string para;
  bool in_para = false, in_text = false;
  std::size_t shape_depth = 0;  // depth of an open p:sp, 0 when none
  bool shape_has_text = false;
  std::size_t frame_depth = 0;  // depth of an open picture or graphic frame
  for (;;) {
    auto ev = reader.next();
    if (!ev) return std::unexpected(ev.error());
    if (*ev == XmlEvent::Eof) {
      if (reader.depth() != 0) return std::unexpected(std::string("the XML ends inside an element"));
      break;
    }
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
        } else if (name == "a:latin") {
          fonts.add(part, reader.attribute("typeface").value_or(""));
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

// A slide that cannot be read is skipped: the rest is drawn, and the skip tells
// why the whole presentation is not given as converted.
std::expected<std::vector<docs::DocBlock>, std::string> pptx_blocks(const ZipParts& zip,
                                                                    std::vector<OfficeWarning>& warnings,
                                                                    AskedFonts& fonts) {
  if (!zip.contains("ppt/presentation.xml")) return std::unexpected(std::string("not a PowerPoint presentation"));
  std::vector<docs::DocBlock> blocks;
  std::size_t number = 0;
  for (const auto& part : slide_order(zip)) {
    blocks.push_back(docs::DocBlock::heading(2, {docs::TextRun{fmt::format("Slide {}", ++number)}}));
    auto xml = zip.read_text(part);
    if (!xml) {
      warnings.push_back(skipped(part, fmt::format("{} could not be read: {}", part, xml.error())));
      continue;
    }
    auto slide = read_slide(part, *xml, warnings, fonts);
    if (!slide) {
      warnings.push_back(skipped(part, fmt::format("{} could not be read: {}", part, slide.error())));
      continue;
    }
    for (auto& b : *slide) blocks.push_back(std::move(b));
  }
  // Slides take their text's fonts from the theme unless a run names its own.
  fonts.add_theme(zip, "ppt/theme/theme1.xml", true, true);
  return blocks;
}

// A header or footer as the lines of its paragraphs; a table's row is one line
// with its cells apart.
std::vector<docs::Runs> margin_paragraphs(const std::vector<docs::DocBlock>& blocks) {
  std::vector<docs::Runs> out;
  for (const auto& b : blocks) {
    if (b.kind != docs::BlockKind::Table) {
      out.push_back(b.runs);
      continue;
    }
    for (const auto& row : b.rows) {
      docs::Runs line;
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (c > 0) line.push_back(docs::TextRun{"\t"});
        for (const auto& run : row[c]) {
          line.push_back(run);
          for (char& ch : line.back().text) {
            if (ch == '\n') ch = ' ';
          }
        }
      }
      out.push_back(std::move(line));
    }
  }
  return out;
}

// The document's own warnings and fonts, and its headers and footers, drawn in
// the page margins. A header or footer part that cannot be read is skipped.
std::expected<docs::PageMargins, std::string> docx_extras(const ZipParts& zip, std::vector<OfficeWarning>& warnings,
                                                          AskedFonts& fonts) {
  if (zip.contains("word/styles.xml")) {
    if (auto styles = zip.read_text("word/styles.xml")) {
      XmlReader r(*styles);
      r.use_usual_prefixes();
      for (auto ev = r.next(); ev && *ev != XmlEvent::Eof; ev = r.next()) {
        if (*ev == XmlEvent::Start && r.name() == "w:rFonts") fonts.add_run_fonts("word/styles.xml", r);
      }
    }
  }
  // The main part is the one the package relationships name; its headers and footers lie beside it.
  const std::string main = docs::docx_main_part(zip);
  const std::string folder = main.substr(0, main.rfind('/') + 1);
  auto xml = zip.read_text(main);
  if (!xml) return std::unexpected(xml.error());
  DocxSections sections;
  if (auto r = scan_drawings(main, *xml, true, warnings, &fonts, &sections); !r) return std::unexpected(r.error());

  docs::PageMargins margins;
  if (!sections.headers.empty() || !sections.footers.empty()) {
    const auto rels = relationships(zip, folder + "_rels/" + main.substr(folder.size()) + ".rels");
    std::map<std::string, std::vector<docs::Runs>, std::less<>> read;  // part -> its lines
    const auto lines_of = [&](const std::map<std::string, std::string, std::less<>>& refs,
                              std::string_view type) -> std::vector<docs::Runs> {
      const auto ref = refs.find(type);
      if (ref == refs.end()) return {};
      const auto target = rels.find(ref->second);
      if (target == rels.end()) return {};
      std::string part = target->second.starts_with('/') ? target->second.substr(1) : folder + target->second;
      if (part.find("..") != std::string::npos || !part.starts_with(folder)) return {};
      if (auto known = read.find(part); known != read.end()) return known->second;
      auto& lines = read[part];
      auto text = zip.read_text(part);
      std::expected<std::vector<docs::DocBlock>, std::string> blocks =
          text ? docs::read_docx_header_footer(*text) : std::unexpected(text.error());
      if (blocks) {
        if (auto r = scan_drawings(part, *text, true, warnings, &fonts); !r) blocks = std::unexpected(r.error());
      }
      if (!blocks) {
        warnings.push_back(skipped(part, fmt::format("{} could not be read: {}", part, blocks.error())));
      } else {
        lines = margin_paragraphs(*blocks);
      }
      return lines;
    };
    const auto margin_of = [&](std::string_view type) {
      return docs::MarginText{lines_of(sections.headers, type), lines_of(sections.footers, type)};
    };
    margins.every = margin_of("default");
    if (sections.title_page) margins.first = margin_of("first");
    bool even_and_odd = false;
    if (zip.contains("word/settings.xml")) {
      if (auto settings = zip.read_text("word/settings.xml")) {
        XmlReader r(*settings);
        r.use_usual_prefixes();
        for (auto ev = r.next(); ev && *ev != XmlEvent::Eof; ev = r.next()) {
          if (*ev == XmlEvent::Start && r.name() == "w:evenAndOddHeaders")
            even_and_odd = docs::xml_flag_on(r.attribute("w:val"));
        }
      }
    }
    if (even_and_odd) margins.even = margin_of("even");
  }
  fonts.add_theme(zip, "word/theme/theme1.xml", fonts.major_theme, fonts.minor_theme);
  return margins;
}

// Drawings of the sheets (their text included) are not drawn; a drawing part
// that cannot be read is skipped. Merged cells are drawn one by one.
// Whether the part's text holds `word`, read as it inflates: a sheet may be far larger than its rows.
bool holds_text(const ZipParts& zip, const std::string& part, std::string_view word) {
  auto stream = zip.stream_text(part);
  if (!stream) return false;
  std::string window;  // the end of the last piece, for a word across two pieces, and the next piece
  for (;;) {
    auto piece = stream->next();
    if (!piece || piece->empty()) return false;
    window += *piece;
    if (window.find(word) != std::string::npos) return true;
    window.erase(0, window.size() - std::min(window.size(), word.size() - 1));
  }
}

void xlsx_warnings(const ZipParts& zip, std::vector<OfficeWarning>& warnings, AskedFonts& fonts) {
  for (const auto& part : numbered_parts(zip, "xl/worksheets/", "sheet")) {
    if (holds_text(zip, part, "mergeCell "))
      warnings.push_back(partial(part, "merged cells", "each is drawn as a cell of its own"));
  }
  for (const auto& part : numbered_parts(zip, "xl/drawings/", "drawing")) {
    auto xml = zip.read_text(part);
    auto r = xml ? scan_drawings(part, *xml, false, warnings)
                 : std::expected<void, std::string>(std::unexpected(xml.error()));
    if (!r) warnings.push_back(skipped(part, fmt::format("{} could not be read: {}", part, r.error())));
  }
  if (zip.contains("xl/styles.xml")) {
    if (auto styles = zip.read_text("xl/styles.xml")) {
      XmlReader r(*styles);
      r.use_usual_prefixes();
      bool in_font = false;
      for (auto ev = r.next(); ev && *ev != XmlEvent::Eof; ev = r.next()) {
        const auto local = local_name(r.name());
        if (*ev == XmlEvent::Start && local == "font") in_font = true;
        if (*ev == XmlEvent::End && local == "font") in_font = false;
        if (*ev == XmlEvent::Start && in_font && local == "name")
          fonts.add("xl/styles.xml", r.attribute("val").value_or(""));
      }
    }
  }
}

}  // namespace

std::expected<OfficePdf, std::string> convert_office(std::string_view bytes, OfficeFormat format,
                                                     const ConvertOptions& options) {
  OfficePdf out;
  auto fonts = ConverterFonts::make(options);
  if (!fonts) return std::unexpected(fonts.error());
  std::vector<docs::DocBlock> blocks;
  docs::PageMargins margins;
  AskedFonts asked;
  switch (format) {
    case OfficeFormat::Docx: {
      auto doc = docs::read_docx(bytes);
      if (!doc) return std::unexpected(doc.error());
      auto zip = ZipParts::open(bytes);
      if (!zip) return std::unexpected(zip.error());
      auto extras = docx_extras(*zip, out.warnings, asked);
      if (!extras) return std::unexpected(extras.error());
      margins = std::move(*extras);
      blocks = std::move(doc->blocks);
      break;
    }
    case OfficeFormat::Xlsx: {
      auto book = pellucora_sheets::read_workbook_bytes(bytes, "xlsx");
      if (!book) return std::unexpected(book.error());
      if (auto fits = docs::check_sheet_pdf_pages(*book); !fits) return std::unexpected(fits.error());
      auto zip = ZipParts::open(bytes);
      if (!zip) return std::unexpected(zip.error());
      xlsx_warnings(*zip, out.warnings, asked);
      blocks = docs::sheets_to_document(std::move(*book));
      break;
    }
    case OfficeFormat::Pptx: {
      auto zip = ZipParts::open(bytes);
      if (!zip) return std::unexpected(zip.error());
      auto b = pptx_blocks(*zip, out.warnings, asked);
      if (!b) return std::unexpected(b.error());
      blocks = std::move(*b);
      break;
    }
  }
  asked.report((*fonts)->families(), options.default_family, out.warnings);
  auto pdf = docs::write_text_pdf(blocks, (*fonts)->fonts(), margins);
  if (!pdf) return std::unexpected(pdf.error());
  out.pdf = std::move(*pdf);
  return out;
}

std::expected<std::vector<OfficeWarning>, std::string> convert_office_to(
    std::string_view bytes, OfficeFormat format, const ConvertOptions& options,
    const std::function<bool(std::string_view)>& sink) {
  if (format == OfficeFormat::Xlsx) {
    const docs::WorkbookReading read = [bytes](pellucora_sheets::RowReceiver& receiver) {
      return pellucora_sheets::read_workbook_bytes_rows(bytes, "xlsx", receiver);
    };
    if (docs::lay_out_as_read(read)) {
      auto fonts = ConverterFonts::make(options);
      if (!fonts) return std::unexpected(fonts.error());
      auto zip = ZipParts::open(bytes);
      if (!zip) return std::unexpected(zip.error());
      std::vector<OfficeWarning> warnings;
      AskedFonts asked;
      xlsx_warnings(*zip, warnings, asked);
      asked.report((*fonts)->families(), options.default_family, warnings);
      if (auto written = docs::write_text_pdf_to(docs::workbook_pass(read), (*fonts)->fonts(), sink); !written)
        return std::unexpected(written.error());
      return warnings;
    }
  }
  auto made = convert_office(bytes, format, options);
  if (!made) return std::unexpected(made.error());
  const std::string_view pdf(reinterpret_cast<const char*>(made->pdf.data()), made->pdf.size());
  if (!sink(pdf)) return std::unexpected(std::string("PDF: the file could not be written"));
  return std::move(made->warnings);
}

}  // namespace pellucora_office
