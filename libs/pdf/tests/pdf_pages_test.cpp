#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>
#include <fmt/format.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "pdf_document.hpp"
#include "pellucora/pdf/pdf.hpp"
#include "pellucora/testing/pdf_builder.hpp"
#include "pellucora/testing/pdf_fixtures.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using namespace pellucora_core;
using namespace pellucora_pdf;
using namespace pellucora_pdf_fixtures;
using pellucora_testing::TempDir;
namespace fs = std::filesystem;

bool holds(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

std::string marks_in(const fs::path& p) {
  const std::string text = plain_text_of(p);
  std::string found;
  for (int i = 1; i <= 20; ++i)
    if (holds(text, "(MARK-" + std::to_string(i) + ")")) found += std::to_string(i) + " ";
  return found;
}

// The pages of a file as (mark, Rotate, has Annots, MediaBox text) in page order.
struct Shown {
  std::string mark;
  long long rotate;
  bool annots;
};
std::vector<Shown> pages_of(const fs::path& p) {
  QPDF q;
  q.processFile(p.c_str());
  std::vector<Shown> out;
  for (QPDFObjectHandle page : q.getAllPages()) {
    std::string content;
    auto contents = page.getKey("/Contents");
    std::vector<QPDFObjectHandle> list = contents.isArray() ? contents.getArrayAsVector() : std::vector{contents};
    for (auto& c : list) {
      auto data = c.getStreamData(qpdf_dl_generalized);
      content += std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    }
    auto at = content.find("(MARK-");
    std::string mark = at == std::string::npos ? "" : content.substr(at + 6, content.find(')', at) - at - 6);
    out.push_back({mark, page.getKey("/Rotate").isInteger() ? page.getKey("/Rotate").getIntValue() : -1,
                   page.getKey("/Annots").isArray()});
  }
  return out;
}

TEST(SplitPdfPages, WritesOneNumberedFilePerPage) {
  TempDir dir;
  write(dir / "in.pdf", plain_pdf(3));
  write(dir / "a-002.pdf", "old content to be overwritten");
  auto n = split_pdf_pages(dir / "in.pdf", dir.path(), "a");
  ASSERT_TRUE(n.has_value()) << engine_error_message(n.error());
  EXPECT_EQ(*n, 3u);
  for (int i = 1; i <= 3; ++i) {
    const auto file = dir / ("a-00" + std::to_string(i) + ".pdf");
    ASSERT_TRUE(fs::exists(file));
    auto list = pdf_page_list(file);
    ASSERT_TRUE(list.has_value()) << engine_error_message(list.error());
    EXPECT_EQ(list->size(), 1u);
    EXPECT_EQ(marks_in(file), std::to_string(i) + " ");
    EXPECT_EQ(page_object_count(file), 1);
  }
}

TEST(SplitPdfPages, EmptyPageTreeWritesNothing) {
  PdfBuilder b;
  const int catalog = b.reserve();
  const int root = b.add("<< /Type /Pages /Kids [] /Count 0 >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(root) + " >>");
  TempDir dir;
  write(dir / "empty.pdf", b.build(catalog));
  auto n = split_pdf_pages(dir / "empty.pdf", dir.path(), "e");
  ASSERT_TRUE(n.has_value()) << engine_error_message(n.error());
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(fs::exists(dir / "e-001.pdf"));
}

TEST(SplitPdfPages, EachFileKeepsItsOwnPageAndNothingThatLeadsToOthers) {
  TempDir dir;
  write(dir / "rich.pdf", rich_pdf());
  auto n = split_pdf_pages(dir / "rich.pdf", dir.path(), "r");
  ASSERT_TRUE(n.has_value()) << engine_error_message(n.error());
  ASSERT_EQ(*n, 4u);
  for (int i = 1; i <= 4; ++i) {
    const auto file = dir / ("r-00" + std::to_string(i) + ".pdf");
    const std::string text = plain_text_of(file);
    EXPECT_EQ(marks_in(file), std::to_string(i) + " ") << file;
    EXPECT_EQ(page_object_count(file), 1) << file;
    EXPECT_EQ(holds(text, "FIELD-2-SECRET"), i == 2) << file;
    EXPECT_FALSE(holds(text, "STRUCT-4")) << file;
    // The catalogue and the information dictionary stay; a bookmark or a destination
    // name stays only in the file of the page it leads to.
    EXPECT_EQ(holds(text, "OUTLINE-2"), i == 2) << file;
    EXPECT_EQ(holds(text, "OUTLINE-4"), i == 4) << file;
    EXPECT_EQ(holds(text, "(chap3)"), i == 3) << file;
    EXPECT_TRUE(holds(text, "INFO-TITLE")) << file;
  }
  // The inherited box and turn became the page's own.
  auto first = pdf_page_list(dir / "r-001.pdf");
  ASSERT_TRUE(first.has_value());
  EXPECT_FLOAT_EQ((*first)[0].width, 700);
  EXPECT_FLOAT_EQ((*first)[0].height, 500);
  EXPECT_EQ((*first)[0].rotate, 90);
  auto shown = pages_of(dir / "r-001.pdf");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].rotate, 90);

  // Links and bookmarks to other pages lose their destination; those to the page stay.
  QPDF one;
  one.processFile((dir / "r-001.pdf").c_str());
  QPDFObjectHandle first_page = one.getAllPages().at(0);
  QPDFObjectHandle link = first_page.getKey("/Annots").getArrayItem(0);
  EXPECT_TRUE(link.isDictionary());
  EXPECT_FALSE(link.hasKey("/Dest"));
  EXPECT_FALSE(one.getRoot().hasKey("/OpenAction"));
  QPDF four;
  four.processFile((dir / "r-004.pdf").c_str());
  QPDFObjectHandle o4 = four.getRoot().getKey("/Outlines").getKey("/Last");
  QPDFObjectHandle only_page = four.getAllPages().at(0);
  EXPECT_EQ(o4.getKey("/A").getKey("/D").getArrayItem(0).getObjGen(), only_page.getObjGen());
  EXPECT_TRUE(four.getRoot().hasKey("/OpenAction"));
  EXPECT_FALSE(four.getRoot().getKey("/Outlines").getKey("/First").hasKey("/Dest"));
}

