// The office worker on real DOCX, PPTX and XLSX files made by LibreOffice, judged by qpdf and pdftotext.
#include <gtest/gtest.h>

#include "pellucora/draw/fonts.hpp"
#include "pellucora/office/fonts.hpp"
#include "pellucora/office/worker.hpp"
#include "pellucora/testing/office_fixtures.hpp"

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
  // The picture is left out; the font LibreOffice named is drawn as Noto Sans.
  EXPECT_EQ(err,
            "DEBUG [ppt/slides/slide1.xml] unsupported element: picture\n"
            "DEBUG [ppt/slides/slide1.xml] fallback: font Arial rendered as Noto Sans\n");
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

// The built-in fonts draw every script they carry, by family, and a character none of them has comes
// from an installed font: Han inside a paragraph that also holds Hebrew included.
TEST(OfficeWorkerTools, EveryScriptComesBackInTheBuiltInFonts) {
  TempDir dir;
  PELLUCORA_REQUIRE_OFFICE_FIXTURES(fx, dir.path());
  PELLUCORA_REQUIRE_PROGRAM("pdffonts");
  const bool han_font = missing_characters("\xE4\xB8\xAD", pellucora_draw::font_folders()).empty();
  if (!han_font) std::cerr << "SKIPPED: no installed font has Han characters; only the other scripts are checked\n";
  for (const auto& input : {fx->scripts_docx, fx->scripts_pptx}) {
    SCOPED_TRACE(input.filename().string());
    const fs::path pdf = dir / (input.filename().string() + ".pdf");
    std::string out, err;
    const std::vector<std::string> args{input.string(), pdf.string()};
    ASSERT_EQ(run_office_worker(args, out, err, pellucora_draw::font_folders()), 0) << err;
    EXPECT_TRUE(pellucora_office_testing::qpdf_check(pdf));
    const std::string fonts = pellucora_office_testing::program_output({"pdffonts", pdf.string()}, dir / "fonts.txt");
    for (const char* family :
         {"NotoSans-Regular", "NotoSansHebrew-Regular", "NotoSansArabic-Regular", "NotoSansDevanagari-Regular",
          "NotoSansThai-Regular", "NotoSansGeorgian-Regular", "NotoSansArmenian-Regular"}) {
      EXPECT_NE(fonts.find(std::string("+") + family), std::string::npos) << family << " not in:\n" << fonts;
    }
    const std::string text = pellucora_office_testing::pdf_text(pdf, dir.path());
    std::vector<std::string> words{
        "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",
        "together",
        "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87",
        "\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94\xE0\xB8\xB5",
        "\xE1\x83\x92\xE1\x83\x90\xE1\x83\x9B\xE1\x83\x90\xE1\x83\xA0\xE1\x83\xAF\xE1\x83\x9D\xE1\x83\x91\xE1\x83\x90",
        "\xD4\xB2\xD5\xA1\xD6\x80\xD5\xA5\xD6\x82",
        "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC"};
    if (han_font) words.push_back("\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97");
    for (const auto& w : words) EXPECT_NE(text.find(w), std::string::npos) << w << " not in:\n" << text;
    // Arabic comes back as its letters, or as the joined forms drawn for them.
    EXPECT_TRUE(text.find("\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7") != std::string::npos ||
                text.find("\xEF\xBB\xA3\xEF\xBA\xAE\xEF\xBA\xA3\xEF\xBA\x92\xEF\xBA\x8E") != std::string::npos)
        << text;
  }
}

// A header and a footer are drawn on every page, the footer's page fields filled in; the header's picture
// is the one part left out.
TEST(OfficeWorkerTools, HeadersAndFootersOnEveryPage) {
  TempDir dir;
  PELLUCORA_REQUIRE_OFFICE_FIXTURES(fx, dir.path());
  PELLUCORA_REQUIRE_PROGRAM("pdfinfo");
  const fs::path pdf = dir / "paged.pdf";
  std::string out, err;
  const std::vector<std::string> args{fx->paged_docx.string(), pdf.string()};
  ASSERT_EQ(run_office_worker(args, out, err, {}), 0) << err;
  EXPECT_EQ(out, "left-out: 1\n");
  EXPECT_TRUE(pellucora_office_testing::qpdf_check(pdf));
  const std::string info = pellucora_office_testing::program_output({"pdfinfo", pdf.string()}, dir / "info.txt");
  const auto at = info.find("Pages:");
  ASSERT_NE(at, std::string::npos) << info;
  const int pages = std::stoi(info.substr(at + 6));
  ASSERT_GE(pages, 3);
  for (int page = 1; page <= pages; ++page) {
    SCOPED_TRACE(page);
    const std::string text = pellucora_office_testing::program_output(
        {"pdftotext", "-f", std::to_string(page), "-l", std::to_string(page), pdf.string(), "-"}, dir / "page.txt");
    EXPECT_TRUE(text.starts_with("Running head")) << text;
    EXPECT_NE(text.find("Page " + std::to_string(page) + " of " + std::to_string(pages)), std::string::npos) << text;
  }
  EXPECT_NE(pellucora_office_testing::pdf_text(pdf, dir.path()).find("Paragraph 150 has words"), std::string::npos);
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
  EXPECT_EQ(err, "not a ZIP archive\n");
  EXPECT_FALSE(fs::exists(dir / "o.pdf"));
}

}  // namespace
}  // namespace pellucora_office
