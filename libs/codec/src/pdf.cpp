#include "pellucora/codec/pdf.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <cstring>

#include "formats.hpp"

namespace pellucora_codec {

namespace {

void append(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// One zlib stream at level 6, fed through a 32 KiB output buffer.
std::expected<std::vector<std::uint8_t>, std::error_code> deflate_bytes(std::span<const std::uint8_t> in) {
  z_stream zs{};
  if (deflateInit(&zs, 6) != Z_OK) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  std::vector<std::uint8_t> out;
  out.reserve(in.size() / 2 + 64);
  std::uint8_t buffer[32 * 1024];
  const std::uint8_t* next = in.data();
  std::size_t left = in.size();
  int rc = Z_OK;
  do {
    if (pellucora_platform::stop_requested()) {
      deflateEnd(&zs);
      return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
    // zlib counts in 32-bit units: hand over the input in pieces.
    if (zs.avail_in == 0 && left > 0) {
      const std::size_t piece = std::min<std::size_t>(left, 1u << 30);
      zs.next_in = const_cast<Bytef*>(next);
      zs.avail_in = static_cast<uInt>(piece);
      next += piece;
      left -= piece;
    }
    zs.next_out = buffer;
    zs.avail_out = sizeof buffer;
    rc = deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) break;
    out.insert(out.end(), buffer, buffer + (sizeof buffer - zs.avail_out));
  } while (rc != Z_STREAM_END);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::unexpected(std::make_error_code(std::errc::io_error));
  return out;
}

}  // namespace

std::string pdf_points(std::uint32_t pixels) {
  std::string text = fmt::format("{:.2f}", static_cast<double>(pixels) * 0.75);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

void write_pdf_object(std::vector<std::uint8_t>& out, std::vector<std::size_t>& offsets, std::string_view dictionary,
                      std::span<const std::uint8_t> stream, bool has_stream) {
  offsets.push_back(out.size());
  append(out, fmt::format("{} 0 obj\n", offsets.size()));
  append(out, dictionary);
  append(out, "\n");
  if (has_stream) {
    append(out, "stream\n");
    out.insert(out.end(), stream.begin(), stream.end());
    append(out, "\nendstream\n");
  }
  append(out, "endobj\n");
}

namespace {

/// Where the first start-of-frame segment begins (its 0xFF byte).
std::optional<std::size_t> first_frame(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n < 6 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  std::size_t p = 2;
  while (p + 4 <= n) {
    if (b[p] != 0xFF) return std::nullopt;
    const std::uint8_t m = b[p + 1];
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) return p;
    p += 2 + (std::size_t{b[p + 2]} * 256 + b[p + 3]);
  }
  return std::nullopt;
}

// Whether an Adobe APP14 segment comes before the first frame: Adobe stores CMYK
// inverted (0 is full ink), as libjpeg reads such a file.
bool adobe_marker(std::span<const std::uint8_t> b) {
  const auto frame = first_frame(b);
  if (!frame) return false;
  for (std::size_t p = 2; p + 4 <= *frame;) {
    const std::size_t length = std::size_t{b[p + 2]} * 256 + b[p + 3];
    if (b[p + 1] == 0xEE && length >= 14 && p + 2 + length <= b.size() && std::memcmp(&b[p + 4], "Adobe", 5) == 0)
      return true;
    p += 2 + length;
  }
  return false;
}

// The JPEG without its ICC profile segments, or nothing when it has none (or its
// segments cannot be walked, and it goes as it is). Inside a PDF the image's colour
// space speaks for the picture and readers pass over a profile in the JPEG's own
// bytes: a profile of megabytes would only weigh the file down, uncompressed.
std::optional<std::vector<std::uint8_t>> jpeg_without_profile(std::span<const std::uint8_t> b) {
  static constexpr char kTag[] = "ICC_PROFILE";
  const std::size_t n = b.size();
  if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  std::vector<std::uint8_t> out(b.begin(), b.begin() + 2);
  bool dropped = false;
  std::size_t p = 2;
  while (p + 4 <= n) {
    if (b[p] != 0xFF) return std::nullopt;
    const std::uint8_t m = b[p + 1];
    if (m == 0xFF) {  // a fill byte before the marker
      ++p;
      continue;
    }
    if (m == 0xDA) break;  // the scan, and everything after it, goes as it is
    const std::size_t length = std::size_t{b[p + 2]} * 256 + b[p + 3];
    if (length < 2 || p + 2 + length > n) return std::nullopt;
    const bool profile = m == 0xE2 && length >= 2 + sizeof kTag && std::memcmp(&b[p + 4], kTag, sizeof kTag) == 0;
    if (profile) dropped = true;
    else
      out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(p),
                 b.begin() + static_cast<std::ptrdiff_t>(p + 2 + length));
    p += 2 + length;
  }
  if (!dropped || p + 4 > n) return std::nullopt;
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(p), b.end());
  return out;
}

}  // namespace

