/*
 * Saves a picture with the given format, quality and colour profile, then returns the size of the
 * written file in bytes, so a caller can compare settings.
 */
#include "pellucora/ops/picture_size.hpp"
#include "pellucora/ops/codec_error.hpp"

namespace pellucora_ops {

using namespace pellucora_core;

EngineResult<std::uint64_t> save_picture_size(const pellucora_codec::Picture& picture,
                                              const std::filesystem::path& path, pellucora_codec::PictureFormat format,
                                              std::uint8_t quality, std::span<const std::uint8_t> icc,
                                              const pellucora_codec::EncodeWatch& watch) {
  // save_picture consumes its picture; the caller keeps trying other settings on it.
  if (auto saved = pellucora_codec::save_picture(picture, path, format, quality, icc, watch); !saved) {
    // While the watch's stop check reports true, a failed save counts as a cancel rather than a
    // codec error.
    if (watch.stop && watch.stop()) return std::unexpected(pellucora_core::EngineError::cancelled());
    return std::unexpected(engine_error_from_codec(saved.error()));
  }
  std::error_code ec;
  // The size is read back from the file system, and a failure to read it becomes an I/O error.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  return static_cast<std::uint64_t>(size);
}

}  // namespace pellucora_ops
