// Reading a file's metadata into a report: pictures and PDFs by the program
// itself, every other file from the report FFmpeg prints when it opens it.
#define POINTERHOLDER_TRANSITION 4
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "picture/exif_bytes.hpp"
#include "picture/gif_metadata.hpp"
#include "picture/iso_items.hpp"
#include "metadata_internal.hpp"
#include "pellucora/core/kinds.hpp"
#include "pellucora/core/naming.hpp"
#include "pellucora/metadata/media_headers.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/metadata/segments.hpp"
#include "pellucora/pdf/info.hpp"
#include "pellucora/platform/io.hpp"
#include "pellucora/platform/run_stop.hpp"
#include "pellucora/platform/text.hpp"
#include "pellucora/tools/media.hpp"
#include "pellucora/tools/tool_runner.hpp"
#include "picture/picture_scan.hpp"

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
  for (std::size_t i = 0; i < scan.blocks.size(); ++i) {
    const auto& [name, size] = scan.blocks[i];
    MetadataEntry e;
    e.block_index = i;
    e.name = name;
    e.value = fmt::format("{} bytes", size);
    e.listed_value = e.value;
    e.group = MetadataGroup::file();
    e.source = MetadataSource::Block;
    e.editable = false;
    report.entries.push_back(std::move(e));
  }
  for (const auto& [kind, count] : scan.more) {
    MetadataEntry e;
    e.name = "…";
    e.value = fmt::format("and {} more {}", count, kind);
    e.more_blocks = kind;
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

// The EXIF data of an ISO media file (HEIF, AVIF) lies in its Exif item as
// "Exif\0\0" (after a 4-byte offset) and a TIFF header.
std::optional<std::string_view> exif_tiff_in(std::string_view item) {
  std::optional<std::size_t> first;
  for (std::string_view order : {std::string_view("Exif\0\0II*\0", 10), std::string_view("Exif\0\0MM\0*", 10)}) {
    const auto at = item.find(order);
    if (at != std::string_view::npos && (!first || at < *first)) first = at;
  }
  if (!first) return std::nullopt;
  return item.substr(*first + 6);
}

// The TIFF header of an Exif item: its first 4 bytes give how far past them
// the header starts (6, after "Exif\0\0", as cameras write it; 0 as libheif
// writes it); a header not found there is looked for after "Exif\0\0".
std::optional<std::string_view> iso_exif_tiff(std::string_view item) {
  if (item.size() >= 8) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(item.data());
    const std::uint64_t offset = read_u32(b, false);
    if (offset <= item.size() - 8) {
      const std::string_view tiff = item.substr(4 + static_cast<std::size_t>(offset));
      if (tiff.starts_with(std::string_view("II*\0", 4)) || tiff.starts_with(std::string_view("MM\0*", 4))) return tiff;
    }
  }
  return exif_tiff_in(item);
}

// Bounds that keep a hostile file's boxes from costing time or memory.
constexpr int kMaxBoxes = 4096;
constexpr std::uint64_t kMaxIndexBox = 16u << 20;
constexpr std::uint64_t kMaxExifItem = 64u << 20;

struct Box {
  std::uint64_t body = 0;  // where its contents start
  std::uint64_t end = 0;
  std::string type;
};

// The boxes between `from` and `end`, in order; none past the first broken one.
std::vector<Box> boxes_in(ByteReader& in, std::uint64_t from, std::uint64_t end) {
  std::vector<Box> out;
  std::uint64_t pos = from;
  while (pos < end && end - pos >= 8 && out.size() < kMaxBoxes) {
    const std::uint8_t* h = in.at(pos, 8);
    if (!h) break;
    std::uint64_t size = read_u32(h, false);
    Box box;
    box.type.assign(reinterpret_cast<const char*>(h + 4), 4);
    std::uint64_t header = 8;
    if (size == 1) {
      const std::uint8_t* l = end - pos >= 16 ? in.at(pos + 8, 8) : nullptr;
      if (!l) break;
      size = read_u64(l, false);
      header = 16;
    } else if (size == 0) {
      size = end - pos;
    }
    if (size < header || size > end - pos) break;
    box.body = pos + header;
    box.end = pos + size;
    out.push_back(std::move(box));
    pos += size;
  }
  return out;
}

