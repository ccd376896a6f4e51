// A media rewrite whose metadata file takes no bytes ends with an error.
#include <gtest/gtest.h>

#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/testing/zero_write.hpp"
#include "pellucora/tools/fake_runner.hpp"

namespace {

// A media write whose output name carries the zero-write marker must fail and must not start
// FFmpeg.
TEST(ZeroWrite, MetadataFileEndsWithAnError) {
  pellucora_testing::TempDir dir;
  pellucora_tools::FakeToolRunner runner;
  pellucora_tools::ToolPaths tools;
  tools.ffmpeg = "/usr/bin/ffmpeg";
  // The fake runner records every run, so the check below can prove that FFmpeg was never started.
  tools.runner = &runner;
  pellucora_metadata::MetadataReport report;
  report.container = pellucora_metadata::MetadataContainer::Media;
  report.stream_count = 1;
  report.entries.push_back(
      pellucora_metadata::text_metadata_entry("title", "Trip", pellucora_metadata::MetadataGroup::file()));
  const auto out = dir / (std::string("work ") + pellucora_testing::zero_write_marker() + ".mkv");
  // The lambda runs with a 60-second limit; an empty result means it did not finish. It returns 1
  // when the write succeeded and 2 when it failed the wrong way.
  auto code = pellucora_testing::exit_code_within(
      [&] {
        auto written = pellucora_metadata::write_metadata(report, tools, dir / "clip.mkv", out);
        if (written) return 1;
        // 0 only when the error is an I/O error and the fake runner recorded no runs.
        return written.error().kind == pellucora_core::EngineError::Kind::Io && runner.runs().empty() ? 0 : 2;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(code) << "the write loop did not end";
  EXPECT_EQ(*code, 0) << "an I/O error, and FFmpeg never started";
}

}  // namespace
