#pragma once
// The one consistency check of a ZIP archive's directory, shared by the package reader and archive
// extraction, and the view through which libzip then reads exactly the directory that was checked.
#include <zip.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace pellucora_containers::detail {

/// Reads `size` bytes at `offset` into `out`; false when they are not all there.
using ReadAt = std::function<bool(std::uint64_t offset, void* out, std::size_t size)>;

struct ZipDirectoryLimits {
  std::uint64_t max_entries = 0;
  std::uint64_t max_directory_bytes = 0;
  /// Bytes before the archive (a self-extractor's stub), which shift every offset the directory holds.
  bool allow_prefix = false;
};

enum class ZipFault {
  NotZip,             ///< no end-of-directory record that leads to a directory
  SplitPart,          ///< the end record of one part of an archive split over several files
  TooManyEntries,     ///< more entries than the limit
  DirectoryTooLarge,  ///< a directory larger than the limit
  Overlap,            ///< entries share bytes with each other or with the directory
  NoLocalHeader,      ///< an entry has no local header where the directory says
  Damaged,            ///< the directory cannot be read to its end
};

/// The directory found and checked.
struct ZipDirectory {
  std::uint64_t start = 0;      ///< where the archive starts in the file (after a prefix)
  std::uint64_t cd_offset = 0;  ///< from `start`
  std::uint64_t cd_size = 0;
  std::uint64_t entries = 0;
};

/// Finds the archive's directory and checks it: every entry starts with a local header inside the
/// file, and no two entries (nor an entry and the directory) share bytes, so a package whose parts
/// all point at one compressed block is refused instead of inflated again for each part. Local
/// headers may differ from the directory otherwise (other times, padding, data descriptors).
std::expected<ZipDirectory, ZipFault> check_zip_directory(const ReadAt& read, std::uint64_t size,
                                                          const ZipDirectoryLimits& limits);

/// A libzip source that shows the archive as the check found it: the bytes from its start to the end
/// of the checked directory, then an end record of our own. libzip picks its directory among every
/// end record it finds near the end of the file, so an archive with a decoy record (in its comment,
/// say) could otherwise show it another directory than the one checked. Null on failure, with
/// `error` set. `read` must stay usable while the source lives.
zip_source_t* checked_zip_source(ReadAt read, const ZipDirectory& dir, zip_error_t* error);

/// The text of a fault, for a package ("the ZIP archive ...").
std::string package_fault_message(ZipFault fault, const ZipDirectoryLimits& limits);

}  // namespace pellucora_containers::detail
