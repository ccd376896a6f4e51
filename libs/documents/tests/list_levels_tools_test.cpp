// Lists at their depth and labels as their level writes them, judged by LibreOffice's text export
// (the source beside what we wrote) and by pandoc's reading of our HTML.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

#include "docx_fixture.hpp"
#include "odt_fixture.hpp"
#include "pellucora/documents/pdf_writer.hpp"
#include "pellucora/documents/read.hpp"
#include "pellucora/documents/write.hpp"
#include "pellucora/testing/support.hpp"
#include "rtf_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pellucora_documents;
using pellucora_documents::testing::odt_package;
using pellucora_documents::testing::word_numbered;
using pellucora_documents::testing::word_paragraph;
using pellucora_testing::read_file;
using pellucora_testing::run_quiet;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;

// The lines of a text export, blanks inside a line folded to one space and empty lines left out;
// with `indent`, each keeps the number of spaces before it.
std::vector<std::string> shown_lines(std::string_view text, bool indent) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    std::string folded = indent ? std::string(first, ' ') : std::string();
    bool blank = false;
    for (char c : line.substr(first)) {
      if (c == ' ' || c == '\t' || c == '\r') {
        blank = true;
        continue;
      }
      if (blank) folded += ' ';
      blank = false;
      folded += c;
    }
    out.push_back(std::move(folded));
  }
  return out;
}

// LibreOffice's text export of each file, by file name.
std::map<std::string, std::string> libreoffice_text(const TempDir& dir, const std::vector<std::string>& names) {
  std::vector<std::string> command = {"soffice",
                                      "-env:UserInstallation=file://" + (dir / "profile").string(),
                                      "--headless",
                                      "--convert-to",
                                      "txt:Text (encoded):UTF8",
                                      "--outdir",
                                      (dir / "txt").string()};
  for (const auto& name : names) command.push_back((dir / name).string());
  EXPECT_EQ(run_quiet(command), 0);
  std::map<std::string, std::string> out;
  for (const auto& name : names) out[name] = read_file(dir / "txt" / fs::path(name).replace_extension(".txt"));
  return out;
}

std::string word_level(int ilvl, const std::string& format, const std::string& text, int start = 1) {
  return "<w:lvl w:ilvl=\"" + std::to_string(ilvl) + "\"><w:start w:val=\"" + std::to_string(start) +
         "\"/><w:numFmt w:val=\"" + format + "\"/><w:lvlText w:val=\"" + text + "\"/></w:lvl>";
}

// Word's lists at five depths whose levels write their labels their own way ("1.1.", "(a)", "01)",
// a bare number), letters after z, headings numbered through their styles, a list that takes
// its numbering from a list style, and paragraphs of the list paragraph style with no numbering.
std::string word_lists() {
  const std::string numbering =
      "<w:abstractNum w:abstractNumId=\"10\">" + word_level(0, "decimal", "%1.") + word_level(1, "decimal", "%1.%2.") +
      word_level(2, "lowerLetter", "(%3)") + word_level(3, "decimalZero", "%4)") + word_level(4, "decimal", "%5") +
      "</w:abstractNum><w:abstractNum w:abstractNumId=\"11\">" + word_level(0, "lowerLetter", "%1.", 27) +
      "</w:abstractNum><w:abstractNum w:abstractNumId=\"12\"><w:numStyleLink w:val=\"LetterList\"/></w:abstractNum>"
      "<w:abstractNum w:abstractNumId=\"13\"><w:styleLink w:val=\"LetterList\"/>" +
      word_level(0, "upperLetter", "%1.") + "</w:abstractNum><w:abstractNum w:abstractNumId=\"14\">" +
      word_level(0, "decimal", "%1") + word_level(1, "decimal", "%1.%2") + "</w:abstractNum>" +
      "<w:num w:numId=\"10\"><w:abstractNumId w:val=\"10\"/></w:num><w:num w:numId=\"11\"><w:abstractNumId "
      "w:val=\"11\"/></w:num><w:num w:numId=\"12\"><w:abstractNumId w:val=\"12\"/></w:num><w:num w:numId=\"13\">"
      "<w:abstractNumId w:val=\"13\"/></w:num><w:num w:numId=\"14\"><w:abstractNumId w:val=\"14\"/></w:num>";
  const std::string styles =
      pellucora_documents::testing::word_style("Normal", "Normal", "") +
      pellucora_documents::testing::word_style("Listenabsatz", "List Paragraph", "") +
      pellucora_documents::testing::word_style(
          "Heading1", "heading 1", "<w:numPr><w:numId w:val=\"14\"/></w:numPr><w:outlineLvl w:val=\"0\"/>") +
      "<w:style w:type=\"paragraph\" w:styleId=\"Heading2\"><w:name w:val=\"heading 2\"/><w:basedOn "
      "w:val=\"Heading1\"/><w:pPr><w:numPr><w:ilvl w:val=\"1\"/><w:numId w:val=\"14\"/></w:numPr><w:outlineLvl "
      "w:val=\"1\"/></w:pPr></w:style>"
      "<w:style w:type=\"numbering\" w:styleId=\"LetterList\"><w:name w:val=\"Letter List\"/><w:pPr><w:numPr>"
      "<w:numId w:val=\"13\"/></w:numPr></w:pPr></w:style>";
  const auto heading = [](int level, const std::string& text) {
    return word_paragraph("<w:pStyle w:val=\"Heading" + std::to_string(level) + "\"/>", text);
  };
  // A list paragraph's style without a numbering puts no label before the text, nor an empty item
  // at the end.
  const std::string list_paragraph = "<w:pStyle w:val=\"Listenabsatz\"/>";
  return pellucora_documents::testing::word_package_with(
      heading(1, "Introduction") + word_numbered(10, 0, "outer one") + word_numbered(10, 1, "inner one") +
          word_numbered(10, 2, "deep one") + word_numbered(10, 3, "deeper one") + word_numbered(10, 4, "deepest one") +
          word_numbered(10, 1, "inner two") + word_numbered(10, 0, "outer two") + heading(2, "Details") +
          word_numbered(11, 0, "late letter") + word_numbered(11, 0, "later letter") +
          word_paragraph(list_paragraph, "Styled:") + word_numbered(12, 0, "first styled") +
          word_numbered(12, 0, "second styled") + heading(1, "Summary") + word_paragraph(list_paragraph, ""),
      styles, numbering);
}

