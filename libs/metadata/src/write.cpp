// Writing a copy of a file whose metadata is exactly a report's entries.
#define POINTERHOLDER_TRANSITION 4
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "picture/block_choice.hpp"
#include "picture/exif_bytes.hpp"
#include "picture/gif_metadata.hpp"
#include "picture/iso_strip.hpp"
#include "media/write.hpp"
#include "metadata_internal.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/metadata/segments.hpp"
#include "pellucora/pdf/info.hpp"
#include "pellucora/pdf/md5.hpp"
#include "pellucora/platform/io.hpp"
#include "pellucora/platform/run_stop.hpp"
#include "pellucora/platform/text.hpp"
#include "picture/picture_scan.hpp"
#include "picture/tiff_strip.hpp"
#include "picture/xmp_edit.hpp"

namespace pellucora_metadata {

namespace fs = std::filesystem;
using pellucora_core::EngineError;
using pellucora_core::EngineResult;

namespace {

EngineError builtin(std::string message) { return EngineError::failed(std::move(message), "Pellucora"); }

std::string be32(std::uint32_t v) {
  return {char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
}

EngineError errno_error() { return EngineError::io(std::error_code(errno, std::generic_category())); }

EngineResult<void> write_whole(const fs::path& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::unexpected(errno_error());
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int err = errno;
  const bool closed = std::fclose(f) == 0;
  if (!ok) return std::unexpected(EngineError::io(std::error_code(err, std::generic_category())));
  if (!closed) return std::unexpected(errno_error());
  return {};
}

// The EXIF field an entry stands for: as read, unless the user gave a text field a new value.
std::optional<ExifField> exif_field_for_entry(const MetadataEntry& e) {
  if (e.source != MetadataSource::ExifField || !e.exif) return std::nullopt;
  if (e.editable && e.value != e.listed_value) return exif_ascii_field(*e.exif, e.value);
  return *e.exif;
}

EngineError jpeg_error(const fs::path& path, const std::string& text) {
  if (text.starts_with("the EXIF data")) return builtin(text);
  return builtin(fmt::format("{}: {}", display_path(path), text));
}

std::string utf16be_with_bom(std::string_view utf8) {
  std::string out = "\xFE\xFF";
  auto unit = [&](std::uint32_t u) {
    out += char(u >> 8);
    out += char(u & 0xff);
  };
  for (std::size_t i = 0; i < utf8.size();) {
    std::uint32_t cp = pellucora_platform::next_code_point(utf8, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::string pdf_string_bytes(std::string_view value) {
  for (unsigned char c : value) {
    if (c >= 0x80) return utf16be_with_bom(value);
  }
  return std::string(value);
}

// The Info entries the document's XMP repeats, and where.
constexpr std::pair<std::string_view, std::string_view> kInfoInXmp[] = {
    {"Title", "dc:title"},
    {"Author", "dc:creator"},
    {"Subject", "dc:description"},
    {"Keywords", "pdf:Keywords"},
    {"Creator", "xmp:CreatorTool"},
    {"Producer", "pdf:Producer"},
    {"CreationDate", "xmp:CreateDate"},
    {"ModDate", "xmp:ModifyDate"},
};

EngineResult<void> rewrite_pdf(const MetadataReport& report, const fs::path& input, const fs::path& output) {
  auto bytes = map_file(input);
  if (!bytes) return std::unexpected(builtin(fmt::format("{}: {}", display_path(input), bytes.error().code.message())));
  std::vector<pellucora_pdf::PdfInfoEntry> info;
  for (const auto& e : report.entries) {
    if (e.source != MetadataSource::Text) continue;
    const bool as_stored = e.pdf_date && !e.stored_bytes.empty() && e.value == e.listed_value;
    info.push_back({e.name, as_stored ? e.stored_bytes : pdf_string_bytes(e.value)});
  }
  // Without the camera, every XMP packet the document keeps loses its GPS
  // position, the pages' too when the document itself has none.
  const bool without_camera =
      report.without_camera || std::any_of(report.entries.begin(), report.entries.end(), [](const MetadataEntry& e) {
        return e.source == MetadataSource::Block && e.without_camera;
      });
  pellucora_pdf::XmpRewrite rewrite_xmp;
  if (without_camera) rewrite_xmp = [](std::string_view packet) { return xmp_without_camera(packet); };
  // The document's XMP says again what some Info entries say; readers that
  // prefer it would show the old text of an entry set or removed, so its
  // matching properties go with the old text.
  const bool keep_xmp = block_is_kept(report.entries, "XMP");
  std::vector<std::string_view> stale;
  if (keep_xmp) {
    std::vector<std::string> old_keys;
    if (auto old = pellucora_pdf::read_pdf_info(bytes->view(), display_path(input))) {
      for (auto& e : old->text) old_keys.push_back(std::move(e.key));
    }
    for (const auto& [key, property] : kInfoInXmp) {
      const bool listed = std::find(old_keys.begin(), old_keys.end(), key) != old_keys.end();
      bool kept = false, changed = false;
      for (const auto& e : report.entries) {
        if (e.source != MetadataSource::Text || e.name != key) continue;
        kept = true;
        changed |= e.value != e.listed_value;
      }
      if ((listed && !kept) || changed) stale.push_back(property);
    }
  }
  pellucora_pdf::XmpRewrite rewrite_document;
  if (!stale.empty())
    rewrite_document = [stale](std::string_view packet) { return xmp_without_properties(packet, stale); };
  return pellucora_pdf::rewrite_pdf_info(bytes->view(), display_path(input), info, keep_xmp, output,
                                         display_path(output), !report.drop_unlisted, rewrite_xmp, rewrite_document);
}

// The metadata file is private to us: created anew (never through a link left
// there), readable by its owner only, removed after the run.
EngineResult<void> write_private_file(const fs::path& path, std::string_view text) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno_error());
  if (auto ec = pellucora_platform::write_all(fd, text)) {
    ::close(fd);
    return std::unexpected(EngineError::io(ec));
  }
  if (::close(fd) != 0) return std::unexpected(errno_error());
  return {};
}

std::string last_line(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const auto nl = text.rfind('\n');
  std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  return std::string(line);
}

std::uint64_t streams_besides_chapter_track(const MetadataReport& report) {
  std::uint64_t n = report.stream_count;
  for (std::size_t i = 0; i < report.streams.size() && i < report.stream_count; ++i)
    if (report.streams[i].chapter_track || cover_left_out(report, i)) --n;
  return n;
}

// The report FFmpeg's remux needs, of a file whose tags the program read: FFmpeg's own
// reading (its streams' languages and attachments with it) with the same changes made.
EngineResult<MetadataReport> as_ffmpeg_reads_it(const MetadataReport& report, const pellucora_tools::ToolPaths& tools,
                                                const fs::path& input,
                                                const std::optional<pellucora_core::CancelFlag>& cancel) {
  const std::uint64_t tags = media_tag_count(report.as_read ? *report.as_read : report.entries);
  if (tags > kFfmpegTagBound)
    return std::unexpected(EngineError::failed(
        fmt::format("this file holds {} tags, more than the {} a copy through FFmpeg can take in good time; "
                    "only a change this program makes in place is possible",
                    tags, kFfmpegTagBound),
        "Pellucora"));
  auto probe = ffmpeg_probe(tools, input, cancel);
  if (!probe) return std::unexpected(probe.error());
  auto read = media_metadata_from_probe(*probe, input);
  if (!read) return read;
  MetadataReport out = std::move(*read);
  out.drop_unlisted = report.drop_unlisted;
  out.without_camera = report.without_camera;
  // A list told whole (none read before it, or every tag removed) is written as it is.
  if (report.entries.empty() || !report.as_read) {
    out.entries = report.entries;
    return out;
  }
  auto changes = inplace::tag_changes(report);
  if (!changes) return std::unexpected(builtin("the edit's changes cannot be made through FFmpeg"));
  for (const auto& change : *changes) {
    auto at = std::find_if(out.entries.begin(), out.entries.end(), [&](const MetadataEntry& e) {
      return e.group == change.group && e.name == change.name && e.source == MetadataSource::Text;
    });
    // Both readers list the same tags; should they ever differ, no copy is better than a wrong one.
    if (at == out.entries.end())
      return std::unexpected(EngineError::failed(
          fmt::format("FFmpeg does not list the tag {}/{} as read", group_text(change.group), change.name), "FFmpeg"));
    if (change.value) at->value = *change.value;
    else out.entries.erase(at);
  }
  return out;
}

EngineResult<void> rewrite_media(const MetadataReport& asked, const pellucora_tools::ToolPaths& tools,
                                 const fs::path& input, const fs::path& output,
                                 const std::optional<pellucora_core::CancelFlag>& cancel) {
  if (!tools.ffmpeg) return std::unexpected(EngineError::tool_not_found(pellucora_core::Tool::FFmpeg));
  std::optional<MetadataReport> reread;
  if (asked.read_by_program) {
    auto again = as_ffmpeg_reads_it(asked, tools, input, cancel);
    if (!again) return std::unexpected(again.error());
    reread = std::move(*again);
  }
  const MetadataReport& report = reread ? *reread : asked;
  const fs::path meta = ffmetadata_path(output);
  const MediaTarget target = media_target(report, output);
  if (auto written = write_private_file(meta, ffmetadata_text(report, target)); !written) return written;
  // Attached pictures going back as attachments are taken out first, into
  // files as private as the metadata file.
  const auto attached = attached_streams(report, target);
  std::error_code ignored;
  auto remove_work_files = [&] {
    fs::remove(meta, ignored);
    for (const auto i : attached) fs::remove(attachment_path(output, i), ignored);
  };
  if (!attached.empty()) {
    for (const auto i : attached) {
      if (auto made = write_private_file(attachment_path(output, i), ""); !made) {
        remove_work_files();
        return made;
      }
    }
    auto taken = run_tool_once(tools, attachment_args(report, input, output), cancel);
    if (!taken || !taken->succeeded()) {
      remove_work_files();
      if (!taken) return std::unexpected(taken.error());
      std::string message = last_line(pellucora_platform::lossy_utf8(taken->err));
      return std::unexpected(EngineError::failed(message.empty() ? "failed" : message, "FFmpeg"));
    }
  }
  auto outcome = run_tool_once(tools, ffmetadata_args(report, input, meta, output), cancel);
  remove_work_files();
  if (!outcome) return std::unexpected(outcome.error());
  std::error_code ec;
  if (!outcome->succeeded() || !fs::is_regular_file(output, ec)) {
    std::string message = last_line(pellucora_platform::lossy_utf8(outcome->err));
    return std::unexpected(EngineError::failed(message.empty() ? "failed" : message, "FFmpeg"));
  }
  // FFmpeg copies a stream none of whose packets it can read as nothing and
  // still ends well: a file of headers only would become a "success" with no
  // picture or sound. The muxer makes the chapter track anew, so it is not
  // counted on either side.
  auto written = ffmpeg_report(tools, output, cancel);
  if (!written) return std::unexpected(written.error());
  MetadataReport after;
  parse_ffmpeg_report(*written, after);
  const std::uint64_t expected = streams_besides_chapter_track(report);
  const std::uint64_t kept = streams_besides_chapter_track(after);
  if (kept < expected)
    return std::unexpected(
        EngineError::failed(fmt::format("the copy holds {} of the file's {} streams", kept, expected), "FFmpeg"));
  // A copy never renames a codec: the AVI muxer names each stream's handler by its codec's tag.
  if (auto kept = keep_avi_handlers(input, output); !kept) return kept;
  // FFmpeg copies the tags at the end of an MP3 or FLAC file as sound.
  if (asked.drop_unlisted)
    if (auto dropped = drop_trailing_tags(output); !dropped) return dropped;
  // The copy is judged as an in-place one: FFmpeg writes back only the tags
  // its muxer knows, and a copy that lost the others is no copy of the file.
  return judge_remux_copy(asked, report, tools, output, cancel);
}

}  // namespace

namespace {

// The EXIF data the entries ask for: none when no field is left. An edit
// keeps the picture's thumbnail (the list does not name it); strip does not.
EngineResult<std::optional<std::string>> exif_for_report(const MetadataReport& report, ByteReader& file) {
  std::vector<ExifField> fields;
  for (const auto& e : report.entries) {
    if (auto f = exif_field_for_entry(e)) fields.push_back(std::move(*f));
  }
  if (fields.empty()) return std::optional<std::string>();
  if (!report.drop_unlisted) {
    // The scan keeps the first EXIF block whole and of the other blocks only
    // a bounded list, however many the file holds.
    auto scan = scan_picture(file);
    std::optional<std::string> old;
    if (scan && *scan) old = std::move((*scan)->exif);
    std::optional<ExifData> data;
    if (old) {
      if (auto parsed = parse_exif(as_bytes(*old), false)) data = std::move(*parsed);
    }
    if (data && data->little_endian == report.exif_little_endian) {
      // Every field the file listed is still there, unchanged: the EXIF goes
      // back byte for byte, with whatever a rewrite could not place again
      // (maker notes that point anywhere, fields of types not read).
      const bool thumbnail_camera =
          report.without_camera && std::any_of(data->fields.begin(), data->fields.end(), [](const ExifField& f) {
            return f.image == 1 && f.context == ExifContext::Tiff && camera_exif_field(f);
          });
      if (!thumbnail_camera && fields.size() == metadata_report_entries(*data).size() &&
          std::all_of(report.entries.begin(), report.entries.end(), [](const MetadataEntry& e) {
            return e.source != MetadataSource::ExifField || !e.editable || e.value == e.listed_value;
          })) {
        return std::optional<std::string>(std::move(*old));
      }
      for (auto& f : data->fields) {
        if (f.image != 1 || f.context != ExifContext::Tiff) continue;
        if (report.without_camera && camera_exif_field(f)) continue;
        fields.push_back(std::move(f));
      }
    }
  }
  auto exif = write_exif(fields, report.exif_little_endian);
  if (!exif) return std::unexpected(builtin(exif.error()));
  return std::optional<std::string>(std::move(*exif));
}

EngineResult<std::optional<std::string>> exif_for_report(const MetadataReport& report,
                                                         std::span<const std::uint8_t> file) {
  ByteReader in(file);
  return exif_for_report(report, in);
}

// An embedded preview as strip leaves it: only what a viewer needs, and of its
// EXIF only the orientation. One that cannot be read is left as it is.
std::string stripped_preview(std::string_view preview) {
  const auto bytes = as_bytes(preview);
  if (sniff_picture(bytes) != PictureKind::Jpeg) return std::string(preview);
  JpegRewrite how;
  how.keep = jpeg_rendering_segment;
  how.drop_trailer = true;
  std::string exif;
  if (auto p = parse_picture(bytes, true)) {
    if (auto old = picture_exif(*p)) {
      if (auto data = parse_exif(as_bytes(*old), false)) {
        std::vector<ExifField> kept;
        for (const auto& f : data->fields) {
          if (f.image == 0 && f.context == ExifContext::Tiff && f.tag == 274) kept.push_back(f);
        }
        if (!kept.empty()) {
          if (auto written = write_exif(kept, data->little_endian)) exif = std::move(*written);
        }
      }
    }
  }
  if (!exif.empty()) how.exif = exif;
  std::string out;
  out.reserve(preview.size());
  auto done = rewrite_jpeg(bytes, how, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  return done ? out : std::string(preview);
}

constexpr std::string_view kXmpId = "http://ns.adobe.com/xap/1.0/";
constexpr std::string_view kXmpExtensionId("http://ns.adobe.com/xmp/extension/\0", 35);

// The XMP packet of a JPEG segment: after the namespace identifier and its zero byte.
std::string_view xmp_packet(std::string_view contents) {
  contents.remove_prefix(kXmpId.size());
  if (!contents.empty() && contents.front() == '\0') contents.remove_prefix(1);
  return contents;
}

// A JPEG's extended XMP (the part of its packet that did not fit the main
// segment, in pieces named by the MD5 of the whole) as it leaves with its GPS
// position taken out.
struct ExtendedXmp {
  std::string old_guid;            // the one the main packet names; empty: none
  std::string new_guid;            // empty: the pieces stay as they are
  std::vector<std::string> parts;  // the new pieces' contents, in file order
  std::unordered_map<std::uint32_t, std::size_t> place;  // old piece offset -> its number in file order
  bool drop = false;               // every piece goes, and the main packet's pointer to them
};

constexpr std::size_t kGuidSize = 32;
constexpr std::size_t kExtensionHead = kXmpExtensionId.size() + kGuidSize + 8;

bool hex_guid(std::string_view g) {
  return g.size() == kGuidSize && std::all_of(g.begin(), g.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The identifier a main packet gives its extended part: the value of its
// xmpNote:HasExtendedXMP property (an attribute or an element).
std::string extended_guid(std::string_view packet) {
  const auto at = packet.find("HasExtendedXMP");
  if (at == std::string_view::npos) return {};
  const auto open = packet.find_first_of("\"'>", at);
  if (open == std::string_view::npos || packet.size() - open - 1 < kGuidSize) return {};
  const std::string_view g = packet.substr(open + 1, kGuidSize);
  return hex_guid(g) ? std::string(g) : std::string();
}

// Reassembles the extended packet the main one names, takes its GPS position
// out and splits it again as it was split, under its new MD5. Pieces that no
// packet names, or that do not make one whole packet, go.
ExtendedXmp extended_xmp_without_camera(std::span<const std::uint8_t> bytes) {
  ExtendedXmp x;
  // The segments in place, as the rewrite walks them: a file of millions of
  // other segments costs nothing here.
  std::vector<std::string_view> pieces;
  auto walked = walk_jpeg_segments(bytes, [&](const JpegSegmentView& s) {
    if (s.marker != 0xE1) return;
    if (x.old_guid.empty() && s.contents.starts_with(kXmpId)) x.old_guid = extended_guid(xmp_packet(s.contents));
    if (s.contents.starts_with(kXmpExtensionId)) pieces.push_back(s.contents);
  });
  if (!walked) return x;
  x.drop = true;
  if (x.old_guid.empty()) return x;
  std::optional<std::uint32_t> total;
  std::string whole;
  std::vector<bool> covered;
  std::size_t largest = 0;
  for (const std::string_view c : pieces) {
    if (c.size() < kExtensionHead || c.substr(kXmpExtensionId.size(), kGuidSize) != x.old_guid) continue;
    const auto* n = reinterpret_cast<const std::uint8_t*>(c.data()) + kXmpExtensionId.size() + kGuidSize;
    const std::uint32_t length = read_u32(n, false);
    const std::uint32_t offset = read_u32(n + 4, false);
    const std::string_view data = c.substr(kExtensionHead);
    if (total && *total != length) return x;
    if (!total) {
      // Each piece holds at most a segment's worth, so the whole is bounded by the file.
      if (length > bytes.size()) return x;
      total = length;
      whole.assign(length, '\0');
      covered.assign(length, false);
    }
    if (offset > length || length - offset < data.size() || !x.place.emplace(offset, x.place.size()).second) return x;
    std::copy(data.begin(), data.end(), whole.begin() + offset);
    std::fill(covered.begin() + offset, covered.begin() + offset + data.size(), true);
    largest = std::max(largest, data.size());
  }
  if (!total || largest == 0 || std::find(covered.begin(), covered.end(), false) != covered.end()) return x;
  auto packet = xmp_without_camera(whole);
  if (!packet) return x;
  x.drop = false;
  if (*packet == whole) return x;
  x.new_guid = pellucora_pdf::md5_hex_upper(*packet);
  if (x.new_guid.size() != 32) {
    x.drop = true;
    return x;
  }
  // No more pieces than before: the packet only shrank.
  for (std::size_t at = 0; at < packet->size(); at += largest) {
    std::string piece(kXmpExtensionId);
    piece += x.new_guid;
    piece += be32(static_cast<std::uint32_t>(packet->size()));
    piece += be32(static_cast<std::uint32_t>(at));
    piece += packet->substr(at, largest);
    x.parts.push_back(std::move(piece));
  }
  return x;
}

// The main packet as it leaves: without its GPS position, and naming the
// extended part by its new identifier (or no more, when that part goes).
std::optional<std::string> main_xmp_without_camera(std::string_view packet, const ExtendedXmp& extended) {
  auto out = xmp_without_camera(packet);
  if (!out || extended.old_guid.empty()) return out;
  if (extended.drop) return xmp_without_property(*out, "HasExtendedXMP");
  if (extended.new_guid.empty()) return out;
  for (auto at = out->find(extended.old_guid); at != std::string::npos; at = out->find(extended.old_guid, at))
    out->replace(at, kGuidSize, extended.new_guid);
  return out;
}

// The number in file order of one of the pieces the main packet names; none for any other segment.
std::optional<std::size_t> extended_piece(const JpegSegmentView& s, const ExtendedXmp& x) {
  if (x.old_guid.empty() || s.contents.size() < kExtensionHead ||
      s.contents.substr(kXmpExtensionId.size(), kGuidSize) != x.old_guid)
    return std::nullopt;
  const auto* n = reinterpret_cast<const std::uint8_t*>(s.contents.data()) + kXmpExtensionId.size() + kGuidSize + 4;
  const auto it = x.place.find(read_u32(n, false));
  if (it == x.place.end()) return std::nullopt;
  return it->second;
}

// How a JPEG's segments change for the report. An XMP segment that keeps its
// packet without the GPS position is handed back rewritten through `replace`,
// and so are the pieces of its extended part.
JpegRewrite jpeg_rewrite_for(const MetadataReport& report, const std::optional<std::string>& exif,
                             std::span<const std::uint8_t> bytes) {
  JpegRewrite how;
  if (exif) how.exif = *exif;
  auto blocks = std::make_shared<BlockChoice>(report.entries);
  const bool xmp = blocks->any(kXmpBlocks, "XMP");
  const bool only_rendering = report.drop_unlisted;
  const bool drop_vendor = only_rendering || report.without_camera;
  const bool without_camera = std::any_of(report.entries.begin(), report.entries.end(), [](const MetadataEntry& e) {
    return e.source == MetadataSource::Block && e.without_camera;
  });
  auto extended =
      std::make_shared<const ExtendedXmp>(without_camera ? extended_xmp_without_camera(bytes) : ExtendedXmp{});
  how.keep = [=](const JpegSegmentView& s) {
    if (s.marker == 0xFE) return blocks->next(kCommentBlocks, "Comment") != nullptr;
    if (s.marker == 0xED) return blocks->next(kIptcBlocks, "IPTC") != nullptr;
    if (s.marker == 0xE1 && s.contents.starts_with(kXmpId)) {
      const MetadataEntry* e = blocks->next(kXmpBlocks, "XMP");
      // A packet that cannot be read safely goes whole rather than keep a position.
      return e != nullptr && (!e->without_camera || xmp_without_camera(xmp_packet(s.contents)).has_value());
    }
    if (s.marker == 0xE1 && s.contents.starts_with(kXmpExtensionId)) {
      if (!xmp || !without_camera) return xmp;
      if (extended->drop) return false;
      const auto k = extended_piece(s, *extended);
      return k && (extended->new_guid.empty() || *k < extended->parts.size());
    }
    // Without the camera, the records other makers put in application
    // segments (a GoPro's, a FLIR's, with serial numbers and positions) go
    // whole: they cannot be edited safely.
    return !drop_vendor || jpeg_rendering_segment(s);
  };
  if (without_camera) {
    how.contents = [extended](const JpegSegmentView& s) -> std::optional<std::string> {
      if (s.marker != 0xE1) return std::nullopt;
      if (s.contents.starts_with(kXmpExtensionId)) {
        if (extended->new_guid.empty()) return std::nullopt;
        const auto k = extended_piece(s, *extended);
        if (!k || *k >= extended->parts.size()) return std::nullopt;
        return extended->parts[*k];
      }
      if (!s.contents.starts_with(kXmpId)) return std::nullopt;
      auto packet = main_xmp_without_camera(xmp_packet(s.contents), *extended);
      if (!packet) return std::nullopt;
      return std::string(kXmpId) + '\0' + *packet;
    };
  }
  // The previews a Multi-Picture index counts carry the camera's EXIF of their own.
  if (only_rendering || report.without_camera) how.picture = stripped_preview;
  if (only_rendering) how.drop_trailer = true;
  return how;
}

}  // namespace

namespace {

using Sink = std::function<bool(std::string_view)>;

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
// A PNG keyword has at most 79 bytes; no more than this is read to find its end.
constexpr std::size_t kKeywordBytes = 1024;
// A chunk is copied through pieces of at most this size.
constexpr std::size_t kCopyPiece = 1 << 20;
// The keyword PNG files give their XMP packet (an iTXt chunk).
constexpr std::string_view kPngXmpKeyword = "XML:com.adobe.xmp";

// A whole PNG chunk with its length and CRC.
std::string png_chunk(std::string_view id, std::string_view data) {
  std::string out = be32(static_cast<std::uint32_t>(data.size()));
  out += id;
  out += data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(id.data()), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  out += be32(static_cast<std::uint32_t>(crc));
  return out;
}

// An uncompressed iTXt chunk's text without the GPS position; none when the
// chunk cannot be rewritten so (compressed, or not an iTXt of that shape).
std::optional<std::string> png_xmp_without_camera(std::string_view data) {
  // keyword \0, compression flag, method, language \0, translated keyword \0, text
  std::size_t at = data.find('\0');
  if (at == std::string_view::npos || data.size() - at < 3 || data[at + 1] != 0) return std::nullopt;
  const std::size_t language = data.find('\0', at + 3);
  const std::size_t translated = language == std::string_view::npos ? language : data.find('\0', language + 1);
  if (translated == std::string_view::npos) return std::nullopt;
  auto packet = xmp_without_camera(data.substr(translated + 1));
  if (!packet) return std::nullopt;
  return std::string(data.substr(0, translated + 1)) + *packet;
}

// Copies `n` bytes at `at` through pieces, so that memory holds one piece at a time.
bool copy_through(ByteReader& in, std::uint64_t at, std::uint64_t n, const Sink& sink) {
  while (n > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, kCopyPiece));
    const std::uint8_t* p = in.at(at, piece, piece);
    if (!p || !sink(std::string_view(reinterpret_cast<const char*>(p), piece))) return false;
    at += piece;
    n -= piece;
  }
  return true;
}

// Rewrites a PNG chunk by chunk as it is walked: every chunk's length is
// checked as the parser checks it, and only the chunks that change are held.
// The error text says what is broken; an empty one means the sink failed.
std::expected<void, std::string> rewrite_png(const MetadataReport& report, const std::optional<std::string>& exif,
                                             ByteReader& in, const Sink& sink) {
  const std::uint64_t size = in.size();
  if (!sink(kPngSignature)) return std::unexpected(std::string());
  BlockChoice blocks(report.entries);
  std::uint64_t pos = 8;
  bool first = true;
  for (;;) {
    if (size - pos < 12) return std::unexpected(std::string("truncated PNG chunk"));
    const std::uint8_t* h = in.at(pos, 8);
    if (!h) return std::unexpected(std::string("truncated PNG chunk"));
    const std::uint32_t length = read_u32(h, false);
    const std::string id(reinterpret_cast<const char*>(h + 4), 4);
    if (length > 0x7fffffffu || size - pos - 12 < length) return std::unexpected(std::string("truncated PNG chunk"));
    if (first && id != "IHDR") return std::unexpected(std::string("PNG without IHDR"));
    bool keep = true;
    std::optional<std::string> replaced;
    if (id == "eXIf") {
      keep = false;
    } else if (id == "tIME") {
      // The time of the last change: a date like any other, gone with the rest.
      keep = !report.drop_unlisted;
    } else if (id == "tEXt" || id == "zTXt" || id == "iTXt") {
      const std::size_t n = std::min<std::size_t>(length, kKeywordBytes);
      const std::uint8_t* k = in.at(pos + 8, n);
      if (!k) return std::unexpected(std::string("truncated PNG chunk"));
      std::string_view keyword(reinterpret_cast<const char*>(k), n);
      keyword = keyword.substr(0, keyword.find('\0'));
      const MetadataEntry* e = blocks.next(kTextChunks, pellucora_platform::lossy_utf8(keyword));
      keep = e != nullptr;
      if (e && e->without_camera && id == "iTXt" && keyword == kPngXmpKeyword) {
        auto data = in.copy(pos + 8, length);
        if (!data) return std::unexpected(std::string("truncated PNG chunk"));
        auto text = png_xmp_without_camera(*data);
        // A packet that cannot be rewritten goes whole rather than keep a position.
        keep = text.has_value();
        if (text) replaced = png_chunk("iTXt", *text);
      }
    }
    if (replaced) {
      if (!sink(*replaced)) return std::unexpected(std::string());
    } else if (keep && !copy_through(in, pos, 12 + std::uint64_t(length), sink)) {
      return std::unexpected(std::string());
    }
    if (first && exif && !sink(png_chunk("eXIf", *exif))) return std::unexpected(std::string());
    first = false;
    pos += 12 + std::uint64_t(length);
    if (id == "IEND") break;
  }
  if (!copy_through(in, pos, size - pos, sink)) return std::unexpected(std::string());
  return {};
}

}  // namespace

EngineResult<std::string> rewrite_picture(const MetadataReport& report, std::span<const std::uint8_t> bytes,
                                          const fs::path& path) {
  const auto kind = sniff_picture(bytes);
  if (!kind) return std::unexpected(builtin(fmt::format("{}: not a JPEG, PNG or WebP file", display_path(path))));
  auto exif = exif_for_report(report, bytes);
  if (!exif) return std::unexpected(exif.error());
  std::string out;
  out.reserve(bytes.size());
  const Sink sink = [&](std::string_view piece) {
    out += piece;
    return true;
  };
  if (kind == PictureKind::Jpeg) {
    auto done = rewrite_jpeg(bytes, jpeg_rewrite_for(report, *exif, bytes), sink);
    if (!done) return std::unexpected(jpeg_error(path, done.error()));
    return out;
  }
  if (kind == PictureKind::Png) {
    ByteReader in(bytes);
    auto done = rewrite_png(report, *exif, in, sink);
    if (!done) return std::unexpected(builtin(fmt::format("{}: {}", display_path(path), done.error())));
    return out;
  }
  auto parsed = parse_picture(bytes);
  if (!parsed) return std::unexpected(builtin(fmt::format("{}: {}", display_path(path), parsed.error())));
  PictureContainer& picture = *parsed;
  if (auto done = set_picture_exif(picture, *exif ? std::optional<std::string_view>(**exif) : std::nullopt); !done) {
    return std::unexpected(builtin(done.error()));
  }
  // WebP: the first XMP chunk is listed, and all of them go or stay with it.
  const auto xmp = std::find_if(report.entries.begin(), report.entries.end(), [](const MetadataEntry& e) {
    return e.source == MetadataSource::Block && e.name == "XMP";
  });
  std::erase_if(picture.chunks, [&](Chunk& c) {
    if (c.name() != "XMP ") return false;
    if (xmp == report.entries.end()) return true;
    if (!xmp->without_camera) return false;
    auto packet = xmp_without_camera(c.data);
    if (!packet) return true;
    c.data = std::move(*packet);
    return false;
  });
  update_webp_header(picture);
  return encode_picture(picture);
}

namespace {

// Writes through a buffer of 8192 bytes into a new file; `write` hands its
// pieces to the sink and gives an error text (empty when the sink failed).
template <class Write>
EngineResult<void> write_through(const fs::path& input, const fs::path& output, Write&& write) {
  std::FILE* f = std::fopen(output.c_str(), "wb");
  if (!f) return std::unexpected(errno_error());
  std::setvbuf(f, nullptr, _IOFBF, 8192);
  int err = 0;
  const Sink sink = [&](std::string_view piece) {
    // A stopped run's copy of a large file ends here, piece by piece.
    if (pellucora_platform::stop_requested()) {
      err = ECANCELED;
      return false;
    }
    if (piece.empty() || std::fwrite(piece.data(), 1, piece.size(), f) == piece.size()) return true;
    err = errno;
    return false;
  };
  std::expected<void, std::string> done = write(sink);
  if (std::fflush(f) != 0 && err == 0) err = errno;
  if (std::fclose(f) != 0 && err == 0) err = errno;
  if (!done && !done.error().empty()) return std::unexpected(jpeg_error(input, done.error()));
  if (!done || err != 0)
    return std::unexpected(EngineError::io(std::error_code(err ? err : EIO, std::generic_category())));
  return {};
}

// A JPEG is written as it is walked, through a buffer: the copy never sits in memory whole.
EngineResult<void> write_jpeg(const MetadataReport& report, std::span<const std::uint8_t> bytes, const fs::path& input,
                              const fs::path& output) {
  auto exif = exif_for_report(report, bytes);
  if (!exif) return std::unexpected(exif.error());
  const JpegRewrite how = jpeg_rewrite_for(report, *exif, bytes);
  return write_through(input, output, [&](const Sink& sink) { return rewrite_jpeg(bytes, how, sink); });
}

// A PNG is read chunk by chunk from the file and written as it is walked:
// time grows with the file, memory with the largest piece held.
EngineResult<void> write_png(const MetadataReport& report, ByteReader& in, const fs::path& input,
                             const fs::path& output) {
  auto exif = exif_for_report(report, in);
  if (!exif) return std::unexpected(exif.error());
  return write_through(input, output, [&](const Sink& sink) { return rewrite_png(report, *exif, in, sink); });
}

// HEIF and AVIF keep their metadata in items of their own, a TIFF in fields
// of each page: both can lose it whole without a byte of the pictures moving,
// but their fields cannot be written one by one.
EngineResult<void> write_readonly_picture(const MetadataReport& report, const fs::path& input, const fs::path& output) {
  if (!report.drop_unlisted) {
    return std::unexpected(
        builtin("this image format's metadata cannot be written field by field: a TIFF, HEIF or "
                "AVIF picture can only lose all of it (strip, or metadata --remove-all)"));
  }
  pellucora_platform::UniqueFd fd(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error());
  ByteReader in(fd.get(), static_cast<std::uint64_t>(st.st_size));
  const bool iso = iso_media_file(in);
  if (!iso && !tiff_file(in)) return std::unexpected(builtin("this image format's metadata cannot be written"));
  auto done = [&](const Sink& sink) -> std::expected<void, std::string> {
    auto stripped = iso ? strip_iso_picture(in, sink) : strip_tiff(in, sink);
    if (!stripped && !stripped.error().empty())
      return std::unexpected(fmt::format("its metadata cannot be removed: {}", stripped.error()));
    return stripped;
  };
  return write_through(input, output, done);
}

bool is_png_file(ByteReader& in) {
  const std::uint8_t* h = in.size() >= 8 ? in.at(0, 8) : nullptr;
  return h && std::memcmp(h, kPngSignature.data(), 8) == 0;
}

}  // namespace

namespace {

EngineResult<void> write_any_metadata(const MetadataReport& report, const pellucora_tools::ToolPaths& tools,
                                      const fs::path& input, const fs::path& output,
                                      const std::optional<pellucora_core::CancelFlag>& cancel) {
  switch (report.container) {
    case MetadataContainer::Picture: {
      {
        pellucora_platform::UniqueFd fd(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return std::unexpected(errno_error());
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error());
        ByteReader in(fd.get(), static_cast<std::uint64_t>(st.st_size));
        if (is_png_file(in)) return write_png(report, in, input, output);
        if (gif_signature(in))
          return write_through(input, output, [&](const Sink& sink) { return rewrite_gif(report, in, sink); });
      }
      auto bytes = map_file(input);
      if (!bytes) return std::unexpected(bytes.error());
      if (sniff_picture(as_bytes(bytes->view())) == PictureKind::Jpeg)
        return write_jpeg(report, as_bytes(bytes->view()), input, output);
      auto rewritten = rewrite_picture(report, as_bytes(bytes->view()), input);
      if (!rewritten) return std::unexpected(rewritten.error());
      return write_whole(output, *rewritten);
    }
    case MetadataContainer::ReadOnlyPicture: return write_readonly_picture(report, input, output);
    case MetadataContainer::Media: {
      const auto linked = with_one_box_names(report, input);
      const MetadataReport& media = linked ? *linked : report;
      auto in_place = write_media_in_place(media, tools, input, output, cancel);
      if (!in_place) return std::unexpected(in_place.error());
      if (*in_place) return {};
      if (auto refused = remux_refused(input)) return std::unexpected(builtin(*refused));
      return rewrite_media(media, tools, input, output, cancel);
    }
    case MetadataContainer::Pdf: return rewrite_pdf(report, input, output);
  }
  return std::unexpected(builtin("unknown metadata container"));
}

}  // namespace

EngineResult<void> write_metadata(const MetadataReport& report, const pellucora_tools::ToolPaths& tools,
                                  const fs::path& input, const fs::path& output) {
  return write_any_metadata(report, tools, input, output, std::nullopt);
}

EngineResult<void> write_metadata(const MetadataReport& report, const pellucora_tools::ToolPaths& tools,
                                  const fs::path& input, const fs::path& output,
                                  const pellucora_core::CancelFlag& cancel) {
  return write_any_metadata(report, tools, input, output, cancel);
}

EngineResult<bool> write_primary_picture_copy(const fs::path& input, const fs::path& output, bool without_profile) {
  pellucora_platform::UniqueFd fd(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error());
  ByteReader in(fd.get(), static_cast<std::uint64_t>(st.st_size));
  if (!iso_media_file(in)) return false;
  bool changed = false;
  std::string why;
  auto written = write_through(input, output, [&](const Sink& sink) -> std::expected<void, std::string> {
    auto done = primary_picture_only(in, without_profile, sink);
    if (!done) {
      why = done.error();
      return std::unexpected(done.error());
    }
    changed = *done;
    return {};
  });
  std::error_code ec;
  if (!written || !changed) fs::remove(output, ec);
  // The caller names the file; the reason is said once.
  if (!written && !why.empty()) return std::unexpected(builtin(why));
  if (!written) return std::unexpected(std::move(written.error()));
  return changed;
}

}  // namespace pellucora_metadata
