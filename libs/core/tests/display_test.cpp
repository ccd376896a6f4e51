#include "pellucora/core/display.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pellucora/testing/support.hpp"

namespace pellucora_core {
namespace {

TEST(DisplayPath, DropsALeadingDot) {
  EXPECT_EQ(display_path("./photo.png"), "photo.png");
  EXPECT_EQ(display_path("photos/a.png"), "photos/a.png");
  EXPECT_EQ(display_path("../a.png"), "../a.png");
  EXPECT_EQ(display_path("/tmp/x.png"), "/tmp/x.png");
}

// A printed path takes one line, and bash reads the escaped form back as the
// very bytes of the name.
TEST(PrintedPath, EscapesWhatALineCannotHoldAsBashReadsIt) {
  struct Case {
    std::string path, printed;
  } cases[] = {
      {"./photo 2.png", "photo 2.png"},
      {"caf\xc3\xa9/\xe2\x80\x9cq\xe2\x80\x9d.jpg", "caf\xc3\xa9/\xe2\x80\x9cq\xe2\x80\x9d.jpg"},
      {"it's.png", "it's.png"},
      {"nl/a\nb.jpg", "$'nl/a\\nb.jpg'"},
      {"./a\tb\r.png", "$'a\\tb\\r.png'"},
      {"/x/\xff\xfe.jpg", "$'/x/\\xff\\xfe.jpg'"},
      {"it's\n\\.png", "$'it\\'s\\n\\\\.png'"},
      {"esc\x1b[31m.png", "$'esc\\x1b[31m.png'"},
      {"c1\xc2\x85.png", "$'c1\\xc2\\x85.png'"},
      {"$'x'", "$'$\\'x\\''"},
  };
  for (const auto& c : cases) EXPECT_EQ(printed_path(c.path), c.printed) << c.path;
  PELLUCORA_REQUIRE_PROGRAM("bash");
  for (const auto& c : cases) {
    if (!c.printed.starts_with("$'")) continue;
    const auto r = pellucora_testing::run_program({"bash", "-c", "printf %s " + c.printed});
    EXPECT_EQ(r.out, c.path.starts_with("./") ? c.path.substr(2) : c.path) << c.printed;
  }
}

}  // namespace
}  // namespace pellucora_core