std::optional<unsigned> jpeg_components(std::span<const std::uint8_t> b) {
  const auto p = first_frame(b);
  if (!p || *p + 9 >= b.size()) return std::nullopt;
  return b[*p + 9];
}

bool jpeg_passes_into_pdf(std::span<const std::uint8_t> b, std::span<const std::uint8_t> icc) {
  const auto p = first_frame(b);
  if (!p) return false;
  const std::uint8_t marker = b[*p + 1];
  if (marker != 0xC0 && marker != 0xC1 && marker != 0xC2) return false;
  const auto components = jpeg_components(b);
  return components == 1u || components == 3u || (components == 4u && detail::profile_channels(icc) == 4);
}

std::expected<std::vector<std::uint8_t>, std::error_code> picture_pdf_bytes(const PdfPicture& picture) {
  std::vector<std::uint8_t> compressed;
  std::span<const std::uint8_t> data;
  std::string_view filter;
  std::string colour_space = "/DeviceRGB";
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // A profile that describes the picture's channels goes with it as its colour space;
  // one of another colour space would be a lie, so the device space stands.
  std::vector<std::uint8_t> profile;
  unsigned profile_n = 0;
  std::string decode;
  if (const auto* jpeg = std::get_if<PdfJpeg>(&picture)) {
    data = jpeg->bytes;
    if (auto lighter = jpeg_without_profile(jpeg->bytes)) {
      compressed = std::move(*lighter);
      data = compressed;
    }
    filter = "DCTDecode";
    const auto components = jpeg_components(jpeg->bytes);
    if (components == 1u) colour_space = "/DeviceGray";
    if (components == 4u) colour_space = "/DeviceCMYK";
    // The samples of Adobe's CMYK JPEGs are inverted; readers of the PDF take
    // them as they come out of the decoder, so the image says so.
    if (components == 4u && adobe_marker(jpeg->bytes)) decode = " /Decode [1 0 1 0 1 0 1 0]";
    if (!jpeg->icc.empty() && components && detail::profile_channels(jpeg->icc) == *components) {
      auto packed = deflate_bytes(jpeg->icc);
      if (!packed) return std::unexpected(packed.error());
      profile = std::move(*packed);
      profile_n = *components;
      colour_space = "[/ICCBased 6 0 R]";
    }
    width = jpeg->width;
    height = jpeg->height;
  } else {
    const auto& rgb = std::get<PdfRgb>(picture);
    auto packed = deflate_bytes(rgb.pixels);
    if (!packed) return std::unexpected(packed.error());
    compressed = std::move(*packed);
    data = compressed;
    filter = "FlateDecode";
    width = rgb.width;
    height = rgb.height;
  }
  const std::string w = pdf_points(width);
  const std::string h = pdf_points(height);
  const std::string content = fmt::format("q {} 0 0 {} 0 0 cm /Im0 Do Q", w, h);

  std::vector<std::uint8_t> out;
  out.reserve(data.size() + 1024);
  std::vector<std::size_t> offsets;
  append(out, "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
  write_pdf_object(out, offsets, "<< /Type /Catalog /Pages 2 0 R >>");
  write_pdf_object(out, offsets, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  write_pdf_object(out, offsets,
                   fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << /XObject << /Im0 4 0 "
                               "R >> >> /Contents 5 0 R >>",
                               w, h));
  write_pdf_object(out, offsets,
                   fmt::format("<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace {} "
                               "/BitsPerComponent 8{} /Filter /{} /Length {} >>",
                               width, height, colour_space, decode, filter, data.size()),
                   data, true);
  write_pdf_object(out, offsets, fmt::format("<< /Length {} >>", content.size()),
                   std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()), true);
  if (profile_n != 0)
    write_pdf_object(out, offsets,
                     fmt::format("<< /N {} /Alternate /{} /Filter /FlateDecode /Length {} >>", profile_n,
                                 profile_n == 1   ? "DeviceGray"
                                 : profile_n == 4 ? "DeviceCMYK"
                                                  : "DeviceRGB",
                                 profile.size()),
                     profile, true);
  const std::size_t xref = out.size();
  append(out, fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size() + 1));
  for (std::size_t offset : offsets) append(out, fmt::format("{:010} 00000 n \n", offset));
  append(out, fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", offsets.size() + 1, xref));
  return out;
}

}  // namespace pellucora_codec