// Reads `n` bytes big-endian (0, 2, 4 or 8) from `p`, moving it on; none past `end`.
std::optional<std::uint64_t> take(const std::uint8_t*& p, const std::uint8_t* end, unsigned n) {
  if (static_cast<std::size_t>(end - p) < n) return std::nullopt;
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = v << 8 | p[i];
  p += n;
  return v;
}

// The first Exif item's bytes, found through the `meta` box's item list and
// locations; none when there is no such item or the boxes do not hold together.
std::optional<std::string> iso_exif_item(ByteReader& in) {
  const auto top = boxes_in(in, 0, in.size());
  const auto meta = std::find_if(top.begin(), top.end(), [](const Box& b) { return b.type == "meta"; });
  if (meta == top.end() || meta->end - meta->body < 4) return std::nullopt;
  std::optional<std::string> iinf, iloc;
  std::optional<Box> idat;
  for (const auto& b : boxes_in(in, meta->body + 4, meta->end)) {
    if (b.end - b.body > kMaxIndexBox) continue;
    if (b.type == "iinf" && !iinf) iinf = in.copy(b.body, b.end - b.body);
    if (b.type == "iloc" && !iloc) iloc = in.copy(b.body, b.end - b.body);
    if (b.type == "idat" && !idat) idat = b;
  }
  if (!iinf || !iloc || iinf->size() < 4) return std::nullopt;
  // The item list, read as the strip reads it; the first Exif item.
  std::optional<std::uint32_t> exif_id;
  if (auto infos = read_item_infos(*iinf, 0, iinf->size(), false)) {
    for (const auto& e : *infos) {
      if (e.type == "Exif") {
        exif_id = e.id;
        break;
      }
    }
  }
  if (!exif_id) return std::nullopt;
  // The item locations: where the Exif item's extents lie, in the file or in `idat`.
  std::optional<std::string> item;
  bool failed = false;
  auto walked = walk_item_locations(*iloc, UINT32_MAX, [&](IsoItemLocation&& location) {
    if (location.id != *exif_id) return true;
    // Only the file itself (method 0) or `idat` (method 1) holds data read here.
    std::uint64_t from = 0, limit = 0;
    if (location.method == 0 && location.reference == 0) {
      limit = in.size();
    } else if (location.method == 1 && idat) {
      from = idat->body;
      limit = idat->end;
    } else {
      failed = true;
      return false;
    }
    std::string bytes;
    for (auto [offset, length] : location.extents) {
      if (offset > limit - from) {
        failed = true;
        return false;
      }
      const std::uint64_t at = from + offset;
      const std::uint64_t n = length == 0 ? limit - at : length;
      if (n > limit - at || n > kMaxExifItem - bytes.size()) {
        failed = true;
        return false;
      }
      auto piece = in.copy(at, static_cast<std::size_t>(n));
      if (!piece) {
        failed = true;
        return false;
      }
      bytes += *piece;
    }
    item = std::move(bytes);
    return false;
  });
  if (!walked || failed) return std::nullopt;
  return item;
}

