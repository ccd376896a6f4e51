// Writing a copy of a file whose metadata is exactly a report's entries.
#define POINTERHOLDER_TRANSITION 4
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "metadata_internal.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/metadata/segments.hpp"
#include "pellucora/pdf/info.hpp"
#include "pellucora/platform/io.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_metadata {

namespace fs = std::filesystem;
using pellucora_core::EngineError;
using pellucora_core::EngineResult;

namespace {

EngineError builtin(std::string message) { return EngineError::failed(std::move(message), "Pellucora"); }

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

EngineResult<void> rewrite_pdf(const MetadataReport& report, const fs::path& input, const fs::path& output) {
  auto bytes = map_file(input);
  if (!bytes) return std::unexpected(builtin(fmt::format("{}: {}", display_path(input), bytes.error().code.message())));
  std::vector<pellucora_pdf::PdfInfoEntry> info;
  for (const auto& e : report.entries) {
    if (e.source != MetadataSource::Text) continue;
    info.push_back({e.name, pdf_string_bytes(e.value)});
  }
  return pellucora_pdf::rewrite_pdf_info(bytes->view(), display_path(input), info, block_is_kept(report.entries, "XMP"),
                                         output, display_path(output), !report.drop_unlisted);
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
    if (report.streams[i].chapter_track) --n;
  return n;
}

EngineResult<void> rewrite_media(const MetadataReport& report, const pellucora_tools::ToolPaths& tools,
                                 const fs::path& input, const fs::path& output) {
  if (!tools.ffmpeg) return std::unexpected(EngineError::tool_not_found(pellucora_core::Tool::FFmpeg));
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
    auto taken = run_tool_once(tools, attachment_args(report, input, output));
    if (!taken || !taken->succeeded()) {
      remove_work_files();
      if (!taken) return std::unexpected(taken.error());
      std::string message = last_line(pellucora_platform::lossy_utf8(taken->err));
      return std::unexpected(EngineError::failed(message.empty() ? "failed" : message, "FFmpeg"));
    }
  }
  auto outcome = run_tool_once(tools, ffmetadata_args(report, input, meta, output));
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
  auto written = ffmpeg_report(tools, output);
  if (!written) return std::unexpected(written.error());
  MetadataReport after;
  parse_ffmpeg_report(*written, after);
  const std::uint64_t expected = streams_besides_chapter_track(report);
  const std::uint64_t kept = streams_besides_chapter_track(after);
  if (kept < expected)
    return std::unexpected(
        EngineError::failed(fmt::format("the copy holds {} of the file's {} streams", kept, expected), "FFmpeg"));
  return {};
}

}  // namespace

