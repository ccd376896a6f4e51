#pragma once
/// What is inside a media file (read from FFmpeg's report) and the FFmpeg
/// argument lists that several operations share.
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pellucora/core/engine_error.hpp"
#include "pellucora/core/progress.hpp"
#include "pellucora/tools/tool_paths.hpp"

namespace pellucora_tools {

struct MediaInfo {
  std::optional<double> duration;  ///< seconds, only when > 0
  std::optional<double> frame_rate;
  std::optional<std::string> audio_codec;
  std::optional<std::uint32_t> channels;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  ///< as shown (swapped for a quarter turn)
  std::uint32_t rotation = 0;                                   ///< 0..359 degrees
  bool has_video = false;  ///< a picture stream that is not an attached cover
  bool has_audio = false;
};

/// Runs "ffmpeg -hide_banner -i FILE" and reads its report. ToolNotFound without
/// FFmpeg; Io when it cannot start; Failed "no audio or video in this file".
pellucora_core::EngineResult<MediaInfo> probe_media(const ToolPaths& tools, const std::filesystem::path& file);

/// The facts of FFmpeg's standard error text; fails as `probe_media` when
/// neither a picture nor a sound stream is listed.
pellucora_core::EngineResult<MediaInfo> parse_media_report(std::string_view stderr_text);

/// The length result of `probe_duration`.
struct DurationProbe {
  enum class State : std::uint8_t { NotAsked, NoLength, Length };
  State state = State::NotAsked;
  double seconds = 0;
  std::optional<double> length() const {
    return state == State::Length ? std::optional<double>(seconds) : std::nullopt;
  }
};

/// The file's length by ffprobe beside FFmpeg, else by `fallback_ffmpeg`'s report.
/// Never fails; runs nothing when not asked.
DurationProbe probe_duration(bool asked, const ToolPaths& tools, const std::filesystem::path& fallback_ffmpeg,
                             const std::filesystem::path& file);

/// `probe_duration` of a file on a thread of its own, started at once, so the
/// length that turns FFmpeg's progress into a fraction is measured while the
/// conversion already runs instead of before it (the probe costs about as
/// much as a short clip's start-up). Hand `length()` to `run_tool`. Dropping
/// it stops a probe still running and waits for its thread; `tools` must
/// outlive it.
class LengthWhileRunning {
 public:
  LengthWhileRunning(const ToolPaths& tools, std::filesystem::path fallback_ffmpeg, std::filesystem::path file);
  ~LengthWhileRunning();
  LengthWhileRunning(const LengthWhileRunning&) = delete;
  LengthWhileRunning& operator=(const LengthWhileRunning&) = delete;
  /// Ready once the probe has ended: the length, or none.
  std::shared_future<std::optional<double>> length() const { return length_; }

 private:
  pellucora_core::CancelFlag stop_;
  std::shared_future<std::optional<double>> length_;
  std::thread thread_;
};

/// The duration rule on the text after "Duration:": H:M:S, present only when > 0.
std::optional<double> parse_duration_text(std::string_view text);

/// The rotation rule on a display matrix angle X: (-X mod 360) rounded, 0..359.
std::uint32_t rotation_from_matrix(double degrees);

/// Failed (tool "FFmpeg") with the last non-blank line of the whole standard
/// error, uncut; "no output" when there is none.
pellucora_core::EngineError ffmpeg_failure(std::string_view stderr_bytes);

/// The number after `label` on the first line starting with it (loudness summaries).
std::optional<double> summary_value(std::string_view text, std::string_view label);

std::vector<std::string> h264_args(const std::vector<std::string>& capabilities);
std::vector<std::string> h264_mf_args(std::uint8_t quality);
/// Sound arguments for an output extension (exact, lower case); empty when unknown.
std::vector<std::string> audio_args_for_ext(std::string_view ext);
std::vector<std::string> audio_args_for_video(const MediaInfo& info);
std::vector<std::string> aac_audio_args();

/// "volume={:.2f}dB" when the gain keeps the peak under the target, else
/// "loudnorm=I=..:LRA=..:TP=..".
std::string loudness_filter(double measured_i, double measured_tp, double target_i, double target_lra,
                            double target_tp);

/// The visualizer's peak collector: (min, max) per channel per column.
struct Waveform {
  std::vector<std::pair<float, float>> current;
  std::size_t channels = 0;
  std::size_t position = 0;
  std::size_t frames = 0;
  std::size_t frames_per_column = 0;
  std::vector<std::vector<std::pair<float, float>>> columns;

  Waveform(std::size_t channel_count, std::size_t frames_per_col);
};

void push_sample(Waveform& wave, float sample);
void flush_column(Waveform& wave);

}  // namespace pellucora_tools
