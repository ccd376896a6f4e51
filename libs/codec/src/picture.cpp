/*
 * Reads a picture from a file or from bytes, writes one to a file, and converts one file into
 * another format with at most one edit on the way. Loading picks a format entry by the leading
 * bytes, falling back to the extension. It then decodes the picture, rejects empty pictures and
 * turns the pixels upright by their EXIF orientation. Saving either builds a PDF page itself or
 * hands the picture to the entry's encoder, and writes the bytes through `OutFile`.
 * `convert_picture` tries three direct routes before the general load, edit and save: streaming
 * PNG into JPEG, embedding the JPEG bytes unchanged in a PDF, and lossy WebP with the chosen
 * quality. A stop request is checked between the stages, so a stopped run ends before the next
 * costly step or before the file is written.
 */
#include "pellucora/codec/picture.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "format_table.hpp"
#include "formats.hpp"
#include "pellucora/codec/pdf.hpp"
#include "pellucora/codec/picture_formats.hpp"
#include "pellucora/codec/pixels.hpp"
#include "pellucora/codec/resample.hpp"
#include "pellucora/platform/io.hpp"

namespace pellucora_codec {

using detail::ByteVec;
using detail::Bytes;
using detail::Decoded;

// Turns each error kind into the text shown to the user; I/O errors use the system's own message
// for their code.
std::string codec_error_message(const CodecError& error) {
  switch (error.kind) {
    case CodecError::Kind::Image: return "not an image this build can read (" + error.detail + ")";
    case CodecError::Kind::Io: return error.system.message();
    case CodecError::Kind::NoOutputFormat: return "cannot tell the output format";
  }
  // Reached only for a kind value outside the listed enumerators; it reuses the no-output-format
  // text.
  return "cannot tell the output format";
}

namespace {

// Only ASCII A–Z change; every other byte, including the bytes of UTF-8 letters, is copied as it
// is.
std::string lower_ascii(std::string_view word) {
  std::string out(word);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// The entry the file's first 16 bytes name, else the one its extension does.
const detail::FormatEntry* detect(Bytes bytes, std::string_view extension) {
  // Signature checks see at most 16 bytes, or the whole input when it is shorter. The extension is
  // used only when no signature matches, so a PNG named `.jpg` still decodes as PNG.
  const auto* entry = detail::sniff(bytes.first(std::min<std::size_t>(bytes.size(), 16)));
  return entry ? entry : detail::decoded_as(extension);
}

CodecResult<Decoded> decode(const detail::FormatEntry* entry, Bytes data) {
  // An entry that has no decoder fails here in the same way as an input whose format was not
  // found.
  if (entry && entry->decode) return entry->decode(data);
  return std::unexpected(CodecError::image("the image format could not be determined"));
}

// Entries without a frame counter always count as still pictures.
bool is_animated(const detail::FormatEntry* entry, Bytes b) { return entry && entry->animated && entry->animated(b); }

// The extension of the path's last component, as the path rules define it.
std::string path_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // "Photo.PNG" gives "png" and "a.tar.gz" gives "gz". A name with no dot, or whose only dot is
  // its first character such as ".bashrc", gives an empty extension.
  if (dot == std::string::npos || dot == 0 || name == "..") return {};
  return lower_ascii(std::string_view(name).substr(dot + 1));
}

// Reads `errno`, so it must be called right after the failing system call, before anything else
// can overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

CodecResult<ByteVec> read_whole_file(const std::filesystem::path& path) {
  auto data = pellucora_platform::read_file_bytes(path);
  if (!data) return std::unexpected(CodecError::io(data.error().code));
  return std::move(*data);
}

std::error_code write_all(int fd, Bytes bytes) {
  return pellucora_platform::write_all(fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// Creates (or truncates) the output file; the descriptor closes with the object.
struct OutFile {
  pellucora_platform::UniqueFd fd;
  std::error_code open(const std::filesystem::path& path) {
    // The 0666 mode is narrowed by the process umask. `O_CLOEXEC` keeps the descriptor out of
    // child processes.
    fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    return fd ? std::error_code{} : last_error();
  }
  std::error_code finish(Bytes bytes) {
    if (auto ec = write_all(fd.get(), bytes)) return ec;
    // The descriptor is released before closing so that `UniqueFd` does not close it a second
    // time, and a failing close is reported. If the write fails, the descriptor stays owned and
    // closes with the object.
    return ::close(fd.release()) != 0 ? last_error() : std::error_code{};
  }
};

// Errors of creating or writing the file: JPEG and PDF report them as file
// errors, the other encoders as codec errors that carry the system's text.
CodecError file_error(PictureFormat format, std::error_code ec) {
  if (format == PictureFormat::Jpeg || format == PictureFormat::Pdf) return CodecError::io(ec);
  return CodecError::image(ec.message());
}

}  // namespace

CodecResult<LoadedPicture> load_picture_bytes(std::span<const std::uint8_t> bytes, std::string_view extension) {
  const auto* entry = detect(bytes, extension);
  auto decoded = decode(entry, bytes);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // The decoded picture is dropped when a stop arrived during decoding, before any rotation work
  // is done.
  if (pellucora_platform::stop_requested()) return std::unexpected(detail::stopped_error());
  if (decoded->picture.width == 0 || decoded->picture.height == 0)
    return std::unexpected(CodecError::image("the picture has no pixels"));
  LoadedPicture out;
  unsigned exif = decoded->exif_orientation;
  // Values outside 1–8, such as 0 or 9, count as 1, which leaves the pixels as they are.
  if (exif < 1 || exif > 8) exif = 1;
  out.orientation = orientation_from_exif(exif);
  // The pixels themselves are turned, so for EXIF 6 a 400×300 picture comes out as 300×400.
  // `orientation` still records what was applied.
  out.picture = apply_orientation(std::move(decoded->picture), out.orientation);
  // When no entry was found, or the entry has no code of its own, the format is `None`.
  out.format = entry ? entry->row.code : PictureFormat::None;
  out.animated = is_animated(entry, bytes);
  out.icc = std::move(decoded->icc);
  return out;
}

bool picture_file_animated(const std::filesystem::path& path) {
  // Mapped, not read: the frames are counted from chunk and block headers, and
  // a large still picture is never read whole just to be asked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  // Only a non-empty regular file is mapped, because a zero-length mapping fails and pipes or
  // devices cannot be mapped by size.
  const bool plain = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
  void* map =
      plain ? ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  ::close(fd);
  if (map == MAP_FAILED) return false;
  const Bytes bytes(static_cast<const std::uint8_t*>(map), static_cast<std::size_t>(info.st_size));
  // Only the signature is used here, with no extension fallback. A file the table cannot sniff, or
  // cannot open or map, counts as still.
  const bool animated = is_animated(detail::sniff(bytes.first(std::min<std::size_t>(bytes.size(), 16))), bytes);
  ::munmap(map, bytes.size());
  return animated;
}

// The whole file is read into memory. Its extension decides the format only when no signature
// matches.
CodecResult<LoadedPicture> load_picture(const std::filesystem::path& path) {
  auto data = read_whole_file(path);
  if (!data) return std::unexpected(std::move(data.error()));
  return load_picture_bytes(*data, path_extension(path));
}

Picture flatten_on_white(const Picture& picture) {
  // `Rgb8` is returned as a copy. A layout without alpha is only converted, and any layout with
  // alpha, including 16-bit ones, is first brought to `Rgba8`.
  if (picture.layout == PixelLayout::Rgb8) return picture;
  if (!has_alpha(picture.layout)) return convert_layout(picture, PixelLayout::Rgb8);
  const Picture rgba = convert_layout(picture, PixelLayout::Rgba8);
  Picture out = Picture::make(picture.width, picture.height, PixelLayout::Rgb8);
  const std::size_t count = std::size_t{picture.width} * picture.height;
  const std::uint8_t* s = rgba.data.data();
  std::uint8_t* d = out.data.data();
  for (std::size_t i = 0; i < count; ++i, s += 4, d += 3) {
    const unsigned a = s[3];
    // Blends over white in integers with rounding: a sample of 0 at alpha 128 gives (0 + 255·127 +
    // 127) / 255 = 127, and at alpha 0 any sample gives 255.
    for (int k = 0; k < 3; ++k) d[k] = static_cast<std::uint8_t>((s[k] * a + 255 * (255 - a) + 127) / 255);
  }
  return out;
}

CodecResult<void> save_picture(Picture picture, const std::filesystem::path& path, PictureFormat format,
                               std::uint8_t quality, std::span<const std::uint8_t> icc, const EncodeWatch& watch) {
  // The PDF route builds the whole document in memory before the output file is created.
  if (format == PictureFormat::Pdf) {
    if (pellucora_platform::stop_requested()) return std::unexpected(detail::stopped_error());
    // The page's colours are device RGB, which viewers show as sRGB.
    convert_to_srgb(picture, icc);
    Picture rgb = picture.layout == PixelLayout::Rgb8 ? std::move(picture) : flatten_on_white(picture);
    auto bytes = picture_pdf_bytes(PdfRgb{rgb.width, rgb.height, rgb.data});
    if (!bytes) return std::unexpected(CodecError::io(bytes.error()));
    OutFile file;
    if (auto ec = file.open(path)) return std::unexpected(CodecError::io(ec));
    if (auto ec = file.finish(*bytes)) return std::unexpected(CodecError::io(ec));
    return {};
  }
  const auto* entry = detail::entry_of(format);
  if (!entry || !entry->encode) return std::unexpected(CodecError::image("no encoder for this format"));
  if (pellucora_platform::stop_requested()) return std::unexpected(detail::stopped_error());
  OutFile file;
  // The file is opened before encoding, so an unwritable path fails before any encoding work is
  // done.
  if (auto ec = file.open(path)) return std::unexpected(file_error(format, ec));
  // The watch is passed by address and must outlive the encode call.
  auto encoded = entry->encode(std::move(picture), detail::Encoding{quality, icc, &watch});
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  // An encoder that cannot be stopped part-way still writes nothing once the run is.
  if (pellucora_platform::stop_requested()) return std::unexpected(detail::stopped_error());
  if (auto ec = file.finish(*encoded)) return std::unexpected(file_error(format, ec));
  return {};
}

CodecResult<void> convert_picture(const std::filesystem::path& input, const std::filesystem::path& output,
                                  const PictureOptions& options, const EncodeWatch& watch) {
  if (options.target == PictureFormat::Jpeg && options.op == PictureOp::Keep) {
    // Quality is clamped to 1–100. When the streamer gives back nothing, the input is not taken by
    // it and the general path below runs.
    if (auto streamed = detail::stream_png_to_jpeg(input, output, std::clamp<int>(options.quality, 1, 100)))
      return std::move(*streamed);
  }
  auto loaded = load_picture(input);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // With no target given, the source's own format is kept. A source whose entry has no code, such
  // as a read-only format, then ends in a no-output-format error.
  const PictureFormat target = options.target != PictureFormat::None ? options.target : loaded->format;
  if (target == PictureFormat::None) return std::unexpected(CodecError::no_output_format());

  Picture& p = loaded->picture;
  switch (options.op) {
    case PictureOp::Keep: break;
    // Each side is halved and floored but never drops below 1: a 5×3 picture becomes 2×1, and 1×1
    // stays 1×1.
    case PictureOp::Half: p = resize_lanczos3(p, std::max<std::uint32_t>(p.width / 2, 1), std::max<std::uint32_t>(p.height / 2, 1)); break;
    case PictureOp::RotateCw: p = rotate_cw(p); break;
    case PictureOp::RotateCcw: p = rotate_ccw(p); break;
    case PictureOp::Mirror: p = mirror_left_right(p); break;
    // Alpha is kept, with a grey-plus-alpha layout.
    case PictureOp::Grayscale: p = convert_layout(p, has_alpha(p.layout) ? PixelLayout::GreyAlpha8 : PixelLayout::Grey8); break;
    case PictureOp::SquareCrop: {
      const std::uint32_t s = std::min(p.width, p.height);
      // Takes the centred square, so 640×480 becomes 480×480 starting at x = 80, y = 0.
      p = crop(p, (p.width - s) / 2, (p.height - s) / 2, s, s);
      break;
    }
  }
  if (pellucora_platform::stop_requested()) return std::unexpected(detail::stopped_error());

  // The stored JPEG is embedded only when nothing changed the pixels. That means no edit and no
  // EXIF rotation, so the decoded size matches the stored image. The file is read a second time
  // because loading keeps only the decoded pixels.
  if (target == PictureFormat::Pdf && options.op == PictureOp::Keep && loaded->format == PictureFormat::Jpeg &&
      loaded->orientation == Orientation::None) {
    auto bytes = read_whole_file(input);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // When the JPEG cannot pass into the PDF unchanged, control falls through to the general save,
    // which decodes and re-embeds it as RGB.
    if (jpeg_passes_into_pdf(*bytes, loaded->icc)) {
      auto pdf = picture_pdf_bytes(PdfJpeg{*bytes, p.width, p.height, loaded->icc});
      if (!pdf) return std::unexpected(CodecError::io(pdf.error()));
      OutFile file;
      if (auto ec = file.open(output)) return std::unexpected(CodecError::io(ec));
      if (auto ec = file.finish(*pdf)) return std::unexpected(CodecError::io(ec));
      return {};
    }
  }
  // Handled here because the table's WebP encoder passes no quality. The profile is chosen before
  // `p` is moved into the encoder.
  if (target == PictureFormat::Webp && options.lossy) {
    const Bytes icc = detail::carried_profile(p, loaded->icc);
    auto bytes = detail::encode_webp(std::move(p), options.quality, icc, &watch);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    OutFile file;
    if (auto ec = file.open(output)) return std::unexpected(file_error(target, ec));
    if (auto ec = file.finish(*bytes)) return std::unexpected(file_error(target, ec));
    return {};
  }
  return save_picture(std::move(p), output, target, options.quality, loaded->icc, watch);
}

}  // namespace pellucora_codec
