// Pictures judged or made by other programs: qpdf and pdftoppm read our PDFs,
// FFmpeg makes animations and the read-only formats.
#include <fmt/format.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include "pellucora/codec/pdf.hpp"
#include "pellucora/testing/support.hpp"
#include "picture_helpers.hpp"

namespace {

using namespace codec_test;
using pellucora_testing::run_quiet;
using pellucora_testing::TempDir;

// Copies the bytes into a string so a PDF can be searched with std::string::find and a JPEG's raw
// bytes spliced into the expected text; the range constructor keeps zero bytes.
std::string as_text(const Bytes& b) { return {b.begin(), b.end()}; }

// Makes a one-component JPEG straight through TurboJPEG, at quality 90 with grey subsampling. A
// pitch of 0 makes TurboJPEG take width times one byte as the row length, so grey.data must be
// tightly packed Grey8. TurboJPEG allocates the output buffer, so it is copied into a Bytes and
// then released with tjFree.
Bytes grey_jpeg(const Picture& grey) {
  tjhandle h = tjInitCompress();
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(h, grey.data.data(), static_cast<int>(grey.width), 0, static_cast<int>(grey.height), TJPF_GRAY,
                        &buffer, &size, TJSAMP_GRAY, 90, 0),
            0);
  Bytes out(buffer, buffer + size);
  tjFree(buffer);
  tjDestroy(h);
  return out;
}

// Renders the page at 96 dpi, where one PDF pixel is one picture pixel. The
// renderer smooths the picture's edges a little, so callers compare means.
Picture render(const std::filesystem::path& pdf, const TempDir& dir) {
  // -singlefile keeps pdftoppm from adding a page number to the name, so the output is exactly
  // dir/page.png, which the next line loads. Each call overwrites the previous render in the same
  // directory.
  EXPECT_EQ(run_quiet({"pdftoppm", "-r", "96", "-png", "-singlefile", pdf.string(), (dir / "page").string()}), 0);
  auto page = load_picture(dir / "page.png");
  EXPECT_TRUE(page);
  // On a failed load an empty Picture is returned, so the caller's compare still runs and the
  // expectation above reports the failure.
  return page ? page->picture : Picture{};
}

// Runs once for an RGB JPEG and once for a grey one. The PDF must hold the JPEG file unchanged as
// a DCTDecode stream whose Length is the file size, with a colour space that follows the component
// count. qpdf must accept the file, and the rendered page must average within 3 levels of the
// decoded JPEG.
TEST(PicturePdfTools, JpegIsEmbeddedByteForByte) {
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  PELLUCORA_REQUIRE_PROGRAM("pdftoppm");
  TempDir dir;
  for (bool grey : {false, true}) {
    // Our encoder always writes RGB JPEGs; the one-component one is made here.
    const Picture p = gradient(48, 32, grey ? PixelLayout::Grey8 : PixelLayout::Rgb8);
    if (grey) write_bytes(dir / "in.jpg", grey_jpeg(p));
    else ASSERT_TRUE(save_picture(p, dir / "in.jpg", PictureFormat::Jpeg, 90));
    ASSERT_TRUE(convert_picture(dir / "in.jpg", dir / "out.pdf", {PictureOp::Keep, PictureFormat::Pdf, 90}));
    const Bytes jpeg = read_bytes(dir / "in.jpg");
    const std::string pdf = as_text(read_bytes(dir / "out.pdf"));
    const std::string space = grey ? "DeviceGray" : "DeviceRGB";
    // The tail of the dictionary, the stream keyword, the data and endstream are searched for as
    // one string. A match shows that the dictionary and the byte-for-byte payload are adjacent,
    // with one newline on each side of the data.
    EXPECT_NE(pdf.find(fmt::format("/ColorSpace /{} /BitsPerComponent 8 /Filter /DCTDecode /Length {} >>\nstream\n{}\nendstream",
                                   space, jpeg.size(), as_text(jpeg))),
              std::string::npos);
    EXPECT_EQ(run_quiet({"qpdf", "--check", (dir / "out.pdf").string()}), 0);
    const Picture page = render(dir / "out.pdf", dir);
    // The reference is the decoded JPEG, not the gradient, so JPEG loss does not count against the
    // PDF.
    const Diff d = compare(page, load_picture(dir / "in.jpg")->picture);
    EXPECT_LE(d.mean, 3.0);
  }
}