// An ODT whose headings are numbered by the outline numbering, whose list levels write prefixes,
// suffixes and the numbers of outer levels, and whose lists continue the numbering only of the
// list before them, and only when it has their style (the last list starts again at i); a heading
// that is a list item takes the item's number.
std::string odf_lists() {
  const std::string styles =
      "<office:styles>"
      "<style:style style:name=\"Heading_20_1\" style:display-name=\"Heading 1\" style:family=\"paragraph\" "
      "style:default-outline-level=\"1\"/>"
      "<style:style style:name=\"Heading_20_2\" style:display-name=\"Heading 2\" style:family=\"paragraph\" "
      "style:default-outline-level=\"2\"/>"
      "<text:outline-style style:name=\"Outline\"><text:outline-level-style text:level=\"1\" style:num-format=\"1\" "
      "style:num-suffix=\".\"/><text:outline-level-style text:level=\"2\" style:num-format=\"1\" "
      "text:display-levels=\"2\"/></text:outline-style>"
      "<text:list-style style:name=\"R\"><text:list-level-style-number text:level=\"1\" style:num-format=\"i\" "
      "style:num-suffix=\".\"/></text:list-style>"
      "<text:list-style style:name=\"A\"><text:list-level-style-number text:level=\"1\" style:num-format=\"A\" "
      "style:num-suffix=\")\"/><text:list-level-style-number text:level=\"2\" style:num-format=\"a\" "
      "style:num-prefix=\"(\" style:num-suffix=\")\"/><text:list-level-style-number text:level=\"3\" "
      "style:num-format=\"1\" text:display-levels=\"3\" style:num-suffix=\".\"/></text:list-style>"
      "</office:styles>";
  const auto item = [](const std::string& text, const std::string& inner = {}) {
    return "<text:list-item><text:p>" + text + "</text:p>" + inner + "</text:list-item>";
  };
  const auto heading = [](int level, const std::string& text) {
    return "<text:h text:style-name=\"Heading_20_" + std::to_string(level) + "\" text:outline-level=\"" +
           std::to_string(level) + "\">" + text + "</text:h>";
  };
  const std::string body =
      heading(1, "Scope") + "<text:list text:style-name=\"R\">" + item("roman one") + item("roman two") +
      "</text:list><text:list text:style-name=\"A\" text:continue-numbering=\"true\">" + item("letter one") +
      item("letter two", "<text:list>" + item("inner one", "<text:list>" + item("deep one") + "</text:list>") +
                             item("inner two") + "</text:list>") +
      "</text:list>" + heading(2, "Part") + heading(2, "Other part") +
      "<text:list text:style-name=\"R\" text:continue-numbering=\"true\">" + item("roman three") + "</text:list>" +
      "<text:list text:style-name=\"A\"><text:list-item>" + heading(1, "Listed heading") +
      "</text:list-item></text:list>";
  return odt_package(styles, "", body);
}

