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

// A message quoting a name from inside a file takes one line on a terminal and
// drives nothing there: the quoted value that needs it comes in the $'...' form
// in place of its backticks; the rest of the message stays as written.
TEST(PrintedMessage, EscapesQuotedValuesThatHoldControlCharacters) {
  struct Case {
    std::string message, printed;
  } cases[] = {
      {"`a.txt` was left out: it is a symbolic link", "`a.txt` was left out: it is a symbolic link"},
      {"`caf\xc3\xa9` was left out", "`caf\xc3\xa9` was left out"},
      {"`esc\x1b]0;title\x07` was left out: it is a FIFO", "$'esc\\x1b]0;title\\x07' was left out: it is a FIFO"},
      {"entry `../a\nFORGED: [1/1] done` would be written outside the folder",
       "entry $'../a\\nFORGED: [1/1] done' would be written outside the folder"},
      {"`cr\rx` and `tab\tx`, `plain`", "$'cr\\rx' and $'tab\\tx', `plain`"},
      {"`c1\xc2\x9b"
       "2J` held `nel\xc2\x85`",
       "$'c1\\xc2\\x9b2J' held $'nel\\xc2\\x85'"},
      {"`it's\x07`", "$'it\\'s\\x07'"},
      // A backtick inside a name puts the quotes out of step: what lies between them
      // is escaped all the same.
      {"`a`b\x1b` was left out", "`a`$'b\\x1b` was left out'"},
      {"no quotes\x07 at all", "$'no quotes\\x07 at all'"},
  };
  for (const auto& c : cases) EXPECT_EQ(printed_message(c.message), c.printed) << c.message;
}

}  // namespace
}  // namespace pellucora_core
