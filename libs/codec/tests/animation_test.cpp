// How long an animation lasts as FFmpeg reads its delays, and the last frame
// of a WebP set to match it.
#include "pellucora/codec/animation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pellucora/testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using pellucora_codec::animation_length_ms;
using pellucora_codec::set_webp_animation_length;

// A GIF of 1x1 frames, each with a graphic control block giving its delay in hundredths.
std::string gif_with_delays(const std::vector<int>& delays) {
  std::string b("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff", 19);
  for (int d : delays) {
    b += std::string("\x21\xf9\x04\x00", 4) + char(d & 0xff) + char(d >> 8) + std::string("\x00\x00", 2);
    b += std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00", 15);
  }
  return b + ";";
}

std::string le(std::uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += char(v >> (8 * i));
  return s;
}

// An animated WebP's chunks around frames of the given durations (their pictures left out).
std::string webp_with_durations(const std::vector<std::uint32_t>& durations) {
  std::string body = "WEBP" + std::string("VP8X") + le(10, 4) + std::string(10, '\0');
  body += "ANIM" + le(6, 4) + std::string(6, '\0');
  for (auto d : durations) body += "ANMF" + le(16, 4) + std::string(12, '\0') + le(d, 3) + '\0';
  return "RIFF" + le(static_cast<std::uint32_t>(body.size()), 4) + body;
}

std::vector<std::uint32_t> durations_of(const std::string& webp) {
  std::vector<std::uint32_t> out;
  for (std::size_t at = webp.find("ANMF"); at != std::string::npos; at = webp.find("ANMF", at + 4)) {
    const auto* p = reinterpret_cast<const unsigned char*>(webp.data() + at + 8 + 12);
    out.push_back(p[0] | p[1] << 8 | p[2] << 16);
  }
  return out;
}

TEST(Animation, AGifLastsAsLongAsFfmpegPlaysItsFrames) {
  pellucora_testing::TempDir dir;
  struct Case {
    std::vector<int> delays;
    std::uint64_t ms;
  };
  // Under two hundredths a frame lasts ten, as FFmpeg's reader takes it.
  for (const Case& c : std::vector<Case>{{{20, 50, 130}, 2000}, {{0, 1, 2}, 220}, {{7}, 70}}) {
    pellucora_testing::write_file(dir / "a.gif", gif_with_delays(c.delays));
    EXPECT_EQ(animation_length_ms(dir / "a.gif"), c.ms) << c.delays.size();
  }
  pellucora_testing::write_file(dir / "a.txt", "not a picture");
  EXPECT_EQ(animation_length_ms(dir / "a.txt"), std::nullopt);
}

TEST(Animation, TheLastWebpFrameTakesWhatIsLeft) {
  pellucora_testing::TempDir dir;
  struct Case {
    std::vector<std::uint32_t> before;
    std::uint64_t total;
    std::vector<std::uint32_t> after;
    bool changed;
  };
  const std::vector<Case> cases = {
      {{200, 500, 250}, 2000, {200, 500, 1300}, true},
      {{200, 500, 1300}, 2000, {200, 500, 1300}, false},
      {{200, 500, 250}, 600, {200, 500, 250}, false},  // the earlier frames already last longer
      {{100}, 40, {40}, true},
  };
  for (const Case& c : cases) {
    pellucora_testing::write_file(dir / "a.webp", webp_with_durations(c.before));
    auto set = set_webp_animation_length(dir / "a.webp", c.total);
    ASSERT_TRUE(set);
    EXPECT_EQ(*set, c.changed) << c.total;
    EXPECT_EQ(durations_of(pellucora_testing::read_file(dir / "a.webp")), c.after) << c.total;
  }
}

}  // namespace
