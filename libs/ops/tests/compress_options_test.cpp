/*
 * Checks compress_options, which turns a Compress record into CompressOptions or into a
 * BadParameter EditError whose text names the field, the value and what is allowed. It also checks
 * the helpers around it. The ChecksInOrder table pairs each record with its whole expected text,
 * or with an empty text when the record must pass. Values covers the derived fields and
 * plain_number. OverTarget writes files in a temporary folder and compares the output's size with
 * the target that compress_over_target works out from the input's size, and SizeTexts pins how
 * sizes are worded.
 */
#include <gtest/gtest.h>

#include "pellucora/ops/compress.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using namespace pellucora_ops;

// Starts from a default Compress and lets the lambda set only the fields a case needs. The auto
// parameter makes this a function template, so each lambda type gets its own copy.
Compress with(auto set) {
  Compress c;
  set(c);
  return c;
}

TEST(CompressOptions, ChecksInOrder) {
  struct Case {
    Compress record;
    std::string error;  // empty: accepted
  };
  // Both ends of the percent range are inclusive: 5 and 95 pass, while 4.99 and 95.01 fail.
  // target_mb must be finite and above zero. Values are printed in plain decimals, so -1e-7 shows
  // as -0.0000001.
  const Case cases[] = {
      {with([](Compress& c) { c.target_percent = 5; }), ""},
      {with([](Compress& c) { c.target_percent = 95; }), ""},
      {with([](Compress& c) { c.target_percent = 4.99; }), "`target_percent`: 4.99: use 5 to 95"},
      {with([](Compress& c) { c.target_percent = 95.01; }), "`target_percent`: 95.01: use 5 to 95"},
      {with([](Compress& c) { c.target_percent = std::nan(""); }), "`target_percent`: NaN: use 5 to 95"},
      {with([](Compress& c) { c.target_mb = 0.001; }), ""},
      {with([](Compress& c) { c.target_mb = 0; }), "`target_mb`: 0: must be more than 0"},
      {with([](Compress& c) { c.target_mb = -1; }), "`target_mb`: -1: must be more than 0"},
      {with([](Compress& c) { c.target_mb = HUGE_VAL; }), "`target_mb`: inf: must be more than 0"},
      {with([](Compress& c) { c.target_mb = -1e-7; }), "`target_mb`: -0.0000001: must be more than 0"},
      {with([](Compress& c) {
         // On its own, 200 would fail the 5-to-95 range, yet the expected text is the one about
         // giving both fields, so that conflict is what gets reported.
         c.target_percent = 200;
         c.target_mb = 1;
       }),
       "`target_mb`: give `target_percent` or `target_mb`, not both"},
      {with([](Compress& c) { c.max_side = 16; }), ""},
      {with([](Compress& c) { c.max_side = 15; }), "`max_side`: 15: use 16 pixels or more"},
      {with([](Compress& c) {
         // A max_side of 2 is below 16, but the expected error is the conflict with half, not the
         // size limit.
         c.max_side = 2;
         c.half = true;
       }),
       "`half`: give `max_side` or `half`, not both"},
      {with([](Compress& c) { c.video_height = 15; }), "`video_height`: 15: use 16 pixels or more"},
  };
  for (const auto& c : cases) {
    auto got = compress_options(c.record);
    if (c.error.empty()) {
      // The streamed text is only evaluated when the check fails, so got.error() is read only when
      // there really is an error.
      EXPECT_TRUE(got.has_value()) << edit_error_text(got.error());
    } else {
      // ASSERT stops here on an unexpected success, so the error() calls below never run against a
      // value.
      ASSERT_FALSE(got.has_value()) << c.error;
      EXPECT_EQ(got.error().kind, EditError::Kind::BadParameter);
      EXPECT_EQ(edit_error_text(got.error()), c.error);
    }
  }
}