// Each list item's text in an HTML page with the depth of the lists around it.
std::vector<std::pair<std::string, int>> item_depths(std::string_view html) {
  std::vector<std::pair<std::string, int>> out;
  int depth = 0;
  std::size_t at = 0;
  while (at < html.size()) {
    const std::size_t open = html.find('<', at);
    const std::string_view text = html.substr(at, open == std::string_view::npos ? std::string_view::npos : open - at);
    const std::size_t first = text.find_first_not_of(" \n");
    if (first != std::string_view::npos && depth > 0) {
      out.emplace_back(std::string(text.substr(first, text.find_last_not_of(" \n") - first + 1)), depth);
    }
    if (open == std::string_view::npos) break;
    const std::size_t close = html.find('>', open);
    const std::string_view tag = html.substr(open + 1, close - open - 1);
    if (tag.starts_with("ol") || tag.starts_with("ul")) ++depth;
    if (tag == "/ol" || tag == "/ul") --depth;
    at = close + 1;
  }
  return out;
}

}  // namespace

// Word's labels, heading numbers and list styles: LibreOffice shows the source as our text shows
// it, and shows the ODT we write from it the same, line by line and at the same depths.
TEST(ListLevelsPeers, LibreOfficeShowsWordLabelsAndDepthsAsWeWriteThem) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  TempDir dir;
  const std::string bytes = word_lists();
  write_file(dir / "word.docx", bytes);
  auto doc = read_docx(bytes);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  write_file(dir / "ours.odt", write_odt(doc->blocks).value());
  auto shown = libreoffice_text(dir, {"word.docx", "ours.odt"});
  const std::vector<std::string> expected = {
      "1 Introduction",   "1. outer one",   "1.1. inner one",  "(a) deep one",     "01) deeper one",
      "1 deepest one",    "1.2. inner two", "2. outer two",    "1.1 Details",      "aa. late letter",
      "bb. later letter", "Styled:",        "A. first styled", "B. second styled", "2 Summary"};
  EXPECT_EQ(shown_lines(shown["word.docx"], false), expected);
  EXPECT_EQ(shown_lines(write_txt(doc->blocks), false), expected);
  // Word's numbered headings are list paragraphs to LibreOffice, indented as such; ours are headings.
  auto items_indented = shown_lines(shown["word.docx"], true);
  for (const char* heading : {"1 Introduction", "1.1 Details", "2 Summary"}) {
    std::ranges::replace_if(
        items_indented, [&](const std::string& line) { return line.ends_with(heading); }, std::string(heading));
  }
  EXPECT_EQ(shown_lines(shown["ours.odt"], true), items_indented);
}

// ODF's prefixes, suffixes, shown levels and outline numbering, and numbering continued only from
// a list of the same style: LibreOffice shows the source as our text shows it, and our ODT alike.
TEST(ListLevelsPeers, LibreOfficeShowsOdfLabelsAndContinuedListsAsWeWriteThem) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  TempDir dir;
  const std::string bytes = odf_lists();
  write_file(dir / "source.odt", bytes);
  auto doc = read_odt(bytes);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  write_file(dir / "ours.odt", write_odt(doc->blocks).value());
  auto shown = libreoffice_text(dir, {"source.odt", "ours.odt"});
  const std::vector<std::string> expected = {"1. Scope",      "i. roman one",   "ii. roman two",   "A) letter one",
                                             "B) letter two", "(a) inner one",  "B.a.1. deep one", "(b) inner two",
                                             "1.1 Part",      "1.2 Other part", "i. roman three",  "A) Listed heading"};
  EXPECT_EQ(shown_lines(shown["source.odt"], false), expected);
  EXPECT_EQ(shown_lines(write_txt(doc->blocks), false), expected);
  // A heading in a list is indented as a list paragraph by LibreOffice; ours is a heading.
  auto items_indented = shown_lines(shown["source.odt"], true);
  std::ranges::replace(items_indented, std::string("    A) Listed heading"), std::string("A) Listed heading"));
  EXPECT_EQ(shown_lines(shown["ours.odt"], true), items_indented);
}

// Our HTML (and the EPUB chapter made the same way) nests each deeper list in the item before it:
// pandoc's HTML reader finds every item at its depth.
TEST(ListLevelsPeers, PandocFindsOurHtmlListsNested) {
  PELLUCORA_REQUIRE_PROGRAM("pandoc");
  TempDir dir;
  auto doc = read_docx(word_lists());
  ASSERT_TRUE(doc.has_value()) << doc.error();
  write_file(dir / "ours.html", write_html("t", doc->blocks));
  ASSERT_EQ(run_quiet({"pandoc", "-f", "html", "-t", "html", "--wrap=none", "-o", (dir / "back.html").string(),
                       (dir / "ours.html").string()}),
            0);
  const auto depths = item_depths(read_file(dir / "back.html"));
  const std::vector<std::pair<std::string, int>> expected = {
      {"outer one", 1},    {"inner one", 2},    {"deep one", 3},     {"deeper one", 4},
      {"deepest one", 5},  {"inner two", 2},    {"outer two", 1},    {"late letter", 1},
      {"later letter", 1}, {"first styled", 1}, {"second styled", 1}};
  EXPECT_EQ(depths, expected);
}

