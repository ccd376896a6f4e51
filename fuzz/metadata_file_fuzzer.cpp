// libFuzzer target: the readers that take a file's own structure apart where it
// lies, through a file of a named kind, and the rewriters that write it back.
// The first byte picks the kind (its extension), the rest is the file:
// MP4/MOV/M4A boxes, MP3 tags and frames and WAV chunks (the media header
// reader), HEIF/AVIF boxes (picture size, the Exif item), GIF blocks, PNG
// chunks, JPEG and WebP segments, TIFF and PDF as an inspection reads them.
// Then each picture and PDF is written as `strip` and `metadata
// --remove-camera` write it (the HEIF/AVIF and TIFF strips, the GIF, PNG and
// JPEG rewriters, the PDF's XMP rewrite), and a HEIF/AVIF as the copy of its
// primary picture a decoder is given. Every input, whatever its kind, also
// goes through each in-place tag writer (MP4/MOV, RIFF, ID3, AIFF, ASF, FLAC,
// Ogg, Matroska) with a short and a 300-byte title, the title removed and a
// track's tag changed or removed (Matroska with one to three streams, MP4
// with as many as the first byte says): each splice must lie inside the
// file, none may overlap another once sorted, and the new file's size must
// not overflow, or the writers would copy bytes that are not there or write
// a file of the wrong length.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "picture/iso_strip.hpp"
#include "media/write.hpp"
#include "picture/picture_scan.hpp"

#include "pellucora/metadata/media_headers.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/tools/tool_paths.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 18> kKinds{"mp4", "mov",  "m4a", "mp3", "wav",  "heic", "avif", "gif", "png",
                                                  "jpg", "webp", "tif", "pdf", "flac", "ogg",  "aiff", "wma", "mkv"};

bool is_media(std::string_view ext) {
  for (const std::string_view kind : {"mp4", "mov", "m4a", "mp3", "wav", "flac", "ogg", "aiff", "wma", "mkv"})
    if (ext == kind) return true;
  return false;
}

// The splices a writer returned, checked as the writer's caller relies on them.
void check_splices(std::string_view file, std::optional<std::vector<pellucora_metadata::inplace::Splice>> splices) {
  if (!splices) return;
  std::uint64_t size = file.size();
  for (const auto& s : *splices)
    if (s.at > file.size() || s.length > file.size() - s.at) __builtin_trap();
  const auto pieces = pellucora_metadata::inplace::spliced(file, *splices);
  for (std::size_t i = 1; i < splices->size(); ++i)
    if ((*splices)[i - 1].at + (*splices)[i - 1].length > (*splices)[i].at) __builtin_trap();
  for (const auto& s : *splices)
    if (__builtin_sub_overflow(size, s.length, &size) || __builtin_add_overflow(size, s.bytes.size(), &size))
      __builtin_trap();
  std::uint64_t written = 0;
  for (const auto piece : pieces) written += piece.size();
  if (written != size) __builtin_trap();
}

void check_writers(std::string_view file, std::uint64_t streams) {
  using pellucora_metadata::MetadataGroup;
  using pellucora_metadata::inplace::TagChange;
  namespace w = pellucora_metadata::inplace;
  static const std::vector<std::vector<TagChange>> kChanges = {
      {{MetadataGroup::file(), "title", "New"}},
      {{MetadataGroup::file(), "title", std::string(300, 't')}},
      {{MetadataGroup::file(), "title", std::nullopt}},
      {{MetadataGroup::track("Audio", 1), "title", "Eve"}},
      {{MetadataGroup::track("Video", 1), "ENCODER", "X"}},
      {{MetadataGroup::track("Video", 1), "ENCODER", std::nullopt}},
      {{MetadataGroup::file(), "TITLE", "New"}, {MetadataGroup::file(), "artist", std::nullopt}},
  };
  for (const auto& changes : kChanges) {
    for (const bool without_camera : {false, true})
      check_splices(file, w::iso_splices(file, streams, changes, without_camera));
    check_splices(file, w::riff_splices(file, changes));
    check_splices(file, w::id3_splices(file, changes));
    check_splices(file, w::aiff_splices(file, changes));
    check_splices(file, w::asf_splices(file, changes));
    check_splices(file, w::flac_splices(file, changes));
    check_splices(file, w::ogg_splices(file, changes));
    for (std::uint64_t tracks = 1; tracks <= 3; ++tracks)
      check_splices(file, w::matroska_splices(file, tracks, changes));
  }
}

const fs::path& folder() {
  static const fs::path dir = [] {
    std::string name = (fs::temp_directory_path() / "metadata-fuzz-XXXXXX").string();
    if (!::mkdtemp(name.data())) std::abort();
    return fs::path(name);
  }();
  static const bool cleaned = [] { return std::atexit([] { std::error_code ec; fs::remove_all(dir, ec); }) == 0; }();
  (void)cleaned;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view ext = kKinds[data[0] % kKinds.size()];
  const fs::path path = folder() / ("in." + std::string(ext));
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size > 1 && std::fwrite(data + 1, 1, size - 1, f) != size - 1) std::abort();
    std::fclose(f);
  }
  check_writers({reinterpret_cast<const char*>(data) + 1, size - 1}, data[0] / kKinds.size() % 3 + 1);
  if (is_media(ext)) {
    (void)pellucora_metadata::read_media_headers(path);
    return 0;
  }
  // No FFmpeg: every kind picked here is read by the program itself.
  pellucora_tools::ToolPaths tools;
  (void)pellucora_metadata::read_picture_facts(tools, path);
  if (ext == "heic" || ext == "avif") {
    pellucora_metadata::ByteReader in({data + 1, size - 1});
    if (pellucora_metadata::iso_media_file(in)) {
      std::size_t written = 0;
      (void)pellucora_metadata::strip_iso_picture(in, [&](std::string_view part) {
        written += part.size();
        return true;
      });
    }
    for (const bool without_profile : {false, true})
      (void)pellucora_metadata::write_primary_picture_copy(path, folder() / ("primary." + std::string(ext)),
                                                           without_profile);
  }
  // The two privacy rewrites, as the edits run them.
  if (auto report = pellucora_metadata::read_metadata(tools, path)) {
    const fs::path out = folder() / ("out." + std::string(ext));
    pellucora_metadata::MetadataReport camera = *report;
    pellucora_metadata::remove_camera_fields(camera.entries);
    camera.without_camera = true;
    (void)pellucora_metadata::write_metadata(camera, tools, path, out);
    pellucora_metadata::keep_orientation_only(report->entries);
    report->drop_unlisted = true;
    (void)pellucora_metadata::write_metadata(*report, tools, path, out);
  }
  return 0;
}
