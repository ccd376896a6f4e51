#include "pellucora/containers/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive_internal.hpp"
#include "pellucora/core/naming.hpp"
#include "pellucora/core/warnings.hpp"
#include "pellucora/platform/io.hpp"
#include "pellucora/platform/text.hpp"
#include "zip_directory.hpp"

namespace pellucora_containers {

using namespace pellucora_core;

namespace fs = std::filesystem;

namespace archive_detail {

ArchiveError system_error(int err) {
  return ArchiveError{std::error_code(err, std::system_category()),
                      fmt::format("{} (os error {})", std::strerror(err), err)};
}

ArchiveError system_error(std::error_code code) {
  return ArchiveError{code, fmt::format("{} (os error {})", code.message(), code.value())};
}

bool is_utf8(const fs::path& path) { return pellucora_platform::is_valid_utf8(path.native()); }

ArchiveResult<fs::path> reserve_unique_file(const fs::path& folder, std::string_view stem, std::string_view suffix,
                                            std::string_view ext) {
  auto made = create_unique_file(folder, stem, suffix, ext);
  if (!made) return std::unexpected(ArchiveError{made.error().code, engine_error_message(made.error())});
  return *made;
}

ArchiveResult<fs::path> reserve_unique_dir(const fs::path& folder, std::string_view name) {
  auto made = create_unique_dir(folder, name);
  if (!made) return std::unexpected(ArchiveError{made.error().code, engine_error_message(made.error())});
  return *made;
}

}  // namespace archive_detail

using namespace archive_detail;

namespace {

std::atomic<std::uint32_t> g_archive_counter{0};

enum class ArchiveKind { TarGz, Tar, Zip, Gz };

using Fd = pellucora_platform::UniqueFd;

std::string show(std::string_view raw) { return pellucora_platform::lossy_utf8(raw); }

std::string size_text(std::uint64_t bytes) {
  if (bytes >= (1ULL << 30) && bytes % (1ULL << 30) == 0) return fmt::format("{} GiB", bytes >> 30);
  return fmt::format("{} bytes", bytes);
}

bool is_drive_form(std::string_view raw) {
  return raw.size() >= 2 && raw[1] == ':' &&
         ((raw[0] >= 'a' && raw[0] <= 'z') || (raw[0] >= 'A' && raw[0] <= 'Z'));
}

/// The components of an entry name. Both separators count, since archives made on
/// Windows may use either; absolute, drive and ".." forms never reach the disk.
std::expected<std::vector<std::string>, ArchiveError> split_entry_name(std::string_view raw) {
  auto outside = [&] {
    return std::unexpected(archive_error(fmt::format("entry `{}` would be written outside the folder", show(raw))));
  };
  if (raw.empty()) return std::unexpected(archive_error("an entry has no name"));
  if (raw.front() == '/' || raw.front() == '\\' || is_drive_form(raw)) return outside();
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t end = raw.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view part = raw.substr(start, end - start);
    if (part == "..") return outside();
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

ArchiveError cancelled_error() {
  return ArchiveError{std::make_error_code(std::errc::operation_canceled), "cancelled"};
}

/// Writes entries below one folder through descriptors, never following a link,
/// and keeps the counts that stop archive bombs.
class Sink {
 public:
  Sink(int root, const ExtractLimits& limits, const pellucora_core::CancelFlag& cancel)
      : root_(root), limits_(limits), cancel_(cancel) {}

  ArchiveResult<void> count_entry() {
    if (cancel_.is_set()) return std::unexpected(cancelled_error());
    if (++entries_ > limits_.max_entries) {
      return std::unexpected(archive_error(
          fmt::format("the archive holds more than {} entries; it was not extracted", limits_.max_entries)));
    }
    return {};
  }

  ArchiveResult<void> add_bytes(std::uint64_t n) {
    if (cancel_.is_set()) return std::unexpected(cancelled_error());
    total_ += n;
    if (total_ > limits_.max_total_bytes) return std::unexpected(too_big());
    return {};
  }

  std::uint64_t max_total_bytes() const { return limits_.max_total_bytes; }

  ArchiveError too_big() const {
    return archive_error(fmt::format("the archive unpacks to more than {}; it was not extracted",
                                     size_text(limits_.max_total_bytes)));
  }

  /// Opens (creating as needed) the folder that holds the last component.
  ArchiveResult<Fd> open_parent(const std::vector<std::string>& parts, std::string_view raw) {
    return open_dirs(parts, parts.size() - 1, raw);
  }

  /// A folder entry. Its own permission bits are applied once everything is written and moved
  /// (`apply_folder_modes`): a folder without write or search bits could not be filled or moved.
  ArchiveResult<void> make_dir(const std::vector<std::string>& parts, std::string_view raw,
                               std::optional<std::uint32_t> mode) {
    auto fd = open_dirs(parts, parts.size(), raw);
    if (!fd) return std::unexpected(fd.error());
    if (mode) folder_modes_[parts] = *mode & 0777;
    return {};
  }

  /// A new file for an entry. With the archive's Unix permission bits it gets those (never
  /// set-uid, set-gid or sticky) less the umask, as unzip and tar give them; without, the default.
  /// A name written before is replaced, not truncated, so a hard link to it keeps its data.
  ArchiveResult<Fd> create_file(const std::vector<std::string>& parts, std::string_view raw,
                                std::optional<std::uint32_t> mode) {
    auto parent = open_parent(parts, raw);
    if (!parent) return std::unexpected(parent.error());
    ::unlinkat(parent->get(), parts.back().c_str(), 0);
    int fd = ::openat(parent->get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode ? (*mode & 0777) : 0666);
    if (fd < 0) return std::unexpected(entry_error(raw, errno));
    return Fd(fd);
  }

  /// Makes `parts` a hard link to the regular file `target` written earlier in this run, both
  /// inside the folder. False when the file system makes no such link (the caller copies).
  ArchiveResult<bool> hard_link(const std::vector<std::string>& target, std::string_view target_raw,
                                const std::vector<std::string>& parts, std::string_view raw) {
    auto from = open_dirs(target, target.size() - 1, target_raw, /*create=*/false);
    struct stat st {};
    if (!from || ::fstatat(from->get(), target.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      return std::unexpected(archive_error(fmt::format("entry `{}` links to a missing entry", show(raw))));
    }
    if (target == parts) return true;
    auto to = open_parent(parts, raw);
    if (!to) return std::unexpected(to.error());
    ::unlinkat(to->get(), parts.back().c_str(), 0);
    if (::linkat(from->get(), target.back().c_str(), to->get(), parts.back().c_str(), 0) == 0) return true;
    if (errno == EMLINK || errno == EPERM || errno == EXDEV || errno == ENOTSUP) return false;
    return std::unexpected(entry_error(raw, errno));
  }

  ArchiveResult<Fd> open_existing(const std::vector<std::string>& parts, std::string_view raw) {
    auto parent = open_dirs(parts, parts.size() - 1, raw, /*create=*/false);
    if (!parent) return std::unexpected(parent.error());
    int fd = ::openat(parent->get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(entry_error(raw, errno));
    return Fd(fd);
  }

  const std::map<std::vector<std::string>, std::uint32_t>& folder_modes() const { return folder_modes_; }

  /// An entry that is not extracted while the rest is: named, with the reason,
  /// for the warning the result carries. The first few are kept word for word.
  /// `link`: the entry is a symbolic or a hard link.
  void leave_out(std::string_view raw, std::string_view reason, bool link = false) {
    if (left_out_.size() < kNamedLeftOut)
      left_out_.push_back(fmt::format("`{}` was left out: {}", pellucora_platform::echo_value(show(raw)), reason));
    ++left_out_count_;
    only_links_left_out_ = only_links_left_out_ && link;
  }
  /// Why nothing came out of an archive whose every entry was left out, naming them as
  /// the warnings do; none when nothing was left out (the archive is empty).
  std::optional<std::string> nothing_extracted() const {
    if (left_out_count_ == 0) return std::nullopt;
    std::string text = only_links_left_out_ ? "every entry was a link, so nothing was extracted"
                                            : "every entry was left out, so nothing was extracted";
    const char* separator = ": ";
    for (const auto& w : left_out_warnings()) {
      text += separator;
      text += w;
      separator = "; ";
    }
    return text;
  }
  std::vector<std::string> left_out_warnings() const {
    std::vector<std::string> out = left_out_;
    if (left_out_count_ > left_out_.size())
      out.push_back(fmt::format("{} more entries were left out", left_out_count_ - left_out_.size()));
    return out;
  }

  /// What an entry written in this run is: 'f' a file, 'd' a folder, 'l' a
  /// symbolic link (never made), 'o' anything else (never made).
  void note_kind(const std::vector<std::string>& parts, char kind) { kinds_[parts] = kind; }
  char kind_of(const std::vector<std::string>& parts) const {
    auto it = kinds_.find(parts);
    return it == kinds_.end() ? '\0' : it->second;
  }

  static ArchiveError entry_error(std::string_view raw, int err) {
    ArchiveError e = system_error(err);
    e.message = fmt::format("cannot write `{}`: {}", show(raw), e.message);
    return e;
  }

 private:
  ArchiveResult<Fd> open_dirs(const std::vector<std::string>& parts, std::size_t count, std::string_view raw,
                              bool create = true) {
    Fd cur(::dup(root_));
    if (!cur) return std::unexpected(system_error(errno));
    for (std::size_t i = 0; i < count; ++i) {
      if (create && ::mkdirat(cur.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(entry_error(raw, errno));
      }
      int next = ::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return std::unexpected(entry_error(raw, errno));
      cur = Fd(next);
    }
    return cur;
  }

  int root_;
  ExtractLimits limits_;
  pellucora_core::CancelFlag cancel_;
  std::uint64_t entries_ = 0;
  std::uint64_t total_ = 0;
  std::map<std::vector<std::string>, std::uint32_t> folder_modes_;
  static constexpr std::size_t kNamedLeftOut = 20;
  std::vector<std::string> left_out_;
  std::uint64_t left_out_count_ = 0;
  bool only_links_left_out_ = true;
  std::map<std::vector<std::string>, char> kinds_;
};

ArchiveResult<void> write_all(int fd, const char* data, std::size_t size, std::string_view raw) {
  if (auto ec = pellucora_platform::write_all(fd, {data, size}))
    return std::unexpected(Sink::entry_error(raw, ec.value()));
  return {};
}

void set_mtime(int fd, std::int64_t seconds) {
  if (seconds <= 0) return;
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = 0;
  ::futimens(fd, times);
}

ArchiveError zip_error_text(zip_error_t* error) { return archive_error(zip_error_strerror(error)); }

bool read_at(int fd, std::uint64_t offset, void* out, std::size_t size) {
  return pellucora_platform::read_exact_at(fd, out, size, offset);
}

// Far beyond the directory of the most entries an archive may hold by default, with long names.
constexpr std::uint64_t kMaxZipDirectory = 1ULL << 30;

// The message of a fault that the directory check found.
ArchiveError zip_fault_error(detail::ZipFault fault, const detail::ZipDirectoryLimits& limits) {
  using detail::ZipFault;
  switch (fault) {
    case ZipFault::NotZip: {
      zip_error_t error;
      zip_error_init_with_code(&error, ZIP_ER_NOZIP);
      ArchiveError e = zip_error_text(&error);
      zip_error_fini(&error);
      return e;
    }
    case ZipFault::SplitPart:
      return archive_error(
          "this is one part of a split ZIP archive (.z01, .z02, ...), which cannot be extracted; "
          "join the parts into one archive first");
    case ZipFault::TooManyEntries:
      return archive_error(
          fmt::format("the archive holds more than {} entries; it was not extracted", limits.max_entries));
    case ZipFault::DirectoryTooLarge:
      return archive_error(fmt::format("the archive's directory is larger than {}; it was not extracted",
                                       size_text(limits.max_directory_bytes)));
    case ZipFault::Overlap: return archive_error("the archive is damaged: its entries overlap; it was not extracted");
    case ZipFault::NoLocalHeader:
    case ZipFault::Damaged: break;
  }
  return archive_error("the archive is damaged: its directory does not match its entries; it was not extracted");
}

/// A folder entry: its name ends with a separator, its Unix mode says so, or only the MS-DOS
/// attribute marks it, as old DOS and Windows archivers write folders.
bool is_folder_entry(std::string_view raw, std::uint8_t opsys, std::uint32_t attributes) {
  constexpr std::uint32_t kDosFolder = 0x10;
  const std::uint32_t mode = opsys == ZIP_OPSYS_UNIX ? attributes >> 16 : 0;
  if (raw.back() == '/' || raw.back() == '\\' || (mode & S_IFMT) == S_IFDIR) return true;
  return (attributes & kDosFolder) != 0 && mode == 0;
}

ArchiveResult<void> unpack_zip(int fd, std::uint64_t size, const ExtractLimits& limits, Sink& sink) {
  // The same check as the package reader's, and libzip then reads exactly the directory it found:
  // local headers may differ from the directory (streamed entries with data descriptors, other
  // times), but every entry needs its own local header and no two may share bytes. Bytes before
  // the archive (a self-extractor) are taken when the directory's offsets are short by exactly them.
  const detail::ZipDirectoryLimits dir_limits{
      .max_entries = limits.max_entries, .max_directory_bytes = kMaxZipDirectory, .allow_prefix = true};
  detail::ReadAt read = [fd](std::uint64_t offset, void* out, std::size_t n) { return read_at(fd, offset, out, n); };
  auto dir = detail::check_zip_directory(read, size, dir_limits);
  if (!dir) return std::unexpected(zip_fault_error(dir.error(), dir_limits));
  zip_error_t open_error;
  zip_error_init(&open_error);
  zip_source_t* src = detail::checked_zip_source(read, *dir, &open_error);
  zip_t* za = src ? ::zip_open_from_source(src, ZIP_RDONLY, &open_error) : nullptr;
  if (!za) {
    ArchiveError e = zip_error_text(&open_error);
    if (src) ::zip_source_free(src);
    zip_error_fini(&open_error);
    return std::unexpected(e);
  }
  zip_error_fini(&open_error);
  std::unique_ptr<zip_t, decltype(&::zip_discard)> guard(za, &::zip_discard);

  const zip_int64_t count = ::zip_get_num_entries(za, 0);
  std::uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    if (auto r = sink.count_entry(); !r) return r;
    zip_stat_t st;
    if (::zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) return std::unexpected(zip_error_text(zip_get_error(za)));
    if (st.valid & ZIP_STAT_SIZE) declared += st.size;
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      return std::unexpected(archive_error("the archive is password-protected, which is not supported"));
  }
  // Refuse an archive that says up front it is too big, before anything is written.
  if (declared > sink.max_total_bytes()) return std::unexpected(sink.too_big());

  std::set<std::string> seen;
  std::unordered_set<std::string_view> raw_names;
  std::vector<char> buffer(64 * 1024);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    if (::zip_stat_index(za, index, 0, &st) != 0) return std::unexpected(zip_error_text(zip_get_error(za)));
    std::string_view raw = st.name ? st.name : "";
    auto parts = split_entry_name(raw);
    if (!parts) return std::unexpected(parts.error());
    if (parts->empty()) continue;

    std::uint8_t opsys = 0;
    std::uint32_t attributes = 0;
    ::zip_file_get_external_attributes(za, index, 0, &opsys, &attributes);
    const std::uint32_t mode = opsys == ZIP_OPSYS_UNIX ? attributes >> 16 : 0;
    const bool is_dir = is_folder_entry(raw, opsys, attributes);
    const std::optional<std::uint32_t> unix_mode = mode != 0 ? std::optional(mode) : std::nullopt;

    // Without libzip's consistency check a name may stand twice in the directory.
    const char* raw_name = ::zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (raw_name && !raw_names.insert(raw_name).second)
      return std::unexpected(archive_error("the archive is damaged: two entries have the same name"));
    std::string key;
    for (const auto& p : *parts) key += p + "/";
    if (!seen.insert(key).second && !is_dir) {
      return std::unexpected(archive_error(fmt::format("the archive holds `{}` twice", show(raw))));
    }

    if ((mode & S_IFMT) == S_IFLNK) {
      // As in a TAR: a link is never made, whatever its target, and nothing is
      // written through one; it is named, and the rest is extracted.
      sink.leave_out(raw, "it is a symbolic link", /*link=*/true);
      continue;
    }
    if (is_dir) {
      if (auto r = sink.make_dir(*parts, raw, unix_mode); !r) return r;
      continue;
    }
    // Whatever else the mode claims (a FIFO's, as `zip x.zip -` stores what it read from a
    // pipe, a device's, a socket's), what the entry holds is data: it becomes a regular file,
    // as unzip makes it. No special file is ever made.

    auto out = sink.create_file(*parts, raw, unix_mode);
    if (!out) return std::unexpected(out.error());
    zip_file_t* zf = ::zip_fopen_index(za, index, 0);
    if (!zf) return std::unexpected(zip_error_text(zip_get_error(za)));
    std::unique_ptr<zip_file_t, decltype(&::zip_fclose)> file_guard(zf, &::zip_fclose);
    const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    std::uint64_t written = 0;
    while (true) {
      zip_int64_t n = ::zip_fread(zf, buffer.data(), buffer.size());
      if (n < 0) {
        return std::unexpected(archive_error(fmt::format("`{}`: {}", show(raw), zip_error_strerror(zip_file_get_error(zf)))));
      }
      if (n == 0) break;
      written += static_cast<std::uint64_t>(n);
      if (written > size) {
        return std::unexpected(
            archive_error(fmt::format("entry `{}` holds more data than its header says; it was not extracted", show(raw))));
      }
      if (auto r = sink.add_bytes(static_cast<std::uint64_t>(n)); !r) return r;
      if (auto r = write_all(out->get(), buffer.data(), static_cast<std::size_t>(n), raw); !r) return r;
    }
    if (written != size) {
      return std::unexpected(archive_error(fmt::format("entry `{}` is shorter than its header says", show(raw))));
    }
    if (st.valid & ZIP_STAT_MTIME) set_mtime(out->get(), st.mtime);
  }
  return {};
}

struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
  ArchiveError error() const {
    const char* text = archive_error_string(a);
    return archive_error(text ? text : "the archive is damaged");
  }
};

ArchiveResult<void> copy_data(archive* a, int fd, std::string_view raw, Sink& sink, std::vector<char>& buffer) {
  while (true) {
    la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n < 0) {
      const char* text = archive_error_string(a);
      return std::unexpected(archive_error(fmt::format("`{}`: {}", show(raw), text ? text : "damaged data")));
    }
    if (n == 0) return {};
    if (auto r = sink.add_bytes(static_cast<std::uint64_t>(n)); !r) return r;
    if (auto r = write_all(fd, buffer.data(), static_cast<std::size_t>(n), raw); !r) return r;
  }
}

/// One gzip layer, as `gzip -dc` reads it: members one after another, then trailing zeros or other
/// bytes that are no member ignored. What it gives is never looked at for another gzip layer.
class GzipInput {
 public:
  explicit GzipInput(int fd) : fd_(fd), in_(64 * 1024) {}
  ~GzipInput() {
    if (started_) inflateEnd(&z_);
  }
  GzipInput(const GzipInput&) = delete;
  GzipInput& operator=(const GzipInput&) = delete;

