#include "pellucora/containers/zip.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "archive_internal.hpp"
#include "pellucora/core/kinds.hpp"
#include "pellucora/core/naming.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_containers {

using namespace pellucora_core;

namespace fs = std::filesystem;
using namespace archive_detail;

namespace {

constexpr std::array<std::string_view, 37> kStoredExtensions = {
    "jpg",  "jpeg", "png",  "gif", "webp", "avif", "heic", "mp4", "m4v", "mov", "mkv", "webm", "avi",
    "mp3",  "m4a",  "aac",  "ogg", "oga",  "opus", "flac", "zip", "gz",  "tgz", "7z",  "rar",  "xz",
    "bz2",  "zst",  "docx", "xlsx", "pptx", "odt", "ods",  "odp", "epub", "jar", "apk"};

/// The external attributes "made by Unix" of an entry: its type and the item's own
/// permission bits, as Info-ZIP keeps them, so that a private key stays private and a
/// script stays runnable once unpacked. Set-uid, set-gid and sticky bits are never
/// stored: unpacked elsewhere they would hand out rights the packer never meant.
std::uint32_t unix_attributes(mode_t type, mode_t mode) {
  return static_cast<std::uint32_t>(type | (mode & 0777)) << 16;
}

/// The last component of a path as the user means it: "photos/" names photos.
fs::path item_name(const fs::path& path) {
  std::string s = path.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  fs::path name = fs::path(s).filename();
  if (name == "." || name == "..") {
    // `zip .` packs the folder under its real name.
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec || real == real.root_path()) return {};
    return real.filename();
  }
  if (name == "/") return {};
  return name;
}

std::string file_stem(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool same_components(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (ia->native() != ib->native()) return false;
  }
  return ia == a.end() && ib == b.end();
}

ArchiveError writer_error(zip_t* za) { return archive_error(zip_strerror(za)); }

// A failure of writing the archive on the output side (a full or read-only
// disk) names the archive, not the input the reporter puts before it.
ArchiveError written_error(ArchiveError error, const fs::path& archive) {
  auto failure = pellucora_core::output_failure(pellucora_core::EngineError::io(error.message, error.code), archive);
  if (failure.text == error.message) return error;
  return ArchiveError{failure.code, pellucora_core::engine_error_message(failure)};
}

ArchiveError cancelled_error() {
  return ArchiveError{std::make_error_code(std::errc::operation_canceled), "cancelled"};
}

struct Packer {
  zip_t* za;
  std::vector<fs::path> skip;
  pellucora_core::CancelFlag cancel;

  ArchiveResult<void> add(const fs::path& path, const std::string& name) {
    if (cancel.is_set()) return std::unexpected(cancelled_error());
    const fs::path own = item_name(path);
    if (is_utf8(own) && own.native().starts_with(kTempNameStart)) return {};
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (!ec) {
      for (const auto& s : skip) {
        if (same_components(canonical, s)) return {};
      }
    }
    struct stat link_st{};
    if (::lstat(path.c_str(), &link_st) != 0) return std::unexpected(system_error(errno));
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      if (S_ISLNK(link_st.st_mode)) return {};  // a dangling link
      return std::unexpected(system_error(errno));
    }
    const auto [dos_date, dos_time] = dos_date_time(static_cast<std::int64_t>(st.st_mtime));

    if (S_ISDIR(st.st_mode)) {
      if (S_ISLNK(link_st.st_mode)) return {};  // links to folders are never entered
      zip_int64_t index = ::zip_dir_add(za, (name + "/").c_str(), ZIP_FL_ENC_UTF_8);
      if (index < 0) return std::unexpected(writer_error(za));
      const auto i = static_cast<zip_uint64_t>(index);
      if (::zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, unix_attributes(S_IFDIR, st.st_mode)) != 0 ||
          ::zip_file_set_dostime(za, i, dos_time, dos_date, 0) != 0) {
        return std::unexpected(writer_error(za));
      }
      std::vector<fs::path> children;
      for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        children.push_back(it->path());
      }
      if (ec) return std::unexpected(system_error(ec));
      std::sort(children.begin(), children.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
      });
      for (const auto& child : children) {
        const fs::path child_name = child.filename();
        if (!is_utf8(child_name)) return std::unexpected(archive_error("bad name"));
        if (auto r = add(child, name + "/" + child_name.native()); !r) return r;
      }
      return {};
    }
    // Devices, FIFOs and sockets have no content to pack, and reading a FIFO would wait forever.
    if (!S_ISREG(st.st_mode)) return {};

    // Opened now so that an unreadable file fails here, with its own error, not when the archive is finished.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_error(errno));
    ::close(fd);
    zip_source_t* source = ::zip_source_file(za, path.c_str(), 0, 0);
    if (!source) return std::unexpected(writer_error(za));
    zip_int64_t index = ::zip_file_add(za, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      ::zip_source_free(source);
      return std::unexpected(writer_error(za));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    const bool stored = is_stored_extension(lowercase_extension(path));
    if (::zip_set_file_compression(za, i, stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, stored ? 0 : 6) != 0 ||
        ::zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, unix_attributes(S_IFREG, st.st_mode)) != 0 ||
        ::zip_file_set_dostime(za, i, dos_time, dos_date, 0) != 0) {
      return std::unexpected(writer_error(za));
    }
    return {};
  }
};

}  // namespace

