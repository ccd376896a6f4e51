/*
 * Checks the text scan of office packages at three levels. office_text_parts picks which ZIP entry
 * names hold text for a format. scan_text_part judges one part's XML as sound or damaged, records
 * whether it holds text, and collects character samples into a TextScan. scan_office_package and
 * scan_office_bytes run that scan over the chosen parts of a whole file or buffer and name the
 * first damaged part.
 */
#include "pellucora/office/text_scan.hpp"

#include <gtest/gtest.h>

#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/testing/support.hpp"

namespace pellucora_office {
namespace {

namespace fs = std::filesystem;
using pellucora_testing::TempDir;

TEST(OfficeTextParts, SelectsTheTextPartsOfEachFormat) {
  const std::vector<std::string> names{
      "word/document.xml",   "word/header1.xml",  "word/styles.xml",         "Word/document.xml",
      "word/sub/footer.xml", "word/endnotes.xml", "ppt/slides/slide12.xml",  "ppt/slides/_rels/slide1.xml.rels",
      "ppt/slides/slide1.xml", "xl/worksheets/sheet3.xml", "xl/worksheets/sub/sheet1.xml", "xl/sharedStrings.xml",
      "xl/worksheets/sheet1.XML"};
  // Names match case-sensitively: "Word/" and ".XML" are excluded, as are entries in subfolders,
  // styles, relationship files, and footer.xml under word/sub. Results keep the input order, which
  // is why slide12 precedes slide1.
  EXPECT_EQ(office_text_parts(names, "docx"),
            (std::vector<std::string>{"word/document.xml", "word/header1.xml", "word/endnotes.xml"}));
  EXPECT_EQ(office_text_parts(names, "pptx"),
            (std::vector<std::string>{"ppt/slides/slide12.xml", "ppt/slides/slide1.xml"}));
  EXPECT_EQ(office_text_parts(names, "xlsx"),
            (std::vector<std::string>{"xl/worksheets/sheet3.xml", "xl/sharedStrings.xml"}));
  // An unknown format selects nothing.
  EXPECT_TRUE(office_text_parts(names, "odt").empty());
}

TEST(ScanTextPart, JudgesPartsAndFindsSamplesInScriptOrder) {
  struct Case {
    std::string xml;
    // Marks the bytes as cut off at a size cap, so an unclosed element at the end is not counted
    // as damage.
    bool oversized;
    bool sound;
    bool has_text;
  } cases[] = {
      {"<w:document><w:body><w:t>Hello</w:t></w:body></w:document>", false, true, true},
      {"<w:document><w:body><w:t>Hel", false, false, true},  // cut short
      {"", false, false, false},                             // zero bytes
      {"just text", false, false, false},                    // no element
      {"<a><b></a>", false, false, false},                   // mismatched end tag
      {"<a><b>", true, true, false},                         // cut at the cap: never damaged
      {"<a><w:t>  \n\t</w:t><x>visible</x></a>", false, true, false},  // only text in t or v counts
      {"<a><c:v>42</c:v></a>", false, true, true},
      {"<a><w:t>&#x4E2D;</w:t></a>", false, true, true},     // a character reference is scanned
  };
  for (const auto& c : cases) {
    TextScan scan;
    // With the third argument false, the return value is the soundness verdict; the call at the
    // end of this test sets it to true.
    EXPECT_EQ(scan_text_part(c.xml, c.oversized, false, scan), c.sound) << c.xml;
    EXPECT_EQ(scan.has_text, c.has_text) << c.xml;
  }
  TextScan scan;
  EXPECT_TRUE(scan_text_part("<r><t>\xED\x95\x9C</t><t>\xE3\x81\x8B</t><t>\xE4\xB8\xAD \xE6\x96\x87</t></r>", false,
                             false, scan));
  // The samples come out in another order than the runs. The second character of the last run,
  // after the space, does not appear.
  EXPECT_EQ(scan.samples(), "\xE4\xB8\xAD\xE3\x81\x8B\xED\x95\x9C");  // 中か한
  TextScan latin;
  // Plain ASCII text counts as text but contributes no sample.
  scan_text_characters("Latin only", latin);
  EXPECT_TRUE(latin.has_text);
  EXPECT_EQ(latin.samples(), "");
  TextScan failed;
  // With the third argument true, even a well-formed empty element is reported unsound.
  EXPECT_FALSE(scan_text_part("<a/>", false, true, failed));
}

std::string zip_of(std::initializer_list<pellucora_containers::ZipPart> parts) {
  auto z = pellucora_containers::write_zip_package(std::vector<pellucora_containers::ZipPart>(parts), false);
  return z ? *z : std::string();
}

TEST(ScanOfficePackage, NamesTheFirstDamagedPartAndSkipsUtf16Parts) {
  TempDir dir;
  const fs::path docx = dir / "a.docx";
  // The broken styles part is not a text part, so it is never judged. The UTF-16 header is passed
  // over instead of being reported. The cut-short footer is the part named as damaged.
  pellucora_testing::write_file(
      docx, zip_of({{"word/styles.xml", "<broken"},
                    {"word/document.xml", "<w:document><w:t>ok \xE4\xB8\xAD</w:t></w:document>"},
                    {"word/header1.xml", std::string_view("\xFF\xFE<\0a\0", 6)},
                    {"word/footer1.xml", "<w:ftr><w:t>cut"},
                    {"word/footnotes.xml", ""}}));
  const auto scan = scan_office_package(docx, "docx");
  EXPECT_EQ(scan.damaged, "word/footer1.xml");
  EXPECT_TRUE(scan.has_text);
  EXPECT_EQ(scan.samples(), "\xE4\xB8\xAD");
  // The same package in memory scans the same.
  const auto in_memory = scan_office_bytes(pellucora_testing::read_file(docx), "docx");
  EXPECT_EQ(in_memory.damaged, scan.damaged);
  EXPECT_EQ(in_memory.samples(), scan.samples());
  // Bytes that are not a ZIP give an empty result with no text.
  EXPECT_FALSE(scan_office_bytes("not a zip", "docx").has_text);

  pellucora_testing::write_file(dir / "b.docx", "not a zip");
  const auto none = scan_office_package(dir / "b.docx", "docx");
  // A file that is not a ZIP, or one that is missing, yields no damaged part: being unable to open
  // the package is not reported as damage.
  EXPECT_FALSE(none.damaged);
  EXPECT_FALSE(none.has_text);
  EXPECT_FALSE(scan_office_package(dir / "missing.docx", "docx").damaged);
}

// An entity declared in a DOCTYPE is never expanded: the scan sees no text from it.
TEST(ScanTextPart, NeverExpandsDeclaredEntities) {
  TextScan scan;
  const std::string xml =
      "<!DOCTYPE a [<!ENTITY big \"\xE4\xB8\xAD\xE4\xB8\xAD\">]><a><w:t>&big;</w:t></a>";
  // The part still counts as sound. The reference to the declared entity simply adds no text and
  // no samples.
  EXPECT_TRUE(scan_text_part(xml, false, false, scan));
  EXPECT_FALSE(scan.has_text);
  EXPECT_EQ(scan.samples(), "");
}

}  // namespace
}  // namespace pellucora_office
