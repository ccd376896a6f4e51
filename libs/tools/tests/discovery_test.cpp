// FFmpeg listings and the tool cache, with the fake runner standing in for FFmpeg.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "pellucora/testing/support.hpp"
#include "pellucora/tools/discovery.hpp"
#include "pellucora/tools/fake_runner.hpp"

namespace {

using namespace pellucora_core;
using namespace pellucora_tools;
namespace fs = std::filesystem;
using pellucora_testing::read_file;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;

using pellucora_testing::ScopedEnv;

// FFmpeg 5.1 as Debian 12 ships it: "-muxers" has " --", "-filters" has no dashes at all.
constexpr std::string_view kEncoders =
    "Encoders:\n V..... = Video\n A..... = Audio\n .F.... = Frame-level multithreading\n ------\n"
    " V....D a64multi             Multicolor charset for Commodore 64 (codec a64_multi)\n"
    " V....D libx264              libx264 H.264 / AVC (codec h264)\n";
// These lines end in CRLF and have a legend that includes "|" and "=" lines, with no dashed
// separator. listing_names must still yield only abench and scale from them.
constexpr std::string_view kFilters =
    "Filters:\r\n  T.. = Timeline support\r\n  .S. = Slice threading\r\n  ..C = Command support\r\n"
    "  A = Audio input/output\r\n  V = Video input/output\r\n  N = Dynamic number and/or type of input/output\r\n"
    "  | = Source or sink filter\r\n ... abench            A->A       Benchmark part of a filtergraph.\r\n"
    " T.C scale            V->V       Scale the input video size and/or convert the image format.\r\n";
// The separator here is " --". aa carries only the D flag, so a listing read for muxing alone
// drops it, while 3g2 and avi carry E.
constexpr std::string_view kMuxers =
    "File formats:\n D. = Demuxing supported\n .E = Muxing supported\n --\n"
    "  E 3g2             3GP2 (3GPP2 file format)\n D  aa              Audible AA format files\n"
    " DE avi             AVI (Audio Video Interleaved)\n";

// The last argument asks for muxers only. With true, an entry without the E flag is left out,
// which is why aa is missing from the third result. The prefix goes before every name that is
// kept.
TEST(ListingNames, ReadsEachLayoutOfFFmpeg51) {
  EXPECT_EQ(listing_names(kEncoders, "", false), (std::vector<std::string>{"a64multi", "libx264"}));
  EXPECT_EQ(listing_names(kFilters, "filter:", false), (std::vector<std::string>{"filter:abench", "filter:scale"}));
  EXPECT_EQ(listing_names(kMuxers, "muxer:", true), (std::vector<std::string>{"muxer:3g2", "muxer:avi"}));
}

// A three-dash separator still marks where the entries begin. Empty input, a lone title, and a
// listing with neither separator nor legend all give no names rather than an error.
TEST(ListingNames, OlderThreeDashSeparatorAndOddInput) {
  EXPECT_EQ(listing_names("Title:\n x = y\n ---\n E foo  Foo\n", "muxer:", true),
            std::vector<std::string>{"muxer:foo"});
  EXPECT_TRUE(listing_names("", "", false).empty());
  EXPECT_TRUE(listing_names("just a title\n", "", false).empty());
  // No separator and no legend: nothing can be told apart from the title.
  EXPECT_TRUE(listing_names("Title:\n V foo bar\n", "", false).empty());
}

// A single word has no flag column before a name, so it gives nothing. The same " D  aa" line is
// dropped when only muxers are wanted but kept under another prefix when they are not. Tabs
// separate fields just as spaces do.
TEST(ListingEntry, FlagsAndNames) {
  EXPECT_EQ(listing_entry(" V....D libx264  H.264", "", false), std::optional<std::string>("libx264"));
  EXPECT_EQ(listing_entry("one", "", false), std::nullopt);
  EXPECT_EQ(listing_entry(" D  aa  Audible", "muxer:", true), std::nullopt);
  EXPECT_EQ(listing_entry(" D  aa  Audible", "x:", false), std::optional<std::string>("x:aa"));
  EXPECT_EQ(listing_entry("\t E\tmp4\t", "muxer:", true), std::optional<std::string>("muxer:mp4"));
}

// Given the CLI's own path, that path comes back. Given a sibling program or the name in capitals,
// the pellucora-cli beside it comes back. A pellucora-cli path in a missing folder is returned
// unchanged, while any other name there gives nullopt.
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

// FFmpeg's listings as the fake runner plays them; h264_mf fails its test encode
// unless a test says otherwise.
class DiscoverWithFake : public ::testing::Test {
 protected:
  // Each script is picked by the program and a word among its arguments. The test encode is the
  // only run that names pipe:0, and it exits with 1. The ffmpeg file is made executable so the
  // PATH search finds it.
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    write_file(ffmpeg_, "#!/bin/sh\n");  // only found, never started
    fs::permissions(ffmpeg_, fs::perms::owner_all);
    runner_.on("ffmpeg", "-encoders",
               {.out = std::string(kEncoders) + " V....D h264_mf              H264 via MediaFoundation\n"});
    runner_.on("ffmpeg", "-filters", {.out = std::string(kFilters)});
    runner_.on("ffmpeg", "-muxers", {.out = std::string(kMuxers)});
    runner_.on("ffmpeg", "pipe:0", {.exit_code = 1});
  }
  TempDir dir_;
  fs::path ffmpeg_ = dir_ / "bin" / "ffmpeg";
  // Its parent folders do not exist yet; the first discovery that writes the cache creates them.
  fs::path cache_ = dir_ / "data" / "pellucora" / "tools.cache";
  FakeToolRunner runner_;
  // PATH holds only the fixture's bin folder, so this fake ffmpeg is the one found.
  ScopedEnv env_{{"PATH", (dir_ / "bin").string()}};
};

