#include <webp/decode.h>
#include <algorithm>
#include <webp/demux.h>
#include <webp/encode.h>

#include <cstring>

#include "formats.hpp"
#include "pellucora/codec/pixels.hpp"

namespace pellucora_codec::detail {

namespace {

unsigned webp_exif(Bytes data) {
  WebPData whole{data.data(), data.size()};
  WebPDemuxer* demux = WebPDemux(&whole);
  if (!demux) return 1;
  unsigned value = 1;
  WebPChunkIterator chunk;
  if (WebPDemuxGetChunk(demux, "EXIF", 1, &chunk)) {
    Bytes exif(chunk.chunk.bytes, chunk.chunk.size);
    // Some writers keep the "Exif\0\0" prefix of the JPEG segment.
    if (exif.size() > 6 && std::memcmp(exif.data(), "Exif\0\0", 6) == 0) exif = exif.subspan(6);
    value = exif_orientation(exif);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  WebPDemuxDelete(demux);
  return value;
}

CodecResult<Picture> first_animation_frame(Bytes data) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return std::unexpected(CodecError::image("WebP: library mismatch"));
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  WebPData whole{data.data(), data.size()};
  // The canvas size is checked against the limit before the decoder allocates it.
  WebPDemuxer* demux = WebPDemux(&whole);
  if (!demux) return std::unexpected(CodecError::image("WebP: damaged animation"));
  const std::uint32_t w = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
  const std::uint32_t h = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
  WebPDemuxDelete(demux);
  auto picture = make_picture_checked(w, h, PixelLayout::Rgba8);
  if (!picture) return picture;
  WebPAnimDecoder* dec = WebPAnimDecoderNew(&whole, &options);
  if (!dec) return std::unexpected(CodecError::image("WebP: damaged animation"));
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(dec, &info) || info.canvas_width != w || info.canvas_height != h ||
      !WebPAnimDecoderGetNext(dec, &frame, &timestamp)) {
    WebPAnimDecoderDelete(dec);
    return std::unexpected(CodecError::image("WebP: damaged animation"));
  }
  std::memcpy(picture->data.data(), frame, picture->data.size());
  WebPAnimDecoderDelete(dec);
  return picture;
}

}  // namespace

CodecResult<Decoded> decode_webp(Bytes data) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK)
    return std::unexpected(CodecError::image("WebP: damaged or unsupported file"));
  const unsigned exif = webp_exif(data);
  if (features.has_animation) {
    auto picture = first_animation_frame(data);
    if (!picture) return std::unexpected(std::move(picture.error()));
    return Decoded{std::move(*picture), exif};
  }
  const PixelLayout layout = features.has_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  auto picture = make_picture_checked(static_cast<std::uint32_t>(features.width),
                                      static_cast<std::uint32_t>(features.height), layout);
  if (!picture) return std::unexpected(std::move(picture.error()));
  const int stride = static_cast<int>(picture->stride());
  const std::uint8_t* ok =
      features.has_alpha
          ? WebPDecodeRGBAInto(data.data(), data.size(), picture->data.data(), picture->data.size(), stride)
          : WebPDecodeRGBInto(data.data(), data.size(), picture->data.data(), picture->data.size(), stride);
  if (!ok) return std::unexpected(CodecError::image("WebP: damaged file"));
  return Decoded{std::move(*picture), exif};
}

CodecResult<ByteVec> encode_webp(const Picture& input, std::optional<int> lossy_quality) {
  if (input.width > WEBP_MAX_DIMENSION || input.height > WEBP_MAX_DIMENSION)
    return std::unexpected(CodecError::image("WebP: the picture is larger than 16383 pixels on a side"));
  const bool alpha = has_alpha(input.layout);
  const PixelLayout target = alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  Picture converted;
  const Picture* p = &input;
  if (input.layout != target) {
    converted = convert_layout(input, target);
    p = &converted;
  }
  WebPConfig config;
  if (!WebPConfigInit(&config)) return std::unexpected(CodecError::image("WebP: library mismatch"));
  if (lossy_quality) {
    // FFmpeg's libwebp settings for a picture: lossy colour, alpha compressed losslessly.
    config.quality = static_cast<float>(std::clamp(*lossy_quality, 0, 100));
    config.alpha_quality = 100;
  } else {
    config.lossless = 1;
    // Without this the encoder changes the colour under fully transparent pixels.
    config.exact = 1;
  }
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return std::unexpected(CodecError::image("WebP: library mismatch"));
  pic.use_argb = 1;
  pic.width = static_cast<int>(p->width);
  pic.height = static_cast<int>(p->height);
  const int ok = alpha ? WebPPictureImportRGBA(&pic, p->data.data(), static_cast<int>(p->stride()))
                       : WebPPictureImportRGB(&pic, p->data.data(), static_cast<int>(p->stride()));
  if (!ok) {
    WebPPictureFree(&pic);
    return std::unexpected(CodecError::image("WebP: out of memory"));
  }
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  const int encoded = WebPEncode(&config, &pic);
  const auto error = pic.error_code;
  WebPPictureFree(&pic);
  if (!encoded) {
    WebPMemoryWriterClear(&writer);
    return std::unexpected(CodecError::image("WebP: encoding failed (error " + std::to_string(error) + ")"));
  }
  ByteVec out(writer.mem, writer.mem + writer.size);
  WebPMemoryWriterClear(&writer);
  return out;
}

}  // namespace pellucora_codec::detail
