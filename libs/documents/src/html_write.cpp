// The HTML page and the one-chapter EPUB 3 book.
#include <fmt/format.h>

#include "pellucora/containers/xml.hpp"
#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/documents/write.hpp"

namespace pellucora_documents {

using pellucora_containers::append_xml_escaped;
using pellucora_containers::xml_escape;

namespace {

// Shared by the HTML page and the EPUB chapter, and written inline in each one's style element.
constexpr std::string_view kStyleSheet =
    "body{font-family:system-ui,sans-serif;max-width:46em;margin:2em auto;padding:0 1em;line-height:1.5}"
    "table{border-collapse:collapse}td{border:1px solid #999;padding:.3em .5em;vertical-align:top}"
    // Spaces show as the document has them: lines of code keep their indent.
    "p,li,td{white-space:pre-wrap}";

// The EPUB container file that points readers to the package document; it names the same path as
// the content.opf part written below.
constexpr std::string_view kContainer =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<container version=\"1.0\" "
    "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
    "full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>";

// Writes each run as escaped text inside its emphasis tags. Runs are not merged, so two bold runs
// give two strong elements.
void append_html_runs(std::string& out, const Runs& runs) {
  for (const auto& r : runs) {
    // Strong goes outside em, and u inside both, with the closing tags in reverse order so that
    // they nest: a bold, italic, underlined "a" gives <strong><em><u>a</u></em></strong>.
    const char* open = r.bold && r.italic ? "<strong><em>" : r.bold ? "<strong>" : r.italic ? "<em>" : "";
    const char* close = r.bold && r.italic ? "</em></strong>" : r.bold ? "</strong>" : r.italic ? "</em>" : "";
    out += open;
    if (r.underline) out += "<u>";
    std::size_t pos = 0;
    // Each newline becomes <br/> between escaped pieces: "x\ny" gives x<br/>y, and a trailing
    // newline gives a trailing <br/>.
    while (true) {
      const std::size_t nl = r.text.find('\n', pos);
      append_xml_escaped(out,
                         std::string_view(r.text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
      if (nl == std::string::npos) break;
      out += "<br/>";
      pos = nl + 1;
    }
    if (r.underline) out += "</u>";
    out += close;
  }
}

}  // namespace

std::string html_runs(const Runs& runs) {
  std::string out;
  append_html_runs(out, runs);
  return out;
}

// Writes the blocks as HTML body content, tracking the open lists through ListNumbering and
// ListNesting; write_html and write_epub wrap the result in a page or a chapter.
std::string html_blocks(const std::vector<DocBlock>& blocks) {
  std::string out;
  // The closing tags of the open lists, innermost last; each list's last item is still open.
  std::vector<std::string_view> open;
  // Writes the closing tags of the `count` innermost lists, stopping early when fewer lists are
  // open.
  auto close = [&](std::size_t count) {
    for (; count > 0 && !open.empty(); --count) {
      out += open.back();
      open.pop_back();
      // Items keep their white space: nothing goes between a nested list and its item's end.
      if (open.empty()) out += '\n';
    }
  };
  ListNumbering numbering;
  ListNesting nesting;
  for (const auto& b : blocks) {
    // The number is worked out first, because the nesting step needs it to tell whether an ordered
    // item goes on in the open list.
    const std::uint32_t number = numbering.next(b);
    const ListNesting::Step step = nesting.next(b, number);
    close(step.close);
    // An item that goes on in the open list first closes the item before it. An item that opens a
    // list leaves that item open, so the new list sits inside it.
    if (b.kind == BlockKind::ListItem && !step.open) out += "</li>\n";
    if (step.open) {
      // A deeper list goes inside the item before it, as pandoc reads and writes nested lists.
      if (!b.ordered) {
        out += "<ul>\n";
        open.push_back("</li>\n</ul>");
      } else {
        // A numbered list that goes on after bullets, or from a number its source gives, starts there.
        out += "<ol";
        // For example, an ordered list whose first item is numbered 3 opens as <ol start="3">.
        if (number != 1) out += fmt::format(" start=\"{}\"", number);
        // HTML's types are 1, a, A, i and I; numbers in words or signs are shown in digits.
        if (b.number_format != NumberFormat::Decimal && b.number_format <= NumberFormat::UpperLetterRepeated)
          out += fmt::format(" type=\"{}\"", list_number_text(1, b.number_format));
        out += ">\n";
        open.push_back("</li>\n</ol>");
      }
    }
    switch (b.kind) {
      case BlockKind::Paragraph:
        // A block that stands for several empty paragraphs in a row writes each of them again.
        for (std::uint32_t k = 0; k < b.repeat; ++k) {
          out += "<p>";
          append_html_runs(out, b.runs);
          out += "</p>\n";
        }
        break;
      case BlockKind::ListItem:
        out += "<li>";
        append_html_runs(out, b.runs);
        // The item stays open: the next item, or the closing of its list, ends it.
        break;
      case BlockKind::Heading:
        out += fmt::format("<h{}>", b.level);
        append_html_runs(out, b.runs);
        out += fmt::format("</h{}>\n", b.level);
        break;
      case BlockKind::Table:
        out += "<table>\n";
        for (const auto& row : b.rows) {
          out += "<tr>";
          for (const auto& cell : row) {
            out += "<td>";
            append_html_runs(out, cell);
            out += "</td>";
          }
          out += "</tr>\n";
        }
        out += "</table>\n";
        break;
    }
  }
  // Lists still open at the end are closed, so every opened list is balanced.
  close(open.size());
  return out;
}

std::string write_html(std::string_view title, const std::vector<DocBlock>& blocks) {
  std::string out = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\"/>\n<title>";
  // The title is escaped, and the style sheet is written inside the page.
  append_xml_escaped(out, title);
  out += "</title>\n<style>";
  out += kStyleSheet;
  out += "</style>\n</head>\n<body>\n";
  out += html_blocks(blocks);
  out += "</body>\n</html>\n";
  return out;
}

// The 64-bit FNV-1a hash: each byte is XORed into the state, which is then multiplied by the
// prime.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h;
}

std::expected<std::string, std::string> write_epub(std::string_view title, const std::vector<DocBlock>& blocks) {
  // An empty title becomes "Document". The escaped title is used in the chapter, the package
  // document and the navigation page.
  const std::string book_title = title.empty() ? std::string("Document") : xml_escape(title);
  std::string chapter =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">"
      "<head><title>";
  chapter += book_title;
  chapter += "</title><style>";
  chapter += kStyleSheet;
  chapter += "</style></head><body>\n";
  chapter += html_blocks(blocks);
  chapter += "</body></html>\n";

  // The identifier depends only on the chapter's text, written as 16 zero-padded hex digits, so
  // the same document always gives the same identifier.
  const std::string id = fmt::format("urn:pellucora:{:016x}", fnv1a64(chapter));
  const std::string opf = fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" "
      "unique-identifier=\"id\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:identifier "
      "id=\"id\">{}</dc:identifier><dc:title>{}</dc:title><dc:language>und</dc:language><meta "
      "property=\"dcterms:modified\">2000-01-01T00:00:00Z</meta></metadata><manifest><item id=\"nav\" "
      "href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/><item id=\"c1\" "
      "href=\"chapter.xhtml\" media-type=\"application/xhtml+xml\"/></manifest><spine><itemref "
      "idref=\"c1\"/></spine></package>",
      id, book_title);
  const std::string nav = fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" "
      "xmlns:epub=\"http://www.idpf.org/2007/ops\"><head><title>{}</title></head><body><nav "
      "epub:type=\"toc\"><ol><li><a href=\"chapter.xhtml\">{}</a></li></ol></nav></body></html>\n",
      book_title, book_title);
  // The mimetype part comes first, as EPUB's container format requires. The manifest lists the
  // navigation page and the chapter, and the spine reads only the chapter.
  const pellucora_containers::ZipPart parts[] = {{"mimetype", "application/epub+zip"},
                                                 {"META-INF/container.xml", kContainer},
                                                 {"OEBPS/content.opf", opf},
                                                 {"OEBPS/nav.xhtml", nav},
                                                 {"OEBPS/chapter.xhtml", chapter}};
  return pellucora_containers::write_zip_package(parts, true);
}

}  // namespace pellucora_documents
