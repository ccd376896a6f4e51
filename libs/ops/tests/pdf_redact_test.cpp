// PDF redaction against the fake runner: the parameter checks, Ghostscript's
// exact command line, the private raster folder, the painted picture that
// replaces the page, and what is left when a run fails or is stopped.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include "pellucora/codec/picture.hpp"
#include "pellucora/ops/pdf_edits.hpp"
#include "pellucora/ops/run_edit.hpp"
#include "pellucora/pdf/redact.hpp"
#include "pellucora/testing/pdf_builder.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/tools/fake_runner.hpp"

namespace {

using namespace pellucora_ops;
using pellucora_ops::pdf::PageArea;
using pellucora_ops::pdf::PdfRedact;
using pellucora_testing::PdfBuilder;
using pellucora_testing::ref;
using pellucora_testing::TempDir;
using pellucora_tools::FakeToolRunner;
namespace fs = std::filesystem;

// Pages of the given boxes and turns, each with some text.
std::string pages_pdf(const std::vector<std::pair<std::string, int>>& pages) {
  PdfBuilder b;
  // The catalog and page tree get their object numbers before any page exists, because each page
  // names the tree as its /Parent while the tree lists the pages as /Kids; `set` fills both in
  // once the pages are made.
  const int catalog = b.reserve();
  const int tree = b.reserve();
  std::string kids;
  int n = 0;
  for (const auto& [box, turn] : pages) {
    // Pages are numbered from 1, so page k draws MARK-k and carries one Text note reading NOTE-k;
    // the tests count that single /Annots entry to see which pages were kept as they were.
    const int content = b.mark_content(++n);
    kids += ref(b.add("<< /Type /Page /Parent " + ref(tree) + " /MediaBox [" + box + "] /Rotate " +
                      std::to_string(turn) + " /Resources " + b.resources() + " /Contents " + ref(content) +
                      " /Annots [<< /Type /Annot /Subtype /Text /Rect [0 0 10 10] /Contents (NOTE-" +
                      std::to_string(n) + ") >>] >>")) +
            " ";
  }
  // /Count is the number of pairs given, so it always matches the Kids written above.
  b.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  // The Info title and the empty AcroForm give the redaction something to drop:
  // ThePageBecomesThePaintedPicture expects no /Info in the trailer and only /Pages and /Type left
  // in the catalog.
  const int info = b.add("<< /Title (INFO-TITLE) >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(tree) + " /AcroForm << /Fields [] >> >>");
  return b.build(catalog, "/Info " + ref(info));
}

// Ghostscript's stand-in: one white page of the size the resolution asks, in the
// folder of the output pattern; it checks that the folder is private first.
struct FakeGs {
  // The page size in points that the fake draws; tests set it to the size of the redacted page as
  // readers show it, after its turn.
  double width_pt = 612, height_pt = 792;
  // Both are recorded while the fake runs, so a test can check afterwards that the folder was
  // private then and is gone once the run is over.
  bool private_folder = false;
  std::string folder;
  // The closure captures `this`, so the FakeGs must live as long as the runner that calls it;
  // Fixture holds both as members for that reason.
  std::function<void(const pellucora_tools::ToolRun&)> effect() {
    return [this](const pellucora_tools::ToolRun& run) {
      std::string pattern;
      int dpi = 0;
      // Only the output pattern and the resolution are read from the command; 13 is the length of
      // "-sOutputFile=".
      for (const auto& a : run.args) {
        if (a.starts_with("-sOutputFile=")) pattern = a.substr(13);
        if (a.starts_with("-r")) dpi = std::stoi(a.substr(2));
      }
      std::string file = pattern;
      // Fills in the page number the way Ghostscript would for the first page, then collapses each
      // "%%" to one "%". For example, a folder written as "a%%d b" becomes the real folder "a%d
      // b".
      file.replace(file.find("%05d"), 4, "00001");
      for (std::size_t at = 0; (at = file.find("%%", at)) != std::string::npos; ++at) file.erase(at, 1);
      folder = fs::path(file).parent_path().string();
      struct stat st {};
      // lstat is used rather than stat, so a symbolic link to a directory does not count; the mode
      // bits must be exactly 0700.
      private_folder = ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700;
      // Pixels are points times dpi over 72, rounded. For example, 612 x 792 points at the default
      // 200 dpi gives 1700 x 2200 pixels, and 300 x 400 points at 72 dpi gives 300 x 400.
      auto picture = pellucora_codec::Picture::make(static_cast<std::uint32_t>(std::lround(width_pt * dpi / 72)),
                                                    static_cast<std::uint32_t>(std::lround(height_pt * dpi / 72)),
                                                    pellucora_codec::PixelLayout::Rgb8);
      // Every byte set to 255 makes a white RGB page, so any colour in the result can only come
      // from the painted areas.
      std::fill(picture.data.begin(), picture.data.end(), 255);
      auto saved = pellucora_codec::save_picture(picture, file, pellucora_codec::PictureFormat::Png, 90);
      ASSERT_TRUE(saved) << file << ": " << pellucora_codec::codec_error_message(saved.error());
    };
  }
};

// Each case builds a fresh Fixture: its own temporary folder, input file, empty "out" folder and
// fake runner with no recorded runs.
struct Fixture {
  TempDir dir;
  FakeToolRunner runner;
  FakeGs gs;
  pellucora_tools::ToolPaths tools;
  pellucora_core::CancelFlag cancel;
  fs::path input;
  // The default name starts with a dash, so the command test can check that the input never
  // reaches Ghostscript in a form it would read as a switch.
  explicit Fixture(const std::string& pdf, const char* name = "-doc.pdf") {
    tools.ghostscript = "/usr/bin/gs";
    tools.runner = &runner;
    input = dir / name;
    pellucora_testing::write_file(input, pdf);
    fs::create_directories(dir / "out");
    // Tests below register "gs" again to make it fail, draw nothing, or wait until it is stopped.
    runner.on("gs", {.effect = gs.effect()});
  }
  std::expected<fs::path, EditError> run(const PdfRedact& r) {
    return pdf::run_pdf_redact(r, input, dir / "out", tools, cancel);
  }
};

// Only the areas are set; every other field keeps its default, which the command test shows
// reaching Ghostscript as -r200.
PdfRedact areas(std::vector<PageArea> list) {
  PdfRedact r;
  r.areas = std::move(list);
  return r;
}

// Each refused case must fail as BadParameter, its text must contain the expected piece, and
// Ghostscript must never have been started.
TEST(PdfRedact, ParameterChecks) {
  const std::string letter = pages_pdf({{"0 0 612 792", 0}, {"0 0 612 792", 90}});
  struct Case {
    PdfRedact record;
    std::string error;  // empty: accepted
  };
  // NaN must be refused wherever it appears: as a position it fails the fit check, and as a height
  // it fails the size check.
  const double nan = std::nan("");
  // Takes the record by value, applies the setter to that copy and returns it, so each case starts
  // from its own record.
  auto with = [](PdfRedact r, auto set) {
    set(r);
    return r;
  };
  const Case cases[] = {
      {PdfRedact{}, "`areas`: give at least one area"},
      {areas({{0, 0, 612, 792, "1"}}), ""},
      {areas({{0, 0, 612.5, 792, "1"}}), ""},
      {areas({{0, 0, 613, 792, "1"}}), "`areas`: 0,0,613,792 must fit on page 1 (612 x 792)"},
      {areas({{0, 0, 0, 10, "1"}}), "`areas`: give a width and height above 0"},
      {areas({{72, 72, 72, 0, ""}}), "`areas`: give a width and height above 0"},
      {areas({{-1, 0, 10, 10, "1"}}), "`areas`: -1,0,10,10 must fit on page 1 (612 x 792)"},
      {areas({{nan, 72, 144, 36, "1"}}), "`areas`: NaN,72,144,36 must fit on page 1 (612 x 792)"},
      {areas({{0, 0, 10, nan, ""}}), "`areas`: give a width and height above 0"},
      // Page 2 is turned: it is 792 wide as shown.
      {areas({{0, 0, 792, 612, "2"}}), ""},
      {areas({{0, 0, 792, 612, ""}}), "`areas`: 0,0,792,612 must fit on page 1 (612 x 792)"},
      {areas({{0, 0, 10, 10, "2@90"}}), "turn"},
      {with(areas({{0, 0, 10, 10, "1"}}), [](PdfRedact& r) { r.dpi = 71; }), "`dpi`: 71: use 72 to 600"},
      {with(areas({{0, 0, 10, 10, "1"}}), [](PdfRedact& r) { r.dpi = 601; }), "`dpi`: 601: use 72 to 600"},
      {with(areas({{0, 0, 10, 10, "1"}}), [](PdfRedact& r) { r.dpi = 72; }), ""},
      {with(areas({{0, 0, 10, 10, "1"}}), [](PdfRedact& r) { r.color = "#00000080"; }),
       "`color`: must not be see-through: what is under it would still show"},
      {with(areas({{0, 0, 10, 10, "1"}}), [](PdfRedact& r) { r.color = "#000000ff"; }), ""},
      {with(areas({{0, 0, 10, 10, "1"}}), [](PdfRedact& r) { r.color = "red"; }), "`color`"},
  };
  for (const auto& c : cases) {
    Fixture f(letter);
    f.gs.width_pt = 612;
    auto got = f.run(c.record);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << edit_error_text(got.error());
    } else {
      ASSERT_FALSE(got.has_value()) << c.error;
      EXPECT_EQ(got.error().kind, EditError::Kind::BadParameter) << c.error;
      EXPECT_NE(edit_error_text(got.error()).find(c.error), std::string::npos)
          << edit_error_text(got.error()) << " / " << c.error;
      EXPECT_TRUE(f.runner.runs().empty());
    }
  }
}

// TMPDIR points at a folder whose name holds "%d" and a space, to show that the folder name
// reaches Ghostscript's output pattern escaped.
TEST(PdfRedact, GhostscriptCommandAndPrivateFolder) {
  TempDir tmp;
  const fs::path odd = tmp / "a%d b";
  fs::create_directories(odd);
  pellucora_testing::ScopedEnv env({{"TMPDIR", odd.string()}});
  Fixture f(pages_pdf({{"0 0 612 792", 0}, {"0 0 612 792", 0}, {"0 0 612 792", 0}}));
  auto made = f.run(areas({{72, 72, 100, 50, "2"}}));
  ASSERT_TRUE(made) << edit_error_text(made.error());
  EXPECT_EQ(made->filename(), "-doc (redacted).pdf");
  const auto runs = f.runner.args_of("gs");
  ASSERT_EQ(runs.size(), 1u);
  const auto& a = runs[0];
  // Exactly 13 arguments: nine fixed switches, the output pattern, the first and last page, and
  // the input.
  ASSERT_EQ(a.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + 9),
            (std::vector<std::string>{"-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-dUseCropBox", "-sDEVICE=png16m",
                                      "-r200", "-dTextAlphaBits=4", "-dGraphicsAlphaBits=4"}));
  // The folder's "%" is doubled, so Ghostscript reads only the page number as a pattern.
  EXPECT_TRUE(a[9].starts_with("-sOutputFile=" + (tmp / "a%%d b").string() + "/pellucora-thumbs-")) << a[9];
  EXPECT_TRUE(a[9].ends_with("/p%05d.png")) << a[9];
  // Only page 2 holds an area, so only that page is drawn.
  EXPECT_EQ(a[10], "-dFirstPage=2");
  EXPECT_EQ(a[11], "-dLastPage=2");
  EXPECT_EQ(a[12], f.input.string());  // absolute: "-doc.pdf" is never a switch
  EXPECT_TRUE(f.gs.private_folder);
  // The raster folder is deleted after the run; only the redacted PDF is left in the output
  // folder.
  EXPECT_FALSE(fs::exists(f.gs.folder));
  EXPECT_EQ(pellucora_testing::names_in(f.dir / "out"), std::vector<std::string>{"-doc (redacted).pdf"});
}

