/*
 * These tests cover the PDF page edits: reading page lists, reordering and turning pages,
 * splitting into parts, merging, dispatch through `run_edit`, and cancelling. The fixture writes
 * generated PDFs into a temporary folder and runs an edit on them. It then reopens each result
 * with QPDF and reads, page by page, the "MARK-n" text in the content stream and any /Rotate
 * value. Most checks compare that mark string, or a sorted folder listing, so a failed edit can be
 * shown to leave no file behind.
 */
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>

#include <algorithm>

#include "pellucora/ops/pdf_edits.hpp"
#include "pellucora/ops/run_edit.hpp"
#include "pellucora/pdf/pdf.hpp"
#include "pellucora/testing/pdf_fixtures.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using namespace pellucora_ops;
using namespace pellucora_ops::pdf;
using namespace pellucora_pdf_fixtures;
using pellucora_testing::TempDir;
namespace fs = std::filesystem;

// `page` is zero-based and is printed one-based, with "@turn" only when the turn is nonzero: page
// 1 with turn 90 prints as "2@90".
std::string entries_text(const std::vector<PageEntry>& entries) {
  std::string s;
  for (const auto& e : entries) {
    if (!s.empty()) s += ",";
    s += std::to_string(e.page + 1);
    if (e.turn) s += "@" + std::to_string(e.turn);
  }
  return s;
}

// Folds a success or an error into one string, so a single table can hold both kinds of
// expectation.
std::string outcome(const std::expected<std::vector<PageEntry>, EditError>& r) {
  return r ? entries_text(*r) : "error " + edit_error_text(r.error());
}

// `parse_page_list(field, text, count, turns)` reads pieces separated by commas. With 6 pages,
// "5-" runs to the last page (5,6), "-3" starts at page 1, and "4-2" counts down. Turns are
// reduced modulo 360, so -90 gives 270, 450 gives 90 and 360 gives 0, which prints nothing. Empty
// pieces and no-break or ideographic spaces are skipped. A number too large to read, or a third
// dash, is not a page.
TEST(ParsePageList, ReadsPiecesRangesAndTurns) {
  struct Case {
    const char* text;
    std::size_t count;
    bool turns;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"3,1-2,5-", 6, true, "3,1,2,5,6"},
      {"1,2@90,2", 6, true, "1,2@90,2"},
      {"4-2", 6, false, "4,3,2"},
      {"-", 4, false, "1,2,3,4"},
      {"-3", 6, false, "1,2,3"},
      {"+2", 6, false, "2"},
      {" 2 - 4 ", 6, false, "2,3,4"},
      {"1,,3", 6, false, "1,3"},
      {"\u00a01 ,\u30003\u2003", 6, false, "1,3"},
      {"", 6, false, ""},
      {"  ", 0, false, ""},
      {"2@-90", 6, true, "2@270"},
      {"2@450", 6, true, "2@90"},
      {"2@360", 6, true, "2"},
      {"2-3-4", 6, false, "error `f`: `2-3-4` is not a page or a range"},
      {"0", 6, false, "error `f`: page 0 does not exist (pages 1 to 6)"},
      {"7", 6, false, "error `f`: page 7 does not exist (pages 1 to 6)"},
      {"2@45", 6, true, "error `f`: `45` is not a turn: use 90, 180 or 270"},
      {"2@", 6, true, "error `f`: `` is not a turn: use 90, 180 or 270"},
      {"2@+-90", 6, true, "error `f`: `+-90` is not a turn: use 90, 180 or 270"},
      {"x@90", 6, true, "error `f`: `x@90` is not a page or a range"},
      {"2@90", 6, false, "error `f`: `2@90`: no turn here"},
      {"-2", 6, false, "1,2"},
      {"--2", 6, false, "error `f`: `--2` is not a page or a range"},
      {"99999999999999999999999", 6, false, "error `f`: `99999999999999999999999` is not a page or a range"},
      {"1-", 0, false, "error `f`: page 1 does not exist (pages 1 to 0)"},
      {"3-", 0, false, "error `f`: page 3 does not exist (pages 1 to 0)"},
      {"-", 0, false, "error `f`: the PDF has no pages"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(parse_page_list("f", c.text, c.count, c.turns)), c.expected) << "'" << c.text << "'";
  // The field name passed in is the one the error reports.
  auto err = parse_page_list("remove", "9", 3, false);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind, EditError::Kind::BadParameter);
  EXPECT_EQ(err.error().field, "remove");
}

