#include "zip_directory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace pellucora_containers::detail {

namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kLocatorSig = 0x07064b50;
constexpr std::size_t kEndLen = 22, kLocatorLen = 20, kEnd64Len = 56, kCentralLen = 46, kLocalLen = 30;
// How far from the end libzip looks for end records: the longest comment, the record and a locator.
constexpr std::uint64_t kSearchWindow = 0xFFFF + kEndLen + kLocatorLen;

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) { return le16(p) | (std::uint32_t{le16(p + 2)} << 16); }
std::uint64_t le64(const unsigned char* p) { return le32(p) | (std::uint64_t{le32(p + 4)} << 32); }

void put16(unsigned char* p, std::uint64_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, std::uint64_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}
void put64(unsigned char* p, std::uint64_t v) {
  put32(p, v);
  put32(p + 4, v >> 32);
}

struct Candidate {
  ZipDirectory dir;
  std::uint64_t stored_count = 0;  // as the record holds it: the count modulo 65536 without ZIP64
  bool zip64 = false;
};

bool sig_at(const ReadAt& read, std::uint64_t at, std::uint32_t sig) {
  unsigned char b[4];
  return read(at, b, 4) && le32(b) == sig;
}

// A disk number of the classic end record that names another disk; all ones is ZIP64's escape.
bool other_disk(std::uint16_t disk) { return disk != 0 && disk != 0xFFFF; }

// The directory that the end record at `at` leads to, or none when it leads nowhere; `split` is set
// when the record belongs to one part of an archive split over several files ("disks").
std::optional<Candidate> resolve(const ReadAt& read, std::uint64_t size, std::uint64_t at, const unsigned char* end,
                                 const ZipDirectoryLimits& limits, bool& split) {
  if (at + kEndLen + le16(end + 20) > size) return std::nullopt;  // the comment runs past the end
  if (other_disk(le16(end + 4)) || other_disk(le16(end + 6))) {
    split = true;
    return std::nullopt;
  }
  Candidate c;
  c.stored_count = le16(end + 10);
  c.dir.cd_size = le32(end + 12);
  c.dir.cd_offset = le32(end + 16);
  std::uint64_t directory_end = at;  // where the directory (and a ZIP64 record) must end
  std::uint64_t shift = 0;           // a prefix found through the ZIP64 locator
  unsigned char locator[kLocatorLen];
  if (at >= kLocatorLen && read(at - kLocatorLen, locator, sizeof locator) && le32(locator) == kLocatorSig) {
    const std::uint64_t named = le64(locator + 8);
    std::uint64_t record_at = named;
    unsigned char record[kEnd64Len];
    bool found = named <= at - kLocatorLen && at - kLocatorLen - named >= kEnd64Len &&
                 read(named, record, sizeof record) && le32(record) == kEnd64Sig;
    if (!found && limits.allow_prefix && at >= kLocatorLen + kEnd64Len) {
      record_at = at - kLocatorLen - kEnd64Len;
      found = read(record_at, record, sizeof record) && le32(record) == kEnd64Sig && record_at >= named;
      if (found) shift = record_at - named;
    }
    if (!found) return std::nullopt;
    if (le32(locator + 4) != 0 || le32(record + 16) != 0 || le32(record + 20) != 0) {
      split = true;
      return std::nullopt;
    }
    if (le64(record + 24) != le64(record + 32)) return std::nullopt;
    c.zip64 = true;
    c.stored_count = le64(record + 32);
    c.dir.cd_size = le64(record + 40);
    c.dir.cd_offset = le64(record + 48);
    directory_end = record_at;
  } else if (le32(end + 4) != 0 || le16(end + 8) != le16(end + 10)) {
    // Without a ZIP64 record the classic fields are the only ones: escapes there lead nowhere.
    return std::nullopt;
  }
  if (c.dir.cd_offset > directory_end || c.dir.cd_size > directory_end - c.dir.cd_offset) return std::nullopt;
  const std::uint64_t gap = directory_end - c.dir.cd_offset - c.dir.cd_size;
  // Without a prefix the directory lies where the record says (libzip also takes bytes between the
  // directory and the record); with one, every offset is short by the prefix's length, as unzip reads it.
  auto leads_to_directory = [&](std::uint64_t start) {
    if (c.dir.cd_size == 0) return c.stored_count == 0;
    return sig_at(read, start + c.dir.cd_offset, kCentralSig);
  };
  if (shift > 0) {
    if (shift > gap || !leads_to_directory(shift)) return std::nullopt;
    c.dir.start = shift;
  } else if (leads_to_directory(0)) {
    c.dir.start = 0;
  } else if (limits.allow_prefix && gap > 0 && leads_to_directory(gap)) {
    c.dir.start = gap;
  } else {
    return std::nullopt;
  }
  return c;
}

}  // namespace