TEST(PdfRedact, ThePageBecomesThePaintedPicture) {
  // Page 2 is 400 x 300 points turned 90 degrees, so readers show it as 300 x 400.
  Fixture f(pages_pdf({{"0 0 612 792", 0}, {"0 0 400 300", 90}, {"0 0 612 792", 0}}));
  f.gs.width_pt = 300;  // page 2 as shown
  f.gs.height_pt = 400;
  // Areas are measured from the top left of the page as shown. Here x runs from 30 to 89 and y
  // from 40 to 119, so pixels (89,119) are red, while (90,119), (29,40) and (30,120) are just
  // outside the area and stay white.
  PdfRedact r = areas({{30, 40, 60, 80, "2"}});
  r.color = "#ff0000";
  r.dpi = 72;
  auto made = f.run(r);
  ASSERT_TRUE(made) << edit_error_text(made.error());
  QPDF q;
  q.processFile(made->c_str());
  auto pages = q.getAllPages();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_TRUE(q.getTrailer().getKey("/Info").isNull());
  auto catalog = q.getRoot();
  EXPECT_EQ(catalog.getKeys(), (std::set<std::string>{"/Pages", "/Type"}));
  // Pages 1 and 3 keep their content and annotations.
  EXPECT_EQ(pages[0].getKey("/Annots").getArrayNItems(), 1);
  EXPECT_EQ(pages[2].getKey("/Annots").getArrayNItems(), 1);
  EXPECT_TRUE(pages[0].getKey("/Resources").getKey("/Font").isDictionary());
  auto page = pages[1];
  // The turn is baked into the picture, so the new page has no rotation and boxes of the shown
  // size.
  EXPECT_EQ(page.getKey("/Rotate").getIntValue(), 0);
  EXPECT_EQ(page.getKey("/MediaBox").unparse(), "[ 0 0 300 400 ]");
  EXPECT_EQ(page.getKey("/CropBox").unparse(), "[ 0 0 300 400 ]");
  EXPECT_TRUE(page.getKey("/Annots").isNull());
  auto content = page.getKey("/Contents").getStreamData(qpdf_dl_generalized);
  // The content stream scales the unit-square image to the full 300 x 400 page.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(content->getBuffer()), content->getSize()),
            "q 300 0 0 400 0 0 cm /Picture Do Q");
  auto picture = page.getKey("/Resources").getKey("/XObject").getKey("/Picture");
  ASSERT_TRUE(picture.isStream());
  EXPECT_EQ(picture.getDict().getKey("/Filter").unparse(), "/FlateDecode");
  EXPECT_EQ(picture.getDict().getKey("/Width").getIntValue(), 300);
  EXPECT_EQ(picture.getDict().getKey("/Height").getIntValue(), 400);
  auto data = picture.getStreamData(qpdf_dl_generalized);
  // Decoded, the picture is raw RGB: 300 x 400 pixels x 3 bytes = 360000 bytes.
  ASSERT_EQ(data->getSize(), 300u * 400u * 3u);
  auto px = [&](int x, int y) {
    const auto* p = data->getBuffer() + (static_cast<std::size_t>(y) * 300 + x) * 3;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(px(30, 40), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(px(89, 119), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(px(90, 119), (std::array<int, 3>{255, 255, 255}));
  EXPECT_EQ(px(29, 40), (std::array<int, 3>{255, 255, 255}));
  EXPECT_EQ(px(30, 120), (std::array<int, 3>{255, 255, 255}));
}

TEST(PdfRedact, FailuresLeaveNothing) {
  const std::string pdf = pages_pdf({{"0 0 612 792", 0}, {"0 0 612 792", 0}});
  {
    // A page whose size cannot be read is not redacted on a guess of Letter.
    Fixture f(pages_pdf({{"0 0 612 792", 0}, {"0 0 /Wide /High", 0}}));
    auto made = f.run(areas({{0, 0, 10, 10, "2"}}));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "page 2: the size of the page cannot be read");
    EXPECT_TRUE(f.runner.runs().empty());
    EXPECT_TRUE(pellucora_testing::names_in(f.dir / "out").empty());
  }
  {
    Fixture f(pdf);
    // When Ghostscript exits with 1, the error is the line "   **** Unable to open the file",
    // leading spaces and all, not the first line of its output.
    f.runner.on("gs", {.exit_code = 1, .err = "GPL Ghostscript: trouble\n   **** Unable to open the file\n"});
    auto made = f.run(areas({{0, 0, 10, 10, ""}}));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "   **** Unable to open the file");
    EXPECT_TRUE(pellucora_testing::names_in(f.dir / "out").empty());
  }
  {
    Fixture f(pdf);
    // Ghostscript succeeds here but draws no picture, so there is no page to put in the PDF.
    f.runner.on("gs", {});
    auto made = f.run(areas({{0, 0, 10, 10, ""}}));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "no pages");
  }
  {
    Fixture f(pdf);
    // The flag is set before the run starts, so no program is started at all.
    f.cancel.set();
    auto made = f.run(areas({{0, 0, 10, 10, ""}}));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, EditError::Kind::Cancelled);
    EXPECT_TRUE(f.runner.runs().empty());
    EXPECT_TRUE(pellucora_testing::names_in(f.dir / "out").empty());
  }
  {
    // Stopped while Ghostscript draws: it is stopped, nothing stays.
    Fixture f(pdf);
    // This copy must share its state with f.cancel, since setting it is what stops the run;
    // until_stopped keeps the fake running until it is stopped.
    pellucora_core::CancelFlag cancel = f.cancel;
    f.runner.on("gs", {.effect = [cancel](const pellucora_tools::ToolRun&) mutable { cancel.set(); },
                       .until_stopped = true});
    auto made = f.run(areas({{0, 0, 10, 10, ""}}));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, EditError::Kind::Cancelled);
    EXPECT_TRUE(pellucora_testing::names_in(f.dir / "out").empty());
  }
  {
    // A page of 200 x 200 inches at 600 dpi: refused before Ghostscript draws it.
    Fixture f(pages_pdf({{"0 0 14400 14400", 0}}));
    PdfRedact r = areas({{0, 0, 10, 10, ""}});
    r.dpi = 600;
    auto made = f.run(r);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "page 1: 14400 x 14400 points at 600 dpi is too large a picture; use a lower dpi");
    EXPECT_TRUE(f.runner.runs().empty());
    EXPECT_TRUE(pellucora_testing::names_in(f.dir / "out").empty());
  }
  {
    // Empty tool paths give no Ghostscript to run: the result is ToolMissing, and nothing is
    // written.
    pellucora_tools::ToolPaths none;
    Fixture f(pdf);
    auto made = pdf::run_pdf_redact(areas({{0, 0, 10, 10, ""}}), f.input, f.dir / "out", none, f.cancel);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, EditError::Kind::ToolMissing);
    EXPECT_TRUE(pellucora_testing::names_in(f.dir / "out").empty());
  }
}