TEST(SplitPdfPages, WriteFailureNamesTheSource) {
  TempDir dir;
  write(dir / "in.pdf", plain_pdf(2));
  auto n = split_pdf_pages(dir / "in.pdf", dir / "no-such-folder", "x");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text, (dir / "in.pdf").string() + ": No such file or directory");
}

TEST(AssemblePdf, PicksPagesInOrderWithAnnotationsOnFirstCopyOnly) {
  TempDir dir;
  write(dir / "rich.pdf", rich_pdf());
  auto made = assemble_pdf({dir / "rich.pdf"}, {{0, 2, 0}, {0, 0, 0}, {0, 0, 0}}, false, dir / "out.pdf");
  ASSERT_TRUE(made.has_value()) << engine_error_message(made.error());
  auto shown = pages_of(dir / "out.pdf");
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].mark, "3");
  EXPECT_EQ(shown[1].mark, "1");
  EXPECT_EQ(shown[2].mark, "1");
  EXPECT_TRUE(shown[1].annots);
  EXPECT_FALSE(shown[2].annots);
  EXPECT_EQ(shown[1].rotate, 90);  // inherited turn kept
}

TEST(AssemblePdf, LeavesNothingThatLeadsToUnpickedPages) {
  TempDir dir;
  write(dir / "rich.pdf", rich_pdf());
  auto made = assemble_pdf({dir / "rich.pdf"}, {{0, 2, 0}, {0, 0, 0}}, false, dir / "out.pdf");
  ASSERT_TRUE(made.has_value()) << engine_error_message(made.error());
  const std::string text = plain_text_of(dir / "out.pdf");
  EXPECT_EQ(marks_in(dir / "out.pdf"), "1 3 ");
  EXPECT_EQ(page_object_count(dir / "out.pdf"), 2);
  for (const char* gone : {"FIELD-2-SECRET", "OUTLINE-2", "STRUCT-4", "INFO-TITLE", "/PageLabels", "/OpenAction"})
    EXPECT_FALSE(holds(text, gone)) << gone;

  // The link on page 1 and the named destination lead to the copy of page 3.
  QPDF q;
  q.processFile((dir / "out.pdf").c_str());
  std::vector<QPDFObjectHandle> pages = q.getAllPages();
  auto link = pages[1].getKey("/Annots").getArrayItem(0);
  EXPECT_EQ(link.getKey("/Dest").getArrayItem(0).getObjGen(), pages[0].getObjGen());
  EXPECT_EQ(link.getKey("/P").getObjGen(), pages[1].getObjGen());
  auto chap3 = q.getRoot().getKey("/Names").getKey("/Dests").getKey("/Names").getArrayItem(1);
  EXPECT_EQ(chap3.getArrayItem(0).getObjGen(), pages[0].getObjGen());
  // The form keeps no field whose only widget was on a page left out.
  EXPECT_EQ(q.getRoot().getKey("/AcroForm").getKey("/Fields").getArrayNItems(), 0);
}

TEST(AssemblePdf, KeepsFormFieldsOfPickedPages) {
  TempDir dir;
  write(dir / "rich.pdf", rich_pdf());
  auto made = assemble_pdf({dir / "rich.pdf"}, {{0, 1, 0}}, false, dir / "out.pdf");
  ASSERT_TRUE(made.has_value()) << engine_error_message(made.error());
  QPDF q;
  q.processFile((dir / "out.pdf").c_str());
  EXPECT_EQ(q.getRoot().getKey("/AcroForm").getKey("/Fields").getArrayNItems(), 1);
  EXPECT_TRUE(holds(plain_text_of(dir / "out.pdf"), "FIELD-2-SECRET"));
}

TEST(AssemblePdf, MergesDocumentsAndKeepsLinksWithinTheSecond) {
  TempDir dir;
  write(dir / "a.pdf", plain_pdf(2, 612, 792, 11));
  write(dir / "b.pdf", rich_pdf());
  std::vector<PagePick> picks;
  for (std::uint64_t p = 0; p < 2; ++p) picks.push_back({0, p, 0});
  for (std::uint64_t p = 0; p < 4; ++p) picks.push_back({1, p, 0});
  auto made = assemble_pdf({dir / "a.pdf", dir / "b.pdf"}, picks, false, dir / "out.pdf");
  ASSERT_TRUE(made.has_value()) << engine_error_message(made.error());
  auto shown = pages_of(dir / "out.pdf");
  ASSERT_EQ(shown.size(), 6u);
  const char* expected[] = {"11", "12", "1", "2", "3", "4"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(shown[i].mark, expected[i]);
  EXPECT_EQ(page_object_count(dir / "out.pdf"), 6);
  QPDF q;
  q.processFile((dir / "out.pdf").c_str());
  std::vector<QPDFObjectHandle> pages = q.getAllPages();
  auto link = pages[2].getKey("/Annots").getArrayItem(0);
  EXPECT_EQ(link.getKey("/Dest").getArrayItem(0).getObjGen(), pages[4].getObjGen());
}

TEST(AssemblePdf, SameFileTwiceKeepsAnnotationsOnBothCopies) {
  TempDir dir;
  write(dir / "rich.pdf", rich_pdf());
  auto made = assemble_pdf({dir / "rich.pdf", dir / "rich.pdf"}, {{0, 0, 0}, {1, 0, 0}}, false, dir / "out.pdf");
  ASSERT_TRUE(made.has_value()) << engine_error_message(made.error());
  auto shown = pages_of(dir / "out.pdf");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(shown[0].annots);
  EXPECT_TRUE(shown[1].annots);
}

TEST(AssemblePdf, AddsTurnsModulo360) {
  PdfBuilder b;
  const int catalog = b.reserve();
  const int root = b.reserve();
  const int p1 = b.add("<< /Type /Page /Parent " + ref(root) + " /MediaBox [0 0 600 800] /Rotate 270 /Contents " +
                       ref(b.mark_content(1)) + " >>");
  const int p2 = b.add("<< /Type /Page /Parent " + ref(root) + " /MediaBox [0 0 600 800] /Contents " +
                       ref(b.mark_content(2)) + " >>");
  b.set(root, "<< /Type /Pages /Kids [" + ref(p1) + " " + ref(p2) + "] /Count 2 >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(root) + " >>");
  TempDir dir;
  write(dir / "in.pdf", b.build(catalog));
  auto made = assemble_pdf({dir / "in.pdf"}, {{0, 0, 90}, {0, 1, -90}, {0, 1, 450}}, false, dir / "out.pdf");
  ASSERT_TRUE(made.has_value()) << engine_error_message(made.error());
  auto shown = pages_of(dir / "out.pdf");
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].rotate, 0);
  EXPECT_EQ(shown[1].rotate, 270);
  EXPECT_EQ(shown[2].rotate, 90);
}

