// Media tags the user did not touch come back from an edit exactly as they
// were, in every container FFmpeg writes them to; judged by ffprobe and exiftool.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "media_helpers.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"

using namespace metadata_test;

namespace {

// Folds ASCII letters through an unsigned char cast, since std::tolower on a negative char is
// undefined; this lets a tag spelled TITLE, Title or title match the same lowercase name.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Every tag of the file and of each stream, as ffprobe reads them.
struct Tags {
  // A std::map keyed by tag name, so two Tags compare equal whatever order ffprobe printed the
  // keys in.
  std::map<std::string, std::string> file;
  // One map per stream, in ffprobe's stream order, so a 1-based track number n reaches its tags at
  // index n-1.
  std::vector<std::map<std::string, std::string>> streams;
  // The defaulted equality compares both members, which lets EXPECT_EQ judge whole tag sets at
  // once.
  friend bool operator==(const Tags&, const Tags&) = default;
};

Tags probe(const fs::path& file) {
  // The third argument turns off exceptions, so output that is not JSON gives a discarded value
  // instead of throwing.
  auto j = json::parse(pellucora_testing::run_program({"ffprobe", "-v", "error", "-of", "json", "-show_entries",
                                                       "format_tags:stream_tags", file.string()})
                           .out,
                       nullptr, false);
  Tags t;
  // Unparsable output yields empty Tags; the comparison later then fails with a message instead of
  // the test aborting on an exception.
  if (j.is_discarded()) return t;
  // A file or stream without tags falls back to an empty object, which adds no entries.
  const json global = j["format"].value("tags", json::object());
  for (auto it = global.begin(); it != global.end(); ++it) t.file[it.key()] = it->get<std::string>();
  for (const auto& s : j.value("streams", json::array())) {
    // A map is added even for an untagged stream, which keeps stream positions aligned with their
    // indices.
    auto& m = t.streams.emplace_back();
    const json tags = s.value("tags", json::object());
    for (auto it = tags.begin(); it != tags.end(); ++it) m[it.key()] = it->get<std::string>();
  }
  return t;
}

// A muxer replaces the "encoder" tag with its own name (or, as here, with
// none): no rewrite through FFmpeg can keep it.
Tags without_encoder(Tags t) {
  // Matches the name case-folded, so every spelling of encoder is dropped, both at file level and
  // in every stream.
  auto drop = [](std::map<std::string, std::string>& m) {
    std::erase_if(m, [](auto& kv) { return lower(kv.first) == "encoder"; });
  };
  drop(t.file);
  for (auto& s : t.streams) drop(s);
  return t;
}

// Puts both parts into one JSON line for failure messages; JSON escaping shows characters such as
// \r, \v and \f visibly.
std::string dump(const Tags& t) {
  json j;
  j["file"] = t.file;
  j["streams"] = t.streams;
  return j.dump();
}

// The values a printed report loses: long ones, several long lines, a
// carriage return, trailing blanks, vertical tab and form feed, a name with a
// colon, leading spaces, FFmpeg's own escapes.
const std::vector<std::pair<std::string, std::string>>& tricky_tags() {
  // Built once on first call and returned by reference to both tests that write it; the title
  // entry gives each container a title for the edit to find.
  static const std::vector<std::pair<std::string, std::string>> tags = {
      {"title", "Old title"},
      {"comment", std::string(303, 'c')},
      {"lyrics", std::string(300, 'x') + "\n" + std::string(300, 'y') + "\n" + std::string(300, 'z')},
      {"artist", "Ann\rBob"},
      {"album", "trail  \t"},
      {"genre", "v\vf\fg"},
      {"KEY:SUB", "val"},
      {"composer", "  lead=;#\\"},
  };
  return tags;
}

void write_tricky_metadata(const fs::path& file) {
  std::string text = ";FFMETADATA1\n";
  // The ;FFMETADATA1 header has to be the first line of FFmpeg's metadata file format; escaping
  // keys and values keeps =, ;, #, backslash and newlines from ending an entry early.
  for (const auto& [k, v] : tricky_tags()) text += ffmetadata_escape(k) + "=" + ffmetadata_escape(v) + "\n";
  write_file(file, text);
}

bool has_encoder(const std::string& name) {
  // FFmpeg's help for an encoder it has starts with an "Encoder NAME" heading, so finding that
  // text decides the answer and the exit code is not consulted.
  return pellucora_testing::run_program({"ffmpeg", "-hide_banner", "-h", "encoder=" + name})
             .out.find("Encoder " + name) != std::string::npos;
}

}  // namespace

