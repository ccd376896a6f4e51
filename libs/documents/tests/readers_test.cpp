#include <gtest/gtest.h>

#include "describe.hpp"
#include "docx_fixture.hpp"
#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/documents/read.hpp"
#include "pellucora/documents/write.hpp"
#include "pellucora/testing/compound_file_builder.hpp"
#include "rtf_fixture.hpp"

using namespace pellucora_documents;
using pellucora_documents::testing::describe;
using pellucora_documents::testing::word_rtf_lists;
using pellucora_documents::testing::wordpad_rtf_lists;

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

// Headings are known by their style's name or outline level, whatever the id; list kinds and
// number formats by the numbering's level; numbers are counted per list definition and level, as
// Word and LibreOffice count them, so another numbering of the same definition goes on and a
// deeper level does not take a number from the outer one; numbering 0 takes a paragraph out of a
// list; a non-breaking hyphen and Symbol characters are kept.
TEST(DocxReader, StylesAndNumberingGiveHeadingsAndListKinds) {
  auto doc = read_docx(pellucora_documents::testing::localised_word_document());
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(describe(doc->blocks),
            "H1 Einleitung\nH2 Contexte\nH3 Third\nH2 Outlined\nP Contents\nUL apple\nUL pear\nOL first step\n"
            "UL detail\nOL second step\nOL again\nOL roman\nP no longer a list\nOL by its style\n"
            "P Covid\u2011"
            "19 \u03B1\u2265"
            "2\n");
  EXPECT_EQ(write_txt(doc->blocks),
            "Einleitung\r\nContexte\r\nThird\r\nOutlined\r\nContents\r\n\u2022 apple\r\n\u2022 pear\r\n"
            "1. first step\r\n    \u25E6 detail\r\n2. second step\r\n3. again\r\ni. roman\r\nno longer a list\r\n"
            "4. by its style\r\nCovid\u2011"
            "19 \u03B1\u2265"
            "2\r\n");
}

// Symbols: the Symbol font's private codes map to their characters; other fonts' codes are kept.
TEST(DocxReader, SymbolCharacters) {
  auto sym = [](std::string_view font, std::string_view code) {
    return "<w:r><w:sym w:font=\"" + std::string(font) + "\" w:char=\"" + std::string(code) + "\"/></w:r>";
  };
  EXPECT_EQ(docx(para("", sym("Symbol", "F0B7") + sym("Symbol", "F0D6") + sym("Symbol", "0044") + sym("Arial", "00E9") +
                              sym("Wingdings", "F04A") + sym("Symbol", "nothex") + sym("Symbol", "F080"))),
            "P \u2022\u221A\u0394\u00E9\uF04A\n");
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
      {"Heading2", "H2 x\n"},  {"HEADING2", "H2 x\n"},  {"Title", "H1 x\n"},    {"Heading7", "H3 x\n"},
      {"HeadingX", "H1 x\n"},  {"Heading 2", "H2 x\n"}, {"Heading0", "H1 x\n"}, {"Heading300", "H1 x\n"},
      {"ListBullet", "P x\n"}, {"Heading", "H1 x\n"},   {"Normal", "P x\n"},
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
  // Without a numbering Word finds, nor the writer's marker, no label is shown: a paragraph, as
  // Word, LibreOffice and pandoc show it (an empty one too, not an empty item).
  EXPECT_EQ(docx(para(numbered, run("plain item"))), "P plain item\n");
  EXPECT_EQ(docx(para(numbered, run("\tindented"))), "P \tindented\n");
  EXPECT_EQ(docx(para("<w:pStyle w:val=\"ListParagraph\"/>", "")), "");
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
            "H3 x\nH1 y\nP a b   cd\te\nf\nUL i\nT [1\n2] []\n");
}