namespace {

// Word's number formats that are words or signs, a level text that shows nothing, and a list
// that starts at 0.
std::string word_formats() {
  const std::pair<const char*, const char*> levels[] = {
      {"ordinal", "%1"}, {"cardinalText", "%1"},          {"ordinalText", "%1"},
      {"chicago", "%1"}, {"decimalEnclosedCircle", "%1"}, {"decimal", ""}};
  std::string numbering, nums, body;
  for (std::size_t k = 0; k < std::size(levels); ++k) {
    const std::string id = std::to_string(k + 1);
    numbering += "<w:abstractNum w:abstractNumId=\"" + id + "\">" + word_level(0, levels[k].first, levels[k].second) +
                 "</w:abstractNum>";
    nums += "<w:num w:numId=\"" + id + "\"><w:abstractNumId w:val=\"" + id + "\"/></w:num>";
    for (int i = 1; i <= 22; ++i) {
      body += word_numbered(static_cast<int>(k + 1), 0, std::string(levels[k].first) + " " + std::to_string(i));
    }
  }
  numbering += "<w:abstractNum w:abstractNumId=\"9\">" + word_level(0, "decimal", "%1.", 0) + "</w:abstractNum>";
  nums += "<w:num w:numId=\"9\"><w:abstractNumId w:val=\"9\"/></w:num>";
  for (int i = 0; i < 3; ++i) body += word_numbered(9, 0, "from zero " + std::to_string(i));
  const std::string styles =
      "<w:docDefaults><w:rPrDefault><w:rPr><w:lang w:val=\"en-US\"/></w:rPr></w:rPrDefault></w:docDefaults>" +
      pellucora_documents::testing::word_style("Listenabsatz", "List Paragraph", "");
  return pellucora_documents::testing::word_package_with(body, styles, numbering + nums);
}

}  // namespace

// LibreOffice shows Word's spelled-out, ordinal, sign and circled labels, an empty level text and a
// list from 0 as our text shows them, and shows the DOCX and ODT we write from it the same.
TEST(ListLevelsPeers, LibreOfficeShowsWordNumberFormatsAsWeDo) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  TempDir dir;
  const std::string bytes = word_formats();
  write_file(dir / "word.docx", bytes);
  auto doc = read_docx(bytes);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  write_file(dir / "ours.docx", write_docx(doc->blocks).value());
  write_file(dir / "ours.odt", write_odt(doc->blocks).value());
  auto shown = libreoffice_text(dir, {"word.docx", "ours.docx", "ours.odt"});
  const auto expected = shown_lines(shown["word.docx"], false);
  ASSERT_EQ(expected.size(), 6u * 22 + 3);
  // Spot checks that LibreOffice read the labels at all.
  EXPECT_EQ(expected[20], "21st ordinal 21");
  EXPECT_EQ(expected[22 + 20], "Twenty-one cardinalText 21");
  EXPECT_EQ(expected[5 * 22], "decimal 1");
  EXPECT_EQ(expected.back(), "2. from zero 2");
  EXPECT_EQ(shown_lines(write_txt(doc->blocks), false), expected);
  EXPECT_EQ(shown_lines(shown["ours.docx"], false), expected);
  EXPECT_EQ(shown_lines(shown["ours.odt"], false), expected);
}

// A list that starts at 0, from Word, LibreOffice and Markdown: LibreOffice shows the ODT and DOCX
// we write as "0. 1. 2." in one list, and pandoc reads our Markdown and HTML as one list from 0,
// as it reads the Markdown source.
TEST(ListLevelsPeers, ListsFromZeroAsLibreOfficeAndPandocShowThem) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  PELLUCORA_REQUIRE_PROGRAM("pandoc");
  TempDir dir;
  const std::string odt = odt_package(
      "",
      "<text:list-style style:name=\"L1\"><text:list-level-style-number text:level=\"1\" style:num-format=\"1\" "
      "style:num-suffix=\".\" text:start-value=\"0\"/></text:list-style>",
      "<text:list text:style-name=\"L1\"><text:list-item><text:p>a</text:p></text:list-item><text:list-item><text:p>b"
      "</text:p></text:list-item><text:list-item><text:p>c</text:p></text:list-item></text:list>");
  const std::string markdown = "0. a\n1. b\n2. c\n";
  write_file(dir / "source.odt", odt);
  write_file(dir / "source.md", markdown);
  std::vector<std::string> names = {"source.odt"};
  const std::pair<const char*, std::expected<Document, std::string>> sources[] = {{"odt", read_odt(odt)},
                                                                                  {"md", read_markdown(markdown)}};
  for (const auto& [name, doc] : sources) {
    ASSERT_TRUE(doc.has_value());
    write_file(dir / (std::string("from-") + name + ".odt"), write_odt(doc->blocks).value());
    write_file(dir / (std::string("from-") + name + ".docx"), write_docx(doc->blocks).value());
    write_file(dir / (std::string("from-") + name + ".md"), write_markdown(doc->blocks));
    write_file(dir / (std::string("from-") + name + ".html"), write_html("t", doc->blocks));
    for (const char* ext : {".odt", ".docx"}) names.push_back(std::string("from-") + name + ext);
  }
  auto shown = libreoffice_text(dir, names);
  const std::vector<std::string> expected = {"0. a", "1. b", "2. c"};
  for (const auto& name : names) EXPECT_EQ(shown_lines(shown[name], false), expected) << name;

  const auto native = [&](const char* from, const std::string& name) {
    return pellucora_testing::run_program({"pandoc", "-f", from, "-t", "native", (dir / name).string()}).out;
  };
  const std::string source = native("markdown", "source.md");
  ASSERT_NE(source.find("OrderedList\n    ( 0 ,"), std::string::npos) << source;
  for (const char* name : {"from-odt", "from-md"}) {
    EXPECT_EQ(native("markdown", std::string(name) + ".md"), source) << name;
    const std::string html = native("html", std::string(name) + ".html");
    EXPECT_NE(html.find("( 0 ,"), std::string::npos) << html;
    EXPECT_EQ(html.find("OrderedList", html.find("OrderedList") + 1), std::string::npos) << html;
  }
}