// Pages of the given boxes (and turns), one PDF.
std::string boxes_pdf(const std::vector<std::string>& pages) {
  PdfBuilder b;
  const int catalog = b.reserve();
  const int root = b.reserve();
  std::string kids;
  int n = 0;
  for (const auto& entries : pages)
    kids += ref(b.add("<< /Type /Page /Parent " + ref(root) + " " + entries + " /Contents " +
                      ref(b.mark_content(++n)) + " >>")) + " ";
  b.set(root, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(root) + " >>");
  return b.build(catalog);
}

TEST(AssemblePdf, SameWidthScalesWiderPagesDown) {
  TempDir dir;
  write(dir / "in.pdf", boxes_pdf({"/MediaBox [0 0 595 842]", "/MediaBox [0 0 612 792] /CropBox [0 0 612 792]",
                                   "/MediaBox [0 0 595.4 842]", "/MediaBox [0 0 842 1190] /Rotate 90"}));
  std::vector<PagePick> picks = {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 3, 0}};
  ASSERT_TRUE(assemble_pdf({dir / "in.pdf"}, picks, true, dir / "out.pdf").has_value());
  auto list = pdf_page_list(dir / "out.pdf");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 4u);
  EXPECT_NEAR((*list)[1].width, 595, 0.01);
  EXPECT_NEAR((*list)[1].height, 770, 0.01);
  EXPECT_NEAR((*list)[2].width, 595.4, 0.01);  // within the half-point tolerance
  // A turned page counts with its height as its width: 1190 shown wide, scaled to 595.
  EXPECT_NEAR((*list)[3].width, 595, 0.01);
  EXPECT_EQ((*list)[3].rotate, 90);

  QPDF q;
  q.processFile((dir / "out.pdf").c_str());
  std::vector<QPDFObjectHandle> pages = q.getAllPages();
  auto contents = pages[1].getKey("/Contents");
  ASSERT_TRUE(contents.isArray());
  ASSERT_EQ(contents.getArrayNItems(), 3);
  auto first = contents.getArrayItem(0).getStreamData(qpdf_dl_generalized);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first->getBuffer()), first->getSize()),
            "q 0.972222 0 0 0.972222 0 0 cm\n");
  auto last = contents.getArrayItem(2).getStreamData(qpdf_dl_generalized);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(last->getBuffer()), last->getSize()), "\nQ\n");
  EXPECT_TRUE(pages[1].getKey("/MediaBox").getArrayItem(2).isReal());
  EXPECT_FALSE(pages[0].getKey("/Contents").isArray());  // the narrowest is untouched

  // Without the flag nothing is scaled.
  ASSERT_TRUE(assemble_pdf({dir / "in.pdf"}, picks, false, dir / "plain.pdf").has_value());
  auto plain = pdf_page_list(dir / "plain.pdf");
  ASSERT_TRUE(plain.has_value());
  EXPECT_NEAR((*plain)[1].width, 612, 0.01);
}

// A box kept as an object of its own counts with its real width: the 300-point
// page is the narrowest, and the 600-point page is halved to it.
TEST(AssemblePdf, SameWidthReadsABoxKeptAsAnObject) {
  PdfBuilder b;
  const int catalog = b.reserve();
  const int root = b.reserve();
  const int box = b.add("[0 0 300 300]");
  const int narrow = b.add("<< /Type /Page /Parent " + ref(root) + " /MediaBox " + ref(box) + " /Contents " +
                           ref(b.mark_content(1)) + " >>");
  const int wide = b.add("<< /Type /Page /Parent " + ref(root) + " /MediaBox [0 0 600 600] /Contents " +
                         ref(b.mark_content(2)) + " >>");
  b.set(root, "<< /Type /Pages /Kids [" + ref(narrow) + " " + ref(wide) + "] /Count 2 >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(root) + " >>");
  TempDir dir;
  write(dir / "in.pdf", b.build(catalog));
  ASSERT_TRUE(assemble_pdf({dir / "in.pdf"}, {{0, 0, 0}, {0, 1, 0}}, true, dir / "out.pdf").has_value());
  auto list = pdf_page_list(dir / "out.pdf");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_NEAR((*list)[0].width, 300, 0.01);
  EXPECT_NEAR((*list)[0].height, 300, 0.01);
  EXPECT_NEAR((*list)[1].width, 300, 0.01);
  EXPECT_NEAR((*list)[1].height, 300, 0.01);
}

// In a PDF 1.0 file "#" is an ordinary character of a name: the result says
// 1.2, from which on the escaped names it writes mean what the content calls.
TEST(AssemblePdf, NamesWithPoundSignsOfAnOldFileKeepTheirMeaning) {
  TempDir dir;
  write(dir / "old.pdf", pellucora_testing::pound_names_pdf());
  ASSERT_TRUE(assemble_pdf({dir / "old.pdf"}, {{0, 0, 0}}, false, dir / "out.pdf").has_value());
  fs::create_directory(dir / "split");
  ASSERT_TRUE(split_pdf_pages(dir / "old.pdf", dir / "split", "old").has_value());
  for (const fs::path& made : {dir / "out.pdf", dir / "split" / "old-001.pdf"}) {
    const std::string bytes = pellucora_testing::read_file(made);
    EXPECT_TRUE(bytes.starts_with("%PDF-1.2\n")) << made << ": " << bytes.substr(0, 9);
    QPDF q;
    q.processFile(made.c_str());
    std::string names;
    QPDFObjectHandle page = q.getAllPages().at(0);
    for (const auto& k : page.getKey("/Resources").getKey("/XObject").getKeys()) names += k + " ";
    // "#" itself, no longer a byte the object model stands in for it with.
    EXPECT_EQ(names, "/Im\" /Im# /Im#1 ") << made;
  }
}

TEST(AssemblePdf, ReportsBadRequestsAndSources) {
  TempDir dir;
  write(dir / "four.pdf", plain_pdf(4));
  write_encrypted(dir / "locked.pdf", plain_pdf(1), "");
  struct Case {
    std::vector<fs::path> sources;
    std::vector<PagePick> picks;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{dir / "four.pdf"}, {}, "no pages"},
      {{}, {}, "no pages"},
      {{}, {{0, 0, 0}}, "no documents"},
      {{dir / "four.pdf"}, {{0, 4, 0}}, "no page 5 in document 1"},
      {{dir / "four.pdf"}, {{0, 0, 0}, {1, 0, 0}}, "no page 1 in document 2"},
      {{dir / "four.pdf", dir / "locked.pdf"}, {{0, 0, 0}},
       (dir / "locked.pdf").string() + ": the PDF is password-protected"},
  };
  for (const auto& c : cases) {
    auto made = assemble_pdf(c.sources, c.picks, false, dir / "out.pdf");
    ASSERT_FALSE(made.has_value()) << c.message;
    EXPECT_EQ(made.error().text, c.message);
    EXPECT_EQ(made.error().tool, "Pellucora");
    EXPECT_FALSE(fs::exists(dir / "out.pdf")) << c.message;
  }
}

