#pragma once
/// EXIF data (a TIFF structure of IFDs) read into fields, shown as people read
/// them, and laid out again. Every offset is checked against the data, every
/// IFD is visited once, so hostile data can neither read outside the buffer nor
/// send the reader round in circles.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellucora_metadata {

/// Which IFD a tag number belongs to: the main image (TIFF), Exif, GPS or Interoperability.
enum class ExifContext : std::uint8_t { Tiff, Exif, Gps, Interop };

/// The TIFF value types this reader decodes; other type codes are kept as read but not shown.
enum class ExifType : std::uint16_t {
  Byte = 1,
  Ascii = 2,
  Short = 3,
  Long = 4,
  Rational = 5,
  SByte = 6,
  Undefined = 7,
  SShort = 8,
  SLong = 9,
  SRational = 10,
  Float = 11,
  Double = 12,
};

/// Bytes of one element of a type; 0 for a type code this reader does not know.
std::uint32_t exif_type_size(std::uint16_t type);

/// Bytes of EXIF data at their position from its TIFF header.
struct ExifPiece {
  std::uint32_t at = 0;
  std::string bytes;
  friend bool operator==(const ExifPiece&, const ExifPiece&) = default;
};

/// One field exactly as stored: its value bytes are those of the data it came
/// from, in that data's byte order, so writing it again changes nothing.
struct ExifField {
  std::uint16_t tag = 0;
  ExifContext context = ExifContext::Tiff;
  std::uint32_t image = 0;  ///< 0 for the main image, 1 for the thumbnail, ...
  std::uint16_t type = 0;   ///< TIFF type code
  std::uint32_t count = 0;
  std::string bytes;  ///< count elements of the type
  bool little_endian = false;
  /// Where a value too long for its entry lay in the data it was read from.
  std::uint32_t offset = 0;
  /// A maker note: what its own IFDs point to outside its declared bytes, and
  /// every byte of the data that neither the file's own IFDs nor their values
  /// take (a preview it points to in a way not read here), less those values.
  /// A table of the file's IFDs that the note points into stays with the
  /// note, as read. A thumbnail's
  /// pointer (JPEGInterchangeFormat, StripOffsets): the bytes it points to.
  /// Makers count those offsets from the TIFF header (or from a header of their
  /// own inside the note), so the writer puts the note, and these pieces, back
  /// at the same places.
  std::vector<ExifPiece> pointed;
  /// A maker note: ranges of its own bytes (from its start, end excluded) that
  /// the file's IFDs or their values take as well; written as zeros.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> foreign;
  /// A maker note that points past the data it was read from (into the rest
  /// of the file): no rewrite of the data can keep what it points to.
  bool points_outside = false;

  bool known_type() const { return exif_type_size(type) != 0; }
  friend bool operator==(const ExifField&, const ExifField&) = default;
};

struct ExifData {
  bool little_endian = false;
  std::vector<ExifField> fields;  ///< in reading order: IFD0, Exif, Interop, GPS, then later images
};

/// Parses EXIF data starting at its TIFF header ("II*\0" or "MM\0*"). In the
/// lenient mode a broken field or IFD is skipped and what could be read is
/// returned; in the strict mode any damage is an error. A bad header is an
/// error in both.
std::expected<ExifData, std::string> parse_exif(std::span<const std::uint8_t> data, bool strict);

/// Lays the fields of the main image out as a TIFF structure in the given byte
/// order: the TIFF, Exif, GPS and Interoperability IFDs, each sorted by tag,
/// with the pointers between them computed here (pointer fields given in the
/// list are ignored). A maker note read from data of the same byte order keeps
/// its offset, with the pieces it points to; everything else is laid out around it.
/// Fields of image 1 make the thumbnail's IFD after the main one, with the
/// JPEG or the strips of pixels `parse_exif` read with them placed anew (a
/// pointer whose data was not read is left out with its size); other images
/// are left out.
/// Fails with "At least one IFD must exist" for no field and "Offset too large"
/// when the data would pass 4 GiB.
std::expected<std::string, std::string> write_exif(std::span<const ExifField> fields, bool little_endian);

/// The tag's standard name ("Model", "GPSLatitude"), or "Tag(Exif, 1234)".
std::string exif_tag_name(ExifContext context, std::uint16_t tag);

/// The value as people read it, with its unit; `all` is the EXIF data the field
/// came from, where units that depend on another field (a resolution's unit, a
/// latitude's hemisphere) are looked up.
std::string exif_display(const ExifField& field, std::span<const ExifField> all);

/// The field's ASCII value as stored, without the final zero; none for other types.
std::optional<std::string> exif_ascii(const ExifField& field);

/// The unsigned integer at `index` of a BYTE, SHORT or LONG value.
std::optional<std::uint32_t> exif_uint(const ExifField& field, std::size_t index);

/// A field holding one ASCII string (the text and a final zero byte).
ExifField exif_ascii_field(const ExifField& like, std::string_view text);

}  // namespace pellucora_metadata