// An RGBA PNG must go into the PDF as 8-bit DeviceRGB compressed with Flate. Its alpha is
// composited over white, and the page takes the size the pixels have at 96 dpi.
TEST(PicturePdfTools, PngBecomesFlatePixelsOnWhite) {
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  PELLUCORA_REQUIRE_PROGRAM("pdftoppm");
  TempDir dir;
  const Picture p = gradient(48, 32, PixelLayout::Rgba8);
  ASSERT_TRUE(save_picture(p, dir / "in.png", PictureFormat::Png, 90));
  ASSERT_TRUE(convert_picture(dir / "in.png", dir / "out.pdf", {PictureOp::Keep, PictureFormat::Pdf, 90}));
  const std::string pdf = as_text(read_bytes(dir / "out.pdf"));
  EXPECT_NE(pdf.find("/Width 48 /Height 32 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode"), std::string::npos);
  // 48 x 32 pixels at 96 dpi give 48 * 72 / 96 = 36 by 32 * 72 / 96 = 24 PDF points.
  EXPECT_NE(pdf.find("/MediaBox [0 0 36 24]"), std::string::npos);
  EXPECT_EQ(run_quiet({"qpdf", "--check", (dir / "out.pdf").string()}), 0);
  // The PDF image has no alpha, so the reference is the gradient flattened on white.
  const Diff d = compare(render(dir / "out.pdf", dir), flatten_on_white(p));
  EXPECT_LE(d.mean, 4.0);
}

// A 32 x 16 JPEG gets EXIF orientation 6. The PDF must hold the upright pixels, re-encoded with
// Flate, and not the JPEG bytes as they are.
TEST(PicturePdfTools, TurnedJpegGoesThroughItsUprightPixels) {
  PELLUCORA_REQUIRE_PROGRAM("qpdf");
  PELLUCORA_REQUIRE_PROGRAM("pdftoppm");
  TempDir dir;
  ASSERT_TRUE(save_picture(gradient(32, 16, PixelLayout::Rgb8), dir / "plain.jpg", PictureFormat::Jpeg, 95));
  write_bytes(dir / "turned.jpg", jpeg_with_exif(read_bytes(dir / "plain.jpg"), 6));
  ASSERT_TRUE(convert_picture(dir / "turned.jpg", dir / "out.pdf", {PictureOp::Keep, PictureFormat::Pdf, 90}));
  const std::string pdf = as_text(read_bytes(dir / "out.pdf"));
  // Width and height are swapped against the 32 x 16 source, which shows the turn was applied
  // before embedding.
  EXPECT_NE(pdf.find("/Width 16 /Height 32 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode"), std::string::npos);
  EXPECT_EQ(run_quiet({"qpdf", "--check", (dir / "out.pdf").string()}), 0);
  // The reference is the loader's own reading of the turned file, which applies the orientation.
  const Diff d = compare(render(dir / "out.pdf", dir), load_picture(dir / "turned.jpg")->picture);
  EXPECT_LE(d.mean, 4.0);
}