// Sources in every storage form merge into one file that keeps their bytes: object
// streams and cross-reference streams are read, names and strings that need escapes
// come out the same, filtered streams are copied as stored, and only unfiltered
// streams that shrink are deflated.
TEST(AssemblePdf, MergesSourcesOfEveryFormAndKeepsStoredStreams) {
  TempDir dir;
  PdfBuilder b;
  const int catalog = b.reserve();
  const int tree = b.reserve();
  const int font = b.font();
  const std::string long_text = "BT /F#20one 12 Tf 72 700 Td (MARK-7 \\(odd\\) \\377) Tj ET\n";
  std::string repeated;
  for (int i = 0; i < 40; ++i) repeated += long_text;
  const int content = b.stream(repeated);
  const int hex = b.stream("42540a", "/Filter /ASCIIHexDecode");
  const int page = b.add("<< /Type /Page /Parent " + ref(tree) + " /MediaBox [0 0 612 792] /Resources << /Font << /F#20one " +
                         ref(font) + " /Unused " + ref(font) + " >> >> /Contents [" + ref(content) + " " + ref(hex) +
                         "] >>");
  // A second page sharing nothing: resources are trimmed only when a page is left out.
  const int other = b.add("<< /Type /Page /Parent " + ref(tree) + " /Contents " + ref(b.mark_content(8)) + " >>");
  b.set(tree, "<< /Type /Pages /Kids [" + ref(page) + " " + ref(other) + "] /Count 2 >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(tree) + " >>");
  write(dir / "odd.pdf", b.build(catalog));
  // The same plain pages, stored in object streams with a cross-reference stream.
  {
    const std::string bytes = plain_pdf(2, 612, 792, 11);
    QPDF q;
    q.processMemoryFile("packed", bytes.data(), bytes.size());
    QPDFWriter w(q, (dir / "packed.pdf").c_str());
    w.setObjectStreamMode(qpdf_o_generate);
    w.write();
  }
  ASSERT_TRUE(assemble_pdf({dir / "packed.pdf", dir / "odd.pdf"}, {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, false,
                           dir / "out.pdf")
                  .has_value());
  auto shown = pages_of(dir / "out.pdf");
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].mark, "11");
  EXPECT_EQ(shown[1].mark, "12");
  EXPECT_TRUE(shown[2].mark.starts_with("7 ")) << shown[2].mark;

  QPDF q;
  q.processFile((dir / "out.pdf").c_str());
  QPDFObjectHandle third = q.getAllPages().at(2);
  QPDFObjectHandle fonts = third.getKey("/Resources").getKey("/Font");
  EXPECT_EQ(fonts.getKeys(), std::set<std::string>{"/F one"});  // used under its escaped name; the unused one goes
  QPDFObjectHandle contents = third.getKey("/Contents");
  ASSERT_EQ(contents.getArrayNItems(), 2);
  QPDFObjectHandle packed = contents.getArrayItem(0);
  EXPECT_TRUE(packed.getDict().getKey("/Filter").isNameAndEquals("/FlateDecode"));
  EXPECT_LT(packed.getRawStreamData()->getSize(), repeated.size() / 4);
  auto text = packed.getStreamData(qpdf_dl_generalized);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text->getBuffer()), text->getSize()), repeated);
  QPDFObjectHandle stored = contents.getArrayItem(1);
  EXPECT_TRUE(stored.getDict().getKey("/Filter").isNameAndEquals("/ASCIIHexDecode"));
  auto raw = stored.getRawStreamData();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize()), "42540a");

  // With every page of the source in the file, no page is left to leak from: the
  // resources stay as they are.
  ASSERT_TRUE(assemble_every_page({dir / "odd.pdf"}, false, dir / "all.pdf").has_value());
  QPDF all;
  all.processFile((dir / "all.pdf").c_str());
  QPDFObjectHandle whole = all.getAllPages().at(0);
  EXPECT_EQ(whole.getKey("/Resources").getKey("/Font").getKeys(),
            (std::set<std::string>{"/F one", "/Unused"}));
}