// The size of an ISO media picture (HEIF, AVIF) as it is shown: its primary
// item's `ispe`, cut to its clean aperture (`clap`) and turned a quarter by its
// `irot`, in the order the item lists them, as decoders apply them. None when
// the boxes do not hold together.
bool iso_media_picture(std::string_view ext) {
  return ext == "heic" || ext == "heif" || ext == "avif" || ext == "avifs";
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> iso_picture_size(ByteReader& in) {
  const auto top = boxes_in(in, 0, in.size());
  const auto meta = std::find_if(top.begin(), top.end(), [](const Box& b) { return b.type == "meta"; });
  if (meta == top.end() || meta->end - meta->body < 4) return std::nullopt;
  std::optional<std::uint32_t> primary;
  std::optional<Box> iprp;
  for (const auto& b : boxes_in(in, meta->body + 4, meta->end)) {
    if (b.type == "pitm" && b.end - b.body >= 6) {
      const std::uint8_t* p = in.at(b.body, 8 <= b.end - b.body ? 8 : 6);
      if (!p) return std::nullopt;
      primary = p[0] == 0 ? std::uint32_t{p[4]} << 8 | p[5] : b.end - b.body >= 8 ? read_u32(p + 4, false) : 0;
    }
    if (b.type == "iprp") iprp = b;
  }
  if (!primary || !iprp) return std::nullopt;
  std::vector<Box> properties;
  std::optional<std::string> ipma;
  for (const auto& b : boxes_in(in, iprp->body, iprp->end)) {
    if (b.type == "ipco") properties = boxes_in(in, b.body, b.end);
    if (b.type == "ipma" && !ipma && b.end - b.body <= kMaxIndexBox) ipma = in.copy(b.body, b.end - b.body);
  }
  if (!ipma || ipma->size() < 8) return std::nullopt;
  // The primary item's properties: 1-based indexes into `ipco`.
  const auto* p = reinterpret_cast<const std::uint8_t*>(ipma->data());
  const auto* end = p + ipma->size();
  const unsigned version = p[0];
  const bool wide = (p[3] & 1) != 0;
  p += 4;
  const auto count = take(p, end, 4);
  if (!count) return std::nullopt;
  std::vector<std::uint32_t> indexes;
  for (std::uint64_t i = 0; i < *count && p < end; ++i) {
    const auto id = take(p, end, version < 1 ? 2 : 4);
    const auto n = take(p, end, 1);
    if (!id || !n || static_cast<std::size_t>(end - p) < *n * (wide ? 2u : 1u)) return std::nullopt;
    if (*id != *primary) {
      p += *n * (wide ? 2u : 1u);
      continue;
    }
    for (std::uint64_t k = 0; k < *n; ++k) {
      const auto v = take(p, end, wide ? 2 : 1);
      indexes.push_back(static_cast<std::uint32_t>(*v & (wide ? 0x7fffu : 0x7fu)));
    }
    break;
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  for (const std::uint32_t index : indexes) {
    if (index == 0 || index > properties.size()) continue;
    const Box& b = properties[index - 1];
    if (b.type == "ispe" && b.end - b.body >= 12) {
      const std::uint8_t* q = in.at(b.body, 12);
      if (!q) return std::nullopt;
      size = std::pair{read_u32(q + 4, false), read_u32(q + 8, false)};
    }
  }
  if (!size) return std::nullopt;
  for (const std::uint32_t index : indexes) {
    if (index == 0 || index > properties.size()) continue;
    const Box& b = properties[index - 1];
    if (b.type == "clap" && b.end - b.body >= 16) {
      // Width and height as fractions, rounded as libheif rounds them; never more than there is.
      const std::uint8_t* q = in.at(b.body, 16);
      if (!q) return std::nullopt;
      auto rounded = [&](std::uint32_t n, std::uint32_t d) -> std::optional<std::uint32_t> {
        if (d == 0) return std::nullopt;
        return static_cast<std::uint32_t>((std::uint64_t{n} + d / 2) / d);
      };
      const auto w = rounded(read_u32(q, false), read_u32(q + 4, false));
      const auto h = rounded(read_u32(q + 8, false), read_u32(q + 12, false));
      if (!w || !h || *w == 0 || *h == 0) return std::nullopt;
      size = std::pair{std::min(*w, size->first), std::min(*h, size->second)};
    } else if (b.type == "irot" && b.end - b.body >= 1) {
      const std::uint8_t* q = in.at(b.body, 1);
      if (!q) return std::nullopt;
      if ((*q & 1) != 0) std::swap(size->first, size->second);
    }
  }
  if (!size || size->first == 0 || size->second == 0) return std::nullopt;
  return size;
}

// TIFF, HEIF and AVIF: the EXIF data read strictly; any trouble gives no
// entries, never an error. A TIFF's IFDs and an ISO media file's boxes are read
// where they lie, never the picture data.
EngineResult<MetadataReport> read_readonly_picture(const fs::path& path) {
  MetadataReport report;
  report.container = MetadataContainer::ReadOnlyPicture;
  OpenFile file;
  if (auto opened = open_file(path, file); !opened) return std::unexpected(opened.error());
  ByteReader in(file.fd.get(), file.size);
  const std::uint8_t* head = in.at(0, static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), 8)));
  if (!head) return report;
  const std::string_view first(reinterpret_cast<const char*>(head), std::min<std::uint64_t>(in.size(), 8));
  std::optional<ExifData> data;
  if (first.starts_with(std::string_view("II*\0", 4)) || first.starts_with(std::string_view("MM\0*", 4))) {
    if (auto parsed = parse_exif(in, true)) data = std::move(*parsed);
  } else if (first.size() == 8 && first.substr(4) == "ftyp") {
    const auto item = iso_exif_item(in);
    const auto tiff = item ? iso_exif_tiff(*item) : std::nullopt;
    if (tiff) {
      if (auto parsed = parse_exif(as_bytes(*tiff), true)) data = std::move(*parsed);
    }
  } else {
    // Not laid out in boxes: the EXIF data is looked for in the whole file.
    auto bytes = map_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    const auto tiff = exif_tiff_in(bytes->view());
    if (tiff) {
      if (auto parsed = parse_exif(as_bytes(*tiff), true)) data = std::move(*parsed);
    }
  }
  if (!data) return report;
  report.entries = metadata_report_entries(*data);
  for (auto& e : report.entries) e.editable = false;
  return report;
}

