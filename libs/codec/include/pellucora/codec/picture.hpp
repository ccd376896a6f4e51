#pragma once
/// Picture files: the format codes, loading a file into upright pixels,
/// saving pixels in a chosen format, and converting one file into another.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pellucora_codec {

/// How the samples of a decoded picture are laid out. Alpha is straight.
/// 16-bit and float samples are stored in the machine's byte order.
enum class PixelLayout : std::uint8_t {
  Grey8,
  GreyAlpha8,
  Rgb8,
  Rgba8,
  Grey16,
  GreyAlpha16,
  Rgb16,
  Rgba16,
  Rgb32F,
  Rgba32F,
};

/// Channels per pixel (1 to 4).
unsigned channel_count(PixelLayout layout);
/// Bytes per sample: 1, 2 or 4.
unsigned sample_bytes(PixelLayout layout);
/// Bytes per pixel.
inline unsigned pixel_bytes(PixelLayout layout) { return channel_count(layout) * sample_bytes(layout); }
/// True for the layouts with an alpha channel.
bool has_alpha(PixelLayout layout);
/// True for the grey layouts.
bool is_grey(PixelLayout layout);

/// The most memory one decoded picture may take (512 MiB).
inline constexpr std::uint64_t kDecodeMemoryLimit = 512ull * 1024 * 1024;

/// A decoded picture: its pixels row by row from the top, rows without gaps.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgba8;
  std::vector<std::uint8_t> data;

  /// A zero-filled picture. Callers decoding outside input check the size
  /// against the limit first (`make_picture_checked`).
  static Picture make(std::uint32_t width, std::uint32_t height, PixelLayout layout);
  std::size_t stride() const { return std::size_t{width} * pixel_bytes(layout); }
  std::uint8_t* row(std::uint32_t y) { return data.data() + y * stride(); }
  const std::uint8_t* row(std::uint32_t y) const { return data.data() + y * stride(); }
};

/// The one-byte picture format code. 255 (None) means no format. What each
/// format is and does is its row in `picture_formats.hpp`, never its place here.
enum class PictureFormat : std::uint8_t {
  Png = 0,
  Jpeg = 1,
  Webp = 2,
  Bmp = 3,
  Tiff = 4,
  Gif = 5,
  Ico = 6,
  Pdf = 7,
  Avif = 8,
  None = 255,
};

/// The transform a conversion applies to the decoded picture.
enum class PictureOp : std::uint8_t {
  Keep = 0,
  Half = 1,
  RotateCw = 2,
  RotateCcw = 3,
  Mirror = 4,
  Grayscale = 5,
  SquareCrop = 6,
};

/// What `convert_picture` does: the transform, the target (None: the source's
/// format) and the JPEG quality (0 counts as 1, above 100 as 100).
struct PictureOptions {
  PictureOp op = PictureOp::Keep;
  PictureFormat target = PictureFormat::None;
  std::uint8_t quality = 90;
  /// WebP only: lossy at `quality` with the alpha kept, as FFmpeg's libwebp encoder writes a
  /// photo for the web; otherwise WebP is written lossless.
  bool lossy = false;
};

/// The transform that turned the stored pixels upright.
enum class Orientation : std::uint8_t {
  None = 0,
  RotateCw = 1,
  Rotate180 = 2,
  RotateCcw = 3,
  MirrorLeftRight = 4,
  MirrorTopBottom = 5,
  RotateCwMirror = 6,
  RotateCcwMirror = 7,
};

/// A picture as loaded: upright pixels, the file's real format, and the
/// orientation that was applied to make it upright.
struct LoadedPicture {
  Picture picture;
  PictureFormat format = PictureFormat::None;
  Orientation orientation = Orientation::None;
  /// The file holds more than one frame (an animated GIF, PNG or WebP), of
  /// which only the first was read.
  bool animated = false;
  /// The file's ICC colour profile (JPEG APP2, PNG iCCP, WebP ICCP, TIFF tag
  /// 34675, AVIF colr), empty when it has none.
  std::vector<std::uint8_t> icc;
};

/// The codec's error. Image: a decoder, encoder or limit refused the picture
/// (`detail` holds the description); Io: the file system failed (`system`);
/// NoOutputFormat: no target format could be told.
struct CodecError {
  enum class Kind : std::uint8_t { Image, Io, NoOutputFormat };
  Kind kind = Kind::Image;
  std::string detail;
  std::error_code system;

