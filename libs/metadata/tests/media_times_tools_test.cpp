// A copy of an MP4, MOV or 3GP file without its recording time holds that
// time nowhere: judged by exiftool's reading of every header's creation and
// modification time, its other tags and ffprobe's packet hashes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "media_helpers.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"

using namespace metadata_test;

namespace {

// Every date and time exiftool reads of the file, by group and name (the
// file system's left out).
std::map<std::string, std::string> times(const fs::path& file) {
  auto j = json::parse(pellucora_testing::run_program({"exiftool", "-j", "-a", "-G1", "-time:all", file.string()}).out,
                       nullptr, false);
  std::map<std::string, std::string> out;
  if (j.is_discarded() || !j.is_array() || j.empty()) return out;
  for (auto it = j[0].begin(); it != j[0].end(); ++it)
    if (!it.key().starts_with("System:") && it.key() != "SourceFile") out[it.key()] = it->dump();
  return out;
}

// The ten time fields of a movie of two tracks, as exiftool names them.
std::vector<std::string> header_times() {
  std::vector<std::string> out = {"QuickTime:CreateDate", "QuickTime:ModifyDate"};
  for (const char* track : {"Track1", "Track2"})
    for (const char* name : {"TrackCreateDate", "TrackModifyDate", "MediaCreateDate", "MediaModifyDate"})
      out.push_back(std::string(track) + ":" + name);
  return out;
}

// Every tag but the file's size and where the media lie.
std::map<std::string, std::string> all_tags(const fs::path& file) {
  return metadata_test::exif_tags(file, "-b", [](const std::string& key) {
    return key.ends_with(":FileSize") || key.find("MediaDataOffset") != std::string::npos;
  });
}

fs::path made(const fs::path& dir, const std::string& name, const std::string& time) {
  const fs::path f = dir / name;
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
                 "title=Holiday",
                 "-metadata",
                 "creation_time=" + time,
                 "-fflags",
                 "+bitexact",
                 f.string()}),
            0);
  // A camera's modification times a second later than its creation times.
  EXPECT_EQ(run({"exiftool", "-q", "-overwrite_original", "-QuickTime:ModifyDate+=0:0:0 0:0:1",
                 "-Track1:TrackModifyDate+=0:0:0 0:0:1", "-Track1:MediaModifyDate+=0:0:0 0:0:1",
                 "-Track2:TrackModifyDate+=0:0:0 0:0:1", "-Track2:MediaModifyDate+=0:0:0 0:0:1", f.string()}),
            0);
  return f;
}

}  // namespace

// Issue: strip, --remove-all and --remove file/creation_time zeroed only the
// movie's and the media's creation times; the movie's modification time and
// every track header's and media header's other times still held the
// recording's date and time to the second.
TEST(MediaTimesTools, NoHeaderKeepsTheRecordingTime) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  TempDir dir;
  struct File {
    const char* what;
    std::function<fs::path()> make;
  };
  const std::vector<File> files = {
      {"a phone's 3GP (drewnoakes 3gp/sample.3gp)",
       [&] {
         const fs::path f = dir.path() / "phone.3gp";
         fs::copy_file(fs::path(PELLUCORA_SOURCE_DIR) / "tests/fixtures/media/amr sample.3gp", f,
                       fs::copy_options::overwrite_existing);
         return f;
       }},
      {"an MP4", [&] { return made(dir.path(), "clip.mp4", "2020-11-20T14:04:36Z"); }},
      {"a MOV", [&] { return made(dir.path(), "clip.mov", "2021-03-02T08:15:00Z"); }},
  };
  struct Edit {
    const char* what;
    std::function<void(MetadataReport&)> change;
    bool whole;  ///< a copy without tags, which judges only the times
  };
  const std::vector<Edit> edits = {
      {"strip",
       [](MetadataReport& r) {
         keep_orientation_only(r.entries);
         r.drop_unlisted = true;
       },
       true},
      {"--remove file/creation_time", [](MetadataReport& r) { remove(r, "file", "creation_time"); }, false},
  };
  for (const auto& file : files) {
    const fs::path in = file.make();
    const auto before = times(in);
    // Each of the ten fields held the date before.
    for (const auto& name : header_times()) {
      ASSERT_TRUE(before.contains(name)) << file.what << ": " << name;
      ASSERT_NE(before.at(name), "\"0000:00:00 00:00:00\"") << file.what << ": " << name;
    }
    for (const auto& e : edits) {
      SCOPED_TRACE(std::string(file.what) + ", " + e.what);
      const fs::path out = edit(in, e.change, std::string("edited") + in.extension().string());
      ASSERT_TRUE(fs::exists(out));
      const auto after = times(out);
      for (const auto& name : header_times())
        EXPECT_EQ(after.count(name) ? after.at(name) : "", "\"0000:00:00 00:00:00\"") << name;
      if (!e.whole) expect_only_changed(all_tags(in), all_tags(out), header_times());
      EXPECT_EQ(packets(in), packets(out));
      // Nothing else of a date: the recording's year appears in no time field.
      const std::string year = before.at("QuickTime:CreateDate").substr(1, 4);
      for (const auto& [name, value] : after) {
        if (!e.whole && before.contains(name) && before.at(name) == value &&
            std::find(header_times().begin(), header_times().end(), name) == header_times().end())
          continue;  // a date of another kind the edit was not asked about
        EXPECT_EQ(value.find(year), std::string::npos) << name << " = " << value;
      }
      fs::remove(out);
    }
  }
}

// A time set anew keeps its value; removing one track's time zeroes that
// track's headers alone.
TEST(MediaTimesTools, SetAndTrackTimes) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  TempDir dir;
  const fs::path in = made(dir.path(), "clip.mp4", "2020-11-20T14:04:36Z");
  const auto before = times(in);
  {
    const fs::path out = edit(
        in, [](MetadataReport& r) { remove(r, "track1-video", "creation_time"); }, "track.mp4");
    const auto after = times(out);
    for (const char* name :
         {"Track1:TrackCreateDate", "Track1:TrackModifyDate", "Track1:MediaCreateDate", "Track1:MediaModifyDate"})
      EXPECT_EQ(after.at(name), "\"0000:00:00 00:00:00\"") << name;
    auto b = before, a = after;
    for (auto* m : {&b, &a}) std::erase_if(*m, [](const auto& kv) { return kv.first.starts_with("Track1:"); });
    EXPECT_EQ(b, a) << differences(b, a);
  }
  {
    const fs::path out = edit(
        in,
        [](MetadataReport& r) {
          set(r, "file", "creation_time", "2024-05-01 10:00:00");
          remove(r, "track2-audio", "creation_time");
        },
        "set.mp4");
    const auto after = times(out);
    EXPECT_EQ(after.at("QuickTime:CreateDate"), "\"2024:05:01 10:00:00\"");
    EXPECT_EQ(after.at("Track2:MediaCreateDate"), "\"0000:00:00 00:00:00\"");
    EXPECT_EQ(after.at("Track1:MediaCreateDate"), before.at("Track1:MediaCreateDate"));
    auto report = read_metadata(ffmpeg_tools(), out);
    ASSERT_TRUE(report);
    std::map<std::string, std::string> listed;
    for (const auto& e : report->entries) listed[group_text(e.group) + "/" + e.name] = e.value;
    EXPECT_EQ(listed["file/creation_time"], "2024-05-01T10:00:00.000000Z");
    EXPECT_FALSE(listed.contains("track2-audio/creation_time"));
  }
}