// FFmpeg builds a two-frame-per-colour animation, red first and then blue, as GIF, animated WebP
// and APNG. Each load must report the format and the animated flag, and must hold only the first,
// red frame.
TEST(PictureAnimationTools, OnlyTheFirstFrameIsTaken) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  // Two 32 x 24 colour sources at 2 frames per second for 1 second each, red and then blue, are
  // joined by concat into one video stream with no audio.
  const std::string graph = "color=c=red:s=32x24:r=2:d=1,format=rgb24[a];color=c=blue:s=32x24:r=2:d=1,format=rgb24[b];"
                            "[a][b]concat=n=2:v=1:a=0";
  struct Case {
    const char* file;
    std::vector<std::string> codec;
    PictureFormat format;
  } cases[] = {{"anim.gif", {}, PictureFormat::Gif},
               {"anim.webp", {"-c:v", "libwebp_anim", "-lossless", "1", "-loop", "0"}, PictureFormat::Webp},
               {"anim.png", {"-f", "apng", "-plays", "0"}, PictureFormat::Png}};
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-filter_complex", graph};
    // The per-format arguments go before the output path so that they apply to the output. GIF
    // needs none because the extension picks its muxer.
    argv.insert(argv.end(), c.codec.begin(), c.codec.end());
    argv.push_back((dir / c.file).string());
    ASSERT_EQ(run_quiet(argv), 0) << c.file;
    auto loaded = load_picture(dir / c.file);
    ASSERT_TRUE(loaded) << c.file << ": " << codec_error_message(loaded.error());
    EXPECT_EQ(loaded->format, c.format);
    EXPECT_TRUE(loaded->animated) << c.file;
    EXPECT_EQ(loaded->picture.width, 32u);
    EXPECT_EQ(loaded->picture.height, 24u);
    Picture red = Picture::make(32, 24, PixelLayout::Rgb8);
    // Sets the first byte of every 3-byte pixel, the red sample, to 255.
    for (std::size_t i = 0; i < red.data.size(); i += 3) red.data[i] = 255;
    // A maximum difference of 8 leaves room for palette and encoder rounding, while a blue frame
    // would differ by 255 in red.
    EXPECT_LE(compare(loaded->picture, red).max, 8) << c.file;
    // Conversion must succeed too; each pass overwrites the same first.png.
    ASSERT_TRUE(convert_picture(dir / c.file, dir / "first.png", {PictureOp::Keep, PictureFormat::Png, 90}));
  }
  // One frame is a still picture, whatever the format can hold.
  for (auto format : {PictureFormat::Gif, PictureFormat::Webp, PictureFormat::Png}) {
    // The file name has no extension, so the format reaches the loader only through the bytes.
    ASSERT_TRUE(save_picture(gradient(16, 8, PixelLayout::Rgba8), dir / "still", format, 90));
    auto still = load_picture(dir / "still");
    ASSERT_TRUE(still);
    EXPECT_FALSE(still->animated) << static_cast<int>(format);
  }
}

// FFmpeg writes a 40 x 30 RGBA gradient in several read-only formats and pixel formats. The loader
// must read each one with the same sample width as, and within 1 level of, FFmpeg's own decoding
// to PNG.
TEST(PictureReadOnlyTools, FfmpegWrittenFormatsMatchTheSource) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  const Picture p = gradient(40, 30, PixelLayout::Rgba8);
  ASSERT_TRUE(save_picture(p, dir / "src.png", PictureFormat::Png, 90));
  struct Case {
    const char* file;
    const char* pix_fmt;
  } cases[] = {{"a.tga", "bgra"}, {"b.pgm", "gray"}, {"c.qoi", "rgba"}, {"d.pam", "rgba64be"}, {"e.ppm", "rgb24"},
               // TIFF layouts read through libtiff's RGBA reader (palette) and directly.
               {"f.tif", "pal8"}, {"g.tif", "rgb48le"}, {"h.tif", "ya8"}};
  for (const auto& c : cases) {
    ASSERT_EQ(run_quiet({"ffmpeg", "-v", "error", "-y", "-i", (dir / "src.png").string(), "-pix_fmt", c.pix_fmt,
                         (dir / c.file).string()}),
              0)
        << c.file;
    auto loaded = load_picture(dir / c.file);
    ASSERT_TRUE(loaded) << c.file << ": " << codec_error_message(loaded.error());
    // Only the TIFF files report a PictureFormat; TGA, PGM, QOI, PAM and PPM must report None.
    EXPECT_EQ(loaded->format, std::string_view(c.file).ends_with(".tif") ? PictureFormat::Tiff : PictureFormat::None);
    // FFmpeg's own reading of the file, as a PNG, is the reference.
    ASSERT_EQ(run_quiet({"ffmpeg", "-v", "error", "-y", "-i", (dir / c.file).string(), (dir / "ref.png").string()}), 0);
    auto want = load_picture(dir / "ref.png");
    ASSERT_TRUE(want);
    // Equal sample widths mean that the 16-bit sources (rgba64be, rgb48le) must not be narrowed to
    // 8 bits.
    EXPECT_EQ(sample_bytes(loaded->picture.layout), sample_bytes(want->picture.layout)) << c.file;
    EXPECT_LE(compare(loaded->picture, want->picture).max, 1) << c.file;
  }
}

