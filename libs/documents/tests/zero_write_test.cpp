// A document conversion whose output takes no bytes ends with an error.
#include <gtest/gtest.h>

#include "pellucora/documents/documents.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/testing/zero_write.hpp"

namespace {

TEST(ZeroWrite, ConversionEndsWithAnError) {
  pellucora_testing::TempDir dir;
  pellucora_testing::write_file(dir / "notes.md", "# Title\n\ntext\n");
  const auto out = dir / (std::string("notes ") + pellucora_testing::zero_write_marker() + ".txt");
  // The conversion runs under a 60-second bound, so a write loop that never ends fails the test
  // instead of hanging it. Success maps to 1, so only an error gives 0.
  auto code = pellucora_testing::exit_code_within(
      [&] {
        return pellucora_documents::convert_document(dir / "notes.md", out, pellucora_documents::DocumentFormat::Txt)
                   ? 1
                   : 0;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(code) << "the write loop did not end";
  EXPECT_EQ(*code, 0) << "the conversion reported success";
}

}  // namespace
