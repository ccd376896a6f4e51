#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "formats.hpp"
#include "pellucora/codec/pixels.hpp"

namespace pellucora_codec::detail {

namespace {

// libjpeg's error_exit must not return: leave through an exception and let the
// guard below destroy the decompressor.
struct JpegFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX] = {};
  (*cinfo->err->format_message)(cinfo, text);
  throw JpegFailure(text);
}

// A file that ends early decodes to grey after the cut; we refuse it instead
// of passing on a half-empty picture as if it were whole.
void on_message(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) on_error(cinfo);
}

struct Decompressor {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  bool created = false;
  ~Decompressor() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

unsigned exif_from_markers(jpeg_decompress_struct& cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0)
      return exif_orientation(Bytes(m->data + 6, m->data_length - 6));
  }
  return 1;
}

// Header read and output colour chosen, as every decode of this file starts.
// Returns the layout of the pixels delivered.
PixelLayout start_reading(Decompressor& d, Bytes data) {
  d.cinfo.err = jpeg_std_error(&d.err);
  d.err.error_exit = on_error;
  d.err.emit_message = on_message;
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  // Coefficient buffers of progressive files count against the same limit.
  d.cinfo.mem->max_memory_to_use = static_cast<long>(kDecodeMemoryLimit);
  jpeg_mem_src(&d.cinfo, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_save_markers(&d.cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&d.cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&d.cinfo, TRUE);
  if (d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK) {
    d.cinfo.out_color_space = JCS_CMYK;
    return PixelLayout::Rgb8;
  }
  if (d.cinfo.num_components == 1) {
    d.cinfo.out_color_space = JCS_GRAYSCALE;
    return PixelLayout::Grey8;
  }
  d.cinfo.out_color_space = JCS_RGB;
  return PixelLayout::Rgb8;
}

bool is_cmyk(const Decompressor& d) { return d.cinfo.out_color_space == JCS_CMYK; }

// The file's colour profile, from its APP2 segments; empty when it has none. The
// pieces go together in the order of their numbers; a piece found twice with the
// same bytes counts once, and the count each piece states is not relied on (writers
// get it wrong): the profile is whole when it holds the length its header states.
ByteVec read_profile(jpeg_decompress_struct& cinfo) {
  static constexpr char kTag[] = "ICC_PROFILE";  // with its NUL: 12 bytes
  constexpr std::size_t kHead = sizeof kTag + 2;
  std::vector<Bytes> pieces(256);
  std::size_t total = 0;
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    if (m->marker != JPEG_APP0 + 2 || m->data_length < kHead || std::memcmp(m->data, kTag, sizeof kTag) != 0) continue;
    const Bytes piece(m->data + kHead, m->data_length - kHead);
    Bytes& slot = pieces[m->data[sizeof kTag]];
    if (slot.data() == nullptr) {
      slot = piece;
      total += piece.size();
    } else if (!std::equal(slot.begin(), slot.end(), piece.begin(), piece.end())) {
      return {};  // two different pieces under one number: which one belongs is unknown
    }
  }
  if (total < 4 || total > kLargestProfile) return {};
  ByteVec icc;
  icc.reserve(total);
  for (const Bytes& piece : pieces) icc.insert(icc.end(), piece.begin(), piece.end());
  const std::uint32_t stated =
      std::uint32_t{icc[0]} << 24 | std::uint32_t{icc[1]} << 16 | std::uint32_t{icc[2]} << 8 | icc[3];
  // Pieces missing leave it shorter than it says; bytes some writers pad it with are let go.
  if (stated < 128 || stated > icc.size()) return {};
  icc.resize(stated);
  return icc;
}

}  // namespace