// A run-length BMP whose data ends before its picture does: ImageMagick refuses it ("unexpected
// end-of-file") and so do we, where we once drew the missing rows blank. A file whose every row is
// drawn, with or without the end-of-bitmap mark, reads as ImageMagick reads it.
TEST(PictureReadOnlyTools, RunLengthBmpCutShortIsRefusedAsImageMagickRefusesIt) {
  PELLUCORA_REQUIRE_PROGRAM("convert");
  TempDir dir;
  // BMP compression 1 is RLE8 and 2 is RLE4; the bit count written below follows it.
  for (unsigned compression : {1u, 2u}) {
    // 4 x 4, two palette entries, each row a run of four of entry 1 and an end of line.
    Bytes fair = {'B', 'M'};
    // The file size field is left at 0 here; cut() writes the kept length into it.
    put_le32(fair, 0);
    put_le32(fair, 0);
    // Pixel data starts at 62: the 14-byte file header, the 40-byte info header and two 4-byte
    // palette entries.
    put_le32(fair, 62);
    for (std::uint32_t v : {40u, 4u, 4u}) put_le32(fair, v);
    // Planes is 1, and bits per pixel is 8 for RLE8 or 4 for RLE4; both are 16-bit little-endian
    // fields.
    fair.insert(fair.end(), {1, 0, static_cast<std::uint8_t>(compression == 1 ? 8 : 4), 0});
    put_le32(fair, compression);
    // Image size and both resolutions are 0.
    for (int i = 0; i < 3; ++i) put_le32(fair, 0);
    put_le32(fair, 2);
    put_le32(fair, 0);
    // Palette entries in blue, green, red, reserved order: entry 0 is black and entry 1 is red.
    fair.insert(fair.end(), {0, 0, 0, 0, 0, 0, 255, 0});
    for (int row = 0; row < 4; ++row)
      fair.insert(fair.end(), {4, static_cast<std::uint8_t>(compression == 1 ? 1 : 0x11), 0, 0});
    // 0,1 is the end-of-bitmap mark.
    fair.insert(fair.end(), {0, 1});
    // A file cut short whose header gives its own length, as a writer that stopped early leaves it.
    const auto cut = [&](std::size_t keep) {
      Bytes b(fair.begin(), fair.begin() + static_cast<long>(keep));
      for (int k = 0; k < 4; ++k) b[2 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(keep >> (8 * k));
      return b;
    };
    const struct {
      const char* name;
      Bytes bytes;
      bool whole;
    } cases[] = {{"after one byte", cut(63), false},
                 {"after a row and a half", cut(62 + 4 + 2), false},
                 {"without the end mark", cut(fair.size() - 2), true},
                 {"whole", cut(fair.size()), true}};
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("RLE{} {}", compression == 1 ? 8 : 4, c.name));
      const auto bmp = dir / "rle.bmp";
      write_bytes(bmp, c.bytes);
      // run_program is used rather than run_quiet because ImageMagick's error text is checked.
      const auto magick = pellucora_testing::run_program({"convert", bmp.string(), (dir / "magick.png").string()});
      auto ours = load_picture(bmp);
      if (!c.whole) {
        EXPECT_NE(magick.code, 0);
        EXPECT_NE(magick.err.find("unexpected end-of-file"), std::string::npos) << magick.err;
        ASSERT_FALSE(ours);
        EXPECT_EQ(codec_error_message(ours.error()), "not an image this build can read (BMP: truncated pixel data)");
        continue;
      }
      ASSERT_EQ(magick.code, 0) << magick.err;
      ASSERT_TRUE(ours) << codec_error_message(ours.error());
      auto theirs = load_picture(dir / "magick.png");
      ASSERT_TRUE(theirs);
      // A whole file must match ImageMagick's reading exactly.
      EXPECT_EQ(compare(ours->picture, theirs->picture).max, 0);
    }
  }
}

