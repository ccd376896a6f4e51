#include <gtest/gtest.h>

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
