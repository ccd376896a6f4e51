#pragma once
// What a metadata reader needs of a JPEG, PNG or WebP file, found by walking
// its segments or chunks with positioned reads: the picture data is never
// read, and only the metadata blocks worth keeping are copied.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellucora/metadata/exif.hpp"
#include "pellucora/metadata/segments.hpp"

namespace pellucora_metadata {

/// Bytes read at positions, from an open file or from memory. Reads go
/// through one small window, so walking many short segments costs few calls.
class ByteReader {
 public:
  /// What one read from the file fetches unless asked for less.
  static constexpr std::size_t kWindow = 64 << 10;

  /// Reads from memory that outlives the reader.
  explicit ByteReader(std::span<const std::uint8_t> bytes);
  /// Reads from an open file descriptor of `size` bytes (not closed here).
  ByteReader(int fd, std::uint64_t size);

  std::uint64_t size() const { return size_; }
  /// The `n` bytes at `at`, valid until the next call; null when they are
  /// not all in the data or cannot be read. A read from the file fetches at
  /// least `ahead` bytes, so that the segments that follow come with it.
  const std::uint8_t* at(std::uint64_t at, std::size_t n, std::size_t ahead = kWindow);
  /// The `n` bytes at `at` as a copy; none when they cannot be read.
  std::optional<std::string> copy(std::uint64_t at, std::size_t n);

 private:
  std::span<const std::uint8_t> memory_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::unique_ptr<std::uint8_t[]> window_;
  std::size_t capacity_ = 0;
  std::size_t filled_ = 0;
  std::uint64_t window_at_ = 0;
};

/// `parse_exif` over TIFF data read at positions: only the IFDs and the values
/// they point to are read, so a whole TIFF file needs no more than its header.
std::expected<ExifData, std::string> parse_exif(ByteReader& data, bool strict);

/// The kinds of block a listing counts past its first ones; the writer counts
/// the blocks of a file in the same order and by the same kinds.
inline constexpr std::string_view kXmpBlocks = "XMP blocks";
inline constexpr std::string_view kIptcBlocks = "IPTC blocks";
inline constexpr std::string_view kCommentBlocks = "comment blocks";
inline constexpr std::string_view kTextChunks = "text chunks";

/// The metadata of a JPEG, PNG or WebP as the inspection lists it.
struct PictureScan {
  PictureKind kind = PictureKind::Jpeg;
  /// The first EXIF block's data, from its TIFF header.
  std::optional<std::string> exif;
  /// Whole blocks by name and size, in file order: XMP, IPTC, comments, PNG
  /// text chunks; the first `kListedBlocks` of them.
  std::vector<std::pair<std::string, std::uint64_t>> blocks;
  /// The blocks past those, counted by what they are ("comment blocks").
  std::vector<std::pair<std::string, std::uint64_t>> more;

  /// More blocks than any listing shows: a file of nothing but empty comments
  /// holds millions.
  static constexpr std::size_t kListedBlocks = 10000;
  /// Lists a block, or counts it as one more of `kind` past the first ones.
  void add_block(std::string_view kind, std::string name, std::uint64_t size);
};

/// Walks the file's segments or chunks, checking every length as the full
/// parser does; the error text says what is broken. None when the first bytes
/// are not those of a JPEG, PNG or WebP file.
std::optional<std::expected<PictureScan, std::string>> scan_picture(ByteReader& in);

/// The picture's stored width and height from its header, read as
/// `picture_header_size` reads the file's first bytes, without reading more
/// than the header needs.
std::optional<std::pair<std::uint32_t, std::uint32_t>> scan_header_size(ByteReader& in);

}  // namespace pellucora_metadata