TEST(PictureReadOnlyTools, OpenExrInEveryCompressionWeRead) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  ASSERT_TRUE(save_picture(gradient(40, 30, PixelLayout::Rgba8), dir / "src.png", PictureFormat::Png, 90));
  // none, RLE, ZIPS (one line), ZIP (16 lines); half and float samples.
  for (const auto& [compression, format] : {std::pair{"0", "2"}, {"1", "1"}, {"2", "2"}, {"3", "1"}}) {
    const auto exr = dir / fmt::format("c{}-f{}.exr", compression, format);
    // The source is written as planar 32-bit float RGBA before FFmpeg encodes it at the chosen
    // compression and sample format.
    ASSERT_EQ(run_quiet({"ffmpeg", "-v", "error", "-y", "-i", (dir / "src.png").string(), "-pix_fmt", "gbrapf32le",
                         "-compression", compression, "-format", format, exr.string()}),
              0);
    auto loaded = load_picture(exr);
    ASSERT_TRUE(loaded) << exr << ": " << codec_error_message(loaded.error());
    // Half and float files both load as Rgba32F.
    EXPECT_EQ(loaded->picture.layout, PixelLayout::Rgba32F);
    EXPECT_EQ(loaded->format, PictureFormat::None);
    auto source = load_picture(dir / "src.png");
    EXPECT_LE(compare(loaded->picture, source->picture).max, 1) << exr;
  }
}

}  // namespace

