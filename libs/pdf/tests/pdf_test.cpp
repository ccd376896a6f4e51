#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>

#include <fstream>

#include "pdf_document.hpp"
#include "pellucora/pdf/md5.hpp"
#include "pellucora/pdf/pdf.hpp"
#include "pellucora/testing/pdf_fixtures.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using namespace pellucora_core;
using namespace pellucora_pdf;
using namespace pellucora_pdf_fixtures;
using pellucora_testing::TempDir;
namespace fs = std::filesystem;

// One page under an intermediate Pages node under the root; `page` and `middle` are
// extra dictionary entries. "@BOX" in `page` becomes a reference to [0 0 500 500].
std::string nested_page_pdf(const std::string& page, const std::string& middle, const std::string& top = "") {
  PdfBuilder b;
  const int catalog = b.reserve();
  const int root = b.reserve();
  const int mid = b.reserve();
  std::string entries = page;
  if (auto at = entries.find("@BOX"); at != std::string::npos) {
    const int box = b.add("[0 0 500 500]");
    entries.replace(at, 4, ref(box));
  }
  const int content = b.mark_content(1);
  const int p = b.add("<< /Type /Page /Parent " + ref(mid) + " /Contents " + ref(content) + " " + entries + " >>");
  b.set(mid, "<< /Type /Pages /Parent " + ref(root) + " /Kids [" + ref(p) + "] /Count 1 " + middle + " >>");
  b.set(root, "<< /Type /Pages /Kids [" + ref(mid) + "] /Count 1 " + top + " >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(root) + " >>");
  return b.build(catalog);
}

TEST(PdfPageList, ReadsSizesAndTurnsAsShown) {
  struct Case {
    const char* name;
    std::string page, middle, top;
    PageInfo expected;
  };
  const std::vector<Case> cases = {
      {"plain", "/MediaBox [0 0 595 842]", "", "", {595, 842, 0}},
      {"negative turn", "/MediaBox [0 0 600 800] /Rotate -90", "", "", {800, 600, 270}},
      {"turn over 360", "/MediaBox [0 0 600 800] /Rotate 450", "", "", {800, 600, 90}},
      {"real turn ignored", "/MediaBox [0 0 600 800] /Rotate 90.0", "", "", {600, 800, 0}},
      {"odd turn swaps", "/MediaBox [0 0 600 800] /Rotate 45", "", "", {800, 600, 45}},
      {"inherited box", "", "/MediaBox [0 0 595 842]", "", {595, 842, 0}},
      {"nearest ancestor wins", "", "/MediaBox [0 0 100 200]", "/MediaBox [0 0 595 842] /Rotate 90", {200, 100, 90}},
      {"crop box first", "/MediaBox [0 0 612 792] /CropBox [10 10 310 410]", "", "", {300, 400, 0}},
      {"box right to left", "/MediaBox [612 792 0 0]", "", "", {612, 792, 0}},
      {"box kept as an object", "/MediaBox @BOX", "", "", {500, 500, 0}},
      {"crop box kept as an object", "/MediaBox [0 0 612 792] /CropBox @BOX", "", "", {500, 500, 0}},
      {"five numbers is no box", "/MediaBox [0 0 100 100 5]", "", "", {612, 792, 0}},
      {"names skipped in box", "/MediaBox [0 0 /X 100 200]", "", "", {100, 200, 0}},
      {"own zero turn wins", "/MediaBox [0 0 600 800] /Rotate 0", "/Rotate 90", "", {600, 800, 0}},
      // Readers clip the CropBox to the MediaBox (pdf.js issue9713.pdf: 306 x 396).
      {"crop box clipped to media box", "/MediaBox [0 0 306 396] /CropBox [0 0 612 792]", "", "", {306, 396, 0}},
      {"crop box partly outside", "/MediaBox [39 39 696 759] /CropBox [0 0 735 798]", "", "", {657, 720, 0}},
      {"clipped box turned", "/MediaBox [0 0 306 396] /CropBox [0 0 612 792] /Rotate 90", "", "", {396, 306, 90}},
      {"inherited crop box clipped", "/MediaBox [0 0 300 300]", "/CropBox [100 100 500 500]", "", {200, 200, 0}},
      {"crop box outside takes the media box",
       "/MediaBox [0 0 600 800] /CropBox [600 800 1000 1000]",
       "",
       "",
       {600, 800, 0}},
      {"crop box of no area is no box", "/MediaBox [0 0 800 600] /CropBox [0 0 0 0]", "", "", {800, 600, 0}},
      {"media box of no area is no box", "/MediaBox [0 0 0 0]", "", "", {612, 792, 0}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir / "p.pdf";
    write(path, nested_page_pdf(c.page, c.middle, c.top));
    auto list = pdf_page_list(path);
    ASSERT_TRUE(list.has_value()) << c.name << ": " << engine_error_message(list.error());
    ASSERT_EQ(list->size(), 1u) << c.name;
    EXPECT_FLOAT_EQ((*list)[0].width, c.expected.width) << c.name;
    EXPECT_FLOAT_EQ((*list)[0].height, c.expected.height) << c.name;
    EXPECT_EQ((*list)[0].rotate, c.expected.rotate) << c.name;
  }
}

TEST(PdfPageList, ParentLoopStopsWithoutError) {
  PdfBuilder b;
  const int catalog = b.reserve();
  const int root = b.reserve();
  const int page = b.reserve();
  // The page's Parent points back at the page itself.
  b.set(page, "<< /Type /Page /Parent " + ref(page) + " /MediaBox [0 0 300 400] >>");
  b.set(root, "<< /Type /Pages /Kids [" + ref(page) + "] /Count 1 >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(root) + " >>");
  TempDir dir;
  write(dir / "loop.pdf", b.build(catalog));
  auto list = pdf_page_list(dir / "loop.pdf");
  ASSERT_TRUE(list.has_value()) << engine_error_message(list.error());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FLOAT_EQ((*list)[0].width, 300);
}

TEST(PdfPageList, KidsLoopIsAnErrorNotACrash) {
  TempDir dir;
  write(dir / "kids.pdf", kids_loop_pdf());
  auto list = pdf_page_list(dir / "kids.pdf");
  // Either a clean error naming the file or the pages that can be reached.
  if (!list) EXPECT_TRUE(list.error().text.starts_with((dir / "kids.pdf").string() + ": "));
  else EXPECT_LE(list->size(), 2u);
}

TEST(PdfPageList, EmptyPageTreeGivesEmptyList) {
  PdfBuilder b;
  const int catalog = b.reserve();
  const int root = b.add("<< /Type /Pages /Kids [] /Count 0 >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(root) + " >>");
  TempDir dir;
  write(dir / "empty.pdf", b.build(catalog));
  auto list = pdf_page_list(dir / "empty.pdf");
  ASSERT_TRUE(list.has_value()) << engine_error_message(list.error());
  EXPECT_TRUE(list->empty());
}

TEST(OpenPdf, RefusesEncryptedFilesEvenWithEmptyUserPassword) {
  TempDir dir;
  for (const char* password : {"", "user-secret"}) {
    const auto path = dir / "locked.pdf";
    write_encrypted(path, plain_pdf(2), password);
    auto list = pdf_page_list(path);
    ASSERT_FALSE(list.has_value()) << "password '" << password << "'";
    EXPECT_EQ(list.error().kind, EngineError::Kind::Failed);
    EXPECT_EQ(list.error().tool, "Pellucora");
    EXPECT_EQ(list.error().text, path.string() + ": the PDF is password-protected");
  }
}

TEST(OpenPdf, EncryptionDictionaryWrittenInTheTrailerDoesNotCount) {
  // Only a trailer that refers to an encryption dictionary marks a locked file;
  // one that holds it directly opens with the empty password as any reader does.
  TempDir dir;
  const auto path = dir / "direct.pdf";
  write_encrypted_direct(path, plain_pdf(3), "");
  ASSERT_EQ(pellucora_testing::read_file(path).find("/Encrypt 1"), std::string::npos) << "fixture kept the reference";
  auto list = pdf_page_list(path);
  ASSERT_TRUE(list.has_value()) << engine_error_message(list.error());
  EXPECT_EQ(list->size(), 3u);
  // Its pages come out as plain, readable files.
  auto n = split_pdf_pages(path, dir.path(), "part");
  ASSERT_TRUE(n.has_value()) << engine_error_message(n.error());
  EXPECT_EQ(*n, 3u);
  QPDF part;
  part.processFile((dir / "part-002.pdf").c_str());
  EXPECT_FALSE(part.isEncrypted());
  EXPECT_EQ(part.getAllPages().size(), 1u);
  // A password that is needed is still refused, whatever form the dictionary takes.
  write_encrypted_direct(path, plain_pdf(3), "user-secret");
  auto locked = pdf_page_list(path);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().text, path.string() + ": the PDF is password-protected");
}

TEST(OpenPdf, NamesTheFileWhenItCannotBeRead) {
  TempDir dir;
  auto missing = pdf_page_list(dir / "missing.pdf");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, (dir / "missing.pdf").string() + ": No such file or directory");

  write(dir / "junk.pdf", std::string(3000, 'x'));
  auto junk = pdf_page_list(dir / "junk.pdf");
  ASSERT_FALSE(junk.has_value());
  EXPECT_TRUE(junk.error().text.starts_with((dir / "junk.pdf").string() + ": ")) << junk.error().text;
}

TEST(OpenPdf, ReadsADamagedCrossReferenceTable) {
  TempDir dir;
  std::string bytes = plain_pdf(3);
  // Shift every object by inserting bytes after the header: the offsets are now wrong.
  bytes.insert(bytes.find("1 0 obj"), "% padding that breaks every offset\n");
  write(dir / "damaged.pdf", bytes);
  auto list = pdf_page_list(dir / "damaged.pdf");
  ASSERT_TRUE(list.has_value()) << engine_error_message(list.error());
  EXPECT_EQ(list->size(), 3u);
}


TEST(PdfPageList, RefusesAPageTreeNestedTooDeeply) {
  // Hostile nesting must end in an error for this file, not in a crash.
  PdfBuilder b;
  const int catalog = b.reserve();
  std::vector<int> nodes;
  for (int i = 0; i < 20000; ++i) nodes.push_back(b.reserve());
  const int page = b.add("<< /Type /Page /Parent " + ref(nodes.back()) + " /MediaBox [0 0 300 400] >>");
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::string kid = i + 1 < nodes.size() ? ref(nodes[i + 1]) : ref(page);
    const std::string parent = i ? "/Parent " + ref(nodes[i - 1]) : "";
    b.set(nodes[i], "<< /Type /Pages " + parent + " /Kids [" + kid + "] /Count 1 >>");
  }
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(nodes[0]) + " >>");
  TempDir dir;
  write(dir / "deep.pdf", b.build(catalog));
  auto list = pdf_page_list(dir / "deep.pdf");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().text, (dir / "deep.pdf").string() + ": the page tree is nested too deeply");
}

// The name a JPEG's extended XMP is known by: the digest in upper-case hex.
TEST(Md5, DigestsAreThoseOfTheStandard) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& [text, digest] : cases) EXPECT_EQ(md5_hex_upper(text), digest) << text;
}

}  // namespace