EngineResult<MetadataReport> read_pdf(const fs::path& path) {
  auto bytes = map_file(path);
  if (!bytes) return std::unexpected(EngineError::failed(
      fmt::format("{}: {}", display_path(path), bytes.error().code.message()), "Pellucora"));
  auto info = pellucora_pdf::read_pdf_info(bytes->view(), display_path(path));
  if (!info) return std::unexpected(info.error());
  return pdf_metadata_report(*info);
}

EngineResult<MetadataReport> read_media(const pellucora_tools::ToolPaths& tools, const fs::path& path,
                                        const std::optional<pellucora_core::CancelFlag>& cancel) {
  // The program's own readers list what FFmpeg lists, in time in proportion
  // to the tags (FFmpeg's grows with their square) and without a process.
  if (auto report = read_media_tags(path)) {
    report->as_read = report->entries;
    report->read_by_program = true;
    return std::move(*report);
  }
  // A reader that gave up because the run was stopped says so, rather than passing the file on.
  if (pellucora_platform::stop_requested()) return std::unexpected(EngineError::cancelled());
  if (auto bounded = ffmpeg_may_read_tags(path); !bounded) return std::unexpected(bounded.error());
  auto probe = ffmpeg_probe(tools, path, cancel);
  if (!probe) return std::unexpected(probe.error());
  return media_metadata_from_probe(*probe, path);
}

}  // namespace

EngineResult<void> ffmpeg_may_read_tags(const fs::path& path) {
  const auto tags = count_media_tags(path);
  if (!tags || *tags <= kFfmpegTagBound) return {};
  return std::unexpected(EngineError::failed(
      fmt::format("this file holds {} tags in a form only FFmpeg reads, more than the {} it can read in good time",
                  *tags, kFfmpegTagBound),
      "Pellucora"));
}