CodecResult<Decoded> decode_jpeg(Bytes data) {
  try {
    Decompressor d;
    const PixelLayout layout = start_reading(d, data);
    const unsigned exif = exif_from_markers(d.cinfo);
    ByteVec icc = read_profile(d.cinfo);
    const bool cmyk = is_cmyk(d);
    auto picture = make_picture_checked(d.cinfo.image_width, d.cinfo.image_height, layout);
    if (!picture) return std::unexpected(std::move(picture.error()));
    jpeg_start_decompress(&d.cinfo);
    if (cmyk) {
      // Adobe writes CMYK inverted; such files carry its APP14 marker.
      const CmykToRgb to_rgb(icc, d.cinfo.saw_Adobe_marker);
      std::vector<std::uint8_t> line(std::size_t{d.cinfo.output_width} * 4);
      while (d.cinfo.output_scanline < d.cinfo.output_height) {
        const std::uint32_t y = d.cinfo.output_scanline;
        if (stop_asked(y)) return std::unexpected(stopped_error());
        JSAMPROW rows[1] = {line.data()};
        jpeg_read_scanlines(&d.cinfo, rows, 1);
        to_rgb.row(line.data(), d.cinfo.output_width, picture->row(y));
      }
    } else {
      if (d.cinfo.output_components != static_cast<int>(channel_count(layout)))
        return std::unexpected(CodecError::image("JPEG: unexpected colour components"));
      while (d.cinfo.output_scanline < d.cinfo.output_height) {
        if (stop_asked(d.cinfo.output_scanline)) return std::unexpected(stopped_error());
        JSAMPROW rows[1] = {picture->row(d.cinfo.output_scanline)};
        jpeg_read_scanlines(&d.cinfo, rows, 1);
      }
    }
    jpeg_finish_decompress(&d.cinfo);
    return Decoded{std::move(*picture), exif, std::move(icc)};
  } catch (const JpegFailure& e) {
    return std::unexpected(CodecError::image(std::string("JPEG: ") + e.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::image("JPEG: out of memory"));
  }
}

std::optional<JpegHeader> read_jpeg_header(Bytes data) {
  try {
    Decompressor d;
    start_reading(d, data);
    return JpegHeader{d.cinfo.image_width, d.cinfo.image_height, exif_from_markers(d.cinfo)};
  } catch (const JpegFailure&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

CodecResult<Picture> decode_jpeg_box(Bytes data, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  try {
    Decompressor d;
    const PixelLayout layout = start_reading(d, data);
    const std::uint32_t width = d.cinfo.image_width, height = d.cinfo.image_height;
    // The same limit as a whole decode, so both roads take the same files.
    if (std::uint64_t{width} * height * pixel_bytes(layout) > kDecodeMemoryLimit)
      return std::unexpected(CodecError::image("the picture needs more memory than the 512 MiB decoding limit"));
    if (w == 0 || h == 0 || std::uint64_t{x} + w > width || std::uint64_t{y} + h > height)
      return std::unexpected(CodecError::image("JPEG: the box is outside the picture"));
    auto picture = make_picture_checked(w, h, layout);
    if (!picture) return std::unexpected(std::move(picture.error()));
    const bool cmyk = is_cmyk(d);
    const ByteVec icc = cmyk ? read_profile(d.cinfo) : ByteVec{};
    const CmykToRgb to_rgb(icc, d.cinfo.saw_Adobe_marker);
    jpeg_start_decompress(&d.cinfo);
    if (!cmyk && d.cinfo.output_components != static_cast<int>(channel_count(layout)))
      return std::unexpected(CodecError::image("JPEG: unexpected colour components"));
    // Smoothed chroma upsampling looks at neighbouring samples, which a decode that
    // starts or stops exactly at the box would not have: keep one block row and
    // column of margin on each side, so the box's pixels equal a whole decode's.
    const std::uint32_t block_w = static_cast<std::uint32_t>(d.cinfo.max_h_samp_factor) * DCTSIZE;
    const std::uint32_t block_h = static_cast<std::uint32_t>(d.cinfo.max_v_samp_factor) * DCTSIZE;
    JDIMENSION left = x > block_w ? x - block_w : 0;
    JDIMENSION span = std::min<std::uint64_t>(width, std::uint64_t{x} + w + block_w) - left;
    if (left != 0 || span != width) jpeg_crop_scanline(&d.cinfo, &left, &span);
    const std::uint32_t top = y > block_h ? y - block_h : 0;
    if (top > 0 && jpeg_skip_scanlines(&d.cinfo, top) != top)
      return std::unexpected(CodecError::image("JPEG: rows could not be skipped"));
    const std::size_t bpp = cmyk ? 4 : channel_count(layout);
    std::vector<std::uint8_t> line(std::size_t{d.cinfo.output_width} * bpp);
    std::vector<std::uint8_t> rgb(cmyk ? std::size_t{d.cinfo.output_width} * 3 : 0);
    const std::size_t offset = std::size_t{x - left} * channel_count(layout);
    while (d.cinfo.output_scanline < y + h) {
      const std::uint32_t row = d.cinfo.output_scanline;
      if (stop_asked(row)) return std::unexpected(stopped_error());
      JSAMPROW rows[1] = {line.data()};
      if (jpeg_read_scanlines(&d.cinfo, rows, 1) != 1)
        return std::unexpected(CodecError::image("JPEG: the rows ended early"));
      if (row < y) continue;
      const std::uint8_t* src = line.data();
      if (cmyk) {
        to_rgb.row(line.data(), d.cinfo.output_width, rgb.data());
        src = rgb.data();
      }
      std::memcpy(picture->row(row - y), src + offset, picture->stride());
    }
    // The rows below the box are never decoded.
    jpeg_abort_decompress(&d.cinfo);
    return std::move(*picture);
  } catch (const JpegFailure& e) {
    return std::unexpected(CodecError::image(std::string("JPEG: ") + e.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::image("JPEG: out of memory"));
  }
}

namespace {

// The profile in APP2 segments as libjpeg's jpeg_write_icc_profile writes
// them ("ICC_PROFILE", a NUL, the segment's number from 1 and the count, at
// most 65519 bytes of the profile each), after the SOI and the JFIF APP0.
ByteVec with_icc_segments(ByteVec jpeg, Bytes icc) {
  constexpr std::size_t kPerSegment = 65519;
  std::size_t at = 2;
  if (jpeg.size() >= 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) at = 4 + (std::size_t{jpeg[4]} << 8 | jpeg[5]);
  if (at > jpeg.size() || icc.empty()) return jpeg;
  const std::size_t count = (icc.size() + kPerSegment - 1) / kPerSegment;
  if (count > 255) return jpeg;
  ByteVec segments;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = std::min(kPerSegment, icc.size() - i * kPerSegment);
    const std::size_t length = 2 + 12 + 2 + n;
    segments.insert(segments.end(),
                    {0xFF, 0xE2, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    static constexpr char kTag[] = "ICC_PROFILE";
    segments.insert(segments.end(), kTag, kTag + sizeof kTag);
    segments.push_back(static_cast<std::uint8_t>(i + 1));
    segments.push_back(static_cast<std::uint8_t>(count));
    segments.insert(segments.end(), icc.begin() + static_cast<long>(i * kPerSegment),
                    icc.begin() + static_cast<long>(i * kPerSegment + n));
  }
  jpeg.insert(jpeg.begin() + static_cast<long>(at), segments.begin(), segments.end());
  return jpeg;
}

}  // namespace

CodecResult<ByteVec> encode_jpeg(const Picture& rgb, int quality, Bytes icc) {
  if (rgb.width > 65535 || rgb.height > 65535)
    return std::unexpected(CodecError::image("JPEG: the picture is larger than 65535 pixels on a side"));
  tjhandle handle = tjInitCompress();
  if (!handle) return std::unexpected(CodecError::image("JPEG: cannot start the encoder"));
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Like other encoders, keep full colour resolution at high qualities, where
  // halving it would be the largest loss left.
  const int sampling = quality >= 90 ? TJSAMP_444 : TJSAMP_420;
  // The accurate transform, as libjpeg's own default: TurboJPEG's fast one
  // turns fine halftone dots into stripes.
  const int rc = tjCompress2(handle, rgb.data.data(), static_cast<int>(rgb.width), 0, static_cast<int>(rgb.height),
                             TJPF_RGB, &buffer, &size, sampling, quality, TJFLAG_ACCURATEDCT);
  CodecResult<ByteVec> out;
  if (rc != 0) out = std::unexpected(CodecError::image(std::string("JPEG: ") + tjGetErrorStr2(handle)));
  else out = with_icc_segments(ByteVec(buffer, buffer + size), icc);
  tjFree(buffer);
  tjDestroy(handle);
  return out;
}

}  // namespace pellucora_codec::detail
