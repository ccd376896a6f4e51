// What must never go to FFmpeg's remux, found wherever the file holds it (an
// unsynchronised ID3v2.2 or 2.3 tag, stacked or in a chunk), and the
// tags at an MP3's end taken whole however many are stacked there.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "media/write.hpp"
#include "pellucora/testing/support.hpp"

using namespace pellucora_metadata;
using namespace pellucora_metadata::inplace;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;
namespace fs = std::filesystem;

namespace {

std::string syncsafe(std::size_t n) {
  return {static_cast<char>((n >> 21) & 0x7f), static_cast<char>((n >> 14) & 0x7f), static_cast<char>((n >> 7) & 0x7f),
          static_cast<char>(n & 0x7f)};
}

// An ID3v2 tag of `version` with one title frame in that version's form.
std::string id3(int version, bool unsynchronised) {
  const std::string text = std::string(1, '\0') + "Title";
  std::string frame;
  if (version == 2) {
    frame = "TT2" + std::string{'\0', '\0', static_cast<char>(text.size())} + text;
  } else {
    const std::string size =
        version == 4 ? syncsafe(text.size()) : std::string{'\0', '\0', '\0', static_cast<char>(text.size())};
    frame = "TIT2" + size + std::string(2, '\0') + text;
  }
  return "ID3" + std::string{static_cast<char>(version), '\0', static_cast<char>(unsynchronised ? 0x80 : 0)} +
         syncsafe(frame.size()) + frame;
}

std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
          static_cast<char>(v >> 24)};
}
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>(v & 0xff)};
}

// A sound frame's worth of bytes FFmpeg would take for MPEG audio.
const std::string kFrame = std::string("\xff\xfb\x90\x00", 4) + std::string(413, '\0');

std::string wav_with(const std::string& id3_chunk) {
  const std::string fmt_chunk =
      "fmt " + le32(16) + std::string("\x01\x00\x01\x00\x40\x1f\x00\x00\x80\x3e\x00\x00\x02\x00\x10\x00", 16);
  const std::string data = "data" + le32(4) + std::string(4, '\0');
  std::string chunk = "id3 " + le32(id3_chunk.size()) + id3_chunk + (id3_chunk.size() % 2 ? std::string(1, '\0') : "");
  const std::string body = "WAVE" + fmt_chunk + data + chunk;
  return "RIFF" + le32(body.size()) + body;
}

std::string aiff_with(const std::string& id3_chunk) {
  const std::string comm = "COMM" + be32(18) + std::string(18, '\0');
  const std::string ssnd = "SSND" + be32(12) + std::string(12, '\0');
  std::string chunk = "ID3 " + be32(id3_chunk.size()) + id3_chunk + (id3_chunk.size() % 2 ? std::string(1, '\0') : "");
  const std::string body = "AIFF" + comm + chunk + ssnd;
  return "FORM" + be32(body.size()) + body;
}

}  // namespace