bool is_stored_extension(std::string_view lowercase_ext) {
  return std::find(kStoredExtensions.begin(), kStoredExtensions.end(), lowercase_ext) != kStoredExtensions.end();
}

std::pair<std::uint16_t, std::uint16_t> dos_date_time(std::int64_t unix_seconds) {
  constexpr std::pair<std::uint16_t, std::uint16_t> kEarliest{(0 << 9) | (1 << 5) | 1, 0};
  if (unix_seconds < 0) unix_seconds = 0;
  const std::int64_t days = unix_seconds / 86400;
  const std::int64_t secs = unix_seconds % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year < 1980 || year > 2107) return kEarliest;
  const std::int64_t hour = secs / 3600, minute = secs / 60 % 60, second = secs % 60;
  const auto date = static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
  const auto time = static_cast<std::uint16_t>((hour << 11) | (minute << 5) | std::min<std::int64_t>(second / 2, 29));
  return {date, time};
}

ArchiveResult<fs::path> zip_paths(const std::vector<fs::path>& paths, const fs::path& out_folder,
                                  const pellucora_core::CancelFlag& cancel) {
  if (paths.empty()) return std::unexpected(archive_error("nothing to compress"));
  // Before anything is made: a FIFO would be packed as an empty file (reading
  // it would wait for ever) and a device is no file at all.
  for (const auto& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      struct stat link_st {};
      if (::lstat(path.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode)) continue;  // a dangling link: left out
      return std::unexpected(system_error(errno));
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      return std::unexpected(archive_error(
          fmt::format("`{}` is not a regular file or a folder", pellucora_platform::lossy_utf8(path.native()))));
  }
  const fs::path first_name = item_name(paths.front());
  if (first_name.empty() || !is_utf8(first_name)) return std::unexpected(archive_error("path has no name"));
  std::error_code ec;
  const std::string base = fs::is_directory(paths.front(), ec) ? first_name.native() : file_stem(first_name.native());

  auto reserved = reserve_unique_file(out_folder, base, "", "zip");
  if (!reserved) return reserved;
  const fs::path temp = archive_temp_path(out_folder, "zip");
  pellucora_core::TempPaths remove_on_failure;
  remove_on_failure.push(*reserved);
  remove_on_failure.push(temp);

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(system_error(errno));
  ::close(fd);
  int code = 0;
  zip_t* za = ::zip_open(temp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!za) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    ArchiveError e = archive_error(zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(e);
  }

  Packer packer{za, {}, cancel};
  // The writer does its work in zip_close; it asks this between blocks.
  ::zip_register_cancel_callback_with_state(
      za, [](zip_t*, void* flag) -> int { return static_cast<pellucora_core::CancelFlag*>(flag)->is_set() ? 1 : 0; },
      nullptr, &packer.cancel);
  for (const auto& p : {temp, *reserved}) {
    fs::path c = fs::canonical(p, ec);
    if (!ec) packer.skip.push_back(std::move(c));
  }
  for (const auto& path : paths) {
    const fs::path name = item_name(path);
    ArchiveResult<void> added = (name.empty() || !is_utf8(name)) ? std::unexpected(archive_error("bad name"))
                                                                 : packer.add(path, name.native());
    if (!added) {
      ::zip_discard(za);
      return std::unexpected(added.error());
    }
  }
  if (::zip_get_num_entries(za, 0) == 0) {
    // The writer deletes an archive without entries; an empty list is still a valid archive.
    ::zip_discard(za);
    static constexpr char kEmptyArchive[22] = {'P', 'K', 5, 6};
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(system_error(errno));
    const bool ok = ::write(fd, kEmptyArchive, sizeof kEmptyArchive) == static_cast<ssize_t>(sizeof kEmptyArchive);
    const int write_errno = errno;
    ::close(fd);
    if (!ok) return std::unexpected(written_error(system_error(write_errno ? write_errno : EIO), *reserved));
  } else if (::zip_close(za) != 0) {
    ArchiveError e = cancel.is_set() ? cancelled_error() : written_error(writer_error(za), *reserved);
    ::zip_discard(za);
    return std::unexpected(e);
  }
  if (cancel.is_set()) return std::unexpected(cancelled_error());
  fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error(errno));
  const int synced = ::fsync(fd);
  const int sync_errno = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected(written_error(system_error(sync_errno), *reserved));
  if (auto moved = pellucora_core::move_into_place(temp, *reserved); !moved)
    return std::unexpected(ArchiveError{moved.error().code, pellucora_core::engine_error_message(moved.error())});
  remove_on_failure.forget_path(temp);
  remove_on_failure.forget_path(*reserved);
  return *reserved;
}

}  // namespace pellucora_containers