// An item's style override, at either depth and in lists with or without a style of their own,
// and a list without one whose paragraph's style names a list style (LibreOffice gives it its
// default bullets): LibreOffice shows the labels as our text shows them.
TEST(ListLevelsPeers, LibreOfficeShowsOdtStyleOverridesAsWeDo) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  const auto level = [](const char* name, const char* format) {
    return std::string("<text:list-style style:name=\"") + name +
           "\"><text:list-level-style-number text:level=\"1\" "
           "style:num-format=\"" +
           format +
           "\" style:num-suffix=\".\"/><text:list-level-style-number text:level=\"2\" "
           "style:num-format=\"" +
           format + "\" style:num-suffix=\".\"/></text:list-style>";
  };
  const std::string automatic =
      "<style:style style:name=\"Para\" style:family=\"paragraph\" style:list-style-name=\"Alpha\"/>" +
      level("Roman", "I") + level("roman", "i") + level("Alpha", "A") + level("alpha", "a");
  const auto list = [](const std::string& attributes, const std::string& item, const std::string& inside) {
    return "<text:list" + attributes + "><text:list-item" + item + ">" + inside + "</text:list-item></text:list>";
  };
  const std::string roman = " text:style-name=\"Roman\"", Alpha = " text:style-override=\"Alpha\"",
                    alpha = " text:style-override=\"alpha\"";
  const std::string body = list(roman, Alpha, "<text:p>one</text:p>") + list(roman, "", "<text:p>two</text:p>") +
                           list(roman, Alpha, list(" text:style-name=\"roman\"", "", "<text:p>three</text:p>")) +
                           list(roman, Alpha, list("", alpha, "<text:p>four</text:p>")) +
                           list("", "", "<text:p text:style-name=\"Para\">five</text:p>") +
                           list("", Alpha, "<text:p>six</text:p>");
  TempDir dir;
  const std::string bytes = odt_package("", automatic, body);
  write_file(dir / "source.odt", bytes);
  auto doc = read_odt(bytes);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  auto shown = libreoffice_text(dir, {"source.odt"});
  const std::vector<std::string> expected = {"A. one", "I. two", "i. three", "a. four", "\xE2\x80\xA2 five", "A. six"};
  EXPECT_EQ(shown_lines(shown["source.odt"], false), expected);
  EXPECT_EQ(shown_lines(write_txt(doc->blocks), false), expected);
}

