#pragma once
/// One-page PDFs that show one picture, written byte by byte.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace pellucora_codec {

/// A JPEG file's complete bytes, copied into the PDF unchanged, and its colour profile,
/// which viewers read only from the PDF's colour space, never from the JPEG's own segments.
struct PdfJpeg {
  std::span<const std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> icc = {};
};

/// RGB pixels at 8 bits, rows from the top without gaps.
struct PdfRgb {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> pixels;
};

using PdfPicture = std::variant<PdfJpeg, PdfRgb>;

/// The bytes of a one-page PDF, the page the picture's size at 96 pixels per inch.
std::expected<std::vector<std::uint8_t>, std::error_code> picture_pdf_bytes(const PdfPicture& picture);

/// The component count of a JPEG's first start-of-frame segment.
std::optional<unsigned> jpeg_components(std::span<const std::uint8_t> bytes);

/// Whether a JPEG file may go into a PDF as it is: its first frame is baseline,
/// extended or progressive Huffman (SOF0 to SOF2) with one or three components,
/// or four (CMYK) with `icc` a CMYK profile, which the page's colours need: a
/// CMYK JPEG without one is turned into RGB pixels. Readers of PDFs need not
/// decode the other kinds (arithmetic coding, lossless, hierarchical);
/// Ghostscript shows an arithmetic-coded one as a blank page.
bool jpeg_passes_into_pdf(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> icc = {});

/// A length in pixels as points (x 0.75), without trailing zeros: 50 -> "37.5".
std::string pdf_points(std::uint32_t pixels);

/// Appends one numbered object and records its offset in `offsets`.
void write_pdf_object(std::vector<std::uint8_t>& out, std::vector<std::size_t>& offsets, std::string_view dictionary,
                      std::span<const std::uint8_t> stream = {}, bool has_stream = false);

}  // namespace pellucora_codec
