// A merge's memory follows what the pages reach, not how the file lays it out: an
// object packed first in an object stream with megabytes after it, one packed object
// named by hundreds of pages or many times on one page. Each case is merged in a child
// process whose peak is held to a bound, and the result is judged by qpdf: sound, and
// the same pages as its own merge of the same files.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "packed_objects.hpp"
#include "pdf_quick_source.hpp"
#include "pellucora/pdf/pdf.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using pellucora_pdf_testing::Packed;
using pellucora_pdf_testing::packed_file;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;
namespace fs = std::filesystem;

constexpr std::size_t kMiB = std::size_t{1} << 20;

const std::string kFont = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";

std::string content(const std::string& mark) {
  const std::string text = "BT /F1 24 Tf 72 700 Td (" + mark + ") Tj ET";
  return fmt::format("<< /Length {} >>\nstream\n{}\nendstream", text.size(), text);
}

std::string page(int content_object, int font, const std::string& extra = "") {
  return fmt::format(
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 {} 0 R >> >> "
      "/Contents {} 0 R{} >>",
      font, content_object, extra);
}

std::string kids(const std::vector<int>& pages) {
  std::string out;
  for (int p : pages) out += fmt::format("{} 0 R ", p);
  return fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", out, pages.size());
}

/// Every page first in an object stream of its own, `padding` bytes of `fill` after it
/// and the page's font after those.
std::string pages_first_in_their_streams(int count, std::size_t padding, char fill) {
  std::map<int, std::string> plain{{1, "<< /Type /Catalog /Pages 2 0 R >>"}};
  std::map<int, std::vector<Packed>> streams;
  std::vector<int> pages;
  for (int k = 0; k < count; ++k) {
    const int text = 3 + 4 * k, stream = 4 + 4 * k, leaf = 5 + 4 * k, font = 6 + 4 * k;
    plain[text] = content(fmt::format("FIRST-{}", k + 1));
    streams[stream] = {{leaf, page(text, font), std::string(padding, fill)}, {font, kFont, ""}};
    pages.push_back(leaf);
  }
  plain[2] = kids(pages);
  return packed_file(plain, streams);
}

/// `count` pages that each list one annotation, packed first in its stream with
/// `padding` blanks after it.
std::string one_annotation_on_many_pages(int count, std::size_t padding) {
  std::map<int, std::string> plain{{1, "<< /Type /Catalog /Pages 2 0 R >>"}, {3, kFont}};
  std::vector<int> pages;
  for (int k = 0; k < count; ++k) {
    const int text = 10 + 2 * k, leaf = 11 + 2 * k;
    plain[text] = content(fmt::format("SHARED-{}", k + 1));
    plain[leaf] = page(text, 3, " /Annots [4 0 R]");
    pages.push_back(leaf);
  }
  plain[2] = kids(pages);
  const std::map<int, std::vector<Packed>> streams{
      {5,
       {{4, "<< /Type /Annot /Subtype /Square /Rect [100 100 200 200] /C [1 0 0] >>", std::string(padding, ' ')},
        {6, "<< /Unused true >>", ""}}}};
  return packed_file(plain, streams);
}

/// One page that names one packed annotation `times` times.
std::string one_annotation_named_often(int times, std::size_t padding) {
  std::string annots = " /Annots [";
  for (int k = 0; k < times; ++k) annots += "4 0 R ";
  annots += "]";
  const std::map<int, std::string> plain{{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                         {2, kids({7})},
                                         {3, kFont},
                                         {6, content("NAMED-OFTEN")},
                                         {7, page(6, 3, annots)}};
  const std::map<int, std::vector<Packed>> streams{
      {5, {{4, "<< /Type /Annot /Subtype /Text /Rect [10 10 30 30] /Contents (note) >>", std::string(padding, '\n')}}}};
  return packed_file(plain, streams);
}

/// This process's anonymous resident memory in KiB: what a child made by `fork` starts
/// with (pages of files are counted in the child only once it touches them).
long anonymous_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  return 0;
}

long address_space_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  statm >> size;
  return size * sysconf(_SC_PAGESIZE);
}

