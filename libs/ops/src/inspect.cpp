// `inspect`: the facts of one file, read without decoding pictures or media.
#include "pellucora/ops/inspect.hpp"

#include <cstdio>

#include "pellucora/core/kinds.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/metadata/segments.hpp"
#include "pellucora/ops/run_edit.hpp"
#include "pellucora/pdf/pdf.hpp"
#include "pellucora/platform/text.hpp"
#include "pellucora/tools/media.hpp"

namespace pellucora_ops {

namespace fs = std::filesystem;

namespace {

// Enough of the file's start for any picture header: a JPEG's frame header
// may follow large EXIF and ICC segments.
constexpr std::size_t kHeaderBytes = 4u << 20;

std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_size(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string head(kHeaderBytes, '\0');
  head.resize(std::fread(head.data(), 1, head.size(), f));
  std::fclose(f);
  return pellucora_metadata::picture_header_size(
      {reinterpret_cast<const std::uint8_t*>(head.data()), head.size()});
}

void add_fields(Inspection& in, const pellucora_metadata::MetadataReport& report) {
  const auto names = pellucora_metadata::metadata_field_names(report.entries);
  in.fields.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    in.fields.push_back({names[i], report.entries[i].value, report.entries[i].editable});
  }
}

}  // namespace

std::expected<Inspection, EditError> inspect_file(const fs::path& path, const pellucora_tools::ToolPaths& tools) {
  using pellucora_core::FileKind;
  Inspection in;
  const FileKind kind = pellucora_core::file_kind(path);
  in.kind = std::string(pellucora_core::file_kind_text(kind));
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(EditError::failed(ec.message()));
  in.bytes = static_cast<std::uint64_t>(size);
  switch (kind) {
    case FileKind::Image: in.size = picture_size(path); break;
    case FileKind::Video:
    case FileKind::Audio: {
      if (!tools.ffmpeg) break;
      // One FFmpeg run gives both the media facts and the metadata.
      auto report = pellucora_metadata::ffmpeg_report(tools, path);
      if (!report) return std::unexpected(edit_error_from_engine(report.error()));
      auto info = pellucora_tools::parse_media_report(*report);
      if (!info) return std::unexpected(edit_error_from_engine(info.error()));
      in.duration = info->duration;
      in.size = info->size;
      in.has_audio = info->has_audio;
      if (auto metadata = pellucora_metadata::media_metadata_from_report(*report, path)) add_fields(in, *metadata);
      return in;
    }
    case FileKind::Pdf: {
      auto pages = pellucora_pdf::pdf_page_list(path);
      if (!pages) {
        // The reader names the file; the listing names it before the error already.
        EditError error = edit_error_from_engine(pages.error());
        const std::string named = pellucora_platform::lossy_utf8(path.string()) + ": ";
        if (error.message.starts_with(named)) error.message.erase(0, named.size());
        return std::unexpected(std::move(error));
      }
      in.pages = pages->size();
      for (const auto& p : *pages) in.page_sizes.emplace_back(p.width, p.height);
      break;
    }
    default: return in;
  }
  if (auto report = pellucora_metadata::read_metadata(tools, path)) add_fields(in, *report);
  return in;
}

}  // namespace pellucora_ops
