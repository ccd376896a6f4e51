// The PDF page edits judged by other programs: poppler's pdfinfo and pdftotext read
// the results back page by page, and qpdf --check checks their structure.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "pellucora/ops/pdf_edits.hpp"
#include "pellucora/pdf/pdf.hpp"
#include "pellucora/testing/pdf_builder.hpp"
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

// A form that takes its font from its page still shows its words in every part.
TEST_F(PdfEditsToolsTest, AFormKeepsTheFontItTakesFromItsPage) {
  write(dir / "form.pdf", pellucora_testing::borrowing_form_pdf());
  auto pages = run_pdf_pages({"1", "", "", false}, dir / "form.pdf", dir.path());
  ASSERT_TRUE(pages.has_value()) << pellucora_ops::edit_error_text(pages.error());
  auto split = run_pdf_split({"1", std::nullopt}, dir / "form.pdf", dir.path());
  ASSERT_TRUE(split.has_value()) << pellucora_ops::edit_error_text(split.error());
  for (const fs::path& made : {*pages, *split}) {
    EXPECT_EQ(summary(read_back(made)), "FORM-TEXTINNER-FORM 300 x 300 rot 0; ") << made;
    expect_checks(made);
  }
}

// qpdf's form-xobjects-some-resources2.pdf: forms nested in forms, where /Fx2 (held
// by the page) draws /Im5, which only /Fx1, the form that draws it, holds. Poppler
// draws every part exactly as it draws the page of the source, and names no
// unknown picture.
TEST_F(PdfEditsToolsTest, NestedFormsKeepWhatTheyTakeFromTheFormsThatDrawThem) {
  if (pellucora_testing::find_program("pdftoppm").empty())
    GTEST_SKIP() << "SKIPPED: `pdftoppm` is needed (run scripts/setup.sh)";
  const fs::path source = fs::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/pdfs/form-xobjects-some-resources2.pdf";
  // Twice over, so that a part leaves a page out and its resources are trimmed.
  ASSERT_TRUE(pellucora_pdf::assemble_pdf({source, source}, {{0, 0, 0}, {1, 0, 0}}, false, dir / "two.pdf"));
  auto split = run_pdf_split({"1", std::nullopt}, dir / "two.pdf", dir.path());
  ASSERT_TRUE(split.has_value()) << pellucora_ops::edit_error_text(split.error());
  fs::create_directory(dir / "pages");
  ASSERT_TRUE(pellucora_pdf::split_pdf_pages(source, dir / "pages", "p").has_value());
  auto drawn = [&](const fs::path& pdf) {
    const auto r = pellucora_testing::run_program(
        {"pdftoppm", "-r", "36", "-gray", "-f", "1", "-l", "1", "-singlefile", pdf.string(), (dir / "drawn").string()});
    EXPECT_EQ(r.err.find("Error"), std::string::npos) << pdf << ": " << r.err;
    return pellucora_testing::read_file(dir / "drawn.pgm");
  };
  const std::string want = drawn(source);
  ASSERT_FALSE(want.empty());
  for (const fs::path& made : {*split, dir / "pages" / "p-001.pdf"}) {
    EXPECT_TRUE(drawn(made) == want) << made << " is drawn differently";
    expect_checks(made);
  }
}

// A PDF 1.0 file whose pictures are named /Im#1, /Im#22 and /Im#: Ghostscript
// and MuPDF still draw all three after the page edits, and qpdf finds no more
// to warn about than in the source.
TEST_F(PdfEditsToolsTest, PicturesNamedWithPoundSignsStillShow) {
  for (const char* p : {"gs", "mutool"}) {
    if (pellucora_testing::find_program(p).empty())
      GTEST_SKIP() << "SKIPPED: `" << p << "` is needed (run scripts/setup.sh)";
  }
  write(dir / "old.pdf", pellucora_testing::pound_names_pdf());
  write(dir / "other.pdf", plain_pdf(1));
  auto warnings = [&](const fs::path& pdf) {
    const auto r = pellucora_testing::run_program({"qpdf", "--check", pdf.string()});
    int n = 0;
    for (std::size_t at = 0; (at = r.err.find("WARNING", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // The grey of the pixel at the middle of each square, as the reader draws page 1.
  auto squares = [&](const std::vector<std::string>& draw, const fs::path& pgm) {
    EXPECT_EQ(pellucora_testing::run_quiet(draw), 0) << draw.front();
    const std::string image = pellucora_testing::read_file(pgm);
    std::size_t at = 0;
    std::vector<std::string> fields;
    while (fields.size() < 4 && at < image.size()) {
      while (at < image.size() && std::isspace(static_cast<unsigned char>(image[at]))) ++at;
      if (image[at] == '#') {
        at = image.find('\n', at);
        continue;
      }
      const std::size_t end = image.find_first_of(" \t\r\n", at);
      fields.push_back(image.substr(at, end - at));
      at = end;
    }
    std::string grey;
    if (fields.size() < 4) return grey;
    const std::size_t width = std::stoul(fields[1]), pixels = at + 1;
    for (auto [x, y] : {std::pair{50, 50}, {150, 150}, {250, 250}})
      grey += std::to_string(static_cast<unsigned char>(image[pixels + y * width + x])) + " ";
    return grey;
  };
  auto pages = run_pdf_pages({"1", "", "", false}, dir / "old.pdf", dir.path());
  ASSERT_TRUE(pages.has_value()) << pellucora_ops::edit_error_text(pages.error());
  const std::vector<fs::path> inputs{dir / "old.pdf", dir / "other.pdf"};
  auto merged = run_pdf_merge({false}, inputs, dir.path());
  ASSERT_TRUE(merged.has_value()) << pellucora_ops::edit_error_text(merged.error());
  for (const fs::path& made : {*pages, *merged}) {
    const auto gs = dir / "gs.pgm", mu = dir / "mu.pgm";
    EXPECT_EQ(squares({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pgmraw", "-r72", "-dFirstPage=1",
                       "-dLastPage=1", "-sOutputFile=" + gs.string(), made.string()},
                      gs),
              "0 0 0 ")
        << made;
    EXPECT_EQ(squares({"mutool", "draw", "-q", "-r", "72", "-c", "gray", "-o", mu.string(), made.string(), "1"}, mu),
              "0 0 0 ")
        << made;
    EXPECT_LE(warnings(made), warnings(dir / "old.pdf")) << made;
  }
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