// Issue: an edit wrote every other tag back as FFmpeg's `-i` report printed it.
TEST(MediaTagsTools, UntouchedTagsComeBackByteForByteInEveryContainer) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  // The same tools are used to read and to write every container.
  const auto tools = ffmpeg_tools();
  // The metadata file is written once and serves as the second input for every container.
  write_tricky_metadata(dir / "meta.txt");
  struct Container {
    std::string name;
    std::vector<std::string> make;  // codec and muxer options
    std::string encoder;
  } containers[] = {
      {"song.mp3", {"-c:a", "libmp3lame"}, "libmp3lame"},
      {"song.flac", {"-c:a", "flac"}, "flac"},
      {"song.ogg", {"-c:a", "libvorbis"}, "libvorbis"},
      {"song.opus", {"-c:a", "libopus"}, "libopus"},
      {"song.m4a", {"-c:a", "aac"}, "aac"},
      {"clip.mp4", {"-c:a", "aac"}, "aac"},
      {"clip.mkv", {"-c:a", "flac"}, "flac"},
      {"song.wav", {}, "pcm_s16le"},
      {"song.wma", {"-c:a", "wmav2"}, "wmav2"},
      {"song.aiff", {"-write_id3v2", "1"}, "pcm_s16be"},
      {"clip.avi", {"-c:a", "pcm_s16le"}, "pcm_s16le"},
  };
  // A container whose encoder this FFmpeg build lacks is reported and skipped rather than failed.
  for (const auto& c : containers) {
    SCOPED_TRACE(c.name);
    if (!has_encoder(c.encoder)) {
      std::cout << "SKIPPED " << c.name << ": FFmpeg has no encoder " << c.encoder << "\n";
      continue;
    }
    const fs::path in = dir / c.name;
    // Input 0 is a 0.3 s sine tone and input 1 the metadata file; -map 0 takes only the audio, and
    // -map_metadata 1 copies input 1's global tags onto the output.
    std::vector<std::string> make = {"ffmpeg",
                                     "-v",
                                     "error",
                                     "-y",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "sine=duration=0.3",
                                     "-f",
                                     "ffmetadata",
                                     "-i",
                                     (dir / "meta.txt").string(),
                                     "-map",
                                     "0",
                                     "-map_metadata",
                                     "1"};
    // Vorbis and Opus hold the tags in the stream.
    if (c.name.ends_with(".ogg") || c.name.ends_with(".opus")) make.insert(make.end(), {"-map_metadata:s:a", "1:g"});
    // The container's own options go after the mapping and just before the output path, the output
    // they apply to.
    make.insert(make.end(), c.make.begin(), c.make.end());
    make.push_back(in.string());
    ASSERT_EQ(run(make), 0);
    // The expectation rests on what ffprobe reads back, not on tricky_tags, so each container is
    // judged only on the tags it kept.
    const Tags before = probe(in);

    auto report = read_metadata(tools, in);
    ASSERT_TRUE(report) << report.error().text;
    // Every value is listed whole, as `inspect` shows it.
    for (const auto& [k, v] : before.file) {
      // Entry order is not fixed, so any file-group entry with the same name and the exact same
      // value counts.
      EXPECT_TRUE(std::any_of(
          report->entries.begin(), report->entries.end(),
          [&](const MetadataEntry& e) { return e.group == MetadataGroup::file() && e.name == k && e.value == v; }))
          << "file/" << k << " is not listed as " << json(v).dump();
    }
    // The title changes, wherever the container keeps it.
    auto title = std::find_if(report->entries.begin(), report->entries.end(),
                              [](const MetadataEntry& e) { return lower(e.name) == "title"; });
    ASSERT_NE(title, report->entries.end()) << dump(before);
    // Vorbis and Opus give a Track group here, so the expected change must go to that stream's map
    // rather than the file's.
    const bool in_stream = title->group.kind == MetadataGroup::Kind::Track;
    // title is an iterator into the report, so the edit changes the entry that write_metadata will
    // receive.
    title->value = "New";
    const fs::path out = dir / ("edited-" + c.name);
    auto written = write_metadata(*report, tools, in, out);
    ASSERT_TRUE(written) << written.error().text;

    // Every other tag must come back as before; only encoder is excluded, and it is excluded from
    // both sides.
    Tags expected = without_encoder(before);
    // The group number is 1-based, so track 1 is streams[0]; at() throws if the number points past
    // the probed streams.
    auto& where = in_stream ? expected.streams.at(title->group.number - 1) : expected.file;
    // Every title key in that map is changed, whatever its case.
    for (auto& [k, v] : where)
      if (lower(k) == "title") v = "New";
    const Tags after = without_encoder(probe(out));
    EXPECT_EQ(after, expected) << "before " << dump(expected) << "\nafter  " << dump(after);
  }
}

