#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
#include <turbojpeg.h>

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

}  // namespace

CodecResult<Decoded> decode_jpeg(Bytes data) {
  try {
    Decompressor d;
    d.cinfo.err = jpeg_std_error(&d.err);
    d.err.error_exit = on_error;
    d.err.emit_message = on_message;
    jpeg_create_decompress(&d.cinfo);
    d.created = true;
    // Coefficient buffers of progressive files count against the same limit.
    d.cinfo.mem->max_memory_to_use = static_cast<long>(kDecodeMemoryLimit);
    jpeg_mem_src(&d.cinfo, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_save_markers(&d.cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&d.cinfo, TRUE);
    const unsigned exif = exif_from_markers(d.cinfo);

    const bool cmyk = d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK;
    PixelLayout layout = PixelLayout::Rgb8;
    if (cmyk) {
      d.cinfo.out_color_space = JCS_CMYK;
    } else if (d.cinfo.num_components == 1) {
      d.cinfo.out_color_space = JCS_GRAYSCALE;
      layout = PixelLayout::Grey8;
    } else {
      d.cinfo.out_color_space = JCS_RGB;
    }
    auto picture = make_picture_checked(d.cinfo.image_width, d.cinfo.image_height, layout);
    if (!picture) return std::unexpected(std::move(picture.error()));
    jpeg_start_decompress(&d.cinfo);
    if (cmyk) {
      // Adobe writes CMYK inverted; such files carry its APP14 marker.
      const bool inverted = d.cinfo.saw_Adobe_marker;
      std::vector<std::uint8_t> line(std::size_t{d.cinfo.output_width} * 4);
      while (d.cinfo.output_scanline < d.cinfo.output_height) {
        const std::uint32_t y = d.cinfo.output_scanline;
        JSAMPROW rows[1] = {line.data()};
        jpeg_read_scanlines(&d.cinfo, rows, 1);
        std::uint8_t* out = picture->row(y);
        for (std::uint32_t x = 0; x < d.cinfo.output_width; ++x) {
          unsigned c = line[4 * x], m = line[4 * x + 1], yy = line[4 * x + 2], k = line[4 * x + 3];
          if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            yy = 255 - yy;
            k = 255 - k;
          }
          out[3 * x] = static_cast<std::uint8_t>((c * k + 127) / 255);
          out[3 * x + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
          out[3 * x + 2] = static_cast<std::uint8_t>((yy * k + 127) / 255);
        }
      }
    } else {
      if (d.cinfo.output_components != static_cast<int>(channel_count(layout)))
        return std::unexpected(CodecError::image("JPEG: unexpected colour components"));
      while (d.cinfo.output_scanline < d.cinfo.output_height) {
        JSAMPROW rows[1] = {picture->row(d.cinfo.output_scanline)};
        jpeg_read_scanlines(&d.cinfo, rows, 1);
      }
    }
    jpeg_finish_decompress(&d.cinfo);
    return Decoded{std::move(*picture), exif};
  } catch (const JpegFailure& e) {
    return std::unexpected(CodecError::image(std::string("JPEG: ") + e.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::image("JPEG: out of memory"));
  }
}

CodecResult<ByteVec> encode_jpeg(const Picture& rgb, int quality) {
  if (rgb.width > 65535 || rgb.height > 65535)
    return std::unexpected(CodecError::image("JPEG: the picture is larger than 65535 pixels on a side"));
  tjhandle handle = tjInitCompress();
  if (!handle) return std::unexpected(CodecError::image("JPEG: cannot start the encoder"));
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Like other encoders, keep full colour resolution at high qualities, where
  // halving it would be the largest loss left.
  const int sampling = quality >= 90 ? TJSAMP_444 : TJSAMP_420;
  const int rc = tjCompress2(handle, rgb.data.data(), static_cast<int>(rgb.width), 0, static_cast<int>(rgb.height),
                             TJPF_RGB, &buffer, &size, sampling, quality, 0);
  CodecResult<ByteVec> out;
  if (rc != 0) out = std::unexpected(CodecError::image(std::string("JPEG: ") + tjGetErrorStr2(handle)));
  else out = ByteVec(buffer, buffer + size);
  tjFree(buffer);
  tjDestroy(handle);
  return out;
}

}  // namespace pellucora_codec::detail