// A list is ordered when its list style numbers the list's level; a nested
// list without a style of its own takes its outer list's; a level whose number
// format is empty shows no marker, as in LibreOffice, and its items are paragraphs.
TEST(OdtReader, NumberedListStylesGiveOrderedItems) {
  const std::string styles =
      "<text:list-style style:name=\"L1\"><text:list-level-style-number text:level=\"1\" style:num-format=\"1\"/>"
      "<text:list-level-style-bullet text:level=\"2\" text:bullet-char=\"-\"/></text:list-style>"
      "<text:list-style style:name=\"L2\"><text:list-level-style-bullet text:level=\"1\"/>"
      "<text:list-level-style-number text:level=\"2\"/></text:list-style>"
      "<text:list-style style:name=\"L3\"><text:list-level-style-number/></text:list-style>"
      "<text:list-style style:name=\"L4\"><text:list-level-style-number style:num-format=\"\"/></text:list-style>";
  auto item = [](std::string_view text) { return "<text:list-item><text:p>" + std::string(text) + "</text:p></text:list-item>"; };
  EXPECT_EQ(odt(styles, "<text:list text:style-name=\"L1\">" + item("o1") + "<text:list-item><text:list>" + item("u2") +
                            "</text:list></text:list-item>" + item("o3") +
                            "</text:list>"
                            "<text:list text:style-name=\"L2\">" +
                            item("u4") + "<text:list-item><text:list>" + item("o5") +
                            "</text:list></text:list-item></text:list>"
                            "<text:list text:style-name=\"L3\">" +
                            item("o6") +
                            "</text:list>"
                            "<text:list text:style-name=\"Numbering_20_123\">" +
                            item("u7") +
                            "</text:list>"
                            "<text:list>" +
                            item("u8") +
                            "</text:list>"
                            "<text:list text:style-name=\"L4\">" +
                            item("u9") + "</text:list>"),
            "OL o1\nUL u2\nOL o3\nUL u4\nOL o5\nOL o6\nUL u7\nUL u8\nP u9\n");
}

TEST(OdtReader, RepeatedSpacesAreCapped) {
  auto out = odt("", "<text:p>a<text:s text:c=\"4000000000\"/>b<text:s text:c=\"99999999999999999999999\"/>c</text:p>");
  EXPECT_EQ(out, "P a" + std::string(1024, ' ') + "b" + std::string(1024, ' ') + "c\n");
}

TEST(OdtReader, MissingContentFails) {
  EXPECT_EQ(read_odt(package("styles.xml", "<x/>")).error(), "the package has no part named content.xml");
}

// XML libraries that write WordprocessingML or ODF bind the namespaces to prefixes of their own.
TEST(PackageReaders, ElementsAreKnownByTheirNamespaceNotTheirPrefix) {
  const std::string w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  const std::string ns0 = "<ns0:document xmlns:ns0=\"" + w +
                          "\"><ns0:body><ns0:p><ns0:pPr><ns0:pStyle ns0:val=\"Heading2\"/></ns0:pPr><ns0:r><ns0:t>"
                          "Head</ns0:t></ns0:r></ns0:p><ns0:p><ns0:r><ns0:rPr><ns0:b ns0:val=\"1\"/></ns0:rPr><ns0:t>"
                          "Bold</ns0:t></ns0:r><ns0:r><ns0:t> plain</ns0:t></ns0:r></ns0:p></ns0:body></ns0:document>";
  const std::string by_default = "<document xmlns=\"" + w +
                                 "\"><body><p><r><rPr><i/></rPr><t>It</t></r></p><tbl><tr><tc><p><r><t>c</t></r></p>"
                                 "</tc></tr></tbl></body></document>";
  for (const auto& [xml, expect] :
       {std::pair{ns0, "H2 Head\nP **Bold** plain\n"}, std::pair{by_default, "P _It_\nT [c]\n"}}) {
    auto doc = read_docx(package("word/document.xml", xml));
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(describe(doc->blocks), expect);
  }
  const std::string odt_xml =
      "<o:document-content xmlns:o=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:t=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
      "xmlns:s=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
      "xmlns:f=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\"><o:automatic-styles>"
      "<s:style s:name=\"B1\"><s:text-properties f:font-weight=\"bold\"/></s:style></o:automatic-styles>"
      "<o:body><o:text><t:h t:outline-level=\"2\">Head</t:h><t:p>a<t:s t:c=\"2\"/><t:span t:style-name=\"B1\">b"
      "</t:span></t:p></o:text></o:body></o:document-content>";
  auto odt = read_odt(package("content.xml", odt_xml));
  ASSERT_TRUE(odt.has_value()) << odt.error();
  EXPECT_EQ(describe(odt->blocks), "H2 Head\nP a  **b**\n");
}

// A part in which nothing is what the reader knows is not an empty document.
TEST(PackageReaders, APartWithoutItsBodyFails) {
  EXPECT_EQ(read_docx(package("word/document.xml", "<ns0:document xmlns:ns0=\"urn:other\"><ns0:body/></ns0:document>"))
                .error(),
            "the part word/document.xml holds no WordprocessingML body");
  EXPECT_EQ(read_odt(package("content.xml",
                             "<office:document-content><office:body><office:spreadsheet/>"
                             "</office:body></office:document-content>"))
                .error(),
            "the part content.xml holds no OpenDocument text");
}