// The names appear in listing order, encoders first. h264_mf is absent because the fixture's test
// encode fails.
const std::vector<std::string> kFound{"a64multi", "libx264", "filter:abench", "filter:scale", "muxer:3g2",
                                      "muxer:avi"};

TEST_F(DiscoverWithFake, ProbesOnceThenReadsTheCache) {
  const ToolPaths first = discover_tools(cache_, runner_);
  ASSERT_EQ(first.ffmpeg, ffmpeg_);
  EXPECT_EQ(first.runner, &runner_) << "later runs go through the same runner";
  // h264_mf failed its test encode and is gone.
  EXPECT_EQ(first.capabilities, kFound);
  const auto runs = runner_.runs();
  ASSERT_EQ(runs.size(), 4u);  // three listings and one test encode
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-hide_banner", "-encoders"}));
  EXPECT_EQ(runs[1].args, (std::vector<std::string>{"-hide_banner", "-filters"}));
  EXPECT_EQ(runs[2].args, (std::vector<std::string>{"-hide_banner", "-muxers"}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(runs[i].program, ffmpeg_.string());
    EXPECT_EQ(runs[i].err, Capture::Discard) << "a listing's standard error is not read";
    EXPECT_FALSE(runs[i].low_priority);
  }
  EXPECT_EQ(runs[3].args, (std::vector<std::string>{"-nostdin", "-hide_banner", "-loglevel", "error", "-f",
                                                    "rawvideo", "-pix_fmt", "yuv420p", "-s", "128x128", "-r", "10",
                                                    "-i", "pipe:0", "-c:v", "h264_mf", "-pix_fmt", "yuv420p", "-f",
                                                    "null", "-"}));
  // yuv420p stores 1.5 bytes per pixel, so one frame is 128 × 128 × 1.5 = 24 576 bytes and three
  // frames make 73 728.
  EXPECT_EQ(runs[3].input, std::string(73'728, '\x80')) << "three mid-grey 128x128 frames";
  const std::string stamp = *tool_cache_stamp(ffmpeg_);
  // The cache holds two lines: the stamp of the FFmpeg file, then the found names joined by commas
  // in the same order.
  EXPECT_EQ(read_file(cache_), stamp + "\na64multi,libx264,filter:abench,filter:scale,muxer:3g2,muxer:avi\n");
  // The stamp starts with a format tag, the program path and its size in bytes. The next test
  // shows it ending in the modification time in seconds.
  EXPECT_TRUE(stamp.starts_with("v2 " + ffmpeg_.string() + " " + std::to_string(fs::file_size(ffmpeg_)) + " "));

  const ToolPaths second = discover_tools(cache_, runner_);
  EXPECT_EQ(second.capabilities, kFound);
  EXPECT_EQ(runner_.runs().size(), 4u);  // FFmpeg was not started again
  // No temporary file is left beside the cache.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache_.parent_path()), fs::directory_iterator()), 1);
}

// A new modification time changes the stamp, so the cached line no longer matches and all four
// runs are made again, eight in total.
TEST_F(DiscoverWithFake, ANewModificationTimeProbesAgain) {
  (void)discover_tools(cache_, runner_).capabilities.names();
  const std::string before = read_file(cache_);
  // Sets both the access time and the modification time to 1 000 000 000 seconds and 0
  // nanoseconds.
  struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, ffmpeg_.c_str(), times, 0), 0);
  (void)discover_tools(cache_, runner_).capabilities.names();
  EXPECT_EQ(runner_.runs().size(), 8u);
  EXPECT_NE(read_file(cache_), before);
  EXPECT_NE(read_file(cache_).find(" 1000000000\n"), std::string::npos);
}

// The runner stays unused through all three reads, so each cache is accepted. Empty fields between
// commas are dropped, and a stamp with nothing after it, with or without a newline, means no
// abilities.
TEST_F(DiscoverWithFake, CacheLinesMayEndInCrLfAndMayBeEmpty) {
  fs::create_directories(cache_.parent_path());
  const std::string stamp = *tool_cache_stamp(ffmpeg_);
  write_file(cache_, stamp + "\r\nlibx264,,muxer:avi\r\n");
  EXPECT_EQ(discover_tools(cache_, runner_).capabilities, (std::vector<std::string>{"libx264", "muxer:avi"}));
  write_file(cache_, stamp + "\n");
  EXPECT_TRUE(discover_tools(cache_, runner_).capabilities.empty());
  write_file(cache_, stamp);
  EXPECT_TRUE(discover_tools(cache_, runner_).capabilities.empty());
  EXPECT_TRUE(runner_.runs().empty());
}

// Each case breaks one listing in a fresh runner. A non-zero exit discards even well-formed
// output, output with no readable entry counts as failed, and a failed start loses that listing.
// The other listings still count, but no cache is written.
TEST_F(DiscoverWithFake, FailedListingsWriteNoCache) {
  struct Case {
    const char* word;
    FakeToolRunner::Script script;
    std::vector<std::string> kept;
  } cases[] = {
      {"-filters", {.exit_code = 1, .out = std::string(kFilters)}, {"a64multi", "libx264", "muxer:3g2", "muxer:avi"}},
      {"-muxers", {.out = "no separator, no entries\n"}, {"a64multi", "libx264", "filter:abench", "filter:scale"}},
      {"-encoders", {.start_error = std::errc::permission_denied}, {"filter:abench", "filter:scale", "muxer:3g2",
                                                                   "muxer:avi"}},
  };
  for (const auto& c : cases) {
    FakeToolRunner runner;
    runner.on("ffmpeg", "-encoders", {.out = std::string(kEncoders)});
    runner.on("ffmpeg", "-filters", {.out = std::string(kFilters)});
    runner.on("ffmpeg", "-muxers", {.out = std::string(kMuxers)});
    runner.on("ffmpeg", c.word, c.script);
    const ToolPaths paths = discover_tools(cache_, runner);
    EXPECT_EQ(paths.ffmpeg, ffmpeg_);
    EXPECT_EQ(paths.capabilities, c.kept) << c.word << ": the other listings still count";
    // Three runs and not four: the encoders listed here lack h264_mf, and neither libx264 nor
    // a64multi leads to a test encode.
    EXPECT_EQ(runner.runs().size(), 3u) << c.word << ": every listing is asked";
    EXPECT_FALSE(fs::exists(cache_)) << c.word;
  }
}

// With the test encode exiting with 0, h264_mf is kept. With no cache path, nothing is written.
TEST_F(DiscoverWithFake, WorkingHardwareEncoderStays) {
  runner_.on("ffmpeg", "pipe:0", {.exit_code = 0});
  const ToolPaths paths = discover_tools(std::nullopt, runner_);
  EXPECT_TRUE(has_capability(paths.capabilities, "h264_mf"));
  EXPECT_FALSE(fs::exists(cache_));
}

// Without a cache path nothing is remembered, so each discovery makes all four runs again.
TEST_F(DiscoverWithFake, NoCachePathProbesEveryTime) {
  (void)discover_tools(std::nullopt, runner_).capabilities.names();
  (void)discover_tools(std::nullopt, runner_).capabilities.names();
  EXPECT_EQ(runner_.runs().size(), 8u);
}

// A hanging listing, a crash, or a hanging test encode makes the whole FFmpeg unusable, not just
// one ability. tool_path then gives nullopt even though the file was found, and the problem text
// names what was asked.
TEST_F(DiscoverWithFake, AnFFmpegThatHangsOrCrashesWhenAskedIsNotUsed) {
  struct Case {
    const char* word;
    FakeToolRunner::Script script;
    std::string problem;
  } cases[] = {
      {"-filters", {.until_stopped = true}, "FFmpeg did not answer within 10 s when asked for its filters"},
      {"-encoders", {.signal = 11}, "FFmpeg crashed (signal 11, SIGSEGV) when asked for its encoders"},
      {"pipe:0", {.until_stopped = true}, "FFmpeg did not answer within 10 s when asked for a test picture with h264_mf"},
  };
  for (const auto& c : cases) {
    FakeToolRunner runner;
    runner.on("ffmpeg", "-encoders",
              {.out = std::string(kEncoders) + " V....D h264_mf              H264 via MediaFoundation\n"});
    runner.on("ffmpeg", "-filters", {.out = std::string(kFilters)});
    runner.on("ffmpeg", "-muxers", {.out = std::string(kMuxers)});
    runner.on("ffmpeg", c.word, c.script);
    const ToolPaths paths = discover_tools(cache_, runner);
    EXPECT_EQ(tool_path(paths, Tool::FFmpeg), std::nullopt) << c.word;
    EXPECT_EQ(paths.ffmpeg_problem(), c.problem);
    EXPECT_TRUE(paths.capabilities.empty());
    EXPECT_EQ(missing_tool_text(paths, Tool::FFmpeg), "which could not be used: " + c.problem);
    EXPECT_FALSE(fs::exists(cache_)) << "a broken FFmpeg is not remembered";
    // Every probe run, listing or test encode, carries the same 10 s limit that the problem text
    // quotes.
    for (const auto& run : runner.runs()) EXPECT_EQ(run.time_limit, std::chrono::milliseconds(10'000));
  }
  // A default ToolPaths has no FFmpeg and no recorded problem, so the text says it was not found.
  EXPECT_EQ(missing_tool_text(ToolPaths{}, Tool::FFmpeg), "which was not found");
}

// Finding the programs starts none of them: FFmpeg is asked what it can do
// when something first reads its abilities, once however many copies and
// threads read them.
TEST_F(DiscoverWithFake, FFmpegIsAskedOnlyWhenItsAbilitiesAreRead) {
  const ToolPaths paths = discover_tools(cache_, runner_);
  ASSERT_EQ(paths.ffmpeg, ffmpeg_);
  EXPECT_TRUE(runner_.runs().empty()) << "found, not started";
  EXPECT_FALSE(fs::exists(cache_));
  const ToolPaths copy = paths;
  std::vector<std::thread> readers;
  // Threads alternate between the original and the copy. The run count checked after the joins
  // shows the copies share a single probe.
  for (int i = 0; i < 4; ++i) readers.emplace_back([&, i] { EXPECT_EQ((i % 2 ? copy : paths).capabilities, kFound); });
  for (auto& t : readers) t.join();
  EXPECT_EQ(runner_.runs().size(), 4u) << "three listings and one test encode, once";
  // tool_path reuses the finished probe, so no further run is made.
  EXPECT_EQ(tool_path(copy, Tool::FFmpeg), ffmpeg_);
  EXPECT_EQ(runner_.runs().size(), 4u);
  EXPECT_TRUE(fs::exists(cache_));
}

// libx264 is accepted without any run. Each later on call replaces the ffmpeg script: a start
// error or a crash rejects the hardware encoder, and a zero exit accepts it.
TEST(ProbeEncoder, SoftwareEncodersAreNotTried) {
  FakeToolRunner runner;
  EXPECT_TRUE(probe_encoder("/usr/bin/ffmpeg", "libx264", runner));
  EXPECT_TRUE(runner.runs().empty());
  runner.on("ffmpeg", {.start_error = std::errc::no_such_file_or_directory});
  EXPECT_FALSE(probe_encoder("/no/such/ffmpeg", "h264_mf", runner));
  runner.on("ffmpeg", {.signal = 11});
  EXPECT_FALSE(probe_encoder("/usr/bin/ffmpeg", "h264_videotoolbox", runner));
  runner.on("ffmpeg", {.exit_code = 0});
  EXPECT_TRUE(probe_encoder("/usr/bin/ffmpeg", "h264_videotoolbox", runner));
}

// soffice sits in the later PATH folder and libreoffice in the earlier one, yet soffice is found,
// because each name is sought through the whole PATH before the next name is tried.
TEST(FindTool, PathEntriesInOrderAndNamesBeforePlaces) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  for (const fs::path& p : {dir / "b" / "soffice", dir / "a" / "libreoffice"}) {
    write_file(p, "#!/bin/sh\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  write_file(dir / "a" / "gs", "not executable");
  ScopedEnv env{{"PATH", (dir / "a").string() + "::" + (dir / "b").string()}};
  // "soffice" is looked for everywhere before "libreoffice" is tried.
  EXPECT_EQ(find_tool(Tool::LibreOffice), dir / "b" / "soffice");
  EXPECT_EQ(find_tool(Tool::Builtin), std::nullopt);
  // A file we cannot run does not count; the search goes on.
  EXPECT_NE(find_tool(Tool::Ghostscript), dir / "a" / "gs");
}

}  // namespace
