// Office files to PDF from the command line, and the office worker used by hand.
#include <gtest/gtest.h>

#include "cli_support.hpp"
#include "pellucora/testing/office_fixtures.hpp"

namespace {

using namespace cli_test;
using pellucora_testing::TempDir;

// With no input, or an input but no output, the worker exits 2, prints the usage line on stderr
// and prints nothing on stdout.
TEST(CliOffice, WorkerUsageAndExitCodes) {
  TempDir dir;
  const std::string usage = "usage: --office-worker <input> <output> [characters]\n";
  for (auto args : std::vector<std::vector<std::string>>{{"--office-worker"}, {"--office-worker", "a.docx"}}) {
    auto r = run(args, in(dir));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "");
  }
  // report.doc does not exist, yet the error names the format rather than I/O, so the extension is
  // checked before the file is opened.
  auto doc = run({"--office-worker", "report.doc", "out.pdf"}, in(dir));
  EXPECT_EQ(doc.code, 1);
  EXPECT_EQ(doc.err, "unsupported file format: doc\n");
  auto missing = run({"--office-worker", "missing.docx", "out.pdf"}, in(dir));
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "I/O error: No such file or directory\n");
  // Neither failure leaves a partial out.pdf behind.
  EXPECT_FALSE(fs::exists(dir / "out.pdf"));
}

TEST(CliOffice, WorkerConvertsARealPresentation) {
  TempDir dir;
  PELLUCORA_REQUIRE_OFFICE_FIXTURES(fx, dir.path());
  auto r = run({"--office-worker", fx->pptx.string(), (dir / "deck.pdf").string()}, in(dir));
  EXPECT_EQ(r.code, 0) << r.err;
  // For this presentation fixture, the worker's whole stdout is one "left-out" line with the count
  // 1.
  EXPECT_EQ(r.out, "left-out: 1\n");
  // The PDF must pass qpdf's structure check and give the slide title back as extractable text.
  EXPECT_TRUE(pellucora_office_testing::qpdf_check(dir / "deck.pdf"));
  const auto text = pellucora_office_testing::pdf_text(dir / "deck.pdf", dir.path());
  EXPECT_NE(text.find("First slide title"), std::string::npos) << text;
}

TEST(CliOffice, ConvertToPdfWritesBesideTheInput) {
  TempDir dir;
  PELLUCORA_REQUIRE_OFFICE_FIXTURES(fx, dir.path());
  // Converting a copy keeps the fixture untouched and puts the result in the temporary directory
  // beside it.
  fs::copy_file(fx->docx, dir / "report.docx");
  auto r = run({"convert", "report.docx", "--to", "pdf"}, in(dir));
  ASSERT_EQ(r.code, 0) << r.err;
  fs::path made;
  // The output name is not asserted, so any .pdf in the directory counts; only the copied
  // report.docx and the result are expected there.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().extension() == ".pdf") made = e.path();
  }
  ASSERT_FALSE(made.empty());
  EXPECT_TRUE(pellucora_office_testing::qpdf_check(made));
  EXPECT_NE(pellucora_office_testing::pdf_text(made, dir.path()).find("Quarterly report"), std::string::npos);
}

}  // namespace