MetadataReport pdf_metadata_report(const pellucora_pdf::PdfInfo& info) {
  MetadataReport report;
  report.container = MetadataContainer::Pdf;
  for (const auto& entry : info.text) {
    report.entries.push_back(text_metadata_entry(pellucora_platform::lossy_utf8(entry.key), pdf_text_value(entry.bytes),
                                                 MetadataGroup::file()));
    auto& added = report.entries.back();
    added.pdf_date = added.name == "CreationDate" || added.name == "ModDate";
    // Listed in the form a date is set in; a date of no known form as it is.
    if (added.pdf_date) {
      if (auto listed = pdf_date_listed(added.value)) {
        added.value = added.listed_value = std::move(*listed);
        added.stored_bytes = entry.bytes;
      }
    }
  }
  if (info.has_xmp) {
    MetadataEntry e;
    e.name = "XMP";
    e.group = MetadataGroup::file();
    e.source = MetadataSource::Block;
    report.entries.push_back(std::move(e));
  }
  return report;
}

EngineResult<std::string> ffmpeg_report(const pellucora_tools::ToolPaths& tools, const fs::path& path,
                                        std::optional<pellucora_core::CancelFlag> cancel) {
  if (!tools.ffmpeg) return std::unexpected(EngineError::tool_not_found(pellucora_core::Tool::FFmpeg));
  std::vector<std::string> args{"-hide_banner"};
  for (auto& w : pellucora_tools::ffmpeg_input_args(path)) args.push_back(std::move(w));
  auto outcome = run_tool_once(tools, std::move(args), std::move(cancel));
  if (!outcome) return std::unexpected(outcome.error());
  return pellucora_platform::lossy_utf8(outcome->err);
}

std::vector<std::string> ffmpeg_probe_args(const fs::path& path) {
  std::vector<std::string> args{"-hide_banner"};
  for (auto& w : pellucora_tools::ffmpeg_input_args(path)) args.push_back(std::move(w));
  // No frame is wanted, so FFmpeg reads no packet: it writes the header of
  // the metadata file (the file's tags) and its end (the streams' and the
  // chapters' tags) and stops. Every stream is named, an unknown one too, so
  // that the sections match the report's streams; the tags are mapped by hand,
  // since FFmpeg's own mapping leaves out a few (creation_time among them).
  args.insert(args.end(), {"-map", "0", "-c", "copy", "-copy_unknown", "-map_metadata", "0", "-frames", "0", "-fflags",
                           "+bitexact", "-f", "ffmetadata", "pipe:1"});
  return args;
}

// FFmpeg's time grows with the square of a file's tags: a file counted past
// the bound is refused before FFmpeg starts, whichever road asks.
namespace {
std::optional<EngineError> past_tag_bound(const fs::path& path) {
  auto bounded = ffmpeg_may_read_tags(path);
  if (bounded) return std::nullopt;
  return std::move(bounded.error());
}
}  // namespace

EngineResult<MediaProbe> ffmpeg_probe(const pellucora_tools::ToolPaths& tools, const fs::path& path,
                                      std::optional<pellucora_core::CancelFlag> cancel) {
  if (!tools.ffmpeg) return std::unexpected(EngineError::tool_not_found(pellucora_core::Tool::FFmpeg));
  if (auto refused = past_tag_bound(path)) return std::unexpected(std::move(*refused));
  auto outcome = run_tool_once(tools, ffmpeg_probe_args(path), std::move(cancel));
  if (!outcome) return std::unexpected(outcome.error());
  MediaProbe probe;
  probe.report = pellucora_platform::lossy_utf8(outcome->err);
  // What FFmpeg prints of the output it was asked for is no part of the file's report.
  const auto output = probe.report.starts_with("Output #") ? 0 : probe.report.find("\nOutput #");
  if (output != std::string::npos) probe.report.resize(output == 0 ? 0 : output + 1);
  if (outcome->succeeded()) probe.tags = pellucora_platform::lossy_utf8(outcome->out);
  return probe;
}