// Issue: a phone's QuickTime keys (place, make, model, capture time) went on any edit.
TEST(MediaTagsTools, APhoneMovKeepsItsQuickTimeKeys) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  TempDir dir;
  const auto tools = ffmpeg_tools();
  const fs::path in = dir / "IMG_0001.MOV";
  // use_metadata_tags makes the MOV muxer write the com.apple.quicktime names as QuickTime keys,
  // the form exiftool reports under the Keys group.
  ASSERT_EQ(run({"ffmpeg",
                 "-v",
                 "error",
                 "-f",
                 "lavfi",
                 "-i",
                 "testsrc=size=64x48:duration=0.3",
                 "-c:v",
                 "mpeg4",
                 "-movflags",
                 "use_metadata_tags",
                 "-metadata",
                 "com.apple.quicktime.make=Apple",
                 "-metadata",
                 "com.apple.quicktime.model=iPhone 12",
                 "-metadata",
                 "com.apple.quicktime.location.ISO6709=+48.8577+002.2950+035.000/",
                 "-metadata",
                 "com.apple.quicktime.creationdate=2021-05-01T10:00:00+0200",
                 "-metadata",
                 "com.apple.quicktime.software=14.5",
                 in.string()}),
            0);
  const Tags before = probe(in);
  auto report = read_metadata(tools, in);
  ASSERT_TRUE(report) << report.error().text;
  const auto count = report->entries.size();
  std::erase_if(report->entries, [](const MetadataEntry& e) { return e.name == "com.apple.quicktime.software"; });
  // Exactly one entry must be gone, which shows the reader listed the software key once.
  ASSERT_EQ(report->entries.size(), count - 1);
  const fs::path out = dir / "edited.MOV";
  auto written = write_metadata(*report, tools, in, out);
  ASSERT_TRUE(written) << written.error().text;

  Tags expected = without_encoder(before);
  // Only the removed key leaves the expected file-level tags; everything else must match.
  expected.file.erase("com.apple.quicktime.software");
  EXPECT_EQ(without_encoder(probe(out)), expected);
  // -G1 prefixes each name with its group, such as Keys:, and -n prints values unformatted;
  // exiftool's JSON is an array with one object per file.
  auto exif = json::parse(pellucora_testing::run_program({"exiftool", "-j", "-G1", "-n", out.string()}).out)[0];
  EXPECT_EQ(exif.value("Keys:Make", ""), "Apple") << exif.dump();
  EXPECT_EQ(exif.value("Keys:Model", ""), "iPhone 12");
  EXPECT_TRUE(exif.contains("Keys:GPSCoordinates")) << exif.dump();
  EXPECT_TRUE(exif.contains("Keys:CreationDate")) << exif.dump();
  EXPECT_FALSE(exif.contains("Keys:Software")) << exif.dump();
  // The file type box's tags are not made keys of their own.
  EXPECT_FALSE(exif.contains("Keys:MajorBrand")) << exif.dump();
}