// Streams are deflated on helper threads while the writer goes on, yet every one must
// land in its own object, in order, with offsets that match: a file of many streams
// of every size (deflated here, deflated elsewhere, not worth deflating, large, with
// parameters of no filter) reads back whole with no repair, and the same input gives
// the same file each time.
TEST(AssemblePdf, StreamsDeflatedElsewhereComeOutWholeAndInOrder) {
  PdfBuilder b;
  const int catalog = b.reserve();
  const int tree = b.reserve();
  std::vector<std::string> contents;
  std::string kids;
  std::uint32_t seed = 12345;
  auto noise = [&](std::size_t n) {
    std::string out(n, '\0');
    for (auto& c : out) {
      seed = seed * 1664525u + 1013904223u;
      c = static_cast<char>(seed >> 24);
    }
    return out;
  };
  for (int i = 0; i < 240; ++i) {
    std::string content = "BT /F1 24 Tf 72 700 Td (MARK-" + std::to_string(i) + ") Tj ET\n";
    std::string extra;
    switch (i % 6) {
      case 0: content += content + content + content; break;  // small: deflated by the writer itself
      case 1: for (int k = 0; k < 60; ++k) content += fmt::format("% line {} of page {}\n", k, i); break;
      case 2: content += "%" + noise(3000); break;  // does not shrink: stored as it is
      case 3: for (int k = 0; k < 30; ++k) content += fmt::format("% line {}\n", k); extra = " /DecodeParms << /Columns 4 >>"; break;
      case 4: if (i == 4) for (int k = 0; k < 40000; ++k) content += fmt::format("% a long page, line {}\n", k); break;
      // Large and not deflatable; it also makes the file large enough for the writer to
      // deflate on helper threads, which small files leave alone.
      case 5:
        if (i == 5) content += "%" + noise(9 * 1024 * 1024);
        break;
    }
    contents.push_back(content);
    kids += ref(b.add("<< /Type /Page /Parent " + ref(tree) + " /MediaBox [0 0 612 792] /Resources " + b.resources() +
                      " /Contents " + ref(b.stream(content, extra)) + " >>")) + " ";
  }
  b.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count 240 >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(tree) + " >>");
  TempDir dir;
  write(dir / "in.pdf", b.build(catalog));

  std::vector<PagePick> reversed;
  for (std::uint64_t p = 240; p-- > 0;) reversed.push_back({0, p, 0});
  auto read_back = [&](const fs::path& file) {
    QPDF q;
    q.setSuppressWarnings(true);
    q.processFile(file.c_str());
    std::vector<std::string> texts;
    for (QPDFObjectHandle page : q.getAllPages()) {
      QPDFObjectHandle stream = page.getKey("/Contents");
      auto data = stream.getStreamData(qpdf_dl_generalized);
      texts.emplace_back(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
      // Parameters of no filter must not become those of the one added.
      if (stream.getDict().getKey("/Filter").isNameAndEquals("/FlateDecode")) {
        EXPECT_FALSE(stream.getDict().hasKey("/DecodeParms"));
      }
    }
    EXPECT_FALSE(q.anyWarnings()) << file;  // no offset had to be repaired
    return texts;
  };
  auto without_id = [](std::string bytes) {
    const auto at = bytes.rfind("/ID[");
    return at == std::string::npos ? bytes : bytes.erase(at, bytes.find(']', at) + 1 - at);
  };

  ASSERT_TRUE(assemble_pdf({dir / "in.pdf"}, reversed, false, dir / "a.pdf").has_value());
  ASSERT_TRUE(assemble_pdf({dir / "in.pdf"}, reversed, false, dir / "b.pdf").has_value());
  std::vector<std::string> expected(contents.rbegin(), contents.rend());
  EXPECT_EQ(read_back(dir / "a.pdf"), expected);
  EXPECT_EQ(without_id(pellucora_testing::read_file(dir / "a.pdf")),
            without_id(pellucora_testing::read_file(dir / "b.pdf")));
  QPDF check;
  check.processFile((dir / "a.pdf").c_str());
  std::vector<QPDFObjectHandle> written = check.getAllPages();
  QPDFObjectHandle small = written.at(239).getKey("/Contents");
  QPDFObjectHandle noisy = written.at(240 - 1 - 5).getKey("/Contents");
  QPDFObjectHandle lines = written.at(240 - 1 - 1).getKey("/Contents");
  EXPECT_TRUE(small.getDict().getKey("/Filter").isNameAndEquals("/FlateDecode"));
  EXPECT_TRUE(lines.getDict().getKey("/Filter").isNameAndEquals("/FlateDecode"));
  EXPECT_TRUE(noisy.getDict().getKey("/Filter").isNull());

  // The parts of a split are written in memory first: the same holds there.
  std::vector<AssemblyPart> parts = {{{reversed.begin(), reversed.begin() + 120}, false, dir / "p1.pdf"},
                                     {{reversed.begin() + 120, reversed.end()}, false, dir / "p2.pdf"}};
  ASSERT_TRUE(assemble_pdf_parts(dir / "in.pdf", parts).has_value());
  auto first = read_back(dir / "p1.pdf");
  auto second = read_back(dir / "p2.pdf");
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(first, expected);

  // A split stores streams as they are, the large ones straight from where they are held.
  fs::create_directories(dir / "split");
  ASSERT_TRUE(split_pdf_pages(dir / "in.pdf", dir / "split", "s").has_value());
  for (int page : {4, 5, 6})
    EXPECT_EQ(read_back(dir / "split" / fmt::format("s-{:03}.pdf", page + 1)), std::vector{contents[page]});
}

// A file encrypted with an empty user password whose trailer holds the encryption
// dictionary itself opens; its streams and strings are written out decrypted.
TEST(AssemblePdf, WritesTheContentOfAFileThatOpensWithoutPasswordDecrypted) {
  TempDir dir;
  write_encrypted_direct(dir / "open.pdf", plain_pdf(2, 612, 792, 21), "");
  ASSERT_TRUE(assemble_every_page({dir / "open.pdf"}, false, dir / "out.pdf").has_value());
  auto shown = pages_of(dir / "out.pdf");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].mark, "21");
  EXPECT_EQ(shown[1].mark, "22");
  QPDF q;
  q.processFile((dir / "out.pdf").c_str());
  EXPECT_FALSE(q.isEncrypted());
}

