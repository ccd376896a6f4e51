// FFmpeg listings and the tool cache, with a fake FFmpeg that logs its runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "pellucora/testing/support.hpp"
#include "pellucora/tools/discovery.hpp"

namespace {

using namespace pellucora_core;
using namespace pellucora_tools;
namespace fs = std::filesystem;
using pellucora_testing::read_file;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;

const fs::path kFakes = fs::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/fake-tools";

using pellucora_testing::ScopedEnv;

int runs_logged(const fs::path& log) {
  int n = 0;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) n += line.starts_with("RUN ");
  return n;
}

// FFmpeg 5.1 as Debian 12 ships it: "-muxers" has " --", "-filters" has no dashes at all.
constexpr std::string_view kEncoders =
    "Encoders:\n V..... = Video\n A..... = Audio\n .F.... = Frame-level multithreading\n ------\n"
    " V....D a64multi             Multicolor charset for Commodore 64 (codec a64_multi)\n"
    " V....D libx264              libx264 H.264 / AVC (codec h264)\n";
constexpr std::string_view kFilters =
    "Filters:\r\n  T.. = Timeline support\r\n  .S. = Slice threading\r\n  ..C = Command support\r\n"
    "  A = Audio input/output\r\n  V = Video input/output\r\n  N = Dynamic number and/or type of input/output\r\n"
    "  | = Source or sink filter\r\n ... abench            A->A       Benchmark part of a filtergraph.\r\n"
    " T.C scale            V->V       Scale the input video size and/or convert the image format.\r\n";
constexpr std::string_view kMuxers =
    "File formats:\n D. = Demuxing supported\n .E = Muxing supported\n --\n"
    "  E 3g2             3GP2 (3GPP2 file format)\n D  aa              Audible AA format files\n"
    " DE avi             AVI (Audio Video Interleaved)\n";

TEST(ListingNames, ReadsEachLayoutOfFFmpeg51) {
  EXPECT_EQ(listing_names(kEncoders, "", false), (std::vector<std::string>{"a64multi", "libx264"}));
  EXPECT_EQ(listing_names(kFilters, "filter:", false), (std::vector<std::string>{"filter:abench", "filter:scale"}));
  EXPECT_EQ(listing_names(kMuxers, "muxer:", true), (std::vector<std::string>{"muxer:3g2", "muxer:avi"}));
}

TEST(ListingNames, OlderThreeDashSeparatorAndOddInput) {
  EXPECT_EQ(listing_names("Title:\n x = y\n ---\n E foo  Foo\n", "muxer:", true),
            std::vector<std::string>{"muxer:foo"});
  EXPECT_TRUE(listing_names("", "", false).empty());
  EXPECT_TRUE(listing_names("just a title\n", "", false).empty());
  // No separator and no legend: nothing can be told apart from the title.
  EXPECT_TRUE(listing_names("Title:\n V foo bar\n", "", false).empty());
}

TEST(ListingEntry, FlagsAndNames) {
  EXPECT_EQ(listing_entry(" V....D libx264  H.264", "", false), std::optional<std::string>("libx264"));
  EXPECT_EQ(listing_entry("one", "", false), std::nullopt);
  EXPECT_EQ(listing_entry(" D  aa  Audible", "muxer:", true), std::nullopt);
  EXPECT_EQ(listing_entry(" D  aa  Audible", "x:", false), std::optional<std::string>("x:aa"));
  EXPECT_EQ(listing_entry("\t E\tmp4\t", "muxer:", true), std::optional<std::string>("muxer:mp4"));
}

TEST(CliProgramPath, ByNameOrBeside) {
  TempDir dir;
  write_file(dir / "pellucora-cli", "#!/bin/sh\n");
  fs::permissions(dir / "pellucora-cli", fs::perms::owner_all);
  EXPECT_EQ(cli_program_path(dir / "pellucora-cli"), dir / "pellucora-cli");
  EXPECT_EQ(cli_program_path(dir / "pellucora-mcp"), dir / "pellucora-cli");
  EXPECT_EQ(cli_program_path(dir / "PELLUCORA-CLI"), dir / "pellucora-cli");
  EXPECT_EQ(cli_program_path("/nowhere/pellucora-cli"), fs::path("/nowhere/pellucora-cli"));
  EXPECT_EQ(cli_program_path("/nowhere/other"), std::nullopt);
}

class DiscoverWithFake : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::copy_file(kFakes / "fake-tool", ffmpeg_);
    fs::permissions(ffmpeg_, fs::perms::owner_all);
  }
  TempDir dir_;
  fs::path ffmpeg_ = dir_ / "bin" / "ffmpeg";
  fs::path cache_ = dir_ / "data" / "pellucora" / "tools.cache";
  fs::path log_ = dir_ / "log";
};

