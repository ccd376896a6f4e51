// Documents saved by LibreOffice and pandoc, and Markdown written by hand, read as the readers promise:
// headings, paragraphs, bold and italic runs, lists, tables and line breaks.
#include <gtest/gtest.h>

#include "describe.hpp"
#include "pellucora/documents/read.hpp"
#include "pellucora/documents/write.hpp"

namespace fs = std::filesystem;
using pellucora_documents::read_document;
using pellucora_documents::testing::describe;

namespace {

std::string read_fixture(const std::string& name, const std::string& ext) {
  auto doc = read_document(fs::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/documents" / name, ext);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error());
  return doc ? describe(doc->blocks) : "";
}

TEST(FixtureRead, DocxSavedByLibreOffice) {
  // LibreOffice marks list paragraphs with numbering, not with a marker in the text: the numbering
  // definitions tell the bullets from the numbers.
  EXPECT_EQ(read_fixture("sample.docx", "docx"),
            "H1 Quarterly report\n"
            "P This is **bold** and _italic_ and ***both*** text.\n"
            "H2 Findings & notes\n"
            "UL First point\nUL Second point\nOL Step one\nOL Step two\n"
            "P Line one\nLine two\n"
            "T [Name] [Value] / [Alpha] [1 < 2]\n"
            "H3 Café ünïcode\n"
            "P Ends here.\n");
}

TEST(FixtureRead, OdtSavedByLibreOffice) {
  // The first heading came from HTML as a paragraph with an automatic style: only text:h is a heading.
  // The steps are numbered by their automatic list style.
  EXPECT_EQ(read_fixture("sample.odt", "odt"),
            "P Quarterly report\n"
            "P This is **bold** and _italic_ and ***both*** text.\n"
            "H2 Findings & notes\n"
            "UL First point\nUL Second point\nOL Step one\nOL Step two\n"
            "P Line one\nLine two\n"
            "T [Name] [Value] / [Alpha] [1 < 2]\n"
            "H3 Café ünïcode\n"
            "P Ends here.\n");
}

TEST(FixtureRead, RtfSavedByLibreOffice) {
  // RTF has no headings in the model: they are bold paragraphs. Lists are read from their
  // definitions, the label LibreOffice writes beside each item left out. The table survives
  // LibreOffice's "\pard\plain \s23 ... \intbl".
  EXPECT_EQ(read_fixture("sample.rtf", "rtf"),
            "P **Quarterly report**\n"
            "P This is **bold** and _italic_ and ***both*** text.\n"
            "P **Findings & notes**\n"
            "UL First point\nUL Second point\nOL Step one\nOL Step two\n"
            "P Line one\nLine two\n"
            "P \n"
            "T [Name] [Value] / [Alpha] [1 < 2]\n"
            "P **Café ünïcode**\n"
            "P Ends here.\n");
}

TEST(FixtureRead, DocxWrittenByPandoc) {
  EXPECT_EQ(read_fixture("pandoc.docx", "docx"),
            "H1 Release notes\n"
            "P Some **strong** words and _emphasised_ ones.\n"
            "H2 Changes\n"
            "UL Faster start\nUL Smaller files\nOL Install\nOL Run\n"
            "T [Tool] [Speed] / [ours] [fast] / [peer] [slow]\n"
            "P Last line with a\nhard break.\n");
}

TEST(FixtureRead, MarkdownByHand) {
  EXPECT_EQ(read_fixture("pandoc.md", "md"),
            "H1 Release notes\n"
            "P Some **strong** words and _emphasised_ ones.\n"
            "H2 Changes\n"
            "UL Faster start\nUL Smaller files\nOL Install\nOL Run\n"
            "T [Tool] [Speed] / [ours] [fast] / [peer] [slow]\n"
            "P Last line with a hard break.\n");
}

TEST(FixtureRead, OtherExtensionsAreRefusedByName) {
  for (const char* ext : {"markdown", "htm", "doc"}) {
    auto doc = read_document(fs::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/documents/sample.html", ext);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error(), std::string("cannot read .") + ext + " documents");
  }
  auto missing = read_document("/nonexistent/x.docx", "docx");
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace

// A Word list whose numbering overrides its levels' formats and starts (Apache POI's test file):
// the labels LibreOffice's text export shows, "1", "B", "C", "A", "B", "4", each as its level's text
// writes it (with no dot).
TEST(FixtureRead, DocxNumberingOverridesGiveLibreOfficesNumbers) {
  auto doc =
      read_document(fs::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/documents/poi-numbering-overrides.docx", "docx");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  std::string txt = pellucora_documents::write_txt(doc->blocks);
  std::erase(txt, '\r');
  EXPECT_EQ(txt, "Test 4: ListFormatOverride\n\n1 1\nB B\nC C\nA A\nB B\n4 4\n");
}
