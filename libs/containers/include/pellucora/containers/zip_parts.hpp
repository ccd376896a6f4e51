#pragma once
/// The parts of a ZIP package held in memory (DOCX, ODT, XLSX, ODS, EPUB): reading parts by name with a
/// size cap, and writing a package whose bytes depend only on its parts.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellucora_containers {

/// The most any one part may hold uncompressed unless the caller says otherwise: 256 MiB.
inline constexpr std::uint64_t kDefaultPartLimit = 256ull << 20;

/// One part of an open package read piece by piece (see `ZipParts::stream_text`).
class ZipPartStream {
 public:
  ZipPartStream(ZipPartStream&&) noexcept;
  ZipPartStream& operator=(ZipPartStream&&) noexcept;
  ~ZipPartStream();
  /// The next piece of the part's text, valid until the next call; empty at the end. A piece never
  /// splits a UTF-8 sequence. Fails as `ZipParts::read_text` does: damaged data, more than the limit,
  /// bytes that are not UTF-8. A stream of bytes (`ZipParts::stream`) gives them unchecked, as `read` does.
  std::expected<std::string_view, std::string> next();

 private:
  friend class ZipParts;
  struct Impl;
  explicit ZipPartStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class ZipParts {
 public:
  /// Opens the archive held in `bytes`, which must outlive this value. Failure: a message such as
  /// "not a ZIP archive" or "the ZIP archive is damaged: ..." (entries that share bytes among them).
  static std::expected<ZipParts, std::string> open(std::string_view bytes);

  /// Opens the archive held in `bytes` (which must outlive this value) for a quick look at a few of its
  /// parts: only the directory is read up front, so a damaged entry shows only when it is read.
  static std::expected<ZipParts, std::string> open_for_scan(std::string_view bytes);
  /// The same for the archive in the file at `path`, read from the file as parts are asked for, so the
  /// package is never held whole.
  static std::expected<ZipParts, std::string> open_file_for_scan(const std::filesystem::path& path);

  ZipParts(ZipParts&&) noexcept;
  ZipParts& operator=(ZipParts&&) noexcept;
  ~ZipParts();

  /// True when a part has this name. Part names compare as packages define them, ignoring ASCII case;
  /// a part with exactly this name comes first. The same holds wherever a method takes a part's name.
  bool contains(std::string_view name) const;
  /// The names of all parts, in directory order.
  std::vector<std::string> names() const;

  /// The bytes of the part `name`. Fails with a clear message when there is no such part,
  /// when it is encrypted or damaged, or when it holds more than `limit` bytes uncompressed: both the size
  /// the directory claims and the bytes actually inflated are checked, so a lying directory cannot get
  /// past the cap.
  std::expected<std::string, std::string> read(std::string_view name, std::uint64_t limit = kDefaultPartLimit) const;
  /// The same, and the bytes must be UTF-8 ("... is not UTF-8 text" otherwise).
  std::expected<std::string, std::string> read_text(std::string_view name,
                                                    std::uint64_t limit = kDefaultPartLimit) const;
  /// The same text in pieces, for parts too large to hold whole. The stream must not outlive this value.
  std::expected<ZipPartStream, std::string> stream_text(std::string_view name,
                                                        std::uint64_t limit = kDefaultPartLimit) const;
  /// The part's bytes in pieces, as `read` gives them whole.
  std::expected<ZipPartStream, std::string> stream(std::string_view name,
                                                   std::uint64_t limit = kDefaultPartLimit) const;

  /// The start of a part, for a scan that judges whatever it gets.
  struct Head {
    std::string bytes;    ///< at most the cap
    bool failed = false;  ///< damaged data stopped the read before the end or the cap
  };
  /// Up to `cap` bytes from the start of the part named exactly `name`. The cap counts the bytes actually
  /// inflated, whatever the directory claims, and a longer part is no error: its head holds `cap` bytes.
  /// None when there is no such part or it cannot be opened (encrypted, an unknown method).
  std::optional<Head> read_head(std::string_view name, std::uint64_t cap) const;

 private:
  struct Impl;
  explicit ZipParts(std::unique_ptr<Impl> impl);
  std::expected<ZipPartStream, std::string> open_stream(std::string_view name, std::uint64_t limit, bool text) const;
  std::unique_ptr<Impl> impl_;
};

/// True when the manifest of an OpenDocument package says that its parts are encrypted (a document
/// saved with a password).
bool odf_encrypted(const ZipParts& package);

/// One part of a package to write.
struct ZipPart {
  std::string_view name;
  std::string_view data;
};

/// A ZIP archive of `parts` in the given order, built in memory. Every entry is deflated, except the
/// first when `first_stored` is true (the "mimetype" entry of OpenDocument and EPUB). Every entry carries
/// the time 1980-01-01 00:00:00 and no extra field, so equal parts give byte-identical archives.
std::expected<std::string, std::string> write_zip_package(std::span<const ZipPart> parts, bool first_stored);

}  // namespace pellucora_containers
