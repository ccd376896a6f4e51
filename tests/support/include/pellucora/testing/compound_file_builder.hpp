#pragma once
// Builds small compound files in tests: 512-byte sectors, one sector table
// sector, one directory sector and one stream under the root, big enough (at
// least 4096 bytes) to live in ordinary sectors. Hooks let a test damage it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pellucora_testing {

struct CompoundFileParts {
  std::vector<std::uint32_t> fat;  // the sector table as written (128 entries)
  std::string directory;           // the directory sector (4 entries of 128 bytes)
  std::uint32_t stream_start = 2;
  std::uint32_t stream_sectors = 0;
};

inline void put16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
inline void put32(std::string& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

/// A compound file holding `data` (padded to 4096 bytes at least) as the stream `name`.
inline std::string build_compound_file(const std::string& name, std::string data,
                                       const std::function<void(CompoundFileParts&)>& damage = {}) {
  const std::size_t real_size = data.size();
  if (data.size() < 4096) data.resize(4096, '\0');
  data.resize((data.size() + 511) / 512 * 512, '\0');
  CompoundFileParts parts;
  parts.stream_sectors = static_cast<std::uint32_t>(data.size() / 512);
  parts.fat.assign(128, 0xFFFFFFFF);
  parts.fat[0] = 0xFFFFFFFD;  // the table's own sector
  parts.fat[1] = 0xFFFFFFFE;  // the directory: one sector
  for (std::uint32_t i = 0; i < parts.stream_sectors; ++i)
    parts.fat[2 + i] = i + 1 < parts.stream_sectors ? 3 + i : 0xFFFFFFFE;
  parts.directory.assign(512, '\0');
  auto entry = [&](int index, const std::string& ascii, std::uint8_t type, std::uint32_t child, std::uint32_t start,
                   std::uint32_t size) {
    const std::size_t at = static_cast<std::size_t>(index) * 128;
    for (std::size_t i = 0; i < ascii.size(); ++i) parts.directory[at + i * 2] = ascii[i];
    put16(parts.directory, at + 0x40, static_cast<std::uint16_t>((ascii.size() + 1) * 2));
    parts.directory[at + 0x42] = static_cast<char>(type);
    put32(parts.directory, at + 0x44, 0xFFFFFFFF);
    put32(parts.directory, at + 0x48, 0xFFFFFFFF);
    put32(parts.directory, at + 0x4C, child);
    put32(parts.directory, at + 0x74, start);
    put32(parts.directory, at + 0x78, size);
  };
  entry(0, "Root Entry", 5, 1, 0xFFFFFFFE, 0);
  entry(1, name, 2, 0xFFFFFFFF, 2, static_cast<std::uint32_t>(real_size < 4096 ? 4096 : real_size));
  if (damage) damage(parts);

  std::string header(512, '\0');
  header.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  put16(header, 0x18, 0x3E);
  put16(header, 0x1A, 3);
  put16(header, 0x1C, 0xFFFE);
  put16(header, 0x1E, 9);
  put16(header, 0x20, 6);
  put32(header, 0x2C, 1);  // one sector table sector
  put32(header, 0x30, 1);  // directory at sector 1
  put32(header, 0x38, 4096);
  put32(header, 0x3C, 0xFFFFFFFE);
  put32(header, 0x44, 0xFFFFFFFE);
  for (int i = 0; i < 109; ++i) put32(header, 0x4C + i * 4, i == 0 ? 0 : 0xFFFFFFFF);
  std::string fat(512, '\0');
  for (int i = 0; i < 128; ++i) put32(fat, static_cast<std::size_t>(i) * 4, parts.fat[static_cast<std::size_t>(i)]);
  return header + fat + parts.directory + data;
}

/// An Office Open XML package saved with a password, as far as readers look before the password:
/// a compound file holding the streams EncryptionInfo and EncryptedPackage.
inline std::string build_encrypted_package() {
  return build_compound_file("EncryptionInfo", std::string("\x04\x00\x04\x00\x40\x00\x00\x00", 8),
                             [](CompoundFileParts& parts) {
                               // The second stream shares the first one's sectors: only its name is looked at.
                               const std::size_t at = 2 * 128;
                               const std::string name = "EncryptedPackage";
                               for (std::size_t i = 0; i < name.size(); ++i) parts.directory[at + i * 2] = name[i];
                               put16(parts.directory, at + 0x40, static_cast<std::uint16_t>((name.size() + 1) * 2));
                               parts.directory[at + 0x42] = 2;
                               put32(parts.directory, at + 0x44, 0xFFFFFFFF);
                               put32(parts.directory, at + 0x48, 0xFFFFFFFF);
                               put32(parts.directory, at + 0x4C, 0xFFFFFFFF);
                               put32(parts.directory, at + 0x74, 2);
                               put32(parts.directory, at + 0x78, 4096);
                               put32(parts.directory, 128 + 0x48, 2);  // the first stream's right sibling
                             });
}

}  // namespace pellucora_testing
