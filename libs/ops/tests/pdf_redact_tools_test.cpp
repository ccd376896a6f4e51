// PDF redaction with the real Ghostscript, judged by pdftotext and qpdf: the
// redacted page's words are gone from the text and from every byte of the
// file, and the other pages keep their text, links and annotations.
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>

#include "pellucora/ops/pdf_edits.hpp"
#include "pellucora/ops/run_edit.hpp"
#include "pellucora/testing/pdf_builder.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/tools/discovery.hpp"

namespace {

using namespace pellucora_ops;
using pellucora_ops::pdf::PdfRedact;
using pellucora_testing::PdfBuilder;
using pellucora_testing::ref;
using pellucora_testing::TempDir;
namespace fs = std::filesystem;

// Page 1 holds "SECRET" in its text, a comment, a form field whose parent is
// shared with a field on page 3, the outline and the document information;
// page 3 links to page 1 and answers page 1's comment.
std::string form_pdf() {
  PdfBuilder b;
  const int catalog = b.reserve(), tree = b.reserve();
  int page[3];
  for (int& p : page) p = b.reserve();
  const std::string res = b.resources();
  const int c1 = b.stream("BT /F1 24 Tf 72 700 Td (SECRET-TEXT) Tj ET BT /F1 24 Tf 72 100 Td (SECRET-BOTTOM) Tj ET");
  const int c2 = b.mark_content(2);
  const int c3 = b.mark_content(3);
  const int note = b.add("<< /Type /Annot /Subtype /Text /Rect [100 100 120 120] /Contents (SECRET-NOTE) /P " +
                         ref(page[0]) + " >>");
  const int reply = b.add("<< /Type /Annot /Subtype /Text /Rect [100 100 120 120] /Contents (reply) /IRT " +
                          ref(note) + " /P " + ref(page[2]) + " >>");
  const int field = b.reserve();
  const int ap1 = b.stream("BT /F1 12 Tf 2 5 Td (SECRET-FIELD) Tj ET",
                           " /Type /XObject /Subtype /Form /BBox [0 0 200 20] /Resources " + res);
  const int ap3 = b.stream("BT /F1 12 Tf 2 5 Td (KEPT-FIELD) Tj ET",
                           " /Type /XObject /Subtype /Form /BBox [0 0 200 20] /Resources " + res);
  const int w1 = b.add("<< /Type /Annot /Subtype /Widget /Rect [72 400 272 420] /T (a) /V (SECRET-FIELD) /Parent " +
                       ref(field) + " /P " + ref(page[0]) + " /AP << /N " + ref(ap1) + " >> >>");
  const int w3 = b.add("<< /Type /Annot /Subtype /Widget /Rect [72 400 272 420] /T (b) /V (KEPT-FIELD) /Parent " +
                       ref(field) + " /P " + ref(page[2]) + " /AP << /N " + ref(ap3) + " >> >>");
  b.set(field, "<< /FT /Tx /T (group) /Kids [" + ref(w1) + " " + ref(w3) + "] >>");
  const int link = b.add("<< /Type /Annot /Subtype /Link /Rect [0 0 50 50] /Dest [" + ref(page[0]) + " /Fit] >>");
  b.set(page[0], "<< /Type /Page /Parent " + ref(tree) + " /MediaBox [0 0 612 792] /Resources " + res +
                     " /Contents " + ref(c1) + " /Annots [" + ref(note) + " " + ref(w1) + "] >>");
  b.set(page[1], "<< /Type /Page /Parent " + ref(tree) + " /MediaBox [0 0 612 792] /Resources " + res +
                     " /Contents " + ref(c2) + " >>");
  b.set(page[2], "<< /Type /Page /Parent " + ref(tree) + " /MediaBox [0 0 612 792] /Resources " + res +
                     " /Contents " + ref(c3) + " /Annots [" + ref(link) + " " + ref(reply) + " " + ref(w3) + "] >>");
  b.set(tree, "<< /Type /Pages /Kids [" + ref(page[0]) + " " + ref(page[1]) + " " + ref(page[2]) + "] /Count 3 >>");
  const int outlines = b.reserve();
  const int item = b.add("<< /Title (SECRET-BOOKMARK) /Parent " + ref(outlines) + " /Dest [" + ref(page[0]) +
                         " /Fit] >>");
  b.set(outlines, "<< /Type /Outlines /First " + ref(item) + " /Last " + ref(item) + " /Count 1 >>");
  const int info = b.add("<< /Title (SECRET-INFO) >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(tree) + " /Outlines " + ref(outlines) +
                     " /AcroForm << /Fields [" + ref(field) + "] >> >>");
  return b.build(catalog, "/Info " + ref(info));
}

class PdfRedactTools : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"gs", "qpdf", "pdftotext"}) {
      if (pellucora_testing::find_program(p).empty())
        GTEST_SKIP() << "SKIPPED: `" << p << "` is needed (run scripts/setup.sh)";
    }
    tools = pellucora_tools::discover_tools(std::nullopt);
    fs::create_directories(dir / "out");
  }
  // The redaction of `areas` at 72 dots per inch of `pdf`, written as `name`.
  std::expected<std::vector<fs::path>, EditError> redact_areas(const std::string& name, const std::string& pdf,
                                                               std::vector<pdf::PageArea> areas) {
    const auto input = dir / name;
    pellucora_testing::write_file(input, pdf);
    PdfRedact r;
    r.areas = std::move(areas);
    r.dpi = 72;
    const fs::path files[] = {input};
    return run_edit(Edit{r}, files, dir / "out", EditEnv{tools}, cancel, {});
  }
  fs::path redact(const std::string& pdf, const std::string& pages) {
    auto made = redact_areas("in.pdf", pdf, {{0, 0, 612, 300, pages}});
    EXPECT_TRUE(made) << edit_error_text(made.error());
    return made ? made->at(0) : fs::path();
  }
  // A one-page PDF drawing `content` in `boxes`, where "@BOX" becomes a
  // reference to an object [0 0 300 300].
  static std::string one_page(std::string boxes, const std::string& content) {
    PdfBuilder b;
    const int catalog = b.reserve(), tree = b.reserve();
    if (auto at = boxes.find("@BOX"); at != std::string::npos) boxes.replace(at, 4, ref(b.add("[0 0 300 300]")));
    const int stream = b.stream(content);
    const int page = b.add("<< /Type /Page /Parent " + ref(tree) + " " + boxes + " /Resources " + b.resources() +
                           " /Contents " + ref(stream) + " >>");
    b.set(tree, "<< /Type /Pages /Kids [" + ref(page) + "] /Count 1 >>");
    b.set(catalog, "<< /Type /Catalog /Pages " + ref(tree) + " >>");
    return b.build(catalog);
  }
  std::string text_of(const fs::path& pdf) {
    const auto txt = dir / "text.txt";
    EXPECT_EQ(pellucora_testing::run_quiet({"pdftotext", pdf.string(), txt.string()}), 0);
    return pellucora_testing::read_file(txt);
  }
  std::string plain_bytes(const fs::path& pdf) {
    const auto qdf = dir / "plain.pdf";
    EXPECT_EQ(pellucora_testing::run_quiet(
                  {"qpdf", "--qdf", "--object-streams=disable", pdf.string(), qdf.string()}),
              0);
    return pellucora_testing::read_file(qdf);
  }
  TempDir dir;
  pellucora_tools::ToolPaths tools;
  pellucora_core::CancelFlag cancel;
};