namespace {

// ImageMagick writes the same 16-bit CMYK picture in strips and in tiles that do not divide it.
TEST(PictureLoadTools, TiledSixteenBitCmykReadsAsItsStripsDo) {
  PELLUCORA_REQUIRE_PROGRAM("convert");
  TempDir dir;
  const auto striped = dir / "striped.tif", tiled = dir / "tiled.tif";
  // 40 x 24 is not a multiple of 16 (40 = 2 * 16 + 8, 24 = 16 + 8), so the right and bottom tiles
  // are partial.
  for (const auto& [file, extra] : {std::pair{striped, std::string("tiff:rows-per-strip=5")},
                                    std::pair{tiled, std::string("tiff:tile-geometry=16x16")}}) {
    ASSERT_EQ(run_quiet({"convert", "-size", "40x24", "gradient:cyan-black", "-colorspace", "CMYK", "-depth", "16",
                         "-define", extra, file.string()}),
              0);
  }
  auto a = load_picture(striped), b = load_picture(tiled);
  ASSERT_TRUE(a) << codec_error_message(a.error());
  ASSERT_TRUE(b) << codec_error_message(b.error());
  // 16-bit CMYK comes back as 16-bit RGB.
  ASSERT_EQ(b->picture.layout, PixelLayout::Rgb16);
  ASSERT_EQ(b->picture.width, 40u);
  ASSERT_EQ(b->picture.height, 24u);
  EXPECT_EQ(a->picture.data, b->picture.data);
  // The first 6 bytes are one Rgb16 pixel. Top and bottom pixels must differ, so two equal
  // pictures cannot pass by both being flat.
  EXPECT_NE(std::vector<std::uint8_t>(b->picture.row(0), b->picture.row(0) + 6),
            std::vector<std::uint8_t>(b->picture.row(23), b->picture.row(23) + 6))
      << "the gradient runs top to bottom";
}

// 16-bit CMYK with its samples side by side and in separate planes, in strips and in tiles
// that do not divide the picture, compressed: every layout reads as the first one does, and that
// one as ImageMagick turns it into RGB.
void write_cmyk16(const std::filesystem::path& path, bool planar, std::uint32_t tile) {
  // 37 x 21 is not a multiple of 16, nor of the 5 rows per strip (21 = 4 * 5 + 1), so the edge
  // tiles and the last strip are partial.
  constexpr std::uint32_t w = 37, h = 21;
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  // ASSERT_TRUE in a void helper returns only from this function; the calling test goes on.
  ASSERT_TRUE(tif);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  // Each sample depends on position and channel, so a swapped channel or a misplaced tile shows
  // up. For example, x = 0, y = 0, c = 1 gives 16411 * 2 = 32822.
  auto sample = [](std::uint32_t x, std::uint32_t y, unsigned c) {
    return static_cast<std::uint16_t>((x * 1771 + y * 2903 + c * 16411) * (c + 1) % 65536);
  };
  // Samples per pixel in each buffer: one plane at a time when planar, all four side by side
  // otherwise.
  const unsigned per = planar ? 1 : 4;
  if (tile) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, tile);
    // The buffer always holds a whole tile. Edge tiles are filled past the picture too, so the
    // reader must clip them.
    std::vector<std::uint16_t> block(std::size_t{tile} * tile * per);
    // In planar files every tile of plane 0 is written before plane 1; the plane index goes to
    // TIFFComputeTile as its sample number.
    for (unsigned plane = 0; plane < (planar ? 4u : 1u); ++plane)
      for (std::uint32_t ty = 0; ty < h; ty += tile)
        for (std::uint32_t tx = 0; tx < w; tx += tile) {
          for (std::uint32_t y = 0; y < tile; ++y)
            for (std::uint32_t x = 0; x < tile; ++x)
              for (unsigned c = 0; c < per; ++c)
                block[(std::size_t{y} * tile + x) * per + c] = sample(tx + x, ty + y, planar ? plane : c);
          // The byte count is twice the sample count because the samples are 16-bit.
          ASSERT_GE(TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, tx, ty, 0, static_cast<std::uint16_t>(plane)),
                                         block.data(), static_cast<tmsize_t>(block.size() * 2)),
                    0);
        }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 5);
    std::vector<std::uint16_t> line(std::size_t{w} * per);
    for (unsigned plane = 0; plane < (planar ? 4u : 1u); ++plane)
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x)
          for (unsigned c = 0; c < per; ++c) line[std::size_t{x} * per + c] = sample(x, y, planar ? plane : c);
        // Writes plane by plane, each from top to bottom, the order that libtiff's sequential
        // scanline writing follows.
        ASSERT_GE(TIFFWriteScanline(tif, line.data(), y, static_cast<std::uint16_t>(plane)), 0);
      }
  }
  TIFFClose(tif);
}

