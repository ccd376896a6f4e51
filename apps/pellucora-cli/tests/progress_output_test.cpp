#include "cli/progress_output.hpp"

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
  line.running = {{0, {std::string(90, 'x'), std::nullopt}}};
  const std::string cut = live_line_text(line);
  EXPECT_EQ(cut.size(), 79u);
  EXPECT_TRUE(cut.ends_with("xxx..."));
}

TEST(EditExampleOptions, ByTheEditWords) {
  EXPECT_EQ(edit_example_options("video redact"), " --area X,Y,W,H@FROM-TO");
  EXPECT_EQ(edit_example_options("video join"), "");
}

}  // namespace
}  // namespace pellucora_cli
