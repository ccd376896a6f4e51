// Saving a trial picture and measuring it.
#include <gtest/gtest.h>

#include "pellucora/ops/picture_size.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using namespace pellucora_core;
using pellucora_codec::Picture;
using pellucora_codec::PictureFormat;
using pellucora_codec::PixelLayout;
using pellucora_ops::save_picture_size;

// Builds a 64×48 RGBA test picture whose bytes are not all alike, so the encoder has detail to
// spend quality on.
Picture gradient() {
  Picture p = Picture::make(64, 48, PixelLayout::Rgba8);
  // Each byte is its index times 7, cut to 8 bits. For example, byte 40 gets 280 mod 256 = 24, and
  // the pattern repeats across the whole buffer.
  for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = static_cast<std::uint8_t>(i * 7);
  return p;
}

// The returned size must match the file on disk. Higher JPEG quality must cost more bytes, and the
// saved file must decode at full size.
TEST(SavePictureSize, ReturnsTheWrittenSizeAndKeepsThePicture) {
  pellucora_testing::TempDir dir;
  const Picture picture = gradient();
  auto low = save_picture_size(picture, dir / "low.jpg", PictureFormat::Jpeg, 10);
  auto high = save_picture_size(picture, dir / "high.jpg", PictureFormat::Jpeg, 95);
  ASSERT_TRUE(low) << engine_error_message(low.error());
  ASSERT_TRUE(high);
  // The size reported is the size of the file actually written, not an estimate.
  EXPECT_EQ(*low, std::filesystem::file_size(dir / "low.jpg"));
  EXPECT_LT(*low, *high);
  // The written file holds the whole picture, and the planner's next trial on
  // the same picture gives the same file again.
  auto back = pellucora_codec::load_picture(dir / "high.jpg");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->picture.width, 64u);
  EXPECT_EQ(back->picture.height, 48u);
  // A second save of the same picture at the same quality must give the same size and the same
  // bytes, so repeated trials give one answer.
  auto again = save_picture_size(picture, dir / "again.jpg", PictureFormat::Jpeg, 10);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *low);
  EXPECT_EQ(pellucora_testing::read_file(dir / "again.jpg"), pellucora_testing::read_file(dir / "low.jpg"));
}

TEST(SavePictureSize, FailuresAreTheProgramsOwn) {
  pellucora_testing::TempDir dir;
  // Nothing creates the "missing" directory inside dir, so the PNG write has no place to go and
  // must fail.
  auto r = save_picture_size(gradient(), dir / "missing" / "x.png", PictureFormat::Png, 90);
  ASSERT_FALSE(r);
  // The failure is reported as the program's own Failed error, not as an outside tool's error.
  EXPECT_EQ(r.error().kind, EngineError::Kind::Failed);
  EXPECT_EQ(r.error().tool, "Pellucora");
}

}  // namespace