EngineResult<MetadataReport> media_metadata_from_probe(const MediaProbe& probe, const fs::path& path) {
  auto report = media_metadata_from_report(probe.report, path);
  if (!report) return report;
  if (auto tags = parse_ffmetadata(probe.tags)) use_exact_tags(*report, *tags);
  report->as_read = report->entries;
  return report;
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

namespace {

// A folder of our own for the metadata files of one run, removed with it.
struct WorkFolder {
  fs::path path;
  WorkFolder() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "pellucora-tags-XXXXXX").string();
    if (!ec && ::mkdtemp(pattern.data())) path = pattern;
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// One FFmpeg run over `paths`: the reports of the inputs it listed whole, in
// order, as many as it got to before the first input it could not open, each
// with its exact tags when FFmpeg wrote them (one metadata file per input, as
// `ffmpeg_probe_args` asks for one).
std::vector<MediaProbe> probes_of_one_run(const pellucora_tools::ToolPaths& tools, std::span<const fs::path> paths) {
  std::vector<MediaProbe> out;
  std::vector<std::string> args{"-hide_banner"};
  for (const auto& path : paths) {
    for (auto& w : pellucora_tools::ffmpeg_input_args(path)) args.push_back(std::move(w));
  }
  WorkFolder folder;
  auto tags_file = [&](std::size_t k) { return folder.path / fmt::format("{}.txt", k); };
  if (!folder.path.empty()) {
    args.push_back("-copy_unknown");
    for (std::size_t k = 0; k < paths.size(); ++k) {
      const std::string input = std::to_string(k);
      args.insert(args.end(), {"-map", input, "-c", "copy", "-map_metadata", input, "-map_chapters", input, "-frames",
                               "0", "-fflags", "+bitexact", "-f", "ffmetadata", tags_file(k).string()});
    }
  }
  auto outcome = run_tool_once(tools, std::move(args));
  if (!outcome) return out;
  std::string text = pellucora_platform::lossy_utf8(outcome->err);
  // What FFmpeg prints of the outputs would read as part of the last input.
  if (const auto output = text.find("\nOutput #0"); output != std::string::npos) text.resize(output + 1);
  // Each input's lines run from its "Input #k, " line to the next input's.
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
    // The last input's lines end where FFmpeg stops listing inputs: when it
    // stopped at one it could not open, that one's complaint follows them.
    if (k + 1 == starts.size() && starts.size() < paths.size()) break;
    std::string_view section = std::string_view(text).substr(starts[k], end - starts[k]);
    section.remove_prefix(fmt::format("Input #{}, ", k).size());
    MediaProbe probe;
    probe.report = "Input #0, " + as_first_input(section, k);
    if (outcome->succeeded() && !folder.path.empty()) {
      if (auto tags = pellucora_platform::read_file(tags_file(k))) probe.tags = pellucora_platform::lossy_utf8(*tags);
    }
    out.push_back(std::move(probe));
  }
  return out;
}

}  // namespace

std::vector<std::optional<MediaProbe>> ffmpeg_probes(const pellucora_tools::ToolPaths& tools,
                                                     std::span<const fs::path> paths) {
  std::vector<std::optional<MediaProbe>> out(paths.size());
  if (!tools.ffmpeg) return out;
  // A file past the tags' bound is left out of the run: read alone, it is refused.
  std::vector<fs::path> kept;
  std::vector<std::size_t> kept_at;
  for (std::size_t k = 0; k < paths.size(); ++k) {
    if (past_tag_bound(paths[k])) continue;
    kept.push_back(paths[k]);
    kept_at.push_back(k);
  }
  if (kept.size() != paths.size()) {
    auto got = ffmpeg_probes(tools, kept);
    for (std::size_t j = 0; j < got.size(); ++j) out[kept_at[j]] = std::move(got[j]);
    return out;
  }
  // FFmpeg stops at the first input it cannot open. The inputs after it go on in
  // another run, so one bad file costs a start or two, not one for every file
  // behind it; the files given no report are read alone by the caller.
  for (std::size_t from = 0; paths.size() - from >= 2;) {
    auto got = probes_of_one_run(tools, paths.subspan(from));
    for (std::size_t k = 0; k < got.size(); ++k) out[from + k] = std::move(got[k]);
    if (from + got.size() == paths.size()) break;
    // No input listed whole: the first one is the trouble, or leads to it.
    from += got.empty() ? 1 : got.size();
  }
  return out;
}

