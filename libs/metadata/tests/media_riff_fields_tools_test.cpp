// WAV and AVI fields that live in fixed places, written in place on the files
// cameras, recorders and stream writers leave: an AVI's capture date in the
// form its chunk holds, a WAV whose sizes were never written, a broadcast
// WAV's date and time, and a camera's EXIF list without the camera.
// Judged by exiftool (every tag, before and after) and ffprobe (packets).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "media_helpers.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"
#include "riff_bytes.hpp"

using namespace metadata_test;

namespace {

using riff_bytes::chunk;
using riff_bytes::le;
using riff_bytes::list;

std::uint32_t le32(std::string_view s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) | (std::uint32_t(std::uint8_t(s[at + 1])) << 8) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 16) | (std::uint32_t(std::uint8_t(s[at + 3])) << 24);
}

fs::path fixture(const std::string& name) { return fs::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/media" / name; }

fs::path copy_of(const std::string& name, const fs::path& dir) {
  const fs::path to = dir / name;
  fs::copy_file(fixture(name), to);
  return to;
}

std::map<std::string, std::string> all_tags(const fs::path& f) {
  return exif_tags(f, "-b", [](const std::string& key) { return key.ends_with(":FileSize"); });
}

std::string ffprobe(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  return pellucora_testing::run_program(argv).out;
}

// The sound as decoded: every packet's time, size and bytes (a packet read
// short of a size that claimed more is flagged corrupt; its bytes are what count).
std::string sound_packets(const fs::path& f) {
  return ffprobe({"-show_data_hash", "md5", "-show_entries", "packet=stream_index,pts,dts,duration,size,data_hash",
                  "-of", "compact", f.string()});
}

std::string start_times(const fs::path& f) {
  return ffprobe({"-show_entries", "stream=start_time", "-of", "csv=p=0", f.string()});
}

// Samples decoded to the end, from FFmpeg's own count.
std::string decoded_samples(const fs::path& f) {
  return pellucora_testing::run_program(
             {"ffmpeg", "-v", "error", "-i", f.string(), "-map", "0:a", "-f", "framecrc", "-"})
      .out;
}

std::optional<std::string> listed(const MetadataReport& r, const std::string& name) {
  for (const auto& e : r.entries)
    if (group_text(e.group) == "file" && e.name == name) return e.value;
  return std::nullopt;
}

// Writes the report's copy; the error's text when it is refused.
std::expected<fs::path, std::string> write_copy(const MetadataReport& report, const fs::path& in,
                                                const std::string& name) {
  const fs::path out = in.parent_path() / name;
  auto written = write_metadata(report, ffmpeg_tools(), in, out);
  if (!written) return std::unexpected(written.error().text);
  return out;
}

}  // namespace