TEST_F(PdfRedactTools, NothingOfTheRedactedPageRemains) {
  const auto made = redact(form_pdf(), "1");
  ASSERT_FALSE(made.empty());
  EXPECT_EQ(pellucora_testing::run_quiet({"qpdf", "--check", made.string()}), 0);
  const auto text = text_of(made);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("MARK-2"), std::string::npos) << text;
  EXPECT_NE(text.find("MARK-3"), std::string::npos) << text;
  const auto bytes = plain_bytes(made);
  EXPECT_EQ(bytes.find("SECRET"), std::string::npos);
  EXPECT_NE(bytes.find("KEPT-FIELD"), std::string::npos);
  QPDF q;
  q.processFile(made.c_str());
  auto pages = q.getAllPages();
  ASSERT_EQ(pages.size(), 3u);
  // Page 3 keeps its link (still leading to page 1), its reply and its field.
  auto annots = pages[2].getKey("/Annots");
  ASSERT_EQ(annots.getArrayNItems(), 3);
  EXPECT_EQ(annots.getArrayItem(0).getKey("/Dest").getArrayItem(0).getObjGen(), pages[0].getObjGen());
  EXPECT_TRUE(annots.getArrayItem(1).getKey("/IRT").isNull());
}

TEST_F(PdfRedactTools, SharedResourcesAndThreadsDoNotCarryTheWord) {
  const auto made = redact(pellucora_testing::secret_pdf(), "1");
  ASSERT_FALSE(made.empty());
  EXPECT_EQ(pellucora_testing::run_quiet({"qpdf", "--check", made.string()}), 0);
  EXPECT_EQ(plain_bytes(made).find("SECRETWORD"), std::string::npos);
  const auto text = text_of(made);
  EXPECT_NE(text.find("MARK-2"), std::string::npos) << text;
  EXPECT_NE(text.find("FORM-2"), std::string::npos) << text;
}

