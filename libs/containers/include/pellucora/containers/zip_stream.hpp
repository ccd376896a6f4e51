#pragma once
/// A ZIP package written straight to a file, entry by entry, each entry's bytes given in pieces: large
/// workbook parts never have to exist whole in memory. Headers are those of `write_zip_package` (no
/// extra field, the time 1980-01-01 00:00:00). A deflated entry is compressed in chunks of 1 MiB on up
/// to four threads; each chunk is primed with the 32 KiB before it, so the result is one ordinary deflate
/// stream that any reader inflates.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace pellucora_containers {

class ZipFileWriter {
 public:
  /// Creates (or truncates) the file. `level` is the deflate level, 1 to 9.
  static std::expected<ZipFileWriter, std::string> create(const std::filesystem::path& path, int level = 6);

  ZipFileWriter(ZipFileWriter&&) noexcept;
  ZipFileWriter& operator=(ZipFileWriter&&) noexcept;
  /// Closes the file; an archive not finished stays incomplete (the caller removes it).
  ~ZipFileWriter();

  /// Starts the next entry, deflated unless `stored`. An open entry is ended first.
  std::expected<void, std::string> begin(std::string_view name, bool stored = false);
  /// Appends to the open entry.
  std::expected<void, std::string> write(std::string_view data);
  /// Ends the open entry (and fixes its header's sizes and checksum).
  std::expected<void, std::string> end();
  /// Ends the open entry, writes the directory and closes the file.
  std::expected<void, std::string> finish();

 private:
  struct Impl;
  explicit ZipFileWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellucora_containers