class PdfEditsTest : public ::testing::Test {
 protected:
  // Writes the bytes under the temporary folder and returns the path for the edit to read.
  fs::path pdf(const std::string& name, const std::string& bytes) {
    write(dir / name, bytes);
    return dir / name;
  }
  // The marks of the pages of a file in order, "3 1 2", with "@turn" for turned pages.
  static std::string marks(const fs::path& p) {
    // /Contents may be one stream or an array of them. Each is decoded with `qpdf_dl_generalized`,
    // so compressed streams are searched as text.
    QPDF q;
    q.processFile(p.c_str());
    std::string out;
    for (QPDFObjectHandle page : q.getAllPages()) {
      std::string content;
      auto c = page.getKey("/Contents");
      std::vector<QPDFObjectHandle> list = c.isArray() ? c.getArrayAsVector() : std::vector{c};
      for (auto& s : list) {
        auto data = s.getStreamData(qpdf_dl_generalized);
        content += std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
      }
      const auto at = content.find("(MARK-");
      if (!out.empty()) out += " ";
      // The six characters of "(MARK-" are skipped, and the mark runs up to the next ")".
      out += content.substr(at + 6, content.find(')', at) - at - 6);
      auto r = page.getKey("/Rotate");
      // A missing /Rotate or a zero turn adds nothing to the page's mark.
      if (r.isInteger() && r.getIntValue() != 0) out += "@" + std::to_string(r.getIntValue());
    }
    return out;
  }
  // Sorted so that comparisons do not depend on the order the directory yields its entries.
  std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir dir;
};

TEST_F(PdfEditsTest, PagesReordersTurnsAndNamesTheResult) {
  const auto in = pdf("doc.pdf", plain_pdf(6));
  fs::create_directory(dir / "out");
  // The result is named after the input with " (organized)". The second run below finds that name
  // taken and gets " 2".
  auto made = run_pdf_pages({"3,1-2,5-", "", "2@90", false}, in, dir / "out");
  ASSERT_TRUE(made.has_value()) << edit_error_text(made.error());
  EXPECT_EQ(made->filename(), "doc (organized).pdf");
  EXPECT_EQ(marks(*made), "3 1 2@90 5 6");
  // Empty fields keep every page in its order.
  auto again = run_pdf_pages({"", "", "", false}, in, dir / "out");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->filename(), "doc (organized) 2.pdf");
  EXPECT_EQ(marks(*again), "1 2 3 4 5 6");
  EXPECT_EQ(listing(dir / "out"), (std::vector<std::string>{"doc (organized) 2.pdf", "doc (organized).pdf"}));
}

// Removal and turns reach every copy of a page. With "2,1,2", removing 2 leaves only "1". Turning
// page 1 twice by 90 gives 180. A turn written in the page list adds to one given in `rotate`, so
// 90 and 90 give "2@180". Removing 2-3 and turning 4 by -90 leaves "4@270 1".
TEST_F(PdfEditsTest, PagesRemovesAndTurnsEveryCopy) {
  const auto in = pdf("doc.pdf", plain_pdf(4));
  struct Case {
    PdfPages record;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"2,1,2", "2", "", false}, "1"},
      {{"1,2@90,2", "", "", false}, "1 2@90 2"},
      {{"", "", "1-2:90,1:90", false}, "1@180 2@90 3 4"},
      {{"2@90", "", "2:90", false}, "2@180"},
      {{"1,1", "", ":90", false}, "1 1"},
      {{"4,1", "2-3", "4:-90", false}, "4@270 1"},
  };
  for (const auto& c : cases) {
    auto made = run_pdf_pages(c.record, in, dir.path());
    ASSERT_TRUE(made.has_value()) << c.expected << ": " << edit_error_text(made.error());
    EXPECT_EQ(marks(*made), c.expected);
    // Deleting each result leaves only doc.pdf in the folder before the next case runs.
    fs::remove(*made);
  }
}

