// Nested list items at their depth in every writer, counted per depth.
#include <gtest/gtest.h>

#include <algorithm>

#include "pdf_layout.hpp"
#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/documents/write.hpp"

using namespace pellucora_documents;

namespace {

DocBlock item(bool ordered, std::uint8_t level, std::string text, NumberFormat format = NumberFormat::Decimal) {
  DocBlock b = DocBlock::list_item(ordered, {TextRun{std::move(text)}});
  b.list_level = level;
  b.number_format = format;
  return b;
}

// "1. outer one / a. inner a / b. inner b / 2. outer two", then bullets two deep.
std::vector<DocBlock> nested() {
  return {item(true, 0, "outer one"),
          item(true, 1, "inner a", NumberFormat::LowerLetter),
          item(true, 1, "inner b", NumberFormat::LowerLetter),
          item(true, 0, "outer two"),
          item(false, 0, "dot"),
          item(false, 1, "circle")};
}

std::string part(const std::string& package, const std::string& name) {
  auto zip = pellucora_containers::ZipParts::open(package);
  EXPECT_TRUE(zip.has_value());
  auto text = zip ? zip->read_text(name) : std::expected<std::string, std::string>{};
  return text ? *text : std::string();
}

}  // namespace

// Items the source does not number count per depth: the outer list goes on after the inner one.
TEST(ListLevels, TextCountsEachDepthOnItsOwn) {
  EXPECT_EQ(write_txt(nested()),
            "1. outer one\r\n    a. inner a\r\n    b. inner b\r\n2. outer two\r\n\xE2\x80\xA2 dot\r\n"
            "    \xE2\x97\xA6 circle\r\n");
}

// The writers whose lists nest put the deeper list inside the item before it.
TEST(ListLevels, HtmlAndOdtNestTheDeeperListInItsItem) {
  EXPECT_EQ(html_blocks(nested()),
            "<ol>\n<li>outer one<ol type=\"a\">\n<li>inner a</li>\n<li>inner b</li>\n</ol></li>\n<li>outer two</li>\n"
            "</ol>\n<ul>\n<li>dot<ul>\n<li>circle</li>\n</ul></li>\n</ul>\n");
  const std::string content = part(write_odt(nested()).value(), "content.xml");
  EXPECT_NE(content.find("<text:list-item><text:p>outer one</text:p><text:list text:style-name=\"PL2\">"
                         "<text:list-item><text:p>inner a</text:p></text:list-item><text:list-item><text:p>inner b"
                         "</text:p></text:list-item></text:list></text:list-item><text:list-item><text:p>outer two"),
            std::string::npos)
      << content;
  // Nested bullets are told from their parents.
  EXPECT_NE(content.find("text:level=\"2\" text:bullet-char=\"\xE2\x97\xA6\""), std::string::npos);
}

// The writers that draw their own labels indent each depth a step further.
TEST(ListLevels, DocxRtfAndPdfIndentEachDepth) {
  const std::string document = part(write_docx(nested()).value(), "word/document.xml");
  EXPECT_NE(document.find("w:left=\"1440\" w:hanging=\"360\"/></w:pPr><w:r><w:t xml:space=\"preserve\">a."),
            std::string::npos)
      << document;
  EXPECT_NE(write_rtf(nested()).find("\\li720\\fi-240\\sa60 b.\\tab "), std::string::npos);

  const pdf::TextWidth half = [](std::u32string_view text, double size, bool, bool) {
    return static_cast<double>(text.size()) * size * 0.5;
  };
  const auto pages = pdf::lay_out(nested(), half);
  ASSERT_EQ(pages.size(), 1u);
  struct Case {
    std::string text;
    double x;
  };
  // Each item's marker and first word, the first of each text.
  const Case cases[] = {{"1.", 60}, {"outer", 76}, {"a.", 80},           {"inner", 96},
                        {"2.", 60}, {"dot", 76},   {"\xE2\x97\xA6", 80}, {"circle", 96}};
  for (const auto& c : cases) {
    auto it = std::find_if(pages[0].items.begin(), pages[0].items.end(),
                           [&](const pdf::TextItem& i) { return i.text.starts_with(c.text); });
    ASSERT_NE(it, pages[0].items.end()) << c.text;
    EXPECT_DOUBLE_EQ(it->x, c.x) << c.text;
  }
}

// A label the source writes its own way is what every writer that draws labels shows.
TEST(ListLevels, LabelsAsTheSourceWritesThem) {
  DocBlock b = item(true, 1, "inner");
  b.number = 2;
  b.label = "(1.2)";
  EXPECT_EQ(write_txt({b}), "    (1.2) inner\r\n");
  EXPECT_NE(write_rtf({b}).find("(1.2)\\tab "), std::string::npos);
  EXPECT_NE(part(write_docx({b}).value(), "word/document.xml").find(">(1.2)</w:t>"), std::string::npos);
  const std::string content = part(write_odt({b}).value(), "content.xml");
  EXPECT_NE(content.find("style:num-prefix=\"(1.\" style:num-suffix=\")\""), std::string::npos) << content;
}