// Issue: the guard read the first ten bytes only, so an unsynchronised tag
// of another version, behind a plain tag, or in an AIFF's or WAV's chunk
// went to the remux, whose copy kept the frames before the cover only.
TEST(MediaRemuxGuard, AnUnsynchronisedTagIsFoundWhereverTheFileHoldsIt) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* found;  ///< part of the reason; none when FFmpeg may copy the tags
  };
  const std::vector<Case> cases = {
      {"v2.3 in front", id3(3, true) + kFrame, "ID3v2.3 tag is unsynchronised"},
      {"v2.2 in front", id3(2, true) + kFrame, "ID3v2.2 tag is unsynchronised"},
      // Version 2.4 gives each frame's size as stored: FFmpeg reads it whole.
      {"v2.4 in front", id3(4, true) + kFrame, nullptr},
      {"v2.3 behind an unsynchronised v2.4", id3(4, true) + id3(3, true) + kFrame, "behind another tag"},
      {"v2.3 behind a plain v2.4", id3(4, false) + id3(3, true) + kFrame, "ID3v2.3 tag behind another tag"},
      {"v2.2 behind two plain tags", id3(3, false) + id3(4, false) + id3(2, true) + kFrame, "behind another tag"},
      {"in an AIFF's ID3 chunk", aiff_with(id3(3, true)), "in the AIFF's ID3 chunk"},
      {"in a WAV's id3 chunk", wav_with(id3(2, true)), "in the WAV's ID3 chunk"},
      {"plain tags, stacked", id3(4, false) + id3(3, false) + kFrame, nullptr},
      {"a plain tag in an AIFF", aiff_with(id3(3, false)), nullptr},
      {"a plain tag in a WAV", wav_with(id3(2, false)), nullptr},
      // A chunk that claims more than the file: nothing after it is a chunk.
      {"behind a chunk claiming 4 GiB",
       aiff_with(id3(3, false)).substr(0, 38) + "APPL" + be32(0xfffffff0u) + "ID3 " + be32(30) + id3(3, true), nullptr},
      {"nothing but a frame", kFrame, nullptr},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path f = dir.path() / "song";
    write_file(f, c.bytes);
    const auto refused = remux_refused(f);
    if (!c.found) {
      EXPECT_FALSE(refused) << *refused;
      continue;
    }
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find(c.found), std::string::npos) << *refused;
  }
}

namespace {

std::string ape_tag(const std::string& title) {
  const std::string body = le32(title.size()) + le32(0) + "Title" + '\0' + title;
  auto frame = [&](std::uint32_t flags) {
    return "APETAGEX" + le32(2000) + le32(body.size() + 32) + le32(1) + le32(flags) + std::string(8, '\0');
  };
  return frame(0xA0000000u) + body + frame(0x80000000u);
}

std::string lyrics3(const std::string& lyrics, int size_error = 0) {
  std::string body = "LYRICSBEGIN";
  body +=
      "IND00002"
      "10";
  body += "LYR" + fmt::format("{:05}", lyrics.size()) + lyrics;
  body += "ETT00005Title";
  return body + fmt::format("{:06}", static_cast<int>(body.size()) + size_error) + "LYRICS200";
}

std::string stripped(const std::string& file) {
  std::vector<bool> found;
  auto splices = trailing_tag_splices(file, kFrame.size(), {}, found, true);
  EXPECT_TRUE(splices);
  if (!splices) return file;
  std::string out;
  for (auto piece : spliced(file, *splices)) out += piece;
  return out;
}

}  // namespace

// Issue: a strip of an MP3 with more than 16 tags stacked at its end stopped
// after 16 and kept the rest (exiftool still read the APE tags' title), exit 0;
// a Lyrics3 tag of a wrong size whose lyrics hold its start mark was cut there.
TEST(MediaRemuxGuard, EveryTagStackedAtTheEndGoesWhole) {
  for (const int stacked : {1, 16, 17, 21, 200}) {
    SCOPED_TRACE(fmt::format("{} tags", stacked));
    std::string file = kFrame;
    for (int i = 0; i < stacked; ++i)
      file += i % 3 == 2 ? lyrics3(fmt::format("verse {}", i)) : ape_tag(fmt::format("T{}", i));
    EXPECT_EQ(stripped(file), kFrame);
  }
  struct Case {
    const char* what;
    std::string tag;
  };
  const std::vector<Case> cases = {
      {"right size, mark in the lyrics", lyrics3("la la LYRICSBEGIN la")},
      {"size 3 short, mark in the lyrics", lyrics3("la la LYRICSBEGIN la", -3)},
      {"size 40 long, mark in the lyrics", lyrics3("la la LYRICSBEGIN la", 40)},
      {"size 3 short, two marks in the lyrics", lyrics3("LYRICSBEGIN la LYRICSBEGININD00002", -3)},
      {"size 3 short, no mark in the lyrics", lyrics3("la la la", -3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(stripped(kFrame + c.tag), kFrame);
    EXPECT_EQ(stripped(kFrame + c.tag + ape_tag("After")), kFrame);
  }
}
