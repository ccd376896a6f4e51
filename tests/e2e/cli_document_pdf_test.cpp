// Documents to PDF with the program's own layout, run as a user runs it.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cli_support.hpp"

namespace {

namespace fs = std::filesystem;
using cli_test::in;
using cli_test::run;
using pellucora_testing::TempDir;

// Extracts the PDF's text with pdftotext into a side file named after the PDF's stem. Every run of
// whitespace is collapsed to one space, so line breaks and layout gaps do not affect find. If
// pdftotext fails it returns an empty string, which makes the callers' find checks fail rather
// than throw.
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
  // The results print in input order even though the three inputs are of different kinds.
  EXPECT_EQ(r.out, "notes.pdf\nplain.pdf\nmemo.pdf\n");
  for (const char* name : {"notes.pdf", "plain.pdf", "memo.pdf"}) {
    EXPECT_EQ(pellucora_testing::run_quiet({"qpdf", "--check", (dir / name).string()}), 0) << name;
  }
  // In extraction the Markdown flattens: the heading and emphasis lose their markers, each list
  // item is preceded by a marker character, and table cells follow in row order.
  EXPECT_NE(pdf_text(dir, dir / "notes.pdf").find("Plan First bold and italic words. \xE2\x80\xA2 one \xE2\x80\xA2 two a b 1 2"), std::string::npos)
      << pdf_text(dir, dir / "notes.pdf");
  EXPECT_NE(pdf_text(dir, dir / "plain.pdf").find("Line one Line two"), std::string::npos);
  EXPECT_NE(pdf_text(dir, dir / "memo.pdf").find("Memo to all"), std::string::npos);
}

// What the layout family lacks comes from the installed fonts (scripts/setup.sh installs them all).
TEST(CliDocumentPdf, EveryScriptOfATextFileComesBack) {
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  TempDir dir;
  // Every line must come back byte for byte in the extracted text, and no missing-glyph character
  // may appear.
  const std::vector<std::string> lines = {
      "Latin text",
      "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC",
      "\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9",
      "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7",
      "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",
      "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87",
      "\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94\xE0\xB8\xB5",
      "\xE4\xB8\xAD\xE6\x96\x87",
      "\xE3\x81\xB2\xE3\x82\x89\xE3\x81\x8C\xE3\x81\xAA",
      "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4",
      "\xF0\x9F\x98\x80",
  };
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  pellucora_testing::write_file(dir / "scripts.txt", text);
  auto r = run({"convert", "scripts.txt", "--to", "pdf"}, in(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string back = pdf_text(dir, dir / "scripts.pdf");
  EXPECT_EQ(back.find("\xEF\xBF\xBD"), std::string::npos) << back;  // no missing glyph
  for (const auto& line : lines) EXPECT_NE(back.find(line), std::string::npos) << line << " not in: " << back;
}

TEST(CliDocumentPdf, WorkbooksBecomeRuledTables) {
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  PELLUCORA_REQUIRE_PROGRAM("pdftotext");
  TempDir dir;
  // 120 data rows follow the header, and row i holds i*7. The last row is therefore item119 with
  // 119*7 = 833.
  std::string csv = "name,value\n";
  for (int i = 0; i < 120; ++i) csv += "item" + std::to_string(i) + "," + std::to_string(i * 7) + "\n";
  pellucora_testing::write_file(dir / "data.csv", csv);
  auto r = run({"convert", "data.csv", "--to", "pdf"}, in(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "data.pdf\n");
  EXPECT_EQ(pellucora_testing::run_quiet({"qpdf", "--check", (dir / "data.pdf").string()}), 0);
  const std::string text = pdf_text(dir, dir / "data.pdf");
  // After whitespace collapsing, the header and the first two rows read in order across the
  // table's cells.
  EXPECT_NE(text.find("name value item0 0 item1 7"), std::string::npos) << text;
  EXPECT_NE(text.find("item119 833"), std::string::npos);  // the long table went on to a second page
}

}  // namespace
