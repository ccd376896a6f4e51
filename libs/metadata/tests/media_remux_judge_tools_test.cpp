// FFmpeg's remux is judged like every other copy: its tags, read back, must
// be the ones asked for, or no copy is made and the error names what it would
// lose. Where nothing is asked to change, the copy is the input's bytes; a
// date removed leaves no text behind. Judged by exiftool (every tag before
// and after) and ffprobe (tags, packets, start time, decoded sound).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "media_helpers.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"

using namespace metadata_test;
using namespace std::string_literals;

namespace {

std::string program_out(const std::vector<std::string>& argv) { return pellucora_testing::run_program(argv).out; }

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>(v & 0xff)};
}

std::string syncsafe(std::size_t n) {
  return {static_cast<char>((n >> 21) & 0x7f), static_cast<char>((n >> 14) & 0x7f), static_cast<char>((n >> 7) & 0x7f),
          static_cast<char>(n & 0x7f)};
}

std::string frame(const std::string& id, const std::string& body) { return id + be32(body.size()) + "\0\0"s + body; }

// What plays: the audio stream's start time, and the decoded sound's hash.
std::string sound(const fs::path& f) {
  return program_out({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=start_time", "-of",
                      "csv=p=0", f.string()}) +
         program_out({"ffmpeg", "-v", "error", "-i", f.string(), "-map", "0:a:0", "-f", "md5", "-"});
}

std::string ffprobe_tags(const fs::path& f) {
  return program_out({"ffprobe", "-v", "error", "-show_entries", "format_tags:stream_tags:chapter_tags", "-of",
                      "compact", f.string()});
}

fs::path made(const fs::path& f, std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-v", "error"});
  args.push_back(f.string());
  EXPECT_EQ(run(args), 0) << f;
  return f;
}

// An MP3 whose ID3v2.3 tag holds a cover and a private frame whose owner is
// not ASCII (FFmpeg writes it back as Latin-1 bytes read as UTF-8).
fs::path mp3_with_cover(const fs::path& dir) {
  const fs::path f = made(dir / "song.mp3", {"-f", "lavfi", "-i", "sine=duration=0.5", "-c:a", "libmp3lame",
                                             "-write_id3v2", "0", "-fflags", "+bitexact"});
  const fs::path cover = made(dir / "cover.png", {"-f", "lavfi", "-i", "color=red:s=16x16", "-frames:v", "1"});
  const std::string png = read_file(cover);
  fs::remove(cover);
  const std::string frames = frame("TIT2", "\0Old"s) + frame("TPE1", "\0Ann"s) +
                             frame("PRIV", "\xc3\x9cn\xc3\xafcode owner\0\x01\x02"s) +
                             frame("APIC", "\0image/png\0\x03cover\0"s + png);
  const std::string body = frames + std::string(64, '\0');
  write_file(f, "ID3\x03\x00\x00"s + syncsafe(body.size()) + body + read_file(f));
  return f;
}

// An M4A whose tags are QuickTime keys (one of which FFmpeg's MP4 muxer
// knows no atom for) and whose top level holds a box the in-place writer
// does not know, so that only the remux could change it.
fs::path m4a_with_keys(const fs::path& dir) {
  const fs::path f =
      made(dir / "song.m4a", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", "-metadata", "title=Old",
                              "-metadata", "iTunSMPB= 00000000 00000840 000001C0", "-movflags", "use_metadata_tags"});
  write_file(f, read_file(f) + be32(16) + "Xtra" + std::string(8, '\0'));
  return f;
}

}  // namespace

