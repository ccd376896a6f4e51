// The Matroska tag reader costs what the file's tags are long in their worst
// layouts: SimpleTags nested deep, each listed under two names (FFmpeg's
// listing of them doubles at every level), tens of thousands of Tag elements
// of a name FFmpeg renames, and a file of chapters or attachments with tens of
// thousands of tags, which only FFmpeg reads and which is refused before it
// starts. Bounds are of CPU time, with room for a busy machine.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <string>

#include "ebml_walk.hpp"
#include "pellucora/metadata/media_headers.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/tools/fake_runner.hpp"

using namespace pellucora_metadata;
using ebml_walk::id_of;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;
namespace fs = std::filesystem;

namespace {

std::string el(std::uint32_t id, std::string_view body) {
  std::string size(8, '\0');
  std::uint64_t v = body.size();
  for (int k = 7; k >= 0; --k, v >>= 8) size[static_cast<std::size_t>(k)] = static_cast<char>(v & 0xff);
  size[0] = static_cast<char>(0x01);
  return id_of(id) + size + std::string(body);
}
std::string uint_el(std::uint32_t id, std::uint64_t v) {
  std::string b;
  do b.insert(b.begin(), static_cast<char>(v & 0xff)), v >>= 8;
  while (v);
  return el(id, b);
}
std::string simple(std::string_view name, std::string_view value, std::string_view more = {}) {
  return el(0x67C8, el(0x45A3, name) + el(0x4487, value) + std::string(more));
}

// A Matroska sound file whose segment holds `extra` level-1 elements (chapters,
// say), then the Tags with `tags` as its body.
std::string mka(const std::string& tags, const std::string& extra = {}) {
  const std::string info = el(0x1549A966, uint_el(0x2AD7B1, 1000000) + el(0x4D80, "maker"));
  const std::string tracks =
      el(0x1654AE6B, el(0xAE, uint_el(0xD7, 1) + uint_el(0x73C5, 7) + uint_el(0x83, 2) + el(0x86, "A_PCM/INT/LIT")));
  const std::string body = info + tracks + extra + el(0x1254C367, tags);
  return el(0x1A45DFA3, el(0x4282, "matroska")) + el(0x18538067, body);
}

// `depth` SimpleTags each inside the one before, each with a language and the
// default flag: FFmpeg lists 2 + 4 + … + 2^depth names.
std::string nested(int depth) {
  std::string inner;
  for (int k = depth; k >= 1; --k)
    inner = simple(fmt::format("L{}", k), "v", el(0x447A, "eng") + uint_el(0x4484, 1) + inner);
  return el(0x7373, el(0x63C0, "") + inner);
}

std::chrono::nanoseconds cpu_now() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

struct NoFfmpeg {
  pellucora_tools::FakeToolRunner runner;
  pellucora_tools::ToolPaths tools;
  NoFfmpeg() {
    tools.ffmpeg = "/usr/bin/ffmpeg";
    tools.runner = &runner;
  }
};

// The file read by the program, with a stand-in that starts no FFmpeg, in
// under a second of CPU time.
MetadataReport read_alone(const fs::path& f) {
  NoFfmpeg no;
  const auto start = cpu_now();
  auto report = read_metadata(no.tools, f);
  EXPECT_LT(cpu_now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(no.runner.runs().empty()) << "FFmpeg was started";
  EXPECT_TRUE(report) << report.error().text;
  return report ? std::move(*report) : MetadataReport{};
}

}  // namespace

// Issue: a 17 KB file of SimpleTags nested 30 deep never finished reading.
TEST(MkvBounds, NestedTagsListedUnderTwoNamesCostTheirBytes) {
  TempDir dir;
  for (int depth : {8, 16, 24, 40}) {
    SCOPED_TRACE(depth);
    const fs::path f = dir / fmt::format("nested{}.mka", depth);
    write_file(f, mka(nested(depth)));
    const MetadataReport report = read_alone(f);
    // Every name FFmpeg would give, counted; at most the listing's bound listed.
    const std::uint64_t names = (std::uint64_t{1} << (depth + 1)) - 2;
    EXPECT_EQ(media_tag_count(report.entries), names + 2);  // and the muxer's name, the track's language
    EXPECT_LE(report.entries.size(), 10002u);
  }
}

// Issue: 40,000 Tags of one renamed name took 56 s to read.
TEST(MkvBounds, ManyTagElementsOfARenamedNameCostTheirBytes) {
  TempDir dir;
  std::string tags;
  for (int i = 0; i < 40000; ++i)
    tags += el(0x7373, el(0x63C0, uint_el(0x68CA, 30)) + simple("PART_NUMBER", std::to_string(i)) +
                           simple(fmt::format("KEY{}", i % 5000), "x"));
  const fs::path f = dir / "parts.mka";
  write_file(f, mka(tags));
  const MetadataReport report = read_alone(f);
  std::string track;
  for (const auto& e : report.entries)
    if (e.name == "track") track = e.value;
  EXPECT_EQ(track, "39999");
  EXPECT_EQ(media_tag_count(report.entries), 5000u + 3);  // the keys, track, encoder, language
}

// Issue: an MKV with chapters and 40,000 tags went to FFmpeg: 18.8 s to inspect.
TEST(MkvBounds, AFileOnlyFfmpegReadsIsCountedBeforeItStarts) {
  TempDir dir;
  const std::string chapters =
      el(0x1043A770, el(0x45B9, el(0xB6, uint_el(0x73C4, 1) + uint_el(0x91, 0) + el(0x80, el(0x85, "Chapter 1")))));
  const std::string attachments =
      el(0x1941A469, el(0x61A7, el(0x466E, "a.txt") + el(0x4660, "text/plain") + uint_el(0x46AE, 1) +
                                    el(0x465C, std::string(100000, 'a'))));
  std::string many;
  for (int i = 0; i < 40000; ++i) many += simple(fmt::format("KEY{}", i), "v");
  const std::string nested_many = nested(20);  // 2 097 150 names from 20 elements
  struct Case {
    const char* what;
    std::string extra, tags;
    std::uint64_t names;
  };
  const std::vector<Case> cases = {
      {"chapters", chapters, el(0x7373, el(0x63C0, "") + many), 40000},
      {"attachments", attachments, el(0x7373, el(0x63C0, "") + many), 40000},
      {"chapters and nested tags", chapters, nested_many, (std::uint64_t{1} << 21) - 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path f = dir / "clip.mka";
    write_file(f, mka(c.tags, c.extra));
    EXPECT_EQ(count_media_tags(f), c.names);
    NoFfmpeg no;
    const auto start = cpu_now();
    auto report = read_metadata(no.tools, f);
    EXPECT_LT(cpu_now() - start, std::chrono::seconds(1));
    ASSERT_FALSE(report);
    EXPECT_NE(report.error().text.find(
                  fmt::format("this file holds {} tags in a form only FFmpeg reads, more than the 10000", c.names)),
              std::string::npos)
        << report.error().text;
    EXPECT_TRUE(no.runner.runs().empty()) << "FFmpeg was not started";
  }
  // Under the bound such a file is FFmpeg's to read, as before.
  const fs::path few = dir / "few.mka";
  write_file(few, mka(el(0x7373, el(0x63C0, "") + simple("A", "b")), chapters));
  EXPECT_EQ(count_media_tags(few), 1u);
  NoFfmpeg no;
  (void)read_metadata(no.tools, few);
  EXPECT_FALSE(no.runner.runs().empty());
}
