#include "pellucora/documents/pdf_writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace pellucora_documents;

// Batch workers write PDFs at the same time: fonts opened by one conversion may
// be released by the text rasteriser's cache during another's, on its thread.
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