std::expected<ZipDirectory, ZipFault> check_zip_directory(const ReadAt& read, std::uint64_t size,
                                                          const ZipDirectoryLimits& limits) {
  if (size < kEndLen) return std::unexpected(ZipFault::NotZip);
  const std::uint64_t window = std::min(size, kSearchWindow);
  std::vector<unsigned char> tail(window);
  if (!read(size - window, tail.data(), tail.size())) return std::unexpected(ZipFault::NotZip);

  // The end record nearest the end whose comment reaches the end exactly, else the nearest that leads
  // to a directory at all. Whichever it is, the reader gets this one and no other.
  std::optional<Candidate> chosen, fallback;
  bool split = false;
  for (std::size_t i = tail.size() - kEndLen + 1; i-- > 0;) {
    if (le32(&tail[i]) != kEndSig) continue;
    const std::uint64_t at = size - window + i;
    auto c = resolve(read, size, at, &tail[i], limits, split);
    if (!c) continue;
    if (at + kEndLen + le16(&tail[i + 20]) == size) {
      chosen = c;
      break;
    }
    if (!fallback) fallback = c;
  }
  if (!chosen) chosen = fallback;
  if (!chosen) return std::unexpected(split ? ZipFault::SplitPart : ZipFault::NotZip);
  ZipDirectory dir = chosen->dir;

  if (dir.cd_size > limits.max_directory_bytes) return std::unexpected(ZipFault::DirectoryTooLarge);
  if (chosen->stored_count > limits.max_entries) return std::unexpected(ZipFault::TooManyEntries);

  std::vector<unsigned char> cd(dir.cd_size);
  if (!cd.empty() && !read(dir.start + dir.cd_offset, cd.data(), cd.size())) return std::unexpected(ZipFault::Damaged);

  struct Span {
    std::uint64_t begin, end;
  };
  std::vector<Span> spans;
  if (dir.cd_size > 0) spans.push_back({dir.start + dir.cd_offset, dir.start + dir.cd_offset + dir.cd_size});
  std::size_t at = 0;
  std::uint64_t count = 0;
  // Read as libzip reads it: entries to the directory's last byte, so that a count stored modulo
  // 65536 (as Info-ZIP writes more entries without ZIP64) gives the same entries here as there.
  while (at < cd.size()) {
    if (count == limits.max_entries) return std::unexpected(ZipFault::TooManyEntries);
    if (cd.size() - at < kCentralLen || le32(&cd[at]) != kCentralSig) return std::unexpected(ZipFault::Damaged);
    const unsigned char* e = &cd[at];
    std::uint64_t compressed = le32(e + 20);
    const std::uint64_t uncompressed = le32(e + 24);
    std::uint64_t local = le32(e + 42);
    const std::size_t name_len = le16(e + 28), extra_len = le16(e + 30), comment_len = le16(e + 32);
    const std::size_t length = kCentralLen + name_len + extra_len + comment_len;
    if (cd.size() - at < length) return std::unexpected(ZipFault::Damaged);
    // The ZIP64 sizes and offset, in this order, for those fields that hold all ones.
    const std::size_t extra = at + kCentralLen + name_len, extra_end = extra + extra_len;
    for (std::size_t x = extra; x + 4 <= extra_end;) {
      const std::uint16_t id = le16(&cd[x]), len = le16(&cd[x + 2]);
      std::size_t v = x + 4;
      const std::size_t end = std::min<std::size_t>(x + 4 + len, extra_end);
      if (id == 0x0001) {
        if (uncompressed == 0xFFFFFFFF && v + 8 <= end) v += 8;
        if (compressed == 0xFFFFFFFF && v + 8 <= end) compressed = le64(&cd[v]), v += 8;
        if (local == 0xFFFFFFFF && v + 8 <= end) local = le64(&cd[v]), v += 8;
      }
      x += 4 + len;
    }
    unsigned char header[kLocalLen];
    if (local > size - dir.start || !read(dir.start + local, header, sizeof header) || le32(header) != kLocalSig)
      return std::unexpected(ZipFault::NoLocalHeader);
    const std::uint64_t begin = dir.start + local;
    const std::uint64_t data = begin + kLocalLen + le16(header + 26) + le16(header + 28);
    if (compressed > size) return std::unexpected(ZipFault::Overlap);  // more than the file: shares bytes
    spans.push_back({begin, data + compressed});
    at += length;
    ++count;
  }
  const bool count_matches = chosen->zip64 ? count == chosen->stored_count
                                           : count >= chosen->stored_count && count % 0x10000 == chosen->stored_count;
  if (!count_matches) return std::unexpected(ZipFault::Damaged);
  dir.entries = count;

  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  for (std::size_t i = 1; i < spans.size(); ++i)
    if (spans[i].begin < spans[i - 1].end) return std::unexpected(ZipFault::Overlap);
  return dir;
}

