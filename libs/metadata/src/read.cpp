// Reading a file's metadata into a report: pictures and PDFs by the program
// itself, every other file from the report FFmpeg prints when it opens it.
#define POINTERHOLDER_TRANSITION 4
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <cstdio>
#include <cstring>

#include "metadata_internal.hpp"
#include "pellucora/core/kinds.hpp"
#include "pellucora/core/naming.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/metadata/segments.hpp"
#include "pellucora/pdf/info.hpp"
#include "pellucora/platform/io.hpp"
#include "pellucora/platform/text.hpp"
#include "pellucora/tools/tool_runner.hpp"
#include "picture_scan.hpp"

namespace pellucora_metadata {

namespace fs = std::filesystem;
using pellucora_core::EngineError;
using pellucora_core::EngineResult;

std::string display_path(const fs::path& path) { return pellucora_platform::lossy_utf8(path.native()); }

EngineResult<std::string> read_file(const fs::path& path) {
  auto bytes = pellucora_platform::read_file(path);
  if (!bytes) return std::unexpected(EngineError::io(bytes.error().code));
  return std::move(*bytes);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)), size_(std::exchange(other.size_, 0)), copy_(std::move(other.copy_)) {
  view_ = map_ ? std::string_view(static_cast<const char*>(map_), size_) : std::string_view(copy_);
  other.view_ = {};
}

MappedFile::~MappedFile() {
  if (map_) ::munmap(map_, size_);
}

constexpr off_t kMapAtLeast = 64 << 20;

EngineResult<MappedFile> map_file(const fs::path& path) {
  MappedFile file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(EngineError::io(std::error_code(errno, std::generic_category())));
  struct stat st {};
  // Only large files are mapped: a small one is read at once, so a file cut
  // short by someone else while we look at it can never fault the process.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kMapAtLeast) {
    void* m = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (m != MAP_FAILED) {
      file.map_ = m;
      file.size_ = static_cast<std::size_t>(st.st_size);
      file.view_ = std::string_view(static_cast<const char*>(m), file.size_);
      ::close(fd);
      return file;
    }
  }
  ::close(fd);
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  file.copy_ = std::move(*bytes);
  file.view_ = file.copy_;
  return file;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

namespace {

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) pellucora_platform::append_utf8(out, c);
  return out;
}

}  // namespace

std::string pdf_text_value(std::string_view s) {
  if (s.size() < 2 || static_cast<unsigned char>(s[0]) != 0xFE || static_cast<unsigned char>(s[1]) != 0xFF) {
    return latin1_to_utf8(s);
  }
  std::string out;
  const std::size_t n = (s.size() - 2) / 2;
  auto unit = [&](std::size_t i) {
    return std::uint32_t(static_cast<unsigned char>(s[2 + 2 * i]) << 8 | static_cast<unsigned char>(s[3 + 2 * i]));
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      pellucora_platform::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      pellucora_platform::append_utf8(out, 0xFFFD);
    } else {
      pellucora_platform::append_utf8(out, u);
    }
  }
  return out;
}

namespace {

EngineError picture_error(const fs::path& path, std::string_view what) {
  return EngineError::failed(fmt::format("{}: {}", display_path(path), what), "Pellucora");
}

MetadataReport report_from_scan(const PictureScan& scan) {
  MetadataReport report;
  report.container = MetadataContainer::Picture;
  if (scan.exif) {
    if (auto data = parse_exif(as_bytes(*scan.exif), false)) {
      report.exif_little_endian = data->little_endian;
      report.entries = metadata_report_entries(*data);
    }
  }
  for (const auto& [name, size] : scan.blocks) {
    MetadataEntry e;
    e.name = name;
    e.value = fmt::format("{} bytes", size);
    e.listed_value = e.value;
    e.group = MetadataGroup::file();
    e.source = MetadataSource::Block;
    e.editable = false;
    report.entries.push_back(std::move(e));
  }
  return report;
}

EngineResult<MetadataReport> picture_metadata(ByteReader& in, const fs::path& path) {
  auto scan = scan_picture(in);
  if (!scan) return std::unexpected(picture_error(path, "not a JPEG, PNG or WebP file"));
  if (!*scan) return std::unexpected(picture_error(path, scan->error()));
  return report_from_scan(**scan);
}

// An open file, closed when done with.
struct OpenFile {
  pellucora_platform::UniqueFd fd;
  std::uint64_t size = 0;
};

EngineResult<void> open_file(const fs::path& path, OpenFile& file) {
  file.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.fd) return std::unexpected(EngineError::io(std::error_code(errno, std::generic_category())));
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0)
    return std::unexpected(EngineError::io(std::error_code(errno, std::generic_category())));
  file.size = static_cast<std::uint64_t>(st.st_size);
  return {};
}

}  // namespace

