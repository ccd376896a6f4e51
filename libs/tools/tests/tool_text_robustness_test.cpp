// Tool output is outside input: every reader of it must take any bytes without
// crashing and keep its promises (valid UTF-8, length limits). Seeded random
// texts built from the pieces the readers look for.
#include <gtest/gtest.h>

#include <random>

#include "pellucora/platform/text.hpp"
#include "pellucora/tools/discovery.hpp"
#include "pellucora/tools/media.hpp"
#include "pellucora/tools/tool_runner.hpp"

namespace {

using namespace pellucora_core;
using namespace pellucora_tools;

// Builds one random text of 0 to 60 parts. About one part in eight is a single random byte, and
// the rest are pieces the readers look for, including cut and invalid UTF-8 sequences, overlong
// numbers and signs.
std::string random_text(std::mt19937& rng) {
  static const char* pieces[] = {"Duration:", "Stream #0:", "Video:", "Audio:", "displaymatrix: rotation of ",
                                 " degrees", "(attached pic)", "1920x1080", " fps", " tbr", " Hz", "stereo",
                                 " channels", ",", ":", "\n", "\r\n", " ", "[x @ 0x1] ", "] ", "[", "--", "---",
                                 " = ", "E", "-", "+", "4294967296", "N/A", "\xC3\xA4", "\xE2\x80", "\xFF", "\0",
                                 "out_time_us=", "99999999999999999999", "0.5", "nan", "inf", "-90"};
  std::uniform_int_distribution<int> count(0, 60);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string text;
  for (int i = count(rng); i > 0; --i) {
    if (rng() % 8 == 0)
      text.push_back(static_cast<char>(byte(rng)));
    else
      text += std::string_view(pieces[pick(rng)]);
  }
  return text;
}

TEST(ToolTextRobustness, ReadersTakeAnyBytes) {
  // A fixed seed makes every run draw the same 20000 texts, so a failing index printed by an
  // assertion can be repeated.
  std::mt19937 rng(20261214);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = random_text(rng);
    // The runner hands failure_text the tail already decoded (read_tail).
    const std::string message = failure_text(pellucora_platform::lossy_utf8(text));
    ASSERT_TRUE(pellucora_platform::is_valid_utf8(message)) << i;
    // failure_text must stay within 140 code points and never be empty, since it falls back to
    // "unknown error".
    ASSERT_LE(pellucora_platform::count_code_points(message), 140u) << i;
    ASSERT_FALSE(message.empty());

    // A report may fail to parse, but a parsed one must be sane: rotation below 360, a video or an
    // audio stream, any length positive, and any audio codec name valid UTF-8.
    auto info = parse_media_report(text);
    if (info) {
      ASSERT_LT(info->rotation, 360u);
      ASSERT_TRUE(info->has_video || info->has_audio);
      if (info->duration) {
        ASSERT_GT(*info->duration, 0.0);
      }
      if (info->audio_codec) {
        ASSERT_TRUE(pellucora_platform::is_valid_utf8(*info->audio_codec));
      }
    }
    ASSERT_TRUE(pellucora_platform::is_valid_utf8(ffmpeg_failure(text).text));
    // listing_names may return only names that start with the prefix asked for.
    for (const auto& name : listing_names(pellucora_platform::lossy_utf8(text), "muxer:", true))
      ASSERT_TRUE(name.starts_with("muxer:"));
    if (auto f = progress_fraction(text, 3.0)) {
      // Against a 3.0 s length, any fraction must lie between 0 and 0.99.
      ASSERT_TRUE(*f >= 0.0f && *f <= 0.99f);
    }
    (void)summary_value(text, "I:");
  }
}

}  // namespace
