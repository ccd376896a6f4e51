// DOCX properties resolved through the style chain, Word's list numbers, and tracked deletions.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "describe.hpp"
#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/documents/read.hpp"
#include "pellucora/documents/write.hpp"

using namespace pellucora_documents;
using pellucora_documents::testing::describe;

namespace {

constexpr const char* kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

// A package with a body and, where given, the styles and numbering parts (their inner XML).
std::string word_package(std::string_view body, std::string_view styles = {}, std::string_view numbering = {}) {
  std::vector<pellucora_containers::ZipPart> parts;
  const std::string document =
      fmt::format("<?xml version=\"1.0\"?><w:document {}><w:body>{}</w:body></w:document>", kW, body);
  const std::string styles_xml = fmt::format("<?xml version=\"1.0\"?><w:styles {}>{}</w:styles>", kW, styles);
  const std::string numbering_xml =
      fmt::format("<?xml version=\"1.0\"?><w:numbering {}>{}</w:numbering>", kW, numbering);
  parts.push_back({"word/document.xml", document});
  if (!styles.empty()) parts.push_back({"word/styles.xml", styles_xml});
  if (!numbering.empty()) parts.push_back({"word/numbering.xml", numbering_xml});
  return pellucora_containers::write_zip_package(parts, false).value();
}

Document read(std::string_view body, std::string_view styles = {}, std::string_view numbering = {}) {
  auto doc = read_docx(word_package(body, styles, numbering));
  EXPECT_TRUE(doc.has_value()) << doc.error();
  return doc ? *doc : Document{};
}

std::string p(std::string_view ppr, std::string_view text, std::string_view rpr = {}) {
  return fmt::format("<w:p><w:pPr>{}</w:pPr><w:r><w:rPr>{}</w:rPr><w:t xml:space=\"preserve\">{}</w:t></w:r></w:p>",
                     ppr, rpr, text);
}
std::string numbered(int num, int ilvl, std::string_view text) {
  return p(fmt::format("<w:numPr><w:ilvl w:val=\"{}\"/><w:numId w:val=\"{}\"/></w:numPr>", ilvl, num), text);
}
std::string styled(std::string_view style, std::string_view text, std::string_view rpr = {}) {
  return p(fmt::format("<w:pStyle w:val=\"{}\"/>", style), text, rpr);
}
std::string level(int ilvl, std::string_view format, int start = 1) {
  return fmt::format("<w:lvl w:ilvl=\"{}\"><w:start w:val=\"{}\"/><w:numFmt w:val=\"{}\"/></w:lvl>", ilvl, start,
                     format);
}
std::string abstract(int id, std::string_view levels) {
  return fmt::format("<w:abstractNum w:abstractNumId=\"{}\">{}</w:abstractNum>", id, levels);
}
std::string num(int id, int abstract_id, std::string_view overrides = {}) {
  return fmt::format("<w:num w:numId=\"{}\"><w:abstractNumId w:val=\"{}\"/>{}</w:num>", id, abstract_id, overrides);
}

}  // namespace

// Bold and italic come from the run, its character style's chain, its paragraph's style chain (or
// the default paragraph style) and the document defaults, the nearest that says anything; a
// heading's own style makes its text no bolder than the heading kind does.
TEST(DocxStyles, RunPropertiesComeThroughTheStyleChain) {
  const std::string styles =
      "<w:docDefaults><w:rPrDefault><w:rPr><w:i/></w:rPr></w:rPrDefault></w:docDefaults>"
      "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Strong\"><w:name w:val=\"Strong Body\"/><w:basedOn w:val=\"Normal\"/>"
      "<w:rPr><w:b/><w:i w:val=\"0\"/></w:rPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Stronger\"><w:name w:val=\"Stronger\"/><w:basedOn w:val=\"Strong\"/>"
      "</w:style>"
      "<w:style w:type=\"character\" w:styleId=\"Emph\"><w:name w:val=\"Emph\"/><w:rPr><w:i/></w:rPr></w:style>"
      "<w:style w:type=\"character\" w:styleId=\"Emph2\"><w:name w:val=\"Emph2\"/><w:basedOn w:val=\"Emph\"/>"
      "<w:rPr><w:b w:val=\"0\"/></w:rPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"H\"><w:name w:val=\"Kopf\"/><w:pPr><w:outlineLvl w:val=\"1\"/>"
      "</w:pPr><w:rPr><w:b/></w:rPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Old\"><w:name w:val=\"Old\"/><w:rPr><w:b/>"
      "<w:rPrChange w:id=\"1\"><w:rPr><w:i/></w:rPr></w:rPrChange></w:rPr></w:style>";
  const std::string body = p("", "defaults") + styled("Strong", "style") + styled("Stronger", "based on") +
                           styled("Stronger", "own", "<w:b w:val=\"0\"/>") +
                           styled("Stronger", "character", "<w:rStyle w:val=\"Emph2\"/>") + styled("H", "heading") +
                           styled("H", "emphasised heading", "<w:i/>") + styled("Old", "changed") +
                           p("<w:outlineLvl w:val=\"0\"/>", "outline") + p("<w:outlineLvl w:val=\"9\"/>", "body");
  EXPECT_EQ(describe(read(body, styles).blocks),
            "P _defaults_\nP **style**\nP **based on**\nP own\nP _character_\nH2 heading\nH2 _emphasised heading_\n"
            "P ***changed***\nH1 outline\nP _body_\n");
}

