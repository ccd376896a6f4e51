// The DOCX and ODT writers: every part built as a string, packed with write_zip_package.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "pellucora/containers/xml.hpp"
#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/documents/write.hpp"

namespace pellucora_documents {

using pellucora_containers::append_xml_escaped;
using pellucora_containers::write_zip_package;
using pellucora_containers::xml_escape;
using pellucora_containers::ZipPart;

namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kWordNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

constexpr std::string_view kContentTypes =
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/></Types>";

constexpr std::string_view kPackageRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/></Relationships>";

constexpr std::string_view kDocumentRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
    "Target=\"styles.xml\"/></Relationships>";

constexpr std::string_view kSectionEnd =
    "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1134\" w:right=\"1134\" w:bottom=\"1134\" "
    "w:left=\"1134\" w:header=\"708\" w:footer=\"708\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";

constexpr std::string_view kStylesHead =
    "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:cs=\"Calibri\" "
    "w:eastAsia=\"Calibri\"/><w:sz w:val=\"22\"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:spacing "
    "w:after=\"120\" w:line=\"276\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault></w:docDefaults>"
    "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/><w:qFormat/>"
    "</w:style>";

constexpr std::string_view kStylesTail =
    "<w:style w:type=\"paragraph\" w:styleId=\"ListParagraph\"><w:name w:val=\"List Paragraph\"/><w:basedOn "
    "w:val=\"Normal\"/></w:style><w:style w:type=\"table\" w:styleId=\"TableGrid\"><w:name w:val=\"Table Grid\"/>"
    "<w:tblPr><w:tblBorders><w:top w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"999999\"/><w:left "
    "w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"999999\"/><w:bottom w:val=\"single\" w:sz=\"4\" "
    "w:space=\"0\" w:color=\"999999\"/><w:right w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"999999\"/>"
    "<w:insideH w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"999999\"/><w:insideV w:val=\"single\" "
    "w:sz=\"4\" w:space=\"0\" w:color=\"999999\"/></w:tblBorders></w:tblPr></w:style></w:styles>";

std::string docx_styles() {
  std::string s(kDeclaration);
  s += fmt::format("<w:styles xmlns:w=\"{}\">", kWordNamespace);
  s += kStylesHead;
  struct Heading {
    int level, outline, size;
  };
  for (const Heading h : {Heading{1, 0, 36}, Heading{2, 1, 30}, Heading{3, 2, 26}}) {
    s += fmt::format(
        "<w:style w:type=\"paragraph\" w:styleId=\"Heading{}\"><w:name w:val=\"heading {}\"/><w:basedOn "
        "w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/><w:pPr><w:keepNext/><w:spacing w:before=\"240\" "
        "w:after=\"120\"/><w:outlineLvl w:val=\"{}\"/></w:pPr><w:rPr><w:b/><w:sz w:val=\"{}\"/></w:rPr></w:style>",
        h.level, h.level, h.outline, h.size);
  }
  s += kStylesTail;
  return s;
}

// Calls `piece` with each part of `text` split at `sep`, and `between` before every part but the first.
template <class Piece, class Between>
void split_each(std::string_view text, char sep, Piece&& piece, Between&& between) {
  std::size_t pos = 0;
  bool first = true;
  while (true) {
    const std::size_t at = text.find(sep, pos);
    if (!first) between();
    first = false;
    // On the last part `npos` is passed as the length, so substr takes the rest of the text.
    piece(text.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) break;
    pos = at + 1;
  }
}

// Each run becomes one `w:r`. Newlines in its text turn into `w:br` and tabs into `w:tab` inside
// that same run, so the run's formatting covers every line.
void append_docx_runs(std::string& out, const Runs& runs) {
  for (const auto& run : runs) {
    out += "<w:r>";
    // The property block is written only when some flag is set, so a plain run carries no empty
    // `w:rPr`.
    if (run.bold || run.italic || run.underline) {
      out += "<w:rPr>";
      if (run.bold) out += "<w:b/>";
      if (run.italic) out += "<w:i/>";
      if (run.underline) out += "<w:u w:val=\"single\"/>";
      out += "</w:rPr>";
    }
    split_each(
        run.text, '\n',
        [&](std::string_view line) {
          split_each(
              line, '\t',
              [&](std::string_view piece) {
                // Empty pieces, such as the text between two adjacent tabs, add no empty `w:t`;
                // the tab or break elements alone carry them.
                if (piece.empty()) return;
                // `xml:space="preserve"` keeps leading and trailing spaces that readers would
                // otherwise strip.
                out += "<w:t xml:space=\"preserve\">";
                append_xml_escaped(out, piece);
                out += "</w:t>";
              },
              [&] { out += "<w:tab/>"; });
        },
        [&] { out += "<w:br/>"; });
    out += "</w:r>";
  }
}

// ODF readers collapse a run of spaces into one and drop spaces at a paragraph's start, so only a
// single space between two characters is written as itself; the others become `text:s`.
// `after_char` says whether the text written last in the paragraph ends in a character other than
// a space.
void append_odt_text(std::string& out, std::string_view text, bool& after_char) {
  // Traced with "a  b" and `after_char` false: "a" is written and `after_char` set; the two spaces
  // end before 'b', so one literal space is written and `count` drops to 1, giving `<text:s/>`;
  // then "b". The output is "a <text:s/>b".
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t space = text.find(' ', i);
    const std::size_t end = space == std::string_view::npos ? text.size() : space;
    if (end > i) {
      append_xml_escaped(out, text.substr(i, end - i));
      after_char = true;
    }
    if (space == std::string_view::npos) break;
    // Spaces running to the end of the text leave `stop` at `npos`, so it is clamped to the size
    // and `count` covers them all.
    std::size_t stop = text.find_first_not_of(' ', space);
    if (stop == std::string_view::npos) stop = text.size();
    std::size_t count = stop - space;
    // A literal space is used only between two written characters. Trailing spaces and spaces
    // after a tab, a break or the paragraph's start all go into `text:s`, e.g. "a  " gives
    // "a<text:s text:c=\"2\"/>".
    if (after_char && stop < text.size()) {
      out += ' ';
      --count;
    }
    if (count == 1) {
      out += "<text:s/>";
    } else if (count > 1) {
      out += fmt::format("<text:s text:c=\"{}\"/>", count);
    }
    // After spaces the paragraph no longer ends in a character, so a later piece that starts with
    // a space counts it too.
    after_char = false;
    i = stop;
  }
}