  /// Up to `size` bytes of the decompressed stream; 0 at its end.
  ArchiveResult<std::size_t> read(char* out, std::size_t size) {
    if (done_) return 0;
    if (!started_) {
      if (auto r = start(); !r) return std::unexpected(r.error());
      if (done_) return 0;
    }
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1U << 30));
    while (z_.avail_out > 0) {
      if (z_.avail_in == 0) {
        auto got = fill();
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return std::unexpected(archive_error("truncated gzip input"));
      }
      const int r = inflate(&z_, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        auto more = next_member();
        if (!more) return std::unexpected(more.error());
        if (!*more) {
          done_ = true;
          break;
        }
        continue;
      }
      if (r == Z_MEM_ERROR) return std::unexpected(archive_error("out of memory while reading the gzip data"));
      if (r != Z_OK && !(r == Z_BUF_ERROR && z_.avail_in == 0))
        return std::unexpected(archive_error(fmt::format("damaged gzip data: {}", z_.msg ? z_.msg : "invalid data")));
      if (z_.avail_out < size) break;  // some output: give it now
    }
    return size - z_.avail_out;
  }

 private:
  ArchiveResult<std::size_t> fill() {
    // Unread input moves to the front; the rest of the buffer is filled from the file.
    if (z_.avail_in > 0 && z_.next_in != in_.data()) std::memmove(in_.data(), z_.next_in, z_.avail_in);
    z_.next_in = in_.data();
    const auto n = pellucora_platform::read_some(fd_, in_.data() + z_.avail_in, in_.size() - z_.avail_in);
    if (!n) return std::unexpected(system_error(n.error()));
    z_.avail_in += static_cast<uInt>(*n);
    return *n;
  }