// A list label wider than the text column: poppler finds every word of the items on one page, the
// label wrapped inside the margins and each item's text at its indent below it.
TEST(ListLevelsPeers, PopplerFindsTheTextOfAWideLabelsItemOnThePage) {
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  TempDir dir;
  std::vector<DocBlock> blocks;
  for (int i = 1; i <= 2; ++i) {
    DocBlock b = DocBlock::list_item(true, {TextRun{"alpha beta gamma " + std::to_string(i)}});
    b.number = static_cast<std::uint32_t>(i);
    b.label = std::string(90, static_cast<char>('A' + i)) + ".";
    blocks.push_back(std::move(b));
  }
  auto pdf = write_text_pdf(blocks);
  ASSERT_TRUE(pdf.has_value()) << pdf.error();
  write_file(dir / "wide.pdf", std::string(pdf->begin(), pdf->end()));
  const std::string xml =
      pellucora_testing::run_program({"pdftotext", "-bbox-layout", (dir / "wide.pdf").string(), "-"}).out;
  std::size_t pages = 0;
  for (std::size_t at = xml.find("<page "); at != std::string::npos; at = xml.find("<page ", at + 1)) ++pages;
  EXPECT_EQ(pages, 1u);
  const std::regex word_re("<word xMin=\"([0-9.]+)\" yMin=\"[0-9.]+\" xMax=\"([0-9.]+)\"[^>]*>([^<]*)</word>");
  std::string label_text;
  std::vector<std::pair<std::string, double>> words;
  for (auto w = std::sregex_iterator(xml.begin(), xml.end(), word_re); w != std::sregex_iterator(); ++w) {
    const double x_min = std::stod((*w)[1]), x_max = std::stod((*w)[2]);
    EXPECT_GE(x_min, 50) << (*w)[3];
    EXPECT_LE(x_max, 545) << (*w)[3];
    const std::string text = (*w)[3];
    if (text.starts_with("B") || text.starts_with("C")) {
      label_text += text;
    } else {
      words.emplace_back(text, x_min);
    }
  }
  EXPECT_EQ(label_text, std::string(90, 'B') + "." + std::string(90, 'C') + ".");
  const std::vector<std::string> expected = {"alpha", "beta", "gamma", "1", "alpha", "beta", "gamma", "2"};
  ASSERT_EQ(words.size(), expected.size());
  for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(words[i].first, expected[i]);
  // Each item's text starts at the item's indent, not after its label.
  EXPECT_NEAR(words[0].second, 76, 1);
  EXPECT_NEAR(words[4].second, 76, 1);
}

// Consecutive numbering across the levels, and a second list inside one item starting again:
// LibreOffice shows the source as our text shows it, and shows the ODT we write the same.
TEST(ListLevelsPeers, LibreOfficeShowsOdfConsecutiveAndSecondInnerListsAsWeDo) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  TempDir dir;
  const std::string bytes = pellucora_documents::testing::odt_counting_lists();
  write_file(dir / "source.odt", bytes);
  auto doc = read_odt(bytes);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  write_file(dir / "ours.odt", write_odt(doc->blocks).value());
  auto shown = libreoffice_text(dir, {"source.odt", "ours.odt"});
  const auto expected = shown_lines(shown["source.odt"], false);
  // Spot checks that LibreOffice counted as it does.
  ASSERT_EQ(expected.size(), 25u);
  EXPECT_EQ(expected[3], "4. four");
  EXPECT_EQ(expected[12], "a. z");
  EXPECT_EQ(expected[15], "a. v");
  EXPECT_EQ(expected[18], "b. n2");
  EXPECT_EQ(shown_lines(write_txt(doc->blocks), false), expected);
  EXPECT_EQ(shown_lines(shown["ours.odt"], false), expected);
}

namespace {

// Word lists whose labels are words, each paragraph's run in its own language (the document's
// is English), paragraphs whose run gives Hebrew only for right-to-left text, beginning with a
// Hebrew letter, a sign and a Latin letter, and a paragraph whose mark alone is French.
std::string word_languages(const std::vector<std::string>& languages) {
  const char* formats[] = {"ordinalText", "cardinalText"};
  std::string numbering, nums, body;
  int id = 0;
  const auto paragraph = [](int num, const std::string& mark, const std::string& run, const std::string& text) {
    return "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"" + std::to_string(num) + "\"/></w:numPr>" +
           mark + "</w:pPr><w:r><w:rPr><w:lang " + run + "/></w:rPr><w:t>" + text + "</w:t></w:r></w:p>";
  };
  for (const auto& language : languages) {
    for (const char* format : formats) {
      ++id;
      numbering += "<w:abstractNum w:abstractNumId=\"" + std::to_string(id) + "\">" + word_level(0, format, "%1") +
                   "</w:abstractNum>";
      nums += "<w:num w:numId=\"" + std::to_string(id) + "\"><w:abstractNumId w:val=\"" + std::to_string(id) +
              "\"/></w:num>";
      for (int i = 1; i <= 3; ++i) {
        body += paragraph(id, "", "w:val=\"" + language + "\"", language + " " + format + " " + std::to_string(i));
      }
    }
  }
  const std::string hebrew = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D";
  body += paragraph(1, "", "w:val=\"en-GB\" w:bidi=\"he-IL\"", hebrew);
  body += paragraph(1, "", "w:val=\"en-GB\" w:bidi=\"he-IL\"", "(" + hebrew + ")");
  body += paragraph(1, "", "w:val=\"en-GB\" w:bidi=\"he-IL\"", "latin");
  body += paragraph(1, "<w:rPr><w:lang w:val=\"fr-FR\"/></w:rPr>", "w:eastAsia=\"ja-JP\"", "mark");
  const std::string styles =
      "<w:docDefaults><w:rPrDefault><w:rPr><w:lang w:val=\"en-US\"/></w:rPr></w:rPrDefault></w:docDefaults>";
  return pellucora_documents::testing::word_package_with(body, styles, numbering + nums);
}

}  // namespace

