// AVIF through libavif: what a picture keeps when written and read back, and
// damaged or lying files refused with a reason.
#include <fmt/format.h>

#include <cstring>

#include "pellucora/codec/picture_formats.hpp"
#include "pellucora/testing/support.hpp"
#include "picture_helpers.hpp"

namespace {

using namespace codec_test;
using pellucora_testing::TempDir;

struct Case {
  const char* label;
  PixelLayout written;
  PixelLayout read;
};

// Grey is stored as colour; float pictures as 10 bits, read back at 16.
constexpr Case kCases[] = {
    {"rgb", PixelLayout::Rgb8, PixelLayout::Rgb8},          {"rgba", PixelLayout::Rgba8, PixelLayout::Rgba8},
    {"rgba16", PixelLayout::Rgba16, PixelLayout::Rgba16},   {"rgb16", PixelLayout::Rgb16, PixelLayout::Rgb16},
    {"grey", PixelLayout::Grey8, PixelLayout::Rgb8},        {"grey-alpha", PixelLayout::GreyAlpha8, PixelLayout::Rgba8},
    {"float", PixelLayout::Rgba32F, PixelLayout::Rgba16},
};

Picture source(PixelLayout layout) {
  if (layout == PixelLayout::Rgba32F) return convert_layout(gradient(64, 40, PixelLayout::Rgba16), layout);
  return gradient(64, 40, layout);
}

TEST(AvifPictures, KeepTheirAlphaDepthAndColours) {
  TempDir dir;
  for (const Case& c : kCases) {
    const Picture p = source(c.written);
    const auto path = dir / fmt::format("{}.avif", c.label);
    auto saved = save_picture(p, path, PictureFormat::Avif, 90);
    ASSERT_TRUE(saved) << c.label << ": " << codec_error_message(saved.error());
    auto loaded = load_picture(path);
    ASSERT_TRUE(loaded) << c.label << ": " << codec_error_message(loaded.error());
    EXPECT_EQ(loaded->format, PictureFormat::Avif) << c.label;
    EXPECT_EQ(loaded->picture.layout, c.read) << c.label;
    const Diff d = compare(loaded->picture, p);
    // Lossy at quality 28 of 63: close on average; the saw-tooth blue channel costs most at its edges.
    EXPECT_LE(d.max, 64) << c.label;
    EXPECT_LE(d.mean, 2.0) << c.label;
    if (has_alpha(c.written)) {
      // The transparent band stays transparent, the rest opaque.
      const Picture rgba = convert_layout(loaded->picture, PixelLayout::Rgba8);
      EXPECT_EQ(rgba.row(5)[(64 / 4 + 1) * 4 + 3], 0) << c.label;
      EXPECT_EQ(rgba.row(5)[2 * 4 + 3], 255) << c.label;
    }
  }
  // The sixteen bits of a deep picture are more than eight: ten reach the file.
  auto deep = load_picture(dir / "rgb16.avif");
  ASSERT_TRUE(deep);
  unsigned fine = 0;
  for (std::size_t i = 0; i + 1 < deep->picture.data.size(); i += 2) {
    std::uint16_t v = 0;
    std::memcpy(&v, deep->picture.data.data() + i, 2);
    if (v % 257 != 0) ++fine;
  }
  EXPECT_GT(fine, deep->picture.data.size() / 8);
}

// The offset of a box's payload: the four bytes after its type.
std::size_t box_at(const Bytes& b, const char* type) {
  for (std::size_t i = 4; i + 4 <= b.size(); ++i)
    if (std::memcmp(b.data() + i, type, 4) == 0) return i + 4;
  return 0;
}

TEST(AvifPictures, DamagedOrLyingFilesAreRefusedWithAReason) {
  TempDir dir;
  const auto path = dir / "good.avif";
  ASSERT_TRUE(save_picture(gradient(64, 40, PixelLayout::Rgba8), path, PictureFormat::Avif, 90));
  const Bytes good = read_bytes(path);
  ASSERT_TRUE(load_picture_bytes(good, "avif"));
  const std::size_t ispe = box_at(good, "ispe");
  ASSERT_GT(ispe, 0u);

  std::vector<std::pair<std::string, Bytes>> bad;
  for (std::size_t cut : {std::size_t{12}, std::size_t{40}, good.size() / 2, good.size() - 10})
    bad.emplace_back(fmt::format("cut at {}", cut), Bytes(good.begin(), good.begin() + static_cast<long>(cut)));
  // Sides claimed past libavif's own limit, and ones within it whose pixels
  // would pass the codec's memory cap.
  for (std::uint32_t side : {60000u, 16000u, 0u}) {
    Bytes lying = good;
    for (std::size_t at : {ispe + 4, ispe + 8}) {
      lying[at] = static_cast<std::uint8_t>(side >> 24);
      lying[at + 1] = static_cast<std::uint8_t>(side >> 16);
      lying[at + 2] = static_cast<std::uint8_t>(side >> 8);
      lying[at + 3] = static_cast<std::uint8_t>(side);
    }
    bad.emplace_back(fmt::format("claims {0}x{0}", side), std::move(lying));
  }
  for (const auto& [what, bytes] : bad) {
    auto loaded = load_picture_bytes(bytes, "avif");
    ASSERT_FALSE(loaded) << what;
    EXPECT_EQ(loaded.error().kind, CodecError::Kind::Image) << what;
    const std::string text = codec_error_message(loaded.error());
    EXPECT_TRUE(text.starts_with("not an image this build can read (")) << what << ": " << text;
    EXPECT_GT(text.size(), 40u) << what << ": " << text;
  }
}

// A `meta` box that claims more than it holds reaches into the box after it, whose
// header then reads as no box at all: the file is damaged, not cut short, and is
// refused with libavif's reason. A file that is cut short is still called so.
TEST(AvifPictures, ABoxClaimingTooMuchIsDamagedNotCutShort) {
  TempDir dir;
  const auto path = dir / "good.avif";
  ASSERT_TRUE(save_picture(gradient(64, 40, PixelLayout::Rgba8), path, PictureFormat::Avif, 90));
  const Bytes good = read_bytes(path);
  const std::size_t meta = box_at(good, "meta") - 8;  // its size field
  ASSERT_LT(meta + 8, good.size());
  for (std::uint32_t more : {4u, 8u}) {
    SCOPED_TRACE(fmt::format("{} bytes too long", more));
    Bytes damaged = good;
    const std::uint32_t size = (std::uint32_t{good[meta]} << 24 | std::uint32_t{good[meta + 1]} << 16 |
                                std::uint32_t{good[meta + 2]} << 8 | good[meta + 3]) +
                               more;
    for (int i = 0; i < 4; ++i)
      damaged[meta + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    auto loaded = load_picture_bytes(damaged, "avif");
    ASSERT_FALSE(loaded);
    const std::string text = codec_error_message(loaded.error());
    EXPECT_TRUE(text.starts_with("not an image this build can read (AVIF: ")) << text;
    EXPECT_EQ(text.find("cut short"), std::string::npos) << text;
  }
  auto cut = load_picture_bytes(Bytes(good.begin(), good.end() - 10), "avif");
  ASSERT_FALSE(cut);
  EXPECT_EQ(codec_error_message(cut.error()), "not an image this build can read (AVIF: the file is cut short)");
}

TEST(AvifPictures, AreKnownByTheirRow) {
  EXPECT_EQ(picture_format_from_extension("AVIF"), PictureFormat::Avif);
  const auto* row = picture_format_row(PictureFormat::Avif);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->reads);
  EXPECT_TRUE(row->writes);
  EXPECT_EQ(row->reader, PictureReader::Codec);
}

}  // namespace
