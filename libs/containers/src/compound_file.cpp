/*
 * Reads a compound file from bytes in memory. `open` checks the header and builds the sector table
 * from the header's list and the DIFAT chain. It then reads the directory and, when the header
 * names one, the mini table and the mini stream held by the root entry. A stream is found by name
 * in the tree under the root, then read by following its chain through either the sector table or
 * the mini table, depending on its size against the header's cutoff. `is_encrypted_package` uses
 * this to look for the two encryption streams.
 */
#include "pellucora/containers/compound_file.hpp"
#include "pellucora/containers/xml.hpp"

#include <algorithm>
#include <cstring>

namespace pellucora_containers {

namespace {

// kEndOfChain ends a chain; kFreeSector also means "no mini table" in open; kNoStream marks a
// missing child or sibling link in the directory tree.
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
constexpr std::string_view kSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// Little-endian reads with no bounds check: callers keep at + 1 (or at + 3 for u32) inside b, e.g.
// bytes 0x34 0x12 give 0x1234.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}

std::unexpected<std::string> damaged(std::string_view why) {
  return std::unexpected("the compound file is damaged: " + std::string(why));
}

// UTF-16LE name of a directory entry as UTF-8; surrogates are kept as one code point.
std::string utf8_name(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    std::uint32_t c = u16(raw, i);
    if (c == 0) break;
    // A high surrogate joins the low one after it, e.g. D83D then DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < raw.size()) {
      const std::uint32_t lo = u16(raw, i + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    // A surrogate left unpaired becomes U+FFFD.
    if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
    append_utf8(out, c);
  }
  return out;
}

// Only A to Z are folded; any other byte must match exactly, so non-ASCII names compare byte for
// byte.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool CompoundFile::has_signature(std::string_view bytes) { return bytes.starts_with(kSignature); }

std::expected<CompoundFile, std::string> CompoundFile::open(std::string_view bytes) {
  if (!has_signature(bytes)) return std::unexpected(std::string("not a compound file"));
  // The header fields read below all lie within the first 512 bytes.
  if (bytes.size() < 512) return damaged("the header is cut short");
  CompoundFile cf;
  cf.bytes_ = bytes;
  const std::uint16_t shift = u16(bytes, 0x1E);
  if (shift != 9 && shift != 12) return damaged("unknown sector size");
  // A shift of 9 gives 512-byte sectors and a shift of 12 gives 4096-byte sectors.
  cf.sector_size_ = 1u << shift;
  if (u16(bytes, 0x20) != 6) return damaged("unknown mini sector size");
  cf.mini_cutoff_ = u32(bytes, 0x38);
  const std::uint32_t sector_size = cf.sector_size_;
  // Sectors that exist in the file; every index read below is checked against it. Many writers
  // end the file right after the last byte in use, so a short last sector counts, its missing tail
  // read as zeros.
  const std::uint64_t body = bytes.size() > sector_size ? bytes.size() - sector_size : 0;
  // Example with 512-byte sectors and an 1800-byte file: body 1288 gives 3 sectors. The 264-byte
  // remainder, read from offset 1536, is padded with zeros to 512.
  cf.sectors_ = (body + sector_size - 1) / sector_size;
  if (body % sector_size != 0) {
    cf.short_last_.assign(bytes.substr(sector_size + (cf.sectors_ - 1) * sector_size));
    cf.short_last_.resize(sector_size, '\0');
  }
  const std::uint64_t sectors = cf.sectors_;
  auto sector = [&cf](std::uint32_t n) { return cf.sector(n); };

  // The sector allocation table, listed by the header and the DIFAT chain.
  const std::uint32_t fat_sectors = u32(bytes, 0x2C);
  // Bounding the count by the file keeps the reserve and the reads below tied to the input's size.
  if (fat_sectors > sectors) return damaged("the sector table is larger than the file");
  std::vector<std::uint32_t> fat_list;
  // The header holds up to 109 table sector numbers. Each DIFAT sector adds per_sector - 1 more
  // and links to the next DIFAT sector in its last slot, e.g. 127 entries with 512-byte sectors.
  for (std::size_t i = 0; i < 109 && fat_list.size() < fat_sectors; ++i) fat_list.push_back(u32(bytes, 0x4C + i * 4));
  std::uint32_t difat = u32(bytes, 0x44);
  std::uint64_t difat_steps = 0;
  const std::uint32_t per_sector = sector_size / 4;
  while (fat_list.size() < fat_sectors) {
    if (difat >= sectors) return damaged("a sector table list points outside the file");
    // Counting steps stops a DIFAT loop, which the bounds check alone would not catch.
    if (++difat_steps > sectors) return damaged("a sector chain loops");
    const auto s = sector(difat);
    for (std::uint32_t i = 0; i + 1 < per_sector && fat_list.size() < fat_sectors; ++i) fat_list.push_back(u32(s, i * 4));
    difat = u32(s, (per_sector - 1) * 4);
  }
  cf.fat_.reserve(static_cast<std::size_t>(fat_sectors) * per_sector);
  for (std::uint32_t n : fat_list) {
    if (n >= sectors) return damaged("the sector table points outside the file");
    const auto s = sector(n);
    for (std::uint32_t i = 0; i < per_sector; ++i) cf.fat_.push_back(u32(s, i * 4));
  }

  // The directory.
  auto dir = cf.read_chain(u32(bytes, 0x30), UINT64_MAX, false);
  if (!dir) return std::unexpected(dir.error());
  // Entries are 128 bytes each; a partial entry at the end is ignored.
  for (std::size_t at = 0; at + 128 <= dir->size(); at += 128) {
    const std::string_view raw(dir->data() + at, 128);
    Entry e;
    const std::uint16_t name_bytes = u16(raw, 0x40);
    // The stated name length is capped at the 64-byte name field.
    e.name = utf8_name(raw.substr(0, name_bytes <= 64 ? name_bytes : 64));
    e.type = static_cast<std::uint8_t>(raw[0x42]);
    e.left = u32(raw, 0x44);
    e.right = u32(raw, 0x48);
    e.child = u32(raw, 0x4C);
    e.start = u32(raw, 0x74);
    e.size = u32(raw, 0x78);
    // The high size word is used only with 4096-byte sectors.
    if (sector_size == 4096) e.size |= static_cast<std::uint64_t>(u32(raw, 0x7C)) << 32;
    cf.entries_.push_back(std::move(e));
  }
  // Entry 0 must be the root (type 5), because find_stream starts from its child.
  if (cf.entries_.empty() || cf.entries_[0].type != 5) return damaged("the root entry is missing");

  // The mini sector table and the mini stream (held by the root entry).
  const std::uint32_t mini_fat_start = u32(bytes, 0x3C);
  if (mini_fat_start != kEndOfChain && mini_fat_start != kFreeSector) {
    auto mini_fat = cf.read_chain(mini_fat_start, UINT64_MAX, false);
    if (!mini_fat) return std::unexpected(mini_fat.error());
    for (std::size_t i = 0; i + 4 <= mini_fat->size(); i += 4) cf.mini_fat_.push_back(u32(*mini_fat, i));
    // The mini stream is read through the main table, limited to the root entry's size.
    auto mini = cf.read_chain(cf.entries_[0].start, cf.entries_[0].size, false);
    if (!mini) return std::unexpected(mini.error());
    cf.mini_stream_ = std::move(*mini);
  }
  return cf;
}

std::string_view CompoundFile::sector(std::uint32_t n) const {
  // The padded copy stands in for a last sector that the file cuts short.
  if (!short_last_.empty() && n + 1 == sectors_) return short_last_;
  // Sector n starts at (n + 1) * sector_size, since the first sector-sized slot holds the header.
  return bytes_.substr((static_cast<std::size_t>(n) + 1) * sector_size_, sector_size_);
}

std::expected<std::string, std::string> CompoundFile::read_chain(std::uint32_t start, std::uint64_t size,
                                                                 bool mini) const {
  const std::vector<std::uint32_t>& table = mini ? mini_fat_ : fat_;
  const std::uint32_t unit = mini ? 64 : sector_size_;
  const std::uint64_t units = mini ? mini_stream_.size() / 64 : sectors_;
  const bool to_end = size == UINT64_MAX;
  // A stream can never hold more than the units that exist; checked before allocating.
  if (!to_end && size > units * unit) return damaged("a stream claims more bytes than the file holds");
  std::string out;
  if (!to_end) out.reserve(static_cast<std::size_t>(size));
  std::uint32_t n = start;
  // Marking each unit seen stops a looping chain; indexes are checked against this range first.
  std::vector<bool> seen(static_cast<std::size_t>(std::min<std::uint64_t>(units, table.size())), false);
  while (to_end || out.size() < size) {
    if (n == kEndOfChain) {
      if (to_end) break;
      return damaged("a stream is cut short");
    }
    if (n >= units || n >= table.size()) return damaged("a sector chain points outside the file");
    if (seen[n]) return damaged("a sector chain loops");
    seen[n] = true;
    const char* base = mini ? mini_stream_.data() + static_cast<std::size_t>(n) * 64 : sector(n).data();
    // The last unit is cut to the bytes still owed; an open-ended read takes whole units.
    const std::size_t take = to_end ? unit : static_cast<std::size_t>(std::min<std::uint64_t>(unit, size - out.size()));
    out.append(base, take);
    n = table[n];
  }
  return out;
}

// Returns the first stream entry (type 2) whose name matches, in depth-first order through the
// left and right links.
std::expected<const CompoundFile::Entry*, std::string> CompoundFile::find_stream(std::string_view name) const {
  // Walk the root's children (a binary tree by sibling links), never visiting an entry twice.
  std::vector<bool> seen(entries_.size(), false);
  std::vector<std::uint32_t> stack{entries_[0].child};
  while (!stack.empty()) {
    const std::uint32_t i = stack.back();
    stack.pop_back();
    if (i == kNoStream) continue;
    if (i >= entries_.size()) return damaged("the directory points outside itself");
    if (seen[i]) return damaged("the directory loops");
    seen[i] = true;
    const Entry& e = entries_[i];
    if (e.type == 2 && equal_ignoring_ascii_case(e.name, name)) return &e;
    stack.push_back(e.left);
    stack.push_back(e.right);
  }
  return std::unexpected("the file has no " + std::string(name) + " stream");
}

std::expected<std::string, std::string> CompoundFile::read_stream(std::string_view name) const {
  auto e = find_stream(name);
  if (!e) return std::unexpected(std::move(e.error()));
  // A stream smaller than the cutoff lives in the mini stream, in 64-byte units.
  const bool mini = (*e)->size < mini_cutoff_;
  return read_chain((*e)->start, (*e)->size, mini);
}

bool CompoundFile::has_stream(std::string_view name) const { return find_stream(name).has_value(); }

bool is_encrypted_package(std::string_view bytes) {
  if (!CompoundFile::has_signature(bytes)) return false;
  auto cf = CompoundFile::open(bytes);
  // A file that fails to open counts as not encrypted.
  return cf && cf->has_stream("EncryptionInfo") && cf->has_stream("EncryptedPackage");
}

}  // namespace pellucora_containers
