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

int worker_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n, 1u, 8u));
}

// The clean aperture as a crop of the coded picture; none when the box is
// absent or does not describe an area inside the picture.
std::optional<avifCropRect> clean_aperture(const avifImage& image) {
  if (!(image.transformFlags & AVIF_TRANSFORM_CLAP)) return std::nullopt;
  avifCropRect rect{};
  avifDiagnostics diag{};
  avifCleanApertureBox clap = image.clap;
  if (!avifCropRectConvertCleanApertureBox(&rect, &clap, image.width, image.height, image.yuvFormat, &diag))
    return std::nullopt;
  if (rect.width == 0 || rect.height == 0 || rect.x > image.width - rect.width || rect.y > image.height - rect.height)
    return std::nullopt;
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
    return std::unexpected(avif_error("damaged file", r, &decoder->diag));
  const avifImage& header = *decoder->image;
  const bool alpha = decoder->alphaPresent;
  const bool deep = header.depth > 8;
  const PixelLayout layout = alpha ? (deep ? PixelLayout::Rgba16 : PixelLayout::Rgba8)
                                   : (deep ? PixelLayout::Rgb16 : PixelLayout::Rgb8);
  // The size the header claims is checked before a single tile is decoded.
  auto picture = make_picture_checked(header.width, header.height, layout);
  if (!picture) return std::unexpected(std::move(picture.error()));
  if (avifResult r = avifDecoderNextImage(decoder.get()); r != AVIF_RESULT_OK)
    return std::unexpected(avif_error("damaged file", r, &decoder->diag));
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
  return Decoded{apply_container_transforms(std::move(*picture), image), 1};
}

CodecResult<ByteVec> encode_avif(const Picture& source) {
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
