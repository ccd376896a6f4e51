// A part of a PDF holds nothing of the pages it leaves out: not through the
// resource dictionary pages share, not in bookmark titles, destination names,
// page labels or article threads.
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>

#include <string>
#include <vector>

#include "pellucora/pdf/pdf.hpp"
#include "pellucora/testing/pdf_builder.hpp"
#include "pellucora/testing/pdf_fixtures.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using namespace pellucora_core;
using namespace pellucora_pdf;
using namespace pellucora_pdf_fixtures;
using pellucora_testing::secret_pdf;
using pellucora_testing::TempDir;
namespace fs = std::filesystem;

bool holds(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

/// The titles of the outline, depth first, with "/" before the items of a level below.
std::string outline_titles(QPDFObjectHandle item, int depth = 0) {
  // Walks one outline level through /Next while each item is a dictionary, recursing into /First
  // for children. A null /Next ends the level, and depth < 10 stops descent after ten levels. For
  // example, a top item Group with one child Second gives "Group;/Second;".
  std::string out;
  for (; item.isDictionary() && depth < 10; item = item.getKey("/Next")) {
    // Each title ends with ";" and is prefixed by one "/" per level, so the flat string still
    // shows the nesting.
    out += std::string(depth, '/') + item.getKey("/Title").getUTF8Value() + ";";
    out += outline_titles(item.getKey("/First"), depth + 1);
  }
  return out;
}

/// The XObject names the page's resources hold.
std::string xobject_names(QPDFObjectHandle page) {
  std::string out;
  // Reads /Resources straight from the page dictionary and does not inherit it from /Pages. A
  // split or assembled page therefore passes only if the output puts its pruned resources on the
  // page itself.
  QPDFObjectHandle x = page.getKey("/Resources").getKey("/XObject");
  // A missing XObject dictionary yields the empty string; getKeys returns a sorted set, so names
  // join in order with no separator, as in "/Fx1/Fx2".
  if (x.isDictionary())
    for (const auto& k : x.getKeys()) out += k;
  return out;
}

TEST(PdfPrivacy, SplitFilesHoldNothingOfTheOtherPages) {
  TempDir dir;
  write(dir / "s.pdf", secret_pdf());
  // The result is either a count or an error; secret_pdf has three pages, giving s-001 to s-003
  // from the prefix "s".
  auto n = split_pdf_pages(dir / "s.pdf", dir.path(), "s");
  ASSERT_TRUE(n.has_value()) << engine_error_message(n.error());
  ASSERT_EQ(*n, 3u);
  EXPECT_TRUE(holds(plain_text_of(dir / "s-001.pdf"), "SECRETWORD"));
  for (const char* name : {"s-002.pdf", "s-003.pdf"}) {
    const std::string text = plain_text_of(dir / name);
    EXPECT_FALSE(holds(text, "SECRETWORD")) << name;
    // Exactly one page object per part, so no stray copy of page 1 rides along unreferenced.
    EXPECT_EQ(page_object_count(dir / name), 1) << name;
  }

  QPDF two;
  two.processFile((dir / "s-002.pdf").c_str());
  QPDFObjectHandle page = two.getAllPages().at(0);
  // The XObject dictionary the pages share is cut down to the names page 2 draws.
  EXPECT_EQ(xobject_names(page), "/Fx2") << "the form page 2 draws stays, page 1's goes";
  EXPECT_TRUE(page.getKey("/Resources").getKey("/Font").hasKey("/F1"));
  EXPECT_TRUE(page.getKey("/Resources").hasKey("/ProcSet"));
  // Patterns and graphics states are filtered name by name, just like XObjects.
  EXPECT_EQ(page.getKey("/Resources").getKey("/Pattern").getKeys(), std::set<std::string>{"/P2"});
  EXPECT_EQ(page.getKey("/Resources").getKey("/ExtGState").getKeys(), std::set<std::string>{"/GS2"});
  // The pattern's own content, reached only through /P2, must still be present.
  EXPECT_TRUE(holds(plain_text_of(dir / "s-002.pdf"), "(PATTERN-2)"));
  QPDFObjectHandle root = two.getRoot();
  // The parent "Group" stays only as a holder for "Second"; its /Count of -1 keeps it closed.
  EXPECT_EQ(outline_titles(root.getKey("/Outlines").getKey("/First")), "Group;/Second;");
  EXPECT_EQ(root.getKey("/Outlines").getKey("/First").getKey("/Count").getIntValue(), -1) << "stays closed";
  EXPECT_FALSE(root.getKey("/Outlines").getKey("/First").hasKey("/Dest"));
  // Its label is its own, numbered as before: p-5.
  QPDFObjectHandle label = root.getKey("/PageLabels").getKey("/Nums").getArrayItem(1);
  // /Nums alternates page index and label dictionary, so item 0 is the part's only page index and
  // item 1 its label.
  EXPECT_EQ(root.getKey("/PageLabels").getKey("/Nums").getArrayItem(0).getIntValue(), 0);
  EXPECT_EQ(label.getKey("/P").getUTF8Value(), "p-");
  EXPECT_EQ(label.getKey("/St").getIntValue(), 5);
  // The article keeps the page's bead alone, linked to itself; page 1's own article is gone.
  QPDFObjectHandle threads = root.getKey("/Threads");
  ASSERT_EQ(threads.getArrayNItems(), 1);
  QPDFObjectHandle bead = threads.getArrayItem(0).getKey("/F");
  EXPECT_EQ(bead.getKey("/P").getObjGen(), page.getObjGen());
  // /N and /V both point back at the bead, making a ring of one.
  EXPECT_EQ(bead.getKey("/N").getObjGen(), bead.getObjGen());
  EXPECT_EQ(bead.getKey("/V").getObjGen(), bead.getObjGen());
  // One name is left, and it leads to the page.
  QPDFObjectHandle names = root.getKey("/Names").getKey("/Dests").getKey("/Names");
  // The name array is flat key/value pairs, so two items mean exactly one name and its
  // destination.
  ASSERT_EQ(names.getArrayNItems(), 2);
  EXPECT_EQ(names.getArrayItem(0).getUTF8Value(), "second");

  QPDF three;
  three.processFile((dir / "s-003.pdf").c_str());
  EXPECT_EQ(outline_titles(three.getRoot().getKey("/Outlines").getKey("/First")), "Group;/Third;")
      << "a bookmark leading through a name stays with the name";
  // Page 3 keeps its own start number, 6, under the same label range.
  EXPECT_EQ(three.getRoot().getKey("/PageLabels").getKey("/Nums").getArrayItem(1).getKey("/St").getIntValue(), 6);
  // Page 3 draws no XObject, so none of the shared ones remain.
  EXPECT_EQ(xobject_names(three.getAllPages().at(0)), "");

  // Page 1's file keeps its own bookmarks, names and article.
  QPDF one;
  one.processFile((dir / "s-001.pdf").c_str());
  // Page 1 keeps both bookmark titles that carry the marker, one nested under the other.
  EXPECT_EQ(outline_titles(one.getRoot().getKey("/Outlines").getKey("/First")),
            "SECRETWORD intro;/SECRETWORD detail;");
  EXPECT_EQ(one.getRoot().getKey("/Threads").getArrayNItems(), 2);
  EXPECT_EQ(xobject_names(one.getAllPages().at(0)), "/Fx1");
}

TEST(PdfPrivacy, AssembledPartsHoldNothingOfTheOtherPages) {
  TempDir dir;
  write(dir / "s.pdf", secret_pdf());
  // Three pick lists with source 0 throughout: index 1 alone, index 2 then index 1 with 90 in the
  // last field, and index 1 twice. None of them names index 0.
  const std::vector<std::vector<PagePick>> without_page_one = {{{0, 1, 0}}, {{0, 2, 0}, {0, 1, 90}}, {{0, 1, 0}, {0, 1, 0}}};
  for (const auto& picks : without_page_one) {
    auto made = assemble_pdf({dir / "s.pdf"}, picks, false, dir / "part.pdf");
    ASSERT_TRUE(made.has_value()) << engine_error_message(made.error());
    const std::string text = plain_text_of(dir / "part.pdf");
    // picks.size() labels a failure; the sizes are 1, 2 and 2.
    EXPECT_FALSE(holds(text, "SECRETWORD")) << picks.size();
    EXPECT_TRUE(holds(text, "(MARK-2)"));
    QPDF part;
    part.processFile((dir / "part.pdf").c_str());
    // No page may keep the source's full shared pair /Fx1/Fx2.
    for (auto& page : part.getAllPages()) EXPECT_NE(xobject_names(page), "/Fx1/Fx2");
    QPDFObjectHandle names = part.getRoot().getKey("/Names").getKey("/Dests").getKey("/Names");
    // Even with page 2 picked twice, the first destination name is still "second".
    EXPECT_EQ(names.getArrayItem(0).getUTF8Value(), "second");
    QPDFObjectHandle bead = part.getRoot().getKey("/Threads").getArrayItem(0).getKey("/F");
    // Every remaining thread's first bead must sit on a real page of the part.
    EXPECT_TRUE(bead.getKey("/P").isPageObject()) << "no bead is left on a missing page";
  }
  // Several parts written from one reading start each from the document as loaded.
  std::vector<AssemblyPart> parts = {{{{0, 1, 0}}, false, dir / "a.pdf"},
                                     {{{0, 0, 0}}, false, dir / "b.pdf"},
                                     {{{0, 2, 0}}, false, dir / "c.pdf"}};
  // One reading writes all three files. b picks index 0 and must keep its text, while a and c,
  // written before and after it, hold none. Pruning for one part does not carry into the next.
  ASSERT_TRUE(assemble_pdf_parts(dir / "s.pdf", parts).has_value());
  EXPECT_FALSE(holds(plain_text_of(dir / "a.pdf"), "SECRETWORD"));
  // Page 1's marker sits inside a form here, so it survives only where that page is picked.
  EXPECT_TRUE(holds(plain_text_of(dir / "b.pdf"), "SECRETWORD in a form"));
  EXPECT_FALSE(holds(plain_text_of(dir / "c.pdf"), "SECRETWORD"));
}

TEST(PdfPrivacy, AFormKeepsWhatItTakesFromItsPage) {
  TempDir dir;
  write(dir / "f.pdf", pellucora_testing::borrowing_form_pdf());
  ASSERT_TRUE(assemble_pdf({dir / "f.pdf"}, {{0, 0, 0}}, false, dir / "assembled.pdf").has_value());
  fs::create_directory(dir / "split");
  ASSERT_TRUE(split_pdf_pages(dir / "f.pdf", dir / "split", "f").has_value());
  for (const fs::path& made : {dir / "assembled.pdf", dir / "split" / "f-001.pdf"}) {
    QPDF q;
    q.processFile(made.c_str());
    QPDFObjectHandle page = q.getAllPages().at(0);
    // /Im3 stays beside /Fx1 because the form reaches it through the page's resources, and the
    // same holds for split output.
    EXPECT_EQ(xobject_names(page), "/Fx1/Im3") << made;
    EXPECT_TRUE(page.getKey("/Resources").getKey("/Font").hasKey("/F1")) << made;
  }
}

// Forms nested as in qpdf's form-xobjects-some-resources2.pdf: the page draws /Fx1,
// whose resources hold /Im5 and /ImY; /Fx1 draws /Fx2, which only the page holds;
// /Fx2 draws /Im5, which its own resources lack. Readers look /Im5 up in /Fx1 first,
// so /Fx1 keeps it; /ImY, which nothing draws, goes.
TEST(PdfPrivacy, ANameANestedFormLacksIsKeptByTheFormThatDrawsIt) {
  pellucora_testing::PdfBuilder b;
  using pellucora_testing::ref;
  // The catalog and page tree numbers are reserved first so the pages can refer to the tree before
  // set() fills it in.
  const int catalog = b.reserve(), tree = b.reserve();
  auto picture = [&] {
    // A 2×2 image at 8 bits per sample in DeviceGray needs 2·2·1 = 4 bytes, hence four zero bytes.
    return b.stream(std::string(4, '\0'),
                    " /Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8");
  };
  const int im5 = picture(), imy = picture(), im1 = picture(), unused = picture();
  // /Fx2 draws /Im5, which its own resources lack, and /Im1, which they hold.
  const int fx2 = b.stream(
      "q 10 0 0 10 0 0 cm /Im5 Do Q q 10 0 0 10 20 0 cm /Im1 Do Q",
      " /Type /XObject /Subtype /Form /BBox [0 0 100 100] /Resources << /XObject << /Im1 " + ref(im1) + " >> >>");
  const int fx1 = b.stream("BT /F1 10 Tf 0 50 Td (FX1) Tj ET /Fx2 Do",
                           " /Type /XObject /Subtype /Form /BBox [0 0 100 100] /Resources << /XObject << /Im5 " +
                               ref(im5) + " /ImY " + ref(imy) + " >> >>");
  // These resources sit on the /Pages node and are inherited by both pages; /Unused is drawn by
  // nothing.
  const std::string shared = "<< /Font << /F1 " + ref(b.font()) + " >> /XObject << /Fx1 " + ref(fx1) + " /Fx2 " +
                             ref(fx2) + " /Unused " + ref(unused) + " >> >>";
  const int page = b.add("<< /Type /Page /Parent " + ref(tree) + " /MediaBox [0 0 100 100] /Contents " +
                         ref(b.stream("/Fx1 Do")) + " >>");
  const int other = b.add("<< /Type /Page /Parent " + ref(tree) + " /MediaBox [0 0 100 100] /Contents " +
                          ref(b.mark_content(2)) + " >>");
  b.set(tree, "<< /Type /Pages /Kids [" + ref(page) + " " + ref(other) + "] /Count 2 /Resources " + shared + " >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(tree) + " >>");
  TempDir dir;
  write(dir / "nested.pdf", b.build(catalog));
  // Both assembling and splitting must give the same pruning, checked by the loop below.
  ASSERT_TRUE(assemble_pdf({dir / "nested.pdf"}, {{0, 0, 0}}, false, dir / "assembled.pdf").has_value());
  fs::create_directory(dir / "split");
  ASSERT_TRUE(split_pdf_pages(dir / "nested.pdf", dir / "split", "n").has_value());
  for (const fs::path& made : {dir / "assembled.pdf", dir / "split" / "n-001.pdf"}) {
    SCOPED_TRACE(made.filename().string());
    QPDF q;
    q.processFile(made.c_str());
    QPDFObjectHandle first = q.getAllPages().at(0);
    // /Unused is gone and both forms the content reaches stay.
    EXPECT_EQ(xobject_names(first), "/Fx1/Fx2");
    QPDFObjectHandle form1 = first.getKey("/Resources").getKey("/XObject").getKey("/Fx1");
    // getDict gives the form stream's dictionary, so xobject_names reads the form's own
    // /Resources. /ImY is dropped and /Im5 kept.
    EXPECT_EQ(xobject_names(form1.getDict()), "/Im5");
    QPDFObjectHandle form2 = first.getKey("/Resources").getKey("/XObject").getKey("/Fx2");
    // /Im5 is not copied into /Fx2; it resolves through /Fx1.
    EXPECT_EQ(xobject_names(form2.getDict()), "/Im1");
  }
}

TEST(PdfPrivacy, ResourcesOfContentThatCannotBeReadStayWhole) {
  // A content stream with a filter the object model cannot undo: what it uses is
  // unknown, so nothing is taken away.
  pellucora_testing::PdfBuilder b;
  const int catalog = b.reserve();
  const int tree = b.reserve();
  const int form = b.stream("BT /F1 10 Tf (FORM-ONLY) Tj ET", " /Type /XObject /Subtype /Form /BBox [0 0 10 10]");
  // The stream body is never parsed, so the page's use of /Fx cannot be determined.
  const int content = b.stream("garbage", " /Filter /JBIG2Decode");
  const int page = b.add("<< /Type /Page /Parent " + pellucora_testing::ref(tree) +
                         " /MediaBox [0 0 100 100] /Resources << /XObject << /Fx " + pellucora_testing::ref(form) +
                         " >> >> /Contents " + pellucora_testing::ref(content) + " >>");
  b.set(tree, "<< /Type /Pages /Kids [" + pellucora_testing::ref(page) + "] /Count 1 >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + pellucora_testing::ref(tree) + " >>");
  TempDir dir;
  write(dir / "odd.pdf", b.build(catalog));
  ASSERT_TRUE(assemble_pdf({dir / "odd.pdf"}, {{0, 0, 0}}, false, dir / "out.pdf").has_value());
  // "FORM-ONLY" exists only inside /Fx, so finding it shows the XObject was kept.
  EXPECT_TRUE(holds(plain_text_of(dir / "out.pdf"), "FORM-ONLY"));
}

}  // namespace

namespace {

TEST(PdfPrivacy, MangledFilesGiveErrorsOrParts) {
  // Seeded mutations of files with every structure the parts are cut from: bytes
  // flipped, cut short, or repeated. Each call ends with a value, never a crash.
  const std::string seeds[] = {secret_pdf(), rich_pdf()};
  TempDir dir;
  // A fixed seed makes every run mutate identically; the round number is printed on failure.
  std::uint32_t state = 20261214;
  auto next = [&] {
    // The unsigned multiply-add wraps modulo 2^32, and the shift drops the low bits, which cycle
    // with short periods.
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int round = 0; round < 300; ++round) {
    // Rounds alternate between the two seed files, and each starts from a fresh copy.
    std::string bytes = seeds[round % 2];
    // Between 1 and 6 edits per round.
    const int edits = 1 + next() % 6;
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = next() % bytes.size();
      switch (next() % 3) {
        case 0: bytes[at] = static_cast<char>(next() & 0xff); break;
        // Duplicates up to 63 bytes in place; substr clamps at the end of the string.
        case 1: bytes.insert(at, bytes.substr(at, next() % 64)); break;
        // Erases up to 15 bytes; erase clamps the count at the end.
        default: bytes.erase(at, next() % 16); break;
      }
    }
    write(dir / "m.pdf", bytes);
    // The parts directory is emptied every round so files from an earlier round cannot mix in.
    fs::remove_all(dir / "parts");
    fs::create_directories(dir / "parts");
    // Results are discarded with (void); the test fails only if either call throws.
    EXPECT_NO_THROW({
      (void)split_pdf_pages(dir / "m.pdf", dir / "parts", "m");
      (void)assemble_pdf({dir / "m.pdf"}, {{0, 0, 0}, {0, 1, 90}}, true, dir / "out.pdf");
    }) << round;
  }
}

}  // namespace