// Objects that hold no reference are copied as stored, byte for byte; anything the
// reader cannot vouch for goes through the object model as before: a stream whose
// Length is wrong is still repaired, and a page object outside the page tree that
// the pages reach is still cut, though it holds no reference either.
TEST(AssemblePdf, CopiesObjectsWithoutReferencesAsStoredAndRepairsTheRest) {
  TempDir dir;
  PdfBuilder b;
  const int catalog = b.reserve();
  const int tree = b.reserve();
  const std::string font = "<< /Type /Font /Subtype /Type1   /BaseFont /Helvetica /Odd (a\\) 9 0 R) >>";
  const int f = b.add(font);
  auto hex = [](const std::string& text) {
    std::string out;
    for (unsigned char c : text) out += fmt::format("{:02x}", c);
    return out;
  };
  const std::string first = hex("BT /F1 24 Tf 72 700 Td (MARK-1) Tj ET");
  const int wrong_length = b.add("<< /Length 5 /Filter /ASCIIHexDecode >>\nstream\n" + first + "\nendstream");
  const int second = b.stream(hex("BT /F1 24 Tf 72 700 Td (MARK-2) Tj ET"), " /Filter /ASCIIHexDecode");
  // Large enough to go to the file straight from the source's bytes.
  std::string padded = "BT /F1 24 Tf 72 700 Td (MARK-3) Tj ET\n";
  while (padded.size() < 100000) padded += "% padding\n";
  const int large = b.stream(hex(padded), " /Filter /ASCIIHexDecode");
  const int stray = b.add("<< /Type /Page /MediaBox [0 0 10 10] >>");
  const int holder = b.add("<< /Stray " + ref(stray) + " /Keep 1 >>");
  const std::string resources = "<< /Font << /F1 " + ref(f) + " >> /Properties << /P1 " + ref(holder) + " >> >>";
  const int p1 = b.add("<< /Type /Page /Parent " + ref(tree) + " /MediaBox [0 0 612 792] /Resources " + resources +
                       " /Contents " + ref(wrong_length) + " >>");
  const int p2 = b.add("<< /Type /Page /Parent " + ref(tree) + " /MediaBox [0 0 612 792] /Resources " + resources +
                       " /Contents " + ref(second) + " >>");
  const int p3 = b.add("<< /Type /Page /Parent " + ref(tree) + " /MediaBox [0 0 612 792] /Resources " + resources +
                       " /Contents " + ref(large) + " >>");
  b.set(tree, "<< /Type /Pages /Kids [" + ref(p1) + " " + ref(p2) + " " + ref(p3) + "] /Count 3 >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(tree) + " >>");
  write(dir / "src.pdf", b.build(catalog));
  write(dir / "plain.pdf", plain_pdf(1, 612, 792, 5));

  ASSERT_TRUE(
      assemble_every_page({dir / "src.pdf", dir / "plain.pdf", dir / "src.pdf"}, false, dir / "out.pdf").has_value());
  std::string marks;
  for (auto& p : pages_of(dir / "out.pdf")) marks += p.mark + " ";
  EXPECT_EQ(marks, "1 2 3 5 1 2 3 ");
  std::ifstream in(dir / "out.pdf", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Written once per source, as it was stored.
  std::size_t copies = 0;
  for (auto at = bytes.find(font); at != std::string::npos; at = bytes.find(font, at + 1)) ++copies;
  EXPECT_EQ(copies, 2u);
  QPDF q;
  q.setSuppressWarnings(true);
  q.processFile((dir / "out.pdf").c_str());
  for (QPDFObjectHandle page : q.getAllPages()) {
    QPDFObjectHandle props = page.getKey("/Resources").getKey("/Properties");
    if (!props.isDictionary()) continue;
    QPDFObjectHandle kept = props.getKey("/P1");
    EXPECT_TRUE(kept.getKey("/Stray").isNull());
    EXPECT_EQ(kept.getKey("/Keep").getIntValue(), 1);
    EXPECT_EQ(page.getKey("/Resources").getKey("/Font").getKey("/F1").getKey("/Odd").getStringValue(), "a) 9 0 R");
  }
  EXPECT_FALSE(q.anyWarnings());  // every offset and every Length right
}

// A damaged source later in the list fails the call with its own name, and the file
// already begun from the earlier sources is removed.
TEST(AssemblePdf, DamagedLaterSourceNamesItselfAndLeavesNoOutput) {
  TempDir dir;
  write(dir / "good.pdf", plain_pdf(2));
  write(dir / "bad.pdf", "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 9 0 R >> endobj\ntrailer << /Root 1 0 R >>\n");
  for (bool every : {false, true}) {
    auto made = every ? assemble_every_page({dir / "good.pdf", dir / "good.pdf", dir / "bad.pdf"}, false, dir / "out.pdf")
                      : assemble_pdf({dir / "good.pdf", dir / "bad.pdf"}, {{0, 0, 0}, {1, 0, 0}}, false, dir / "out.pdf");
    ASSERT_FALSE(made.has_value());
    EXPECT_TRUE(made.error().text.starts_with((dir / "bad.pdf").string() + ": ")) << made.error().text;
    EXPECT_FALSE(fs::exists(dir / "out.pdf"));
  }
  // Every page of every source, in order, as the picks of every page would give.
  write(dir / "three.pdf", plain_pdf(3, 612, 792, 5));
  ASSERT_TRUE(assemble_every_page({dir / "good.pdf", dir / "three.pdf"}, false, dir / "all.pdf").has_value());
  std::string marks;
  for (auto& p : pages_of(dir / "all.pdf")) marks += p.mark + " ";
  EXPECT_EQ(marks, "1 2 5 6 7 ");
}

TEST(AssemblePdf, LargeMergeReadsAheadOnHelpersAndKeepsTheOrder) {
  // Sources large enough together for the reading ahead on helper threads: one of
  // them carries a big stream that no page uses.
  TempDir dir;
  PdfBuilder b;
  const int catalog = b.reserve();
  const int tree = b.reserve();
  const int page = b.add("<< /Type /Page /Parent " + ref(tree) + " /Contents " + ref(b.mark_content(99)) + " >>");
  b.stream(std::string(9 << 20, 'x'));
  b.set(tree, "<< /Type /Pages /Kids [" + ref(page) + "] /Count 1 >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(tree) + " >>");
  write(dir / "big.pdf", b.build(catalog));
  std::vector<fs::path> sources;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    sources.push_back(dir / fmt::format("s{}.pdf", i));
    write(sources.back(), plain_pdf(2, 612, 792, 100 + 2 * i));
    expected += fmt::format("{} {} ", 100 + 2 * i, 101 + 2 * i);
    if (i == 20) {
      sources.push_back(dir / "big.pdf");
      expected += "99 ";
    }
  }
  ASSERT_TRUE(assemble_every_page(sources, false, dir / "all.pdf").has_value());
  std::string marks;
  for (auto& p : pages_of(dir / "all.pdf")) marks += p.mark + " ";
  EXPECT_EQ(marks, expected);
  EXPECT_LT(fs::file_size(dir / "all.pdf"), std::uintmax_t{1} << 20);  // the unused stream stays behind

  // A damaged source read ahead is still the error, and nothing is left behind.
  write(dir / "bad.pdf", "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 9 0 R >> endobj\ntrailer << /Root 1 0 R >>\n");
  sources.insert(sources.begin() + 30, dir / "bad.pdf");
  auto made = assemble_every_page(sources, false, dir / "out.pdf");
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().text.starts_with((dir / "bad.pdf").string() + ": ")) << made.error().text;
  EXPECT_FALSE(fs::exists(dir / "out.pdf"));
}

TEST(AssemblePdf, WriteFailureNamesTheOutput) {
  TempDir dir;
  write(dir / "in.pdf", plain_pdf(1));
  const auto out = dir / "missing" / "out.pdf";
  auto made = assemble_pdf({dir / "in.pdf"}, {{0, 0, 0}}, false, out);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().text, out.string() + ": No such file or directory");
}

}  // namespace