// Issue: an AVI's creation time given in any form but "YYYY-MM-DD HH:MM:SS"
// went to the remux, which left exiftool's RIFF.avi without its capture date,
// XMP and Tdat list, and a Pentax AVI without its OpenDML indexes. The date
// is written in place in the form its chunk holds, or refused.
TEST(MediaRiffFieldsTools, AnAviCaptureDateIsWrittenInPlaceOrRefused) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  struct Case {
    const char* file;
    const char* value;
    const char* idit;       ///< the chunk's text after, up to its first zero byte
    const char* exiftool;   ///< RIFF:DateTimeOriginal after
    const char* read_back;  ///< creation_time as listed after
  };
  const std::vector<Case> cases = {
      {"RIFF.avi", "2020-01-01 10:20:30", "Wed Jan 01 10:20:30 2020\n", "\"2020:01:01 10:20:30\"",
       "2020-01-01 10:20:30"},
      {"RIFF.avi", "2020-01-01T10:20:30.000000Z", "Wed Jan 01 10:20:30 2020\n", "\"2020:01:01 10:20:30\"",
       "2020-01-01 10:20:30"},
      {"RIFF.avi", "2020-01-01", "2020/01/01", "\"2020/01/01\"", "2020-01-01"},
      // Its 20 bytes hold no camera's form: the date keeps the one it had
      // (whose seconds exiftool leaves out, as it did before).
      {"Pentax.avi", "2021-02-03 04:05:06", "2021/02/03 04:05:06", "\"2021:02:03 04:05:00\"", "2021-02-03 04:05:06"},
      {"Pentax.avi", "2021-02-03", "2021/02/03", "\"2021/02/03\"", "2021-02-03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.value);
    TempDir dir;
    const fs::path in = copy_of(c.file, dir.path());
    const auto before = all_tags(in);
    ASSERT_TRUE(before.contains("RIFF:DateTimeOriginal"));
    auto report = read_metadata(ffmpeg_tools(), in);
    ASSERT_TRUE(report) << report.error().text;
    set(*report, "file", "creation_time", c.value);
    auto out = write_copy(*report, in, std::string("edited") + in.extension().string());
    ASSERT_TRUE(out) << out.error();
    // Only the date changed: the XMP, the Tdat list, the maker's list and the
    // OpenDML indexes stay, every byte where it was.
    expect_only_changed(before, all_tags(*out), {"RIFF:DateTimeOriginal"});
    EXPECT_EQ(all_tags(*out)["RIFF:DateTimeOriginal"], c.exiftool);
    const std::string was = read_file(in), now = read_file(*out);
    ASSERT_EQ(was.size(), now.size());
    const std::size_t idit = was.find("IDIT");
    ASSERT_NE(idit, std::string::npos);
    const std::string text = now.substr(idit + 8, le32(now, idit + 4));
    EXPECT_EQ(text.substr(0, text.find('\0')), c.idit);
    std::size_t differ = 0;
    for (std::size_t i = 0; i < was.size(); ++i)
      differ += was[i] != now[i] && (i < idit + 8 || i >= idit + 8 + le32(was, idit + 4));
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(packets(in), packets(*out));
    EXPECT_EQ(start_times(in), start_times(*out));
    auto after = read_metadata(ffmpeg_tools(), *out);
    ASSERT_TRUE(after);
    EXPECT_EQ(listed(*after, "creation_time"), c.read_back);
  }
  // What no reader takes for a date is refused, not written as text none lists.
  for (const char* bad : {"tomorrow", "2020-13-45", "2021-02-29", "2020-01-01 25:99:00", "01/02/2020", ""}) {
    SCOPED_TRACE(bad);
    TempDir dir;
    const fs::path in = copy_of("RIFF.avi", dir.path());
    auto report = read_metadata(ffmpeg_tools(), in);
    ASSERT_TRUE(report);
    set(*report, "file", "creation_time", bad);
    auto out = write_copy(*report, in, "edited.avi");
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().find("`file/creation_time` of an AVI is its capture date"), std::string::npos) << out.error();
  }
}