  static CodecError image(std::string detail) { return {Kind::Image, std::move(detail), {}}; }
  static CodecError io(std::error_code ec) { return {Kind::Io, {}, ec}; }
  static CodecError no_output_format() { return {Kind::NoOutputFormat, {}, {}}; }
};

template <typename T>
using CodecResult = std::expected<T, CodecError>;

/// "not an image this build can read (...)", the system error's text, or
/// "cannot tell the output format".
std::string codec_error_message(const CodecError& error);

/// A zero-filled picture, or the limit error when it would need more than
/// `kDecodeMemoryLimit` bytes (checked before anything is allocated).
CodecResult<Picture> make_picture_checked(std::uint32_t width, std::uint32_t height, PixelLayout layout);

/// The code of the format an extension word names (without its dot, case
/// ignored) by its row (`picture_formats.hpp`): png, jpg/jpeg, webp, bmp,
/// tif/tiff, gif, ico, pdf; None for anything else.
PictureFormat picture_format_from_extension(std::string_view word);

/// Reads a picture file: format from its first 16 bytes (else its extension),
/// first frame or page only, EXIF orientation applied. No metadata is kept.
CodecResult<LoadedPicture> load_picture(const std::filesystem::path& path);

/// The same, from bytes already in memory; `extension` (lower-case, no dot)
/// is the fallback when no signature matches.
CodecResult<LoadedPicture> load_picture_bytes(std::span<const std::uint8_t> bytes, std::string_view extension);

/// True when the file is a PNG, GIF or WebP of more than one frame (read by
/// its content); false for every other file and for one that cannot be read.
bool picture_file_animated(const std::filesystem::path& path);

/// What a long encode tells its caller: `progress` hears the share written
/// (0 to 1, rising) and `stop` is asked as often; an encode stopped so fails.
/// Only the WebP encoder reports: lossless WebP of a large photo takes many
/// seconds.
struct EncodeWatch {
  std::function<void(float)> progress;
  std::function<bool()> stop;
};

/// Writes the picture in `format`, one whose row says the codec writes it. JPEG, BMP and PDF are flattened
/// on white; ICO is fitted into 256 x 256. No metadata is written but the colour profile `icc` of the
/// source: PNG, JPEG, WebP, TIFF and AVIF carry an RGB profile of colour pixels; BMP, GIF, ICO and PDF,
/// which hold none, get the pixels turned into sRGB.
CodecResult<void> save_picture(Picture picture, const std::filesystem::path& path, PictureFormat format,
                               std::uint8_t quality, std::span<const std::uint8_t> icc = {},
                               const EncodeWatch& watch = {});

/// Turns colour pixels that the RGB profile `icc` describes into sRGB (Little CMS), in place, for
/// pictures composed with others and targets without a profile. Nothing for no profile, a profile of
/// another colour space, grey pixels, or when the profile cannot be read.
void convert_to_srgb(Picture& picture, std::span<const std::uint8_t> icc);

/// Why AVIF pictures cannot be read or written here (libavif, loaded on first
/// use, is not installed), or nothing when they can.
std::optional<std::string> avif_library_missing();

/// True when a picture's error message says libavif refused an AVIF that other
/// readers take: a structure it does not accept (two `ipma` boxes: "BMFF parsing
/// failed"), a colour matrix it cannot turn into RGB ("Reformat failed"), or a
/// box that claims more than the file holds ("the file is cut short": a last box
/// a byte too long, text after the last box), which only a failed second reading
/// shows to be a file really cut. Not for other damage or a picture past the
/// decoding limit.
bool avif_refused_by_libavif(std::string_view message);

/// The picture as RGB at 8 bits, transparent parts blended onto white.
Picture flatten_on_white(const Picture& picture);

/// Loads `input`, applies `options.op`, saves to `output` exactly (its extension
/// plays no part). A JPEG going unchanged to PDF keeps its own bytes.
CodecResult<void> convert_picture(const std::filesystem::path& input, const std::filesystem::path& output,
                                  const PictureOptions& options, const EncodeWatch& watch = {});

}  // namespace pellucora_codec
