#include "pellucora/containers/zip_parts.hpp"

#include "pellucora/platform/io.hpp"
#include "pellucora/platform/text.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "zip_bytes.hpp"
#include "zip_directory.hpp"

namespace pellucora_containers {

namespace {

using detail::check_zip_directory;
using detail::checked_zip_source;
using detail::kDosDate1980;
using detail::kDosTime0;
using detail::package_fault_message;
using detail::put16;
using detail::put32;
using detail::ReadAt;
using detail::ZipDirectoryLimits;
using detail::ZipFault;

std::string size_text(std::uint64_t bytes) {
  if (bytes >= (1ull << 30)) return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / (1ull << 30));
  if (bytes >= (1ull << 20)) return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1ull << 20));
  if (bytes >= (1ull << 10)) return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / (1ull << 10));
  return fmt::format("{} bytes", bytes);
}

// libzip's texts start with a capital letter and some say little; ours follow the program's style.
std::string zip_message(int code, std::string_view fallback) {
  switch (code) {
    case ZIP_ER_NOZIP: return "not a ZIP archive";
    case ZIP_ER_EOF:
    case ZIP_ER_READ: return "the ZIP archive is truncated";
    case ZIP_ER_INCONS: return "the ZIP archive is damaged: its directory does not match its entries";
    case ZIP_ER_MULTIDISK: return "the ZIP archive is split over several files";
    case ZIP_ER_CRC: return "the ZIP archive is damaged: a checksum does not match";
    case ZIP_ER_COMPNOTSUPP: return "the ZIP archive uses an unsupported compression method";
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD: return "the ZIP archive is encrypted";
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA: return "the ZIP archive is damaged: compressed data is invalid";
    case ZIP_ER_MEMORY: return "out of memory while reading the ZIP archive";
    default: {
      std::string s(fallback);
      if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
      return "cannot read the ZIP archive: " + s;
    }
  }
}

// Part names compare without regard to ASCII case in a package: "xl/SharedStrings.xml" is the
// part a relationship names "xl/sharedStrings.xml".
std::string fold_case(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

// The most a package's directory may list: far more than any office document holds (a workbook of
// 200 sheets has about 600 parts), and far less than what makes opening one cost seconds.
constexpr ZipDirectoryLimits kPackageLimits{.max_entries = 65535, .max_directory_bytes = 16u << 20};

// Opens the archive through the directory that `check_zip_directory` found and checked, without
// libzip's own consistency check (see there); the error is the message for the archive.
std::expected<zip_t*, std::string> open_checked(ReadAt read, std::uint64_t size) {
  auto dir = check_zip_directory(read, size, kPackageLimits);
  if (!dir) return std::unexpected(package_fault_message(dir.error(), kPackageLimits));
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = checked_zip_source(std::move(read), *dir, &err);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!za) {
    std::string m = zip_message(zip_error_code_zip(&err), zip_error_strerror(&err));
    if (src) zip_source_free(src);
    zip_error_fini(&err);
    return std::unexpected(std::move(m));
  }
  zip_error_fini(&err);
  if (static_cast<std::uint64_t>(zip_get_num_entries(za, 0)) != dir->entries) {
    zip_discard(za);
    return std::unexpected(package_fault_message(ZipFault::Damaged, kPackageLimits));
  }
  return za;
}

ReadAt memory_reader(std::string_view bytes) {
  return [bytes](std::uint64_t offset, void* out, std::size_t size) {
    if (offset > bytes.size() || size > bytes.size() - offset) return false;
    if (size > 0) std::memcpy(out, bytes.data() + offset, size);
    return true;
  };
}

// An empty buffer is an archive without parts to libzip; a scan takes it so.
std::expected<zip_t*, std::string> open_empty() {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  std::string m = za ? std::string() : zip_message(zip_error_code_zip(&err), zip_error_strerror(&err));
  if (!za && src) zip_source_free(src);
  zip_error_fini(&err);
  if (!za) return std::unexpected(std::move(m));
  return za;
}

}  // namespace

