// The PDF page edits judged by other programs: poppler's pdfinfo and pdftotext read
// the results back page by page, and qpdf --check checks their structure.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "pellucora/ops/pdf_edits.hpp"
#include "pellucora/pdf/pdf.hpp"
#include "pellucora/testing/pdf_fixtures.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using namespace pellucora_ops::pdf;
using namespace pellucora_pdf_fixtures;
using pellucora_testing::TempDir;
namespace fs = std::filesystem;

/// Runs argv (no shell) and returns its standard output; the exit code goes to `code`.
std::string output_of(const std::vector<std::string>& argv, int* code = nullptr) {
  auto r = pellucora_testing::run_program(argv);
  if (code) *code = r.code;
  return std::move(r.out);
}

struct ShownPage {
  std::string text;  // the page's words, trimmed
  std::string size;  // "W x H" as pdfinfo prints it (the box before the turn)
  int rot = 0;
};

/// Each page of a PDF as poppler reads it.
std::vector<ShownPage> read_back(const fs::path& pdf) {
  const std::string info = output_of({"pdfinfo", "-f", "1", "-l", "9999", pdf.string()});
  std::vector<ShownPage> pages;
  std::smatch m;
  const std::regex size_re(R"(Page +(\d+) size: +([\d.]+ x [\d.]+) pts)"), rot_re(R"(Page +(\d+) rot: +(\d+))");
  for (auto it = std::sregex_iterator(info.begin(), info.end(), size_re); it != std::sregex_iterator(); ++it)
    pages.push_back({{}, (*it)[2].str(), 0});
  for (auto it = std::sregex_iterator(info.begin(), info.end(), rot_re); it != std::sregex_iterator(); ++it)
    pages[std::stoul((*it)[1].str()) - 1].rot = std::stoi((*it)[2].str());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    std::string text = output_of({"pdftotext", "-f", n, "-l", n, pdf.string(), "-"});
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
               text.end());
    pages[i].text = text;
  }
  return pages;
}

std::string summary(const std::vector<ShownPage>& pages) {
  std::string s;
  for (const auto& p : pages) s += p.text + " " + p.size + " rot " + std::to_string(p.rot) + "; ";
  return s;
}

void expect_checks(const fs::path& pdf) {
  int code = 0;
  output_of({"qpdf", "--check", pdf.string()}, &code);
  EXPECT_TRUE(code == 0 || code == 3) << "qpdf --check failed on " << pdf;  // 3: warnings only
}

class PdfEditsToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELLUCORA_REQUIRE_PROGRAM("pdfinfo");
    PELLUCORA_REQUIRE_PROGRAM("pdftotext");
    PELLUCORA_REQUIRE_PROGRAM("qpdf");
  }
  TempDir dir;
};

TEST_F(PdfEditsToolsTest, PagesOrderAndTurnReadBack) {
  write(dir / "doc.pdf", plain_pdf(3));
  auto made = run_pdf_pages({"3,1-2", "", "2@90", false}, dir / "doc.pdf", dir.path());
  ASSERT_TRUE(made.has_value()) << pellucora_ops::edit_error_text(made.error());
  EXPECT_EQ(summary(read_back(*made)),
            "MARK-3 612 x 792 rot 0; MARK-1 612 x 792 rot 0; MARK-2 612 x 792 rot 90; ");
  expect_checks(*made);
}

TEST_F(PdfEditsToolsTest, SplitEveryAndRangesReadBack) {
  write(dir / "doc.pdf", plain_pdf(5));
  auto every = run_pdf_split({"", 2}, dir / "doc.pdf", dir.path());
  ASSERT_TRUE(every.has_value());
  EXPECT_EQ(summary(read_back(*every / "doc 1-2.pdf")), "MARK-1 612 x 792 rot 0; MARK-2 612 x 792 rot 0; ");
  EXPECT_EQ(summary(read_back(*every / "doc 5.pdf")), "MARK-5 612 x 792 rot 0; ");
  auto ranges = run_pdf_split({"1-3,4-", std::nullopt}, dir / "doc.pdf", dir.path());
  ASSERT_TRUE(ranges.has_value());
  EXPECT_EQ(ranges->filename(), "doc (parts) 2");
  EXPECT_EQ(read_back(*ranges / "doc 1-3.pdf").size(), 3u);
  EXPECT_EQ(summary(read_back(*ranges / "doc 4-5.pdf")), "MARK-4 612 x 792 rot 0; MARK-5 612 x 792 rot 0; ");
  for (auto& e : fs::directory_iterator(*ranges)) expect_checks(e.path());
}

TEST_F(PdfEditsToolsTest, MergeSameWidthReadsBack) {
  write(dir / "a.pdf", plain_pdf(1, 595, 842, 1));
  write(dir / "b.pdf", plain_pdf(1, 612, 792, 2));
  std::vector<fs::path> inputs{dir / "a.pdf", dir / "b.pdf"};
  auto made = run_pdf_merge({true}, inputs, dir.path());
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->filename(), "a (merged).pdf");
  EXPECT_EQ(summary(read_back(*made)), "MARK-1 595 x 842 rot 0; MARK-2 595 x 770 rot 0; ");
  expect_checks(*made);
}

TEST_F(PdfEditsToolsTest, BuiltInSplitFilesReadBackAndHoldOnlyTheirPage) {
  write(dir / "rich.pdf", rich_pdf());
  fs::create_directory(dir / "pages");
  auto n = pellucora_pdf::split_pdf_pages(dir / "rich.pdf", dir / "pages", "rich");
  ASSERT_TRUE(n.has_value()) << pellucora_core::engine_error_message(n.error());
  ASSERT_EQ(*n, 4u);
  const char* expected[] = {"MARK-1 500 x 700 rot 90; ", "MARK-2 500 x 700 rot 90; ", "MARK-3 612 x 792 rot 0; ",
                            "MARK-4 612 x 792 rot 0; "};
  for (int i = 0; i < 4; ++i) {
    const auto file = dir / "pages" / ("rich-00" + std::to_string(i + 1) + ".pdf");
    EXPECT_EQ(summary(read_back(file)), expected[i]);
    // The whole file's text, not just its one page: nothing of the other pages.
    const std::string all = output_of({"pdftotext", file.string(), "-"});
    for (int j = 1; j <= 4; ++j)
      EXPECT_EQ(all.find("MARK-" + std::to_string(j)) != std::string::npos, j == i + 1) << file << " " << j;
    expect_checks(file);
  }
}

TEST_F(PdfEditsToolsTest, RemovedPagesAreGoneFromTheResult) {
  write(dir / "rich.pdf", rich_pdf());
  auto made = run_pdf_pages({"", "2,4", "", false}, dir / "rich.pdf", dir.path());
  ASSERT_TRUE(made.has_value());
  const std::string all = output_of({"pdftotext", made->string(), "-"});
  EXPECT_NE(all.find("MARK-1"), std::string::npos);
  EXPECT_NE(all.find("MARK-3"), std::string::npos);
  EXPECT_EQ(all.find("MARK-2"), std::string::npos);
  EXPECT_EQ(all.find("MARK-4"), std::string::npos);
  EXPECT_EQ(page_object_count(*made), 2);
  const std::string plain = plain_text_of(*made);
  for (const char* gone : {"FIELD-2-SECRET", "OUTLINE-", "STRUCT-4", "(MARK-2)", "(MARK-4)"})
    EXPECT_EQ(plain.find(gone), std::string::npos) << gone;
  expect_checks(*made);
}

}  // namespace