  ArchiveResult<void> start() {
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK)
      return std::unexpected(archive_error("cannot start the gzip decoder"));
    started_ = true;
    z_.next_in = in_.data();
    while (z_.avail_in < 2) {
      auto got = fill();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
    }
    if (z_.avail_in < 2 || in_[0] != 0x1f || in_[1] != 0x8b) return std::unexpected(archive_error("not a gzip file"));
    return {};
  }

  // After a member: true when another member follows.
  ArchiveResult<bool> next_member() {
    while (z_.avail_in < 2) {
      auto got = fill();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
    }
    if (z_.avail_in < 2 || z_.next_in[0] != 0x1f || z_.next_in[1] != 0x8b) return false;
    if (inflateReset(&z_) != Z_OK) return std::unexpected(archive_error("cannot restart the gzip decoder"));
    return true;
  }

  int fd_;
  std::vector<unsigned char> in_;
  z_stream z_{};
  bool started_ = false;
  bool done_ = false;
};

la_ssize_t gzip_read_callback(archive* a, void* client, const void** buffer) {
  auto* state = static_cast<std::pair<GzipInput*, std::vector<char>>*>(client);
  auto got = state->first->read(state->second.data(), state->second.size());
  if (!got) {
    archive_set_error(a, got.error().code.value(), "%s", got.error().message.c_str());
    return -1;
  }
  *buffer = state->second.data();
  return static_cast<la_ssize_t>(*got);
}