struct ZipParts::Impl {
  zip_t* za = nullptr;
  // Each part's index by its name with ASCII case folded; the first of names that differ only in case.
  std::unordered_map<std::string, zip_int64_t> folded;
  ~Impl() {
    if (za) zip_discard(za);
  }
  zip_int64_t locate(std::string_view name) const {
    const zip_int64_t exact = zip_name_locate(za, std::string(name).c_str(), ZIP_FL_ENC_RAW);
    if (exact >= 0) return exact;
    auto it = folded.find(fold_case(name));
    return it == folded.end() ? -1 : it->second;
  }
};

ZipParts::ZipParts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipParts::ZipParts(ZipParts&&) noexcept = default;
ZipParts& ZipParts::operator=(ZipParts&&) noexcept = default;
ZipParts::~ZipParts() = default;

std::expected<ZipParts, std::string> ZipParts::open(std::string_view bytes) {
  // libzip opens an empty file as an empty archive; for a package that is no archive at all.
  if (bytes.empty()) return std::unexpected(std::string("not a ZIP archive (the file is empty)"));
  auto za = open_checked(memory_reader(bytes), bytes.size());
  if (!za) return std::unexpected(std::move(za.error()));
  auto impl = std::make_unique<Impl>();
  impl->za = *za;
  const zip_int64_t n = zip_get_num_entries(impl->za, 0);
  // Without libzip's consistency check a name may stand twice in the directory; which of the two a
  // reader would get is anybody's guess, so such a package is refused by name.
  std::unordered_set<std::string_view> names;
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(impl->za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) continue;
    if (!names.insert(name).second) return std::unexpected(fmt::format("the package holds {} twice", name));
    impl->folded.try_emplace(fold_case(name), i);
  }
  return ZipParts(std::move(impl));
}

std::expected<ZipParts, std::string> ZipParts::open_file_for_scan(const std::filesystem::path& path) {
  struct File {
    int fd = -1;
    explicit File(int f) : fd(f) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
      if (fd >= 0) ::close(fd);
    }
  };
  auto file = std::make_shared<File>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file->fd < 0) return std::unexpected(fmt::format("cannot read the ZIP archive: {}", std::strerror(errno)));
  struct stat st {};
  if (::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(std::string("cannot read the ZIP archive: not a regular file"));
  ReadAt read = [file](std::uint64_t offset, void* out, std::size_t size) {
    return pellucora_platform::read_exact_at(file->fd, out, size, offset);
  };
  auto za = st.st_size == 0 ? open_empty() : open_checked(std::move(read), static_cast<std::uint64_t>(st.st_size));
  if (!za) return std::unexpected(std::move(za.error()));
  auto impl = std::make_unique<Impl>();
  impl->za = *za;
  return ZipParts(std::move(impl));
}

std::expected<ZipParts, std::string> ZipParts::open_for_scan(std::string_view bytes) {
  auto za = bytes.empty() ? open_empty() : open_checked(memory_reader(bytes), bytes.size());
  if (!za) return std::unexpected(std::move(za.error()));
  auto impl = std::make_unique<Impl>();
  impl->za = *za;
  return ZipParts(std::move(impl));
}

bool ZipParts::contains(std::string_view name) const { return impl_->locate(name) >= 0; }

std::vector<std::string> ZipParts::names() const {
  std::vector<std::string> out;
  const zip_int64_t n = zip_get_num_entries(impl_->za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(impl_->za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name) out.emplace_back(name);
  }
  return out;
}

namespace {

// Opens a part for reading after the checks every read makes: it exists, it is not encrypted, and its
// directory does not claim more than the limit.
std::expected<zip_file_t*, std::string> open_part(zip_t* za, zip_int64_t index, std::string_view name,
                                                  std::uint64_t limit, zip_stat_t& st) {
  if (index < 0) return std::unexpected(fmt::format("the package has no part named {}", name));
  zip_stat_init(&st);
  if (zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) != 0) {
    zip_error_t* e = zip_get_error(za);
    return std::unexpected(fmt::format("{}: {}", name, zip_message(zip_error_code_zip(e), zip_error_strerror(e))));
  }
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    return std::unexpected(fmt::format("the part {} is encrypted", name));
  }
  if ((st.valid & ZIP_STAT_SIZE) && st.size > limit) {
    return std::unexpected(fmt::format("the part {} claims {} uncompressed, more than the limit of {}", name,
                                       size_text(st.size), size_text(limit)));
  }
  zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0);
  if (!f) {
    zip_error_t* e = zip_get_error(za);
    return std::unexpected(fmt::format("{}: {}", name, zip_message(zip_error_code_zip(e), zip_error_strerror(e))));
  }
  return f;
}