TEST(PackageReaders, APasswordProtectedOdtSaysSo) {
  const std::string manifest =
      "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">"
      "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\" manifest:size=\"900\">"
      "<manifest:encryption-data manifest:checksum-type=\"SHA1/1K\" manifest:checksum=\"x\"/></manifest:file-entry>"
      "</manifest:manifest>";
  const pellucora_containers::ZipPart parts[] = {{"mimetype", "application/vnd.oasis.opendocument.text"},
                                                 {"META-INF/manifest.xml", manifest},
                                                 {"content.xml", "\x8F\xFF\x01\xC3 scrambled"}};
  const std::string odt = pellucora_containers::write_zip_package(parts, true).value();
  EXPECT_EQ(read_odt(odt).error(), "the document is password-protected");
}

// A DOCX saved with a password is a compound file around the encrypted package, not a ZIP archive.
TEST(PackageReaders, AnEncryptedDocxSaysItIsPasswordProtected) {
  EXPECT_EQ(read_docx(pellucora_testing::build_encrypted_package()).error(), "the document is password-protected");
}

// The package relationships name the main part; "word/document.xml" is only the usual name.
TEST(DocxReader, TheMainPartIsTheOneThePackageRelationshipsName) {
  const std::string body =
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>"
      "Main</w:t></w:r></w:p></w:body></w:document>";
  const std::string decoy =
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>"
      "Decoy</w:t></w:r></w:p></w:body></w:document>";
  auto rels = [](std::string_view target) {
    return "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
           "Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties\" "
           "Target=\"docProps/core.xml\"/><Relationship Id=\"rId1\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"" +
           std::string(target) + "\"/></Relationships>";
  };
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> parts;
    std::string expect;
  } cases[] = {
      {"word/document2.xml", {{"word/document2.xml", body}}, "P Main\n"},
      {"/doc/main.xml", {{"doc/main.xml", body}, {"word/document.xml", decoy}}, "P Main\n"},
      // A relationship to a part the package does not hold falls back on the usual name.
      {"word/missing.xml", {{"word/document.xml", body}}, "P Main\n"},
  };
  for (const auto& c : cases) {
    const std::string r = rels(c.target);
    std::vector<pellucora_containers::ZipPart> parts{{"_rels/.rels", r}};
    for (const auto& [name, xml] : c.parts) parts.push_back({name, xml});
    auto doc = read_docx(pellucora_containers::write_zip_package(parts, false).value());
    ASSERT_TRUE(doc.has_value()) << c.target << ": " << doc.error();
    EXPECT_EQ(describe(doc->blocks), c.expect) << c.target;
  }
}

// A table in a cell keeps its rows apart from each other and from the paragraphs around it.
TEST(DocxReader, ANestedTableKeepsParagraphsAndCellsApart) {
  const std::string nested = "<w:tbl><w:tr><w:tc>" + para("", run("Table")) + "</w:tc><w:tc>" + para("", run("2")) +
                             "</w:tc></w:tr><w:tr><w:tc>" + para("", run("Between")) + "</w:tc><w:tc>" +
                             para("", run("4")) + "</w:tc></w:tr></w:tbl>";
  EXPECT_EQ(docx("<w:tbl><w:tr><w:tc>" + para("", run("Text before")) + nested + para("", run("Text after")) +
                 "</w:tc><w:tc>" + nested + "</w:tc></w:tr></w:tbl>"),
            "T [Text before\nTable | 2\nBetween | 4\nText after] [Table | 2\nBetween | 4]\n");
}

TEST(PackageReaders, ATwiceNamedPartIsNamed) {
  const pellucora_containers::ZipPart parts[] = {{"word/document.xml", "<w:document/>"},
                                                 {"word/document.xml", "<w:document/>"}};
  EXPECT_EQ(read_docx(pellucora_containers::write_zip_package(parts, false).value()).error(),
            "the package holds word/document.xml twice");
}