/// True when an entry's name, below the folder it is unpacked in and the one
/// it is moved to, would make a path longer than the system takes (4096
/// bytes on Linux), with room left for those folders' own names.
bool name_too_long(const std::vector<std::string>& parts) {
  constexpr std::size_t kLongestName = 3072;
  std::size_t length = 0;
  for (const auto& p : parts) length += p.size() + 1;
  return length > kLongestName;
}

ArchiveResult<void> unpack_tar(int fd, bool gzip, Sink& sink) {
  ReadArchive ra;
  archive_read_support_format_tar(ra.a);
  // The TAR reader sees exactly one gzip layer, decoded here: libarchive's own filter would also
  // unpack a gzip found inside, layer after layer.
  GzipInput input(fd);
  std::pair<GzipInput*, std::vector<char>> state{&input, std::vector<char>(64 * 1024)};
  const int opened = gzip ? archive_read_open(ra.a, &state, nullptr, gzip_read_callback, nullptr)
                          : archive_read_open_fd(ra.a, fd, 8192);
  if (opened != ARCHIVE_OK) return std::unexpected(ra.error());
  std::vector<char> buffer(64 * 1024);
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(ra.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(ra.error());
    if (auto c = sink.count_entry(); !c) return c;
    const char* name = archive_entry_pathname(entry);
    std::string_view raw = name ? name : "";
    auto parts = split_entry_name(raw);
    if (!parts) return std::unexpected(parts.error());
    if (parts->empty()) continue;
    // A name nested deeper than a path may be long could be made one folder
    // at a time, but never moved or read back by its path.
    if (name_too_long(*parts)) {
      sink.leave_out(raw, "its name is too long for this system");
      continue;
    }
    // An entry whose folder cannot be made (a file of the archive holds that
    // name) is left out, and the rest extracted.
    auto left_out_when_blocked = [&](const ArchiveError& e) {
      if (e.code != std::errc::not_a_directory && e.code != std::errc::filename_too_long) return false;
      sink.leave_out(raw, e.code == std::errc::not_a_directory ? "a part of its name is a file, not a folder"
                                                               : "its name is too long for this system");
      return true;
    };

    if (const char* link = archive_entry_hardlink(entry)) {
      // A hard link to a file already written becomes a hard link again, as tar makes it, so
      // a small archive of many links to one large file cannot unpack to many copies. One to
      // a path outside is left out, as a symbolic link is; one to anything but a file
      // written before has nothing to link to, and is left out too.
      auto target = split_entry_name(link);
      if (!target || target->empty()) {
        sink.leave_out(raw, target ? "it is a hard link to a folder" : "it is a hard link to a path outside the folder",
                       /*link=*/true);
        continue;
      }
      switch (sink.kind_of(*target)) {
        case 'f': break;
        case 'd': sink.leave_out(raw, "it is a hard link to a folder", true); continue;
        case 'l': sink.leave_out(raw, "it is a hard link to a symbolic link", true); continue;
        case 'o': sink.leave_out(raw, "it is a hard link to a device, a FIFO or a socket", true); continue;
        default: sink.leave_out(raw, "it is a hard link to an entry that does not come before it", true); continue;
      }
      auto linked = sink.hard_link(*target, link, *parts, raw);
      if (!linked && left_out_when_blocked(linked.error())) continue;
      if (!linked) return std::unexpected(linked.error());
      sink.note_kind(*parts, 'f');
      if (*linked) continue;
      // The file system makes no hard links here: a copy, counted against the size limit.
      auto in = sink.open_existing(*target, link);
      if (!in) return std::unexpected(in.error());
      struct stat st {};
      if (::fstat(in->get(), &st) != 0) return std::unexpected(Sink::entry_error(raw, errno));
      auto out = sink.create_file(*parts, raw, st.st_mode & 0777);
      if (!out && left_out_when_blocked(out.error())) continue;
      if (!out) return std::unexpected(out.error());
      while (true) {
        const auto n = pellucora_platform::read_some(in->get(), buffer.data(), buffer.size());
        if (!n) return std::unexpected(Sink::entry_error(raw, n.error().value()));
        if (*n == 0) break;
        if (auto a = sink.add_bytes(*n); !a) return a;
        if (auto w = write_all(out->get(), buffer.data(), *n, raw); !w) return w;
      }
      continue;
    }

    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        if (auto m = sink.make_dir(*parts, raw, archive_entry_perm(entry)); !m) {
          if (left_out_when_blocked(m.error())) continue;
          return m;
        }
        sink.note_kind(*parts, 'd');
        break;
      case AE_IFREG: {
        auto out = sink.create_file(*parts, raw, archive_entry_perm(entry));
        if (!out && left_out_when_blocked(out.error())) continue;
        if (!out) return std::unexpected(out.error());
        if (auto c = copy_data(ra.a, out->get(), raw, sink, buffer); !c) return c;
        if (archive_entry_mtime_is_set(entry)) set_mtime(out->get(), archive_entry_mtime(entry));
        sink.note_kind(*parts, 'f');
        break;
      }
      case AE_IFLNK:
        // Links are never made (they are removed before anything is moved), and
        // nothing is ever written through one: whatever its target, it is left
        // out, with a word, and the rest of the archive is extracted.
        sink.leave_out(raw, "it is a symbolic link", /*link=*/true);
        sink.note_kind(*parts, 'l');
        break;
      default: {
        // Devices, FIFOs and sockets are never made.
        const auto type = archive_entry_filetype(entry);
        sink.leave_out(raw, type == AE_IFIFO                       ? "it is a FIFO"
                            : type == AE_IFSOCK                    ? "it is a socket"
                            : type == AE_IFCHR || type == AE_IFBLK ? "it is a device"
                                                                   : "it is not a file or a folder");
        sink.note_kind(*parts, 'o');
        break;
      }
    }
  }
  return {};
}