namespace {

using namespace pellucora_core;
using namespace pellucora_pdf;
using namespace pellucora_pdf_fixtures;
using pellucora_testing::TempDir;

TEST(SplitPdfPages, DuplicatedPageGetsTwoFiles) {
  PdfBuilder b;
  const int catalog = b.reserve();
  const int root = b.reserve();
  const int page = b.add("<< /Type /Page /Parent " + ref(root) + " /MediaBox [0 0 300 400] /Contents " +
                         ref(b.mark_content(1)) + " >>");
  b.set(root, "<< /Type /Pages /Kids [" + ref(page) + " " + ref(page) + "] /Count 2 >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(root) + " >>");
  TempDir dir;
  write(dir / "dup.pdf", b.build(catalog));
  auto n = split_pdf_pages(dir / "dup.pdf", dir.path(), "d");
  ASSERT_TRUE(n.has_value()) << engine_error_message(n.error());
  EXPECT_EQ(*n, 2u);
  for (const char* name : {"d-001.pdf", "d-002.pdf"}) {
    auto list = pdf_page_list(dir / name);
    ASSERT_TRUE(list.has_value()) << name;
    EXPECT_EQ(list->size(), 1u) << name;
    EXPECT_EQ(page_object_count(dir / name), 1) << name;
  }
}

TEST(SplitPdfPages, KidsLoopFailsCleanlyOrSplitsWhatItReaches) {
  TempDir dir;
  write(dir / "loop.pdf", kids_loop_pdf());
  auto n = split_pdf_pages(dir / "loop.pdf", dir.path(), "l");
  if (n) {
    for (std::size_t i = 1; i <= *n; ++i) {
      auto list = pdf_page_list(dir / fmt::format("l-{:03}.pdf", i));
      ASSERT_TRUE(list.has_value());
      EXPECT_EQ(list->size(), 1u);
    }
  } else {
    EXPECT_TRUE(n.error().text.starts_with((dir / "loop.pdf").string() + ": ")) << n.error().text;
  }
}

}  // namespace

namespace {

using namespace pellucora_core;
using namespace pellucora_pdf;
using namespace pellucora_pdf_fixtures;
using pellucora_testing::TempDir;

// Part files are written while the next part is made; a file that cannot be written
// fails the call with its own path, and the parts before it are complete.
TEST(AssemblePdfParts, WritesEveryPartAndNamesTheOneThatCannotBeWritten) {
  TempDir dir;
  write(dir / "in.pdf", plain_pdf(6));
  std::vector<AssemblyPart> parts;
  for (std::uint64_t p = 0; p < 6; ++p) parts.push_back({{{0, p, 0}}, false, dir / fmt::format("p{}.pdf", p + 1)});
  ASSERT_TRUE(assemble_pdf_parts(dir / "in.pdf", parts).has_value());
  for (std::uint64_t p = 0; p < 6; ++p) {
    auto shown = pages_of(dir / fmt::format("p{}.pdf", p + 1));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].mark, std::to_string(p + 1));
  }
  parts[3].output = dir / "missing" / "p4.pdf";
  auto made = assemble_pdf_parts(dir / "in.pdf", parts);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().text, parts[3].output.string() + ": No such file or directory");
  EXPECT_EQ(pages_of(dir / "p3.pdf").size(), 1u);
}

