// What an inspection lists: field values cut to a budget, and a picture's size as shown.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "pellucora/ops/inspect.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/tools/fake_runner.hpp"

namespace {

using pellucora_ops::fit_fields;
using pellucora_ops::ListingBudget;
using pellucora_ops::MetadataField;

std::size_t value_bytes(const std::vector<MetadataField>& fields) {
  std::size_t n = 0;
  for (const auto& f : fields) n += f.value.size();
  return n;
}

TEST(FitFields, CutsLongValuesAndSaysHowLongTheyWere) {
  struct Case {
    std::string value;
    std::string expected;
  };
  const std::string e_acute = "\xC3\xA9";
  std::string accents;
  for (int i = 0; i < 5000; ++i) accents += e_acute;  // 10,000 bytes, cut inside no character
  const Case cases[] = {
      {"short", "short"},
      {std::string(8192, 'a'), std::string(8192, 'a')},
      {std::string(8193, 'a'), std::string(8192, 'a') + "… (cut; 8193 bytes)"},
      {std::string(1 << 20, 'b'), std::string(8192, 'b') + "… (cut; 1048576 bytes)"},
      {accents, accents.substr(0, 8192) + "… (cut; 10000 bytes)"},
      {"x" + accents, "x" + accents.substr(0, 8190) + "… (cut; 10001 bytes)"},
  };
  for (const auto& c : cases) {
    std::vector<MetadataField> fields{{"exif/MakerNote", c.value, false}};
    ListingBudget budget = pellucora_ops::kFileListingBudget;
    fit_fields(fields, budget);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].value, c.expected) << c.value.size();
  }
}

TEST(FitFields, OneFileCarriesABoundedTotal) {
  // 200 values of 64 KB: past the file's budget only the length is left.
  std::vector<MetadataField> big(200, MetadataField{"exif/UserComment", std::string(65536, 'c'), false});
  ListingBudget budget = pellucora_ops::kFileListingBudget;
  fit_fields(big, budget);
  ASSERT_EQ(big.size(), 200u);
  EXPECT_LE(value_bytes(big), pellucora_ops::kFileListingBudget.values + 200 * 32);
  EXPECT_EQ(big.back().value, "… (cut; 65536 bytes)");

  // A million small fields: the list ends with one saying how many were left out.
  std::vector<MetadataField> many(1000000, MetadataField{"file/Comment", "0 bytes", false});
  budget = pellucora_ops::kFileListingBudget;
  fit_fields(many, budget);
  ASSERT_LT(many.size(), 20000u);
  std::size_t weight = 0;
  for (const auto& f : many) weight += f.name.size() + f.value.size() + 48;
  EXPECT_LE(weight, pellucora_ops::kFileListingBudget.fields);
  EXPECT_EQ(many.back().name, "…");
  EXPECT_EQ(many.back().value, "(cut; " + std::to_string(1000000 - (many.size() - 1)) + " more fields)");
}

}  // namespace

namespace {

std::string le(std::uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A WAV of one second of 8-bit mono silence at 8000 Hz with an INFO title.
std::string small_wav(const std::string& title) {
  std::string info = "INFO" + std::string("INAM") + le(title.size() + 1, 4) + title + '\0';
  if (info.size() % 2) info += '\0';
  const std::string fmt = "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) + le(8000, 4) + le(1, 2) + le(8, 2);
  const std::string data = "data" + le(8000, 4) + std::string(8000, '\x80');
  const std::string list = "LIST" + le(info.size(), 4) + info;
  const std::string body = "WAVE" + fmt + data + list;
  return "RIFF" + le(body.size(), 4) + body;
}

constexpr const char* kReport =
    "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'odd.mov':\n"
    "  Duration: 00:00:02.00, start: 0.000000, bitrate: 1 kb/s\n"
    "  Stream #0:0(und): Video: h264 (High), yuv420p, 64x48, 25 fps, 25 tbr, 12800 tbn (default)\n";

}  // namespace

// Common sound and video files are read from their headers: FFmpeg starts
// only for the others, and each file lists the same either way.
TEST(InspectMedia, ReadsCommonFilesWithoutFfmpeg) {
  pellucora_testing::TempDir dir;
  pellucora_testing::write_file(dir / "a.wav", small_wav("Take one"));
  pellucora_testing::write_file(dir / "b.wav", small_wav("Take two"));
  pellucora_testing::write_file(dir / "odd.mov", "not a QuickTime file FFmpeg is asked about");
  pellucora_tools::FakeToolRunner runner;
  runner.on("ffmpeg", {.err = kReport});
  pellucora_tools::ToolPaths tools;
  tools.ffmpeg = "/usr/bin/ffmpeg";
  tools.runner = &runner;

  auto one = pellucora_ops::inspect_file(dir / "a.wav", tools);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->duration, 1.0);
  EXPECT_EQ(one->has_audio, true);
  EXPECT_FALSE(one->size);
  EXPECT_EQ(one->fields, (std::vector<MetadataField>{{"file/title", "Take one", true}}));
  EXPECT_TRUE(runner.args_of("ffmpeg").empty());

  const std::vector<std::filesystem::path> files{dir / "a.wav", dir / "odd.mov", dir / "b.wav"};
  auto all = pellucora_ops::inspect_media_files(files, tools);
  ASSERT_EQ(all.size(), 3u);
  ASSERT_TRUE(all[0] && all[1] && all[2]);
  EXPECT_EQ(all[0]->fields, one->fields);
  EXPECT_EQ(all[2]->fields, (std::vector<MetadataField>{{"file/title", "Take two", true}}));
  EXPECT_EQ(all[1]->size, (std::pair<std::uint32_t, std::uint32_t>{64, 48}));
  // One run, for the one file the headers did not settle.
  const auto runs = runner.args_of("ffmpeg");
  ASSERT_EQ(runs.size(), 1u);
  auto asks_for = [&](const char* name) {
    return std::find(runs[0].begin(), runs[0].end(), (dir / name).string()) != runs[0].end();
  };
  EXPECT_TRUE(asks_for("odd.mov"));
  EXPECT_FALSE(asks_for("a.wav"));
  EXPECT_FALSE(asks_for("b.wav"));
}