EngineResult<MetadataReport> read_picture_metadata(std::span<const std::uint8_t> bytes, const fs::path& path) {
  ByteReader in(bytes);
  return picture_metadata(in, path);
}

std::string png_keyword(const Chunk& c) {
  const auto zero = c.data.find('\0');
  return pellucora_platform::lossy_utf8(std::string_view(c.data).substr(0, zero));
}

namespace {

// TIFF, HEIF and AVIF: the EXIF data found by content, read strictly; any
// trouble gives no entries, never an error.
EngineResult<MetadataReport> read_readonly_picture(const fs::path& path) {
  MetadataReport report;
  report.container = MetadataContainer::ReadOnlyPicture;
  auto bytes = map_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  std::string_view all = bytes->view();
  std::optional<std::string_view> tiff;
  if (all.starts_with(std::string_view("II*\0", 4)) || all.starts_with(std::string_view("MM\0*", 4))) {
    tiff = all;
  } else {
    // An ISO media file keeps its EXIF item as "Exif\0\0" (after a 4-byte offset) and a TIFF header.
    for (std::string_view order : {std::string_view("Exif\0\0II*\0", 10), std::string_view("Exif\0\0MM\0*", 10)}) {
      const auto at = all.find(order);
      if (at != std::string_view::npos && (!tiff || at + 6 < static_cast<std::size_t>(tiff->data() - all.data()))) {
        tiff = all.substr(at + 6);
      }
    }
  }
  if (!tiff) return report;
  auto data = parse_exif(as_bytes(*tiff), true);
  if (!data) return report;
  report.entries = metadata_report_entries(*data);
  for (auto& e : report.entries) e.editable = false;
  return report;
}

EngineResult<MetadataReport> read_pdf(const fs::path& path) {
  MetadataReport report;
  report.container = MetadataContainer::Pdf;
  auto bytes = map_file(path);
  if (!bytes) return std::unexpected(EngineError::failed(
      fmt::format("{}: {}", display_path(path), bytes.error().code.message()), "Pellucora"));
  auto info = pellucora_pdf::read_pdf_info(bytes->view(), display_path(path));
  if (!info) return std::unexpected(info.error());
  for (const auto& entry : info->text)
    report.entries.push_back(text_metadata_entry(pellucora_platform::lossy_utf8(entry.key), pdf_text_value(entry.bytes),
                                                 MetadataGroup::file()));
  if (info->has_xmp) {
    MetadataEntry e;
    e.name = "XMP";
    e.group = MetadataGroup::file();
    e.source = MetadataSource::Block;
    report.entries.push_back(std::move(e));
  }
  return report;
}

EngineResult<MetadataReport> read_media(const pellucora_tools::ToolPaths& tools, const fs::path& path) {
  auto text = ffmpeg_report(tools, path);
  if (!text) return std::unexpected(text.error());
  return media_metadata_from_report(*text, path);
}

}  // namespace

EngineResult<std::string> ffmpeg_report(const pellucora_tools::ToolPaths& tools, const fs::path& path) {
  if (!tools.ffmpeg) return std::unexpected(EngineError::tool_not_found(pellucora_core::Tool::FFmpeg));
  std::vector<std::string> args{"-hide_banner"};
  for (auto& w : pellucora_tools::ffmpeg_input_args(path)) args.push_back(std::move(w));
  auto outcome = run_tool_once(tools, std::move(args));
  if (!outcome) return std::unexpected(outcome.error());
  return pellucora_platform::lossy_utf8(outcome->err);
}

namespace {

// Input k's lines as FFmpeg prints them for that file alone: numbered as
// input 0, its streams and chapters as 0:N.
std::string as_first_input(std::string_view section, std::size_t k) {
  const std::string number = fmt::format("#{}:", k);
  std::string out;
  out.reserve(section.size());
  while (!section.empty()) {
    const auto nl = section.find('\n');
    std::string_view line = section.substr(0, nl == std::string_view::npos ? section.size() : nl + 1);
    section.remove_prefix(line.size());
    std::size_t indent = 0;
    while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t')) ++indent;
    const std::string_view rest = line.substr(indent);
    for (std::string_view word : {std::string_view("Stream "), std::string_view("Chapter ")}) {
      if (rest.starts_with(word) && rest.substr(word.size()).starts_with(number)) {
        out.append(line.substr(0, indent + word.size()));
        out += "#0:";
        line = rest.substr(word.size() + number.size());
        break;
      }
    }
    out.append(line);
  }
  return out;
}

}  // namespace

