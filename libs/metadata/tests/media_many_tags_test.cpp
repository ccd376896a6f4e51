// Files with tens of thousands of tags are read, edited and judged by the
// program's own readers and writers, without FFmpeg (which takes time in the
// square of their number): a stand-in runner that starts nothing shows that
// no FFmpeg ran. A copy only FFmpeg could make of such a file is refused.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "pellucora/metadata/media_headers.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/tools/fake_runner.hpp"

using namespace pellucora_metadata;
using namespace std::string_literals;
using pellucora_testing::read_file;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;
namespace fs = std::filesystem;

namespace {

std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
          static_cast<char>(v >> 24)};
}
std::string be(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}
std::string syncsafe(std::uint32_t v) {
  return {static_cast<char>((v >> 21) & 0x7f), static_cast<char>((v >> 14) & 0x7f), static_cast<char>((v >> 7) & 0x7f),
          static_cast<char>(v & 0x7f)};
}

// A FLAC file of one second at 44.1 kHz (its stream information and comments;
// the frames are not read) with a title and `count` comments more.
std::string flac_with_comments(std::size_t count) {
  std::string info = be(4096, 2) + be(4096, 2) + be(0, 3) + be(0, 3);
  info += be((std::uint64_t{44100} << 44) | (std::uint64_t{15} << 36) | 44100, 8) + std::string(16, '\0');
  std::string comments = le32(6) + "tagger" + le32(static_cast<std::uint32_t>(count + 1));
  auto add = [&](const std::string& c) { comments += le32(static_cast<std::uint32_t>(c.size())) + c; };
  add("TITLE=Old");
  for (std::size_t i = 0; i < count; ++i) add(fmt::format("KEY{:06}=value {}", i, i));
  return "fLaC" + std::string(1, '\0') + be(34, 3) + info + std::string(1, '\x84') + be(comments.size(), 3) + comments;
}

// An MP3 of two silent frames behind an ID3v2.3 tag with a title and `count` TXXX frames.
std::string mp3_with_frames(std::size_t count) {
  auto frame = [](const std::string& id, const std::string& body) { return id + be(body.size(), 4) + "\0\0"s + body; };
  std::string frames = frame("TIT2", "\0Old"s);
  for (std::size_t i = 0; i < count; ++i) frames += frame("TXXX", "\0"s + fmt::format("key{}", i) + "\0value"s);
  frames += std::string(256, '\0');
  std::string audio;
  for (int i = 0; i < 2; ++i) audio += std::string("\xff\xfb\x90\x64", 4) + std::string(417 - 4, '\0');
  return "ID3\x03\x00\x00"s + syncsafe(static_cast<std::uint32_t>(frames.size())) + frames + audio;
}

struct Fixture {
  pellucora_tools::FakeToolRunner runner;
  pellucora_tools::ToolPaths tools;
  TempDir dir;
  Fixture() {
    tools.ffmpeg = "/usr/bin/ffmpeg";
    tools.runner = &runner;
  }
};

std::string value_of(const MetadataReport& r, const std::string& name) {
  for (const auto& e : r.entries)
    if (e.name == name) return e.value;
  return "(none)";
}

}  // namespace

// Issue: every edit read the file's tags, and the copy's, through FFmpeg: one
// title on a FLAC file with 40,000 comments took two minutes, and a comment
// block over 4 MiB was not read here at all.
TEST(MediaManyTags, EditsOfFilesWithManyTagsRunNoFFmpeg) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* title;
    std::uint64_t tags;
  } cases[] = {
      {"many.flac", flac_with_comments(300000), "TITLE", 300001},
      {"many.mp3", mp3_with_frames(40000), "title", 40001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const fs::path in = f.dir.path() / c.name;
    write_file(in, c.bytes);
    auto report = read_metadata(f.tools, in);
    ASSERT_TRUE(report) << report.error().text;
    EXPECT_EQ(media_tag_count(report->entries), c.tags);
    EXPECT_EQ(value_of(*report, c.title), "Old");
    for (auto& e : report->entries)
      if (e.name == c.title) e.value = "New";
    // A tag among the listed ones removed: the next one moves up into the list.
    report->entries.erase(report->entries.begin() + 1);
    const fs::path out = f.dir.path() / (std::string("edited") + fs::path(c.name).extension().string());
    auto written = write_metadata(*report, f.tools, in, out);
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_TRUE(f.runner.runs().empty());
    auto copy = read_media_tags(out);
    ASSERT_TRUE(copy);
    EXPECT_EQ(value_of(*copy, c.title), "New");
    EXPECT_EQ(media_tag_count(copy->entries), c.tags - 1);
  }
}

