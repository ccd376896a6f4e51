// A JPEG's colour profile, spread over APP2 segments, is put together as other
// readers put it together; and in a PDF it is carried once, compressed.
#include <fmt/format.h>
#include <zlib.h>

#include "pellucora/codec/pdf.hpp"
#include "pellucora/testing/support.hpp"
#include "picture_helpers.hpp"
#include "profile_helpers.hpp"

namespace {

using namespace codec_test;
using pellucora_testing::TempDir;

// An sRGB profile made long by `note` characters of description (two bytes each).
Bytes long_profile(std::size_t note) {
  return described_profile_bytes(cmsCreate_sRGBProfile(), "Long " + std::string(note, 'x'));
}

struct Piece {
  unsigned number, count;
  std::size_t from, size;  ///< the bytes of the profile it holds
};

// The JPEG with these APP2 profile segments after its start.
Bytes with_pieces(const Bytes& jpeg, const Bytes& profile, const std::vector<Piece>& pieces) {
  Bytes segments;
  for (const Piece& p : pieces) {
    Bytes body(std::begin("ICC_PROFILE"), std::end("ICC_PROFILE"));
    body.push_back(static_cast<std::uint8_t>(p.number));
    body.push_back(static_cast<std::uint8_t>(p.count));
    body.insert(body.end(), profile.begin() + static_cast<long>(p.from),
                profile.begin() + static_cast<long>(p.from + p.size));
    segments.insert(segments.end(), {0xFF, 0xE2, static_cast<std::uint8_t>((body.size() + 2) >> 8),
                                     static_cast<std::uint8_t>(body.size() + 2)});
    segments.insert(segments.end(), body.begin(), body.end());
  }
  Bytes out = jpeg;
  out.insert(out.begin() + 2, segments.begin(), segments.end());
  return out;
}

TEST(JpegProfile, ThePiecesArePutTogetherAsOtherReadersDo) {
  TempDir dir;
  ASSERT_TRUE(save_picture(gradient(40, 24, PixelLayout::Rgb8), dir / "plain.jpg", PictureFormat::Jpeg, 90));
  const Bytes jpeg = read_bytes(dir / "plain.jpg");
  const Bytes profile = long_profile(80'000);  // three pieces of 53 KB
  const std::size_t third = profile.size() / 3, last = profile.size() - 2 * third;
  const Piece one{1, 3, 0, third}, two{2, 3, third, third}, three{3, 3, 2 * third, last};
  const Piece two_other{2, 3, 0, third};  // other bytes under the number 2
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    bool whole;
  } cases[] = {
      {"in order", {one, two, three}, true},
      {"a piece twice, the same bytes", {one, two, two, three}, true},
      {"the last piece twice", {one, two, three, three}, true},
      {"counted as four", {{1, 4, 0, third}, {2, 4, third, third}, {3, 4, 2 * third, last}}, true},
      {"counted as none", {{1, 0, 0, third}, {2, 0, third, third}, {3, 0, 2 * third, last}}, true},
      {"out of order", {three, one, two}, true},
      {"a piece missing", {one, three}, false},
      {"two different pieces under one number", {one, two, two_other, three}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load_picture_bytes(with_pieces(jpeg, profile, c.pieces), "");
    ASSERT_TRUE(loaded) << codec_error_message(loaded.error());
    if (c.whole) EXPECT_EQ(loaded->icc, profile);
    else EXPECT_TRUE(loaded->icc.empty());
  }
}

// The inflated data of the PDF's stream that follows `dictionary_start`.
Bytes inflated_stream_after(const std::string& pdf, const std::string& dictionary_start) {
  const auto at = pdf.find(dictionary_start);
  if (at == std::string::npos) return {};
  const auto begin = pdf.find("stream\n", at) + 7, end = pdf.find("\nendstream", begin);
  Bytes out(64u << 20);
  uLongf size = out.size();
  if (uncompress(out.data(), &size, reinterpret_cast<const Bytef*>(pdf.data() + begin), end - begin) != Z_OK) return {};
  out.resize(size);
  return out;
}

// A JPEG with a profile of 12 MB goes into a PDF with the profile once, compressed, as the
// image's colour space; the JPEG's bytes are all there but for the profile's segments.
TEST(JpegProfile, ALargeProfileGoesIntoAPdfOnceAndCompressed) {
  TempDir dir;
  ASSERT_TRUE(save_picture(gradient(300, 200, PixelLayout::Rgb8), dir / "plain.jpg", PictureFormat::Jpeg, 90));
  const Bytes profile = long_profile(6'000'000);
  ASSERT_TRUE(save_picture(gradient(300, 200, PixelLayout::Rgb8), dir / "big.jpg", PictureFormat::Jpeg, 90, profile));
  const Bytes jpeg = read_bytes(dir / "big.jpg");
  ASSERT_GT(jpeg.size(), 12'000'000u);
  auto done = convert_picture(dir / "big.jpg", dir / "big.pdf", {PictureOp::Keep, PictureFormat::Pdf, 90});
  ASSERT_TRUE(done) << codec_error_message(done.error());
  const Bytes pdf_bytes = read_bytes(dir / "big.pdf");
  const std::string pdf(pdf_bytes.begin(), pdf_bytes.end());
  EXPECT_LT(pdf_bytes.size(), 200'000u);
  EXPECT_NE(pdf.find("/ColorSpace [/ICCBased 6 0 R]"), std::string::npos);
  EXPECT_EQ(inflated_stream_after(pdf, "<< /N 3 /Alternate /DeviceRGB"), profile);
  const Bytes lighter = jpeg_without_profile_segments(jpeg);
  EXPECT_EQ(lighter.size(), read_bytes(dir / "plain.jpg").size());
  EXPECT_NE(pdf.find(fmt::format("/Length {} >>\nstream\n{}\nendstream", lighter.size(),
                                 std::string(lighter.begin(), lighter.end()))),
            std::string::npos)
      << "the JPEG goes in but for its profile";
}

}  // namespace
