#include <gtest/gtest.h>

#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/documents/read.hpp"

using namespace pellucora_documents;

namespace {

std::string package(std::vector<std::pair<std::string, std::string>> files) {
  std::vector<pellucora_containers::ZipPart> parts;
  for (const auto& [name, xml] : files) parts.push_back({name, xml});
  return pellucora_containers::write_zip_package(parts, false).value();
}

// Each run's text and language, "text=language", over every paragraph and table cell.
std::vector<std::string> languages(const std::expected<Document, std::string>& doc) {
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error());
  std::vector<std::string> out;
  const auto add = [&](const Runs& runs) {
    for (const TextRun& r : runs) {
      if (r.text != "\n") out.push_back(r.text + "=" + r.language);
    }
  };
  if (doc) {
    for (const DocBlock& b : doc->blocks) {
      add(b.runs);
      for (const TableRow& row : b.rows) {
        for (const Runs& cell : row) add(cell);
      }
    }
  }
  return out;
}

// "Traditional" in Traditional Chinese.
const std::string kHant = "\xE7\xB9\x81\xE9\xAB\x94";

}  // namespace

// The language a file gives its East Asian text reaches each run: from the run itself, its styles
// or the document's defaults; a Western language alone is no East Asian language.
TEST(LanguageRead, EachReaderGivesTheRunsEastAsianLanguage) {
  // DOCX: w:eastAsia before w:val, a run's own before its character style's, its paragraph style's
  // (or the default paragraph style's) and the document defaults.
  const std::string styles =
      "<w:styles xmlns:w=\"urn:w\"><w:docDefaults><w:rPrDefault><w:rPr><w:lang w:val=\"en-US\" "
      "w:eastAsia=\"zh-CN\"/></w:rPr></w:rPrDefault></w:docDefaults>"
      "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Hk\"><w:name w:val=\"Hk\"/><w:rPr><w:lang "
      "w:eastAsia=\"zh-HK\"/></w:rPr></w:style>"
      "<w:style w:type=\"character\" w:styleId=\"Jp\"><w:name w:val=\"Jp\"/><w:rPr><w:lang "
      "w:eastAsia=\"ja-JP\"/></w:rPr></w:style></w:styles>";
  const std::string document =
      "<w:document xmlns:w=\"urn:w\"><w:body><w:p>"
      "<w:r><w:rPr><w:lang w:val=\"en-GB\" w:eastAsia=\"zh-TW\"/></w:rPr><w:t>a" +
      kHant +
      "</w:t></w:r>"
      "<w:r><w:rPr><w:lang w:val=\"ko-KR\" w:eastAsia=\"en-US\"/></w:rPr><w:t>b</w:t></w:r>"
      "<w:r><w:rPr><w:rStyle w:val=\"Jp\"/></w:rPr><w:t>c</w:t></w:r>"
      "<w:r><w:t>d</w:t></w:r></w:p>"
      "<w:p><w:pPr><w:pStyle w:val=\"Hk\"/></w:pPr><w:r><w:t>e</w:t></w:r></w:p>"
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:rPr><w:lang w:eastAsia=\"zh-TW\"/></w:rPr><w:t>f</w:t></w:r></w:p></w:tc>"
      "</w:tr></w:tbl></w:body></w:document>";
  EXPECT_EQ(languages(read_docx(package({{"word/document.xml", document}, {"word/styles.xml", styles}}))),
            (std::vector<std::string>{"a" + kHant + "=zh-TW", "b=ko-KR", "c=ja-JP", "d=zh-CN", "e=zh-HK", "f=zh-TW"}));
  // Without styles, an English run has no East Asian language.
  EXPECT_EQ(
      languages(read_docx(package({{"word/document.xml",
                                    "<w:document xmlns:w=\"urn:w\"><w:body><w:p><w:r><w:rPr><w:lang "
                                    "w:val=\"en-US\"/></w:rPr><w:t>x</w:t></w:r></w:p></w:body></w:document>"}}))),
      (std::vector<std::string>{"x="}));

  // ODT: the Asian language and country (and script) before the Western ones; a span's own before
  // its paragraph's; a style's parent in styles.xml; the default paragraph style.
  const std::string odt_styles =
      "<office:document-styles><office:styles>"
      "<style:default-style style:family=\"paragraph\"><style:text-properties fo:language=\"en\" "
      "fo:country=\"US\" style:language-asian=\"zh\" style:country-asian=\"CN\"/></style:default-style>"
      "<style:style style:name=\"Taiwan\" style:family=\"paragraph\"><style:text-properties "
      "style:language-asian=\"zh\" style:country-asian=\"TW\"/></style:style>"
      "</office:styles></office:document-styles>";
  const std::string odt =
      "<office:document-content><office:automatic-styles>"
      "<style:style style:name=\"P1\" style:family=\"paragraph\" style:parent-style-name=\"Taiwan\"/>"
      "<style:style style:name=\"T1\" style:family=\"text\"><style:text-properties fo:language=\"ja\" "
      "fo:country=\"JP\" style:language-asian=\"none\" style:country-asian=\"none\"/></style:style>"
      "<style:style style:name=\"T2\" style:family=\"text\"><style:text-properties "
      "style:language-asian=\"zh\" style:script-asian=\"Hant\" style:country-asian=\"HK\"/></style:style>"
      "</office:automatic-styles><office:body><office:text>"
      "<text:p text:style-name=\"P1\">a" +
      kHant +
      "<text:span text:style-name=\"T1\">b</text:span>"
      "<text:span text:style-name=\"T2\">c</text:span></text:p>"
      "<text:p>d</text:p>"
      "<table:table><table:table-row><table:table-cell><text:p text:style-name=\"P1\">f</text:p></table:table-cell>"
      "</table:table-row></table:table>"
      "</office:text></office:body></office:document-content>";
  EXPECT_EQ(languages(read_odt(package({{"content.xml", odt}, {"styles.xml", odt_styles}}))),
            (std::vector<std::string>{"a" + kHant + "=zh-TW", "b=ja-JP", "c=zh-Hant-HK", "d=zh-CN", "f=zh-TW"}));

  // RTF: Windows language ids, "\langfe" before "\lang", the document's defaults, "\plain" back to them.
  const std::string rtf =
      "{\\rtf1\\ansi\\deflang1033\\deflangfe2052 {\\lang1033\\langfe1028 a\\u32321?\\u39636?}"
      "{\\lang1041\\langfe1033 b}{\\langfe3076 c\\plain d}{\\lang1042\\langfe1033 e}{\\langfe5124 g}\\par "
      "\\trowd\\cellx1000 \\pard\\intbl{\\langfe1028 f}\\cell\\row\\pard}";
  EXPECT_EQ(languages(read_rtf(rtf)), (std::vector<std::string>{"a" + kHant + "=zh-TW", "b=ja", "c=zh-HK", "d=zh-CN",
                                                                "e=ko", "g=zh-MO", "f=zh-TW"}));
}
