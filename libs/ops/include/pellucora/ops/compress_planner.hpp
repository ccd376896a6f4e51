#pragma once
/// The compress planner: one smaller copy of a picture, video, sound file or
/// PDF, "NAME (compressed).EXT" in the output folder, optionally under a size
/// target. A result that misses its target is still returned; the caller
/// compares sizes (`compress_over_target`).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pellucora/core/engine_error.hpp"
#include "pellucora/core/progress.hpp"
#include "pellucora/ops/compress.hpp"
#include "pellucora/tools/media.hpp"
#include "pellucora/tools/tool_paths.hpp"

namespace pellucora_ops {

/// The target in bytes: megabytes x 1,000,000 or percent x input size / 100,
/// truncated; negative or NaN gives 0, 2^64 or more the largest number. None
/// without a target.
std::optional<std::uint64_t> compress_target_bytes(const CompressTarget& target, std::uint64_t input_size);

/// A count of bits per second from a target and a length: bytes x 8 / max(seconds, 0.1) x 0.96,
/// truncated and saturated as the target bytes are.
std::uint64_t target_bit_rate(std::uint64_t target_bytes, double seconds);

/// The FFmpeg argument template ("{in}", "{out}") of a video compress.
std::vector<std::string> video_compress_args(const CompressOptions& options, std::optional<std::uint64_t> target_bytes,
                                             const std::optional<pellucora_tools::MediaInfo>& info,
                                             const std::vector<std::string>& capabilities);

/// The FFmpeg argument template and result extension of a sound compress.
struct SoundPlan {
  std::vector<std::string> args;
  std::string ext;
};
SoundPlan sound_compress_plan(const std::filesystem::path& input, const CompressOptions& options,
                              std::optional<std::uint64_t> target_bytes,
                              const std::optional<pellucora_tools::MediaInfo>& info);

/// The FFmpeg argument template of the smallest Ogg Vorbis file libvorbis makes
/// (its lowest quality), for a target whose bit rate it refuses.
std::vector<std::string> vorbis_smallest_args();

/// One Ghostscript step: its PDFSETTINGS value and image resolution.
struct PdfStep {
  const char* settings;
  unsigned dpi;
};
/// The steps tried, in order, for a target or not and a strength.
std::vector<PdfStep> pdf_compress_steps(bool with_target, bool strong);

/// The size a picture of w x h takes to fit within box_w x box_h, keeping its
/// aspect ratio; sides rounded to the nearest pixel, at least 1.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t w, std::uint32_t h, std::uint32_t box_w,
                                                   std::uint32_t box_h);

/// Makes the smaller copy. Video and sound want `info` from a probe (none when
/// it failed); pictures and PDFs take none. An animated picture is refused, as
/// is a PDF that needs a password.
pellucora_core::EngineResult<std::filesystem::path> compress_file(
    const pellucora_tools::ToolPaths& tools, const std::filesystem::path& input,
    const std::filesystem::path& output_folder, std::uint64_t input_size,
    const std::optional<pellucora_tools::MediaInfo>& info, const CompressOptions& options,
    const pellucora_core::ProgressFn& progress, const pellucora_core::CancelFlag& cancel);

/// The dispatcher's runner: checks, tool, size, probe, then `compress_file`. A
/// copy that is not smaller than the input is removed and fails with "could not
/// be made smaller than the original".
std::expected<std::filesystem::path, EditError> run_compress(const Compress& record, const std::filesystem::path& input,
                                                             const std::filesystem::path& output_folder,
                                                             const pellucora_tools::ToolPaths& tools,
                                                             const pellucora_core::CancelFlag& cancel,
                                                             const pellucora_core::ProgressFn& progress);

}  // namespace pellucora_ops
