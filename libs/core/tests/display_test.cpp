#include "pellucora/core/display.hpp"

#include <gtest/gtest.h>

namespace pellucora_core {
namespace {

TEST(DisplayPath, DropsALeadingDot) {
  EXPECT_EQ(display_path("./photo.png"), "photo.png");
  EXPECT_EQ(display_path("photos/a.png"), "photos/a.png");
  EXPECT_EQ(display_path("../a.png"), "../a.png");
  EXPECT_EQ(display_path("/tmp/x.png"), "/tmp/x.png");
}

}  // namespace
}  // namespace pellucora_core