// Labels in words in the language of each paragraph's text: LibreOffice shows the source as our
// text shows it in French, Spanish, Italian, Portuguese, Russian, Hebrew, Swedish and German, and
// shows the DOCX we write the same. Polish ordinals are the one difference: ICU has no rules for
// them, and they stay digits.
TEST(ListLevelsPeers, LibreOfficeShowsWordLabelsInTheTextsLanguageAsWeDo) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  TempDir dir;
  const std::vector<std::string> languages = {"fr-FR", "es-ES", "it-IT", "pt-PT", "pt-BR",
                                              "ru-RU", "he-IL", "sv-SE", "de-DE", "pl-PL"};
  const std::string bytes = word_languages(languages);
  write_file(dir / "word.docx", bytes);
  auto doc = read_docx(bytes);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  write_file(dir / "ours.docx", write_docx(doc->blocks).value());
  auto shown = libreoffice_text(dir, {"word.docx", "ours.docx"});
  const auto expected = shown_lines(shown["word.docx"], false);
  const auto ours = shown_lines(write_txt(doc->blocks), false);
  ASSERT_EQ(expected.size(), languages.size() * 6 + 4);
  ASSERT_EQ(ours.size(), expected.size());
  // Spot checks that LibreOffice wrote the words in each paragraph's language.
  EXPECT_EQ(expected[0], "Premier fr-FR ordinalText 1");
  EXPECT_EQ(expected[6 + 1], "Segundo es-ES ordinalText 2");
  EXPECT_EQ(expected[7 * 6 + 3], "Ett sv-SE cardinalText 1");
  EXPECT_EQ(expected[expected.size() - 4], "\xD7\xA8\xD7\x91\xD7\x99\xD7\xA2\xD7\x99 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D");
  EXPECT_EQ(expected[expected.size() - 3], "Fifth (\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D)");
  EXPECT_EQ(expected[expected.size() - 2], "Sixth latin");
  EXPECT_EQ(expected.back(), "Seventh mark");
  std::vector<std::string> differing;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (ours[i] != expected[i]) differing.push_back(expected[i]);
  }
  std::vector<std::string> polish;
  for (int i = 1; i <= 3; ++i) polish.push_back("pl-PL ordinalText " + std::to_string(i));
  ASSERT_EQ(differing.size(), polish.size()) << ::testing::PrintToString(differing);
  for (std::size_t k = 0; k < polish.size(); ++k) {
    EXPECT_TRUE(differing[k].ends_with(polish[k])) << differing[k];
    EXPECT_EQ(ours[9 * 6 + k], std::to_string(k + 1) + " " + polish[k]);
  }
  // Our DOCX writes the labels as text: LibreOffice shows them as we do.
  EXPECT_EQ(shown_lines(shown["ours.docx"], false), ours);
}

namespace {

// Numbered and bulleted items in a table's cells, between items outside it, from Word (whose
// numbers go on through the table) and from ODF (whose list in the cell is a list of its own).
std::vector<std::pair<std::string, std::string>> listed_cells() {
  const std::string numbering =
      "<w:abstractNum w:abstractNumId=\"1\">" + word_level(0, "decimal", "%1.") + word_level(1, "lowerLetter", "(%2)") +
      "</w:abstractNum><w:abstractNum w:abstractNumId=\"2\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/>"
      "<w:lvlText w:val=\"\xE2\x80\xA2\"/></w:lvl></w:abstractNum><w:num w:numId=\"1\"><w:abstractNumId w:val=\"1\"/>"
      "</w:num><w:num w:numId=\"2\"><w:abstractNumId w:val=\"2\"/></w:num>";
  const auto cell = [](const std::string& inside) { return "<w:tc>" + inside + "</w:tc>"; };
  const std::string docx = pellucora_documents::testing::word_package_with(
      word_numbered(1, 0, "before") + "<w:tbl><w:tr>" +
          cell(word_paragraph("", "head") + word_numbered(1, 0, "in one") + word_numbered(1, 1, "in deep") +
               word_numbered(1, 0, "in two")) +
          cell(word_numbered(2, 0, "bullet") + word_paragraph("", "plain")) + "</w:tr></w:tbl>" +
          word_numbered(1, 0, "after"),
      pellucora_documents::testing::word_style("Listenabsatz", "List Paragraph", ""), numbering);
  const std::string style =
      "<text:list-style style:name=\"L\"><text:list-level-style-number text:level=\"1\" style:num-format=\"1\" "
      "style:num-suffix=\".\"/><text:list-level-style-number text:level=\"2\" style:num-format=\"a\" "
      "style:num-prefix=\"(\" style:num-suffix=\")\"/></text:list-style>";
  const auto item = [](const std::string& text, const std::string& inner = {}) {
    return "<text:list-item><text:p>" + text + "</text:p>" + inner + "</text:list-item>";
  };
  const auto odf_cell = [](const std::string& inside) { return "<table:table-cell>" + inside + "</table:table-cell>"; };
  const std::string odt = odt_package(
      "", style,
      "<text:list text:style-name=\"L\">" + item("before") +
          "</text:list><table:table><table:table-column table:number-columns-repeated=\"2\"/><table:table-row>" +
          odf_cell("<text:p>head</text:p><text:list text:style-name=\"L\">" +
                   item("in one", "<text:list>" + item("in deep") + "</text:list>") + item("in two") + "</text:list>") +
          odf_cell("<text:list>" + item("bullet") + "</text:list><text:p>plain</text:p>") +
          "</table:table-row></table:table><text:p>after</text:p>");
  return {{"word-cells.docx", docx}, {"odf-cells.odt", odt}};
}

// Our blocks as LibreOffice's text export lays them out: a table's cells one paragraph a line.
std::vector<std::string> lines_by_paragraph(const std::vector<DocBlock>& blocks) {
  std::vector<DocBlock> flat;
  for (const DocBlock& b : blocks) {
    if (b.kind != BlockKind::Table) {
      flat.push_back(b);
      continue;
    }
    for (const auto& row : b.rows) {
      for (const auto& cell : row) {
        for (const auto& line : shown_lines(runs_text(cell), false)) flat.push_back(DocBlock::paragraph({{line}}));
      }
    }
  }
  return shown_lines(write_txt(flat), false);
}

}  // namespace