// Issue: a WAV whose data (and RIFF) size claims more than the file holds (a
// stream written to a pipe: 0xFFFFFFFF; a recorder stopped by a full card: 0)
// went to the remux on every edit, which emptied the bext description and
// originator, lost the origination date, the iXML and the cue points. The
// chunks are read as FFmpeg reads them and edited in place; the copy's sizes
// say what it holds.
TEST(MediaRiffFieldsTools, AWavOfUnknownSizesIsEditedInPlaceAndSaysItsSizes) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  enum class Sizes { Pipe, Zero, CutShort };
  for (const Sizes sizes : {Sizes::Pipe, Sizes::Zero, Sizes::CutShort}) {
    for (const bool odd : {false, true}) {
      SCOPED_TRACE(static_cast<int>(sizes) * 2 + odd);
      TempDir dir;
      const fs::path in = dir.path() / "take.wav";
      // A broadcast WAV as FFmpeg writes one to a pipe, an iXML chunk and cue
      // points before its sound, as recorders put them.
      auto made = pellucora_testing::run_program(
          {"sh", "-c",
           "ffmpeg -v error -f lavfi -i sine=duration=0.7 -c:a pcm_u8 -write_bext 1 -metadata title=Take -metadata "
           "description='Scene 4' -metadata "
           "originator=Desk -metadata originator_reference=REF1 -metadata origination_date=2024-05-01 -metadata "
           "origination_time=10:00:00 -fflags +bitexact -f wav pipe:1 > '" +
               in.string() + "'"});
      ASSERT_EQ(made.code, 0) << made.err;
      std::string bytes = read_file(in);
      ASSERT_EQ(le32(bytes, 4), 0xffffffffu);
      const std::size_t data = bytes.find("data", bytes.find("LIST"));
      ASSERT_EQ(le32(bytes, data + 4), 0xffffffffu);
      const std::string ixml = "<BWFXML><PROJECT>Film</PROJECT><SCENE>4</SCENE><TAKE>2</TAKE></BWFXML>";
      const std::string cue =
          chunk("cue ", le(1, 4) + le(1, 4) + le(0, 4) + "data" + le(0, 4) + le(0, 4) + le(2000, 4));
      bytes.insert(data, chunk("iXML", ixml) + cue);
      std::size_t sound = bytes.size() - (data + chunk("iXML", ixml).size() + cue.size() + 8);
      if ((sound % 2 == 1) != odd) bytes += '\x80', ++sound;  // odd: a last sample with no pad byte after it
      const std::size_t data_now = bytes.size() - sound - 8;
      if (sizes == Sizes::Zero) {
        bytes.replace(4, 4, le(0, 4));
        bytes.replace(data_now + 4, 4, le(0, 4));
      } else if (sizes == Sizes::CutShort) {
        bytes.replace(4, 4, le(bytes.size() + 1000000, 4));
        bytes.replace(data_now + 4, 4, le(sound + 1000000, 4));
      }
      write_file(in, bytes);
      const auto before = all_tags(in);
      ASSERT_TRUE(before.contains("RIFF:Description") && before.contains("RIFF:DateTimeOriginal"));
      const fs::path out = edit(in, [](MetadataReport& r) {
        set(r, "file", "title", "Take two, a longer title than before");
        set(r, "file", "comment", "Scene 5");
      });
      ASSERT_FALSE(out.empty());
      // exiftool stops at a size that claims the whole file for the sound, and
      // counts the length from it: what follows the sound, and its length, it
      // reads from the copy only.
      expect_only_changed(before, all_tags(out), {"RIFF:Title", "RIFF:Description"}, {"Composite:Duration"});
      const auto after = all_tags(out);
      EXPECT_EQ(after.at("RIFF:Description"), "\"Scene 5\"");
      EXPECT_EQ(after.at("RIFF:Originator"), "\"Desk\"");
      EXPECT_EQ(after.at("RIFF:DateTimeOriginal"), "\"2024:05:01 10:00:00\"");
      EXPECT_EQ(sound_packets(in), sound_packets(out));
      EXPECT_EQ(start_times(in), start_times(out));
      EXPECT_EQ(decoded_samples(in), decoded_samples(out));
      const std::string copy = read_file(out);
      EXPECT_NE(copy.find(ixml), std::string::npos);
      EXPECT_NE(copy.find(cue), std::string::npos);
      // The sizes the copy states are the ones it holds.
      EXPECT_EQ(le32(copy, 4), copy.size() - 8);
      const std::size_t data_out = copy.size() - sound - 8;
      ASSERT_EQ(copy.substr(data_out, 4), "data");
      EXPECT_EQ(le32(copy, data_out + 4), sound);
      EXPECT_EQ(copy.substr(data_out + 8), bytes.substr(data_now + 8));
    }
  }
}

// Issue: a broadcast WAV's origination date and time took any text into their
// fixed fields ("tomorrow", "2022-13-45", "25:99:00") while the time
// reference refused what is not a number.
TEST(MediaRiffFieldsTools, ABroadcastWavDateAndTimeTakeOnlyADateAndATime) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  TempDir dir;
  const fs::path in = dir.path() / "take.wav";
  ASSERT_EQ(run({"ffmpeg",
                 "-v",
                 "error",
                 "-f",
                 "lavfi",
                 "-i",
                 "sine=duration=0.3",
                 "-c:a",
                 "pcm_s16le",
                 "-write_bext",
                 "1",
                 "-metadata",
                 "description=Scene 4",
                 "-metadata",
                 "origination_date=2024-05-01",
                 "-metadata",
                 "origination_time=10:00:00",
                 "-fflags",
                 "+bitexact",
                 in.string()}),
            0);
  const auto before = all_tags(in);
  struct Case {
    const char* name;
    const char* value;
    const char* refused;  ///< part of the message; none when written
  };
  const std::vector<Case> cases = {
      {"date", "tomorrow", "origination date: a date"},
      {"date", "2022-13-45", "origination date: a date"},
      {"date", "2023-02-29", "origination date: a date"},
      {"date", "2022-03-1", "origination date: a date"},
      {"creation_time", "25:99:00", "origination time: a time of day"},
      {"creation_time", "10:00", "origination time: a time of day"},
      {"creation_time", "tomorrow", "origination time: a time of day"},
      // An empty date would hide the time readers show after it.
      {"date", "", "readers show no time either"},
      {"date", "2024-02-29", nullptr},
      {"date", "2024:02:29", nullptr},
      {"creation_time", "23:59:59", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    auto report = read_metadata(ffmpeg_tools(), in);
    ASSERT_TRUE(report) << report.error().text;
    set(*report, "file", c.name, c.value);
    auto out = write_copy(*report, in, "edited.wav");
    if (c.refused) {
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().find(c.refused), std::string::npos) << out.error();
      EXPECT_NE(out.error().find(std::string("`file/") + c.name + "`"), std::string::npos) << out.error();
      continue;
    }
    ASSERT_TRUE(out) << out.error();
    expect_only_changed(before, all_tags(*out), {"RIFF:DateTimeOriginal"});
    auto after = read_metadata(ffmpeg_tools(), *out);
    ASSERT_TRUE(after);
    EXPECT_EQ(listed(*after, c.name), c.value);
    fs::remove(*out);
  }
}

