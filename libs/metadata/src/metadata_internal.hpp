#pragma once
// Helpers shared by the metadata reader and writer.
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellucora/core/engine_error.hpp"
#include "pellucora/metadata/exif.hpp"
#include "pellucora/metadata/segments.hpp"
#include "pellucora/tools/tool_paths.hpp"
#include "pellucora/tools/watched_run.hpp"

namespace pellucora_metadata {

/// Whether `remove_camera_fields` takes a field of this tag and IFD, in any
/// image of the EXIF (the thumbnail's make and model too).
bool camera_exif_field(const ExifField& field);

/// The path as messages show it (invalid UTF-8 replaced).
std::string display_path(const std::filesystem::path& path);

/// The whole file; Io on failure.
pellucora_core::EngineResult<std::string> read_file(const std::filesystem::path& path);

std::span<const std::uint8_t> as_bytes(std::string_view s);

/// A file mapped into memory for reading: nothing is copied, and only the
/// pages looked at are read (a reader of headers never touches the picture
/// data). Files that cannot be mapped are read whole instead.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  ~MappedFile();
  std::string_view view() const { return view_; }

 private:
  friend pellucora_core::EngineResult<MappedFile> map_file(const std::filesystem::path& path);
  void* map_ = nullptr;
  std::size_t size_ = 0;
  std::string copy_;
  std::string_view view_;
};

pellucora_core::EngineResult<MappedFile> map_file(const std::filesystem::path& path);

/// A PNG text chunk's keyword: the bytes before the first zero, as text.
std::string png_keyword(const Chunk& chunk);

/// A PDF text string as UTF-8: UTF-16BE after FE FF, else Latin-1.
std::string pdf_text_value(std::string_view bytes);

/// A PDF date ("D:20050718143045-04'00'", every part after the year optional)
/// in the form `set_entry_value` takes: "2005-07-18 14:30:45-04:00"; none for
/// text of another form.
std::optional<std::string> pdf_date_listed(std::string_view stored);

/// Runs FFmpeg at normal priority, collecting both outputs whole, and waits for
/// its end. A failure to start it is Io.
/// With `cancel`, the run stops (its process group killed) as soon as the flag
/// is set, and fails as cancelled.
pellucora_core::EngineResult<pellucora_tools::ToolOutcome> run_tool_once(
    const pellucora_tools::ToolPaths& tools, std::vector<std::string> args,
    std::optional<pellucora_core::CancelFlag> cancel = std::nullopt);

}  // namespace pellucora_metadata
