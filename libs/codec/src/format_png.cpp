#include <png.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "formats.hpp"
#include "pellucora/codec/pixels.hpp"

namespace pellucora_codec::detail {

namespace {

// libpng reports fatal errors through a callback that must not return; we
// leave through an exception and let the reader's destructor clean up.
struct PngFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void on_error(png_structp, png_const_charp message) { throw PngFailure(message ? message : "PNG error"); }

// Asked after every row libpng reads: a stopped run leaves it as an error does.
void on_row(png_structp, png_uint_32 row, int) {
  if (stop_asked(row)) throw PngFailure("stopped");
}
void on_warning(png_structp, png_const_charp) {}

struct MemoryReader {
  Bytes data;
  std::size_t at = 0;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (length > r->data.size() - r->at) png_error(png, "unexpected end of file");
  std::memcpy(out, r->data.data() + r->at, length);
  r->at += length;
}

struct ReadHandles {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~ReadHandles() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

unsigned exif_of(png_structp png, png_infop info) {
  png_uint_32 size = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(png, info, &size, &exif) != 0 && exif && size > 0)
    return exif_orientation(Bytes(exif, size));
  return 0;
}

std::uint32_t chunk_length(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The bytes libpng may read. libpng sizes (and clears) a chunk's buffer from
// its length before reading it, so a 33-byte file claiming a 2 GiB chunk would
// cost 2 GiB: every chunk length is checked against the bytes that are there
// first. One that runs past the end before the image data is refused; one in
// the tail after it ends what libpng is given, which then stops there as at
// any damaged tail.
CodecResult<Bytes> chunks_within_file(Bytes data) {
  std::size_t at = 8;
  bool image_data = false;
  while (data.size() >= at && data.size() - at >= 8) {
    const std::uint64_t length = chunk_length(data.data() + at);
    const std::string_view type(reinterpret_cast<const char*>(data.data() + at + 4), 4);
    if (length + 12 > data.size() - at) {
      if (image_data) return data.first(at);
      const bool named = std::all_of(type.begin(), type.end(),
                                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
      const std::size_t rest = data.size() - at - std::min<std::size_t>(data.size() - at, 12);
      return std::unexpected(
          CodecError::image(fmt::format("PNG: {} chunk claims {} bytes, longer than the rest of the file ({} bytes)",
                                        named ? fmt::format("its {}", type) : std::string("a"), length, rest)));
    }
    if (type == "IDAT") image_data = true;
    at += static_cast<std::size_t>(length) + 12;
    if (type == "IEND") break;
  }
  return data;
}

}  // namespace

CodecResult<Decoded> decode_png(Bytes data) {
  if (auto fast = decode_png_fast(data)) return std::move(*fast);
  return decode_png_libpng(data);
}

CodecResult<Decoded> decode_png_libpng(Bytes data) {
  try {
    ReadHandles h;
    h.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    if (!h.png) return std::unexpected(CodecError::image("PNG: out of memory"));
    h.info = png_create_info_struct(h.png);
    if (!h.info) return std::unexpected(CodecError::image("PNG: out of memory"));
    auto within = chunks_within_file(data);
    if (!within) return std::unexpected(std::move(within.error()));
    MemoryReader reader{*within};
    png_set_read_fn(h.png, &reader, read_from_memory);
    png_set_user_limits(h.png, 0x7fffffff, 0x7fffffff);
    png_set_read_status_fn(h.png, on_row);
    png_read_info(h.png, h.info);
    unsigned exif = exif_of(h.png, h.info);

    const int colour = png_get_color_type(h.png, h.info);
    const int depth = png_get_bit_depth(h.png, h.info);
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(h.png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(h.png);
    if (png_get_valid(h.png, h.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(h.png);
    if (depth == 16) png_set_swap(h.png);
    png_set_interlace_handling(h.png);
    png_read_update_info(h.png, h.info);

    const unsigned channels = png_get_channels(h.png, h.info);
    const unsigned out_depth = png_get_bit_depth(h.png, h.info);
    static constexpr PixelLayout k8[] = {PixelLayout::Grey8, PixelLayout::GreyAlpha8, PixelLayout::Rgb8, PixelLayout::Rgba8};
    static constexpr PixelLayout k16[] = {PixelLayout::Grey16, PixelLayout::GreyAlpha16, PixelLayout::Rgb16,
                                          PixelLayout::Rgba16};
    if (channels < 1 || channels > 4 || (out_depth != 8 && out_depth != 16))
      return std::unexpected(CodecError::image("PNG: unsupported pixel layout"));
    const PixelLayout layout = out_depth == 8 ? k8[channels - 1] : k16[channels - 1];
    auto picture = make_picture_checked(png_get_image_width(h.png, h.info), png_get_image_height(h.png, h.info), layout);
    if (!picture) return std::unexpected(std::move(picture.error()));
    if (png_get_rowbytes(h.png, h.info) != picture->stride())
      return std::unexpected(CodecError::image("PNG: unexpected row size"));
    std::vector<png_bytep> rows(picture->height);
    for (std::uint32_t y = 0; y < picture->height; ++y) rows[y] = picture->row(y);
    png_read_image(h.png, rows.data());
    if (exif == 0) {
      // An eXIf chunk may also follow the pixel data.
      try {
        png_read_end(h.png, h.info);
        exif = exif_of(h.png, h.info);
      } catch (const PngFailure&) {
        // The pixels are complete; a damaged tail after them is not worth failing for.
      }
    }
    ByteVec icc;
    {
      png_charp name = nullptr;
      int method = 0;
      png_bytep profile = nullptr;
      png_uint_32 length = 0;
      if (png_get_iCCP(h.png, h.info, &name, &method, &profile, &length) != 0 && profile && length > 0)
        icc.assign(profile, profile + length);
    }
    return Decoded{std::move(*picture), exif == 0 ? 1 : exif, std::move(icc)};
  } catch (const PngFailure& e) {
    if (pellucora_platform::stop_requested()) return std::unexpected(stopped_error());
    return std::unexpected(CodecError::image(std::string("PNG: ") + e.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::image("PNG: out of memory"));
  }
}

}  // namespace pellucora_codec::detail