TEST_F(DiscoverWithFake, ProbesOnceThenReadsTheCache) {
  ScopedEnv env{{"PATH", (dir_ / "bin").string()}, {"FAKE_TOOL_LOG", log_.string()}};
  const ToolPaths first = discover_tools(cache_);
  ASSERT_EQ(first.ffmpeg, ffmpeg_);
  // h264_mf failed its test encode and is gone.
  const std::vector<std::string> expected{"libx264",         "mpeg4",     "aac",      "filter:scale",
                                          "filter:loudnorm", "muxer:avi", "muxer:mp4"};
  EXPECT_EQ(first.capabilities, expected);
  EXPECT_EQ(runs_logged(log_), 4);  // three listings and one test encode
  const std::string stamp = *tool_cache_stamp(ffmpeg_);
  EXPECT_EQ(read_file(cache_), stamp + "\nlibx264,mpeg4,aac,filter:scale,filter:loudnorm,muxer:avi,muxer:mp4\n");
  EXPECT_TRUE(stamp.starts_with("v2 " + ffmpeg_.string() + " " + std::to_string(fs::file_size(ffmpeg_)) + " "));

  const ToolPaths second = discover_tools(cache_);
  EXPECT_EQ(second.capabilities, expected);
  EXPECT_EQ(runs_logged(log_), 4);  // FFmpeg was not started again
  // No temporary file is left beside the cache.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache_.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(DiscoverWithFake, ANewModificationTimeProbesAgain) {
  ScopedEnv env{{"PATH", (dir_ / "bin").string()}, {"FAKE_TOOL_LOG", log_.string()}};
  (void)discover_tools(cache_);
  const std::string before = read_file(cache_);
  struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, ffmpeg_.c_str(), times, 0), 0);
  (void)discover_tools(cache_);
  EXPECT_EQ(runs_logged(log_), 8);
  EXPECT_NE(read_file(cache_), before);
  EXPECT_NE(read_file(cache_).find(" 1000000000\n"), std::string::npos);
}

TEST_F(DiscoverWithFake, CacheLinesMayEndInCrLfAndMayBeEmpty) {
  ScopedEnv env{{"PATH", (dir_ / "bin").string()}, {"FAKE_TOOL_LOG", log_.string()}};
  fs::create_directories(cache_.parent_path());
  const std::string stamp = *tool_cache_stamp(ffmpeg_);
  write_file(cache_, stamp + "\r\nlibx264,,muxer:avi\r\n");
  EXPECT_EQ(discover_tools(cache_).capabilities, (std::vector<std::string>{"libx264", "muxer:avi"}));
  write_file(cache_, stamp + "\n");
  EXPECT_TRUE(discover_tools(cache_).capabilities.empty());
  write_file(cache_, stamp);
  EXPECT_TRUE(discover_tools(cache_).capabilities.empty());
  EXPECT_EQ(runs_logged(log_), 0);
}

TEST_F(DiscoverWithFake, FailedListingsWriteNoCache) {
  ScopedEnv env{{"PATH", (dir_ / "bin").string()}, {"FAKE_TOOL_EXIT", "1"}};
  const ToolPaths paths = discover_tools(cache_);
  EXPECT_EQ(paths.ffmpeg, ffmpeg_);
  EXPECT_TRUE(paths.capabilities.empty());
  EXPECT_FALSE(fs::exists(cache_));
}

TEST_F(DiscoverWithFake, WorkingHardwareEncoderStays) {
  ScopedEnv env{{"PATH", (dir_ / "bin").string()}, {"FAKE_ENCODER_EXIT", "0"}};
  const ToolPaths paths = discover_tools(std::nullopt);
  EXPECT_TRUE(has_capability(paths.capabilities, "h264_mf"));
  EXPECT_FALSE(fs::exists(cache_));
}

TEST_F(DiscoverWithFake, NoCachePathProbesEveryTime) {
  ScopedEnv env{{"PATH", (dir_ / "bin").string()}, {"FAKE_TOOL_LOG", log_.string()}};
  (void)discover_tools(std::nullopt);
  (void)discover_tools(std::nullopt);
  EXPECT_EQ(runs_logged(log_), 8);
}

TEST(ProbeEncoder, SoftwareEncodersAreNotTried) {
  EXPECT_TRUE(probe_encoder("/no/such/ffmpeg", "libx264"));
  EXPECT_FALSE(probe_encoder("/no/such/ffmpeg", "h264_mf"));
}

TEST(FindTool, PathEntriesInOrderAndNamesBeforePlaces) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  fs::copy_file(kFakes / "fake-tool", dir / "b" / "soffice");
  fs::copy_file(kFakes / "fake-tool", dir / "a" / "libreoffice");
  write_file(dir / "a" / "gs", "not executable");
  ScopedEnv env{{"PATH", (dir / "a").string() + "::" + (dir / "b").string()}};
  // "soffice" is looked for everywhere before "libreoffice" is tried.
  EXPECT_EQ(find_tool(Tool::LibreOffice), dir / "b" / "soffice");
  EXPECT_EQ(find_tool(Tool::Builtin), std::nullopt);
  // A file we cannot run does not count; the search goes on.
  EXPECT_NE(find_tool(Tool::Ghostscript), dir / "a" / "gs");
}

}  // namespace
