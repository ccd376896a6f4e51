#include "cli/progress_output.hpp"
#include "pellucora/platform/text.hpp"

#include <gtest/gtest.h>

#include "cli/listing.hpp"

namespace pellucora_cli {
namespace {

TEST(LiveLine, NamesTwoAndCountsTheRest) {
  ProgressLine line;
  line.total = 9;
  line.done = 1;
  line.running = {{3, {"c.mov", 0.456f}}, {1, {"a.mov", std::nullopt}}, {4, {"d", {}}}, {5, {"e", {}}},
                  {7, {"f", {}}}};
  EXPECT_EQ(live_line_text(line), "[1/9] working: a.mov, c.mov 46%, 3 more");
  // A long name is cut in its middle; the counter and the percentage stay whole.
  line.running = {{0, {"a" + std::string(90, 'x') + "z.mov", 0.5f}}};
  const std::string cut = live_line_text(line);
  EXPECT_EQ(pellucora_platform::display_width(cut), 79u) << cut;
  EXPECT_TRUE(cut.starts_with("[1/9] working: axxx")) << cut;
  EXPECT_TRUE(cut.ends_with("xxz.mov 50%")) << cut;
  EXPECT_NE(cut.find("x\u2026x"), std::string::npos) << cut;
  // Two long names share the room; a short one stays whole, in the width asked for.
  line.width = 60;
  line.running = {{0, {std::string(80, 'a'), 0.25f}}, {1, {"b.mov", 0.75f}}, {2, {"c", {}}}};
  const std::string two = live_line_text(line);
  EXPECT_EQ(pellucora_platform::display_width(two), 60u) << two;
  EXPECT_TRUE(two.starts_with("[1/9] working: aaa")) << two;
  EXPECT_TRUE(two.ends_with("aaa 25%, b.mov 75%, 1 more")) << two;
  // Wide characters count two columns each and are never split.
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "\xE6\x97\xA5";
  line.running = {{0, {wide, 0.1f}}};
  const std::string cjk = live_line_text(line);
  EXPECT_LE(pellucora_platform::display_width(cjk), 60u) << cjk;
  EXPECT_TRUE(cjk.ends_with("\xE6\x97\xA5 10%")) << cjk;
  // Too narrow for even a cut name: the start of the line.
  line.width = 20;
  line.running = {{0, {std::string(30, 'n'), 0.1f}}, {1, {std::string(30, 'm'), 0.2f}}};
  EXPECT_EQ(live_line_text(line), "[1/9] working: nn...");
}

TEST(EditExampleOptions, ByTheEditWords) {
  EXPECT_EQ(edit_example_options("video redact"), " --area X,Y,W,H@FROM-TO");
  EXPECT_EQ(edit_example_options("video join"), "");
}

}  // namespace
}  // namespace pellucora_cli
