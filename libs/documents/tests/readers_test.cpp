#include <gtest/gtest.h>

#include "describe.hpp"
#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/documents/read.hpp"

using namespace pellucora_documents;
using pellucora_documents::testing::describe;

namespace {

std::string package(std::string_view part, std::string_view xml) {
  const pellucora_containers::ZipPart parts[] = {{part, xml}};
  return pellucora_containers::write_zip_package(parts, false).value();
}

std::string docx_body(std::string_view body) {
  return package("word/document.xml", "<?xml version=\"1.0\"?><w:document xmlns:w=\"urn:w\"><w:body>" +
                                          std::string(body) + "</w:body></w:document>");
}

std::string docx(std::string_view body) {
  auto doc = read_docx(docx_body(body));
  EXPECT_TRUE(doc.has_value()) << doc.error();
  return doc ? describe(doc->blocks) : "";
}

std::string para(std::string_view ppr, std::string_view runs) {
  return "<w:p>" + (ppr.empty() ? "" : "<w:pPr>" + std::string(ppr) + "</w:pPr>") + std::string(runs) + "</w:p>";
}
std::string run(std::string_view text, std::string_view rpr = "") {
  return "<w:r>" + (rpr.empty() ? "" : "<w:rPr>" + std::string(rpr) + "</w:rPr>") + "<w:t xml:space=\"preserve\">" +
         std::string(text) + "</w:t></w:r>";
}

TEST(DocxReader, StyleIsResetAtEachRun) { EXPECT_EQ(docx(para("", run("A", "<w:b/>") + run("B"))), "P **A**B\n"); }

// Word writes a text box twice, as a drawing and, in mc:Fallback, as a VML shape: its text is read once.
TEST(DocxReader, AlternateContentIsReadOnce) {
  const std::string box = "<w:txbxContent>" + para("", run("Boxed")) + "</w:txbxContent>";
  EXPECT_EQ(docx(para("", run("Before ") + "<w:r><mc:AlternateContent><mc:Choice><w:drawing>" + box +
                              "</w:drawing></mc:Choice><mc:Fallback><w:pict>" + box +
                              "</w:pict></mc:Fallback><mc:Fallback/></mc:AlternateContent></w:r>") +
                 para("", run("After"))),
            "P Before Boxed\nP \nP After\n");
}

// A header's page-number fields, simple and complex, become the writer's marks; other fields keep their text.
TEST(DocxReader, HeaderPageFieldsBecomeMarks) {
  const std::string field =
      "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> NUMPAGES \\* ARABIC "
      "</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>" +
      run("9") + "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>";
  const std::string date =
      "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> DATE </w:instrText></w:r>"
      "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>" +
      run("today") + "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>";
  const auto blocks = read_docx_header_footer(
      "<w:ftr xmlns:w=\"urn:w\">" +
      para("", run("Page ") + "<w:fldSimple w:instr=\" PAGE \">" + run("1") + "</w:fldSimple>" + run(" of ") + field) +
      para("", date) + "</w:ftr>");
  ASSERT_TRUE(blocks) << blocks.error();
  EXPECT_EQ(describe(*blocks), "P Page \xEE\x80\x80 of \xEE\x80\x81\nP today\n");
  // In the body the shown result stays.
  EXPECT_EQ(docx(para("", "<w:fldSimple w:instr=\"PAGE\">" + run("1") + "</w:fldSimple>")), "P 1\n");
}

TEST(DocxReader, OnOffValues) {
  struct Case {
    const char* val;
    bool on;
  } cases[] = {{"0", false}, {"false", false}, {"none", false}, {"off", true}, {"1", true}, {"true", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(docx(para("", run("x", std::string("<w:b w:val=\"") + c.val + "\"/>"))), c.on ? "P **x**\n" : "P x\n")
        << c.val;
  }
  EXPECT_TRUE(xml_flag_on(std::nullopt));
}

TEST(DocxReader, ParagraphStylesGiveHeadingsAndLists) {
  struct Case {
    const char* style;
    const char* expect;
  } cases[] = {
      {"Heading2", "H2 x\n"},   {"HEADING2", "H2 x\n"},  {"Title", "H1 x\n"},    {"Heading7", "H3 x\n"},
      {"HeadingX", "H1 x\n"},   {"Heading 2", "H2 x\n"}, {"Heading0", "H1 x\n"}, {"Heading300", "H1 x\n"},
      {"ListBullet", "UL x\n"}, {"Heading", "H1 x\n"},   {"Normal", "P x\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(docx(para(std::string("<w:pStyle w:val=\"") + c.style + "\"/>", run("x"))), c.expect) << c.style;
  }
}

