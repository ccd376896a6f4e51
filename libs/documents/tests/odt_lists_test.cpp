// ODT list numbers as LibreOffice counts them, with list styles and directions from either part.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "odt_fixture.hpp"
#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/documents/read.hpp"
#include "pellucora/documents/write.hpp"

using namespace pellucora_documents;

namespace {

// A package whose styles.xml holds `common` styles and whose content.xml holds `automatic` styles and the text.
Document read(std::string_view common, std::string_view automatic, std::string_view text) {
  const std::string styles =
      "<office:document-styles><office:styles>" + std::string(common) + "</office:styles></office:document-styles>";
  const std::string content = "<office:document-content><office:automatic-styles>" + std::string(automatic) +
                              "</office:automatic-styles><office:body><office:text>" + std::string(text) +
                              "</office:text></office:body></office:document-content>";
  const pellucora_containers::ZipPart parts[] = {
      {"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", content}, {"styles.xml", styles}};
  auto doc = read_odt(pellucora_containers::write_zip_package(parts, true).value());
  EXPECT_TRUE(doc.has_value()) << doc.error();
  return doc ? *doc : Document{};
}

std::string item(std::string_view text, std::string_view attributes = {}) {
  return "<text:list-item" + std::string(attributes) + "><text:p>" + std::string(text) + "</text:p></text:list-item>";
}

}  // namespace

// Numbers as LibreOffice's text export gives them (pandoc's orderedList* and listContinueNumbering
// files are made so), with no dot where the level writes none: list styles of styles.xml as well as automatic ones,
// their formats and starts, a list that continues the numbering, an item's own start value, headers without a marker,
// and deeper levels counted on their own.
TEST(OdtLists, NumbersAsLibreOfficeCountsThem) {
  const std::string common =
      "<text:list-style style:name=\"Numbering_20_1\"><text:list-level-style-number text:level=\"1\" "
      "style:num-format=\"I\"/><text:list-level-style-number text:level=\"2\" style:num-format=\"a\"/>"
      "</text:list-style>";
  const std::string automatic =
      "<text:list-style style:name=\"L1\"><text:list-level-style-number text:level=\"1\" style:num-format=\"1\" "
      "text:start-value=\"4\"/></text:list-style>";
  const std::string text =
      "<text:list text:style-name=\"Numbering_20_1\"><text:list-header><text:p>head</text:p></text:list-header>" +
      item("a") + "<text:list-item><text:p>b</text:p><text:p>more of b</text:p><text:list>" + item("b1") + item("b2") +
      "</text:list></text:list-item>" + item("c") + "</text:list><text:p>between</text:p>" +
      "<text:list text:continue-numbering=\"true\" text:style-name=\"Numbering_20_1\">" + item("d") +
      "</text:list><text:list text:style-name=\"L1\">" + item("e") + item("f", " text:start-value=\"9\"") + item("g") +
      "</text:list><text:list text:style-name=\"Numbering_20_1\">" + item("again") + "</text:list>";
  EXPECT_EQ(write_txt(read(common, automatic, text).blocks),
            "head\r\nI a\r\nII b\r\nmore of b\r\n    a b1\r\n    b b2\r\nIII c\r\nbetween\r\nIV d\r\n4 e\r\n"
            "9 f\r\n10 g\r\nI again\r\n");
  // An item's start past 32767 is left out, as LibreOffice leaves it out.
  EXPECT_EQ(write_txt(read(common, automatic,
                           "<text:list text:style-name=\"L1\">" + item("far", " text:start-value=\"327601520\"") +
                               item("next") + item("past", " text:start-value=\"32768\"") +
                               item("top", " text:start-value=\"32767\"") + "</text:list>")
                          .blocks),
            "4 far\r\n5 next\r\n6 past\r\n32767 top\r\n");
}

// A paragraph's direction comes from the nearest writing mode in its style's chain, which may run
// through the common styles of styles.xml, or from the default paragraph style.
TEST(OdtLists, DirectionComesThroughTheStyleChain) {
  const std::string common =
      "<style:style style:name=\"Arabic\" style:family=\"paragraph\"><style:paragraph-properties "
      "style:writing-mode=\"rl-tb\"/></style:style>"
      "<style:style style:name=\"Body\" style:family=\"paragraph\" style:parent-style-name=\"Arabic\"/>";
  const std::string automatic =
      "<style:style style:name=\"P1\" style:family=\"paragraph\" style:parent-style-name=\"Body\"/>"
      "<style:style style:name=\"P2\" style:family=\"paragraph\" style:parent-style-name=\"Body\">"
      "<style:paragraph-properties style:writing-mode=\"lr-tb\"/></style:style>";
  const std::string word = "<text:p text:style-name=\"{}\">Wikipedia \xD9\x87\xD9\x8A</text:p>";
  std::string text;
  for (const char* style : {"P1", "P2", "Arabic", "none"}) text += fmt::format(fmt::runtime(word), style);
  std::vector<TextDirection> found;
  for (const auto& b : read(common, automatic, text).blocks) found.push_back(b.direction);
  using enum TextDirection;
  EXPECT_EQ(found, (std::vector{RightToLeft, LeftToRight, RightToLeft, Auto}));
  const std::string defaults =
      "<style:default-style style:family=\"paragraph\"><style:paragraph-properties style:writing-mode=\"rl-tb\"/>"
      "</style:default-style>";
  found.clear();
  for (const auto& b : read(defaults, "", fmt::format(fmt::runtime(word), "none")).blocks) found.push_back(b.direction);
  EXPECT_EQ(found, (std::vector{RightToLeft}));
}

// A list style with consecutive numbering counts its items at every level with one count, each
// number in its level's format and with the outer levels the label shows; a list after it starts
// again. A second list inside one item starts its numbers again, unless it continues them; a
// list that goes on in a later item goes on counting, and one that says it continues the numbering
// after a list of another style starts again. All as LibreOffice's text export shows them.
TEST(OdtLists, ConsecutiveNumberingAndSecondInnerListsAsLibreOfficeCountsThem) {
  auto doc = read_odt(pellucora_documents::testing::odt_counting_lists());
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(write_txt(doc->blocks),
            "1. one\r\n    b. two\r\n        1.b.iii. three\r\n4. four\r\n5. five\r\n    f. six\r\nbetween\r\n"
            "1. again\r\n1. a\r\n    a. x\r\n    b. y\r\npara\r\n    a. z\r\n2. b\r\n    a. w\r\n    a. v\r\n3. c\r\n"
            "    a. n1\r\n    b. n2\r\n    a. m1\r\n    b. m2\r\ngap\r\n    c. m3\r\n1. other\r\n1. goes on\r\n");
}