void append_odt_runs(std::string& out, const Runs& runs) {
  // Shared by every run of one call, so a run starting with a space after a run ending in a letter
  // still gets a literal space.
  bool after_char = false;
  for (const auto& run : runs) {
    // B, I, BI, and the same with U for underlined text.
    std::string style = run.bold && run.italic ? "BI" : run.bold ? "B" : run.italic ? "I" : "";
    // Each of the seven non-empty names that this can build matches one of the automatic text
    // styles in the content head.
    if (run.underline) style += 'U';
    if (!style.empty()) out += fmt::format("<text:span text:style-name=\"{}\">", style);
    split_each(
        run.text, '\n',
        [&](std::string_view line) {
          split_each(
              line, '\t', [&](std::string_view piece) { append_odt_text(out, piece, after_char); },
              [&] {
                out += "<text:tab/>";
                // A tab, like a line break, leaves the paragraph not ending in a character, so a
                // space right after it is written as `text:s`.
                after_char = false;
              });
        },
        [&] {
          out += "<text:line-break/>";
          after_char = false;
        });
    if (!style.empty()) out += "</text:span>";
  }
}

// Rows may differ in length; tables size their columns to the longest row, and a table with no
// rows gives 0.
std::size_t widest_row(const DocBlock& table) {
  std::size_t n = 0;
  for (const auto& row : table.rows) n = std::max(n, row.size());
  return n;
}