// Each case is refused with its field and reason. Removing every page is caught as "no page would
// be left".
TEST_F(PdfEditsTest, PagesReportsBadParametersAndLeavesNothing) {
  const auto in = pdf("doc.pdf", plain_pdf(3));
  struct Case {
    PdfPages record;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"", "-", "", false}, "`pages`: no page would be left"},
      {{"", "-", "2", false}, "`rotate`: `2`: write page:turn, e.g. 2:90"},
      {{"", "", "2:", false}, "`rotate`: `` is not a turn: use 90, 180 or 270"},
      {{"", "", "5:90", false}, "`rotate`: page 5 does not exist (pages 1 to 3)"},
      {{"", "1@90", "", false}, "`remove`: `1@90`: no turn here"},
      {{"1-x", "", "", false}, "`pages`: `1-x` is not a page or a range"},
  };
  for (const auto& c : cases) {
    auto made = run_pdf_pages(c.record, in, dir.path());
    ASSERT_FALSE(made.has_value()) << c.expected;
    EXPECT_EQ(edit_error_text(made.error()), c.expected);
  }
  // No failed case wrote anything beside the input.
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"doc.pdf"});
}

// "zzz" is never parsed: reading the file fails first, with kind Failed and the path leading the
// message. An encrypted file, here with an empty password, is reported as password-protected.
TEST_F(PdfEditsTest, UnreadablePdfFailsBeforeParameters) {
  const auto in = pdf("bad.pdf", "not a pdf at all");
  auto made = run_pdf_pages({"zzz", "", "", false}, in, dir.path());
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind, EditError::Kind::Failed);
  EXPECT_TRUE(made.error().message.starts_with(in.string() + ": ")) << made.error().message;
  // Holds the "locked.pdf" that the split below must report as password-protected.
  write_encrypted(dir / "locked.pdf", plain_pdf(2), "");
  auto locked = run_pdf_split({"", std::nullopt}, dir / "locked.pdf", dir.path());
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().message, (dir / "locked.pdf").string() + ": the PDF is password-protected");
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"bad.pdf", "locked.pdf"}));
}

TEST_F(PdfEditsTest, SplitEveryNPagesMakesAFolderOfParts) {
  const auto in = pdf("doc.pdf", plain_pdf(5));
  // Every 2 pages over 5 gives three parts, the last holding one page. The parts go into a folder
  // "doc (parts)" beside the input.
  auto made = run_pdf_split({"", 2}, in, dir.path());
  ASSERT_TRUE(made.has_value()) << edit_error_text(made.error());
  EXPECT_EQ(made->filename(), "doc (parts)");
  EXPECT_EQ(listing(*made), (std::vector<std::string>{"doc 1-2.pdf", "doc 3-4.pdf", "doc 5.pdf"}));
  EXPECT_EQ(marks(*made / "doc 1-2.pdf"), "1 2");
  EXPECT_EQ(marks(*made / "doc 5.pdf"), "5");
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"doc (parts)", "doc.pdf"}));
}

TEST_F(PdfEditsTest, SplitRangesAndSinglePart) {
  const auto in = pdf("doc.pdf", plain_pdf(12));
  auto parts = run_pdf_split({"1-3,4-9,10-", std::nullopt}, in, dir.path());
  ASSERT_TRUE(parts.has_value()) << edit_error_text(parts.error());
  // Parts are named by their ranges and the listing sorts as text, so "10-12" comes before "4-9".
  EXPECT_EQ(listing(*parts), (std::vector<std::string>{"doc 1-3.pdf", "doc 10-12.pdf", "doc 4-9.pdf"}));
  // A single range yields one file, not a folder.
  auto single = run_pdf_split({"1-3", std::nullopt}, in, dir.path());
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->filename(), "doc (parts).pdf");
  EXPECT_EQ(marks(*single), "1 2 3");
  // "3-1" is a distinct part whose pages run backwards.
  auto backwards = run_pdf_split({"1-3,3-1", std::nullopt}, in, dir.path());
  ASSERT_TRUE(backwards.has_value());
  EXPECT_EQ(marks(*backwards / "doc 3-1.pdf"), "3 2 1");
}

TEST_F(PdfEditsTest, SplitPerPageByDefault) {
  const auto in = pdf("doc.pdf", plain_pdf(3));
  auto made = run_pdf_split({"", std::nullopt}, in, dir.path());
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(listing(*made), (std::vector<std::string>{"doc 1.pdf", "doc 2.pdf", "doc 3.pdf"}));
}

