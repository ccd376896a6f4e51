// `inspect`: the facts of one file, read without decoding pictures or media.
#include "pellucora/ops/inspect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "pellucora/codec/picture.hpp"
#include "pellucora/codec/pixels.hpp"
#include "pellucora/core/kinds.hpp"
#include "pellucora/metadata/media_headers.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/metadata/segments.hpp"
#include "pellucora/ops/run_edit.hpp"
#include "pellucora/pdf/pdf.hpp"
#include "pellucora/platform/text.hpp"
#include "pellucora/tools/media.hpp"

namespace pellucora_ops {

namespace fs = std::filesystem;

namespace {

// Bytes of a text once written as JSON: control characters become \u00XX,
// quotes and backslashes get a backslash, and a byte of broken UTF-8 may
// become a three-byte replacement character.
std::size_t json_weight(std::string_view s) {
  std::size_t n = s.size();
  for (unsigned char c : s) {
    if (c < 0x20) n += 5;
    else if (c == '"' || c == '\\') n += 1;
    else if (c >= 0x80) n += 2;
  }
  return n;
}

// The longest start of `s` of at most `n` bytes that ends between two characters.
std::string_view utf8_start(std::string_view s, std::size_t n) {
  if (n >= s.size()) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// What a field costs beside its name and value: {"editable":false,"name":"","value":""},
constexpr std::size_t kFieldFrame = 48;

void add_fields(Inspection& in, const pellucora_metadata::MetadataReport& report) {
  const auto names = pellucora_metadata::metadata_field_names(report.entries);
  in.fields.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    in.fields.push_back({names[i], report.entries[i].value, report.entries[i].editable});
  }
}

// The EXIF orientations (5 to 8) that show the stored picture on its side,
// and the turn each makes, as the picture loader applies them.
std::optional<std::uint32_t> turn_of(unsigned orientation) {
  switch (orientation) {
    case 3: return 180;
    case 5:
    case 6: return 90;
    case 7:
    case 8: return 270;
    default: return std::nullopt;
  }
}

std::expected<Inspection, EditError> media_facts(Inspection in, const fs::path& path,
                                                 const pellucora_metadata::MediaProbe& probe) {
  auto info = pellucora_tools::parse_media_report(probe.report);
  if (!info) return std::unexpected(edit_error_from_engine(info.error()));
  in.duration = info->duration;
  in.size = info->size;
  in.has_audio = info->has_audio;
  if (auto metadata = pellucora_metadata::media_metadata_from_probe(probe, path)) add_fields(in, *metadata);
  return in;
}

// The common video and sound files are read from their headers by the program
// itself, as FFmpeg's report would list them; none when FFmpeg must read it.
std::optional<Inspection> from_headers(const Inspection& in, const fs::path& path) {
  auto headers = pellucora_metadata::read_media_headers(path);
  if (!headers) return std::nullopt;
  Inspection out = in;
  out.duration = headers->duration;
  out.size = headers->size;
  out.has_audio = headers->has_audio;
  add_fields(out, headers->report);
  return out;
}

// Why a picture whose header gives no size cannot be read: the decoder's
// error (a damaged file fails at its first bytes, so this decodes little);
// none when it decodes after all, in a form the header reader does not know.
std::optional<EditError> unreadable_picture(const fs::path& path) {
  const std::string ext = pellucora_core::lowercase_extension(path);
  // HEIF is decoded by an outside program; its boxes are all there is to read here.
  if (ext == "heic" || ext == "heif")
    return EditError::failed("not a HEIF picture: its boxes name no picture with a size");
  auto loaded = pellucora_codec::load_picture(path);
  if (loaded) return std::nullopt;
  return EditError::failed(pellucora_codec::codec_error_message(loaded.error()));
}

}  // namespace

std::vector<std::expected<Inspection, EditError>> inspect_media_files(std::span<const fs::path> paths,
                                                                      const pellucora_tools::ToolPaths& tools) {
  std::vector<std::expected<Inspection, EditError>> out;
  out.reserve(paths.size());
  if (paths.size() < 2 || !tools.ffmpeg) {
    for (const auto& path : paths) out.push_back(inspect_file(path, tools));
    return out;
  }
  // Each file as it first stands: read from its headers, or (empty) still to read.
  std::vector<std::optional<Inspection>> started(paths.size());
  std::vector<std::optional<std::expected<Inspection, EditError>>> done(paths.size());
  std::vector<fs::path> rest;
  std::vector<std::size_t> rest_at;
  for (std::size_t k = 0; k < paths.size(); ++k) {
    const fs::path& path = paths[k];
    const auto kind = pellucora_core::file_kind(path);
    const bool media = kind == pellucora_core::FileKind::Video || kind == pellucora_core::FileKind::Audio;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!media || ec) {
      done[k] = inspect_file(path, tools);
      continue;
    }
    Inspection in;
    in.kind = std::string(pellucora_core::file_kind_text(kind));
    in.bytes = static_cast<std::uint64_t>(size);
    if (auto read = from_headers(in, path)) {
      done[k] = std::move(*read);
      continue;
    }
    if (auto bounded = pellucora_metadata::ffmpeg_may_read_tags(path); !bounded) {
      done[k] = std::unexpected(edit_error_from_engine(bounded.error()));
      continue;
    }
    started[k] = std::move(in);
    rest.push_back(path);
    rest_at.push_back(k);
  }
  if (rest.size() >= 2) {
    const auto probes = pellucora_metadata::ffmpeg_probes(tools, rest);
    for (std::size_t j = 0; j < rest.size(); ++j) {
      const std::size_t k = rest_at[j];
      // A file listed in a run that FFmpeg ended early, at a file it could not
      // open, has no exact tags from it: it is read alone, as it would be alone.
      if (probes[j] && !probes[j]->tags.empty()) done[k] = media_facts(std::move(*started[k]), paths[k], *probes[j]);
    }
  }
  for (std::size_t k = 0; k < paths.size(); ++k) {
    if (!done[k]) done[k] = inspect_file(paths[k], tools);
    out.push_back(std::move(*done[k]));
  }
  return out;
}