namespace {

// The EXIF data the entries ask for: none when no field is left. An edit
// keeps the picture's thumbnail (the list does not name it); strip does not.
EngineResult<std::optional<std::string>> exif_for_report(const MetadataReport& report,
                                                         std::span<const std::uint8_t> file) {
  std::vector<ExifField> fields;
  for (const auto& e : report.entries) {
    if (auto f = exif_field_for_entry(e)) fields.push_back(std::move(*f));
  }
  if (fields.empty()) return std::optional<std::string>();
  if (!report.drop_unlisted) {
    auto picture = parse_picture(file, true);
    std::optional<std::string_view> old = picture ? picture_exif(*picture) : std::nullopt;
    std::optional<ExifData> data;
    if (old) {
      if (auto parsed = parse_exif(as_bytes(*old), false)) data = std::move(*parsed);
    }
    if (data && data->little_endian == report.exif_little_endian) {
      // Every field the file listed is still there, unchanged: the EXIF goes
      // back byte for byte, with whatever a rewrite could not place again
      // (maker notes that point anywhere, fields of types not read).
      if (fields.size() == metadata_report_entries(*data).size() &&
          std::all_of(report.entries.begin(), report.entries.end(), [](const MetadataEntry& e) {
            return e.source != MetadataSource::ExifField || !e.editable || e.value == e.listed_value;
          })) {
        return std::optional<std::string>(std::string(*old));
      }
      for (auto& f : data->fields) {
        if (f.image == 1 && f.context == ExifContext::Tiff) fields.push_back(std::move(f));
      }
    }
  }
  auto exif = write_exif(fields, report.exif_little_endian);
  if (!exif) return std::unexpected(builtin(exif.error()));
  return std::optional<std::string>(std::move(*exif));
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

// How a JPEG's segments change for the report.
JpegRewrite jpeg_rewrite_for(const MetadataReport& report, const std::optional<std::string>& exif) {
  JpegRewrite how;
  if (exif) how.exif = *exif;
  const bool xmp = block_is_kept(report.entries, "XMP");
  const bool iptc = block_is_kept(report.entries, "IPTC");
  const bool comment = block_is_kept(report.entries, "Comment");
  const bool only_rendering = report.drop_unlisted;
  how.keep = [=](const JpegSegmentView& s) {
    if (s.marker == 0xFE) return comment;
    if (s.marker == 0xED) return iptc;
    if (s.marker == 0xE1 && (s.contents.starts_with("http://ns.adobe.com/xap/1.0/") ||
                             s.contents.starts_with(std::string_view("http://ns.adobe.com/xmp/extension/\0", 35)))) {
      return xmp;
    }
    return !only_rendering || jpeg_rendering_segment(s);
  };
  if (only_rendering) {
    how.picture = stripped_preview;
    how.drop_trailer = true;
  }
  return how;
}

}  // namespace

EngineResult<std::string> rewrite_picture(const MetadataReport& report, std::span<const std::uint8_t> bytes,
                                          const fs::path& path) {
  if (!sniff_picture(bytes))
    return std::unexpected(builtin(fmt::format("{}: not a JPEG, PNG or WebP file", display_path(path))));
  auto exif = exif_for_report(report, bytes);
  if (!exif) return std::unexpected(exif.error());
  if (sniff_picture(bytes) == PictureKind::Jpeg) {
    std::string out;
    out.reserve(bytes.size());
    auto done = rewrite_jpeg(bytes, jpeg_rewrite_for(report, *exif), [&](std::string_view piece) {
      out += piece;
      return true;
    });
    if (!done) return std::unexpected(jpeg_error(path, done.error()));
    return out;
  }
  auto parsed = parse_picture(bytes);
  if (!parsed) return std::unexpected(builtin(fmt::format("{}: {}", display_path(path), parsed.error())));
  PictureContainer& picture = *parsed;
  if (auto done = set_picture_exif(picture, *exif ? std::optional<std::string_view>(**exif) : std::nullopt); !done) {
    return std::unexpected(builtin(done.error()));
  }
  switch (picture.kind) {
    case PictureKind::Jpeg: break;
    case PictureKind::Png:
      std::erase_if(picture.chunks, [&](const Chunk& c) {
        const bool text = c.name() == "tEXt" || c.name() == "zTXt" || c.name() == "iTXt";
        return text && !block_is_kept(report.entries, png_keyword(c));
      });
      break;
    case PictureKind::Webp:
      if (!block_is_kept(report.entries, "XMP")) {
        std::erase_if(picture.chunks, [](const Chunk& c) { return c.name() == "XMP "; });
      }
      update_webp_header(picture);
      break;
  }
  return encode_picture(picture);
}

namespace {

// A JPEG is written as it is walked, through a buffer: the copy never sits in memory whole.
EngineResult<void> write_jpeg(const MetadataReport& report, std::span<const std::uint8_t> bytes, const fs::path& input,
                              const fs::path& output) {
  auto exif = exif_for_report(report, bytes);
  if (!exif) return std::unexpected(exif.error());
  std::FILE* f = std::fopen(output.c_str(), "wb");
  if (!f) return std::unexpected(errno_error());
  std::setvbuf(f, nullptr, _IOFBF, 8192);
  int err = 0;
  auto done = rewrite_jpeg(bytes, jpeg_rewrite_for(report, *exif), [&](std::string_view piece) {
    if (piece.empty() || std::fwrite(piece.data(), 1, piece.size(), f) == piece.size()) return true;
    err = errno;
    return false;
  });
  if (std::fflush(f) != 0 && err == 0) err = errno;
  if (std::fclose(f) != 0 && err == 0) err = errno;
  if (!done && !done.error().empty()) return std::unexpected(jpeg_error(input, done.error()));
  if (!done || err != 0)
    return std::unexpected(EngineError::io(std::error_code(err ? err : EIO, std::generic_category())));
  return {};
}

}  // namespace

EngineResult<void> write_metadata(const MetadataReport& report, const pellucora_tools::ToolPaths& tools,
                                  const fs::path& input, const fs::path& output) {
  switch (report.container) {
    case MetadataContainer::Picture: {
      auto bytes = map_file(input);
      if (!bytes) return std::unexpected(bytes.error());
      if (sniff_picture(as_bytes(bytes->view())) == PictureKind::Jpeg)
        return write_jpeg(report, as_bytes(bytes->view()), input, output);
      auto rewritten = rewrite_picture(report, as_bytes(bytes->view()), input);
      if (!rewritten) return std::unexpected(rewritten.error());
      return write_whole(output, *rewritten);
    }
    case MetadataContainer::ReadOnlyPicture:
      return std::unexpected(builtin("this image format's metadata cannot be written"));
    case MetadataContainer::Media: return rewrite_media(report, tools, input, output);
    case MetadataContainer::Pdf: return rewrite_pdf(report, input, output);
  }
  return std::unexpected(builtin("unknown metadata container"));
}

}  // namespace pellucora_metadata