TEST(CompressOptions, Values) {
  EXPECT_EQ(compress_options(Compress{})->target.kind, CompressTarget::Kind::None);
  // The field pictures carries all of the picture sizing: 0 leaves pictures as they are, half
  // becomes 1, and a max_side passes its pixel count.
  EXPECT_EQ(compress_options(Compress{})->pictures, 0u);
  EXPECT_EQ(compress_options(with([](Compress& c) { c.half = true; }))->pictures, 1u);
  EXPECT_EQ(compress_options(with([](Compress& c) { c.max_side = 1600; }))->pictures, 1600u);
  // The video height is rounded down to an even number, so 481 becomes 480 while 16 stays 16.
  EXPECT_EQ(compress_options(with([](Compress& c) { c.video_height = 481; }))->video_height, 480u);
  EXPECT_EQ(compress_options(with([](Compress& c) { c.video_height = 16; }))->video_height, 16u);
  const auto o = *compress_options(with([](Compress& c) {
    c.target_mb = 2.5;
    c.strong = true;
  }));
  EXPECT_EQ(o.target, (CompressTarget{CompressTarget::Kind::Megabytes, 2.5}));
  EXPECT_TRUE(o.strong);
  EXPECT_EQ(plain_number(120), "120");
  EXPECT_EQ(plain_number(2.5), "2.5");
  EXPECT_EQ(plain_number(0.0001), "0.0001");
  // Large values are never written in exponent form: 1e21 comes out as all 22 digits.
  EXPECT_EQ(plain_number(1e21), "1000000000000000000000");
}

TEST(CompressOptions, OverTarget) {
  pellucora_testing::TempDir dir;
  const auto input = dir / "in.jpg";
  const auto output = dir / "out.jpg";
  // The input is 1,000,001 bytes, so 50 percent of it gives a target of 500,000 after rounding
  // down.
  pellucora_testing::write_file(input, std::string(1'000'001, 'a'));
  const Edit half{with([](Compress& c) { c.target_percent = 50; })};
  pellucora_testing::write_file(output, std::string(500'001, 'b'));
  // An output one byte over the target returns the pair of output size and target.
  EXPECT_EQ(compress_over_target(half, input, output), std::make_pair(std::uint64_t{500'001}, std::uint64_t{500'000}));
  pellucora_testing::write_file(output, std::string(500'000, 'b'));
  // An output exactly at the target counts as met.
  EXPECT_FALSE(compress_over_target(half, input, output));
  // An edit with no target, an edit of another kind and an input that cannot be read all give no
  // result.
  EXPECT_FALSE(compress_over_target(Edit{Compress{}}, input, output));
  EXPECT_FALSE(compress_over_target(Edit{StripMetadata{}}, input, output));
  EXPECT_FALSE(compress_over_target(half, dir / "gone.jpg", output));
  const Edit tiny{with([](Compress& c) { c.target_mb = 0.1; })};
  // A megabyte target ignores the input's size: 0.1 MB is 100,000 bytes, with one megabyte being
  // 1,000,000 bytes.
  EXPECT_EQ(compress_over_target(tiny, input, output), std::make_pair(std::uint64_t{500'000}, std::uint64_t{100'000}));
}

TEST(CompressOptions, SizeTexts) {
  EXPECT_EQ(byte_size_text(999), "999 bytes");
  EXPECT_EQ(byte_size_text(1000), "1.0 KB");
  // Below 1,000,000 bytes the unit stays KB, so 999,999 shows as 1000.0 KB rather than moving up
  // to MB.
  EXPECT_EQ(byte_size_text(999'999), "1000.0 KB");
  EXPECT_EQ(byte_size_text(1'000'000), "1.00 MB");
  EXPECT_EQ(byte_size_text(1'234'567), "1.23 MB");
  EXPECT_EQ(byte_size_text(2'310'000), "2.31 MB");
  EXPECT_EQ(byte_size_text(1500), "1.5 KB");
  EXPECT_EQ(over_target_text(1'500'000, 1'000'000), "1.50 MB, over the 1.00 MB target");
  // Sizes that round alike get the digits that tell them apart.
  EXPECT_EQ(over_target_text(96'949, 96'900), "96.95 KB, over the 96.90 KB target");
  // At two decimals, 96,901 and 96,900 would both read 96.90, so both sides get three.
  EXPECT_EQ(over_target_text(96'901, 96'900), "96.901 KB, over the 96.900 KB target");
  // Here six decimals are needed before the two sides differ.
  EXPECT_EQ(over_target_text(2'000'001, 2'000'000), "2.000001 MB, over the 2.000000 MB target");
  // Each side picks its own unit, so the target stays in bytes.
  EXPECT_EQ(over_target_text(1'000, 999), "1.0 KB, over the 999 bytes target");
}

}  // namespace
