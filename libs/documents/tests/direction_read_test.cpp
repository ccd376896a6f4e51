#include <gtest/gtest.h>

#include "docx_fixture.hpp"
#include "odt_fixture.hpp"
#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/documents/read.hpp"

using namespace pellucora_documents;

namespace {

std::string package(std::string_view part, std::string_view xml) {
  const pellucora_containers::ZipPart parts[] = {{part, xml}};
  return pellucora_containers::write_zip_package(parts, false).value();
}

std::vector<TextDirection> directions(const std::expected<Document, std::string>& doc) {
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error());
  std::vector<TextDirection> out;
  if (doc) {
    for (const DocBlock& b : doc->blocks) out.push_back(b.direction);
  }
  return out;
}

constexpr auto kAuto = TextDirection::Auto;
constexpr auto kRtl = TextDirection::RightToLeft;
constexpr auto kLtr = TextDirection::LeftToRight;

}  // namespace

// A paragraph that starts with a Latin word in a right-to-left document keeps the direction its
// file gives it; where the file says nothing the text decides later.
TEST(DirectionRead, EachReaderGivesTheParagraphsDirection) {
  const std::string word = "Wikipedia \xD9\x87\xD9\x8A";
  const std::string docx =
      "<?xml version=\"1.0\"?><w:document xmlns:w=\"urn:w\"><w:body>"
      "<w:p><w:pPr><w:bidi/></w:pPr><w:r><w:t>" +
      word +
      "</w:t></w:r></w:p>"
      "<w:p><w:r><w:t>" +
      word +
      "</w:t></w:r></w:p>"
      "<w:p><w:pPr><w:bidi w:val=\"0\"/></w:pPr><w:r><w:t>" +
      word +
      "</w:t></w:r></w:p>"
      "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/><w:bidi/></w:pPr><w:r><w:t>" +
      word +
      "</w:t></w:r></w:p>"
      "</w:body></w:document>";
  EXPECT_EQ(directions(read_docx(package("word/document.xml", docx))),
            (std::vector<TextDirection>{kRtl, kAuto, kLtr, kRtl}));

  const std::string odt =
      "<office:document-content><office:automatic-styles>"
      "<style:style style:name=\"P1\" style:family=\"paragraph\">"
      "<style:paragraph-properties style:writing-mode=\"rl-tb\"/></style:style>"
      "<style:style style:name=\"P2\" style:family=\"paragraph\">"
      "<style:paragraph-properties style:writing-mode=\"lr-tb\"/></style:style>"
      "</office:automatic-styles><office:body><office:text>"
      "<text:p text:style-name=\"P1\">" +
      word +
      "</text:p>"
      "<text:p>" +
      word +
      "</text:p>"
      "<text:p text:style-name=\"P2\">" +
      word +
      "</text:p>"
      "<text:h text:style-name=\"P1\" text:outline-level=\"1\">" +
      word +
      "</text:h>"
      "</office:text></office:body></office:document-content>";
  EXPECT_EQ(directions(read_odt(package("content.xml", odt))), (std::vector<TextDirection>{kRtl, kAuto, kLtr, kRtl}));

  // RTF paragraph properties last until "\pard".
  const std::string rtf =
      "{\\rtf1\\ansi\\deff0 \\rtlpar Wikipedia \\u1607?\\par "
      "Wikipedia \\u1607?\\par"
      "\\pard Wikipedia \\u1607?\\par"
      "\\pard\\ltrpar Wikipedia\\par}";
  EXPECT_EQ(directions(read_rtf(rtf)), (std::vector<TextDirection>{kRtl, kRtl, kAuto, kLtr}));
}

namespace {

// The direction each run of a table's first cell carries.
std::vector<TextDirection> cell_directions(const std::expected<Document, std::string>& doc) {
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error());
  std::vector<TextDirection> out;
  if (!doc || doc->blocks.empty() || doc->blocks.front().rows.empty() || doc->blocks.front().rows[0].empty()) {
    ADD_FAILURE() << "no table cell";
    return out;
  }
  for (const TextRun& run : doc->blocks.front().rows[0][0]) out.push_back(run.direction);
  return out;
}

}  // namespace