TEST(PictureLoadTools, PlanarSixteenBitCmykReadsAsTheContiguousOne) {
  TempDir dir;
  struct Layout {
    const char* name;
    bool planar;
    std::uint32_t tile;
  } layouts[] = {
      {"contig-strips", false, 0}, {"planar-strips", true, 0}, {"planar-tiles", true, 16}, {"contig-tiles", false, 16}};
  // Holds the first layout's picture, contig-strips, as the reference for the others.
  std::optional<Picture> first;
  for (const auto& l : layouts) {
    const auto path = dir / fmt::format("{}.tif", l.name);
    write_cmyk16(path, l.planar, l.tile);
    auto loaded = load_picture(path);
    ASSERT_TRUE(loaded) << l.name << ": " << codec_error_message(loaded.error());
    ASSERT_EQ(loaded->picture.layout, PixelLayout::Rgb16) << l.name;
    ASSERT_EQ(loaded->picture.width, 37u) << l.name;
    if (!first) {
      first = loaded->picture;
    } else {
      EXPECT_EQ(loaded->picture.data, first->data) << l.name;
    }
  }
  // Without ImageMagick the layout checks above still count, and only the colour comparison is
  // skipped.
  if (pellucora_testing::find_program("convert").empty()) {
    std::cout << "SKIPPED the ImageMagick comparison: `convert` is not installed\n";
    return;
  }
  // ImageMagick reads the planar file itself; its RGB is ours within rounding.
  ASSERT_EQ(run_quiet({"convert", (dir / "planar-tiles.tif").string(), "-colorspace", "sRGB", "-depth", "16",
                       (dir / "magick.png").string()}),
            0);
  auto magick = load_picture(dir / "magick.png");
  ASSERT_TRUE(magick);
  ASSERT_EQ(magick->picture.layout, PixelLayout::Rgb16);
  const Diff d = compare(magick->picture, *first);
  EXPECT_LE(d.max, 1);
}

}  // namespace

namespace {

// 8-bit CMYK with an alpha sample (as image-rs's `cmyk-4c-8b.tiff` holds, and as ImageMagick
// writes it, side by side and in separate planes): the transparency stays, as ImageMagick reads
// it, and the colour is ImageMagick's.
TEST(PictureLoadTools, EightBitCmykKeepsItsAlpha) {
  PELLUCORA_REQUIRE_PROGRAM("convert");
  TempDir dir;
  // Opaque on the left, half transparent in the middle, fully transparent on the right.
  ASSERT_EQ(run_quiet({"convert", "-size", "45x20", "gradient:cyan-black", "-alpha", "set", "-channel", "A", "-fx",
                       "i<15?1:(i<30?0.5:0)", "+channel", (dir / "rgba.png").string()}),
            0);
  // None writes the samples side by side and Plane writes separate planes.
  for (const char* interlace : {"None", "Plane"}) {
    SCOPED_TRACE(interlace);
    const auto tif = dir / fmt::format("cmyka-{}.tif", interlace);
    ASSERT_EQ(run_quiet({"convert", (dir / "rgba.png").string(), "-colorspace", "CMYK", "-depth", "8", "-interlace",
                         interlace, tif.string()}),
              0);
    ASSERT_EQ(run_quiet({"convert", tif.string(), "-colorspace", "sRGB", "-depth", "8", (dir / "magick.png").string()}),
              0);
    auto magick = load_picture(dir / "magick.png");
    ASSERT_TRUE(magick);
    ASSERT_EQ(magick->picture.layout, PixelLayout::Rgba8) << "ImageMagick sees the alpha";
    auto loaded = load_picture(tif);
    ASSERT_TRUE(loaded) << codec_error_message(loaded.error());
    ASSERT_EQ(loaded->picture.layout, PixelLayout::Rgba8);
    ASSERT_EQ(loaded->picture.width, 45u);
    std::size_t transparent = 0;
    for (std::uint32_t y = 0; y < 20; ++y)
      for (std::uint32_t x = 0; x < 45; ++x) {
        const std::uint8_t* ours = loaded->picture.row(y) + 4 * x;
        const std::uint8_t* theirs = magick->picture.row(y) + 4 * x;
        EXPECT_EQ(ours[3], theirs[3]) << x << "," << y;
        transparent += ours[3] == 0;
        // Colour is compared only where ImageMagick's alpha is nonzero; fully transparent pixels'
        // colour is not checked.
        if (theirs[3] != 0)
          for (int c = 0; c < 3; ++c) EXPECT_NEAR(ours[c], theirs[c], 2) << x << "," << y << " channel " << c;
      }
    // 15 fully transparent columns times 20 rows make 300 pixels.
    EXPECT_EQ(transparent, 15u * 20u);
  }
}

}  // namespace
