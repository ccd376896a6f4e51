#pragma once
/// One headless LibreOffice conversion with a profile of its own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pellucora/core/engine_error.hpp"
#include "pellucora/core/progress.hpp"
#include "pellucora/tools/watched_run.hpp"

namespace pellucora_tools {

/// The file URL LibreOffice takes for a folder: "file://" then the path with
/// every byte other than letters, digits and "-._~/:" percent-escaped.
std::string profile_url(const std::filesystem::path& folder);

/// Seconds a conversion of `input` may take: 120, plus 2 for every whole MiB,
/// the addition capped at 480; 120 when its size cannot be read.
std::uint64_t libreoffice_time_limit(const std::filesystem::path& input);

/// Converts `input` with soffice into `work`/out; `target` is the conversion
/// target ("docx:MS Word 2007 XML"), else the extension. Returns the made file.
/// Each run has a private profile folder of its own inside `work`, removed when
/// LibreOffice has ended; past `libreoffice_time_limit`, or on cancel, its
/// process group is killed.
pellucora_core::EngineResult<std::filesystem::path> libreoffice_convert(
    const std::filesystem::path& soffice, const std::filesystem::path& input, const std::filesystem::path& work,
    std::string_view ext, const std::optional<std::string>& target, const pellucora_core::CancelFlag& cancel,
    ToolRunner& runner);

}  // namespace pellucora_tools