// Items in table cells keep their labels: LibreOffice shows each cell's paragraphs as our cells
// hold them, and our text, Markdown and PDF (as poppler reads it) show each labelled line.
TEST(ListLevelsPeers, LibreOfficeShowsLabelsInTableCellsAsWeDo) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  TempDir dir;
  const auto sources = listed_cells();
  std::vector<std::string> names;
  for (const auto& [name, bytes] : sources) {
    write_file(dir / name, bytes);
    names.push_back(name);
  }
  auto shown = libreoffice_text(dir, names);
  for (const auto& [name, bytes] : sources) {
    auto doc = name.ends_with(".docx") ? read_docx(bytes) : read_odt(bytes);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    const auto expected = shown_lines(shown[name], false);
    const bool word = name.ends_with(".docx");
    // Spot checks that LibreOffice numbered the cell's items: Word's go on through the table.
    ASSERT_EQ(expected.size(), 8u) << name;
    EXPECT_EQ(expected[2], word ? "2. in one" : "1. in one") << name;
    EXPECT_EQ(expected[3], "(a) in deep") << name;
    EXPECT_EQ(expected[5], "\xE2\x80\xA2 bullet") << name;
    EXPECT_EQ(lines_by_paragraph(doc->blocks), expected) << name;

    const std::string txt = write_txt(doc->blocks), markdown = write_markdown(doc->blocks);
    write_file(dir / (name + ".pdf"), [&] {
      auto pdf = write_text_pdf(doc->blocks);
      EXPECT_TRUE(pdf.has_value());
      return pdf ? std::string(pdf->begin(), pdf->end()) : std::string();
    }());
    const std::string pdf_text =
        pellucora_testing::run_program({"pdftotext", "-layout", (dir / (name + ".pdf")).string(), "-"}).out;
    for (std::size_t line = 2; line <= 5; ++line) {
      EXPECT_NE(txt.find(expected[line]), std::string::npos) << name << ": " << txt;
      EXPECT_NE(markdown.find(expected[line]), std::string::npos) << name << ": " << markdown;
      EXPECT_NE(pdf_text.find(expected[line]), std::string::npos) << name << ": " << pdf_text;
    }
  }
}

// RTF lists as Word and WordPad write them: LibreOffice's text export of the file shows the labels,
// lists and plain paragraphs our text shows, the label Word puts beside a list the file does not
// define left out by both.
TEST(ListLevelsPeers, LibreOfficeShowsRtfListsAsWeDo) {
  PELLUCORA_REQUIRE_PROGRAM("soffice");
  TempDir dir;
  write_file(dir / "word.rtf", pellucora_documents::testing::word_rtf_lists());
  write_file(dir / "wordpad.rtf", pellucora_documents::testing::wordpad_rtf_lists());
  auto shown = libreoffice_text(dir, {"word.rtf", "wordpad.rtf"});
  EXPECT_EQ(shown_lines(shown["word.rtf"], false),
            (std::vector<std::string>{"Intro", "1. one", "a. inner a", "b. inner b", "2. two", "\xE2\x80\xA2 dot",
                                      "7. seven", "8. eight", "undefined", "Outro"}));
  for (const char* name : {"word.rtf", "wordpad.rtf"}) {
    SCOPED_TRACE(name);
    const Document doc = read_rtf(read_file(dir / name));
    EXPECT_EQ(shown_lines(write_txt(doc.blocks), false), shown_lines(shown[name], false));
  }
}
