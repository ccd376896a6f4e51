// Pages scaled to the narrowest width take their annotations with them, judged by
// poppler: the words of every comment and field are still on their page, and
// every point an annotation holds is scaled as the content is.
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>

#include <sstream>

#include "pellucora/pdf/pdf.hpp"
#include "pellucora/testing/pdf_builder.hpp"
#include "pellucora/testing/pdf_fixtures.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using namespace pellucora_pdf;
using pellucora_testing::PdfBuilder;
using pellucora_testing::ref;
using pellucora_testing::TempDir;
namespace fs = std::filesystem;

// Page 1 is 300 x 400 and plain; page 2 is 600 x 800 with a comment of free
// text near its right edge (shown through its appearance), a text field, a
// highlight, an ink stroke, a line, a polygon and a square, and a pop-up only
// the square lists. Halved, everything right of x = 300 would leave the page.
std::string annotated_pdf() {
  PdfBuilder b;
  const int catalog = b.reserve(), tree = b.reserve(), wide = b.reserve();
  const std::string res = b.resources();
  const int narrow = b.add("<< /Type /Page /Parent " + ref(tree) + " /MediaBox [0 0 300 400] /Contents " +
                           ref(b.mark_content(1)) + " >>");
  auto form = [&](const std::string& text) {
    return b.stream("BT /F1 12 Tf 2 6 Td (" + text + ") Tj ET",
                    " /Type /XObject /Subtype /Form /BBox [0 0 160 24] /Resources " + res);
  };
  const int note = b.add(
      "<< /Type /Annot /Subtype /FreeText /Rect [420 700 580 724] /Contents (NOTEWORD) /DA "
      "(/F1 12 Tf) /CL [340 600 380 650 420 712] /RD [1 1 1 1] /AP << /N " +
      ref(form("NOTEWORD")) + " >> >>");
  const int field = b.add(
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (f) /V (FIELDWORD) /Rect [400 100 560 124] "
      "/AP << /N " +
      ref(form("FIELDWORD")) + " >> >>");
  const int highlight = b.add(
      "<< /Type /Annot /Subtype /Highlight /Rect [400 300 500 320] /QuadPoints [400 320 500 "
      "320 400 300 500 300] >>");
  const int ink = b.add(
      "<< /Type /Annot /Subtype /Ink /Rect [380 380 520 460] /InkList [[400 400 500 440] [390 "
      "450]] >>");
  const int line = b.add("<< /Type /Annot /Subtype /Line /Rect [300 500 600 560] /L [310 510 590 550] >>");
  const int polygon = b.add(
      "<< /Type /Annot /Subtype /Polygon /Rect [400 200 500 280] /Vertices [400 200 500 200 "
      "450 280] >>");
  const int popup = b.reserve();
  const int square = b.add("<< /Type /Annot /Subtype /Square /Rect [420 600 520 640] /Popup " + ref(popup) + " >>");
  b.set(popup, "<< /Type /Annot /Subtype /Popup /Rect [440 560 580 600] /Parent " + ref(square) + " >>");
  b.set(wide, "<< /Type /Page /Parent " + ref(tree) + " /MediaBox [0 0 600 800] /Resources " + res + " /Contents " +
                  ref(b.mark_content(2)) + " /Annots [" + ref(note) + " " + ref(field) + " " + ref(highlight) + " " +
                  ref(ink) + " " + ref(line) + " " + ref(polygon) + " " + ref(square) + "] >>");
  b.set(tree, "<< /Type /Pages /Kids [" + ref(narrow) + " " + ref(wide) + "] /Count 2 >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(tree) + " /AcroForm << /Fields [" + ref(field) + "] >> >>");
  return b.build(catalog);
}

// The numbers of an array as text, "a b c ...", or of a list of arrays with
// " | " between them.
std::string numbers(QPDFObjectHandle value) {
  std::ostringstream out;
  bool first = true;
  for (auto& item : value.getArrayAsVector()) {
    if (!first) out << (item.isArray() ? " | " : " ");
    first = false;
    if (item.isArray()) out << numbers(item);
    else out << item.getNumericValue();
  }
  return out.str();
}

TEST(SameWidthAnnotations, EveryPointIsScaledAsTheContent) {
  TempDir dir;
  pellucora_pdf_fixtures::write(dir / "in.pdf", annotated_pdf());
  ASSERT_TRUE(assemble_pdf({dir / "in.pdf"}, {{0, 0, 0}, {0, 1, 0}}, true, dir / "out.pdf").has_value());
  QPDF q;
  q.processFile((dir / "out.pdf").c_str());
  auto annots = std::vector<QPDFObjectHandle>(q.getAllPages()).at(1).getKey("/Annots");
  ASSERT_EQ(annots.getArrayNItems(), 7);
  struct Case {
    int index;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {0, "/Rect", "210 350 290 362"},
      {0, "/CL", "170 300 190 325 210 356"},
      {0, "/RD", "0.5 0.5 0.5 0.5"},
      {1, "/Rect", "200 50 280 62"},
      {2, "/QuadPoints", "200 160 250 160 200 150 250 150"},
      {3, "/InkList", "200 200 250 220 | 195 225"},
      {4, "/L", "155 255 295 275"},
      {5, "/Vertices", "200 100 250 100 225 140"},
      {6, "/Rect", "210 300 260 320"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(numbers(annots.getArrayItem(c.index).getKey(c.key)), c.expected) << c.index << " " << c.key;
  EXPECT_EQ(numbers(annots.getArrayItem(6).getKey("/Popup").getKey("/Rect")), "220 280 290 300");
  // A viewer that draws the comment anew fits its text to the scaled rectangle.
  EXPECT_EQ(annots.getArrayItem(0).getKey("/DA").getStringValue(), "/F1 6.0 Tf");
  // The narrow page and its content are untouched.
  EXPECT_EQ(numbers(std::vector<QPDFObjectHandle>(q.getAllPages()).at(0).getKey("/MediaBox")), "0 0 300 400");
}

// Splitting the same file into parts, one scaled and one not, starts each part
// from the document as read: the second part's annotations are where they were.
TEST(SameWidthAnnotations, APartAfterAScaledOneStartsFromTheFileAsRead) {
  TempDir dir;
  pellucora_pdf_fixtures::write(dir / "in.pdf", annotated_pdf());
  std::vector<AssemblyPart> parts = {{{{0, 0, 0}, {0, 1, 0}}, true, dir / "a.pdf"},
                                     {{{0, 1, 0}}, false, dir / "b.pdf"}};
  ASSERT_TRUE(assemble_pdf_parts(dir / "in.pdf", parts).has_value());
  QPDF q;
  q.processFile((dir / "b.pdf").c_str());
  EXPECT_EQ(
      numbers(std::vector<QPDFObjectHandle>(q.getAllPages()).at(0).getKey("/Annots").getArrayItem(0).getKey("/Rect")),
      "420 700 580 724");
}

// Poppler's text of each page: the words of the comments and the field stay
// on the scaled page (they were dropped as lying off the page before).
TEST(SameWidthAnnotations, PopplerStillFindsEveryWordOnItsPage) {
  if (pellucora_testing::find_program("pdftotext").empty())
    GTEST_SKIP() << "SKIPPED: `pdftotext` is needed (run scripts/setup.sh)";
  TempDir dir;
  pellucora_pdf_fixtures::write(dir / "in.pdf", annotated_pdf());
  ASSERT_TRUE(assemble_pdf({dir / "in.pdf"}, {{0, 0, 0}, {0, 1, 0}}, true, dir / "out.pdf").has_value());
  auto page_text = [&](const fs::path& pdf, int page) {
    return pellucora_testing::run_program(
               {"pdftotext", "-f", std::to_string(page), "-l", std::to_string(page), pdf.string(), "-"})
        .out;
  };
  for (const fs::path& pdf : {dir / "in.pdf", dir / "out.pdf"}) {
    const std::string text = page_text(pdf, 2);
    EXPECT_NE(text.find("NOTEWORD"), std::string::npos) << pdf << ": " << text;
    EXPECT_NE(text.find("FIELDWORD"), std::string::npos) << pdf << ": " << text;
    EXPECT_NE(text.find("MARK-2"), std::string::npos) << pdf << ": " << text;
  }
  if (!pellucora_testing::find_program("qpdf").empty())
    EXPECT_EQ(pellucora_testing::run_quiet({"qpdf", "--check", (dir / "out.pdf").string()}), 0);
}

}  // namespace
