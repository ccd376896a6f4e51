// AVIF through libavif, read and written by the codec like any other format.
//
// libavif 0.11 reports the container's clean aperture, turn and mirror but
// leaves the pixels as coded; they are applied here, in the order the
// container format prescribes for them (crop, then turn, then mirror), so a
// picture comes out as every viewer shows it.
#include <dlfcn.h>

#include <avif/avif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "formats.hpp"
#include "pellucora/codec/picture_formats.hpp"
#include "pellucora/codec/pixels.hpp"

namespace pellucora_codec {
namespace detail {
namespace {

struct DecoderFree {
  void operator()(avifDecoder* d) const { avifDecoderDestroy(d); }
};
struct EncoderFree {
  void operator()(avifEncoder* e) const { avifEncoderDestroy(e); }
};
struct ImageFree {
  void operator()(avifImage* i) const { avifImageDestroy(i); }
};

CodecError avif_error(std::string_view what, avifResult result, const avifDiagnostics* diag) {
  std::string text = "AVIF: " + std::string(what) + ": " + avifResultToString(result);
  if (diag && diag->error[0] != '\0') text += std::string(" (") + diag->error + ")";
  return CodecError::image(std::move(text));
}

constexpr std::string_view kCutShort = "AVIF: the file is cut short";

// Whether one of the file's top-level boxes claims more than the file holds (a
// download or a copy cut short). libavif may stumble over something else first
// and name that. A few bytes after the last box, too few for a box's header,
// claim nothing: downloads and tools leave them.
bool cut_short(Bytes data) {
  std::size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 8) return false;
    std::uint64_t size = std::uint64_t{data[at]} << 24 | std::uint64_t{data[at + 1]} << 16 |
                         std::uint64_t{data[at + 2]} << 8 | data[at + 3];
    std::size_t header = 8;
    if (size == 1) {
      if (data.size() - at < 16) return true;
      size = 0;
      for (int i = 0; i < 8; ++i) size = size << 8 | data[at + 8 + static_cast<std::size_t>(i)];
      header = 16;
    } else if (size == 0) {
      return false;  // to the end of the file
    }
    if (size < header) return false;  // damaged, not cut: libavif's words stand
    // A box type is four printable characters. Anything else here means a box
    // before claimed a wrong size and the walk stands inside other data: that
    // file is damaged, not cut.
    for (std::size_t i = 4; i < 8; ++i)
      if (data[at + i] < 0x20 || data[at + i] > 0x7E) return false;
    if (size > data.size() - at) return true;
    at += static_cast<std::size_t>(size);
  }
  return false;
}

CodecError damaged_avif(std::string_view what, avifResult result, const avifDiagnostics* diag, Bytes data) {
  if (result == AVIF_RESULT_TRUNCATED_DATA || cut_short(data)) return CodecError::image(std::string(kCutShort));
  return avif_error(what, result, diag);
}

int worker_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n, 1u, 8u));
}

// The clean aperture as a crop of the coded picture; none when the box is
// absent or does not describe an area inside the picture. libavif 0.11 maps
// the box to a crop of the YUV planes and refuses odd sizes and offsets of
// subsampled chroma, which other readers crop all the same: the rectangle is
// computed here as libheif computes it, in whole pixels of the RGB picture
// (left rounded down, the other edges to the nearest pixel).
struct CropRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

using Wide = __int128;

// n / d rounded as libheif rounds: down (toward zero), or to the nearest.
Wide toward_zero(Wide n, Wide d) { return n / d; }
Wide nearest(Wide n, Wide d) { return (2 * n + d) / (2 * d); }

// The first and last pixel of the aperture along one side of `size` pixels,
// from its extent eN/eD and the offset oN/oD of its centre; none when the box
// gives no area.
std::optional<std::pair<std::uint32_t, std::uint32_t>> aperture_span(std::uint32_t size, std::uint32_t eN,
                                                                     std::uint32_t eD, std::int32_t oN,
                                                                     std::uint32_t oD, bool round_down) {
  if (eD == 0 || oD == 0 || size == 0) return std::nullopt;
  // first = offset + (size - 1) / 2 - (extent - 1) / 2, over the denominator 2 oD eD.
  const Wide den = Wide{2} * oD * eD;
  const Wide num = Wide{2} * oN * eD + Wide{size - 1} * oD * eD - (Wide{eN} - eD) * oD;
  const Wide first = round_down ? toward_zero(num, den) : nearest(num, den);
  // last = extent - 1 + first, over eD.
  const Wide last = nearest(Wide{eN} - eD + first * eD, Wide{eD});
  const Wide lo = std::max<Wide>(first, 0), hi = std::min<Wide>(last, Wide{size} - 1);
  if (lo > hi) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi)};
}

