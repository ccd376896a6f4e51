// The office worker on real DOCX, PPTX and XLSX files made by LibreOffice, judged by qpdf and pdftotext.
#include <gtest/gtest.h>

#include "office_fixtures.hpp"
#include "pellucora/office/worker.hpp"

namespace pellucora_office {
namespace {

namespace fs = std::filesystem;
using pellucora_testing::TempDir;

TEST(OfficeWorkerTools, ConvertsEachFormatAndCountsWhatItLeftOut) {
  TempDir dir;
  PELLUCORA_REQUIRE_OFFICE_FIXTURES(fx, dir.path());
  struct Case {
    fs::path input;
    std::vector<std::string> texts;
  } cases[] = {
      {fx->docx, {"Quarterly report", "Ελληνικά", "Русский", "Region", "1200", "Closing paragraph"}},
      {fx->pptx, {"Slide 1", "First slide title", "Здравствуйте", "Slide 2", "Second slide body"}},
      {fx->xlsx, {"Region", "Sales", "North", "1200"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.filename().string());
    const fs::path pdf = dir / (c.input.filename().string() + ".pdf");
    std::string out, err;
    const std::vector<std::string> args{c.input.string(), pdf.string()};
    EXPECT_EQ(run_office_worker(args, out, err, {}), 0) << err;
    EXPECT_EQ(err, "");
    // The picture of each document is the one part it does not draw.
    EXPECT_EQ(out, "left-out: 1\n");
    EXPECT_TRUE(pellucora_office_testing::qpdf_check(pdf));
    const std::string text = pellucora_office_testing::pdf_text(pdf, dir.path());
    for (const auto& t : c.texts) EXPECT_NE(text.find(t), std::string::npos) << t << " not in:\n" << text;
  }
}

TEST(OfficeWorkerTools, DebugLinesShowEveryWarning) {
  TempDir dir;
  PELLUCORA_REQUIRE_OFFICE_FIXTURES(fx, dir.path());
  pellucora_testing::ScopedEnv env{{"PELLUCORA_OFFICE_DEBUG", ""}};
  std::string out, err;
  const std::vector<std::string> args{fx->pptx.string(), (dir / "s.pdf").string()};
  EXPECT_EQ(run_office_worker(args, out, err, {}), 0);
  EXPECT_EQ(err, "DEBUG [ppt/slides/slide1.xml] unsupported element: picture\n");
}

// With no installed fonts to search, a Han character is reported and the PDF is still written.
TEST(OfficeWorkerTools, CharactersNoFontCoversAreReportedAfterThePdf) {
  TempDir dir;
  PELLUCORA_REQUIRE_OFFICE_FIXTURES(fx, dir.path());
  const fs::path pdf = dir / "r.pdf";
  std::string out, err;
  const std::vector<std::string> args{fx->docx.string(), pdf.string(), "\xE4\xB8\xAD"};  // 中
  EXPECT_EQ(run_office_worker(args, out, err, {dir / "no-fonts-here"}), 0) << err;
  EXPECT_EQ(out, "no-font: \xE4\xB8\xAD\nleft-out: 1\n");
  EXPECT_TRUE(fs::exists(pdf));
  // An empty characters argument is no characters.
  out.clear();
  const std::vector<std::string> empty{fx->docx.string(), pdf.string(), ""};
  EXPECT_EQ(run_office_worker(empty, out, err, {}), 0);
  EXPECT_EQ(out, "left-out: 1\n");
}

TEST(OfficeWorker, UsageFormatsAndUnreadableInput) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{}, 2, "usage: --office-worker <input> <output> [characters]\n"},
      {{"only.docx"}, 2, "usage: --office-worker <input> <output> [characters]\n"},
      {{(dir / "README").string(), (dir / "o.pdf").string()}, 1, "unsupported file format: no file extension\n"},
      {{(dir / ".docx").string(), (dir / "o.pdf").string()}, 1, "unsupported file format: no file extension\n"},
      {{(dir / "report.doc").string(), (dir / "o.pdf").string()}, 1, "unsupported file format: doc\n"},
      {{(dir / "report.Odt").string(), (dir / "o.pdf").string()}, 1, "unsupported file format: Odt\n"},
      {{(dir / "missing.DOCX").string(), (dir / "o.pdf").string()}, 1, "I/O error: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    std::string out, err;
    EXPECT_EQ(run_office_worker(c.args, out, err, {}), c.code);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(fs::exists(dir / "o.pdf"));
  }
  // A damaged package fails with the reader's message and writes nothing.
  pellucora_testing::write_file(dir / "bad.xlsx", "PK\x03\x04 not really");
  std::string out, err;
  const std::vector<std::string> args{(dir / "bad.xlsx").string(), (dir / "o.pdf").string()};
  EXPECT_EQ(run_office_worker(args, out, err, {}), 1);
  EXPECT_FALSE(err.empty());
  EXPECT_TRUE(err.ends_with("\n"));
  EXPECT_FALSE(fs::exists(dir / "o.pdf"));
}

}  // namespace
}  // namespace pellucora_office