TEST_F(PdfEditsTest, SplitRefusesBadPartsBeforeWriting) {
  const auto in = pdf("doc.pdf", plain_pdf(5));
  struct Case {
    PdfSplit record;
    std::string expected;
  };
  // Ranges are compared by the pages they cover: "2-2" repeats "2", and "-3" repeats "1-3".
  // `ranges` and `every` exclude each other, `every` must be at least 1, and a list of only commas
  // yields no part.
  const std::vector<Case> cases = {
      {{"1-3,1-3", std::nullopt}, "`ranges`: `1-3` is given twice: each range makes one part"},
      {{"2,2-2", std::nullopt}, "`ranges`: `2` is given twice: each range makes one part"},
      {{"1-3,-3", std::nullopt}, "`ranges`: `1-3` is given twice: each range makes one part"},
      {{"1-2", 2}, "`every`: give `ranges` or `every`, not both"},
      {{"", 0}, "`every`: must be 1 or more"},
      {{" , ,", std::nullopt}, "nothing was written"},
  };
  for (const auto& c : cases) {
    auto made = run_pdf_split(c.record, in, dir.path());
    ASSERT_FALSE(made.has_value()) << c.expected;
    EXPECT_EQ(edit_error_text(made.error()), c.expected);
  }
  const auto empty = dir / "empty.pdf";
  {
    PdfBuilder b;
    // The catalog number is reserved first so that it can refer to the pages object added after
    // it. The pages object has no kids and a count of 0.
    const int catalog = b.reserve();
    const int root = b.add("<< /Type /Pages /Kids [] /Count 0 >>");
    b.set(catalog, "<< /Type /Catalog /Pages " + ref(root) + " >>");
    write(empty, b.build(catalog));
  }
  // Whole or in parts of any size, a PDF without pages is said to have none.
  for (const PdfSplit& record : {PdfSplit{"", std::nullopt}, PdfSplit{"", 2}}) {
    auto none = run_pdf_split(record, empty, dir.path());
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(edit_error_text(none.error()), "the PDF has no pages");
  }
  // None of the refused splits left a file or folder behind.
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"doc.pdf", "empty.pdf"}));
}

TEST_F(PdfEditsTest, SplitPartsHoldNothingOfOtherParts) {
  // Splits a fixture holding fields, links, structure and outline entries tied to particular
  // pages. Each part must hold only objects reachable from its own pages, checked both by page
  // object count and by searching its raw text.
  const auto in = pdf("rich.pdf", rich_pdf());
  auto made = run_pdf_split({"1-2,3-4", std::nullopt}, in, dir.path());
  ASSERT_TRUE(made.has_value()) << edit_error_text(made.error());
  const auto first = *made / "rich 1-2.pdf";
  const auto second = *made / "rich 3-4.pdf";
  const std::string a = plain_text_of(first), b = plain_text_of(second);
  EXPECT_EQ(page_object_count(first), 2);
  EXPECT_EQ(page_object_count(second), 2);
  for (const char* gone : {"(MARK-3)", "(MARK-4)", "STRUCT-4", "OUTLINE-4"}) EXPECT_EQ(a.find(gone), std::string::npos) << gone;
  for (const char* gone : {"(MARK-1)", "(MARK-2)", "FIELD-2-SECRET", "LINK-1"})
    EXPECT_EQ(b.find(gone), std::string::npos) << gone;
  // The field on page 2 stays with the part that holds page 2.
  EXPECT_NE(a.find("FIELD-2-SECRET"), std::string::npos);

  // Parts are written one after the other from one reading: a later part is unaffected
  // by what was cut for an earlier one.
  auto again = run_pdf_split({"3-4,1,1-4", std::nullopt}, in, dir.path());
  ASSERT_TRUE(again.has_value()) << edit_error_text(again.error());
  // The fixture's pages 1 and 2 carry a 90 turn of their own, which the parts keep.
  EXPECT_EQ(marks(*again / "rich 1.pdf"), "1@90");
  EXPECT_EQ(marks(*again / "rich 1-4.pdf"), "1@90 2@90 3 4");
  const std::string whole = plain_text_of(*again / "rich 1-4.pdf");
  EXPECT_NE(whole.find("FIELD-2-SECRET"), std::string::npos);
  EXPECT_NE(whole.find("LINK-1"), std::string::npos);
  EXPECT_EQ(whole.find("INFO-TITLE"), std::string::npos);
  QPDF q;
  q.processFile((*again / "rich 1-4.pdf").c_str());
  std::vector<QPDFObjectHandle> pages = q.getAllPages();
  // The link on page 1 must point at the third page object of this same part, not at an object of
  // the source.
  auto link = pages[0].getKey("/Annots").getArrayItem(0);
  EXPECT_EQ(link.getKey("/Dest").getArrayItem(0).getObjGen(), pages[2].getObjGen());
  // The document information dictionary (with "INFO-TITLE") and any encryption are left out of
  // parts.
  EXPECT_FALSE(q.getTrailer().hasKey("/Info"));
  EXPECT_FALSE(q.getTrailer().hasKey("/Encrypt"));
}