// A table cell's paragraphs keep the direction their file gives them, each its own: the paragraph's
// own w:bidi, its style's, an ODT cell paragraph's style and RTF's \rtlpar. The line feed between
// two paragraphs goes with the second.
TEST(DirectionRead, CellParagraphsKeepTheirDirection) {
  using pellucora_documents::testing::odt_package;
  using pellucora_documents::testing::word_package;
  const auto word_cell = [](const std::string& paragraphs) {
    return "<w:tbl><w:tr><w:tc>" + paragraphs + "</w:tc></w:tr></w:tbl>";
  };
  const std::string rtl_style =
      "<w:style w:type=\"paragraph\" w:styleId=\"Arabic\"><w:name w:val=\"Arabic\"/><w:pPr><w:bidi/></w:pPr>"
      "</w:style>";
  const auto odt_cell = [](const std::string& paragraphs) {
    return odt_package("",
                       "<style:style style:name=\"P1\" style:family=\"paragraph\"><style:paragraph-properties "
                       "style:writing-mode=\"rl-tb\"/></style:style>",
                       "<table:table><table:table-row><table:table-cell>" + paragraphs +
                           "</table:table-cell></table:table-row></table:table>");
  };
  struct Case {
    const char* name;
    std::expected<Document, std::string> doc;
    std::vector<TextDirection> runs;
  };
  Case cases[] = {
      {"docx own",
       read_docx(word_package(word_cell("<w:p><w:pPr><w:bidi/></w:pPr><w:r><w:t>a</w:t></w:r></w:p>"))),
       {kRtl}},
      {"docx style",
       read_docx(word_package(word_cell("<w:p><w:pPr><w:pStyle w:val=\"Arabic\"/></w:pPr><w:r><w:t>a</w:t></w:r>"
                                        "</w:p><w:p><w:r><w:t>b</w:t></w:r></w:p>"),
                              rtl_style)),
       {kRtl, kAuto, kAuto}},
      {"docx explicit ltr after rtl",
       read_docx(word_package(word_cell("<w:p><w:pPr><w:bidi/></w:pPr><w:r><w:t>a</w:t></w:r></w:p>"
                                        "<w:p><w:pPr><w:bidi w:val=\"0\"/></w:pPr><w:r><w:t>b</w:t></w:r></w:p>"))),
       {kRtl, kLtr, kLtr}},
      {"odt style",
       read_odt(odt_cell("<text:p text:style-name=\"P1\">a</text:p><text:p>b</text:p>")),
       {kRtl, kAuto, kAuto}},
      {"rtf", read_rtf("{\\rtf1\\ansi\\trowd\\cellx1000\\pard\\intbl\\rtlpar a\\cell\\row}"), {kRtl}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cell_directions(c.doc), c.runs);
  }
}