/// What a viewer takes from each page: its content, decoded, and its annotations.
struct PageFacts {
  std::string content;
  int annotations = 0;
  bool operator==(const PageFacts&) const = default;
};

std::vector<PageFacts> page_facts(const fs::path& p) {
  QPDF q;
  q.processFile(p.c_str());
  std::vector<PageFacts> out;
  for (QPDFObjectHandle page : q.getAllPages()) {
    PageFacts f;
    QPDFObjectHandle contents = page.getKey("/Contents");
    for (auto& stream : contents.isArray() ? contents.getArrayAsVector() : std::vector{contents}) {
      auto data = stream.getStreamData(qpdf_dl_generalized);
      f.content.append(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    }
    QPDFObjectHandle annots = page.getKey("/Annots");
    f.annotations = annots.isArray() ? annots.getArrayNItems() : 0;
    out.push_back(std::move(f));
  }
  return out;
}

TEST(PackedMergeMemory, FollowsWhatThePagesReachNotTheLayout) {
  const std::string qpdf = pellucora_testing::find_program("qpdf");
  if (qpdf.empty()) GTEST_SKIP() << "SKIPPED: `qpdf` is needed (run scripts/setup.sh)";
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t padding;  // the largest object stream, decoded
    int pages;
  };
  const Case cases[] = {
      {"pages first in their streams, blanks after", pages_first_in_their_streams(8, 4 * kMiB, ' '), 4 * kMiB, 8},
      {"pages first in their streams, other bytes after", pages_first_in_their_streams(8, 4 * kMiB, 'x'), 4 * kMiB, 8},
      {"one packed annotation listed by 200 pages", one_annotation_on_many_pages(200, 2 * kMiB), 2 * kMiB, 200},
      {"one packed annotation named 60 times on a page", one_annotation_named_often(60, 4 * kMiB), 4 * kMiB, 1},
  };
  TempDir dir;
  const std::string first = packed_file(
      {{1, "<< /Type /Catalog /Pages 2 0 R >>"}, {2, kids({3})}, {3, page(4, 5)}, {4, content("PLAIN")}, {5, kFont}},
      {});
  write_file(dir / "first.pdf", first);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "second.pdf", c.bytes);
    const fs::path ours = dir / "ours.pdf", theirs = dir / "qpdf.pdf";
    fs::remove(ours);
    const std::vector<fs::path> sources{dir / "first.pdf", dir / "second.pdf"};
    // Measured from what the child shares with this process when it starts, once the
    // memory this process freed (making the inputs) is given back, so that the child
    // cannot reuse it unseen; capped so that a reader gone wrong cannot fill the machine.
    malloc_trim(0);
    const rlim_t cap = static_cast<rlim_t>(address_space_bytes()) + 2048 * kMiB;
    const long before = anonymous_resident_kib();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit limit{cap, cap};
      setrlimit(RLIMIT_AS, &limit);
      {
        std::string copy = c.bytes;
        if (!pellucora_pdf::read_quick_source(copy, "second.pdf", {})) _exit(2);
      }
      _exit(pellucora_pdf::assemble_every_page(sources, false, ours).has_value() ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "the source is read without the object model";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the merge is made";
    // One object stream decoded at a time and each object's own text copied once: the
    // padding is held once, while its stream is read, not once a page or once a name.
    const long grown_kib = usage.ru_maxrss - before;
    EXPECT_LT(grown_kib, static_cast<long>((c.padding + 12 * kMiB) / 1024));
    std::fprintf(stderr, "%s: %ld KiB at peak\n", c.what, grown_kib);

    EXPECT_EQ(pellucora_testing::run_quiet({qpdf, "--check", ours.string()}), 0);
    ASSERT_EQ(pellucora_testing::run_quiet({qpdf, "--empty", "--pages", (dir / "first.pdf").string(),
                                            (dir / "second.pdf").string(), "--", theirs.string()}),
              0);
    const auto got = page_facts(ours);
    const auto expected = page_facts(theirs);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.pages + 1));
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_NE(got.back().content.find("BT /F1 24 Tf"), std::string::npos);
  }
}

}  // namespace
