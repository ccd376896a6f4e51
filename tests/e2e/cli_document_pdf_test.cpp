// Documents to PDF with the program's own layout, run as a user runs it.
#include <gtest/gtest.h>

#include <regex>

#include "cli_support.hpp"

namespace {

namespace fs = std::filesystem;
using cli_test::in;
using cli_test::run;
using pellucora_testing::TempDir;

std::string pdf_text(const TempDir& dir, const fs::path& pdf) {
  const fs::path txt = dir / (pdf.stem().string() + ".extracted");
  if (pellucora_testing::run_quiet({"pdftotext", pdf.string(), txt.string()}) != 0) return {};
  return std::regex_replace(cli_test::file_text(txt), std::regex("\\s+"), " ");
}

TEST(CliDocumentPdf, MarkdownTextAndRtfToPdfBuiltIn) {
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  TempDir dir;
  pellucora_testing::write_file(dir / "notes.md",
                                "# Plan\n\nFirst **bold** and *italic* words.\n\n- one\n- two\n\n"
                                "| a | b |\n|---|---|\n| 1 | 2 |\n");
  pellucora_testing::write_file(dir / "plain.txt", "Line one\nLine two\n");
  pellucora_testing::write_file(dir / "memo.rtf", "{\\rtf1\\ansi {\\b Memo} to all\\par}");
  auto r = run({"convert", "notes.md", "plain.txt", "memo.rtf", "--to", "pdf"}, in(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "notes.pdf\nplain.pdf\nmemo.pdf\n");
  for (const char* name : {"notes.pdf", "plain.pdf", "memo.pdf"}) {
    EXPECT_EQ(pellucora_testing::run_quiet({"qpdf", "--check", (dir / name).string()}), 0) << name;
  }
  EXPECT_NE(pdf_text(dir, dir / "notes.pdf").find("Plan First bold and italic words. \xE2\x80\xA2 one \xE2\x80\xA2 two a b 1 2"), std::string::npos)
      << pdf_text(dir, dir / "notes.pdf");
  EXPECT_NE(pdf_text(dir, dir / "plain.pdf").find("Line one Line two"), std::string::npos);
  EXPECT_NE(pdf_text(dir, dir / "memo.pdf").find("Memo to all"), std::string::npos);
}

TEST(CliDocumentPdf, WorkbooksBecomeRuledTables) {
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  TempDir dir;
  std::string csv = "name,value\n";
  for (int i = 0; i < 120; ++i) csv += "item" + std::to_string(i) + "," + std::to_string(i * 7) + "\n";
  pellucora_testing::write_file(dir / "data.csv", csv);
  auto r = run({"convert", "data.csv", "--to", "pdf"}, in(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "data.pdf\n");
  EXPECT_EQ(pellucora_testing::run_quiet({"qpdf", "--check", (dir / "data.pdf").string()}), 0);
  const std::string text = pdf_text(dir, dir / "data.pdf");
  EXPECT_NE(text.find("name value item0 0 item1 7"), std::string::npos) << text;
  EXPECT_NE(text.find("item119 833"), std::string::npos);  // the long table went on to a second page
}

}  // namespace