// An ODT paragraph whose style says "page", or that says nothing, takes the direction of its page's
// layout, as LibreOffice lays it out; a table written in a direction of its own takes that place
// for its cells. A paragraph whose style names another master page starts a page of that one.
TEST(DirectionRead, OdtParagraphsTakeTheirPagesDirection) {
  using pellucora_documents::testing::odt_package;
  using pellucora_documents::testing::odt_page_styles;
  const std::string page_default =
      "<style:default-style style:family=\"paragraph\"><style:paragraph-properties style:writing-mode=\"page\"/>"
      "</style:default-style>";
  const std::string automatic =
      "<style:style style:name=\"P1\" style:family=\"paragraph\"><style:paragraph-properties "
      "style:writing-mode=\"page\"/></style:style>"
      "<style:style style:name=\"P2\" style:family=\"paragraph\"><style:paragraph-properties "
      "style:writing-mode=\"lr-tb\"/></style:style>"
      "<style:style style:name=\"T1\" style:family=\"table\"><style:table-properties "
      "style:writing-mode=\"rl-tb\"/></style:style>";
  const std::string body =
      "<text:p text:style-name=\"P1\">a</text:p><text:p>b</text:p><text:p text:style-name=\"P2\">c</text:p>";
  struct Case {
    const char* name;
    std::string styles, body;
    std::vector<TextDirection> blocks;
  };
  const Case cases[] = {
      {"rtl page", odt_page_styles(page_default, "rl-tb"), body, {kRtl, kRtl, kLtr}},
      {"ltr page", odt_page_styles(page_default, "lr-tb"), body, {kLtr, kLtr, kLtr}},
      {"rtl page, no default style", odt_page_styles("", "rl-tb"), body, {kRtl, kRtl, kLtr}},
      {"page says nothing", odt_page_styles(page_default, ""), body, {kAuto, kAuto, kLtr}},
      {"no styles part's page", "", body, {kAuto, kAuto, kLtr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(directions(read_odt(odt_package(c.styles, automatic, c.body))), c.blocks);
  }

  // Another master page, right to left, from the paragraph whose style names it on.
  const std::string two_pages =
      "<office:styles>" + page_default +
      "</office:styles><office:automatic-styles><style:page-layout style:name=\"pm1\"><style:page-layout-properties "
      "style:writing-mode=\"lr-tb\"/></style:page-layout><style:page-layout style:name=\"pm2\">"
      "<style:page-layout-properties style:writing-mode=\"rl-tb\"/></style:page-layout></office:automatic-styles>"
      "<office:master-styles><style:master-page style:name=\"Standard\" style:page-layout-name=\"pm1\"/>"
      "<style:master-page style:name=\"Arabic\" style:page-layout-name=\"pm2\"/></office:master-styles>";
  const std::string starts_arabic =
      automatic + "<style:style style:name=\"P3\" style:family=\"paragraph\" style:master-page-name=\"Arabic\"/>";
  EXPECT_EQ(
      directions(read_odt(odt_package(
          two_pages, starts_arabic, "<text:p>a</text:p><text:p text:style-name=\"P3\">b</text:p><text:p>c</text:p>"))),
      (std::vector<TextDirection>{kLtr, kRtl, kRtl}));

  // A cell of a right-to-left table on a left-to-right page.
  const auto doc = read_odt(odt_package(odt_page_styles(page_default, "lr-tb"), automatic,
                                        "<table:table table:style-name=\"T1\"><table:table-row><table:table-cell>"
                                        "<text:p>a</text:p></table:table-cell></table:table-row></table:table>"));
  EXPECT_EQ(cell_directions(doc), (std::vector<TextDirection>{kRtl}));
}

// A table that gives no direction of its own stands in its page's: LibreOffice saves a table on a
// right-to-left page with `rl-tb` only on the page layout, and lays it out with its first column
// on the right. RTF marks the rows of such a table `\rtlrow` (LibreOffice every row, the first
// telling); Word's `\taprtl` says the same of the table.
TEST(DirectionRead, TablesTakeTheirPagesAndRowsDirection) {
  using pellucora_documents::testing::odt_package;
  using pellucora_documents::testing::odt_page_styles;
  const std::string automatic =
      "<style:style style:name=\"T1\" style:family=\"table\"><style:table-properties "
      "style:writing-mode=\"lr-tb\"/></style:style>"
      "<style:style style:name=\"T2\" style:family=\"table\"><style:table-properties "
      "style:writing-mode=\"page\"/></style:style>";
  const auto table = [](const char* style) {
    return std::string("<table:table") + (*style ? std::string(" table:style-name=\"") + style + "\"" : "") +
           "><table:table-row><table:table-cell><text:p>a</text:p></table:table-cell><table:table-cell><text:p>b"
           "</text:p></table:table-cell></table:table-row></table:table>";
  };
  const auto table_direction = [](const std::expected<Document, std::string>& doc) {
    EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error());
    if (!doc) return kAuto;
    for (const DocBlock& b : doc->blocks) {
      if (b.kind == BlockKind::Table) return b.direction;
    }
    ADD_FAILURE() << "no table";
    return kAuto;
  };
  struct Case {
    const char* name;
    std::expected<Document, std::string> doc;
    TextDirection table;
  };
  Case cases[] = {
      {"odt, rtl page", read_odt(odt_package(odt_page_styles("", "rl-tb"), automatic, table(""))), kRtl},
      {"odt, rtl page, table says page", read_odt(odt_package(odt_page_styles("", "rl-tb"), automatic, table("T2"))),
       kRtl},
      {"odt, rtl page, ltr table", read_odt(odt_package(odt_page_styles("", "rl-tb"), automatic, table("T1"))), kAuto},
      {"odt, ltr page", read_odt(odt_package(odt_page_styles("", "lr-tb"), automatic, table(""))), kAuto},
      {"odt, page says nothing", read_odt(odt_package(odt_page_styles("", ""), automatic, table(""))), kAuto},
      {"rtf rtlrow",
       read_rtf("{\\rtf1\\ansi\\trowd\\rtlrow\\cellx1000\\cellx2000\\pard\\intbl a\\cell b\\cell\\row"
                "\\trowd\\rtlrow\\cellx1000\\cellx2000\\pard\\intbl c\\cell d\\cell\\row\\pard after\\par}"),
       kRtl},
      {"rtf taprtl", read_rtf("{\\rtf1\\ansi\\trowd\\taprtl\\cellx1000\\pard\\intbl a\\cell\\row}"), kRtl},
      {"rtf ltrrow", read_rtf("{\\rtf1\\ansi\\trowd\\ltrrow\\cellx1000\\pard\\intbl a\\cell\\row}"), kAuto},
      {"rtf rows say nothing", read_rtf("{\\rtf1\\ansi\\trowd\\cellx1000\\pard\\intbl a\\cell\\row}"), kAuto},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table_direction(c.doc), c.table);
  }
  // A table after a right-to-left one starts left to right again.
  const Document two = read_rtf(
      "{\\rtf1\\ansi\\trowd\\rtlrow\\cellx1000\\pard\\intbl a\\cell\\row\\pard between\\par"
      "\\trowd\\cellx1000\\pard\\intbl b\\cell\\row\\pard\\par}");
  std::vector<TextDirection> tables;
  for (const DocBlock& b : two.blocks) {
    if (b.kind == BlockKind::Table) tables.push_back(b.direction);
  }
  EXPECT_EQ(tables, (std::vector<TextDirection>{kRtl, kAuto}));
}

