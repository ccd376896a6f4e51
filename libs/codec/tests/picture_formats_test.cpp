// The rows say what the codec does: a format it writes is saved and, when it
// reads it too, loaded back as the same format, found by its signature.
#include <gtest/gtest.h>

#include <string>

#include "pellucora/codec/picture_formats.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using namespace pellucora_codec;
using pellucora_testing::TempDir;

TEST(PictureFormatRows, WritesAndReadsAreWhatTheCodecDoes) {
  TempDir dir;
  for (const auto& row : picture_formats()) {
    if (row.code == PictureFormat::None) {
      EXPECT_FALSE(row.writes) << row.name << " is written without a code";
      continue;
    }
    // Saved under another extension: the signature, not the name, tells the format.
    const auto path = dir / (std::string(row.name) + ".bin");
    const auto saved = save_picture(Picture::make(3, 2, PixelLayout::Rgb8), path, row.code, 90);
    EXPECT_EQ(saved.has_value(), row.writes) << row.name;
    if (!saved || row.code == PictureFormat::Pdf) continue;
    const auto loaded = load_picture(path);
    ASSERT_EQ(loaded.has_value(), row.reads) << row.name;
    if (loaded) EXPECT_EQ(loaded->format, row.code) << row.name;
  }
}

TEST(PictureFormatRows, AnExtensionTellsTheFormatOnlyWhenNoSignatureDoes) {
  TempDir dir;
  const auto png = dir / "p.png";
  ASSERT_TRUE(save_picture(Picture::make(2, 2, PixelLayout::Rgb8), png, PictureFormat::Png, 90));
  const auto bytes = pellucora_testing::read_file(png);
  const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  for (const char* ext : {"jpg", "jfif", "gif", "tga", "heic", ""}) {
    const auto loaded = load_picture_bytes(data, ext);
    ASSERT_TRUE(loaded) << ext;
    EXPECT_EQ(loaded->format, PictureFormat::Png) << ext;
  }
  const std::vector<std::uint8_t> none = {1, 2, 3, 4};
  EXPECT_EQ(codec_error_message(load_picture_bytes(none, "heic").error()),
            "not an image this build can read (the image format could not be determined)");
  // Read by libavif, which names what is wrong with the bytes.
  EXPECT_TRUE(codec_error_message(load_picture_bytes(none, "avif").error())
                  .starts_with("not an image this build can read (AVIF: "));
}

}  // namespace
