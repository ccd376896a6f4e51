// A one-tag edit of an MP4/MOV, WAV, AVI or MP3 file changes that tag and no
// other byte's meaning: judged by exiftool (every tag of every block, before
// and after) and by ffprobe's packet hashes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "media_helpers.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"

using namespace metadata_test;

namespace {

// Every tag exiftool finds, by group and name, without the file system's and
// the ones that only tell where things lie in the file.
std::map<std::string, std::string> exif_tags(const fs::path& file) {
  return metadata_test::exif_tags(file, "-ee", [](const std::string& key) {
    return key.find("MediaDataOffset") != std::string::npos || key.find("MediaDataSize") != std::string::npos ||
           key.ends_with(":FileSize") || key.ends_with(":Free") || key.ends_with(":AvgBitrate");
  });
}

// An MP4 as a phone and iTunes leave it: iTunes tags, QuickTime keys, the
// encoder's name, an XMP packet, the movie box before the media.
fs::path tagged_mp4(const fs::path& dir) {
  const fs::path f = dir / "clip.mp4";
  EXPECT_EQ(run({"ffmpeg",
                 "-v",
                 "error",
                 "-f",
                 "lavfi",
                 "-i",
                 "testsrc=size=64x48:duration=0.5",
                 "-f",
                 "lavfi",
                 "-i",
                 "sine=duration=0.5",
                 "-c:v",
                 "mpeg4",
                 "-c:a",
                 "aac",
                 "-shortest",
                 "-metadata",
                 "title=Title",
                 "-metadata",
                 "artist=Artist",
                 "-metadata",
                 "album=Album",
                 "-metadata",
                 "comment=Comment",
                 "-fflags",
                 "+bitexact",
                 f.string()}),
            0);
  EXPECT_EQ(run({"exiftool", "-q", "-overwrite_original", "-Keys:Make=Apple", "-Keys:Model=iPhone 12",
                 "-Keys:Software=14.5", "-Keys:GPSCoordinates=48.8577 2.2950 35", "-ItemList:Encoder=HandBrake 1.6.1",
                 "-XMP-dc:Description=An XMP description", "-XMP-dc:Rights=Mine", "-XMP-exif:GPSLatitude=48.8577",
                 "-XMP-exif:GPSLongitude=2.2950", "-XMP-tiff:Make=Apple", "-XMP-aux:SerialNumber=C02X", f.string()}),
            0);
  return f;
}

struct Case {
  const char* what;
  std::function<fs::path(const fs::path&)> make;
  std::function<void(MetadataReport&)> change;
  std::vector<std::string> changed;       ///< exiftool tags that may differ (and must, when present)
  std::vector<std::string> derived = {};  ///< exiftool's guesses from the file's size
};

}  // namespace