std::vector<std::optional<std::string>> ffmpeg_reports(const pellucora_tools::ToolPaths& tools,
                                                       std::span<const fs::path> paths) {
  std::vector<std::optional<std::string>> out;
  out.reserve(paths.size());
  for (auto& probe : ffmpeg_probes(tools, paths))
    out.push_back(probe ? std::optional<std::string>(std::move(probe->report)) : std::nullopt);
  return out;
}

EngineResult<MetadataReport> media_metadata_from_report(std::string_view text, const fs::path& path) {
  MetadataReport report;
  report.container = MetadataContainer::Media;
  parse_ffmpeg_report(text, report);
  if (report.stream_count == 0) {
    // A file FFmpeg's reader knew by its form but gave up on is damaged, as
    // `inspect` says of it; not a file of another kind.
    if (auto probed = pellucora_tools::parse_media_report(text);
        !probed && probed.error().text.starts_with("the file is damaged"))
      return std::unexpected(probed.error());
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

namespace {

EngineResult<MetadataReport> read_any_metadata(const pellucora_tools::ToolPaths& tools, const fs::path& path,
                                               const std::optional<pellucora_core::CancelFlag>& cancel) {
  const std::string ext = pellucora_core::lowercase_extension(path);
  if (own_picture_extension(ext)) {
    // Only the segments before the picture data are read, never the file whole.
    OpenFile file;
    if (auto opened = open_file(path, file); !opened) return std::unexpected(opened.error());
    ByteReader in(file.fd.get(), file.size);
    return picture_metadata(in, path);
  }
  if (readonly_picture_extension(ext)) return read_readonly_picture(path);
  if (ext == "gif") {
    // Its comments and metadata extensions are read here, so that each can go
    // alone and a rewrite keeps the frames as they are.
    OpenFile file;
    if (auto opened = open_file(path, file); !opened) return std::unexpected(opened.error());
    ByteReader in(file.fd.get(), file.size);
    auto scan = scan_gif(in);
    if (!scan) return std::unexpected(picture_error(path, scan.error()));
    return report_from_scan(*scan);
  }
  if (ext == "pdf") return read_pdf(path);
  return read_media(tools, path, cancel);
}

}  // namespace

EngineResult<MetadataReport> read_metadata(const pellucora_tools::ToolPaths& tools, const fs::path& path) {
  return read_any_metadata(tools, path, std::nullopt);
}

EngineResult<MetadataReport> read_metadata(const pellucora_tools::ToolPaths& tools, const fs::path& path,
                                           const pellucora_core::CancelFlag& cancel) {
  return read_any_metadata(tools, path, cancel);
}

PictureFacts read_picture_facts(const pellucora_tools::ToolPaths& tools, const fs::path& path) {
  PictureFacts facts;
  const std::string ext = pellucora_core::lowercase_extension(path);
  OpenFile file;
  if (open_file(path, file)) {
    ByteReader in(file.fd.get(), file.size);
    facts.size = scan_header_size(in);
    if (!facts.size && iso_media_picture(ext)) facts.size = iso_picture_size(in);
    if (auto scan = scan_picture(in)) {
      if (*scan && (*scan)->exif) facts.exif = *(*scan)->exif;
      if (!*scan) facts.damage = scan->error();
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