// Leaves `office:text` open for the blocks that follow. The closing `</office:automatic-styles>`
// tag is where write_odt later inserts the list styles it creates.
constexpr std::string_view kOdtContentHead =
    "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" office:version=\"1.2\">"
    "<office:automatic-styles>"
    "<style:style style:name=\"B\" style:family=\"text\"><style:text-properties fo:font-weight=\"bold\"/>"
    "</style:style>"
    "<style:style style:name=\"I\" style:family=\"text\"><style:text-properties fo:font-style=\"italic\"/>"
    "</style:style>"
    "<style:style style:name=\"BI\" style:family=\"text\"><style:text-properties fo:font-weight=\"bold\" "
    "fo:font-style=\"italic\"/></style:style>"
    "<style:style style:name=\"U\" style:family=\"text\"><style:text-properties style:text-underline-style=\"solid\" "
    "style:text-underline-width=\"auto\" style:text-underline-color=\"font-color\"/></style:style>"
    "<style:style style:name=\"BU\" style:family=\"text\"><style:text-properties fo:font-weight=\"bold\" "
    "style:text-underline-style=\"solid\" style:text-underline-width=\"auto\" "
    "style:text-underline-color=\"font-color\"/>"
    "</style:style>"
    "<style:style style:name=\"IU\" style:family=\"text\"><style:text-properties fo:font-style=\"italic\" "
    "style:text-underline-style=\"solid\" style:text-underline-width=\"auto\" "
    "style:text-underline-color=\"font-color\"/>"
    "</style:style>"
    "<style:style style:name=\"BIU\" style:family=\"text\"><style:text-properties fo:font-weight=\"bold\" "
    "fo:font-style=\"italic\" style:text-underline-style=\"solid\" style:text-underline-width=\"auto\" "
    "style:text-underline-color=\"font-color\"/></style:style>"
    "<style:style style:name=\"H1\" style:family=\"paragraph\"><style:paragraph-properties fo:margin-top=\"0.4cm\" "
    "fo:margin-bottom=\"0.2cm\"/><style:text-properties fo:font-size=\"18pt\" fo:font-weight=\"bold\"/>"
    "</style:style>"
    "<style:style style:name=\"H2\" style:family=\"paragraph\"><style:paragraph-properties "
    "fo:margin-top=\"0.35cm\" fo:margin-bottom=\"0.2cm\"/><style:text-properties fo:font-size=\"15pt\" "
    "fo:font-weight=\"bold\"/></style:style>"
    "<style:style style:name=\"H3\" style:family=\"paragraph\"><style:paragraph-properties fo:margin-top=\"0.3cm\" "
    "fo:margin-bottom=\"0.15cm\"/><style:text-properties fo:font-size=\"13pt\" fo:font-weight=\"bold\"/>"
    "</style:style>"
    "<style:style style:name=\"C\" style:family=\"table-cell\"><style:table-cell-properties "
    "fo:border=\"0.5pt solid #999999\" fo:padding=\"0.1cm\"/></style:style>"
    "</office:automatic-styles><office:body><office:text>";

// Lists only the package root and content.xml, the sole parts write_odt packs besides mimetype and
// the manifest itself.
constexpr std::string_view kOdtManifest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
    "manifest:version=\"1.2\"><manifest:file-entry manifest:full-path=\"/\" "
    "manifest:media-type=\"application/vnd.oasis.opendocument.text\"/><manifest:file-entry "
    "manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/></manifest:manifest>";

}  // namespace

// Wraps the appending writer for a single set of runs; write_docx appends into its document string
// instead.
std::string docx_runs(const Runs& runs) {
  std::string out;
  append_docx_runs(out, runs);
  return out;
}

// The space state starts fresh here, as at the start of a paragraph.
std::string odt_runs(const Runs& runs) {
  std::string out;
  append_odt_runs(out, runs);
  return out;
}

std::expected<std::string, std::string> write_docx(const std::vector<DocBlock>& blocks) {
  std::string doc(kDeclaration);
  doc += fmt::format("<w:document xmlns:w=\"{}\"><w:body>", kWordNamespace);
  ListNumbering numbering;
  for (const auto& b : blocks) {
    // Called for every block, not only list items, so the numbering sees the whole document in
    // order.
    const std::uint32_t number = numbering.next(b);
    switch (b.kind) {
      case BlockKind::Paragraph:
        // A paragraph with `repeat` of 0 writes nothing.
        for (std::uint32_t k = 0; k < b.repeat; ++k) {
          doc += "<w:p>";
          append_docx_runs(doc, b.runs);
          doc += "</w:p>";
        }
        break;
      case BlockKind::Heading:
        // Only the Heading1 to Heading3 styles are defined by docx_styles.
        doc += fmt::format("<w:p><w:pPr><w:pStyle w:val=\"Heading{}\"/></w:pPr>", b.level);
        append_docx_runs(doc, b.runs);
        doc += "</w:p>";
        break;
      case BlockKind::ListItem: {
        const std::string marker = list_marker(b, number);
        // Each depth is indented a step further, as Word indents the levels of its lists.
        doc += fmt::format(
            "<w:p><w:pPr><w:pStyle w:val=\"ListParagraph\"/><w:ind w:left=\"{}\" w:hanging=\"360\"/></w:pPr>"
            "<w:r><w:t xml:space=\"preserve\">",
            720 * (b.list_level + 1));
        append_xml_escaped(doc, marker);
        // An empty marker gets no tab, so unlabelled items start their text at the indent.
        doc += marker.empty() ? "</w:t></w:r>" : "</w:t></w:r><w:r><w:tab/></w:r>";
        append_docx_runs(doc, b.runs);
        doc += "</w:p>";
        break;
      }
      case BlockKind::Table: {
        // The `pct` width is in fiftieths of a percent, so 5000 spans the full text width.
        doc += "<w:tbl><w:tblPr><w:tblStyle w:val=\"TableGrid\"/><w:tblW w:w=\"5000\" w:type=\"pct\"/></w:tblPr>";
        // The schema requires a grid, and readers such as pandoc drop every cell of a table without
        // one: even columns over the text width (the A4 page less its two 2 cm margins).
        const std::size_t columns = std::max<std::size_t>(1, widest_row(b));
        doc += "<w:tblGrid>";
        for (std::size_t i = 0; i < columns; ++i) doc += fmt::format("<w:gridCol w:w=\"{}\"/>", 9638 / columns);
        doc += "</w:tblGrid>";
        for (const auto& row : b.rows) {
          doc += "<w:tr>";
          for (const auto& cell : row) {
            doc += "<w:tc><w:p>";
            append_docx_runs(doc, cell);
            doc += "</w:p></w:tc>";
          }
          doc += "</w:tr>";
        }
        doc += "</w:tbl><w:p/>";
        break;
      }
    }
  }
  // Closes the body and document opened above, after the page size and margins, so it must come
  // last.
  doc += kSectionEnd;

  const std::string content_types = std::string(kDeclaration) + std::string(kContentTypes);
  const std::string package_rels = std::string(kDeclaration) + std::string(kPackageRels);
  const std::string document_rels = std::string(kDeclaration) + std::string(kDocumentRels);
  const std::string styles = docx_styles();
  // Each entry pairs a path inside the archive with its content string; the relationship parts
  // name document.xml and styles.xml at these paths.
  const ZipPart parts[] = {{"[Content_Types].xml", content_types},
                           {"_rels/.rels", package_rels},
                           {"word/document.xml", doc},
                           {"word/_rels/document.xml.rels", document_rels},
                           {"word/styles.xml", styles}};
  return write_zip_package(parts, false);
}

