#include <sys/mman.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "formats.hpp"
#include "pellucora/codec/pixels.hpp"
#include "stoppable_work.hpp"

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
  // The decoder fills two canvases of its own (the frame being drawn and the one
  // before it) besides the picture handed back: all three count against the limit.
  if (std::uint64_t{w} * h * 4 * 3 > kDecodeMemoryLimit)
    return std::unexpected(CodecError::image(
        fmt::format("WebP: the animation's canvas of {} x {} needs more memory than the {} MiB decoding limit", w, h,
                    kDecodeMemoryLimit >> 20)));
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

// Memory the system hands over a page at a time, as it is first written.
struct Pages {
  std::uint8_t* at = nullptr;
  std::size_t size = 0;
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  explicit Pages(std::size_t n) : size(n) {
    void* m = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m != MAP_FAILED) at = static_cast<std::uint8_t*>(m);
  }
  ~Pages() {
    if (at) ::munmap(at, size);
  }
  // Gives back the first `n` bytes (a multiple of the page size).
  void drop_front(std::size_t n) {
    ::munmap(at, n);
    at += n;
    size -= n;
  }
};

// A still picture is decoded into pages taken as its rows are written, then
// moved into the picture a piece at a time. A file whose first rows decode and
// whose data then runs out costs the rows it filled, never its claimed size;
// a whole one is held once (and a piece) at any moment.
CodecResult<Picture> decode_still(Bytes data, std::uint32_t width, std::uint32_t height, PixelLayout layout) {
  const auto bytes = picture_bytes_checked(width, height, layout);
  if (!bytes) return std::unexpected(bytes.error());
  const std::size_t stride = std::size_t{width} * pixel_bytes(layout);
  Pages pages(static_cast<std::size_t>(*bytes));
  if (!pages.at) return std::unexpected(CodecError::image("WebP: out of memory"));
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return std::unexpected(CodecError::image("WebP: library mismatch"));
  config.output.colorspace = layout == PixelLayout::Rgba8 ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = pages.at;
  config.output.u.RGBA.stride = static_cast<int>(stride);
  config.output.u.RGBA.size = pages.size;
  const VP8StatusCode status = WebPDecode(data.data(), data.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return std::unexpected(CodecError::image("WebP: damaged file"));
  Picture picture;
  picture.width = width;
  picture.height = height;
  picture.layout = layout;
  picture.data.reserve(pages.size);
  const std::size_t piece = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) << 11;
  while (pages.size > 0) {
    if (pellucora_platform::stop_requested()) return std::unexpected(stopped_error());
    const std::size_t n = std::min(piece, pages.size);
    picture.data.insert(picture.data.end(), pages.at, pages.at + n);
    if (n < pages.size) pages.drop_front(n);
    else break;
  }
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
    return Decoded{std::move(*picture), exif, features.has_animation ? webp_icc(data) : ByteVec{}};
  }
  const PixelLayout layout = features.has_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  if (!first_pixel_decodes(data)) return std::unexpected(CodecError::image("WebP: damaged file"));
  auto picture = decode_still(data, static_cast<std::uint32_t>(features.width),
                              static_cast<std::uint32_t>(features.height), layout);
  if (!picture) return std::unexpected(std::move(picture.error()));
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

// Pictures of fewer pixels are encoded before a stop needs hearing.
constexpr std::uint64_t kStoppableFrom = std::uint64_t{1} << 20;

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
  // The encode, writing into `into`; 0 when it fails, its error code in `failure`
  // (`stopped` when a stop ended it).
  int failure = 0;
  bool stopped = false;
  const auto encode = [&](std::uint8_t* into, std::size_t room, const WorkProgress& progress,
                          const std::function<bool()>& stop) -> std::size_t {
    WebPPicture pic;
    if (!WebPPictureInit(&pic)) return 0;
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
      failure = VP8_ENC_ERROR_OUT_OF_MEMORY;
      return 0;
    }
    struct Sink {
      std::uint8_t* at;
      std::size_t room, size = 0;
      const WorkProgress* progress;
      const std::function<bool()>* stop;
      bool* stopped;
    } sink{into, room, 0, &progress, &stop, &stopped};
    pic.custom_ptr = &sink;
    pic.writer = [](const std::uint8_t* data, std::size_t n, const WebPPicture* picture) -> int {
      auto& s = *static_cast<Sink*>(picture->custom_ptr);
      if (n > s.room - s.size) return 0;
      std::memcpy(s.at + s.size, data, n);
      s.size += n;
      return 1;
    };
    pic.progress_hook = [](int percent, const WebPPicture* picture) -> int {
      const auto& s = *static_cast<const Sink*>(picture->custom_ptr);
      (*s.progress)(std::clamp(percent, 0, 100));
      *s.stopped = *s.stop && (*s.stop)();
      return *s.stopped ? 0 : 1;
    };
    const int encoded = WebPEncode(&config, &pic);
    failure = pic.error_code;
    WebPPictureFree(&pic);
    return encoded ? sink.size : 0;
  };
  const auto report = [watch](int percent) {
    if (watch && watch->progress) watch->progress(static_cast<float>(percent) / 100.0f);
  };
  // Room for the file: lossless data can outgrow the picture's own bytes a little.
  const std::size_t room = input.data.size() + input.data.size() / 8 + (std::size_t{1} << 20);
  ByteVec out;
  if (std::uint64_t{input.width} * input.height >= kStoppableFrom &&
      (pellucora_platform::current_run_stop() != nullptr || (watch && watch->stop))) {
    // Lossless stages run for seconds between progress reports: the encode runs where a
    // stop ends it at once.
    auto done = run_stoppable(
        room,
        [&](std::uint8_t* into, std::size_t n, const WorkProgress& progress) { return encode(into, n, progress, {}); },
        report, watch ? watch->stop : std::function<bool()>{},
        // The copy holds the rows it imports from: here they go at once.
        [&] { std::vector<std::uint8_t>().swap(input.data); });
    if (!done) return std::unexpected(stopped_error());
    if (done->size == 0) return std::unexpected(CodecError::image("WebP: encoding failed"));
    out.assign(done->bytes, done->bytes + done->size);
  } else {
    // The encoder may ask from a thread of its own: the run's stop request goes with it.
    const std::atomic<bool>* run_stop = pellucora_platform::current_run_stop();
    const std::function<bool()> stop = [&] {
      return (run_stop && run_stop->load(std::memory_order_relaxed)) || (watch && watch->stop && watch->stop());
    };
    // Pages of the room the file does not fill are never taken.
    const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[room]);
    const std::size_t n = encode(buffer.get(), room, report, stop);
    if (n == 0) {
      if (stopped) return std::unexpected(stopped_error());
      return std::unexpected(CodecError::image("WebP: encoding failed (error " + std::to_string(failure) + ")"));
    }
    out.assign(buffer.get(), buffer.get() + n);
  }
  return with_icc(std::move(out), icc);
}

}  // namespace pellucora_codec::detail