// Up to `size` more bytes of the part, 0 at its end.
std::expected<std::size_t, std::string> read_some(zip_file_t* f, std::string_view name, std::uint64_t limit,
                                                  std::uint64_t& total, char* buf, std::size_t size) {
  const zip_int64_t got = zip_fread(f, buf, size);
  if (got < 0) {
    zip_error_t* e = zip_file_get_error(f);
    return std::unexpected(fmt::format("{}: {}", name, zip_message(zip_error_code_zip(e), zip_error_strerror(e))));
  }
  if (total + static_cast<std::uint64_t>(got) > limit)
    return std::unexpected(fmt::format("the part {} inflates to more than the limit of {}", name, size_text(limit)));
  total += static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}

}  // namespace

std::expected<std::string, std::string> ZipParts::read(std::string_view name, std::uint64_t limit) const {
  zip_stat_t st;
  auto opened = open_part(impl_->za, impl_->locate(name), name, limit, st);
  if (!opened) return std::unexpected(std::move(opened.error()));
  zip_file_t* f = *opened;
  std::string out;
  // Reserve what the directory claims, but never more than deflate could make of the stored bytes.
  std::uint64_t expect = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  if (st.valid & ZIP_STAT_COMP_SIZE) expect = std::min<std::uint64_t>(expect, st.comp_size * 1032 + 64);
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expect, limit)));
  char buf[64 * 1024];
  std::uint64_t total = 0;
  while (true) {
    auto got = read_some(f, name, limit, total, buf, sizeof buf);
    if (!got) {
      zip_fclose(f);
      return std::unexpected(std::move(got.error()));
    }
    if (*got == 0) break;
    out.append(buf, *got);
  }
  zip_fclose(f);
  return out;
}

std::optional<ZipParts::Head> ZipParts::read_head(std::string_view name, std::uint64_t cap) const {
  const zip_int64_t index = zip_name_locate(impl_->za, std::string(name).c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
      zip_fopen_index(impl_->za, static_cast<zip_uint64_t>(index), 0), &zip_fclose);
  if (!file) return std::nullopt;
  Head head;
  char buf[65536];
  while (head.bytes.size() < cap) {
    const auto want = std::min<std::uint64_t>(sizeof buf, cap - head.bytes.size());
    const zip_int64_t n = zip_fread(file.get(), buf, want);
    if (n < 0) {
      head.failed = true;
      break;
    }
    if (n == 0) break;
    head.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return head;
}

// The part inflates on a thread of its own, a few pieces ahead of the reader,
// so inflating and parsing run side by side.
struct ZipPartStream::Impl {
  using Piece = std::expected<std::string, std::string>;
  static constexpr std::size_t kPiece = 256 * 1024;
  static constexpr std::size_t kAhead = 3;

  zip_file_t* file = nullptr;
  std::string name;
  std::uint64_t limit = 0, total = 0;
  std::size_t piece_size = kPiece;  // smaller for a part that says it is small
  std::uint64_t checked = 0;  // bytes already given out, for the offset of a bad sequence
  std::string carry;          // an unfinished UTF-8 sequence at the end of the last piece
  bool text = true;           // false: bytes as they are, unchecked

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Piece> ready;
  bool stop = false;
  std::thread worker;
  Piece current;
  bool finished = false;

  ~Impl() {
    if (worker.joinable()) {
      {
        std::lock_guard lock(mutex);
        stop = true;
      }
      changed.notify_all();
      worker.join();
    }
    if (file) zip_fclose(file);
  }

  void run() {
    for (;;) {
      Piece piece = read_piece();
      const bool last = !piece || piece->empty();
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return stop || ready.size() < kAhead; });
      if (stop) return;
      ready.push_back(std::move(piece));
      changed.notify_all();
      if (last) return;
    }
  }

  // The next piece of text, a cut UTF-8 sequence held back for the one after.
  Piece read_piece() {
    for (;;) {
      std::string piece = std::move(carry);
      carry.clear();
      const std::size_t kept = piece.size();
      piece.resize(kept + piece_size);
      auto got = read_some(file, name, limit, total, piece.data() + kept, piece_size);
      if (!got) return std::unexpected(std::move(got.error()));
      piece.resize(kept + *got);
      if (!text) return piece;
      if (*got == 0 && kept > 0)
        return std::unexpected(fmt::format("the part {} is not UTF-8 text (at byte {})", name, checked));
      std::size_t end = piece.size();
      for (std::size_t back = 1; back <= 3 && back <= end; ++back) {
        const auto c = static_cast<unsigned char>(piece[end - back]);
        if ((c & 0xC0) == 0x80) continue;
        const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (len > back) end -= back;
        break;
      }
      carry.assign(piece, end, std::string::npos);
      piece.resize(end);
      const std::int64_t bad = pellucora_platform::first_invalid_utf8(piece);
      if (bad >= 0) {
        return std::unexpected(fmt::format("the part {} is not UTF-8 text (at byte {})", name,
                                           checked + static_cast<std::uint64_t>(bad)));
      }
      checked += piece.size();
      if (piece.empty() && !carry.empty()) continue;  // a piece of one cut sequence: read on
      return piece;
    }
  }
};

