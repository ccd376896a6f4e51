#include "pellucora/documents/pdf_writer.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace pellucora_documents;

// Batch workers write PDFs at the same time, sharing the font files' bytes and
// each keeping its own parsed faces.
TEST(PdfWriter, ManyConversionsAtOnce) {
  std::vector<DocBlock> blocks;
  for (int i = 0; i < 60; ++i) {
    blocks.push_back(DocBlock::heading(2, {TextRun{"Section " + std::to_string(i), false, false}}));
    blocks.push_back(DocBlock::paragraph({TextRun{"Some plain text, ", false, false}, TextRun{"bold", true, false},
                                          TextRun{" and italic", false, true}}));
  }
  std::atomic<int> good{0}, bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 12; ++round) {
        const auto pdf = write_text_pdf(blocks);
        if (pdf && pdf->size() > 1000 && std::string(pdf->begin(), pdf->begin() + 5) == "%PDF-") {
          ++good;
        } else {
          ++bad;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(good, 96);
}

// The same document gives the same bytes: no date, no random identifier, and
// nothing left over from the documents converted before it on the thread.
TEST(PdfWriter, TheSameDocumentGivesTheSameBytes) {
  const std::vector<DocBlock> first = {
      DocBlock::heading(1, {TextRun{"Quarterly report", false, false}}),
      DocBlock::paragraph({TextRun{"Revenue grew, ", false, false}, TextRun{"strongly", true, false},
                           TextRun{", in \xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1 too.", false, true}}),
      DocBlock::table({{{TextRun{"name", false, false}}, {TextRun{"value", false, false}}},
                       {{TextRun{"north", false, false}}, {TextRun{"12", false, false}}}})};
  const std::vector<DocBlock> other = {
      DocBlock::paragraph({TextRun{"Something else entirely, with other words and glyphs: xyz QJK 0123.", true, true}})};
  const auto a = write_text_pdf(first);
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(write_text_pdf(other).has_value());
  const auto b = write_text_pdf(first);
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_TRUE(*a == *b);
  std::vector<std::uint8_t> c;
  std::thread([&] { c = write_text_pdf(first).value_or(std::vector<std::uint8_t>{}); }).join();
  EXPECT_TRUE(*a == c);
  const std::string text(a->begin(), a->end());
  EXPECT_EQ(text.find("/CreationDate"), std::string::npos);
  EXPECT_EQ(text.find("/ModDate"), std::string::npos);
}

namespace {

// The processor time this thread has used: a busy machine does not stretch it.
double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

// Items whose labels are 100 KB each (as a list style's prefix may make them) take seconds to lay
// out: a cancel is heard at the layout's next page, whether the PDF is made in memory or handed
// on page by page, not once every label is laid out.
TEST(PdfWriter, CancelIsHeardDuringTheLayoutOfLongLabels) {
  std::vector<DocBlock> blocks;
  for (int i = 0; i < 400; ++i) {
    DocBlock item = DocBlock::list_item(true, {TextRun{"item", false, false}});
    item.label = std::string(100000, static_cast<char>('a' + i % 26));
    blocks.push_back(std::move(item));
  }
  pellucora_core::CancelFlag cancel;
  cancel.set();
  double start = thread_cpu_seconds();
  const auto whole = write_text_pdf(blocks, cancel);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error(), "cancelled");
  EXPECT_LT(thread_cpu_seconds() - start, 0.5);

  // Set when the first bytes of the file come out: the rest stops there.
  pellucora_core::CancelFlag later;
  double heard = 0;
  const auto streamed = write_text_pdf_to(
      blocks,
      [&](std::string_view) {
        if (!later.is_set()) {
          later.set();
          heard = thread_cpu_seconds();
        }
        return true;
      },
      later);
  ASSERT_TRUE(later.is_set());
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error(), "cancelled");
  EXPECT_LT(thread_cpu_seconds() - heard, 0.5);
}