// Issue: without the camera, exiftool's RIFF.wav lost its whole EXIF list,
// its capture time with it, though dates stay. Only the camera's make, model
// and maker note go; in an AVI, whose offsets count past the list, each
// becomes JUNK of its size.
TEST(MediaRiffFieldsTools, WithoutTheCameraAnExifListKeepsItsDates) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  for (const bool avi : {false, true}) {
    SCOPED_TRACE(avi ? "AVI" : "WAV");
    TempDir dir;
    fs::path in = copy_of("RIFF.wav", dir.path());
    if (avi) {
      // RIFF.avi with RIFF.wav's EXIF list after its INFO list.
      const std::string wav = read_file(in);
      const std::size_t exif = wav.find("LIST", wav.find("INFO"));
      const std::string exif_list = wav.substr(exif, 8 + le32(wav, exif + 4));
      in = copy_of("RIFF.avi", dir.path());
      std::string bytes = read_file(in);
      bytes.insert(bytes.find("LIST", bytes.find("INFO")), exif_list);
      bytes.replace(4, 4, le(le32(bytes, 4) + exif_list.size(), 4));
      write_file(in, bytes);
    }
    const auto before = all_tags(in);
    for (const char* there : {"RIFF:Make", "RIFF:Model", "RIFF:MakerNotes", "RIFF:TimeCreated", "RIFF:ExifVersion",
                              "RIFF:RelatedImageFile"})
      ASSERT_TRUE(before.contains(there)) << there;
    const fs::path out = edit(in, [](MetadataReport& r) {
      remove_camera_fields(r.entries);
      r.without_camera = true;
    });
    ASSERT_FALSE(out.empty());
    // The camera's software goes with it; a WAV's length, which exiftool
    // counts from the file's size when its sound's is 0, follows the file.
    expect_only_changed(before, all_tags(out), {"RIFF:Make", "RIFF:Model", "RIFF:MakerNotes", "RIFF:Software"},
                        {avi ? "" : "Composite:Duration"});
    const auto after = all_tags(out);
    for (const char* gone : {"RIFF:Make", "RIFF:Model", "RIFF:MakerNotes"}) EXPECT_FALSE(after.contains(gone)) << gone;
    const std::string text = read_file(out);
    for (const char* gone : {"PENTAX", "pentidx4"}) EXPECT_EQ(text.find(gone), std::string::npos) << gone;
    EXPECT_EQ(packets(in), packets(out));
    if (avi) {
      EXPECT_EQ(read_file(in).size(), text.size());
    } else {
      EXPECT_EQ(le32(text, 4), std::max<std::size_t>(le32(read_file(in), 4), read_file(in).size() - 8) - 80);
    }
  }
}

// The copy's unchanged bytes go file to file in the kernel; onto another file
// system, where the kernel refuses, through a bounded buffer: the same bytes.
TEST(MediaRiffFieldsTools, AnEditWrittenOntoAnotherFileSystemHasTheSameBytes) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  struct stat shm {
  }, here{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  const fs::path in = dir.path() / "long.wav";
  ASSERT_EQ(
      run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=30", "-c:a", "pcm_s16le", "-write_bext", "1",
           "-metadata", "description=Scene 4", "-metadata", "title=Take", "-fflags", "+bitexact", in.string()}),
      0);
  auto report = read_metadata(ffmpeg_tools(), in);
  ASSERT_TRUE(report);
  set(*report, "file", "title", "A longer title than the one it had");
  const fs::path here_out = dir.path() / "here.wav";
  const fs::path there_out = fs::path("/dev/shm") / ("pellucora-riff-" + std::to_string(::getpid()) + ".wav");
  ASSERT_TRUE(write_metadata(*report, ffmpeg_tools(), in, here_out));
  const auto there = write_metadata(*report, ffmpeg_tools(), in, there_out);
  const std::string moved = read_file(there_out);
  fs::remove(there_out);
  ASSERT_TRUE(there) << there.error().text;
  const std::string copy = read_file(here_out);
  EXPECT_GT(copy.size(), (2u << 20));
  EXPECT_EQ(moved, copy);
  EXPECT_EQ(copy.substr(copy.size() - 1000), read_file(in).substr(read_file(in).size() - 1000));
}