TEST(PdfRedact, AWidgetWhoseParentIsAPageLeavesThePagesAlone) {
  // Some writers name a page as a widget's Parent; trimming form fields must not
  // walk from there into the page tree and cut its Kids.
  PdfBuilder b;
  const int catalog = b.reserve();
  const int tree = b.reserve();
  int page[3];
  for (int& p : page) p = b.reserve();
  const int field = b.add("<< /FT /Tx /T (name) /Kids [] >>");
  // This widget names page 1 as its Parent; only page 3 lists it, together with the real field's
  // widget.
  const int odd_widget = b.add("<< /Type /Annot /Subtype /Widget /Rect [0 0 10 10] /Parent " + ref(page[0]) + " >>");
  const int widget = b.add("<< /Type /Annot /Subtype /Widget /Rect [0 0 10 10] /Parent " + ref(field) + " >>");
  b.set(field, "<< /FT /Tx /T (name) /Kids [" + ref(widget) + "] >>");
  for (int i = 0; i < 3; ++i) {
    const std::string annots = i == 2 ? " /Annots [" + ref(odd_widget) + " " + ref(widget) + "]" : "";
    b.set(page[i], "<< /Type /Page /Parent " + ref(tree) + " /MediaBox [0 0 612 792] /Resources " + b.resources() +
                       " /Contents " + ref(b.mark_content(i + 1)) + annots + " >>");
  }
  b.set(tree, "<< /Type /Pages /Kids [" + ref(page[0]) + " " + ref(page[1]) + " " + ref(page[2]) + "] /Count 3 >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(tree) + " /AcroForm << /Fields [" + ref(field) + "] >> >>");
  Fixture f(b.build(catalog));
  // Page 2 is redacted; pages 1 and 3, which the odd widget touches, must come out unchanged.
  auto made = f.run(areas({{30, 40, 60, 80, "2"}}));
  ASSERT_TRUE(made) << edit_error_text(made.error());
  QPDF q;
  q.processFile(made->c_str());
  QPDFObjectHandle root = q.getRoot().getKey("/Pages");
  // If trimming the fields had followed the widget's Parent into the page tree, Kids and Count
  // would have lost pages here.
  EXPECT_EQ(root.getKey("/Kids").getArrayNItems(), 3);
  EXPECT_EQ(root.getKey("/Count").getIntValue(), 3);
  auto pages = q.getAllPages();
  ASSERT_EQ(pages.size(), 3u);
  // Only the redacted page became a picture; the others keep their own content.
  EXPECT_TRUE(pages[0].getKey("/Resources").getKey("/Font").isDictionary());
  EXPECT_TRUE(pages[1].getKey("/Resources").getKey("/XObject").getKey("/Picture").isStream());
  EXPECT_EQ(pages[2].getKey("/Annots").getArrayNItems(), 2);
}

// The shortest text that reads back as the same float: 595.28f prints as "595.28", not as its long
// binary expansion, and 1e10 prints with no exponent.
TEST(PdfRedact, FloatText) {
  EXPECT_EQ(pellucora_pdf::shortest_float_text(612.0f), "612");
  EXPECT_EQ(pellucora_pdf::shortest_float_text(595.28f), "595.28");
  EXPECT_EQ(pellucora_pdf::shortest_float_text(1e10f), "10000000000");
}

}  // namespace
