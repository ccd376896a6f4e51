// The headers of MP4, MOV, MP3 and WAV files read by the program itself must
// list what FFmpeg's report lists for the same file (the same fields in the
// same order, the same length, size and sound), judged on files FFmpeg makes;
// any other form, and every damaged file, is left to FFmpeg.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include <nlohmann/json.hpp>

#include "pellucora/metadata/media_headers.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/tools/media.hpp"

using namespace pellucora_metadata;
using pellucora_testing::read_file;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;
namespace fs = std::filesystem;

namespace {

// Both sides of a comparison are put in this one form: the length, the picture size as width then
// height, whether there is sound, the stream count, and the tag names with their values.
struct Listing {
  std::optional<double> duration;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  bool has_audio = false;
  // Taken from the report's stream_count, so each side counts streams the way its own report does.
  std::uint64_t streams = 0;
  // Compared index by index against ffprobe's names, so both the order and the spelling matter.
  std::vector<std::string> names;
  std::vector<std::string> values;
};

Listing listing(std::optional<double> duration, std::optional<std::pair<std::uint32_t, std::uint32_t>> size,
                bool has_audio, const MetadataReport& report) {
  // Fields are filled in declaration order, and values starts empty so the loop below can fill it.
  Listing l{duration, size, has_audio, report.stream_count, metadata_field_names(report.entries), {}};
  // Values are pushed in entry order, so values[i] belongs to the same entry as names[i], as the
  // comparisons assume.
  for (const auto& e : report.entries) l.values.push_back(e.value);
  return l;
}

// A value as FFmpeg's report shows it: the end of each line trimmed, a
// carriage return shown as a blank.
std::string as_reported(std::string v) {
  // Each character is copied across. A carriage return becomes a blank, and at each newline the
  // blanks and tabs just before it are dropped. For example, "a  \nb\r" becomes "a\nb".
  std::string out;
  // Marks where the current line begins in out, so trimming never reaches back past the last
  // newline into the line before.
  std::size_t line = 0;
  for (char c : v) {
    if (c == '\n') {
      while (out.size() > line && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      out += '\n';
      line = out.size();
    } else {
      out += c == '\r' ? ' ' : c;
    }
  }
  while (out.size() > line && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

class MediaHeadersTools : public ::testing::Test {
 protected:
  // The shared folder is made only when ffmpeg can be found. A null dir_ is what SetUp checks, so
  // it skips every test in the suite.
  static void SetUpTestSuite() {
    if (pellucora_testing::find_program("ffmpeg").empty()) return;
    dir_ = new TempDir();
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also holds when setup made no folder.
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "SKIPPED: `ffmpeg` is needed (run scripts/setup.sh)";
    // The report functions find ffmpeg through tools_, which is set for each test.
    tools_.ffmpeg = pellucora_testing::find_program("ffmpeg");
  }

  // Runs ffmpeg with only errors shown and -y to overwrite, then the case's arguments, then the
  // output path, whose extension picks the container. A failed run is recorded as a failure under
  // the file's name, but the path is still returned so that the later checks also report.
  static fs::path make(const std::string& name, std::vector<std::string> args) {
    const fs::path out = dir_->path() / name;
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out.string());
    EXPECT_EQ(pellucora_testing::run_quiet(argv), 0) << name;
    return out;
  }

  // FFmpeg's side is built from one report text, read twice: parse_media_report gives the length,
  // size and sound, and media_metadata_from_report gives the entries. If either fails, an empty
  // Listing is returned, so the comparisons fail instead of the test stopping.
  Listing by_ffmpeg(const fs::path& file) {
    auto text = ffmpeg_report(tools_, file);
    EXPECT_TRUE(text);
    auto info = pellucora_tools::parse_media_report(*text);
    auto report = media_metadata_from_report(*text, file);
    EXPECT_TRUE(info && report) << file;
    if (!info || !report) return {};
    return listing(info->duration, info->size, info->has_audio, *report);
  }

  // The tags ffprobe lists for the format and each stream, named as the
  // listing names them, with their exact values.
  static std::vector<std::pair<std::string, std::string>> by_ffprobe(const fs::path& file) {
    auto run = pellucora_testing::run_program(
        {"ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json", file.string()});
    EXPECT_EQ(run.code, 0) << file;
    // ordered_json keeps the keys in the order ffprobe wrote them, which the order checks depend
    // on. With exceptions turned off, output that can't be parsed gives a non-object and so an
    // empty list.
    const auto doc = nlohmann::ordered_json::parse(run.out, nullptr, false);
    std::vector<std::pair<std::string, std::string>> out;
    if (!doc.is_object()) return out;
    if (doc.contains("format") && doc["format"].contains("tags"))
      for (const auto& [k, v] : doc["format"]["tags"].items()) out.emplace_back("file/" + k, v.get<std::string>());
    if (doc.contains("streams")) {
      // i counts every stream, tagged or not, so the number is the stream's position counted from
      // 1. A second stream holding audio with a language tag gives "track2-audio/language". A
      // stream without a codec_type is named "data".
      std::size_t i = 0;
      for (const auto& stream : doc["streams"]) {
        ++i;
        if (!stream.contains("tags")) continue;
        for (const auto& [k, v] : stream["tags"].items())
          out.emplace_back(fmt::format("track{}-{}/{}", i, stream.value("codec_type", "data"), k),
                           v.get<std::string>());
      }
    }
    return out;
  }

  // Shared by all the tests in the suite, and null when ffmpeg is missing.
  static TempDir* dir_;
  pellucora_tools::ToolPaths tools_;
};

TempDir* MediaHeadersTools::dir_ = nullptr;

// A 2.5-second 320x240 test picture at 30 frames per second from lavfi. kSound below is a
// 2.5-second 440 Hz tone.
const std::vector<std::string> kVideo = {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=2.5"};
const std::vector<std::string> kSound = {"-f", "lavfi", "-i", "sine=frequency=440:duration=2.5"};

// Joins two argument lists. The left one is taken by value, so the constant lists above can be
// combined freely without changing them.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every case is made by FFmpeg, read by the program's own readers and then by FFmpeg, and the two
// listings must agree on length, size, sound, stream count and every tag with its value. The cases
// cover MP4, MOV, 3GP, M4A, MP3 (ID3v2.4 and v2.3), WAV, FLAC, Ogg and Opus, with covers, long
// values and several languages.
TEST_F(MediaHeadersTools, ListsWhatFfmpegListsForCommonFiles) {
  const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "ultrafast"};
  // The shared tags include non-ASCII letters, an ampersand, and a comment with a line break and
  // trailing blanks, so the value handling on both sides is tested.
  const std::vector<std::string> tags = {"-metadata", "title=Holiday in Gdańsk", "-metadata", "artist=Ann & Bob",
                                         "-metadata", "comment=two\nlines  ",    "-metadata", "date=2024"};
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  // A single blue 80x60 frame, used as the attached cover picture in later cases.
  const fs::path cover = make("cover.jpg", {"-f", "lavfi", "-i", "color=c=blue:size=80x60", "-frames:v", "1"});
  // Maps the tone and the picture as two streams, encodes the sound as MP3, copies the picture as
  // it is and marks it as attached_pic.
  const std::vector<std::string> with_cover = {"-i", cover.string(), "-map", "0", "-map", "1", "-c:a", "libmp3lame",
                                               "-c:v", "copy", "-disposition:v", "attached_pic"};
  const std::vector<Case> cases = {
      {"clip.mp4", kVideo + kSound + h264 + std::vector<std::string>{"-c:a", "aac"} + tags},
      {"cover24.mp3",
       kSound + with_cover + tags +
           std::vector<std::string>{"-metadata:s:v", "title=Album cover", "-metadata:s:v", "comment=Cover (front)",
                                    "-metadata", "lyrics-eng=" + std::string(300, 'x')}},
      {"cover23.mp3", kSound + with_cover +
                          std::vector<std::string>{"-id3v2_version", "3", "-metadata:s:v", "comment=Cover (back)",
                                                   "-metadata", "comment=" + std::string(300, 'y')}},
      {"clip.mov", kVideo + kSound + h264 + std::vector<std::string>{"-c:a", "aac"} + tags},
      {"faststart.mov", kVideo + kSound + h264 + std::vector<std::string>{"-c:a", "aac", "-movflags", "+faststart"}},
      {"phone.mov", kVideo + kSound + h264 +
                        std::vector<std::string>{"-c:a", "aac", "-movflags", "use_metadata_tags", "-metadata",
                                                 "com.apple.quicktime.make=Apple", "-metadata",
                                                 "com.apple.quicktime.model=iPhone 15", "-metadata",
                                                 "com.apple.quicktime.location.ISO6709=+48.8577+002.2950+035.000/",
                                                 "-metadata", "creation_time=2024-05-06T07:08:09Z"}},
      // A 3GPP position box: FFmpeg's reading of its 16.16 numbers and place.
      {"located.mp4", kVideo + h264 + std::vector<std::string>{"-metadata", "location=+48.8577+002.2950/"}},
      {"located.3gp",
       kVideo + kSound + h264 +
           std::vector<std::string>{"-c:a", "aac", "-metadata", "location=-33.8688+151.2093+035.5/Sydney", "-metadata",
                                    "title=Harbour"}},
      {"dated.mp4", kVideo + h264 + std::vector<std::string>{"-metadata", "creation_time=2024-05-06T07:08:09Z"}},
      {"silent.mp4", kVideo + std::vector<std::string>{"-c:v", "mpeg4", "-metadata", "title=Clip 7"}},
      {"voice.m4a", kSound + std::vector<std::string>{"-c:a", "aac", "-metadata", "album=Talks", "-metadata",
                                                      "genre=Spoken", "-metadata", "title=Talk"}},
      // ID3v2.3 keeps the year in TYER, which FFmpeg lists as the date.
      {"dated.mp3", kSound + std::vector<std::string>{"-id3v2_version", "3", "-metadata", "date=2024"}},
      {"song.mp3", kSound + std::vector<std::string>{"-c:a", "libmp3lame", "-b:a", "192k"} + tags +
                       std::vector<std::string>{"-metadata", "album=Álbum", "-metadata", "track=3/12", "-metadata",
                                                "mood=calm", "-metadata", "genre=Rock"}},
      {"low.mp3", std::vector<std::string>{"-f", "lavfi", "-i", "sine=frequency=300:duration=3:sample_rate=22050",
                                           "-c:a", "libmp3lame", "-b:a", "32k", "-ac", "1"}},
      {"v23.mp3", kSound + std::vector<std::string>{"-id3v2_version", "3", "-metadata", "title=Old tag", "-metadata",
                                                    "artist=Zoë"}},
      {"plain.mp3", kSound + std::vector<std::string>{"-write_id3v2", "0"}},
      {"tone.wav", kSound + tags},
      {"stereo24.wav",
       std::vector<std::string>{"-f", "lavfi", "-i", "sine=frequency=500:duration=1.7:sample_rate=48000", "-ac", "2",
                                "-c:a", "pcm_s24le", "-metadata", "genre=Test"}},
      {"float.wav", kSound + std::vector<std::string>{"-c:a", "pcm_f32le", "-bitexact"}},
      {"langs.mp4", kVideo + kSound +
                        std::vector<std::string>{"-map", "0", "-map", "1", "-map", "1", "-c:v", "mpeg4", "-c:a", "aac",
                                                 "-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=fra"}},
      {"hevc.mp4", kVideo + std::vector<std::string>{"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                                     "log-level=error", "-s", "200x150"}},
      {"odd.mp4", kVideo + h264 + std::vector<std::string>{"-s", "202x150"}},
      {"spoken.mp3", kSound + std::vector<std::string>{"-metadata", "language=fra", "-metadata", "title=Parole"}},
      {"spoken.wav", kSound + std::vector<std::string>{"-metadata", "language=deu"}},
      {"cbr.mp3", kSound + std::vector<std::string>{"-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0"} + tags},
      {"cbr22.mp3", std::vector<std::string>{"-f", "lavfi", "-i", "sine=duration=7.3:sample_rate=22050", "-ac", "1",
                                             "-c:a", "libmp3lame", "-b:a", "32k", "-write_xing", "0"}},
      {"song.flac", kSound + tags},
      {"cover.flac", kSound + std::vector<std::string>{"-i", cover.string(), "-map", "0", "-map", "1", "-c:v", "copy",
                                                       "-disposition:v", "attached_pic", "-metadata:s:v", "title=Front",
                                                       "-metadata:s:v", "comment=Cover (front)"}},
      {"hires.flac", std::vector<std::string>{"-f", "lavfi", "-i", "sine=duration=1.3:sample_rate=96000", "-ac", "2",
                                              "-sample_fmt", "s32", "-metadata", "album_artist=Band"}},
      {"song.ogg", kSound + std::vector<std::string>{"-c:a", "libvorbis"} + tags},
      {"song.opus", kSound + std::vector<std::string>{"-c:a", "libopus"} + tags},
      {"album.m4a", kSound + std::vector<std::string>{"-i", cover.string(), "-map", "0", "-map", "1", "-c:a", "aac",
                                                      "-c:v", "copy", "-disposition:v", "attached_pic", "-metadata",
                                                      "track=3/12", "-metadata", "album=Live"}},
      {"numbers.m4a", kSound + std::vector<std::string>{"-c:a", "aac", "-metadata", "track=3/12", "-metadata", "disc=2",
                                                        "-metadata", "compilation=1"}},
  };
  for (const auto& c : cases) {
    const fs::path file = make(c.name, c.args);
    auto headers = read_media_headers(file);
    // One file that the readers decline stops the whole test, with the file's name in the message.
    ASSERT_TRUE(headers) << c.name << ": left to FFmpeg";
    const Listing ours = listing(headers->duration, headers->size, headers->has_audio, headers->report);
    const Listing theirs = by_ffmpeg(file);
    // Compared exactly, optional included: either both sides have a length and they are equal, or
    // neither side has one.
    EXPECT_EQ(ours.duration, theirs.duration) << c.name;
    EXPECT_EQ(ours.size, theirs.size) << c.name;
    EXPECT_EQ(ours.has_audio, theirs.has_audio) << c.name;
    EXPECT_EQ(ours.streams, theirs.streams) << c.name;
    // Every tag ffprobe lists, the languages among them, in its order.
    const auto probed = by_ffprobe(file);
    // Asserted before the loop, so that the indexing below never goes past either list.
    ASSERT_EQ(ours.names.size(), probed.size()) << c.name;
    for (std::size_t i = 0; i < ours.names.size(); ++i) {
      EXPECT_EQ(ours.names[i], probed[i].first) << c.name;
      EXPECT_EQ(ours.values[i], probed[i].second) << c.name << " " << ours.names[i];
    }
    // Every tag listed from these files is editable, unlike the counting entry checked in
    // ManyTagsAreCountedPastTheListedOnes.
    for (const auto& e : headers->report.entries) EXPECT_TRUE(e.editable) << c.name;
  }
}

// The size is the decoder's, from the stream's parameter set, where the sample
// entry states another.
TEST_F(MediaHeadersTools, PictureSizeIsTheDecodersNotTheSampleEntrys) {
  const fs::path made = make("entry.mp4", kVideo + std::vector<std::string>{"-c:v", "libx264", "-preset", "ultrafast"});
  std::string bytes = read_file(made);
  // The first "avc1" after "stsd" is taken as the type field of the video sample entry.
  const std::size_t entry = bytes.find("avc1", bytes.find("stsd"));
  ASSERT_NE(entry, std::string::npos);
  // Counting from the type field, the standard visual sample entry has 4 type bytes, 6 reserved
  // bytes, a 2-byte reference index and 16 bytes of predefined and reserved fields. Width and
  // height follow as 16-bit big-endian numbers, so entry + 28 is the width, and the four bytes
  // replace both. The stream itself still says 320x240.
  bytes.replace(entry + 28, 4, std::string("\x01\x50\x01\x00", 4));  // 336 x 256
  const fs::path file = dir_->path() / "wrong entry.mp4";
  write_file(file, bytes);
  auto headers = read_media_headers(file);
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->size, (std::pair<std::uint32_t, std::uint32_t>{320, 240}));
  EXPECT_EQ(headers->size, by_ffmpeg(file).size);
}

// Two MP3s joined end to end: the first one's frame count is not the file's
// (its byte count says so), and FFmpeg's length from the bit rate holds.
TEST_F(MediaHeadersTools, JoinedMp3IsLeftToFfmpeg) {
  std::string joined;
  // Each part is named after the byte count joined so far, so the two names differ: the first is
  // part0.mp3 and the second is named after the first part's size.
  for (const char* tone : {"sine=frequency=440:duration=6", "sine=frequency=300:duration=6"})
    joined += read_file(make(fmt::format("part{}.mp3", joined.size()),
                             {"-f", "lavfi", "-i", tone, "-c:a", "libmp3lame", "-b:a", "128k"}));
  const fs::path file = dir_->path() / "joined.mp3";
  write_file(file, joined);
  // The file must be declined here, which leaves its length to FFmpeg.
  EXPECT_FALSE(read_media_headers(file));
  const auto theirs = by_ffmpeg(file);
  ASSERT_TRUE(theirs.duration);
  // Two 6-second parts give about twelve seconds, so FFmpeg's length must lie within 0.1 of 12.1.
  EXPECT_NEAR(*theirs.duration, 12.1, 0.1);
}

// The LAME header's encoder name, listed for the stream when its checksum
// holds, as FFmpeg lists it; a header whose checksum fails lists none.
TEST_F(MediaHeadersTools, LameHeaderNamesTheEncoder) {
  const fs::path made = make("lame.mp3", kSound + std::vector<std::string>{"-c:a", "libmp3lame", "-q:a", "2"});
  std::string bytes = read_file(made);
  const std::size_t xing = bytes.find("Xing");
  ASSERT_NE(xing, std::string::npos);
  // A LAME header as the encoder itself writes it, with its checksum.
  std::size_t frame = bytes.rfind(std::string("\xff", 1), xing);
  ASSERT_NE(frame, std::string::npos);
  // After "Xing" and its flags (8 bytes) come the frame count (4), the byte count (4), a 100-byte
  // table of contents and the quality (4). Then comes the encoder's 9-character version,
  // overwritten here with a fixed name.
  const std::size_t version = xing + 8 + 4 + 4 + 100 + 4;
  bytes.replace(version, 9, "LAME3.99r");
  // The tag's checksum field starts 25 bytes after the end of the version string.
  const std::size_t crc_at = version + 9 + 25;
  std::uint16_t crc = 0;
  // A reflected CRC-16 with polynomial 0xA001, run over every byte from the frame start up to the
  // checksum field.
  for (std::size_t i = frame; i < crc_at; ++i) {
    crc ^= static_cast<unsigned char>(bytes[i]);
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  std::string good = bytes;
  // The checksum is stored high byte first.
  good[crc_at] = static_cast<char>(crc >> 8);
  good[crc_at + 1] = static_cast<char>(crc & 0xff);
  std::string bad = good;
  // Flipping the lowest bit of the stored checksum's low byte makes it disagree with the bytes it
  // covers.
  bad[crc_at + 1] = static_cast<char>(bad[crc_at + 1] ^ 1);
  // In both files the listing must match ffprobe's. Only the file with the good checksum may list
  // track1-audio/encoder.
  for (const auto& [name, content, listed] : {std::tuple{"good crc.mp3", good, true}, {"bad crc.mp3", bad, false}}) {
    const fs::path file = dir_->path() / name;
    write_file(file, content);
    auto headers = read_media_headers(file);
    ASSERT_TRUE(headers) << name;
    const Listing ours = listing(headers->duration, headers->size, headers->has_audio, headers->report);
    const auto probed = by_ffprobe(file);
    ASSERT_EQ(ours.names.size(), probed.size()) << name;
    for (std::size_t i = 0; i < probed.size(); ++i) {
      EXPECT_EQ(ours.names[i], probed[i].first) << name;
      EXPECT_EQ(ours.values[i], probed[i].second) << name;
    }
    const bool has = std::find(ours.names.begin(), ours.names.end(), "track1-audio/encoder") != ours.names.end();
    EXPECT_EQ(has, listed) << name;
  }
}

// A file of many distinct tags is read in one pass; past the listed ones a
// last entry counts the rest, as a picture's blocks past the listed ones are.
TEST_F(MediaHeadersTools, ManyTagsAreCountedPastTheListedOnes) {
  // Writes a number in little-endian byte order, as RIFF sizes are stored.
  auto u32le = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  // Writes n as four base-26 letters, so each index below 26^4 gets its own chunk id. For example,
  // 0 gives "AAAA" and 27 gives "AABB".
  auto code = [](std::size_t n) {
    std::string c(4, 'A');
    for (int i = 3; i >= 0; --i, n /= 26) c[i] = static_cast<char>('A' + n % 26);
    return c;
  };
  constexpr std::size_t kTags = 25000;
  std::string list = "INFO";
  // Each INFO entry is an id, a size of 2, and a body of "v" plus a NUL. The size is even, so no
  // pad byte is needed, and each value reads "v".
  for (std::size_t i = 0; i < kTags; ++i) list += code(i) + u32le(2) + std::string("v", 1) + std::string(1, '\0');
  std::string wav = read_file(make("plain.wav", kSound + std::vector<std::string>{"-fflags", "+bitexact"}));
  // The LIST chunk goes after the chunks FFmpeg wrote, with the length of everything after its
  // size field.
  wav += "LIST" + u32le(static_cast<std::uint32_t>(list.size())) + list;
  // An ID3v2.3 tag of as many user text frames, each its own name.
  std::string frames;
  for (std::size_t i = 0; i < kTags; ++i) {
    // A TXXX body: encoding byte 0, the description "k" plus the index, a NUL, then the value "v".
    // The descriptions differ, so each frame is a separate tag.
    const std::string body = std::string(1, '\0') + "k" + std::to_string(i) + std::string(1, '\0') + "v";
    // The frame header is the id, a big-endian size with only its low two bytes set (the bodies
    // are short), then two flag bytes.
    frames += "TXXX" + std::string{0, 0, static_cast<char>(body.size() >> 8), static_cast<char>(body.size())} +
              std::string(2, '\0') + body;
  }
  // -id3v2_version 0 leaves out FFmpeg's own ID3v2 tag, so the tag built here is the only one.
  const std::string mp3 = read_file(make("untagged.mp3", kSound + std::vector<std::string>{"-id3v2_version", "0"}));
  const std::size_t n = frames.size();
  // The tag header is "ID3", version 3.0 and no flags, then the frames' length as four 7-bit
  // groups, highest first.
  const std::string tag = std::string("ID3\x03\0\0", 6) +
                          std::string{static_cast<char>((n >> 21) & 0x7f), static_cast<char>((n >> 14) & 0x7f),
                                      static_cast<char>((n >> 7) & 0x7f), static_cast<char>(n & 0x7f)} +
                          frames;
  for (const auto& [name, bytes] : {std::pair{"many.wav", wav}, {"many.mp3", tag + mp3}}) {
    const fs::path file = dir_->path() / name;
    write_file(file, bytes);
    auto headers = read_media_headers(file);
    ASSERT_TRUE(headers) << name;
    const auto& entries = headers->report.entries;
    // 10000 tags are listed, plus one last entry that counts the rest.
    ASSERT_EQ(entries.size(), 10001u) << name;
    EXPECT_EQ(entries.back().name, "…") << name;
    // With 25000 tags, the count reads "and 15000 more tags".
    EXPECT_EQ(entries.back().value, fmt::format("and {} more tags", kTags - 10000)) << name;
    EXPECT_FALSE(entries.back().editable) << name;
    // The first entry is the first tag written, so its value must read "v" in both files.
    EXPECT_EQ(entries.front().value, std::string("v", 1)) << name;
  }
}

// Vorbis comments as FFmpeg keeps them: a name given again (in any case)
// joins its values with ";" under its last spelling, at the end; four names
// are renamed; a comment without a name, a value or "=" is no tag.
TEST_F(MediaHeadersTools, VorbisCommentsAreKeptAsFfmpegKeepsThem) {
  const std::string flac = read_file(make("plain.flac", kSound));
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  const std::vector<std::string> comments = {"TITLE=a",       "artist=x",      "ARTIST=y",      "TRACKNUMBER=3",
                                             "DESCRIPTION=d", "AlbumArtist=z", "empty=",        "=novalue",
                                             "noequals",      "title=again",   "DISCNUMBER=1/2"};
  // A Vorbis comment block: the vendor string "ven" after its little-endian length, the comment
  // count, then each comment after its length. Artist and title are repeated in other cases, and
  // there is one empty value, one comment without a name and one without "=".
  std::string block = le32(3) + "ven" + le32(static_cast<std::uint32_t>(comments.size()));
  for (const auto& c : comments) block += le32(static_cast<std::uint32_t>(c.size())) + c;
  // The file's blocks with its comment block in place of the one FFmpeg wrote.
  std::string out = "fLaC";
  std::size_t at = 4;
  // Walks the FLAC metadata blocks. The high bit of each header's first byte marks the last block,
  // its low seven bits give the type, and the next three bytes give the big-endian length.
  for (bool last = false; !last;) {
    const auto head = static_cast<unsigned char>(flac[at]);
    const std::size_t size = (static_cast<unsigned char>(flac[at + 1]) << 16) |
                             (static_cast<unsigned char>(flac[at + 2]) << 8) | static_cast<unsigned char>(flac[at + 3]);
    last = (head & 0x80) != 0;
    // Type 4 is the Vorbis comment block, so its body is replaced with the one built above. Every
    // other block is copied as it is.
    const std::string body = (head & 0x7f) == 4 ? block : flac.substr(at + 4, size);
    out += static_cast<char>(head);
    // The length is written from the body actually used, since the new comment block differs in
    // size from the old one.
    out += std::string{static_cast<char>(body.size() >> 16), static_cast<char>(body.size() >> 8),
                       static_cast<char>(body.size())};
    out += body;
    at += 4 + size;
  }
  // The audio after the last metadata block follows unchanged.
  out += flac.substr(at);
  const fs::path file = dir_->path() / "comments.flac";
  write_file(file, out);
  auto headers = read_media_headers(file);
  ASSERT_TRUE(headers);
  const Listing ours = listing(headers->duration, headers->size, headers->has_audio, headers->report);
  const auto probed = by_ffprobe(file);
  ASSERT_EQ(ours.names.size(), probed.size());
  for (std::size_t i = 0; i < probed.size(); ++i) {
    EXPECT_EQ(ours.names[i], probed[i].first);
    EXPECT_EQ(ours.values[i], probed[i].second);
  }
  // Besides matching ffprobe, the first name must be the renamed file/album_artist, even though
  // TITLE came first in the block.
  EXPECT_EQ(ours.names.front(), "file/album_artist");
}

// Where the report trims a value, the headers keep it as stored.
TEST_F(MediaHeadersTools, KeepsValuesAsStored) {
  const fs::path file =
      make("exact.mov", kVideo + std::vector<std::string>{"-c:v", "mpeg4", "-metadata", "comment=  two\nlines  "});
  auto headers = read_media_headers(file);
  ASSERT_TRUE(headers);
  std::map<std::string, std::string> values;
  const auto names = metadata_field_names(headers->report.entries);
  // Maps each listed name to its stored value, so fields can be looked up by name.
  for (std::size_t i = 0; i < names.size(); ++i) values[names[i]] = headers->report.entries[i].value;
  // The QuickTime brand keeps its two trailing blanks.
  EXPECT_EQ(values["file/major_brand"], "qt  ");
  // The comment keeps its blanks at both ends and its line break.
  EXPECT_EQ(values["file/comment"], "  two\nlines  ");
}

TEST_F(MediaHeadersTools, TurnedVideoIsShownTurned) {
  const fs::path upright = make("upright.mp4", kVideo + std::vector<std::string>{"-c:v", "mpeg4"});
  // Stream copy, so the only difference from the upright file is the rotate tag on the video
  // stream.
  const fs::path turned = make("turned.mp4", {"-i", upright.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
  auto headers = read_media_headers(turned);
  ASSERT_TRUE(headers);
  // Turned a quarter, the 320x240 picture is listed 240 wide and 320 high, the same as FFmpeg
  // lists it.
  EXPECT_EQ(headers->size, (std::pair<std::uint32_t, std::uint32_t>{240, 320}));
  EXPECT_EQ(headers->size, by_ffmpeg(turned).size);
}

// Forms whose report holds more than these readers know go to FFmpeg.
TEST_F(MediaHeadersTools, LeavesOtherFormsToFfmpeg) {
  const fs::path meta = dir_->path() / "chapters.txt";
  // One chapter running from 0 to 1000 in thousandths of a second, so the first second, titled
  // One.
  write_file(meta, ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n");
  const fs::path srt = dir_->path() / "s.srt";
  write_file(srt, "1\n00:00:00,000 --> 00:00:01,000\nHi\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  // The cases give chapters, a timecode, an ID3v1 tag at the end, a subtitle track, Matroska, FLAC
  // inside Ogg, and a variable-rate MP3 without its Xing frame count.
  const std::vector<Case> cases = {
      {"chapters.mp4", kVideo + std::vector<std::string>{"-i", meta.string(), "-map_chapters", "1", "-c:v", "mpeg4"}},
      {"timecode.mov", kVideo + std::vector<std::string>{"-c:v", "mpeg4", "-timecode", "01:00:00:00"}},
      {"v1.mp3", kSound + std::vector<std::string>{"-write_id3v1", "1", "-metadata", "title=End tag"}},
      {"subtitled.mp4", kVideo + std::vector<std::string>{"-i", srt.string(), "-c:v", "mpeg4", "-c:s", "mov_text"}},
      {"clip.mkv", kVideo + std::vector<std::string>{"-c:v", "mpeg4"}},
      {"flac.ogg", kSound + std::vector<std::string>{"-c:a", "flac"}},
      {"vbr without count.mp3",
       kSound + std::vector<std::string>{"-c:a", "libmp3lame", "-q:a", "2", "-write_xing", "0"}},
  };
  for (const auto& c : cases) {
    const fs::path file = make(c.name, c.args);
    // The readers must decline each of these files, leaving it to FFmpeg.
    EXPECT_FALSE(read_media_headers(file)) << c.name;
  }
}

// Damaged files fail cleanly here (FFmpeg then gives its verdict): cut short,
// boxes longer than the file or shorter than their header, huge counts.
TEST_F(MediaHeadersTools, DamagedFilesAreLeftToFfmpeg) {
  const std::string mp4 = read_file(make("good.mp4", kVideo + std::vector<std::string>{"-c:v", "mpeg4"}));
  const std::string mp3 = read_file(make("good.mp3", kSound + std::vector<std::string>{"-metadata", "title=T"}));
  const std::string wav = read_file(make("good.wav", kSound));
  const std::string flac = read_file(make("good.flac", kSound));
  const std::string ogg = read_file(make("good.ogg", kSound + std::vector<std::string>{"-c:a", "libvorbis"}));
  // The cuts and offsets below assume files of real size.
  ASSERT_TRUE(mp4.size() > 1000 && mp3.size() > 1000 && wav.size() > 1000);
  auto at = [](const std::string& s, std::string_view what) { return s.find(what); };
  // Writes v big-endian at p into a copy. The input is left unchanged, so one case can stack
  // several writes, as the 64-bit box case does.
  auto put32 = [](std::string s, std::size_t p, std::uint32_t v) {
    s[p] = static_cast<char>(v >> 24);
    s[p + 1] = static_cast<char>(v >> 16);
    s[p + 2] = static_cast<char>(v >> 8);
    s[p + 3] = static_cast<char>(v);
    return s;
  };
  // Each box's size field sits four bytes before its type name.
  const std::size_t moov = at(mp4, "moov") - 4, stsd = at(mp4, "stsd") - 4, mvhd = at(mp4, "mvhd") - 4;
  struct Case {
    std::string name;
    std::string bytes;
  };
  // A size of 1 means a 64-bit size follows the type, here set to 0x7FFFFFFFFFFFFFFF. stsd + 12 is
  // the sample entry count, mvhd + 20 is the version-0 time scale, and a 12-byte mvhd holds
  // nothing past its version. MP3 bytes 6 to 9 are the ID3 tag's size, and 0x7f in each is the
  // largest. WAV byte 16 is the first chunk's size. FLAC byte 42 follows the 34-byte STREAMINFO,
  // made a comment block of length 0xFFFFFF.
  std::vector<Case> cases = {
      {"cut.mp4", mp4.substr(0, mp4.size() / 2)},
      {"huge moov.mp4", put32(mp4, moov, 0xFFFFFFF0u)},
      {"tiny moov.mp4", put32(mp4, moov, 3)},
      {"huge 64-bit box.mp4", put32(put32(put32(mp4, moov, 1), moov + 8, 0x7FFFFFFFu), moov + 12, 0xFFFFFFFFu)},
      {"many sample entries.mp4", put32(mp4, stsd + 12, 0xFFFFFFFFu)},
      {"short mvhd.mp4", put32(mp4, mvhd, 12)},
      {"no time scale.mp4", put32(mp4, mvhd + 20, 0)},
      {"cut.mp3", mp3.substr(0, 200)},
      {"huge tag.mp3", mp3.substr(0, 6) + std::string("\x7f\x7f\x7f\x7f", 4) + mp3.substr(10)},
      {"cut.wav", wav.substr(0, wav.size() / 2)},
      {"huge chunk.wav", put32(wav, 16, 0xFFFFFFFFu)},
      {"cut.flac", flac.substr(0, 20)},
      {"huge comment block.flac", put32(flac, 42, 0x04FFFFFFu)},
      {"header only.ogg", ogg.substr(0, 60)},
      {"empty.mp4", std::string("\0\0\0\x10"
                                "ftypisom\0\0\0\0",
                                16)},
  };
  // Millions of tiny boxes or chunks cost a bounded number of reads.
  std::string boxes = mp4, chunks = wav;
  // 25000 empty 8-byte free boxes are added after the file's own boxes.
  for (int i = 0; i < 25000; ++i)
    boxes += std::string(
        "\0\0\0\x08"
        "free",
        8);
  // 2000 zero-length JUNK chunks are added after the WAV's own chunks.
  for (int i = 0; i < 2000; ++i) chunks += std::string("JUNK\0\0\0\0", 8);
  cases.push_back({"many boxes.mp4", boxes});
  cases.push_back({"many chunks.wav", chunks});
  for (const auto& c : cases) {
    const fs::path file = dir_->path() / c.name;
    write_file(file, c.bytes);
    // Each damaged file must be declined by the readers.
    EXPECT_FALSE(read_media_headers(file)) << c.name;
  }
}

}  // namespace