TEST_F(PdfEditsTest, MergeJoinsInOrderUnderTheFirstName) {
  // The fixture arguments give the page count, the page size and the first mark, so B's single
  // page is marked 7 and is 612 wide.
  const auto a = pdf("A.pdf", plain_pdf(2, 595, 842, 1));
  const auto b = pdf("B.pdf", plain_pdf(1, 612, 792, 7));
  std::vector<fs::path> inputs{a, b};
  // The pages join in input order, and the result takes the first input's name with " (merged)".
  auto made = run_pdf_merge({false}, inputs, dir.path());
  ASSERT_TRUE(made.has_value()) << edit_error_text(made.error());
  EXPECT_EQ(made->filename(), "A (merged).pdf");
  EXPECT_EQ(marks(*made), "1 2 7");
  // With the flag set, every page comes out 595 wide, the first file's width, B's 612-wide page
  // included.
  auto again = run_pdf_merge({true}, inputs, dir.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->filename(), "A (merged) 2.pdf");
  auto list = pellucora_pdf::pdf_page_list(*again);
  ASSERT_TRUE(list.has_value());
  for (const auto& page : *list) EXPECT_NEAR(page.width, 595, 0.01);
}

TEST_F(PdfEditsTest, DispatcherRunsThePdfEdits) {
  const auto in = pdf("doc.pdf", plain_pdf(3));
  const pellucora_tools::ToolPaths tools{};
  const EditEnv env{tools};
  pellucora_core::CancelFlag cancel;
  pellucora_core::ProgressFn progress = [](std::optional<float>) {};
  std::vector<fs::path> files{in};
  // `run_edit` picks the PDF edit from the variant and returns the made paths. The same input
  // given twice to a merge repeats its pages.
  auto pages = run_edit(Edit{PdfPages{"3,1", "", "", false}}, files, dir / "out", env, cancel, progress);
  ASSERT_TRUE(pages.has_value()) << edit_error_text(pages.error());
  EXPECT_EQ(marks(pages->front()), "3 1");
  auto split = run_edit(Edit{PdfSplit{"", 2}}, files, dir / "out", env, cancel, progress);
  ASSERT_TRUE(split.has_value()) << edit_error_text(split.error());
  EXPECT_EQ(split->front().filename(), "doc (parts)");
  std::vector<fs::path> two{in, in};
  auto merged = run_edit(Edit{PdfMerge{false}}, two, dir / "out", env, cancel, progress);
  ASSERT_TRUE(merged.has_value()) << edit_error_text(merged.error());
  EXPECT_EQ(marks(merged->front()), "1 2 3 1 2 3");
}

TEST_F(PdfEditsTest, ACancelStopsMergeAndSplitAndLeavesNothing) {
  const auto a = pdf("a.pdf", plain_pdf(3));
  const auto b = pdf("b.pdf", plain_pdf(2));
  fs::create_directory(dir / "out");
  pellucora_core::CancelFlag cancel;
  // Set before any call, so both edits stop at the start. The output folder must stay empty,
  // without even a reserved name or a temporary file.
  cancel.set();
  const std::vector<fs::path> inputs{a, b};
  auto merged = run_pdf_merge({false}, inputs, dir / "out", cancel);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(edit_error_text(merged.error()), "cancelled");
  auto split = run_pdf_split({"", 1}, a, dir / "out", cancel);
  ASSERT_FALSE(split.has_value());
  EXPECT_EQ(edit_error_text(split.error()), "cancelled");
  EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{}) << "no reserved name, no temporary";
}

}  // namespace
