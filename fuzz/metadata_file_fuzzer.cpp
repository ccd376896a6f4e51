// libFuzzer target: the readers that take a file's own structure apart where it
// lies, through a file of a named kind, and the rewriters that write it back.
// The first byte picks the kind (its extension), the rest is the file:
// MP4/MOV/M4A boxes, MP3 tags and frames and WAV chunks (the media header
// reader), HEIF/AVIF boxes (picture size, the Exif item), GIF blocks, PNG
// chunks, JPEG and WebP segments, TIFF and PDF as an inspection reads them.
// Then each picture and PDF is written as `strip` and `metadata
// --remove-camera` write it (the HEIF/AVIF and TIFF strips, the GIF, PNG and
// JPEG rewriters, the PDF's XMP rewrite), and a HEIF/AVIF as the copy of its
// primary picture a decoder is given.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "iso_strip.hpp"
#include "picture_scan.hpp"

#include "pellucora/metadata/media_headers.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/tools/tool_paths.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 13> kKinds{"mp4", "mov", "m4a", "mp3", "wav", "heic", "avif",
                                                  "gif", "png", "jpg", "webp", "tif", "pdf"};

bool is_media(std::string_view ext) { return ext == "mp4" || ext == "mov" || ext == "m4a" || ext == "mp3" || ext == "wav"; }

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