// Issue: the remux's copy was checked for its stream count only: a copy that
// lost every tag FFmpeg does not write back was reported as made, exit 0.
// Each of these edits only the remux can make, and its copy would lose or
// garble tags not asked for: the edit is refused with what would be lost,
// and nothing is left beside the input.
TEST(MediaRemuxJudgeTools, ARemuxThatWouldLoseTagsIsRefusedAndLeavesNothing) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> make;
    std::function<void(MetadataReport&)> change;
    std::vector<const char*> said;  ///< parts of the refusal
  };
  const std::vector<Case> cases = {
      {"an MP3's cover given a title",
       mp3_with_cover,
       [](MetadataReport& r) { set(r, "track2-video", "title", "Front"); },
       // FFmpeg reads the owner as Latin-1 and writes that back as UTF-8: the name is not the file's.
       {"would lose 1 tag (id3v2_priv.", "and add 1 tag (id3v2_priv."}},
      {"an M4A of QuickTime keys retitled",
       m4a_with_keys,
       [](MetadataReport& r) { set(r, "file", "title", "New"); },
       {"would lose", "iTunSMPB"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path in = c.make(dir.path());
    const std::string bytes = read_file(in);
    auto report = read_metadata(ffmpeg_tools(), in);
    ASSERT_TRUE(report) << report.error().text;
    c.change(*report);
    const fs::path out = dir.path() / ("edited" + in.extension().string());
    auto written = write_metadata(*report, ffmpeg_tools(), in, out);
    ASSERT_FALSE(written) << "the copy was made: " << ffprobe_tags(out);
    for (const char* part : c.said)
      EXPECT_NE(written.error().text.find(part), std::string::npos) << written.error().text;
    EXPECT_NE(written.error().text.find("no copy is made"), std::string::npos) << written.error().text;
    // Nothing left: no copy, no metadata file, no attachment; the input as it was.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{in.filename().string()});
    EXPECT_EQ(read_file(in), bytes);
  }
}

// Issue: removing an AVI's capture date renamed its IDIT chunk JUNK and kept
// the date's text in it, where exiftool still found it. The chunk becomes
// JUNK of its size holding zeros only; nothing else moves.
TEST(MediaRemuxJudgeTools, AnAvisCaptureDateRemovedLeavesNoText) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  for (const char* name : {"RIFF.avi", "Pentax.avi"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const fs::path in = dir.path() / name;
    fs::copy_file(fs::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/media" / name, in);
    const auto before = exif_tags(in, "-b");
    ASSERT_TRUE(before.contains("RIFF:DateTimeOriginal"));
    const fs::path out = edit(in, [](MetadataReport& r) { remove(r, "file", "creation_time"); });
    ASSERT_FALSE(out.empty());
    const auto after = exif_tags(out, "-b");
    // The chunk of zeros exiftool shows in its place is checked byte for byte below.
    expect_only_changed(before, after, {"RIFF:DateTimeOriginal"}, {"RIFF:Unknown_JUNK"});
    EXPECT_FALSE(after.contains("RIFF:DateTimeOriginal"));
    const std::string was = read_file(in), now = read_file(out);
    ASSERT_EQ(was.size(), now.size());
    const std::size_t idit = was.find("IDIT");
    ASSERT_NE(idit, std::string::npos);
    std::uint32_t size = 0;
    for (int i = 3; i >= 0; --i) size = size * 256 + static_cast<unsigned char>(was[idit + 4 + i]);
    EXPECT_EQ(now.substr(idit, 8), "JUNK" + was.substr(idit + 4, 4));
    EXPECT_EQ(now.substr(idit + 8, size), std::string(size, '\0'));
    EXPECT_EQ(now.substr(0, idit), was.substr(0, idit));
    EXPECT_EQ(now.substr(idit + 8 + size), was.substr(idit + 8 + size));
    EXPECT_EQ(packets(in), packets(out));
  }
}

// Issue: a copy without the camera of a file that held none of its tags still
// went through the remux: tagless FLACs lost their seek table and padding and
// were named by FFmpeg, two comment blocks were merged, an MP3 lost the bytes
// before its first frame, a fragmented MP4 was made whole. Where nothing is
// removed, the copy is the input's bytes.
TEST(MediaRemuxJudgeTools, NothingToRemoveGivesTheInputsBytes) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"a FLAC without comments, with its seek table and padding",
       [](const fs::path& d) {
         const fs::path f = made(d / "a.flac", {"-f", "lavfi", "-i", "sine=duration=3", "-fflags", "+bitexact"});
         // As the reference encoder writes it: the stream's facts, a seek
         // table of one point, padding; no comment block at all.
         const std::string bytes = read_file(f);
         std::size_t at = 4;
         for (bool last = false; !last;) {
           last = (bytes[at] & 0x80) != 0;
           at += 4 + ((static_cast<unsigned char>(bytes[at + 1]) << 16) |
                      (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]));
         }
         const std::string seek_point = std::string(16, '\0') + "\x10\x00"s;
         write_file(f, bytes.substr(0, 4) + '\0' + bytes.substr(5, 37) + "\x03\x00\x00\x12"s + seek_point +
                           "\x81\x00\x01\x00"s + std::string(256, '\0') + bytes.substr(at));
         return f;
       }},
      {"a FLAC with two comment blocks",
       [](const fs::path& d) {
         const fs::path f = made(d / "b.flac", {"-f", "lavfi", "-i", "sine=duration=1", "-metadata", "artist=Artist 1",
                                                "-fflags", "+bitexact"});
         // A second comment block, as taggers sometimes leave one, put first.
         std::string bytes = read_file(f);
         const std::string vendor = "pellucora";
         std::string body;
         for (std::uint32_t v : {std::uint32_t(vendor.size())})
           body += std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
         body += vendor;
         body += std::string("\x01\0\0\0", 4);
         const std::string comment = "ARTIST=Artist 2";
         body += std::string{char(comment.size()), 0, 0, 0} + comment;
         const std::string block = std::string{'\x04', 0, 0, char(body.size())} + body;
         bytes.insert(4 + 4 + 34, block);
         write_file(f, bytes);
         return f;
       }},
      {"an MP3 with bytes before its first frame",
       [](const fs::path& d) {
         const fs::path f = made(d / "c.mp3", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "libmp3lame",
                                               "-metadata", "title=Old", "-fflags", "+bitexact"});
         std::string bytes = read_file(f);
         const std::size_t sound =
             10 + ((bytes[6] & 0x7f) << 21 | (bytes[7] & 0x7f) << 14 | (bytes[8] & 0x7f) << 7 | (bytes[9] & 0x7f));
         bytes.insert(sound, std::string(37, '\0'));
         write_file(f, bytes);
         return f;
       }},
      {"a fragmented MP4",
       [](const fs::path& d) {
         return made(d / "d.mp4", {"-f", "lavfi", "-i", "sine=duration=2", "-c:a", "aac", "-metadata", "title=Old",
                                   "-movflags", "frag_keyframe+empty_moov", "-frag_duration", "500000"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path in = c.make(dir.path());
    const fs::path out = edit(in, [](MetadataReport& r) {
      remove_camera_fields(r.entries);
      r.without_camera = true;
    });
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(read_file(in) == read_file(out)) << "the copy is not the input's bytes: " << ffprobe_tags(out);
  }
}

// Issue: a fragmented MP4 without its creation time was made whole by the
// remux (its fragments and index gone, its brand changed). The times are
// zeroed where they stand; every fragment stays, byte for byte.
TEST(MediaRemuxJudgeTools, AFragmentedMp4LosesItsDatesInPlace) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  TempDir dir;
  const fs::path in =
      made(dir.path() / "clip.mp4", {"-f", "lavfi", "-i", "sine=duration=2", "-c:a", "aac", "-metadata", "title=Old",
                                     "-metadata", "creation_time=2021-05-06T07:08:09Z", "-movflags",
                                     "frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "500000"});
  const auto before = exif_tags(in, "-b");
  const fs::path out = edit(in, [](MetadataReport& r) { remove(r, "file", "creation_time"); });
  ASSERT_FALSE(out.empty());
  const std::string was = read_file(in), now = read_file(out);
  ASSERT_EQ(was.size(), now.size());
  EXPECT_EQ(now.substr(now.find("moof") - 4), was.substr(was.find("moof") - 4));
  auto after = exif_tags(out, "-b");
  for (const auto& [k, v] : after)
    if (k.ends_with("CreateDate") || k.ends_with("ModifyDate")) {
      if (k.starts_with("File:")) continue;
      EXPECT_EQ(v, "\"0000:00:00 00:00:00\"") << k;
    }
  std::vector<std::string> dates;
  for (const auto& [k, v] : before)
    if ((k.ends_with("CreateDate") || k.ends_with("ModifyDate")) && !k.starts_with("File:")) dates.push_back(k);
  EXPECT_FALSE(dates.empty());
  expect_only_changed(before, after, dates, {"File:FileModifyDate", "File:FileAccessDate", "File:FileInodeChangeDate"});
  EXPECT_EQ(packets(in), packets(out));
  EXPECT_EQ(sound(in), sound(out));
  const std::string tags = ffprobe_tags(out);
  EXPECT_EQ(tags.find("creation_time"), std::string::npos) << tags;
  EXPECT_NE(tags.find("title=Old"), std::string::npos) << tags;
}