// Issue: an MKV's cover picture came back as a video track of its own.
TEST(MediaTagsTools, AMatroskaCoverStaysAnAttachmentThroughEditAndStrip) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  TempDir dir;
  const auto tools = ffmpeg_tools();
  ASSERT_EQ(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=red:size=16x16", "-frames:v", "1",
                 (dir / "cover.png").string()}),
            0);
  // An attachment carries arbitrary bytes, so text posing as a font is enough.
  write_file(dir / "font.ttf", "not really a font");
  const fs::path in = dir / "film.mkv";
  // This gives streams 0 video, 1 audio, 2 the cover and 3 the font; the Matroska muxer needs a
  // mimetype tag on each attachment.
  ASSERT_EQ(run({"ffmpeg",
                 "-v",
                 "error",
                 "-f",
                 "lavfi",
                 "-i",
                 "testsrc=size=64x48:duration=0.3",
                 "-f",
                 "lavfi",
                 "-i",
                 "sine=duration=0.3",
                 "-map",
                 "0",
                 "-map",
                 "1",
                 "-c:v",
                 "mpeg4",
                 "-c:a",
                 "flac",
                 "-metadata",
                 "title=Film",
                 "-attach",
                 (dir / "cover.png").string(),
                 "-metadata:s:2",
                 "mimetype=image/png",
                 "-metadata:s:2",
                 "title=Front",
                 "-attach",
                 (dir / "font.ttf").string(),
                 "-metadata:s:3",
                 "mimetype=application/x-truetype-font",
                 in.string()}),
            0);
  auto original = read_metadata(tools, in);
  ASSERT_TRUE(original) << original.error().text;
  // Two media streams plus two attachments.
  ASSERT_EQ(original->stream_count, 4u);
  for (const bool strip : {false, true}) {
    SCOPED_TRACE(strip ? "strip" : "edit");
    // Each pass edits its own copy, so the strip pass does not see the edit pass's title.
    MetadataReport report = *original;
    if (strip) keep_orientation_only(report.entries);
    else
      for (auto& e : report.entries)
        if (e.name == "title" && e.group == MetadataGroup::file()) e.value = "New";
    const fs::path out = dir / (strip ? "stripped.mkv" : "edited.mkv");
    auto written = write_metadata(report, tools, in, out);
    ASSERT_TRUE(written) << written.error().text;
    // The picture taken out on the way and the metadata file are gone.
    std::vector<std::string> left = {"cover.png", "edited.mkv", "film.mkv", "font.ttf", "stripped.mkv"};
    // The edit pass runs first, so stripped.mkv does not exist yet at that point.
    if (!strip) std::erase(left, std::string("stripped.mkv"));
    EXPECT_EQ(pellucora_testing::names_in(dir.path()), left);

    auto streams = json::parse(
        pellucora_testing::run_program({"ffprobe", "-v", "error", "-of", "json", "-show_entries",
                                        "stream=codec_type,codec_name:stream_disposition=attached_pic", out.string()})
            .out)["streams"];
    // Still four streams: the cover is not added as an extra track.
    ASSERT_EQ(streams.size(), 4u) << streams.dump();
    int videos = 0;
    for (const auto& s : streams) {
      if (s["codec_type"] != "video") continue;
      ++videos;
      // A video track is no attached picture; an attachment read back is one.
      EXPECT_EQ(s["disposition"]["attached_pic"], s["codec_name"] == "png" ? 1 : 0) << s.dump();
    }
    // Two video streams: the mpeg4 track and the png cover.
    EXPECT_EQ(videos, 2) << streams.dump();
    // -a lists repeated tags and -s3 prints bare values, one per line, so each attachment name
    // ends in a newline.
    const auto attached =
        pellucora_testing::run_program({"exiftool", "-a", "-s3", "-AttachedFileName", out.string()}).out;
    EXPECT_NE(attached.find("cover.png\n"), std::string::npos) << attached;
    EXPECT_NE(attached.find("font.ttf\n"), std::string::npos) << attached;
    // The picture itself, byte for byte.
    std::size_t png = 0;
    while (png < streams.size() && streams[png]["codec_name"] != "png") ++png;
    // -c copy with the data format writes the raw stream bytes to a file beside dir, not inside
    // it, so the file listing above is not disturbed.
    ASSERT_EQ(
        run({"ffmpeg", "-v", "error", "-y", "-i", out.string(), "-map", "0:" + std::to_string(png), "-c", "copy", "-f",
             "data", (dir.path().parent_path() / (dir.path().filename().string() + "-cover.bin")).string()}),
        0);
    const fs::path extracted = dir.path().parent_path() / (dir.path().filename().string() + "-cover.bin");
    // The cover must survive byte for byte.
    EXPECT_EQ(read_file(extracted), read_file(dir / "cover.png"));
    fs::remove(extracted);
  }
}

// `inspect` of several files reads them in one FFmpeg run: each gets its own
// exact tags from it, not the printed ones, and not another file's.
TEST(MediaTagsTools, SeveralFilesReadInOneRunGetTheirOwnExactTags) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  const auto tools = ffmpeg_tools();
  write_tricky_metadata(dir / "meta.txt");
  std::vector<fs::path> paths;
  // Each file gets the same tricky tags, but -metadata sets its own title, so a title from another
  // file would show.
  for (const char* name : {"a.flac", "b.mkv", "c.wav"}) {
    paths.push_back(dir / name);
    ASSERT_EQ(run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=0.3", "-f", "ffmetadata", "-i",
                   (dir / "meta.txt").string(), "-map", "0", "-map_metadata", "1", "-metadata",
                   std::string("title=") + name, paths.back().string()}),
              0);
  }
  // One result per path, in the order given.
  const auto probes = ffmpeg_probes(tools, paths);
  ASSERT_EQ(probes.size(), 3u);
  for (std::size_t k = 0; k < paths.size(); ++k) {
    SCOPED_TRACE(paths[k].filename().string());
    ASSERT_TRUE(probes[k]);
    // FFmpeg prints an "Output #" heading for each output it writes; its absence shows the run
    // only read its inputs.
    EXPECT_EQ(probes[k]->report.find("Output #"), std::string::npos);
    auto report = media_metadata_from_probe(*probes[k], paths[k]);
    ASSERT_TRUE(report) << report.error().text;
    // Returns the first file-level entry whose case-folded name matches, or "(none)" so a missing
    // tag shows up plainly in a failure.
    auto value = [&](std::string_view name) {
      for (const auto& e : report->entries)
        if (lower(e.name) == name && e.group == MetadataGroup::file()) return e.value;
      return std::string("(none)");
    };
    EXPECT_EQ(value("title"), paths[k].filename().string());
    // The 303-character comment and the carriage return inside artist must come through whole from
    // the shared run.
    EXPECT_EQ(value("comment"), std::string(303, 'c'));
    EXPECT_EQ(value("artist"), "Ann\rBob");
  }
}