std::optional<CropRect> clean_aperture(const avifImage& image) {
  if (!(image.transformFlags & AVIF_TRANSFORM_CLAP)) return std::nullopt;
  const avifCleanApertureBox& clap = image.clap;
  const auto across = aperture_span(image.width, clap.widthN, clap.widthD, static_cast<std::int32_t>(clap.horizOffN),
                                    clap.horizOffD, true);
  const auto down = aperture_span(image.height, clap.heightN, clap.heightD, static_cast<std::int32_t>(clap.vertOffN),
                                  clap.vertOffD, false);
  if (!across || !down) return std::nullopt;
  const CropRect rect{across->first, down->first, across->second - across->first + 1, down->second - down->first + 1};
  if (rect.x == 0 && rect.y == 0 && rect.width == image.width && rect.height == image.height) return std::nullopt;
  return rect;
}

Picture apply_container_transforms(Picture picture, const avifImage& image) {
  if (auto rect = clean_aperture(image)) picture = crop(picture, rect->x, rect->y, rect->width, rect->height);
  if (image.transformFlags & AVIF_TRANSFORM_IROT) {
    // Quarter turns counter-clockwise.
    switch (image.irot.angle & 3) {
      case 1: picture = rotate_ccw(picture); break;
      case 2: picture = rotate_180(picture); break;
      case 3: picture = rotate_cw(picture); break;
      default: break;
    }
  }
  if (image.transformFlags & AVIF_TRANSFORM_IMIR)
    picture = image.imir.mode == 0 ? mirror_top_bottom(picture) : mirror_left_right(picture);
  return picture;
}

}  // namespace

CodecResult<Decoded> decode_avif(Bytes data) {
  if (auto missing = avif_library_missing()) return std::unexpected(CodecError::image(*missing));
  std::unique_ptr<avifDecoder, DecoderFree> decoder(avifDecoderCreate());
  if (!decoder) return std::unexpected(CodecError::image("AVIF: out of memory"));
  decoder->maxThreads = worker_threads();
  // Files of older writers lack properties the strict reading demands; what
  // they hold is still a picture (libheif's reader takes them too).
  decoder->strictFlags = AVIF_STRICT_DISABLED;
  decoder->ignoreExif = AVIF_TRUE;
  decoder->ignoreXMP = AVIF_TRUE;
  // The primary picture, also of a file that holds a sequence as well.
  if (avifResult r = avifDecoderSetSource(decoder.get(), AVIF_DECODER_SOURCE_PRIMARY_ITEM); r != AVIF_RESULT_OK)
    return std::unexpected(avif_error("cannot read the file", r, &decoder->diag));
  if (avifResult r = avifDecoderSetIOMemory(decoder.get(), data.data(), data.size()); r != AVIF_RESULT_OK)
    return std::unexpected(avif_error("cannot read the file", r, &decoder->diag));
  if (avifResult r = avifDecoderParse(decoder.get()); r != AVIF_RESULT_OK)
    return std::unexpected(damaged_avif("damaged file", r, &decoder->diag, data));
  const avifImage& header = *decoder->image;
  const bool alpha = decoder->alphaPresent;
  const bool deep = header.depth > 8;
  const PixelLayout layout = alpha ? (deep ? PixelLayout::Rgba16 : PixelLayout::Rgba8)
                                   : (deep ? PixelLayout::Rgb16 : PixelLayout::Rgb8);
  // The size the header claims is checked before a single tile is decoded.
  auto picture = make_picture_checked(header.width, header.height, layout);
  if (!picture) return std::unexpected(std::move(picture.error()));
  if (avifResult r = avifDecoderNextImage(decoder.get()); r != AVIF_RESULT_OK)
    return std::unexpected(damaged_avif("damaged file", r, &decoder->diag, data));
  const avifImage& image = *decoder->image;
  if (image.width != picture->width || image.height != picture->height || image.depth != header.depth)
    return std::unexpected(CodecError::image("AVIF: damaged file (the picture is not the size its header gives)"));

  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, &image);
  rgb.format = alpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
  rgb.depth = deep ? 16 : 8;
  rgb.alphaPremultiplied = AVIF_FALSE;
  rgb.pixels = picture->data.data();
  rgb.rowBytes = static_cast<std::uint32_t>(picture->stride());
  if (avifResult r = avifImageYUVToRGB(&image, &rgb); r != AVIF_RESULT_OK)
    return std::unexpected(avif_error("cannot convert the picture's colours", r, nullptr));
  ByteVec profile(image.icc.data, image.icc.data + image.icc.size);
  return Decoded{apply_container_transforms(std::move(*picture), image), 1, std::move(profile)};
}

