/*
 * End-to-end tests of convert_document on files in a temporary folder. They cover workbook tables
 * written as Markdown and HTML, the title taken from the file name, RTF pictures counted by raw
 * bytes, failures and cancellation that leave no output file, every target format from one
 * Markdown source, and the page limit on a sheet written as PDF.
 */
#include <gtest/gtest.h>

#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/documents/documents.hpp"
#include "pellucora/documents/read.hpp"
#include "pellucora/testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pellucora_documents;
using pellucora_testing::read_file;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;

TEST(ConvertDocument, WorkbookToMarkdownAndHtml) {
  TempDir dir;
  write_file(dir / "data.csv", "k,v\nx,1\n");
  ASSERT_TRUE(convert_document(dir / "data.csv", dir / "out.md", DocumentFormat::Md).has_value());
  // One sheet gives no heading. The delimiter row follows the first row, and a blank line ends the
  // table.
  EXPECT_EQ(read_file(dir / "out.md"), "| k | v |\n| --- | --- |\n| x | 1 |\n\n");
  ASSERT_TRUE(convert_document(dir / "data.csv", dir / "out.html", DocumentFormat::Html).has_value());
  const std::string html = read_file(dir / "out.html");
  EXPECT_NE(html.find("<title>data</title>"), std::string::npos);
  EXPECT_NE(html.find("<body>\n<table>\n<tr><td>k</td><td>v</td></tr>\n"), std::string::npos);
}

TEST(ConvertDocument, TitleIsTheStemWithoutItsLastExtension) {
  TempDir dir;
  write_file(dir / "notes.v2.md", "text\n");
  // Only the last extension is dropped: notes.v2.md gives the title notes.v2.
  ASSERT_TRUE(convert_document(dir / "notes.v2.md", dir / "out.epub", DocumentFormat::Epub).has_value());
  const std::string epub = read_file(dir / "out.epub");  // the parts read from these bytes
  auto parts = pellucora_containers::ZipParts::open(epub);
  ASSERT_TRUE(parts.has_value());
  EXPECT_NE(parts->read("OEBPS/content.opf")->find("<dc:title>notes.v2</dc:title>"), std::string::npos);
  // A name that is not UTF-8 still gives a well-formed title.
  const fs::path odd = dir / "caf\xE9.md";
  write_file(odd, "x\n");
  ASSERT_TRUE(convert_document(odd, dir / "odd.html", DocumentFormat::Html).has_value());
  EXPECT_NE(read_file(dir / "odd.html").find("<title>caf\xEF\xBF\xBD</title>"), std::string::npos);
}

// "\bin" counts raw bytes: a picture's bytes that are not UTF-8 must not be read as text first, or
// the count ends inside the picture and the rest of it becomes text.
TEST(ConvertDocument, RtfPictureBytesAreCountedRaw) {
  TempDir dir;
  // The picture holds braces, a \par and bytes that are not UTF-8; if any of them were read as RTF
  // text, the output would change.
  std::string picture = "\xFF\xD8\xFF\xE0\x80\x81 not text }{\\par\xC3";
  const std::string rtf =
      "{\\rtf1\\ansi before{\\pict\\jpegblip\\bin" + std::to_string(picture.size()) + " " + picture + "} after\\par}";
  write_file(dir / "pic.rtf", rtf);
  auto r = convert_document(dir / "pic.rtf", dir / "out.txt", DocumentFormat::Txt);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The picture adds nothing to the text, and the paragraph ends with \r\n, as the plain-text
  // writer ends each line.
  EXPECT_EQ(read_file(dir / "out.txt"), "before after\r\n");
}

