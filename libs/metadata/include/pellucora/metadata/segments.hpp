#pragma once
/// The metadata segments of JPEG, PNG and WebP files: parsed into a list that
/// can be edited and encoded again, with the picture data itself carried as
/// opaque bytes so that it comes out byte for byte as it went in.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellucora_metadata {

enum class PictureKind : std::uint8_t { Jpeg, Png, Webp };

/// A JPEG marker segment: its marker byte and contents (without the length).
/// Markers without contents (RSTn, TEM) are marked `standalone`.
struct JpegSegment {
  std::uint8_t marker = 0;
  std::string contents;
  bool standalone = false;
};

/// A PNG chunk or a RIFF chunk of a WebP file.
struct Chunk {
  std::array<char, 4> id{};
  std::string data;
  /// PNG only: the CRC as stored, kept for chunks that are not changed; empty
  /// means computed when written.
  std::string crc;
  std::string_view name() const { return std::string_view(id.data(), 4); }
};

/// A parsed picture file.
struct PictureContainer {
  PictureKind kind = PictureKind::Jpeg;
  std::vector<JpegSegment> segments;  ///< JPEG: from after SOI up to and including the first SOS
  std::vector<Chunk> chunks;          ///< PNG and WebP
  /// JPEG: everything after the first scan header (the scan data, later markers,
  /// images appended after the end, such as Multi-Picture previews); PNG: bytes after IEND.
  std::string tail;
};

/// Which kind the bytes are, from their first bytes; none for anything else.
std::optional<PictureKind> sniff_picture(std::span<const std::uint8_t> bytes);

/// Parses the bytes; the error text says what is broken. With `metadata_only`
/// the picture data is checked but not copied (a JPEG's scan, PNG and WebP
/// image chunks come out empty, and a JPEG lists only its APP1, APP13 and
/// comment segments): enough for reading metadata, not for writing.
std::expected<PictureContainer, std::string> parse_picture(std::span<const std::uint8_t> bytes,
                                                           bool metadata_only = false);

/// The file bytes of a container.
std::string encode_picture(const PictureContainer& picture);

/// The EXIF data (from its TIFF header) that the picture holds, if any: the first
/// "Exif\0\0" APP1 of a JPEG, the first eXIf chunk of a PNG, the first EXIF chunk
/// of a WebP (with or without the "Exif\0\0" prefix).
std::optional<std::string_view> picture_exif(const PictureContainer& picture);

/// Replaces every EXIF block by `exif` (none: removes them). A JPEG gets it at the
/// place of the first old one, else after the leading APP0 segments and never
/// after the frame header; a PNG right after IHDR; a WebP at the end, with the
/// extended header added, updated or dropped as the chunks need. Fails when the
/// data does not fit one JPEG segment.
std::expected<void, std::string> set_picture_exif(PictureContainer& picture, std::optional<std::string_view> exif);

/// True for a JPEG APP1 segment holding XMP (its namespace identifier first).
bool is_xmp_segment(const JpegSegment& segment);

/// True for a JPEG APP1 segment holding the continuation of an XMP packet
/// (extended XMP); it belongs to the XMP and goes with it.
bool is_extended_xmp_segment(const JpegSegment& segment);

/// Keeps a WebP's VP8X header true to the chunks present (EXIF, XMP, ICC, alpha,
/// animation), adding it when a simple file gains metadata and dropping it when
/// only the image chunk is left.
void update_webp_header(PictureContainer& picture);

/// After the segments of a JPEG changed, corrects its Multi-Picture index (the
/// sizes and offsets of the images it counts) for the shift of everything after
/// it. `before` is the container as parsed. No index, or one that cannot be
/// read, is left alone.
void fix_mpf_index(const PictureContainer& before, PictureContainer& after);

/// A JPEG segment in place in the file's bytes.
struct JpegSegmentView {
  std::uint8_t marker = 0;
  std::string_view contents;
  bool standalone = false;
};

/// What `rewrite_jpeg` changes.
struct JpegRewrite {
  /// The EXIF data (from its TIFF header) that replaces every EXIF segment,
  /// placed as `set_picture_exif` places it; none removes them.
  std::optional<std::string_view> exif;
  /// Whether a segment other than an EXIF one stays; none keeps them all.
  std::function<bool(const JpegSegmentView&)> keep;
  /// New contents for a segment that stays; none keeps it as it is. Asked in
  /// both passes, so it must answer alike each time.
  std::function<std::optional<std::string>(const JpegSegmentView&)> contents;
  /// The new bytes of each further picture that a Multi-Picture index counts
  /// (a preview); none copies them as they are.
  std::function<std::string(std::string_view)> picture;
  /// Leave out whatever follows the picture's end marker (a maker's or an
  /// editor's trailer), but for the further pictures a Multi-Picture index
  /// counts, which follow it in their order. A file whose index cannot be read,
  /// or counts pictures that overlap, keeps what follows as it is.
  bool drop_trailer = false;
};

/// Rewrites the JPEG held in `bytes` as it is walked, handing the new file to
/// `sink` piece by piece: nothing is held per segment, and the scan data and
/// whatever follows it are passed through as they are (apart from the pictures
/// `picture` changes). A Multi-Picture index is corrected for every change of
/// size and place. Parse errors are those of `parse_picture`; when `sink`
/// returns false the rewrite stops with an empty error text.
std::expected<void, std::string> rewrite_jpeg(std::span<const std::uint8_t> bytes, const JpegRewrite& how,
                                              const std::function<bool(std::string_view)>& sink);

/// Calls `visit` for each segment of the JPEG held in `bytes`, from after SOI
/// up to and including the first scan header, as `rewrite_jpeg` walks them:
/// in place, nothing copied. The error text says what is broken.
std::expected<void, std::string> walk_jpeg_segments(std::span<const std::uint8_t> bytes,
                                                    const std::function<void(const JpegSegmentView&)>& visit);

/// True for the segments a viewer needs to show a JPEG as it is meant: all but
/// the application segments and comments, and of those JFIF (APP0), the ICC
/// profile and the Multi-Picture index (APP2) and Adobe's colour transform (APP14).
bool jpeg_rendering_segment(const JpegSegmentView& segment);

/// A picture's width and height read from its header only (PNG, JPEG, WebP,
/// GIF, BMP, TIFF); nothing is decoded.
std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_header_size(std::span<const std::uint8_t> head);

}  // namespace pellucora_metadata