// Issue: every MP4/MOV, WAV and AVI edit went through a remux, which lost the
// XMP packet, turned iTunes tags into QuickTime keys, dropped the encoder's
// name, a broadcast WAV's `bext` chunk and an AVI's capture date.
TEST(MediaInPlaceTools, AOneTagEditChangesOnlyThatTag) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  const std::vector<Case> cases = {
      {"an MP4 comment",
       tagged_mp4,
       [](MetadataReport& r) { set(r, "file", "comment", "Changed"); },
       {"ItemList:Comment"}},
      {"an MP4 comment made much longer (the movie box grows before the media)",
       tagged_mp4,
       [](MetadataReport& r) { set(r, "file", "comment", std::string(5000, 'x')); },
       {"ItemList:Comment"}},
      {"an MP4 QuickTime key removed",
       tagged_mp4,
       [](MetadataReport& r) { remove(r, "file", "com.apple.quicktime.software"); },
       {"Keys:Software"}},
      {"an MP4 track's handler name",
       tagged_mp4,
       [](MetadataReport& r) { set(r, "track1-video", "handler_name", "Camera"); },
       {"Track1:HandlerDescription"}},
      {"a MOV's creation time",
       [](const fs::path& dir) {
         const fs::path f = dir / "clip.mov";
         EXPECT_EQ(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:duration=0.5", "-c:v",
                        "mpeg4", "-metadata", "title=Title", "-metadata", "creation_time=2020-01-05T11:19:45Z",
                        "-metadata:s:v", "language=eng", "-fflags", "+bitexact", f.string()}),
                   0);
         EXPECT_EQ(run({"exiftool", "-q", "-overwrite_original", "-XMP-dc:Description=Kept", f.string()}), 0);
         return f;
       },
       [](MetadataReport& r) { set(r, "file", "creation_time", "2024-05-01 10:00:00"); },
       {"QuickTime:CreateDate"}},
      {"a broadcast WAV's title",
       [](const fs::path& dir) {
         const fs::path f = dir / "take.wav";
         EXPECT_EQ(run({"ffmpeg",
                        "-v",
                        "error",
                        "-f",
                        "lavfi",
                        "-i",
                        "sine=duration=0.5",
                        "-c:a",
                        "pcm_s16le",
                        "-write_bext",
                        "1",
                        "-metadata",
                        "title=Take",
                        "-metadata",
                        "artist=Ann",
                        "-metadata",
                        "encoder=Recorder 2.1",
                        "-metadata",
                        "description=Scene 4",
                        "-metadata",
                        "originator=Desk",
                        "-metadata",
                        "originator_reference=REF123",
                        "-metadata",
                        "origination_date=2024-05-01",
                        "-metadata",
                        "origination_time=10:00:00",
                        "-metadata",
                        "time_reference=441000",
                        "-metadata",
                        "coding_history=A=PCM,F=44100",
                        "-fflags",
                        "+bitexact",
                        f.string()}),
                   0);
         return f;
       },
       [](MetadataReport& r) { set(r, "file", "title", "Take 2"); },
       {"RIFF:Title"},
       {"Composite:Duration"}},
      {"a camera AVI's title, its capture date (IDIT) kept",
       [](const fs::path& dir) {
         const fs::path f = dir / "MVI_0001.AVI";
         EXPECT_EQ(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:duration=0.5", "-c:v",
                        "mjpeg", "-metadata", "title=Clip", "-fflags", "+bitexact", f.string()}),
                   0);
         // A capture date as cameras write it, in the room of the header list's last JUNK chunk.
         std::string bytes = read_file(f);
         const auto junk = bytes.rfind("JUNK", bytes.find("INFO"));
         const std::string idit = std::string("IDIT\x1a\0\0\0", 8) + std::string("MON SEP 10 20:52:00 2012\n\0", 26);
         const std::uint32_t size =
             static_cast<unsigned char>(bytes[junk + 4]) | (static_cast<unsigned char>(bytes[junk + 5]) << 8);
         EXPECT_GT(size, 40u);
         std::string rest = "JUNK";
         const std::uint32_t left = size - 34;
         rest += std::string{static_cast<char>(left & 0xff), static_cast<char>(left >> 8), 0, 0};
         bytes.replace(junk, 34 + 8, idit + rest);
         write_file(f, bytes);
         return f;
       },
       [](MetadataReport& r) { set(r, "file", "title", "Another clip with a longer title"); },
       {"RIFF:Title"}},
      {"the camera and its place taken out of an MP4 (--remove-camera)",
       tagged_mp4,
       [](MetadataReport& r) {
         remove_camera_fields(r.entries);
         r.without_camera = true;
       },
       {"Keys:Make", "Keys:Model", "Keys:Software", "Keys:GPSCoordinates", "XMP-exif:GPSLatitude",
        "XMP-exif:GPSLongitude", "XMP-tiff:Make", "XMP-aux:SerialNumber"},
       {"Composite:GPSLatitude", "Composite:GPSLongitude", "Composite:GPSAltitude", "Composite:GPSAltitudeRef",
        "Composite:GPSPosition", "Composite:GPSLatitudeRef", "Composite:GPSLongitudeRef"}},
      {"an MP3's ID3v2.3 title in letters Latin-1 lacks, and its comment removed",
       [](const fs::path& dir) {
         const fs::path f = dir / "song.mp3";
         // Without +bitexact the muxer names itself in the tag's TSSE frame: the encoder.
         EXPECT_EQ(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=0.5", "-c:a", "libmp3lame",
                        "-id3v2_version", "3", "-metadata", "title=Song", "-metadata", "artist=Ann", "-metadata",
                        "comment=Nice", f.string()}),
                   0);
         return f;
       },
       [](MetadataReport& r) {
         set(r, "file", "title", "S\xc3\xb3ng \xe2\x98\x83");
         remove(r, "file", "comment");
       },
       {"ID3v2_3:Title", "ID3v2_3:UserDefinedText"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path in = c.make(dir.path());
    const auto before = exif_tags(in);
    ASSERT_FALSE(before.empty());
    const fs::path out = edit(in, c.change);
    ASSERT_FALSE(out.empty());
    expect_only_changed(before, exif_tags(out), c.changed, c.derived);
    EXPECT_EQ(packets(in), packets(out));
  }
}

namespace {

// The bytes of every track box, in order.
std::vector<std::string> track_boxes(const std::string& f) {
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(f[at])) << 24) | (std::uint32_t(std::uint8_t(f[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(f[at + 2])) << 8) | std::uint8_t(f[at + 3]);
  };
  std::vector<std::string> out;
  for (std::size_t at = 0; at + 8 <= f.size() && be32(at) >= 8;) {
    const std::size_t size = be32(at);
    if (f.compare(at + 4, 4, "moov") == 0) {
      for (std::size_t in = at + 8; in + 8 <= at + size && be32(in) >= 8; in += be32(in))
        if (f.compare(in + 4, 4, "trak") == 0) out.push_back(f.substr(in, be32(in)));
    }
    at += size;
  }
  return out;
}

}  // namespace

// Issue: a tag edit of a phone's MOV rewrote its timed-metadata tracks (their
// sample descriptions, handlers and references to the video): the samples
// stayed, unreadable. A track the program knows nothing of, here a timecode
// track referred to by the video, keeps every byte.
TEST(MediaInPlaceTools, ATagEditLeavesEveryTrackByteAsItWas) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  const fs::path in = dir / "take.mov";
  ASSERT_EQ(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:duration=0.5", "-c:v", "mpeg4",
                 "-timecode", "01:00:00:00", "-metadata", "title=Take", "-fflags", "+bitexact", in.string()}),
            0);
  const auto before = track_boxes(read_file(in));
  ASSERT_EQ(before.size(), 2u);
  const fs::path out = edit(
      in,
      [](MetadataReport& r) {
        set(r, "file", "title", "Take two");
        remove(r, "track1-video", "encoder");
      },
      "edited.mov");
  auto after = track_boxes(read_file(out));
  ASSERT_EQ(after.size(), 2u);
  EXPECT_NE(before[0], after[0]);  // its compressor name went
  EXPECT_EQ(before[0].size(), after[0].size());
  EXPECT_EQ(before[1], after[1]);
  EXPECT_EQ(packets(in), packets(out));
  auto report = read_metadata(ffmpeg_tools(), out);
  ASSERT_TRUE(report);
  std::vector<std::string> names = metadata_field_names(report->entries);
  EXPECT_NE(std::find(names.begin(), names.end(), "file/title"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "track1-video/encoder"), names.end());
}