std::vector<std::optional<std::string>> ffmpeg_reports(const pellucora_tools::ToolPaths& tools,
                                                       std::span<const fs::path> paths) {
  std::vector<std::optional<std::string>> out(paths.size());
  if (!tools.ffmpeg || paths.empty()) return out;
  std::vector<std::string> args{"-hide_banner"};
  for (const auto& path : paths) {
    for (auto& w : pellucora_tools::ffmpeg_input_args(path)) args.push_back(std::move(w));
  }
  auto outcome = run_tool_once(tools, std::move(args));
  if (!outcome) return out;
  const std::string text = pellucora_platform::lossy_utf8(outcome->err);
  // Each input's lines run from its "Input #k, " line to the next input's.
  // FFmpeg stops at the first input it cannot open: the ones after it get none.
  std::vector<std::size_t> starts;
  std::size_t at = 0;
  while (starts.size() < paths.size()) {
    const std::string head = fmt::format("Input #{}, ", starts.size());
    const std::size_t found = at == 0 && text.starts_with(head) ? 0 : text.find("\n" + head, at);
    if (found == std::string::npos) break;
    starts.push_back(found == 0 ? 0 : found + 1);
    at = starts.back() + 1;
  }
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : text.size();
    // The last input's lines end where FFmpeg stops listing inputs: an input
    // after it that could not be opened has no report, so it is read alone.
    if (k + 1 == starts.size() && starts.size() < paths.size()) break;
    std::string_view section = std::string_view(text).substr(starts[k], end - starts[k]);
    section.remove_prefix(fmt::format("Input #{}, ", k).size());
    out[k] = "Input #0, " + as_first_input(section, k);
  }
  return out;
}

EngineResult<MetadataReport> media_metadata_from_report(std::string_view text, const fs::path& path) {
  MetadataReport report;
  report.container = MetadataContainer::Media;
  parse_ffmpeg_report(text, report);
  if (report.stream_count == 0) {
    return std::unexpected(
        EngineError::failed(fmt::format("{}: not an audio or video file", display_path(path)), "Pellucora"));
  }
  return report;
}

namespace {

bool own_picture_extension(std::string_view ext) {
  return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "webp";
}

bool readonly_picture_extension(std::string_view ext) {
  return ext == "tif" || ext == "tiff" || ext == "heic" || ext == "heif" || ext == "avif";
}

}  // namespace

EngineResult<MetadataReport> read_metadata(const pellucora_tools::ToolPaths& tools, const fs::path& path) {
  const std::string ext = pellucora_core::lowercase_extension(path);
  if (own_picture_extension(ext)) {
    // Only the segments before the picture data are read, never the file whole.
    OpenFile file;
    if (auto opened = open_file(path, file); !opened) return std::unexpected(opened.error());
    ByteReader in(file.fd.get(), file.size);
    return picture_metadata(in, path);
  }
  if (readonly_picture_extension(ext)) return read_readonly_picture(path);
  if (ext == "pdf") return read_pdf(path);
  return read_media(tools, path);
}

PictureFacts read_picture_facts(const pellucora_tools::ToolPaths& tools, const fs::path& path) {
  PictureFacts facts;
  const std::string ext = pellucora_core::lowercase_extension(path);
  OpenFile file;
  if (open_file(path, file)) {
    ByteReader in(file.fd.get(), file.size);
    facts.size = scan_header_size(in);
    if (auto scan = scan_picture(in)) {
      if (*scan && (*scan)->exif) facts.exif = *(*scan)->exif;
      if (own_picture_extension(ext)) {
        if (*scan) facts.metadata = report_from_scan(**scan);
        return facts;
      }
    } else if (own_picture_extension(ext)) {
      return facts;
    }
  } else if (own_picture_extension(ext)) {
    return facts;
  }
  if (auto report = read_metadata(tools, path)) facts.metadata = std::move(*report);
  return facts;
}

}  // namespace pellucora_metadata
