#pragma once
/// The video and sound edits: each becomes FFmpeg command lines built from the
/// facts a probe found in the inputs, run through the tools library's runner.
///
/// `media_edit_job` is pure: it checks the parameters against the facts and
/// writes the one FFmpeg job of 15 of the 17 edits. `run_media_edit` probes,
/// runs the passes some edits need first (sound peaks, loudness), then the job,
/// or does the two edits that are no single job (frames, the visualizer).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellucora/core/engine_error.hpp"
#include "pellucora/core/progress.hpp"
#include "pellucora/ops/edit.hpp"
#include "pellucora/ops/picture_params.hpp"
#include "pellucora/tools/media.hpp"
#include "pellucora/tools/tool_job.hpp"
#include "pellucora/tools/tool_paths.hpp"

namespace pellucora_ops {

/// FFmpeg's loudness summary of a file.
struct LoudnessMeasurement {
  double integrated = 0;  ///< LUFS
  double range = 0;       ///< LU
  double true_peak = 0;   ///< dBFS
  double threshold = 0;   ///< LUFS
};

/// One 10 ms column of the sound: its lowest and highest sample over every
/// channel; `low` <= 0 <= `high`.
struct PeakColumn {
  float low = 0;
  float high = 0;
  friend bool operator==(const PeakColumn&, const PeakColumn&) = default;
};

/// What is learnt about the inputs before an edit's job is written.
struct MediaFacts {
  std::vector<pellucora_tools::MediaInfo> infos;  ///< one per input, in order; never empty
  std::optional<LoudnessMeasurement> loudness;     ///< after the loudness pass only
  std::vector<PeakColumn> peaks;                   ///< after the peak pass only
  /// `video_trim` by stream copy only: where the copy really starts, the time
  /// of the key frame FFmpeg seeks to for the asked start (none when unknown).
  std::optional<double> copy_start;
  /// `video_split` at given times only: when the last picture starts (none when unknown).
  std::optional<double> last_frame;
};

/// The start time of the first packet of a copy sought to `seek` (the text
/// given to "-ss"), from FFmpeg's "framecrc" listing of that copy: `seek` plus
/// the packet's time, which FFmpeg gives from the seek point. None when the
/// listing holds no packet.
std::optional<double> copy_start_from_framecrc(std::string_view listing, double seek);

/// The start times of the packets in FFmpeg's "framecrc" listing of a copy
/// sought to `seek`, in the listing's order, at most `most` of them; the reading
/// stops at the first line it cannot read.
std::vector<double> packet_times_from_framecrc(std::string_view listing, double seek,
                                               std::size_t most = static_cast<std::size_t>(-1));

/// The FFmpeg job of one video or sound edit. Refuses `video_frames`,
/// `audio_visualize` and every other edit with "{id} is not one job". Reads no
/// file but the subtitle file of `video_subtitles`.
std::expected<pellucora_tools::ToolJob, EditError> media_edit_job(const Edit& edit,
                                                                  std::span<const std::filesystem::path> inputs,
                                                                  const MediaFacts& facts,
                                                                  const std::vector<std::string>& capabilities);

/// The checked span (start, end) of a cut from `from` to `to` (the end of the
/// file when none) in a file of `duration` seconds (unbounded when none).
std::expected<std::pair<double, double>, EditError> check_span(double from, std::optional<double> to,
                                                               std::optional<double> duration);

/// The pitch-keeping speed filter: "atempo=" pieces each within 0.5 to 2.
std::string atempo_chain(double factor);

/// length × k ÷ parts for k = 1 .. parts − 1.
std::vector<double> split_points(double length, std::uint32_t parts);

/// Each time with three decimals; a negative time as 0.
std::vector<std::string> format_times(std::span<const double> times);

/// A job of FFmpeg on one input.
pellucora_tools::ToolJob ffmpeg_job(const std::filesystem::path& input, std::vector<std::string> args,
                                    std::string suffix, std::string ext, std::optional<double> duration);

/// One checked area of `video_redact`, shown between `start` and `end`.
struct RedactBox {
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
  double start = 0, end = 0;
};

/// The filter graph of `video_redact`, ending in the stream "[v]".
std::string video_redact_filter(std::span<const RedactBox> boxes, bool blur, float strength, Rgba color);

/// The text with a backslash before every character found in `chars`.
std::string escape_filter_path(std::string_view text, std::string_view chars);

/// Subtitle files are read whole to check them; past this size they are refused.
inline constexpr std::uintmax_t kMaxSubtitleBytes = 16u << 20;

/// k × every for k = 0 .. count − 1, only those below `length`.
std::vector<double> frame_times(double every, std::size_t count, double length);

/// An RGBA picture, 8 bits a channel, rows top to bottom.
struct RgbaCanvas {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

/// Bars of the peaks' magnitudes across a black picture.
RgbaCanvas draw_waveform(std::span<const PeakColumn> peaks, std::uint32_t width, std::uint32_t height,
                         std::uint32_t bars, Rgba color, float strength);

/// The peak pass: the sound decoded to two channels at 8000 Hz, cut into
/// 10 ms columns. A set `cancel` stops FFmpeg at once: Cancelled.
pellucora_core::EngineResult<std::vector<PeakColumn>> read_peak_columns(
    const pellucora_tools::ToolPaths& tools, const std::filesystem::path& input,
    std::optional<pellucora_core::CancelFlag> cancel = std::nullopt);

/// Feeds little-endian 32-bit float samples in blocks of any size into a
/// collector, carrying a sample split between two blocks over to the next.
class PeakReader {
 public:
  PeakReader();
  void feed(std::string_view bytes);
  /// The columns so far, with a part-filled last column; ends the reading.
  std::vector<PeakColumn> finish();
  bool has_columns() const;

 private:
  pellucora_tools::Waveform wave_;
  unsigned char carry_[4] = {};
  std::size_t carried_ = 0;
};

/// The loudness pass: FFmpeg's EBU R128 summary of the file's sound. A set
/// `cancel` stops FFmpeg at once: Cancelled.
pellucora_core::EngineResult<LoudnessMeasurement> measure_loudness(
    const pellucora_tools::ToolPaths& tools, const std::filesystem::path& input,
    std::optional<pellucora_core::CancelFlag> cancel = std::nullopt);

/// Reads the four values from the last "Summary:" of an ebur128 report.
std::optional<LoudnessMeasurement> parse_loudness_summary(std::string_view report);

/// Runs one video or sound edit on its inputs into `output_folder`: one made
/// file, or a folder for several (`video_split`, `video_frames`).
std::expected<std::filesystem::path, EditError> run_media_edit(const Edit& edit,
                                                               std::span<const std::filesystem::path> inputs,
                                                               const std::filesystem::path& output_folder,
                                                               const pellucora_tools::ToolPaths& tools,
                                                               const pellucora_core::CancelFlag& cancel,
                                                               const pellucora_core::ProgressFn& progress);

}  // namespace pellucora_ops