ZipPartStream::ZipPartStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipPartStream::ZipPartStream(ZipPartStream&&) noexcept = default;
ZipPartStream& ZipPartStream::operator=(ZipPartStream&&) noexcept = default;
ZipPartStream::~ZipPartStream() = default;

std::expected<std::string_view, std::string> ZipPartStream::next() {
  Impl& m = *impl_;
  if (!m.finished && !m.worker.joinable()) {
    // No thread could be started: inflate here.
    m.current = m.read_piece();
    m.finished = !m.current || m.current->empty();
  } else if (!m.finished) {
    std::unique_lock lock(m.mutex);
    m.changed.wait(lock, [&] { return !m.ready.empty(); });
    m.current = std::move(m.ready.front());
    m.ready.pop_front();
    m.changed.notify_all();
    lock.unlock();
    if (!m.current || m.current->empty()) {
      m.finished = true;  // the worker has given its last piece and ends
      m.worker.join();
    }
  } else if (m.current) {
    m.current->clear();
  }
  if (!m.current) return std::unexpected(m.current.error());
  return std::string_view(*m.current);
}

std::expected<ZipPartStream, std::string> ZipParts::stream_text(std::string_view name, std::uint64_t limit) const {
  return open_stream(name, limit, true);
}

std::expected<ZipPartStream, std::string> ZipParts::stream(std::string_view name, std::uint64_t limit) const {
  return open_stream(name, limit, false);
}

std::expected<ZipPartStream, std::string> ZipParts::open_stream(std::string_view name, std::uint64_t limit,
                                                                bool text) const {
  zip_stat_t st;
  auto opened = open_part(impl_->za, impl_->locate(name), name, limit, st);
  if (!opened) return std::unexpected(std::move(opened.error()));
  using Impl = ZipPartStream::Impl;
  auto impl = std::make_unique<Impl>();
  impl->file = *opened;
  impl->name = std::string(name);
  impl->limit = limit;
  impl->text = text;
  // A small part inflates on the reader's thread, in pieces of its own size: a workbook of many
  // small sheets would otherwise start a thread and clear a large buffer for each.
  if ((st.valid & ZIP_STAT_SIZE) && st.size < 4 * Impl::kPiece) {
    impl->piece_size = std::clamp<std::size_t>(static_cast<std::size_t>(st.size) + 1, 4096, Impl::kPiece);
    return ZipPartStream(std::move(impl));
  }
  Impl* raw = impl.get();
  try {
    impl->worker = std::thread([raw] { raw->run(); });
  } catch (const std::system_error&) {
    // Without a thread of its own the part inflates on the reader's.
  }
  return ZipPartStream(std::move(impl));
}