// A page shown 300 x 300: its box is an object of its own ("/MediaBox 6 0 R"), or
// its CropBox reaches beyond its MediaBox (as in pdf.js issue9713.pdf), which
// readers clip. The bar lands over the line it is asked to cover, on a page of
// the size readers show, and the picture is not stretched.
TEST_F(PdfRedactTools, ThePageIsTheSizeReadersShow) {
  if (pellucora_testing::find_program("pdftoppm").empty() || pellucora_testing::find_program("pdfinfo").empty())
    GTEST_SKIP() << "SKIPPED: `pdftoppm` and `pdfinfo` are needed (run scripts/setup.sh)";
  struct Case {
    const char* name;
    std::string boxes;  // "@BOX" becomes a reference to [0 0 300 300]
  };
  const Case cases[] = {
      {"box kept as an object", "/MediaBox @BOX"},
      {"crop box beyond the media box", "/MediaBox [0 0 300 300] /CropBox [0 0 600 600]"},
      {"crop box kept as an object beyond", "/MediaBox @BOX /CropBox [-50 -50 600 600]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pdf =
        one_page(c.boxes, "BT /F1 20 Tf 20 250 Td (SECRETLINE) Tj ET BT /F1 20 Tf 20 100 Td (KEPTLINE) Tj ET");
    // From the top left: the band of the first line, 30 to 70 points down.
    auto made = redact_areas("boxed.pdf", pdf, {{10, 30, 280, 40, "1"}});
    ASSERT_TRUE(made) << edit_error_text(made.error());
    const auto info = pellucora_testing::run_program({"pdfinfo", made->at(0).string()}).out;
    EXPECT_NE(info.find(" 300 x 300 pts\n"), std::string::npos) << info;
    EXPECT_EQ(text_of(made->at(0)).find("SECRETLINE"), std::string::npos);
    // Drawn again by poppler, in grey at one pixel a point: the band is black
    // from edge to edge of the area, and the kept line is dark where it was.
    const auto pgm = dir / "page";
    ASSERT_EQ(pellucora_testing::run_quiet(
                  {"pdftoppm", "-r", "72", "-gray", "-singlefile", made->at(0).string(), pgm.string()}),
              0);
    const std::string image = pellucora_testing::read_file(pgm.string() + ".pgm");
    const std::string header = "P5\n300 300\n255\n";
    ASSERT_TRUE(image.starts_with(header)) << image.substr(0, 20);
    auto at = [&](int x, int y) { return static_cast<unsigned char>(image[header.size() + y * 300 + x]); };
    int light_in_band = 0, dark_in_kept_line = 0;
    for (int y = 31; y < 69; ++y)
      for (int x = 11; x < 289; ++x) light_in_band += at(x, y) > 60;
    for (int y = 180; y < 205; ++y)
      for (int x = 20; x < 150; ++x) dark_in_kept_line += at(x, y) < 128;
    EXPECT_EQ(light_in_band, 0) << "the first line shows through";
    EXPECT_GT(dark_in_kept_line, 100) << "the second line is not where it was";
    fs::remove(made->at(0));
  }
}

// A CropBox that lies wholly outside the MediaBox shows nothing: the page's size
// is not guessed, and nothing is written.
TEST_F(PdfRedactTools, ACropBoxOutsideTheMediaBoxIsRefused) {
  const std::string pdf =
      one_page("/MediaBox [0 0 600 800] /CropBox [600 800 1000 1000]", "BT /F1 20 Tf 20 250 Td (SECRETLINE) Tj ET");
  auto made = redact_areas("outside.pdf", pdf, {{0, 0, 100, 100, "1"}});
  ASSERT_FALSE(made);
  EXPECT_EQ(edit_error_text(made.error()), "page 1: the size of the page cannot be read");
  EXPECT_TRUE(pellucora_testing::names_in(dir / "out").empty());
}

TEST_F(PdfRedactTools, EveryPageWhenPagesIsBlank) {
  const auto made = redact(form_pdf(), "");
  ASSERT_FALSE(made.empty());
  const auto text = text_of(made);
  EXPECT_EQ(text.find("MARK"), std::string::npos) << text;
  EXPECT_EQ(pellucora_testing::names_in(dir / "out"), std::vector<std::string>{"in (redacted).pdf"});
}

}  // namespace