// Tracked changes read as accepted: the record of a deletion holds the deleted text, which is not
// read; an insertion's text is in the body and stays.
TEST(OdtReader, TrackedDeletionsAreNotRead) {
  EXPECT_EQ(odt("",
                "<text:tracked-changes><text:changed-region text:id=\"ct1\"><text:deletion><office:change-info>"
                "<dc:creator>A</dc:creator></office:change-info><text:p>deleted</text:p></text:deletion>"
                "</text:changed-region><text:changed-region text:id=\"ct2\"><text:insertion/></text:changed-region>"
                "</text:tracked-changes><text:p>Some text with <text:change text:change-id=\"ct1\"/>"
                "<text:change-start text:change-id=\"ct2\"/>inserted<text:change-end text:change-id=\"ct2\"/> "
                "text.</text:p>"),
            "P Some text with inserted text.\n");
}

// A footnote's body does not end the paragraph its citation stands in; the citation stays, as
// LibreOffice's text shows it.
TEST(OdtReader, FootnotesDoNotEndTheirParagraph) {
  EXPECT_EQ(odt("",
                "<text:p>Some text<text:note text:id=\"ftn1\" text:note-class=\"footnote\"><text:note-citation>1"
                "</text:note-citation><text:note-body><text:p>Footnote text</text:p></text:note-body></text:note>"
                " with a footnote.</text:p><text:p>Next</text:p>"),
            "P Some text1 with a footnote.\nP Next\n");
}