ArchiveResult<void> unpack_gz(int fd, const std::string& stem, Sink& sink) {
  GzipInput input(fd);
  std::vector<char> buffer(64 * 1024);
  auto first = input.read(buffer.data(), buffer.size());
  if (!first) return std::unexpected(first.error());
  std::vector<std::string> parts{stem};
  auto out = sink.create_file(parts, stem, std::nullopt);
  if (!out) return std::unexpected(out.error());
  for (auto got = first;; got = input.read(buffer.data(), buffer.size())) {
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return {};
    if (auto r = sink.add_bytes(*got); !r) return r;
    if (auto r = write_all(out->get(), buffer.data(), *got, stem); !r) return r;
  }
}

bool starts_like_gzip(int fd) {
  unsigned char magic[2];
  return read_at(fd, 0, magic, sizeof magic) && magic[0] == 0x1f && magic[1] == 0x8b;
}

/// The process's umask, read without changing it (umask(2) would, for every thread at once).
mode_t current_umask() {
  static const mode_t mask = [] {
    Fd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    char text[4096];
    const auto n = fd ? pellucora_platform::read_some(fd.get(), text, sizeof text - 1)
                      : std::expected<std::size_t, std::error_code>(0);
    const std::size_t got = n ? *n : 0;
    text[got] = '\0';
    const std::string_view status(text, got);
    const auto at = status.find("Umask:");
    if (at == std::string_view::npos) return mode_t{022};
    return static_cast<mode_t>(std::strtoul(text + at + 6, nullptr, 8) & 0777);
  }();
  return mask;
}