TEST(DocxReader, ListMarkersAsTheWriterMakesThem) {
  const std::string numbered = "<w:numPr><w:ilvl w:val=\"0\"/></w:numPr>";
  EXPECT_EQ(docx(para(numbered, run("\xE2\x80\xA2") + "<w:r><w:tab/></w:r>" + run("word"))), "UL word\n");
  EXPECT_EQ(docx(para(numbered, run("12.") + "<w:r><w:tab/></w:r>" + run("word"))), "OL word\n");
  EXPECT_EQ(docx(para(numbered, run("a)") + "<w:r><w:tab/></w:r>" + run("word"))), "UL a)\tword\n");
  EXPECT_EQ(docx(para(numbered, run("plain item"))), "UL plain item\n");
  // numPr outside the paragraph properties does not make a list.
  EXPECT_EQ(docx("<w:p><w:numPr/>" + run("x") + "</w:p>"), "P x\n");
}

TEST(DocxReader, TabsBreaksAndTextOutsideRuns) {
  const std::string ppr = "<w:tabs><w:tab w:val=\"left\" w:pos=\"100\"/></w:tabs>";
  EXPECT_EQ(docx(para(ppr,
                      "<w:r><w:t> a </w:t><w:tab/><w:t>b</w:t><w:br w:type=\"page\"/><w:cr/>"
                      "<w:instrText>PAGE</w:instrText><w:t>c</w:t></w:r>")),
            "P  a \tb\n\nc\n");
}

TEST(DocxReader, ReferencesGiveTextOfTheirOwn) { EXPECT_EQ(docx(para("", run("&amp;lt; &#233;"))), "P &lt; é\n"); }

TEST(DocxReader, TablesAndHeadingsInCells) {
  const std::string cell = "<w:tc>" + para("<w:pStyle w:val=\"Heading1\"/>", run("h")) + para("", run("p")) + "</w:tc>";
  EXPECT_EQ(docx("<w:tbl><w:tr>" + cell + "<w:tc>" + para("", run("b", "<w:i/>")) + "</w:tc></w:tr></w:tbl>" +
                 para("", run("after"))),
            "T [h\np] [_b_]\nP after\n");
}