TEST(MediaManyTags, ACopyOnlyFFmpegCouldMakeOfSuchAFileIsRefused) {
  Fixture f;
  const fs::path in = f.dir.path() / "many.flac";
  write_file(in, flac_with_comments(20000));
  auto report = read_metadata(f.tools, in);
  ASSERT_TRUE(report) << report.error().text;
  // Strip: the FLAC writer leaves a copy without pictures and vendor to the remux.
  keep_orientation_only(report->entries);
  report->drop_unlisted = true;
  auto written = write_metadata(*report, f.tools, in, f.dir.path() / "stripped.flac");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().text.find("holds 20001 tags, more than the 10000"), std::string::npos)
      << written.error().text;
  EXPECT_TRUE(f.runner.runs().empty());
}

// Issue: a FLAC comment block over 4 MiB, an unsynchronised ID3v2 tag and
// one followed by a second tag were handed to FFmpeg, which took minutes on
// tens of thousands of tags. They are read here, as FFmpeg reads them.
TEST(MediaManyTags, InspectReadsLargeAndUnusualTagsItself) {
  TempDir dir;
  {
    const fs::path f = dir.path() / "big.flac";
    write_file(f, flac_with_comments(300000));
    auto h = read_media_headers(f);
    ASSERT_TRUE(h);
    EXPECT_EQ(media_tag_count(h->report.entries), 300001u);
    ASSERT_TRUE(h->duration);
    EXPECT_DOUBLE_EQ(*h->duration, 1.0);
  }
  auto frame3 = [](const std::string& id, const std::string& body) { return id + be(body.size(), 4) + "\0\0"s + body; };
  auto tag = [](char version, char flags, const std::string& frames) {
    return "ID3"s + version + '\0' + flags + syncsafe(static_cast<std::uint32_t>(frames.size())) + frames;
  };
  std::string audio;
  for (int i = 0; i < 2; ++i) audio += std::string("\xff\xfb\x90\x64", 4) + std::string(417 - 4, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::pair<std::string, std::string>> tags;  ///< as ffprobe lists them, in order
  } cases[] = {
      {"two tags one after the other: a later frame only where no earlier one named it",
       tag('\3', '\0', frame3("TIT2", "\0First"s) + frame3("TXXX", "\0a\0"s + "1")) +
           tag('\3', '\0',
               frame3("TIT2", "\0Second"s) + frame3("TPE1", "\0Art2"s) + frame3("TXXX", "\0a\0"s + "2") +
                   frame3("TXXX", "\0b\0"s + "3")) +
           audio,
       {{"title", "First"}, {"a", "1"}, {"artist", "Art2"}, {"b", "3"}}},
      {"an unsynchronised tag: each zero after an FF byte left out of the frame's stored bytes",
       tag('\4', '\x80',
           "TIT2"s + syncsafe(6) + "\0\x02"s + "\0T\xff\0\xe0x"s + "TPE1"s + syncsafe(6) + "\0\0"s + "\0Plain"s) +
           audio,
       {{"title", "T\xc3\xbf\xc3\xa0x"}, {"artist", "Plain"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path f = dir.path() / "song.mp3";
    write_file(f, c.bytes);
    auto h = read_media_headers(f);
    ASSERT_TRUE(h);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : h->report.entries)
      if (e.group == MetadataGroup::file()) got.emplace_back(e.name, e.value);
    EXPECT_EQ(got, c.tags);
  }
}