/// Gives the extracted folders the permission bits their entries hold, less the umask, deepest
/// first so that a folder closed to its owner is closed only after what is inside it. `skip`
/// leading name parts are the folder that became `result` itself. Failures change nothing else.
void apply_folder_modes(const std::map<std::vector<std::string>, std::uint32_t>& modes, const fs::path& result,
                        std::size_t skip) {
  std::vector<std::pair<const std::vector<std::string>*, std::uint32_t>> order;
  for (const auto& [parts, mode] : modes)
    if (parts.size() >= skip) order.emplace_back(&parts, mode);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first->size() > b.first->size(); });
  for (const auto& [parts, mode] : order) {
    Fd cur(::open(result.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    for (std::size_t i = skip; cur && i < parts->size(); ++i)
      cur = Fd(::openat(cur.get(), (*parts)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (cur) ::fchmod(cur.get(), static_cast<mode_t>(mode & ~current_umask() & 0777));
  }
}

/// Splits a file name into stem and extension the way file names are read
/// everywhere else: the last dot, unless it is the first character.
std::pair<std::string, std::string> stem_and_ext(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

ArchiveError archive_error(std::string message) {
  return ArchiveError{std::make_error_code(std::errc::invalid_argument), std::move(message)};
}

EngineError to_engine_error(const ArchiveError& error) { return EngineError::io(error.message, error.code); }

fs::path archive_temp_path(const fs::path& folder, std::string_view kind) {
  return pellucora_core::temp_path(folder, kind, g_archive_counter.fetch_add(1));
}

ArchiveResult<void> remove_links(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(system_error(ec));
  for (const auto& entry : it) {
    auto status = entry.symlink_status(ec);
    if (ec) return std::unexpected(system_error(ec));
    if (fs::is_symlink(status)) {
      if (!fs::remove(entry.path(), ec) && ec) return std::unexpected(system_error(ec));
    } else if (fs::is_directory(status)) {
      if (auto r = remove_links(entry.path()); !r) return r;
    }
  }
  return {};
}

// A failure on the output side (a full or read-only disk, a folder that went
// away) names where the result was to go, so it never reads as a fault of the
// archive the reporter puts before it.
ArchiveError unpack_error(ArchiveError error, const fs::path& out_folder) {
  const auto cause = output_side_cause(error.message, error.code, out_folder);
  if (!cause) return error;
  return ArchiveError{cause, fmt::format("cannot write into {}: {}", show(out_folder.native()),
                                         engine_error_message(EngineError::io(cause)))};
}

ArchiveError move_error(const fs::path& to, std::error_code code) {
  return ArchiveError{code, fmt::format("cannot move the result to {}: {}", show(to.native()),
                                        engine_error_message(EngineError::io(code)))};
}

ArchiveResult<fs::path> move_entries(const fs::path& from, const fs::path& to) {
  auto fail = [&](std::error_code code) -> ArchiveResult<fs::path> {
    std::error_code ignored;
    fs::remove_all(to, ignored);
    return std::unexpected(move_error(to, code));
  };
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return fail(ec);
  for (const auto& entry : it) {
    fs::rename(entry.path(), to / entry.path().filename(), ec);
    if (ec) return fail(ec);
  }
  return to;
}

namespace {
ArchiveResult<fs::path> place_extracted(const fs::path& temp, const fs::path& out_folder, const std::string& stem,
                                        const Sink& sink);
}  // namespace

ArchiveResult<fs::path> extract_archive(const fs::path& archive, const fs::path& out_folder,
                                        const ExtractLimits& limits, const pellucora_core::CancelFlag& cancel) {
  const fs::path file_name = archive.filename();
  const std::string name = file_name.native();
  if (name.empty() || !is_utf8(file_name)) return std::unexpected(archive_error("bad name"));

  static constexpr std::pair<std::string_view, ArchiveKind> kSuffixes[] = {
      {".tar.gz", ArchiveKind::TarGz}, {".tgz", ArchiveKind::TarGz}, {".tar", ArchiveKind::Tar},
      {".zip", ArchiveKind::Zip},      {".gz", ArchiveKind::Gz},
  };
  const std::string lower = pellucora_platform::ascii_lower(name);
  std::optional<ArchiveKind> kind;
  std::string stem;
  for (const auto& [suffix, k] : kSuffixes) {
    if (lower.ends_with(suffix)) {
      kind = k;
      stem = name.substr(0, name.size() - suffix.size());
      break;
    }
  }
  if (!kind) return std::unexpected(archive_error("not an archive Pellucora can open"));
  // "..gz" would otherwise name the folder above; such a stem names nothing.
  if (stem.empty() || stem == "." || stem == "..") return std::unexpected(archive_error("bad name"));

  // Opened without waiting, and checked: a FIFO named like an archive would
  // block the read for good, a device would never end.
  Fd input(::open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!input) return std::unexpected(system_error(errno));
  struct stat input_st {};
  if (::fstat(input.get(), &input_st) != 0) return std::unexpected(system_error(errno));
  if (!S_ISREG(input_st.st_mode))
    return std::unexpected(archive_error(fmt::format("`{}` is not a regular file", show(archive.native()))));
  ::fcntl(input.get(), F_SETFL, ::fcntl(input.get(), F_GETFL) & ~O_NONBLOCK);

  const fs::path temp = archive_temp_path(out_folder, "extract");
  if (::mkdir(temp.c_str(), 0700) != 0) return std::unexpected(unpack_error(system_error(errno), out_folder));
  pellucora_core::TempPaths remove_temp;
  remove_temp.push(temp);

  Fd root(::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return std::unexpected(system_error(errno));
  Sink sink(root.get(), limits, cancel);
  ArchiveResult<void> unpacked;
  switch (*kind) {
    case ArchiveKind::Zip:
      unpacked = unpack_zip(input.get(), static_cast<std::uint64_t>(input_st.st_size), limits, sink);
      break;
    // Whether a TAR is inside gzip is read from its first bytes, as tar does: a .tar that was
    // compressed, or a .tar.gz that never was, is still the TAR its name promises.
    case ArchiveKind::Tar:
    case ArchiveKind::TarGz: unpacked = unpack_tar(input.get(), starts_like_gzip(input.get()), sink); break;
    case ArchiveKind::Gz: unpacked = unpack_gz(input.get(), stem, sink); break;
  }
  if (!unpacked) {
    if (cancel.is_set()) return std::unexpected(cancelled_error());
    return std::unexpected(unpack_error(std::move(unpacked.error()), out_folder));
  }
  if (cancel.is_set()) return std::unexpected(cancelled_error());
  if (auto r = remove_links(temp); !r) return std::unexpected(r.error());
  auto made = place_extracted(temp, out_folder, stem, sink);
  // What was left out is said beside the result, which holds the rest.
  if (made)
    for (auto& warning : sink.left_out_warnings()) pellucora_core::append_warning(*made, std::move(warning));
  return made;
}

namespace {

// Moves what was unpacked into `temp` to its place in `out_folder`: the only
// file, the only folder, or a new folder named `stem` holding everything.
ArchiveResult<fs::path> place_extracted(const fs::path& temp, const fs::path& out_folder, const std::string& stem,
                                        const Sink& sink) {
  std::vector<fs::directory_entry> top;
  std::error_code ec;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) top.push_back(*it);
  if (ec) return std::unexpected(system_error(ec));
  if (top.empty()) {
    // Links are left out: an archive of nothing else is not empty, and says which they were.
    if (auto why = sink.nothing_extracted()) return std::unexpected(archive_error(std::move(*why)));
    return std::unexpected(archive_error("the archive is empty"));
  }

  if (top.size() == 1 && top[0].is_regular_file(ec)) {
    const fs::path entry_name = top[0].path().filename();
    auto [entry_stem, entry_ext] = stem_and_ext(entry_name.native());
    if (entry_stem.empty() || !pellucora_platform::is_valid_utf8(entry_stem)) entry_stem = stem;
    if (!pellucora_platform::is_valid_utf8(entry_ext)) entry_ext.clear();
    auto reserved = reserve_unique_file(out_folder, entry_stem, "", entry_ext);
    if (!reserved) return reserved;
    if (::rename(top[0].path().c_str(), reserved->c_str()) != 0) {
      const int err = errno;
      std::error_code ignored;
      fs::remove(*reserved, ignored);
      return std::unexpected(move_error(*reserved, std::error_code(err, std::system_category())));
    }
    return reserved;
  }
  if (top.size() == 1 && top[0].is_directory(ec)) {
    const fs::path entry_name = top[0].path().filename();
    std::string folder_name = is_utf8(entry_name) ? entry_name.native() : stem;
    auto made = reserve_unique_dir(out_folder, folder_name);
    if (!made) return made;
    auto moved = move_entries(top[0].path(), *made);
    if (moved) apply_folder_modes(sink.folder_modes(), *moved, 1);
    return moved;
  }
  auto made = reserve_unique_dir(out_folder, stem);
  if (!made) return made;
  auto moved = move_entries(temp, *made);
  if (moved) apply_folder_modes(sink.folder_modes(), *moved, 0);
  return moved;
}

}  // namespace

}  // namespace pellucora_containers