namespace {

// An automatic list style for one list: every level in the list's own form, each indented a step
// further, so that the list shows its depth wherever it is nested. A numbered list's label keeps
// what its source writes around the number ("(a)", "1.1.").
std::string odt_list_style(std::string_view name, const DocBlock& first, std::uint32_t number) {
  // LibreOffice names its formats in words and signs by their first numbers.
  const bool in_words = first.number_format > NumberFormat::UpperLetterRepeated;
  std::string format;
  switch (first.number_format) {
    case NumberFormat::Ordinal: format = "1st"; break;
    case NumberFormat::CardinalText: format = "One"; break;
    case NumberFormat::OrdinalText: format = "First"; break;
    case NumberFormat::Chicago:
      format = "*, \xE2\x80\xA0, \xE2\x80\xA1, \xC2\xA7, **, \xE2\x80\xA0\xE2\x80\xA0, ...";
      break;
    case NumberFormat::Circled: format = "\xE2\x91\xA0, \xE2\x91\xA1, \xE2\x91\xA2, ..."; break;
    default: format = list_number_text(1, first.number_format); break;
  }
  std::string prefix, suffix = in_words ? "" : ".";
  // The label's own number text is searched from the end. If it is "1" and the label is "1.1.",
  // the match lies after "1.", so the prefix is "1." and the suffix is ".".
  if (first.ordered && !first.label.empty()) {
    const std::string own = list_number_text(number, first.number_format);
    if (const std::size_t at = first.label.rfind(own); at != std::string::npos) {
      prefix = first.label.substr(0, at);
      suffix = first.label.substr(at + own.size());
    }
  }
  std::string out = fmt::format("<text:list-style style:name=\"{}\">", name);
  // ODF list styles have ten levels; each one is indented 0.635 cm more than the one before, so
  // level 3 starts at 1.270 cm.
  for (int level = 1; level <= 10; ++level) {
    const std::string indent =
        fmt::format("<style:list-level-properties text:space-before=\"{:.3f}cm\" text:min-label-width=\"0.635cm\"/>",
                    0.635 * (level - 1));
    if (first.no_label) {
      // LibreOffice's "no numbering": the items stand indented with no label.
      out += fmt::format("<text:list-level-style-number text:level=\"{}\" style:num-format=\"\">", level);
      out += indent + "</text:list-level-style-number>";
    } else if (first.ordered) {
      out += fmt::format("<text:list-level-style-number text:level=\"{}\" style:num-format=\"{}\"", level,
                         xml_escape(format));
      // Letter-sync makes letters repeat past the alphabet's end rather than combine.
      if (first.number_format == NumberFormat::LowerLetterRepeated ||
          first.number_format == NumberFormat::UpperLetterRepeated)
        out += " style:num-letter-sync=\"true\"";
      if (!prefix.empty()) out += fmt::format(" style:num-prefix=\"{}\"", xml_escape(prefix));
      if (!suffix.empty()) out += fmt::format(" style:num-suffix=\"{}\"", xml_escape(suffix));
      out += ">" + indent + "</text:list-level-style-number>";
    } else {
      // A copy set to each level lets list_marker choose that level's bullet, so the bullets
      // change with depth as they do in the source.
      DocBlock at_level = first;
      at_level.list_level = static_cast<std::uint8_t>(level - 1);
      out += fmt::format("<text:list-level-style-bullet text:level=\"{}\" text:bullet-char=\"{}\">", level,
                         list_marker(at_level, 0));
      out += indent + "</text:list-level-style-bullet>";
    }
  }
  return out + "</text:list-style>";
}

}  // namespace

