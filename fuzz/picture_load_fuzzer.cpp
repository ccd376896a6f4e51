// libFuzzer target: every byte string is a possible picture file. The last
// byte picks the extension the loader falls back to, so the formats without a
// signature (TGA) are reached too.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "pellucora/codec/picture.hpp"
#include "pellucora/codec/pixels.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellucora_codec;
  static constexpr std::string_view kExtensions[] = {"png", "jpg", "gif", "webp", "tif", "tga", "dds", "bmp",
                                                     "ico", "hdr", "exr", "ppm", "ff",  "qoi", "avif", ""};
  const std::string_view ext = size ? kExtensions[data[size - 1] % std::size(kExtensions)] : "";
  auto loaded = load_picture_bytes(std::span(data, size), ext);
  if (!loaded) {
    (void)codec_error_message(loaded.error());
    return 0;
  }
  // What a conversion does next with the pixels, kept cheap.
  const Picture& p = loaded->picture;
  if (std::uint64_t{p.width} * p.height <= 1u << 20) {
    Picture flat = flatten_on_white(p);
    (void)convert_layout(p, PixelLayout::GreyAlpha8);
  }
  return 0;
}