// Comments are kept apart from the text they are on: none of their creator, date or text is body text.
TEST(OdtReader, CommentsAreNotBodyText) {
  EXPECT_EQ(odt("",
                "<text:p>Body <office:annotation office:name=\"c1\"><dc:creator>Ann</dc:creator>"
                "<dc:date>2024-05-01T10:00:00</dc:date><text:p>A <text:span>remark</text:span></text:p>"
                "</office:annotation>text<office:annotation-end office:name=\"c1\"/> ends</text:p>"
                "<text:p>Next<office:annotation><text:p/></office:annotation></text:p>"),
            "P Body text ends\nP Next\n");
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
      {"{\\rtf1 a\\{b\\}\\\\c\\~d\\-e\\_f}",
       "P a{b}\\c\xC2\xA0"
       "d\xC2\xAD"
       "e\xE2\x80\x91"
       "f\n"},
      {"{\\rtf1 a\\tab b\\line c\\par d\\par}", "P a\tb\nc\nP d\n"},
      {"{\\rtf1\\b x\\b0 y\\i z\\plain w}", "P **x**y_z_w\n"},
      // Hidden text is not shown: LibreOffice and pandoc leave it out.
      {"{\\rtf1 This is hidden: {\\v secret}.}", "P This is hidden: .\n"},
      {"{\\rtf1 a\\v b\\v0 c\\v d\\plain e\\v\\u8364?\\'e9}", "P ace\n"},
      // A pair of UTF-16 halves, as the RTF writer writes characters beyond U+FFFF, is one character.
      {"{\\rtf1\\u-10179?\\u-8704?!}", "P \xF0\x9F\x98\x80!\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rtf(c.rtf), c.expect) << c.rtf;
}

// A high half followed by a low one makes a character, also across control words that only change
// state (LibreOffice writes "\uc0 \u55357\uc1 \u56832\'3f"); text, a group or a paragraph's end
// between them leaves two lone halves, each U+FFFD.
TEST(RtfReader, OnlyAdjacentSurrogateHalvesJoin) {
  struct Case {
    std::string rtf, expect;
  } cases[] = {
      {"{\\rtf1\\u-10240?\\u-9216?}", "P \xF0\x90\x80\x80\n"},
      {"{\\rtf1\\u-10240?\r\n\\u-9216?}", "P \xF0\x90\x80\x80\n"},
      {"{\\rtf1\\u-10179?x}", "P \xEF\xBF\xBDx\n"},
      {"{\\rtf1\\u-10240?abc\\u-9216?}",
       "P \xEF\xBF\xBD"
       "abc\xEF\xBF\xBD\n"},
      {"{\\rtf1\\u-10240?{\\u-9216?}}", "P \xEF\xBF\xBD\xEF\xBF\xBD\n"},
      {"{\\rtf1{\\u-10240?}\\u-9216?}", "P \xEF\xBF\xBD\xEF\xBF\xBD\n"},
      {"{\\rtf1\\u-10240?\\b\\u-9216?}", "P **\xF0\x90\x80\x80**\n"},
      {"{\\rtf1\\uc0 \\u55357\\uc1 \\u56832\\'3f!}", "P \xF0\x9F\x98\x80!\n"},
      {"{\\rtf1\\uc1\\u55357?\\uc2\\u56832??!}", "P \xF0\x9F\x98\x80!\n"},
      {"{\\rtf1\\u-10240?\\par\\u-9216?}", "P \xEF\xBF\xBD\nP \xEF\xBF\xBD\n"},
      {"{\\rtf1\\u-10240?\\u-10240?\\u-9216?}", "P \xEF\xBF\xBD\xF0\x90\x80\x80\n"},
      {"{\\rtf1 end\\u-10240?}", "P end\xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rtf(c.rtf), c.expect) << c.rtf;
}

// "\'" escapes are bytes of the document's code page, or of the current font's character set.
TEST(RtfReader, EscapedBytesReadInTheirCodePage) {
  struct Case {
    std::string rtf, expect;
  } cases[] = {
      {"{\\rtf1\\ansi\\ansicpg1250{\\fonttbl{\\f0\\fswiss Arial;}}\\f0 Za\\'bf\\'f3\\'b3\\'e6}", "P Zażółć\n"},
      {"{\\rtf1\\ansi\\ansicpg1251\\deff0{\\fonttbl{\\f0 Arial;}}\\'cf\\'f0\\'e8\\'e2\\'e5\\'f2 \\'bf\\'b3}",
       "P Привет їі\n"},
      // A Western document whose font sets another character set: Russian in a Cyrillic font, Greek in a
      // Greek one, the Western text around them in the document's code page.
      {"{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Arial;}{\\f1\\fcharset204 Arial Cyr;}{\\f2\\fcharset161 Arial "
       "Greek;}}\\f0 caf\\'e9 {\\f1 \\'cf\\'f0\\'e8\\'e2\\'e5\\'f2} {\\f2\\'e1}\\'e9}",
       "P café Привет αé\n"},
      {"{\\rtf1{\\fonttbl\\f0\\fcharset238 Times;\\f1\\fcharset0 Times;}\\f0 \\'b3\\f1 \\'b3}", "P ł³\n"},
      // Double-byte code pages: a lead byte and its trail byte, escaped or written as they are.
      {"{\\rtf1\\ansi\\ansicpg936 \\'c4\\'e3\\'ba\\'c3}", "P 你好\n"},
      {"{\\rtf1\\ansi\\ansicpg950 \\'a4\\'a4\\'a4\\'e5}", "P 中文\n"},
      {"{\\rtf1\\ansi\\ansicpg949 \\'c7\\'d1}", "P 한\n"},
      {"{\\rtf1\\ansi\\ansicpg932 \\'83A\\'82\\'a0}", "P アあ\n"},
      {"{\\rtf1\\ansi{\\fonttbl{\\f3\\fcharset134 SimSun;}}{\\f3 \\'d6\\'d0}x}", "P 中x\n"},
      {"{\\rtf1\\ansi\\ansicpg1255 \\'f9}", "P ש\n"},
      {"{\\rtf1\\ansi\\ansicpg1256 \\'c7}", "P ا\n"},
      {"{\\rtf1\\ansi\\ansicpg1254 \\'fe}", "P ş\n"},
      {"{\\rtf1\\ansi\\ansicpg1257 \\'e0}", "P ą\n"},
      {"{\\rtf1\\ansi\\ansicpg1253 \\'e1}", "P α\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rtf(c.rtf), c.expect) << c.rtf;
}

// "\binN" is followed by N raw bytes, which may hold braces, backslashes and anything else.
TEST(RtfReader, BinaryDataIsSkippedByItsLength) {
  EXPECT_EQ(rtf("{\\rtf1 before {\\pict\\jpegblip\\bin6 }}{\\x\xFF} after\\par next\\par}"),
            "P before  after\nP next\n");
  EXPECT_EQ(rtf("{\\rtf1 a{\\*\\blip\\bin3 {{{}b}"), "P ab\n");
  EXPECT_EQ(rtf("{\\rtf1 a\\bin4 }}}}b}"), "P ab\n");
  // A length past the end of the file ends the text there.
  EXPECT_EQ(rtf("{\\rtf1 a\\bin999999 xyz"), "P a\n");
}

// TextEdit ends each paragraph with a backslash before the line break.
TEST(RtfReader, BackslashBeforeALineBreakEndsTheParagraph) {
  EXPECT_EQ(rtf("{\\rtf1\\ansi\\cocoartf2639\n\\f0\\fs24 \\cf0 First line\\\nSecond line\\\r\nThird}"),
            "P First line\nP Second line\nP Third\n");
}

// Lists: a paragraph is an item of the list its "\ls" names, at its "\ilvl", of the kind its list's
// level defines; the label written beside it is not text. Damaged or hostile list tables read as
// far as they make sense.
TEST(RtfReader, ListsAsTheirDefinitionsMakeThem) {
  const std::string tables =
      "{\\*\\listtable{\\list{\\listlevel\\levelnfc23}{\\listlevel\\levelnfc2\\levelstartat4294967300}"
      "\\listid5}{\\list{\\listlevel\\levelnfc255}\\listid6}}"
      "{\\*\\listoverridetable{\\listoverride\\listid5\\ls1}{\\listoverride\\listid6\\ls2}}";
  struct Case {
    std::string body, expect;
  } cases[] = {
      {"\\ls1{\\listtext\\pard\\plain o\\tab}dot\\par\\ilvl1{\\listtext x.\\tab}deep\\par\\pard after\\par",
       "UL dot\nOL deep\nP after\n"},
      // A level without a label; a depth past the ninth is the ninth; a list never defined.
      {"\\ls2{\\listtext -\\tab}bare\\par\\pard\\ls1\\ilvl99 far\\par\\pard\\ls7{\\listtext 3.\\tab}none\\par",
       "UL bare\nP far\nP none\n"},
      // No "\ls" and a label: the label tells the kind; in a table the label stays text.
      {"{\\pntext 1)\\tab}one\\par{\\pntext \\'b7\\tab}dot\\par", "OL one\nUL dot\n"},
      {"\\trowd\\cellx100\\intbl\\ls1{\\listtext 1.\\tab}cell\\cell\\row", "T [1.\tcell]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rtf("{\\rtf1" + tables + c.body + "}"), c.expect) << c.body;
  // Depths, numbers and lists parted where the list changes, as Markdown shows them (LibreOffice
  // shows the same file so).
  EXPECT_EQ(
      write_markdown(read_rtf(word_rtf_lists()).blocks),
      "Intro\n\n1. one\n   1. inner a\n   2. inner b\n2. two\n- dot\n7. seven\n8. eight\n\nundefined\n\nOutro\n\n");
  EXPECT_EQ(write_markdown(read_rtf(wordpad_rtf_lists()).blocks),
            "Intro\n\n1. first\n2. second\n- dot\n- dot two\n\nafter\n\n");
}

// The characters that stand in for a "\u" character are in its group, before the next control word.
TEST(RtfReader, UnicodeStandInsStopAtAControlWordOrGroupEnd) {
  EXPECT_EQ(rtf("{\\rtf1{\\f1\\tab \\u8226 \\tab}First item\\par}"), "P \t•\tFirst item\n");
  EXPECT_EQ(rtf("{\\rtf1{\\u8226}Fine\\par}"), "P •Fine\n");
  EXPECT_EQ(rtf("{\\rtf1\\uc2\\u20320\\'c4\\'e3x{\\uc1\\u8364 \\'80}y}"), "P 你x€y\n");
  // The stand-in may be a minus sign right after the number.
  EXPECT_EQ(rtf("{\\rtf1 a \\u8212- b\\u-3913-c}"),
            "P a \xE2\x80\x94 b\xEF\x82\xB7"
            "c\n");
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

// Control words that stand for a character give it, as Word writes quotes and dashes.
TEST(RtfReader, TypographicControlWordsGiveTheirCharacters) {
  EXPECT_EQ(rtf("{\\rtf1 It\\rquote s \\lquote a\\rquote  \\ldblquote b\\rdblquote  1\\endash 2\\emdash 3\\bullet 4}"),
            "P It\u2019s \u2018a\u2019 \u201Cb\u201D 1\u20132\u20143\u20224\n");
  EXPECT_EQ(rtf("{\\rtf1 a\\enspace b\\emspace c\\qmspace d\\zwj e\\zwnj f\\ltrmark g\\rtlmark h}"),
            "P a\u2002b\u2003c\u2005d\u200De\u200Cf\u200Eg\u200Fh\n");
  // Nothing in a skipped group; a "\\u" character's stand-in ends at the word.
  EXPECT_EQ(rtf("{\\rtf1{\\*\\x \\emdash}x\\u8220\\ldblquote y}"), "P x\u201C\u201Cy\n");
}

// Headers and footers of every page side, font tables and fields' instructions are not body text,
// also when a line break or spaces come between the group's brace and its first word.
TEST(RtfReader, DestinationsAreSkippedWhateverComesBeforeTheirWord) {
  struct Case {
    std::string rtf, expect;
  } cases[] = {
      {"{\\rtf1{\\headerl L}{\\headerr R}{\\headerf F}{\\footerl l}{\\footerr r}{\\footerf f}{\\header h}"
       "{\\footer g}Body\\par}",
       "P Body\n"},
      {"{\\rtf1\n{ \\fonttbl \n {\\f0\\fcharset204 Arial;}\n}\n{\\f0 \\'cf}}", "P \u041F\n"},
      {"{\\rtf1{\\field{\n\\*\\fldinst HYPERLINK \"https://example.org\"}{\\fldrslt{link}}} and "
       "{\\field{\\fldinst{ PAGE }}{\\fldrslt 7}}\\par}",
       "P link and 7\n"},
      {"{\\rtf1{\r\n\\colortbl;\\red0\\green0\\blue0;}{\t\\stylesheet{\\s0 Normal;}}text}", "P text\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rtf(c.rtf), c.expect) << c.rtf;
}

// Index and table-of-contents entries are built into an index elsewhere: their text is not body text.
TEST(RtfReader, IndexAndContentsEntriesAreSkipped) {
  EXPECT_EQ(rtf("{\\rtf1 Apples{\\xe {\\v apple}} grow{\\tc Fruit} on{\\tcn Trees \\tcl2} trees.\\par}"),
            "P Apples grow on trees.\n");
}

// A nested table is read from its cells; the fallback beside it for readers without nested tables
// is not read again.
TEST(RtfReader, NestedTablesWithoutTheirFallback) {
  const std::string nested =
      "{\\rtf1\\ansi\n\\trowd\\cellx5000\n\\pard\\intbl\\itap2 Before\\par\n"
      "\\pard\\intbl\\itap2 A\\nestcell B\\nestcell\n{\\*\\nesttableprops\\trowd\\cellx2000\\cellx4000\\nestrow}\n"
      "{\\nonesttables FALLBACK ONE\\par}\n\\pard\\intbl\\itap2 C\\nestcell D\\nestcell\n"
      "{\\*\\nesttableprops\\trowd\\cellx2000\\cellx4000\\nestrow}\n{\\nonesttables FALLBACK TWO\\par}\n"
      "\\pard\\intbl\\itap1 Outer\\cell\n\\row\n\\pard\\itap0 Outside\\par\n}";
  EXPECT_EQ(rtf(nested), "T [Before\nA | B\nC | D\nOuter]\nP Outside\n");
  // LibreOffice writes the enclosing row's definition after its cells: their text is kept.
  EXPECT_EQ(rtf("{\\rtf1\\pard\\intbl\\itap2 A\\nestcell B\\nestcell{\\*\\nesttableprops\\trowd\\cellx1\\cellx2"
                "\\nestrow}{\\nonesttables\\par}\\pard\\intbl x\\cell\\trowd\\cellx5\\row\\pard after\\par}"),
            "P A | B\nx\nP \nT\nP after\n");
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
      // Numbers end in "." or ")", as CommonMark has them; a number with neither is text.
      {"1. one\n1) two\n", "OL one\nOL two\n"},
      {"1) one\n2) two\n", "OL one\nOL two\n"},
      {"1)two\n3 ) x\n1.5 ) y\n", "P 1)two 3 ) x 1.5 ) y\n"},
      // A nested list may interrupt its item's text only when it starts at 1 (CommonMark).
      {"1) one\n   1) nested\n", "OL one\nOL nested\n"},
      {"1) one\n   2) nested\n", "OL one 2) nested\n"},
      {"#### deep\n####### seven\n#nospace\n", "H3 deep\nP ####### seven #nospace\n"},
      {"- a\n* b\n+ c\n-d\n", "UL a\nUL b\nUL c -d\n"},
      {"\xEF\xBB\xBFp1\r\n\r\n  p2  \r\n", "P p1\nP p2\n"},
      {"text\n| t |\nmore", "P text\nT [t]\nP more\n"},
      {"| a \\| b | c |\n", "T [a | b] [c]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(md(c.md), c.expect) << c.md;
}

// A fenced block is code: each line as typed, no Markdown inside; a line of "=" or "-" under text
// makes a heading; numbers after bullets start a list of their own.
TEST(MarkdownReader, FencesSetextHeadingsAndLists) {
  struct Case {
    std::string md, expect;
  } cases[] = {
      {"Intro\n```sh\n# install the tools\n- not a list\n|a|b|\n  indented *x*\n```\nafter\n",
       "P Intro\nP # install the tools\n- not a list\n|a|b|\n  indented *x*\nP after\n"},
      {"  ~~~~\n  code\n    more\n~~~\n~~~~\ntail", "P code\n  more\n~~~\nP tail\n"},
      {"```\nnever closed\n# still code", "P never closed\n# still code\n"},
      {"``` a`b\nnot a fence\n", "P ``` a`b not a fence\n"},
      {"```\n```\n", ""},
      {"Title\n=====\nSub title\n---\ntext\n", "H1 Title\nH2 Sub title\nP text\n"},
      {"- apple\n- pear\n1. first step\n", "UL apple\nUL pear\nOL first step\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(md(c.md), c.expect) << c.md;
  EXPECT_EQ(write_txt(read_markdown("- apple\n- pear\n1. first step\n2. second\n").blocks),
            "\u2022 apple\r\n\u2022 pear\r\n1. first step\r\n2. second\r\n");
}

TEST(MarkdownReader, Emphasis) {
  struct Case {
    std::string text, expect;
  } cases[] = {
      {"**bold** plain *it*", "**bold** plain _it_"},
      {"\\*not\\* a\\b", "*not* a\\b"},
      // A mark without a partner is the character typed.
      {"*open rest", "*open rest"},
      {"*_x", "*_x"},
      {"a * b * c and 2*3", "a * b * c and 2*3"},
      // An underscore inside a word is a character.
      {"my_script_name.py and https://example.org/a_b_c", "my_script_name.py and https://example.org/a_b_c"},
      {"_a_b_ snake_case **x**", "_a_b_ snake_case **x**"},
      // A code span's text is taken as it stands, its backquotes removed; a lone backquote stays.
      {"`code_here` and `a*b*c*` and ``x ` y`` and un`paired", "code_here and a*b*c* and x ` y and un`paired"},
      {"**bold***italic* ***both***", "**bold**_italic_ ***both***"},
      {"__b__ _i_ `code`", "**b** _i_ code"},
      {"end\\", "end\\"},
      {"\\#\\[\\]\\`\\\\", "#[]`\\"},
      // A link keeps its text and drops its destination; a picture and brackets that are no link stay.
      {"see [the *docs*](https://x.org/a_(b) \"Title\") now", "see the _docs_ now"},
      {"[a](<u v>) [b]( c ) [c](d 'e')", "a b c"},
      {"![alt](p.png) [no link] [x](y [z](w)", "![alt](p.png) [no link] [x](y z"},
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

// CommonMark's containers: a fence or indented code inside a list item is code, not markup; four
// columns of indent outside a paragraph make code; items keep the numbers they were typed with,
// and deeper items are nested under theirs.
TEST(MarkdownReader, CodeInListItemsAndIndentedCodeStayCode) {
  struct Case {
    std::string md, txt;
  } cases[] = {
      {"1. Install:\n\n    ```sh\n    # configure it\n        make\n    ```\n2. Run it\n",
       "1. Install:\r\n# configure it\n    make\r\n2. Run it\r\n"},
      {"Text\n\n    # not a heading\n    - not an item\n\n      deeper\n\nafter\n",
       "Text\r\n# not a heading\n- not an item\n\n  deeper\r\nafter\r\n"},
      {"3. three\n4. four\n", "3. three\r\n4. four\r\n"},
      {"1. one\n   - sub\n   - sub two\n2. two\n    # heading in the item\n",
       "1. one\r\n    \xE2\x97\xA6 sub\r\n    \xE2\x97\xA6 sub two\r\n2. two\r\nheading in the item\r\n"},
      // Lines that go on with an item's text are part of it, indented or lazy.
      {"- a\n  more\nlazy\n- b\n", "\xE2\x80\xA2 a more lazy\r\n\xE2\x80\xA2 b\r\n"},
      {"para\n    continued\n", "para continued\r\n"},
      {"1) one\n   - sub\n2) two\n", "1. one\r\n    \xE2\x97\xA6 sub\r\n2. two\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_txt(read_markdown(c.md).blocks), c.txt) << c.md;
}