// A paragraph's direction comes from its own properties, else its style's chain, else the
// document's defaults, as LibreOffice writes an Arabic document.
TEST(DocxStyles, DirectionComesThroughTheStyleChain) {
  const std::string word = "Wikipedia \xD9\x87\xD9\x8A";
  const std::string rtl_defaults =
      "<w:docDefaults><w:pPrDefault><w:pPr><w:bidi/></w:pPr></w:pPrDefault></w:docDefaults>"
      "<w:style w:type=\"paragraph\" w:styleId=\"L\"><w:pPr><w:bidi w:val=\"0\"/></w:pPr>"
      "</w:style>";
  const std::string rtl_style =
      "<w:style w:type=\"paragraph\" w:styleId=\"R\"><w:pPr><w:bidi/></w:pPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"R2\"><w:basedOn w:val=\"R\"/></w:style>";
  const auto directions = [](const Document& doc) {
    std::vector<TextDirection> out;
    for (const auto& b : doc.blocks) out.push_back(b.direction);
    return out;
  };
  using enum TextDirection;
  EXPECT_EQ(directions(read(p("", word) + styled("L", word) + p("<w:bidi w:val=\"0\"/>", word), rtl_defaults)),
            (std::vector{RightToLeft, LeftToRight, LeftToRight}));
  EXPECT_EQ(directions(read(styled("R2", word) + p("", word) + styled("R", word, "") +
                                p("<w:pStyle w:val=\"R\"/><w:bidi w:val=\"0\"/>", word),
                            rtl_style)),
            (std::vector{RightToLeft, Auto, RightToLeft, LeftToRight}));
}

