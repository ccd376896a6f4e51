#pragma once
// The decoders and encoders behind load_picture and save_picture. Each works
// on bytes in memory; the file side lives in picture.cpp.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pellucora/codec/picture.hpp"
#include "pellucora/platform/run_stop.hpp"

namespace pellucora_codec::detail {

using Bytes = std::span<const std::uint8_t>;
using ByteVec = std::vector<std::uint8_t>;

/// A decoded picture as stored, with the EXIF Orientation value found (1 when none).
struct Decoded {
  Picture picture;
  unsigned exif_orientation = 1;
  /// The file's ICC profile, empty when it has none.
  ByteVec icc;
};

/// The largest colour profile kept: larger ones are dropped, not read.
inline constexpr std::size_t kLargestProfile = 16u << 20;
/// The profile inside a PNG iCCP chunk's body; empty when it cannot be read.
ByteVec png_iccp_profile(Bytes body);
/// The colour channels of an ICC profile of grey (1), RGB (3) or CMYK (4) whose header
/// holds together; 0 for any other.
unsigned profile_channels(Bytes icc);
/// True for an ICC profile of RGB colour whose header holds together.
bool rgb_profile(Bytes icc);
/// The profile a picture's pixels can carry into a file: an RGB one on colour
/// pixels; empty otherwise (grey pixels, RGB made from CMYK, no profile).
Bytes carried_profile(const Picture& picture, Bytes icc);

/// The run this thread works for was stopped: long loops ask every so many
/// rows (`every` a power of two) and give up with `stopped_error`.
inline bool stop_asked(std::uint64_t row, std::uint64_t every = 32) {
  return (row & (every - 1)) == 0 && pellucora_platform::stop_requested();
}
inline CodecError stopped_error() { return CodecError::image("stopped"); }

/// The bytes of a picture of that size and layout, or the error `make_picture_checked`
/// gives when it would have no pixels or pass the decoding limit.
CodecResult<std::uint64_t> picture_bytes_checked(std::uint32_t width, std::uint32_t height, PixelLayout layout);

/// CMYK samples, as libjpeg gives them, into RGB at 8 bits: through the file's
/// CMYK colour profile into sRGB (Little CMS) when it has one that loads, else
/// by the plain formula. `inverted`: Adobe's CMYK, where 0 is full ink.
class CmykToRgb {
 public:
  CmykToRgb(Bytes icc, bool inverted);
  ~CmykToRgb();
  CmykToRgb(const CmykToRgb&) = delete;
  CmykToRgb& operator=(const CmykToRgb&) = delete;
  /// One row of `width` pixels, 4 bytes each in, 3 out.
  void row(const std::uint8_t* cmyk, std::uint32_t width, std::uint8_t* rgb) const;

 private:
  void* transform_ = nullptr;
  bool inverted_ = false;
};

inline CodecError damaged(std::string_view format, std::string_view what) {
  return CodecError::image(std::string(format) + ": " + std::string(what));
}

CodecResult<Decoded> decode_png(Bytes data);
/// libpng's reading of a PNG, which `decode_png` uses whenever the fast
/// reader declines a file.
CodecResult<Decoded> decode_png_libpng(Bytes data);
/// Undoes one PNG row's filter in place; `prev` is the unfiltered row above
/// (zeros for the first). False for an unknown filter type.
bool png_unfilter_row(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::size_t bpp);
/// The fast reader for ordinary PNGs; nothing when it leaves the file to libpng.
std::optional<CodecResult<Decoded>> decode_png_fast(Bytes data);
CodecResult<Decoded> decode_jpeg(Bytes data);
/// A JPEG's stored size and EXIF Orientation value (1 when none), from its header.
struct JpegHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned exif = 1;
};
std::optional<JpegHeader> read_jpeg_header(Bytes data);
/// The stored pixels of the box (x, y, w, h), decoding only the rows and columns
/// it needs; equal to the same box of `decode_jpeg`'s picture.
CodecResult<Picture> decode_jpeg_box(Bytes data, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h);
CodecResult<Decoded> decode_webp(Bytes data);
CodecResult<Decoded> decode_gif(Bytes data);
CodecResult<Decoded> decode_tiff(Bytes data);
CodecResult<Decoded> decode_bmp(Bytes data);
CodecResult<Decoded> decode_ico(Bytes data);
CodecResult<Decoded> decode_pnm(Bytes data);
CodecResult<Decoded> decode_tga(Bytes data);
CodecResult<Decoded> decode_dds(Bytes data);
CodecResult<Decoded> decode_hdr(Bytes data);
CodecResult<Decoded> decode_exr(Bytes data);
CodecResult<Decoded> decode_farbfeld(Bytes data);
CodecResult<Decoded> decode_qoi(Bytes data);
/// The primary picture, its clean aperture, turn and mirror applied; 10 and 12
/// bits come out as 16.
CodecResult<Decoded> decode_avif(Bytes data);

/// A BMP's pixels from its info header on (as stored inside ICO files, where
/// the height counts the mask too).
CodecResult<Picture> decode_dib(Bytes dib, bool in_icon);

CodecResult<ByteVec> encode_png(const Picture& picture, Bytes icc = {});
/// PNG to JPEG row by row, for plain 8-bit PNGs; nothing when the file is not
/// one or turns out damaged, and the caller takes the general road (which
/// rewrites `output`). The bytes equal the general road's.
std::optional<CodecResult<void>> stream_png_to_jpeg(const std::filesystem::path& input,
                                                    const std::filesystem::path& output, int quality);
/// `rgb` is RGB at 8 bits; quality 1 to 100.
CodecResult<ByteVec> encode_jpeg(const Picture& rgb, int quality, Bytes icc = {});
/// Lossless unless a lossy quality (0 to 100) is given. Taken by value: its
/// pixels are let go as soon as the encoder holds its own copy.
CodecResult<ByteVec> encode_webp(Picture picture, std::optional<int> lossy_quality = std::nullopt, Bytes icc = {},
                                 const EncodeWatch* watch = nullptr);
/// `rgb` is RGB at 8 bits.
CodecResult<ByteVec> encode_bmp(const Picture& rgb);
CodecResult<ByteVec> encode_tiff(const Picture& picture, Bytes icc = {});
CodecResult<ByteVec> encode_gif(const Picture& picture);
/// Alpha kept; 16-bit and float pictures at 10 bits.
CodecResult<ByteVec> encode_avif(const Picture& picture, Bytes icc = {});
/// `picture` is at most 256 x 256.
CodecResult<ByteVec> encode_ico(const Picture& picture);

}  // namespace pellucora_codec::detail