namespace {

struct View {
  ReadAt read;
  std::uint64_t start = 0, body = 0;  // the archive's bytes up to the directory's end, from `start`
  std::vector<unsigned char> tail;    // our end records, behind zeros that hold no signature
  std::uint64_t pos = 0;
  zip_error_t error;

  std::uint64_t size() const { return body + tail.size(); }
};

zip_int64_t view_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* v = static_cast<View*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: v->pos = 0; return 0;
    case ZIP_SOURCE_READ: {
      const std::uint64_t n = std::min<std::uint64_t>(len, v->size() - std::min(v->pos, v->size()));
      auto* out = static_cast<unsigned char*>(data);
      std::uint64_t done = 0;
      if (v->pos < v->body) {
        const std::uint64_t from_body = std::min(n, v->body - v->pos);
        if (!v->read(v->start + v->pos, out, static_cast<std::size_t>(from_body))) {
          zip_error_set(&v->error, ZIP_ER_READ, EIO);
          return -1;
        }
        done = from_body;
      }
      if (done < n)
        std::memcpy(out + done, v->tail.data() + (v->pos + done - v->body), static_cast<std::size_t>(n - done));
      v->pos += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = v->size();
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&v->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&v->error);
      delete v;
      return 0;
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t to = zip_source_seek_compute_offset(v->pos, v->size(), data, len, &v->error);
      if (to < 0) return -1;
      v->pos = static_cast<std::uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(v->pos);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default: zip_error_set(&v->error, ZIP_ER_OPNOTSUPP, 0); return -1;
  }
}

}  // namespace

zip_source_t* checked_zip_source(ReadAt read, const ZipDirectory& dir, zip_error_t* error) {
  auto v = std::make_unique<View>();
  zip_error_init(&v->error);
  v->read = std::move(read);
  v->start = dir.start;
  v->body = dir.cd_offset + dir.cd_size;
  const bool zip64 = dir.entries >= 0xFFFF || dir.cd_size >= 0xFFFFFFFF || dir.cd_offset >= 0xFFFFFFFF;
  // Zeros first, as long as libzip's search window, so the only end record it can find is ours.
  const std::size_t zeros = kSearchWindow;
  v->tail.assign(zeros + kEnd64Len + kLocatorLen + kEndLen, 0);
  unsigned char* p = v->tail.data() + zeros;
  if (zip64) {
    put32(p, kEnd64Sig);
    put64(p + 4, kEnd64Len - 12);
    put16(p + 12, 45);
    put16(p + 14, 45);
    put64(p + 24, dir.entries);
    put64(p + 32, dir.entries);
    put64(p + 40, dir.cd_size);
    put64(p + 48, dir.cd_offset);
    put32(p + kEnd64Len, kLocatorSig);
    put64(p + kEnd64Len + 8, v->body + zeros);
    put32(p + kEnd64Len + 16, 1);
  }
  unsigned char* end = p + kEnd64Len + kLocatorLen;
  put32(end, kEndSig);
  put16(end + 8, zip64 ? 0xFFFF : dir.entries);
  put16(end + 10, zip64 ? 0xFFFF : dir.entries);
  put32(end + 12, zip64 ? 0xFFFFFFFF : dir.cd_size);
  put32(end + 16, zip64 ? 0xFFFFFFFF : dir.cd_offset);
  zip_source_t* src = zip_source_function_create(view_callback, v.get(), error);
  if (!src) {
    zip_error_fini(&v->error);
    return nullptr;
  }
  v.release();  // the source frees it
  return src;
}

std::string package_fault_message(ZipFault fault, const ZipDirectoryLimits& limits) {
  switch (fault) {
    case ZipFault::NotZip: return "not a ZIP archive";
    case ZipFault::SplitPart: return "the ZIP archive is one part of a split archive";
    case ZipFault::TooManyEntries:
      return fmt::format("the ZIP archive lists more than {} entries, more than any office document holds",
                         limits.max_entries);
    case ZipFault::DirectoryTooLarge:
      return fmt::format("the ZIP archive's directory is larger than {} MiB, more than any office document needs",
                         limits.max_directory_bytes >> 20);
    case ZipFault::Overlap: return "the ZIP archive is damaged: its entries overlap";
    case ZipFault::NoLocalHeader:
    case ZipFault::Damaged: return "the ZIP archive is damaged: its directory does not match its entries";
  }
  return "the ZIP archive is damaged";
}

}  // namespace pellucora_containers::detail
