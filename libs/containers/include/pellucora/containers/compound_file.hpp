#pragma once
/// Reading streams out of a compound file (the container of XLS and other old
/// office files), held whole in memory. Damaged files give a message, never a
/// read outside the bytes: sector chains that loop or run off the file, sizes
/// beyond what the file can hold and directory trees that loop are refused.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pellucora_containers {

class CompoundFile {
 public:
  /// Parses the header, the sector tables and the directory.
  static std::expected<CompoundFile, std::string> open(std::string_view bytes);

  /// True when the bytes begin with the compound file signature.
  static bool has_signature(std::string_view bytes);

  /// The bytes of the stream `name` (compared ignoring ASCII case) directly under the root.
  std::expected<std::string, std::string> read_stream(std::string_view name) const;
  /// True when a stream `name` (compared ignoring ASCII case) lies directly under the root.
  bool has_stream(std::string_view name) const;

 private:
  struct Entry {
    std::string name;  // UTF-8
    std::uint8_t type = 0;
    std::uint32_t left = 0, right = 0, child = 0, start = 0;
    std::uint64_t size = 0;
  };
  std::expected<const Entry*, std::string> find_stream(std::string_view name) const;
  std::expected<std::string, std::string> read_chain(std::uint32_t start, std::uint64_t size, bool mini) const;
  /// Sector `n` (from 0, after the header); the last one padded with zeros when the file ends inside it.
  std::string_view sector(std::uint32_t n) const;

  std::string_view bytes_;
  std::uint64_t sectors_ = 0;  // sectors present in the file, a short last one included
  std::string short_last_;     // that short last sector, filled up with zeros
  std::uint32_t sector_size_ = 512;
  std::uint32_t mini_cutoff_ = 4096;
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> mini_fat_;
  std::vector<Entry> entries_;
  std::string mini_stream_;
};

/// True when `bytes` are an Office Open XML package saved with a password: a compound file whose
/// root holds the streams EncryptionInfo and EncryptedPackage around the encrypted ZIP.
bool is_encrypted_package(std::string_view bytes);

}  // namespace pellucora_containers