TEST(DocxReader, UnterminatedLastParagraphIsLost) {
  auto doc =
      read_docx(package("word/document.xml", "<w:document><w:body>" + para("", run("kept")) + "<w:p><w:r><w:t>lost"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(describe(doc->blocks), "P kept\n");
}

TEST(DocxReader, DamagedInputsFailWithClearMessages) {
  struct Case {
    std::string bytes, error;
  } cases[] = {
      {"not a zip", "not a ZIP archive"},
      {package("word/other.xml", "<x/>"), "the package has no part named word/document.xml"},
      {package("word/document.xml", "<w:document><w:body></w:p></w:body></w:document>"),
       "malformed XML at line 1, column 21: closing tag `w:p` does not match the open element `w:body`"},
      {package("word/document.xml", "<w:t>\xFF</w:t>"), "the part word/document.xml is not UTF-8 text (at byte 5)"},
  };
  for (const auto& c : cases) {
    auto doc = read_docx(c.bytes);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error(), c.error);
  }
  const std::string whole = docx_body(para("", run("text")));
  EXPECT_FALSE(read_docx(std::string_view(whole).substr(0, whole.size() / 2)).has_value());
}

std::string odt(std::string_view styles, std::string_view body) {
  auto doc =
      read_odt(package("content.xml", "<office:document-content><office:automatic-styles>" + std::string(styles) +
                                          "</office:automatic-styles><office:body><office:text>" + std::string(body) +
                                          "</office:text></office:body>"
                                          "</office:document-content>"));
  EXPECT_TRUE(doc.has_value()) << doc.error();
  return doc ? describe(doc->blocks) : "";
}

TEST(OdtReader, AutomaticStylesGiveBoldAndItalic) {
  const std::string styles =
      "<style:style style:name=\"P1\"><style:text-properties fo:font-weight=\"bold\"/></style:style>"
      "<style:style style:name=\"T1\"><style:text-properties fo:font-style=\"italic\"/></style:style>"
      "<style:style style:name=\"T7\"><style:text-properties fo:font-weight=\"700\"/></style:style>";
  EXPECT_EQ(odt(styles,
                "<text:p text:style-name=\"P1\">a<text:span text:style-name=\"T1\">b</text:span></text:p>"
                "<text:h text:style-name=\"P1\" text:outline-level=\"2\">h</text:h>"
                "<text:p><text:span text:style-name=\"T7\">n</text:span></text:p>"),
            "P **a*****b***\nH2 h\nP n\n");
}

TEST(OdtReader, SpacesTabsBreaksListsAndTables) {
  EXPECT_EQ(odt("",
                "<text:h text:outline-level=\"9\">x</text:h><text:h>y</text:h>"
                "<text:p>a<text:s/>b<text:s text:c=\"3\"/>c<text:s text:c=\"0\"/>d<text:tab/>e<text:line-break/>f"
                "</text:p><text:list><text:list-item><text:p>i</text:p></text:list-item></text:list>"
                "<table:table><table:table-row><table:table-cell><text:p>1</text:p><text:p>2</text:p>"
                "</table:table-cell><table:covered-table-cell/></table:table-row></table:table>"),
            "H3 x\nH1 y\nP a b   cd\te\nf\nUL i\nT [1\n2]\n");
}

// A list is ordered when its list style numbers the list's level; a nested
// list without a style of its own takes its outer list's.
TEST(OdtReader, NumberedListStylesGiveOrderedItems) {
  const std::string styles =
      "<text:list-style style:name=\"L1\"><text:list-level-style-number text:level=\"1\" style:num-format=\"1\"/>"
      "<text:list-level-style-bullet text:level=\"2\" text:bullet-char=\"-\"/></text:list-style>"
      "<text:list-style style:name=\"L2\"><text:list-level-style-bullet text:level=\"1\"/>"
      "<text:list-level-style-number text:level=\"2\"/></text:list-style>"
      "<text:list-style style:name=\"L3\"><text:list-level-style-number/></text:list-style>"
      "<text:list-style style:name=\"L4\"><text:list-level-style-number style:num-format=\"\"/></text:list-style>";
  auto item = [](std::string_view text) { return "<text:list-item><text:p>" + std::string(text) + "</text:p></text:list-item>"; };
  EXPECT_EQ(odt(styles,
                "<text:list text:style-name=\"L1\">" + item("o1") +
                    "<text:list-item><text:list>" + item("u2") + "</text:list></text:list-item>" + item("o3") +
                    "</text:list>"
                    "<text:list text:style-name=\"L2\">" + item("u4") +
                    "<text:list-item><text:list>" + item("o5") + "</text:list></text:list-item></text:list>"
                    "<text:list text:style-name=\"L3\">" + item("o6") + "</text:list>"
                    "<text:list text:style-name=\"Numbering_20_123\">" + item("u7") + "</text:list>"
                    "<text:list>" + item("u8") + "</text:list>"
                    "<text:list text:style-name=\"L4\">" + item("u9") + "</text:list>"),
            "OL o1\nUL u2\nOL o3\nUL u4\nOL o5\nOL o6\nUL u7\nUL u8\nUL u9\n");
}

TEST(OdtReader, RepeatedSpacesAreCapped) {
  auto out = odt("", "<text:p>a<text:s text:c=\"4000000000\"/>b<text:s text:c=\"99999999999999999999999\"/>c</text:p>");
  EXPECT_EQ(out, "P a" + std::string(1024, ' ') + "b" + std::string(1024, ' ') + "c\n");
}

TEST(OdtReader, MissingContentFails) {
  EXPECT_EQ(read_odt(package("styles.xml", "<x/>")).error(), "the package has no part named content.xml");
}

std::string rtf(std::string_view text) { return describe(read_rtf(text).blocks); }

TEST(RtfReader, GroupsStylesAndEscapes) {
  struct Case {
    std::string rtf, expect;
  } cases[] = {
      {"{\\rtf1{\\b bold}{ plain}}", "P **bold** plain\n"},
      {"{\\rtf1\\u8364?x}", "P €x\n"},
      {"{\\rtf1\\uc0\\u8364?x}", "P €?x\n"},
      {"{\\rtf1\\'e9\\'80\\'9d}", "P é€\xC2\x9D\n"},
      {"{\\rtf1{\\*\\generator Me;}{\\fonttbl{\\f0 Arial;}}text}", "P text\n"},
      {"line one\nline two", "P line oneline two\n"},
      {"{\\rtf1 a\\{b\\}\\\\c\\~d\\-e}",
       "P a{b}\\c\xC2\xA0"
       "de\n"},
      {"{\\rtf1 a\\tab b\\line c\\par d\\par}", "P a\tb\nc\nP d\n"},
      {"{\\rtf1\\b x\\b0 y\\i z\\plain w}", "P **x**y_z_w\n"},
      // A pair of UTF-16 halves, as the RTF writer writes characters beyond U+FFFF, is one character.
      {"{\\rtf1\\u-10179?\\u-8704?!}", "P \xF0\x9F\x98\x80!\n"},
      {"{\\rtf1\\u-10179?x}", "P x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rtf(c.rtf), c.expect) << c.rtf;
}

TEST(RtfReader, TablesEndAtAParagraphOutsideThem) {
  const std::string two_rows =
      "{\\rtf1\\trowd\\cellx100\\cellx200\n\\pard\\intbl a\\cell \\pard\\intbl b\\cell \\row\n"
      "\\trowd\\cellx100\\cellx200\n\\pard\\intbl c\\cell \\pard\\intbl d\\cell \\row\n"
      "\\pard after\\par}";
  EXPECT_EQ(rtf(two_rows), "T [a] [b] / [c] [d]\nP after\n");
  // LibreOffice puts "\plain" and a style between "\pard" and "\intbl".
  const std::string spaced =
      "{\\rtf1\\trowd\\cellx100\\pard\\plain \\s23\\loch\\sb0\\intbl{\\loch x}\\cell\\row\\pard\\plain \\s1 y\\par}";
  EXPECT_EQ(rtf(spaced), "T [x]\nP y\n");
}

TEST(RtfReader, PlainTextAndBrokenInputNeverFail) {
  EXPECT_EQ(rtf("just text"), "P just text\n");
  EXPECT_EQ(rtf("}}}{{{\\"), "");
  EXPECT_EQ(rtf("{\\rtf1\\'4"), "");
  EXPECT_EQ(rtf("\xFF"
                "a"),
            "P \xEF\xBF\xBD"
            "a\n");
}

std::string md(std::string_view text) { return describe(read_markdown(text).blocks); }

TEST(MarkdownReader, Blocks) {
  struct Case {
    std::string md, expect;
  } cases[] = {
      {"# Title\nline one\nline two\n", "H1 Title\nP line one line two\n"},
      {"| a | b |\n|---|:-:|\n| c | d |\n", "T [a] [b] / [c] [d]\n"},
      {"1. one\n1) two\n", "OL one\nP 1) two\n"},
      {"#### deep\n####### seven\n#nospace\n", "H3 deep\nP ####### seven #nospace\n"},
      {"- a\n* b\n+ c\n-d\n", "UL a\nUL b\nUL c\nP -d\n"},
      {"\xEF\xBB\xBFp1\r\n\r\n  p2  \r\n", "P p1\nP p2\n"},
      {"text\n| t |\nmore", "P text\nT [t]\nP more\n"},
      {"| a \\| b | c |\n", "T [a | b] [c]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(md(c.md), c.expect) << c.md;
}

TEST(MarkdownReader, Emphasis) {
  struct Case {
    std::string text, expect;
  } cases[] = {
      {"**bold** plain *it*", "**bold** plain _it_"},
      {"\\*not\\* a\\b", "*not* a\\b"},
      {"*open rest", "_open rest_"},
      {"*_x", "x"},
      {"__b__ _i_ `code`", "**b** _i_ code"},
      {"end\\", "end\\"},
      {"\\#\\[\\]\\`\\\\", "#[]`\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pellucora_documents::testing::describe_runs(parse_emphasis(c.text)), c.expect) << c.text;
  }
}

TEST(TextReader, LinesBecomeParagraphs) {
  EXPECT_EQ(describe(read_txt("a\n\nb\n\n").blocks), "P a\nP \nP b\n");
  EXPECT_EQ(describe(read_txt("\n x \r\ny\rz").blocks), "P \nP  x \nP y\rz\n");
  EXPECT_EQ(describe(read_txt("bad \xC3(").blocks), "P bad \xEF\xBF\xBD(\n");
}

TEST(TextDecoding, ReplacesEachBadSequenceOnce) {
  EXPECT_EQ(decode_text("\xEF\xBB\xBF"
                        "ok"),
            "ok");
  EXPECT_EQ(decode_text("a\xF0\x9F\x98z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(decode_text("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(decode_text("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(decode_text("é😀"), "é😀");
}

}  // namespace
