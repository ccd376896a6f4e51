#pragma once
/// HEIC, HEIF and AVIF pictures, read through libheif's own decoder program
/// (`heif-convert`). Debian's libheif links an H.265 encoder under the GPL, so
/// the program never loads the library itself; the decoder runs beside it
/// through the one tool runner, like FFmpeg.
#include <filesystem>
#include <functional>
#include <string>

#include "pellucora/core/engine_error.hpp"
#include "pellucora/core/naming.hpp"
#include "pellucora/core/progress.hpp"
#include "pellucora/tools/tool_paths.hpp"

namespace pellucora_tools {

/// True for the extensions of the HEIF pictures read through libheif's program:
/// heic and heif (any case).
bool is_heif_family(const std::filesystem::path& path);

/// What a user reads when a HEIF-family picture cannot be read because
/// heif-convert is missing: the format, the program and where it comes from.
std::string heif_missing_text(const std::filesystem::path& input);

/// A decoded HEIF-family picture: a PNG in a temporary folder that lives as
/// long as this value does.
struct HeifPicture {
  pellucora_core::TempPaths temp;
  std::filesystem::path png;
};

/// Writes `output` as a copy of the HEIF-family file `input` for heif-convert
/// to decode in place of it: its primary picture the only top-level one, and
/// with the flag, without its ICC profile. Gives false, writing nothing, when
/// the copy would be the file itself.
using HeifCopy = std::function<pellucora_core::EngineResult<bool>(
    const std::filesystem::path& input, const std::filesystem::path& output, bool without_profile)>;

/// Decodes the primary picture of `input` into a PNG inside a new temporary
/// folder of `folder`, turned and mirrored as the file's container says
/// (`irot`, `imir`, and its crop), with its alpha and up to 16 bits a sample.
/// The EXIF orientation libheif copies into the PNG is dropped: the picture is
/// already turned, and applying it again would turn it twice. Fails with
/// `heif_missing_text` when heif-convert was not found, with its own reason
/// when it cannot read the file, and Cancelled when `cancel` is set. With
/// `copy`, heif-convert reads the copy it makes: only the primary picture is
/// decoded, and a picture whose ICC profile libpng refuses is decoded again
/// without it. Without it, heif-convert reads the file itself and the first
/// picture it writes is taken.
pellucora_core::EngineResult<HeifPicture> decode_heif(const ToolPaths& tools, const std::filesystem::path& input,
                                                      const std::filesystem::path& folder,
                                                      const pellucora_core::CancelFlag& cancel,
                                                      const HeifCopy& copy = {});

}  // namespace pellucora_tools