std::expected<std::string, std::string> ZipParts::read_text(std::string_view name, std::uint64_t limit) const {
  auto bytes = read(name, limit);
  if (!bytes) return bytes;
  const std::int64_t bad = pellucora_platform::first_invalid_utf8(*bytes);
  if (bad >= 0) return std::unexpected(fmt::format("the part {} is not UTF-8 text (at byte {})", name, bad));
  return bytes;
}

std::expected<std::string, std::string> write_zip_package(std::span<const ZipPart> parts, bool first_stored) {
  struct Entry {
    std::uint32_t crc, csize, usize, offset;
    std::uint16_t method;
  };
  std::vector<Entry> entries;
  entries.reserve(parts.size());
  std::size_t total = 0;
  for (const auto& p : parts) total += p.data.size() / 3 + p.name.size() + 64;
  std::string out;
  out.reserve(total + 1024);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (parts.size() > 0xFFFF) return std::unexpected(std::string("too many parts for a ZIP archive"));

  libdeflate_compressor* comp = libdeflate_alloc_compressor(6);
  if (!comp) return std::unexpected(std::string("out of memory while writing the ZIP archive"));
  std::string deflated;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const ZipPart& p = parts[i];
    if (p.data.size() > kMax || p.name.size() > 0xFFFF) {
      libdeflate_free_compressor(comp);
      return std::unexpected(fmt::format("the part {} is too large for a ZIP archive", p.name));
    }
    Entry e{};
    e.crc = libdeflate_crc32(0, p.data.data(), p.data.size());
    e.usize = static_cast<std::uint32_t>(p.data.size());
    std::string_view body = p.data;
    e.method = 0;
    if (!(first_stored && i == 0)) {
      deflated.resize(libdeflate_deflate_compress_bound(comp, p.data.size()));
      const std::size_t n =
          libdeflate_deflate_compress(comp, p.data.data(), p.data.size(), deflated.data(), deflated.size());
      if (n == 0) {
        libdeflate_free_compressor(comp);
        return std::unexpected(fmt::format("cannot compress the part {}", p.name));
      }
      body = std::string_view(deflated.data(), n);
      e.method = 8;
    }
    e.csize = static_cast<std::uint32_t>(body.size());
    if (out.size() > kMax) {
      libdeflate_free_compressor(comp);
      return std::unexpected(std::string("the package is too large for a ZIP archive"));
    }
    e.offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, e.method == 8 ? 20 : 10);
    put16(out, 0);  // flags
    put16(out, e.method);
    put16(out, kDosTime0);
    put16(out, kDosDate1980);
    put32(out, e.crc);
    put32(out, e.csize);
    put32(out, e.usize);
    put16(out, static_cast<std::uint32_t>(p.name.size()));
    put16(out, 0);  // no extra field
    out.append(p.name);
    out.append(body);
    entries.push_back(e);
  }
  libdeflate_free_compressor(comp);
  if (out.size() > kMax) return std::unexpected(std::string("the package is too large for a ZIP archive"));
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Entry& e = entries[i];
    put32(out, 0x02014b50);
    put16(out, 20);  // made by: MS-DOS attributes, ZIP 2.0
    put16(out, e.method == 8 ? 20 : 10);
    put16(out, 0);
    put16(out, e.method);
    put16(out, kDosTime0);
    put16(out, kDosDate1980);
    put32(out, e.crc);
    put32(out, e.csize);
    put32(out, e.usize);
    put16(out, static_cast<std::uint32_t>(parts[i].name.size()));
    put16(out, 0);  // extra
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, 0);  // external attributes
    put32(out, e.offset);
    out.append(parts[i].name);
  }
  if (out.size() > kMax) return std::unexpected(std::string("the package is too large for a ZIP archive"));
  const std::uint32_t cd_size = static_cast<std::uint32_t>(out.size() - cd_offset);
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(parts.size()));
  put16(out, static_cast<std::uint32_t>(parts.size()));
  put32(out, cd_size);
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

bool odf_encrypted(const ZipParts& package) {
  // Each encrypted part has an encryption-data element in the manifest; the manifest itself never is.
  if (!package.contains("META-INF/manifest.xml")) return false;
  auto manifest = package.read("META-INF/manifest.xml", 16ull << 20);
  return manifest && manifest->find("encryption-data") != std::string::npos;
}

}  // namespace pellucora_containers