void fit_fields(std::vector<MetadataField>& fields, ListingBudget& budget) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    MetadataField& f = fields[i];
    const std::size_t keep = std::min(kFieldValueBytes, budget.values);
    if (f.value.size() > keep) {
      f.value = fmt::format("{}… (cut; {} bytes)", utf8_start(f.value, keep), f.value.size());
    }
    const std::size_t kept = f.value.size();
    const std::size_t weight = kFieldFrame + json_weight(f.name) + json_weight(f.value);
    // Room is kept for the last field that says how many were left out.
    if (weight + 2 * kFieldFrame > budget.fields) {
      const std::size_t left = fields.size() - i;
      fields.resize(i);
      fields.push_back({"…", fmt::format("(cut; {} more fields)", left), false});
      budget.fields = 0;
      budget.values = 0;
      return;
    }
    budget.fields -= weight;
    budget.values -= std::min(budget.values, kept);
  }
}

std::expected<Inspection, EditError> inspect_file(const fs::path& path, const pellucora_tools::ToolPaths& tools) {
  using pellucora_core::FileKind;
  Inspection in;
  const FileKind kind = pellucora_core::file_kind(path);
  in.kind = std::string(pellucora_core::file_kind_text(kind));
  // A folder, a FIFO or a device has no size to read (the system's words
  // would be "Is a directory" or "Operation not supported"): say what it is.
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return std::unexpected(EditError::bad_input("no such file"));
  if (fs::is_directory(status)) return std::unexpected(EditError::bad_input("a folder, not a file"));
  if (fs::exists(status) && !fs::is_regular_file(status))
    return std::unexpected(EditError::bad_input("not a regular file"));
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(EditError::failed(ec.message()));
  in.bytes = static_cast<std::uint64_t>(size);
  switch (kind) {
    case FileKind::Image: {
      // A picture no edit could open is said to be one here, in the words the
      // edit would use, rather than listed as if nothing were wrong.
      if (in.bytes == 0) return std::unexpected(EditError::failed("the file is empty"));
      auto facts = pellucora_metadata::read_picture_facts(tools, path);
      if (facts.damage) return std::unexpected(EditError::failed(std::move(*facts.damage)));
      // A file that gives neither a size nor a field is no picture the header
      // readers know; one that gives fields is listed, as the metadata edits
      // work on it.
      const bool fields = facts.metadata && !facts.metadata->entries.empty();
      if (!facts.size && !fields) {
        if (auto why = unreadable_picture(path)) return std::unexpected(std::move(*why));
      }
      in.size = facts.size;
      // The edits work on the picture as shown, so the size is given as shown.
      const unsigned orientation =
          facts.exif.empty() ? 1
                             : pellucora_codec::exif_orientation(
                                   {reinterpret_cast<const std::uint8_t*>(facts.exif.data()), facts.exif.size()});
      if (in.size && (in.turned = turn_of(orientation)) && orientation >= 5) {
        in.size = std::pair{in.size->second, in.size->first};
      }
      if (facts.metadata) add_fields(in, *facts.metadata);
      return in;
    }
    case FileKind::Video:
    case FileKind::Audio: {
      if (!tools.ffmpeg) break;
      if (auto read = from_headers(in, path)) return std::move(*read);
      if (auto bounded = pellucora_metadata::ffmpeg_may_read_tags(path); !bounded)
        return std::unexpected(edit_error_from_engine(bounded.error()));
      // One FFmpeg run gives both the media facts and the metadata.
      auto probe = pellucora_metadata::ffmpeg_probe(tools, path);
      if (!probe) return std::unexpected(edit_error_from_engine(probe.error()));
      return media_facts(std::move(in), path, *probe);
    }
    case FileKind::Pdf: {
      // One reading of the file gives both the pages and the information.
      auto pdf = pellucora_pdf::pdf_pages_and_info(path);
      if (!pdf) {
        // The reader names the file; the listing names it before the error already.
        EditError error = edit_error_from_engine(pdf.error());
        const std::string named = pellucora_platform::lossy_utf8(path.string()) + ": ";
        if (error.message.starts_with(named)) error.message.erase(0, named.size());
        return std::unexpected(std::move(error));
      }
      in.pages = pdf->pages.size();
      for (const auto& p : pdf->pages) in.page_sizes.emplace_back(p.width, p.height);
      if (pdf->info) add_fields(in, pellucora_metadata::pdf_metadata_report(*pdf->info));
      return in;
    }
    default: return in;
  }
  if (auto report = pellucora_metadata::read_metadata(tools, path)) add_fields(in, *report);
  return in;
}

}  // namespace pellucora_ops
