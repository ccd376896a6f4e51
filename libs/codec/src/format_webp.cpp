#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <algorithm>
#include <atomic>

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

ByteVec webp_icc(Bytes data) {
  WebPData whole{data.data(), data.size()};
  WebPDemuxer* demux = WebPDemux(&whole);
  if (!demux) return {};
  ByteVec icc;
  WebPChunkIterator chunk;
  if (WebPDemuxGetChunk(demux, "ICCP", 1, &chunk)) {
    icc.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  WebPDemuxDelete(demux);
  return icc;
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

// Whether the file's headers and its first rows decode: one pixel cut from the
// top left, in libwebp's own memory. A few hundred bytes may claim 13,306 x 9,759
// pixels; they are refused in milliseconds, before the picture is allocated.
bool first_pixel_decodes(Bytes data) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return false;
  config.output.colorspace = MODE_RGBA;
  config.options.use_cropping = 1;
  config.options.crop_left = config.options.crop_top = 0;
  config.options.crop_width = config.options.crop_height = 1;
  const bool ok = WebPDecode(data.data(), data.size(), &config) == VP8_STATUS_OK;
  WebPFreeDecBuffer(&config.output);
  return ok;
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
    return Decoded{std::move(*picture), exif, features.has_animation ? webp_icc(data) : ByteVec{}};
  }
  const PixelLayout layout = features.has_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  if (!first_pixel_decodes(data)) return std::unexpected(CodecError::image("WebP: damaged file"));
  auto picture = make_picture_checked(static_cast<std::uint32_t>(features.width),
                                      static_cast<std::uint32_t>(features.height), layout);
  if (!picture) return std::unexpected(std::move(picture.error()));
  const int stride = static_cast<int>(picture->stride());
  const std::uint8_t* ok =
      features.has_alpha
          ? WebPDecodeRGBAInto(data.data(), data.size(), picture->data.data(), picture->data.size(), stride)
          : WebPDecodeRGBInto(data.data(), data.size(), picture->data.data(), picture->data.size(), stride);
  if (!ok) return std::unexpected(CodecError::image("WebP: damaged file"));
  return Decoded{std::move(*picture), exif, webp_icc(data)};
}

namespace {

// The encoded WebP with the profile in an ICCP chunk (the extended header it needs made by libwebpmux).
CodecResult<ByteVec> with_icc(ByteVec webp, Bytes icc) {
  if (icc.empty()) return webp;
  const WebPData image{webp.data(), webp.size()};
  WebPMux* mux = WebPMuxCreate(&image, 0);
  if (!mux) return std::unexpected(CodecError::image("WebP: cannot add the colour profile"));
  const WebPData profile{icc.data(), icc.size()};
  WebPData assembled{nullptr, 0};
  const bool ok =
      WebPMuxSetChunk(mux, "ICCP", &profile, 0) == WEBP_MUX_OK && WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
  WebPMuxDelete(mux);
  if (!ok) {
    WebPDataClear(&assembled);
    return std::unexpected(CodecError::image("WebP: cannot add the colour profile"));
  }
  ByteVec out(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  return out;
}

}  // namespace

CodecResult<ByteVec> encode_webp(Picture input, std::optional<int> lossy_quality, Bytes icc, const EncodeWatch* watch) {
  if (input.width > WEBP_MAX_DIMENSION || input.height > WEBP_MAX_DIMENSION)
    return std::unexpected(CodecError::image("WebP: the picture is larger than 16383 pixels on a side"));
  const bool alpha = has_alpha(input.layout);
  const PixelLayout target = alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  if (input.layout != target) input = convert_layout(input, target);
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
  // Lossy pictures go from the rows straight into the encoder's YUV planes, as
  // cwebp imports them; lossless ones need its ARGB copy.
  pic.use_argb = lossy_quality ? 0 : 1;
  pic.width = static_cast<int>(input.width);
  pic.height = static_cast<int>(input.height);
  const int ok = alpha ? WebPPictureImportRGBA(&pic, input.data.data(), static_cast<int>(input.stride()))
                       : WebPPictureImportRGB(&pic, input.data.data(), static_cast<int>(input.stride()));
  // The encoder holds its own copy from here on: the decoded rows go.
  std::vector<std::uint8_t>().swap(input.data);
  if (!ok) {
    WebPPictureFree(&pic);
    return std::unexpected(CodecError::image("WebP: out of memory"));
  }
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  // The encoder may ask from a thread of its own: the run's stop request goes with it.
  struct Asked {
    const EncodeWatch* watch;
    const std::atomic<bool>* run_stop;
  } asked{watch, pellucora_platform::current_run_stop()};
  pic.user_data = &asked;
  pic.progress_hook = [](int percent, const WebPPicture* picture) -> int {
    const auto& a = *static_cast<const Asked*>(picture->user_data);
    if (a.watch && a.watch->progress) a.watch->progress(static_cast<float>(std::clamp(percent, 0, 100)) / 100.0f);
    if (a.run_stop && a.run_stop->load(std::memory_order_relaxed)) return 0;
    return a.watch && a.watch->stop && a.watch->stop() ? 0 : 1;
  };
  const int encoded = WebPEncode(&config, &pic);
  const auto error = pic.error_code;
  WebPPictureFree(&pic);
  if (!encoded) {
    WebPMemoryWriterClear(&writer);
    return std::unexpected(CodecError::image("WebP: encoding failed (error " + std::to_string(error) + ")"));
  }
  ByteVec out(writer.mem, writer.mem + writer.size);
  WebPMemoryWriterClear(&writer);
  return with_icc(std::move(out), icc);
}

}  // namespace pellucora_codec::detail