std::expected<std::string, std::string> write_odt(const std::vector<DocBlock>& blocks) {
  // Each list style, once made, is written only once, however many lists use it.
  std::string c = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  c += kOdtContentHead;
  // One list style per form of list, made as lists need them and put with the automatic styles.
  std::map<std::string, std::string> list_styles;  // definition without its name -> name
  std::string list_style_defs;
  std::size_t open_lists = 0;  // each with its last item still open
  ListNumbering numbering;
  ListNesting nesting;
  for (const auto& b : blocks) {
    const std::uint32_t number = numbering.next(b);
    const ListNesting::Step step = nesting.next(b, number);
    // Closes as many nested lists as the step asks, each with its last open item. The bound on
    // `open_lists` keeps it from writing close tags that match nothing.
    for (std::size_t k = 0; k < step.close && open_lists > 0; ++k, --open_lists) c += "</text:list-item></text:list>";
    // A further item in the same list first closes its sibling. When a list is opened instead, the
    // previous item stays open so the new list nests inside it.
    if (b.kind == BlockKind::ListItem && !step.open) c += "</text:list-item>";
    const bool opened = step.open;
    if (step.open) {
      const std::string def = odt_list_style("", b, number);
      // The name is built before insertion, so the first style made is PL1 and the second PL2. An
      // existing entry keeps its name and adds no new definition.
      auto [it, added] = list_styles.try_emplace(def, fmt::format("PL{}", list_styles.size() + 1));
      if (added) list_style_defs += odt_list_style(it->second, b, number);
      // A deeper list goes inside the item before it.
      c += fmt::format("<text:list text:style-name=\"{}\">", it->second);
      ++open_lists;
    }
    switch (b.kind) {
      case BlockKind::Paragraph:
        for (std::uint32_t k = 0; k < b.repeat; ++k) {
          c += "<text:p>";
          append_odt_runs(c, b.runs);
          c += "</text:p>";
        }
        break;
      case BlockKind::ListItem:
        // A numbered list that goes on after bullets goes on with its own numbers.
        c += opened && b.ordered && number != 1
                 ? fmt::format("<text:list-item text:start-value=\"{}\"><text:p>", number)
                 : std::string("<text:list-item><text:p>");
        append_odt_runs(c, b.runs);
        c += "</text:p>";
        break;
      case BlockKind::Heading:
        // H1 to H3 are the only heading styles defined in the content head.
        c += fmt::format("<text:h text:style-name=\"H{}\" text:outline-level=\"{}\">", b.level, b.level);
        append_odt_runs(c, b.runs);
        c += "</text:h>";
        break;
      case BlockKind::Table:
        // One column element repeated to the widest row's count, with a minimum of 1, matching the
        // DOCX grid.
        c += fmt::format("<table:table><table:table-column table:number-columns-repeated=\"{}\"/>",
                         std::max<std::size_t>(1, widest_row(b)));
        for (const auto& row : b.rows) {
          c += "<table:table-row>";
          for (const auto& cell : row) {
            c += "<table:table-cell table:style-name=\"C\" office:value-type=\"string\"><text:p>";
            append_odt_runs(c, cell);
            c += "</text:p></table:table-cell>";
          }
          c += "</table:table-row>";
        }
        c += "</table:table>";
        break;
    }
  }
  // Closes every list still open at the end, each with its last item.
  for (; open_lists > 0; --open_lists) c += "</text:list-item></text:list>";
  c += "</office:text></office:body></office:document-content>";
  // The list styles are known only after all blocks are written, so they go in just before the
  // automatic styles close; that tag always exists because the content head contains it.
  c.insert(c.find("</office:automatic-styles>"), list_style_defs);
  // mimetype is listed first, as the ODF package format requires it to be the first entry.
  const ZipPart parts[] = {{"mimetype", "application/vnd.oasis.opendocument.text"},
                           {"META-INF/manifest.xml", kOdtManifest},
                           {"content.xml", c}};
  return write_zip_package(parts, true);
}

}  // namespace pellucora_documents