// A source large enough for a helper to write the files: parts go to it in chunks,
// every part lands whole under its own name, and a part that cannot be written in a
// later chunk fails the call with its own path, the parts before it complete.
TEST(AssemblePdfParts, ALargeSourceWritesItsPartsInChunks) {
  PdfBuilder b;
  const int catalog = b.reserve();
  const int tree = b.reserve();
  std::string kids;
  constexpr int kPages = 150;
  std::string noise(9 << 20, '\0');
  std::uint32_t seed = 7;
  for (auto& c : noise) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  for (int i = 1; i <= kPages; ++i) {
    std::string content = "BT /F1 24 Tf 72 700 Td (MARK-" + std::to_string(i) + ") Tj ET\n";
    if (i == 1) content += "%" + noise;
    kids += ref(b.add("<< /Type /Page /Parent " + ref(tree) + " /MediaBox [0 0 612 792] /Resources " + b.resources() +
                      " /Contents " + ref(b.stream(content)) + " >>")) +
            " ";
  }
  b.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(tree) + " >>");
  TempDir dir;
  write(dir / "in.pdf", b.build(catalog));
  std::vector<AssemblyPart> parts;
  for (std::uint64_t p = 0; p < kPages; ++p) parts.push_back({{{0, p, 0}}, false, dir / fmt::format("p{}.pdf", p + 1)});
  ASSERT_TRUE(assemble_pdf_parts(dir / "in.pdf", parts).has_value());
  for (int p = 1; p <= kPages; ++p) {
    auto shown = pages_of(dir / fmt::format("p{}.pdf", p));
    ASSERT_EQ(shown.size(), 1u) << p;
    EXPECT_EQ(shown[0].mark, std::to_string(p));
  }
  for (int p = 1; p <= kPages; ++p) fs::remove(dir / fmt::format("p{}.pdf", p));
  parts[99].output = dir / "missing" / "p100.pdf";
  auto made = assemble_pdf_parts(dir / "in.pdf", parts);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().text, parts[99].output.string() + ": No such file or directory");
  for (int p = 1; p < 100; ++p) EXPECT_EQ(pages_of(dir / fmt::format("p{}.pdf", p)).size(), 1u) << p;
}

TEST(AssemblePdfParts, ChecksEveryPartBeforeWriting) {
  TempDir dir;
  write(dir / "in.pdf", plain_pdf(3));
  std::vector<AssemblyPart> parts = {{{{0, 0, 0}}, false, dir / "a.pdf"}, {{{0, 3, 0}}, false, dir / "b.pdf"}};
  auto made = assemble_pdf_parts(dir / "in.pdf", parts);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().text, "no page 4 in document 1");
  EXPECT_FALSE(std::filesystem::exists(dir / "a.pdf"));
  parts[1].picks.clear();
  made = assemble_pdf_parts(dir / "in.pdf", parts);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().text, "no pages");
}

TEST(PdfPages, CallsOnDifferentFilesRunAtTheSameTime) {
  TempDir dir;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const auto in = dir / fmt::format("in{}.pdf", t);
      write(in, rich_pdf());
      const auto folder = dir / fmt::format("pages{}", t);
      std::filesystem::create_directory(folder);
      for (int round = 0; round < 5; ++round) {
        auto n = split_pdf_pages(in, folder, "p");
        auto a = assemble_pdf({in, in}, {{0, 3, 0}, {1, 0, 90}}, true, folder / "a.pdf");
        auto list = pdf_page_list(folder / "a.pdf");
        if (n && *n == 4 && a && list && list->size() == 2) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 20);
}

// A file whose cross-reference table points nowhere: qpdf rebuilds the table
// by reading every one of its objects, which takes a while on a big file.
void write_damaged_pdf(const fs::path& path, int objects) {
  std::string text =
      "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
      "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
      "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >> endobj\n";
  for (int n = 4; n < objects; ++n)
    text += fmt::format("{} 0 obj << /Filler {} /Text (words to read) >> endobj\n", n, n);
  text += fmt::format("trailer << /Root 1 0 R /Size {} >>\nstartxref\n999999999\n%%EOF\n", objects);
  pellucora_testing::write_file(path, text);
}

// The processor time a thread has used so far. Unlike the wall clock, a busy
// machine does not stretch it: the work's share of it is the same however
// often the thread waits for a core.
std::chrono::nanoseconds cpu_used(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// How much processor time the work takes to its end, then the work again
// with a cancel set a twentieth of that time in: the outcome and how much it
// used.
template <typename Work>
std::pair<EngineResult<void>, std::chrono::nanoseconds> cancelled_part_way(Work work, std::chrono::nanoseconds* whole) {
  auto start = cpu_used(CLOCK_THREAD_CPUTIME_ID);
  EXPECT_TRUE(work(CancelFlag{}));
  *whole = cpu_used(CLOCK_THREAD_CPUTIME_ID) - start;
  clockid_t worker{};
  EXPECT_EQ(::pthread_getcpuclockid(::pthread_self(), &worker), 0);
  CancelFlag cancel;
  std::atomic<bool> over{false};
  start = cpu_used(CLOCK_THREAD_CPUTIME_ID);
  std::thread stopper([&, start] {
    while (!over && cpu_used(worker) - start < *whole / 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel.set();
  });
  auto outcome = work(cancel);
  const auto ran = cpu_used(CLOCK_THREAD_CPUTIME_ID) - start;
  over = true;
  stopper.join();
  return {std::move(outcome), ran};
}

TEST(AssemblePdf, ACancelStopsTheReadingOfAHugeSourcePartWay) {
  TempDir dir;
  write_damaged_pdf(dir / "huge.pdf", 300'000);
  std::chrono::nanoseconds whole{};
  // The parse rebuilds the table while the source is read.
  auto [made, ran] = cancelled_part_way(
      [&](const CancelFlag& cancel) {
        fs::remove(dir / "out.pdf");
        return assemble_pdf({dir / "huge.pdf"}, {{0, 0, 0}}, false, dir / "out.pdf", cancel);
      },
      &whole);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, EngineError::Kind::Cancelled) << engine_error_message(made.error());
  EXPECT_LT(ran, whole * 2 / 3) << "the reading went on after the cancel";

  // A split writes while it reads, resolving objects as it goes; qpdf's
  // recovery must not read on past the cancel, object by object.
  fs::create_directories(dir / "parts");
  auto [split, split_ran] = cancelled_part_way(
      [&](const CancelFlag& cancel) -> EngineResult<void> {
        auto n = split_pdf_pages(dir / "huge.pdf", dir / "parts", "part", cancel);
        if (!n) return std::unexpected(n.error());
        return {};
      },
      &whole);
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().kind, EngineError::Kind::Cancelled) << engine_error_message(split.error());
  EXPECT_LT(split_ran, whole * 2 / 3) << "the split went on after the cancel";
}

}  // namespace