CodecResult<ByteVec> encode_avif(const Picture& source, Bytes icc) {
  if (auto missing = avif_library_missing()) return std::unexpected(CodecError::image(*missing));
  // Float pictures go down to 16 bits, grey to RGB: libavif takes 8 or 16 bit RGB(A).
  const bool alpha = has_alpha(source.layout);
  const bool deep = sample_bytes(source.layout) > 1;
  const PixelLayout layout = alpha ? (deep ? PixelLayout::Rgba16 : PixelLayout::Rgba8)
                                   : (deep ? PixelLayout::Rgb16 : PixelLayout::Rgb8);
  const Picture converted = source.layout == layout ? Picture{} : convert_layout(source, layout);
  const Picture& picture = source.layout == layout ? source : converted;

  // Full chroma, as the RGB pictures FFmpeg's route was given were written;
  // 10 bits keep what a 16-bit picture has beyond 8.
  std::unique_ptr<avifImage, ImageFree> image(
      avifImageCreate(picture.width, picture.height, deep ? 10 : 8, AVIF_PIXEL_FORMAT_YUV444));
  if (!image) return std::unexpected(CodecError::image("AVIF: out of memory"));
  image->yuvRange = AVIF_RANGE_FULL;
  if (!icc.empty()) avifImageSetProfileICC(image.get(), icc.data(), icc.size());
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, image.get());
  rgb.format = alpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
  rgb.depth = deep ? 16 : 8;
  rgb.pixels = const_cast<std::uint8_t*>(picture.data.data());
  rgb.rowBytes = static_cast<std::uint32_t>(picture.stride());
  if (avifResult r = avifImageRGBToYUV(image.get(), &rgb); r != AVIF_RESULT_OK)
    return std::unexpected(avif_error("cannot convert the picture's colours", r, nullptr));

  std::unique_ptr<avifEncoder, EncoderFree> encoder(avifEncoderCreate());
  if (!encoder) return std::unexpected(CodecError::image("AVIF: out of memory"));
  // What the FFmpeg route asked of libaom: constant quality 28 on its 0-63
  // scale, encoder speed 6, a still picture (avifEncoderWrite marks it so).
  encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
  encoder->speed = 6;
  encoder->maxThreads = worker_threads();
  encoder->autoTiling = AVIF_TRUE;
  encoder->minQuantizer = AVIF_QUANTIZER_BEST_QUALITY;
  encoder->maxQuantizer = AVIF_QUANTIZER_WORST_QUALITY;
  // Alpha is kept exactly, as avifenc keeps it: a logo's edge and its see-through
  // background stay as they were, at a small cost in size.
  encoder->minQuantizerAlpha = AVIF_QUANTIZER_LOSSLESS;
  encoder->maxQuantizerAlpha = AVIF_QUANTIZER_LOSSLESS;
  avifEncoderSetCodecSpecificOption(encoder.get(), "color:end-usage", "q");
  avifEncoderSetCodecSpecificOption(encoder.get(), "color:cq-level", "28");
  avifRWData out = AVIF_DATA_EMPTY;
  avifResult r = avifEncoderWrite(encoder.get(), image.get(), &out);
  if (r != AVIF_RESULT_OK) {
    avifRWDataFree(&out);
    // The encoder library of libavif may be missing while libavif loads.
    if (r == AVIF_RESULT_NO_CODEC_AVAILABLE)
      return std::unexpected(CodecError::image("AVIF: libavif has no AV1 encoder here (libaom)"));
    return std::unexpected(avif_error("cannot write the picture", r, &encoder->diag));
  }
  ByteVec bytes(out.data, out.data + out.size);
  avifRWDataFree(&out);
  return bytes;
}

}  // namespace detail

bool avif_refused_by_libavif(std::string_view message) {
  // A box that claims a byte more than the file holds, or a line of text after the
  // last box, stops libavif but not libheif: a file is only cut when no reader reads it.
  if (message.find(detail::kCutShort) != std::string_view::npos) return true;
  // libavif's own words for the two results (avifResultToString).
  return message.find("AVIF: ") != std::string_view::npos &&
         (message.find(avifResultToString(AVIF_RESULT_BMFF_PARSE_FAILED)) != std::string_view::npos ||
          message.find(avifResultToString(AVIF_RESULT_REFORMAT_FAILED)) != std::string_view::npos);
}

std::optional<std::string> avif_library_missing() {
#ifdef PELLUCORA_AVIF_SONAME
  // Opened once and kept: the late-loading stubs open the same library.
  static const std::optional<std::string> missing = []() -> std::optional<std::string> {
    if (::dlopen(PELLUCORA_AVIF_SONAME, RTLD_LAZY | RTLD_LOCAL) != nullptr) return std::nullopt;
    return std::string("AVIF pictures need libavif (Debian package libavif15), which could not be loaded");
  }();
  return missing;
#else
  return std::nullopt;
#endif
}

}  // namespace pellucora_codec