// Word's numbers, as LibreOffice's text export and pandoc give them: one counter per list
// definition and level, deeper levels starting again under a new item, formats and starts of the
// level, overrides of a numbering when it is first used; a "none" level is no list at all.
TEST(DocxStyles, ListNumbersAsWordCountsThem) {
  const std::string defs = abstract(0, level(0, "decimal") + level(1, "lowerLetter") + level(2, "lowerRoman")) +
                           abstract(1, level(0, "upperLetter", 5)) + abstract(2, level(0, "upperRoman")) +
                           abstract(3, level(0, "none")) + abstract(4, level(0, "bullet") + level(1, "decimal")) +
                           num(1, 0) +
                           num(2, 0, "<w:lvlOverride w:ilvl=\"0\"><w:startOverride w:val=\"1\"/></w:lvlOverride>") +
                           num(3, 1) + num(4, 2) + num(5, 3) + num(6, 4) +
                           num(7, 0,
                               "<w:lvlOverride w:ilvl=\"0\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"7\"/>"
                               "<w:numFmt w:val=\"upperLetter\"/></w:lvl></w:lvlOverride>");
  const std::string styles =
      "<w:style w:type=\"paragraph\" w:styleId=\"ListNumber\"><w:name w:val=\"List Number\"/><w:pPr><w:numPr>"
      "<w:numId w:val=\"1\"/></w:numPr></w:pPr></w:style>";
  struct Case {
    std::string body, txt;
  } cases[] = {
      // The same numbering after a paragraph goes on; numbering 0 leaves the count alone.
      {numbered(1, 0, "a") + numbered(1, 0, "b") + p("", "text") + numbered(1, 0, "c") + numbered(0, 0, "out") +
           numbered(1, 0, "d"),
       "1. a\r\n2. b\r\ntext\r\n3. c\r\nout\r\n4. d\r\n"},
      // Deeper levels in their own format, counted on their own and started again under a new item.
      {numbered(1, 0, "a") + numbered(1, 1, "x") + numbered(1, 1, "y") + numbered(1, 2, "z") + numbered(1, 0, "b") +
           numbered(1, 1, "w"),
       "1. a\r\n    a. x\r\n    b. y\r\n        i. z\r\n2. b\r\n    a. w\r\n"},
      // A level's start and format; two lists whose items alternate each keep counting.
      {numbered(3, 0, "a") + numbered(4, 0, "b") + numbered(3, 0, "c") + numbered(4, 0, "d"),
       "E. a\r\nI. b\r\nF. c\r\nII. d\r\n"},
      // A second numbering of the same definition that overrides the start begins again, and the
      // first then goes on from there; so does one by the paragraph style.
      {numbered(1, 0, "a") + numbered(1, 0, "b") + numbered(2, 0, "c") + numbered(1, 0, "d") +
           styled("ListNumber", "e"),
       "1. a\r\n2. b\r\n1. c\r\n2. d\r\n3. e\r\n"},
      // Items in a table cell are counted and show their number: the list goes on after the table.
      {numbered(1, 0, "a") + "<w:tbl><w:tr><w:tc>" + numbered(1, 0, "in a cell") + "</w:tc></w:tr></w:tbl>" +
           numbered(1, 0, "c"),
       "1. a\r\n2. in a cell\r\n3. c\r\n"},
      // A level replaced whole by an override; a "none" level draws no marker; bullets above numbers.
      {numbered(7, 0, "a") + numbered(7, 0, "b") + numbered(5, 0, "plain") + numbered(6, 0, "dot") +
           numbered(6, 1, "one") + numbered(6, 1, "two") + numbered(6, 0, "dot") + numbered(6, 1, "one"),
       "G. a\r\nH. b\r\nplain\r\n\xE2\x80\xA2 dot\r\n    1. one\r\n    2. two\r\n\xE2\x80\xA2 dot\r\n    1. one\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_txt(read(c.body, styles, defs).blocks), c.txt) << c.body;

  // Every writer shows the same numbers.
  const Document doc = read(cases[2].body, styles, defs);
  const std::string html = write_html("t", doc.blocks);
  EXPECT_NE(html.find("<ol start=\"5\" type=\"A\">\n<li>a</li>\n</ol>\n<ol type=\"I\">\n<li>b</li>\n</ol>\n"
                      "<ol start=\"6\" type=\"A\">\n<li>c</li>\n</ol>\n<ol start=\"2\" type=\"I\">"),
            std::string::npos)
      << html;
  const std::string rtf = write_rtf(doc.blocks);
  EXPECT_NE(rtf.find(" F.\\tab "), std::string::npos) << rtf;
  EXPECT_EQ(write_markdown(read(cases[1].body, styles, defs).blocks),
            "1. a\n   1. x\n   2. y\n      1. z\n2. b\n   1. w\n");
}

// What a tracked change removed is not in the document as it stands: deleted and moved-away runs
// with their tabs, symbols, no-break hyphens and breaks.
TEST(DocxStyles, TrackedDeletionsAreLeftOutWhole) {
  const std::string body =
      "<w:p><w:r><w:t xml:space=\"preserve\">Kept </w:t></w:r>"
      "<w:del w:id=\"1\" w:author=\"a\"><w:r><w:delText>Covid</w:delText><w:noBreakHyphen/><w:delText>19 "
      "</w:delText><w:sym w:font=\"Symbol\" w:char=\"F0AE\"/><w:tab/><w:br/><w:delText>gone</w:delText></w:r></w:del>"
      "<w:moveFrom w:id=\"2\" w:author=\"a\"><w:r><w:t>moved</w:t><w:tab/></w:r></w:moveFrom>"
      "<w:ins w:id=\"3\" w:author=\"a\"><w:r><w:t>text</w:t></w:r></w:ins>"
      "<w:moveTo w:id=\"4\" w:author=\"a\"><w:r><w:t>.</w:t></w:r></w:moveTo></w:p>";
  EXPECT_EQ(describe(read(body).blocks), "P Kept text.\n");
  // A list item whose text and paragraph mark are both deleted is gone, and not counted.
  const std::string gone =
      "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr><w:rPr><w:del w:id=\"5\" "
      "w:author=\"a\"/></w:rPr></w:pPr><w:del w:id=\"6\" w:author=\"a\"><w:r><w:delText>gone</w:delText></w:r>"
      "</w:del></w:p>";
  EXPECT_EQ(write_txt(read(numbered(1, 0, "a") + gone + gone + numbered(1, 0, "b"), "",
                           abstract(0, level(0, "decimal")) + num(1, 0))
                          .blocks),
            "1. a\r\n2. b\r\n");
}

// Underline comes through the same chain ("none" takes it away), and the writers that have an
// underline write it.
TEST(DocxStyles, UnderlineComesThroughTheStyleChainAndIsWritten) {
  const std::string styles =
      "<w:style w:type=\"character\" w:styleId=\"Link\"><w:rPr><w:u w:val=\"single\"/></w:rPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Under\"><w:rPr><w:u w:val=\"double\"/></w:rPr></w:style>";
  const Document doc =
      read(p("", "own", "<w:u w:val=\"single\"/>") + p("", "character", "<w:rStyle w:val=\"Link\"/>") +
               styled("Under", "paragraph") + styled("Under", "taken away", "<w:u w:val=\"none\"/>") + p("", "plain"),
           styles);
  std::vector<bool> underlined;
  for (const auto& b : doc.blocks) underlined.push_back(!b.runs.empty() && b.runs[0].underline);
  EXPECT_EQ(underlined, (std::vector<bool>{true, true, true, false, false}));
  const std::vector<DocBlock> one = {doc.blocks[0]};
  EXPECT_NE(write_html("t", one).find("<p><u>own</u></p>"), std::string::npos);
  EXPECT_NE(write_rtf(one).find("{\\ul own}"), std::string::npos);
  auto docx = read_docx(write_docx(one).value());
  ASSERT_TRUE(docx.has_value());
  EXPECT_TRUE(docx->blocks.at(0).runs.at(0).underline);
}