// Each paragraph of an RTF cell keeps its own direction: an Arabic sentence followed by a Latin
// paragraph reads right to left, then left to right; the line feed goes with the second.
TEST(DirectionRead, RtfCellParagraphsKeepTheirOwnDirection) {
  EXPECT_EQ(cell_directions(read_rtf("{\\rtf1\\ansi\\trowd\\cellx5000\\pard\\intbl\\rtlpar \\u1607?\\u1610?\\par"
                                     "\\pard\\intbl\\ltrpar Latin\\cell\\row}")),
            (std::vector<TextDirection>{kRtl, kLtr}));
  EXPECT_EQ(cell_directions(read_rtf("{\\rtf1\\ansi\\trowd\\cellx5000\\pard\\intbl\\ltrpar one\\par"
                                     "\\pard\\intbl\\rtlpar two\\par\\pard\\intbl three\\cell\\row}")),
            (std::vector<TextDirection>{kLtr, kRtl, kAuto}));
  const Document doc =
      read_rtf("{\\rtf1\\ansi\\trowd\\cellx5000\\pard\\intbl\\rtlpar one\\par\\pard\\intbl\\ltrpar two\\cell\\row}");
  EXPECT_EQ(runs_text(doc.blocks.at(0).rows.at(0).at(0)), "one\ntwo");
}
