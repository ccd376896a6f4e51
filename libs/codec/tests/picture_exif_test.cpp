/*
 * Checks that an EXIF orientation value in a JPEG, PNG, WebP or TIFF file comes out as upright
 * pixels and as the matching reported Orientation, that values outside 1 to 8 count as none, and
 * that converting a tagged JPEG to each writable format leaves no metadata markers behind.
 * stored_for builds the pixels a file with a given value would hold, and applied_for gives the
 * Orientation the loader should report for it. encode and tiff_with_orientation produce the file
 * bytes that the tests then patch with an EXIF block and load back.
 */
#include <fmt/format.h>
#include <tiffio.h>

#include "pellucora/testing/support.hpp"
#include "picture_helpers.hpp"

namespace {

using namespace codec_test;
using pellucora_testing::TempDir;

// The stored pixels that EXIF value v describes for the upright picture u.
Picture stored_for(const Picture& u, unsigned v) {
  // This is the inverse of what the viewer applies. For value 6 the loader rotates clockwise, so
  // the stored pixels are the upright ones rotated counterclockwise. Value 1 and anything unknown
  // keep u as it is.
  switch (v) {
    case 2: return mirror_left_right(u);
    case 3: return rotate_180(u);
    case 4: return mirror_top_bottom(u);
    case 5: return rotate_ccw(mirror_left_right(u));
    case 6: return rotate_ccw(u);
    case 7: return rotate_cw(mirror_left_right(u));
    case 8: return rotate_cw(u);
    default: return u;
  }
}

Orientation applied_for(unsigned v) {
  static constexpr Orientation kTable[] = {Orientation::None,          Orientation::None,      Orientation::MirrorLeftRight,
                                           Orientation::Rotate180,     Orientation::MirrorTopBottom, Orientation::RotateCwMirror,
                                           Orientation::RotateCw,      Orientation::RotateCcwMirror, Orientation::RotateCcw};
  // Indexed directly by the EXIF value, so slots 0 and 1 are both None. For example v = 7 gives
  // RotateCcwMirror, and anything above 8 gives None.
  return v <= 8 ? kTable[v] : Orientation::None;
}

Bytes encode(const Picture& p, PictureFormat f, const std::filesystem::path& scratch) {
  // EXPECT rather than ASSERT, so a failed save is reported but the bytes at the path are still
  // returned.
  EXPECT_TRUE(save_picture(p, scratch, f, 95));
  return read_bytes(scratch);
}

Bytes tiff_with_orientation(const Picture& rgb, unsigned v, const std::filesystem::path& path) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, rgb.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, rgb.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // The value goes into TIFF's own Orientation tag through libtiff, not through the byte surgery
  // the other formats use.
  TIFFSetField(t, TIFFTAG_ORIENTATION, v);
  for (std::uint32_t y = 0; y < rgb.height; ++y) {
    // Copies one row of stride() bytes into a writable buffer, because TIFFWriteScanline takes a
    // non-const pointer.
    Bytes row(rgb.row(y), rgb.row(y) + rgb.stride());
    TIFFWriteScanline(t, row.data(), y, 0);
  }
  TIFFClose(t);
  return read_bytes(path);
}

TEST(PictureOrientation, EveryExifValueComesOutUpright) {
  TempDir dir;
  // Not square on purpose: a wrong quarter turn swaps the sides, so compare returns its {1000,
  // 1000} mismatch.
  const Picture upright = blocks(4, 2);  // 32 x 16, wider than tall
  // JPEG gets a maximum difference of 60 because it is lossy; every format must keep its mean
  // difference under 3.
  for (unsigned v = 1; v <= 8; ++v) {
    const Picture stored = stored_for(upright, v);
    struct Case {
      const char* what;
      Bytes file;
      int tolerance;
    } cases[] = {
        {"jpeg", jpeg_with_exif(encode(stored, PictureFormat::Jpeg, dir / "s.jpg"), v), 60},
        {"png", png_with_exif(encode(stored, PictureFormat::Png, dir / "s.png"), v), 0},
        {"webp", webp_with_exif(encode(stored, PictureFormat::Webp, dir / "s.webp"), stored.width, stored.height, v), 0},
        {"tiff", tiff_with_orientation(stored, v, dir / "s.tif"), 0},
    };
    for (const auto& c : cases) {
      const auto path = dir / fmt::format("o{}.{}", v, c.what);
      write_bytes(path, c.file);
      auto loaded = load_picture(path);
      ASSERT_TRUE(loaded) << c.what << " " << v << ": " << codec_error_message(loaded.error());
      EXPECT_EQ(loaded->orientation, applied_for(v)) << c.what << " " << v;
      const Diff d = compare(loaded->picture, upright);
      EXPECT_LE(d.max, c.tolerance) << c.what << " orientation " << v;
      EXPECT_LT(d.mean, 3.0) << c.what << " orientation " << v;
    }
  }
}

TEST(PictureOrientation, ValuesOutsideOneToEightCountAsNone) {
  TempDir dir;
  const Picture p = gradient(12, 6, PixelLayout::Rgb8);
  const Bytes png = encode(p, PictureFormat::Png, dir / "p.png");
  // 1 is the explicit upright value, while 0, 9 and 300 are out of range; 300 uses both bytes of
  // the SHORT value.
  for (unsigned v : {0u, 1u, 9u, 300u}) {
    auto loaded = load_picture_bytes(png_with_exif(png, v), "png");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->orientation, Orientation::None) << v;
    // The width stays 12, which shows no quarter turn was applied (a turn would make it 6).
    EXPECT_EQ(loaded->picture.width, 12u);
  }
}

TEST(PictureOrientation, SavedPicturesCarryNoMetadata) {
  TempDir dir;
  const Picture p = gradient(16, 16, PixelLayout::Rgb8);
  const auto src = dir / "src.jpg";
  // The source JPEG carries orientation 6, so leaked EXIF data would be noticeable.
  write_bytes(src, jpeg_with_exif(encode(p, PictureFormat::Jpeg, dir / "plain.jpg"), 6));
  for (PictureFormat to : {PictureFormat::Png, PictureFormat::Jpeg, PictureFormat::Webp, PictureFormat::Bmp,
                           PictureFormat::Tiff, PictureFormat::Gif, PictureFormat::Ico, PictureFormat::Pdf}) {
    const auto out = dir / fmt::format("out{}", static_cast<int>(to));
    ASSERT_TRUE(convert_picture(src, out, {PictureOp::Keep, to, 90}));
    const Bytes b = read_bytes(out);
    const std::string s(b.begin(), b.end());
    // The markers cover EXIF, ICC and XMP spellings across the containers. They are searched for
    // as raw text anywhere in the file.
    for (const char* marker : {"Exif", "eXIf", "EXIF", "iCCP", "ICC_PROFILE", "ICCP", "XMP ", "iTXt", "ns.adobe.com/xap"})
      EXPECT_EQ(s.find(marker), std::string::npos) << static_cast<int>(to) << " holds " << marker;
    if (to == PictureFormat::Tiff) {
      // Our TIFF writes only its own layout tags: no EXIF IFD pointer (34665), no ICC (34675).
      auto loaded = load_picture(out);
      ASSERT_TRUE(loaded);
      EXPECT_EQ(loaded->orientation, Orientation::None);
    }
  }
}

}  // namespace
