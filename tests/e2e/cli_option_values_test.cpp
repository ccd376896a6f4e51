// Numbers that are not finite, typed as option values, reach the edit: the
// runner refuses them for that file, not the JSON reader with its own jargon.
#include <gtest/gtest.h>

#include "cli_support.hpp"

namespace {

using cli_test::in;
using cli_test::run;
using pellucora_testing::TempDir;

TEST(CliOptionValues, NotFiniteNumbersAreNoUsageError) {
  TempDir dir;
  pellucora_testing::write_file(dir / "a.wav", "RIFF");
  pellucora_testing::write_file(dir / "p.png", "x");
  pellucora_testing::write_file(dir / "d.pdf", "%PDF-1.4\n");
  const std::vector<std::string> commands[] = {
      {"audio", "normalize", "a.wav", "--lufs", "nan"},
      {"audio", "normalize", "a.wav", "--lra", "inf"},
      {"image", "redact", "p.png", "--area", "10,10,50,50@nan,0;1,0;0.5,1"},
      {"pdf", "redact", "d.pdf", "--area", "nan,72,144,36"},
  };
  for (const auto& args : commands) {
    auto r = run(args, in(dir));
    EXPECT_EQ(r.code, 1) << args[0] << " " << args[1] << ": " << r.err;
    EXPECT_EQ(r.err.find("invalid type"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("expected f"), std::string::npos) << r.err;
  }
}

}  // namespace