TEST(ConvertDocument, FailuresWriteNothing) {
  TempDir dir;
  write_file(dir / "old.doc", "x");
  auto doc = convert_document(dir / "old.doc", dir / "out.md", DocumentFormat::Md);
  EXPECT_EQ(doc.error(), "cannot read .doc documents");
  write_file(dir / "bad.docx", "PK\x03\x04 broken");
  EXPECT_FALSE(convert_document(dir / "bad.docx", dir / "out.md", DocumentFormat::Md).has_value());
  // Neither failure, the refused .doc nor the broken DOCX, leaves out.md behind.
  EXPECT_FALSE(fs::exists(dir / "out.md"));
  auto unwritable = convert_document(dir / "old.doc", dir / "no/such/folder/out.md", DocumentFormat::Md);
  EXPECT_FALSE(unwritable.has_value());
}

TEST(ConvertDocument, EveryTargetFromMarkdown) {
  TempDir dir;
  write_file(dir / "in.md", "# Head\n\nSome *text*.\n");
  for (auto f : {DocumentFormat::Docx, DocumentFormat::Odt, DocumentFormat::Rtf, DocumentFormat::Txt,
                 DocumentFormat::Html, DocumentFormat::Md, DocumentFormat::Epub}) {
    // Each output is named after the format's integer value, so the files do not overwrite one
    // another.
    const fs::path out = dir / ("out" + std::to_string(static_cast<int>(f)));
    auto r = convert_document(dir / "in.md", out, f);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_GT(fs::file_size(out), 10u);
  }
  // The plain-text output drops the heading mark and the emphasis and writes each block as one
  // line ending in \r\n.
  EXPECT_EQ(read_file(dir / "out3"), "Head\r\nSome text.\r\n");
}

TEST(ConvertDocument, ASheetTooLongForAPdfIsRefusedWithNothingWritten) {
  // Two cells 39999 rows apart: as a PDF a grid of empty boxes over a thousand pages long.
  TempDir dir;
  // "x", 39998 blank lines and "y" make 40000 rows, which the expected message counts as 1213
  // pages against a limit of 1000.
  write_file(dir / "data.csv", "x\n" + std::string(39998, '\n') + "y\n");
  auto pdf = convert_document(dir / "data.csv", dir / "out.pdf", DocumentFormat::Pdf);
  ASSERT_FALSE(pdf.has_value());
  EXPECT_EQ(pdf.error(),
            "the sheet data would take at least 1213 pages as a PDF (40000 rows), more than the limit of 1000; convert "
            "it to XLSX, ODS or CSV instead");
  EXPECT_FALSE(fs::exists(dir / "out.pdf"));
  // Other targets hold such a sheet without pages.
  ASSERT_TRUE(convert_document(dir / "data.csv", dir / "out.txt", DocumentFormat::Txt).has_value());
  // A sheet that fits still becomes a PDF.
  write_file(dir / "small.csv", "x\n" + std::string(998, '\n') + "y\n");
  // The small file has 1000 rows, well under the page limit.
  auto small = convert_document(dir / "small.csv", dir / "small.pdf", DocumentFormat::Pdf);
  ASSERT_TRUE(small.has_value()) << small.error();
  EXPECT_TRUE(read_file(dir / "small.pdf").starts_with("%PDF-"));
}

TEST(ConvertDocument, ACancelledPdfStopsWithNothingWritten) {
  TempDir dir;
  write_file(dir / "in.md", "# Head\n\nSome text.\n");
  pellucora_core::CancelFlag cancel;
  cancel.set();
  // The flag is set before the call, so the conversion stops with "cancelled" and writes no file.
  auto pdf = convert_document(dir / "in.md", dir / "out.pdf", DocumentFormat::Pdf, cancel);
  ASSERT_FALSE(pdf.has_value());
  EXPECT_EQ(pdf.error(), "cancelled");
  EXPECT_FALSE(fs::exists(dir / "out.pdf"));
  // A default flag, never set, lets the same conversion finish.
  ASSERT_TRUE(convert_document(dir / "in.md", dir / "out.pdf", DocumentFormat::Pdf, {}).has_value());
}

}  // namespace
