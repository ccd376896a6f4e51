// An Ogg file stripped of its tags plays exactly as it did: its pages'
// granules, and so the trimming of its end, stay; judged by ffprobe's packets
// with their side data, the decoded length, the chapters and exiftool.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>

#include "media_helpers.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"

using namespace metadata_test;

namespace {

std::uint32_t ogg_crc(std::string_view page) {
  std::uint32_t crc = 0;
  for (unsigned char c : page) {
    crc ^= std::uint32_t{c} << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

std::size_t last_page(const std::string& file) { return file.rfind("OggS"); }

std::int64_t last_granule(const std::string& file) {
  std::int64_t g = 0;
  std::memcpy(&g, file.data() + last_page(file) + 6, 8);
  return g;
}

// The file with its last page's granule `cut` samples lower: an encoder's
// trimming of the padding at the end, which a player honours.
void trim_end(const fs::path& file, std::int64_t cut) {
  std::string d = read_file(file);
  const std::size_t at = last_page(d);
  const std::int64_t g = last_granule(d) - cut;
  std::memcpy(d.data() + at + 6, &g, 8);
  std::memset(d.data() + at + 22, 0, 4);
  const std::size_t segments = static_cast<unsigned char>(d[at + 26]);
  std::size_t body = 0;
  for (std::size_t i = 0; i < segments; ++i) body += static_cast<unsigned char>(d[at + 27 + i]);
  const std::uint32_t crc = ogg_crc(std::string_view(d).substr(at, 27 + segments + body));
  std::memcpy(d.data() + at + 22, &crc, 4);
  write_file(file, d);
}

std::string probe(const fs::path& f, const std::vector<std::string>& what) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), what.begin(), what.end());
  argv.insert(argv.end(), {"-of", "compact", f.string()});
  return pellucora_testing::run_program(argv).out;
}

std::size_t decoded_bytes(const fs::path& f) {
  return pellucora_testing::run_program({"ffmpeg", "-v", "error", "-i", f.string(), "-f", "s16le", "-"}).out.size();
}

}  // namespace

// Issue: a strip of an Ogg file went through FFmpeg's remux, which counts the
// granules anew from the packets: the copy lost its end trimming and played
// longer (or, past one packet's worth, its last granule became nonsense).
TEST(MediaOggStripTools, StripKeepsTheGranulesAndTheChapters) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  TempDir dir;
  ASSERT_EQ(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=32x32", "-frames:v", "1",
                 (dir.path() / "cover.png").string()}),
            0);
  // A cover as taggers store it in Ogg: a FLAC picture block in base64.
  const std::string png = read_file(dir.path() / "cover.png");
  auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
  };
  const std::string block = be32(3) + be32(9) + "image/png" + be32(5) + "Front" + be32(32) + be32(32) + be32(24) +
                            be32(0) + be32(static_cast<std::uint32_t>(png.size())) + png;
  write_file(dir.path() / "block.bin", block);
  const std::string b64 =
      pellucora_testing::run_program({"base64", "-w0", "-"}, {.input = dir.path() / "block.bin"}).out;
  write_file(dir.path() / "meta.txt",
             ";FFMETADATA1\ntitle=Song\nartist=Ann\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=400\ntitle=Intro\n"
             "[CHAPTER]\nTIMEBASE=1/1000\nSTART=400\nEND=1000\ntitle=Verse\n");
  struct Case {
    const char* name;
    const char* codec;
    bool cover;
    std::int64_t cut;  ///< samples trimmed at the end, past what the encoder trimmed
  } cases[] = {
      {"song.opus", "libopus", false, 1500},
      {"song.ogg", "libvorbis", false, 1500},
      {"cover.opus", "libopus", true, 700},
      {"short.ogg", "libvorbis", false, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir.path() / c.name;
    std::vector<std::string> argv = {"ffmpeg",
                                     "-v",
                                     "error",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "sine=duration=1.01",
                                     "-i",
                                     (dir.path() / "meta.txt").string(),
                                     "-map_metadata",
                                     "1",
                                     "-map_chapters",
                                     "1",
                                     "-c:a",
                                     c.codec};
    if (c.cover) argv.insert(argv.end(), {"-metadata:s:a", "METADATA_BLOCK_PICTURE=" + b64});
    argv.push_back(in.string());
    ASSERT_EQ(run(argv), 0);
    trim_end(in, c.cut);
    const std::string before_tags = probe(in, {"-show_entries", "stream_tags:format_tags"});
    ASSERT_NE(before_tags.find("Song"), std::string::npos) << before_tags;

    const fs::path out = edit(
        in,
        [](MetadataReport& r) {
          keep_orientation_only(r.entries);
          r.drop_unlisted = true;
        },
        std::string("stripped") + in.extension().string());
    ASSERT_TRUE(fs::exists(out));
    const std::string a = read_file(in), b = read_file(out);
    EXPECT_EQ(last_granule(a), last_granule(b));
    const std::vector<std::string> sound = {
        "-select_streams", "a",
        "-show_data_hash", "md5",
        "-show_entries",   "packet=pts,dts,duration,size,data_hash:packet_side_data"};
    EXPECT_EQ(probe(in, sound), probe(out, sound));
    const std::vector<std::string> timing = {"-select_streams", "a", "-show_entries", "stream=start_time,duration_ts"};
    EXPECT_EQ(probe(in, timing), probe(out, timing));
    EXPECT_EQ(decoded_bytes(in), decoded_bytes(out));
    // The chapters keep their times, not their titles.
    EXPECT_EQ(probe(out, {"-show_entries", "chapter=start_time,end_time"}),
              probe(in, {"-show_entries", "chapter=start_time,end_time"}));
    EXPECT_EQ(probe(out, {"-show_entries", "chapter_tags"}).find("Intro"), std::string::npos);
    // No tag, no picture left.
    EXPECT_EQ(probe(out, {"-show_entries", "stream_tags:format_tags"}).find("tag:"), std::string::npos)
        << probe(out, {"-show_entries", "stream_tags:format_tags"});
    EXPECT_EQ(probe(out, {"-show_entries", "stream=codec_type"}), "stream|codec_type=audio\n");
    // exiftool: every field it reads of the copy is the input's, and no tag or picture.
    // (exiftool works out a Vorbis file's length from its size and bit rate.)
    const auto before = exif_tags(in, "-b"), after = exif_tags(out, "-b", [](const std::string&key) {
                                               return key.ends_with(":FileSize") || key == "Composite:Duration";
                                             });
    for (const auto& [key, value] : after) {
      EXPECT_TRUE(before.contains(key) && before.at(key) == value) << key << " = " << value.substr(0, 80);
      EXPECT_FALSE(key.ends_with(":Title") || key.ends_with(":Artist") || key.find("Picture") != std::string::npos)
          << key;
    }
  }
}
