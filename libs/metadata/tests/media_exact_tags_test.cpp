// The exact tags of a media file (FFmpeg's metadata file, not its printed
// report) and what a rewrite asks of each output format's muxer.
#include <gtest/gtest.h>

#include <algorithm>

#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"

using namespace pellucora_metadata;
namespace fs = std::filesystem;

namespace {

// value_of indexes entries by the position of a name in this list, so it relies on one name per
// entry, in entry order.
std::vector<std::string> names(const MetadataReport& r) { return metadata_field_names(r.entries); }

// The first entry with that field name wins. A missing name gives "(none)", so a failed comparison
// prints something readable.
std::string value_of(const MetadataReport& r, std::string_view name) {
  const auto all = names(r);
  const auto at = std::find(all.begin(), all.end(), name);
  return at == all.end() ? "(none)" : r.entries[static_cast<std::size_t>(at - all.begin())].value;
}

// The run must appear in `args` as consecutive elements, so a flag is only found together with the
// value that follows it.
bool has(const std::vector<std::string>& args, const std::vector<std::string>& run) {
  return std::search(args.begin(), args.end(), run.begin(), run.end()) != args.end();
}

// What FFmpeg prints for a file whose tags its report cannot show as they are.
constexpr const char* kPrinted =
    "Input #0, matroska,webm, from 'a.mkv':\n"
    "  Metadata:\n"
    "    title           : a b\n"
    "    KEY             : SUB             : val\n"
    "    ENCODER         : Lavf59.27.100\n"
    "    COMMENT         : LLL\n"
    "    ALBUM           : vfg =;#\n"
    "    ARTIST          : trail\n"
    "                    : next\\\n"
    "  Duration: 00:00:01.00, start: 0.000000, bitrate: 10 kb/s\n"
    "  Chapters:\n"
    "    Chapter #0:0: start 0.000000, end 0.500000\n"
    "  Stream #0:0: Video: mpeg4, yuv420p, 64x48\n"
    "  Stream #0:1(eng): Audio: aac, 44100 Hz, mono\n"
    "    Metadata:\n"
    "      title           : Voice\n";

}  // namespace

TEST(ExactTags, TheMetadataFileGivesEveryValueByteForByte) {
  // The printed report shows COMMENT as "LLL", so this value can only come from the metadata file.
  const std::string long_value(303, 'L');
  // Three lines of 300 characters each, stored as a chapter tag. The printed report shows no
  // chapter tags at all.
  const std::string lyrics = std::string(300, 'x') + "\n" + std::string(300, 'y') + "\n" + std::string(300, 'z');
  // As FFmpeg writes it: "#;=\" and line feeds escaped, a carriage return as it is;
  // the muxer has dropped the encoder and moved the last tag into its place.
  const std::string text =
      ";FFMETADATA1\ntitle=a\rb\nKEY:SUB=val\nARTIST=trail  \t\\\nnext\\\\\nCOMMENT=" + long_value +
      "\nALBUM=v\vf\fg \\=\\;\\#\n[STREAM]\n[STREAM]\nlanguage=eng\ntitle=Voice\n"
      "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=\nLYRICS=" +
      [&] {
        // Each line feed in the value is preceded by a backslash, which is how the metadata file
        // continues a value onto the next line.
        std::string s;
        for (char c : lyrics) s += c == '\n' ? std::string("\\\n") : std::string(1, c);
        return s;
      }() +
      "\n";
  // The first [STREAM] section is empty (the video) and the second holds the audio tags, which
  // gives two streams and one chapter.
  auto tags = parse_ffmetadata(text);
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->streams.size(), 2u);
  ASSERT_EQ(tags->chapters.size(), 1u);

  MetadataReport r;
  r.container = MetadataContainer::Media;
  // The printed line "KEY : SUB : val" is split at the first colon, so the name comes out as KEY.
  // The exact tags correct it to KEY:SUB.
  parse_ffmpeg_report(kPrinted, r);
  ASSERT_EQ(value_of(r, "file/KEY"), "SUB             : val");
  ASSERT_TRUE(use_exact_tags(r, *tags));
  // File tags keep the printed order, and ENCODER stays even though the metadata file lacks it.
  // The chapter's empty title and its timing keys make no entry. The audio stream, index 1, is
  // named track2-audio.
  EXPECT_EQ(names(r), (std::vector<std::string>{"file/title", "file/KEY:SUB", "file/ENCODER", "file/COMMENT",
                                                "file/ALBUM", "file/ARTIST", "chapter1/LYRICS", "track2-audio/language",
                                                "track2-audio/title"}));
  EXPECT_EQ(value_of(r, "file/title"), "a\rb");
  EXPECT_EQ(value_of(r, "file/KEY:SUB"), "val");
  EXPECT_EQ(value_of(r, "file/ENCODER"), "Lavf59.27.100");
  EXPECT_EQ(value_of(r, "file/COMMENT"), long_value);
  // The vertical tab and form feed pass through unchanged, and the escaped "=;#" lose their
  // backslashes.
  EXPECT_EQ(value_of(r, "file/ALBUM"), "v\vf\fg =;#");
  EXPECT_EQ(value_of(r, "chapter1/LYRICS"), lyrics);
  EXPECT_EQ(value_of(r, "track2-audio/language"), "eng");
  EXPECT_TRUE(std::all_of(r.entries.begin(), r.entries.end(), [](const MetadataEntry& e) { return e.editable; }));
  // The ARTIST line ran on past an escaped line feed and ended in a backslash.
  EXPECT_EQ(tags->global[2], (std::pair<std::string, std::string>{"ARTIST", "trail  \t\nnext\\"}));
  // The language is a tag now: removed, it is not put back.
  std::erase_if(r.entries, [](const MetadataEntry& e) { return e.name == "language"; });
  EXPECT_EQ(ffmetadata_text(r).find("language"), std::string::npos) << ffmetadata_text(r);
  // Written back, every value is escaped as FFmpeg reads it and reads back the same.
  auto again = parse_ffmetadata(ffmetadata_text(r));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->global.size(), 6u);
  EXPECT_EQ(again->global[3].second, long_value);
  EXPECT_EQ(again->global[5].second, "trail  \t\nnext\\");
  EXPECT_EQ(again->chapters[0].back().second, lyrics);
}

TEST(ExactTags, TagsOfOtherStreamsOrNoneLeaveThePrintedValues) {
  MetadataReport r;
  parse_ffmpeg_report(kPrinted, r);
  const auto printed = names(r);
  // Three streams against the report's two: use_exact_tags refuses, and the printed entries stay
  // untouched.
  auto three = parse_ffmetadata(";FFMETADATA1\ntitle=x\n[STREAM]\n[STREAM]\n[STREAM]\n[CHAPTER]\nTIMEBASE=1/1000\n");
  ASSERT_TRUE(three);
  EXPECT_FALSE(use_exact_tags(r, *three));
  EXPECT_EQ(names(r), printed);
  // Empty text, and text without the ";FFMETADATA1" header, give no tags.
  EXPECT_FALSE(parse_ffmetadata(""));
  EXPECT_FALSE(parse_ffmetadata("Error opening output file\n"));
  // A run that wrote nothing leaves the printed values.
  auto report = media_metadata_from_probe(MediaProbe{kPrinted, ""}, "a.mkv");
  ASSERT_TRUE(report);
  EXPECT_EQ(names(*report), printed);
}

TEST(ExactTags, TheProbeRunCopiesEveryStreamIntoTheMetadataFileWithoutReadingPackets) {
  // Every stream is mapped and copied, unknown ones included, and "-frames 0" writes no packets.
  // The ffmetadata output goes to standard output.
  const auto args = ffmpeg_probe_args("/w/a.mkv");
  EXPECT_EQ(args, (std::vector<std::string>{"-hide_banner", "-i", "/w/a.mkv", "-map", "0", "-c", "copy",
                                            "-copy_unknown", "-map_metadata", "0", "-frames", "0", "-fflags",
                                            "+bitexact", "-f", "ffmetadata", "pipe:1"}));
}

TEST(MediaTargets, EachMuxerGetsWhatKeepsTheFilesTags) {
  MetadataReport phone;
  phone.container = MetadataContainer::Media;
  parse_ffmpeg_report(
      "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'p.mov':\n"
      "  Metadata:\n"
      "    major_brand     : qt  \n"
      "    com.apple.quicktime.make: Apple\n"
      "  Stream #0:0[0x1](und): Video: h264, yuv420p, 64x48\n",
      phone);
  // The com.apple.quicktime.make key makes the mov output ask for use_metadata_tags.
  auto args = ffmetadata_args(phone, "/w/p.mov", "/w/o.ffmeta.txt", "/w/o.mov");
  EXPECT_TRUE(has(args, {"-movflags", "use_metadata_tags"}));
  // For the mov target, major_brand is left out of the text and only the make key is written.
  EXPECT_EQ(ffmetadata_text(phone, media_target(phone, "/w/o.mov")),
            ";FFMETADATA1\ncom.apple.quicktime.make=Apple\n[STREAM]\n");
  // Without such a key the file's tags stay where the muxer puts them by default.
  phone.entries.erase(phone.entries.begin() + 1);
  EXPECT_FALSE(has(ffmetadata_args(phone, "/w/p.mov", "/w/o.ffmeta.txt", "/w/o.mov"), {"-movflags"}));
  EXPECT_FALSE(has(ffmetadata_args(phone, "/w/p.mkv", "/w/o.ffmeta.txt", "/w/o.mkv"), {"-movflags"}));

  MetadataReport song;
  parse_ffmpeg_report(
      "Input #0, avi, from 'a.avi':\n"
      "  Metadata:\n"
      "    product         : Album\n"
      "    software        : Lavf58\n"
      "    title           : T\n"
      "  Stream #0:0: Audio: pcm_s16le, 44100 Hz, mono\n",
      song);
  // The AVI target writes product as IPRD and software as ISFT. The mp3 target keeps the printed
  // names, and title stays as it is in both.
  EXPECT_EQ(ffmetadata_text(song, media_target(song, "/w/o.avi")),
            ";FFMETADATA1\nIPRD=Album\nISFT=Lavf58\ntitle=T\n[STREAM]\n");
  EXPECT_EQ(ffmetadata_text(song, media_target(song, "/w/o.mp3")),
            ";FFMETADATA1\nproduct=Album\nsoftware=Lavf58\ntitle=T\n[STREAM]\n");
  // The uppercase ".AIFF" extension still counts as AIFF. A WAV output gets no ID3v2 flag.
  EXPECT_TRUE(has(ffmetadata_args(song, "/w/a.aiff", "/w/o.ffmeta.txt", "/w/o.AIFF"), {"-write_id3v2", "1"}));
  EXPECT_FALSE(has(ffmetadata_args(song, "/w/a.wav", "/w/o.ffmeta.txt", "/w/o.wav"), {"-write_id3v2", "1"}));
}

// Issue: a remux dropped a broadcast WAV's bext chunk and made an ID3v2.3 tag 2.4;
// then it gave a WAV without one an empty bext chunk (a time reference of 0).
TEST(MediaTargets, TheRemuxKeepsBextAndTheTagsID3Version) {
  pellucora_testing::TempDir dir;
  MetadataReport song;
  const fs::path v3 = dir / "v3.mp3", v4 = dir / "v4.mp3";
  pellucora_testing::write_file(v3, std::string("ID3\x03\0\0\0\0\0\0", 10));
  pellucora_testing::write_file(v4, std::string("ID3\x04\0\0\0\0\0\0", 10));
  // No entries, or only a date, give no bext flag. A time_reference turns it on, for WAV outputs
  // only.
  EXPECT_FALSE(has(ffmetadata_args(song, "/w/a.wav", "/w/o.ffmeta.txt", "/w/o.wav"), {"-write_bext", "1"}));
  MetadataReport take;
  take.entries.push_back(text_metadata_entry("date", "2005-08-08", MetadataGroup::file()));
  EXPECT_FALSE(has(ffmetadata_args(take, "/w/a.wav", "/w/o.ffmeta.txt", "/w/o.wav"), {"-write_bext", "1"}));
  take.entries.push_back(text_metadata_entry("time_reference", "441000", MetadataGroup::file()));
  EXPECT_TRUE(has(ffmetadata_args(take, "/w/a.wav", "/w/o.ffmeta.txt", "/w/o.wav"), {"-write_bext", "1"}));
  EXPECT_FALSE(has(ffmetadata_args(take, "/w/a.flac", "/w/o.ffmeta.txt", "/w/o.flac"), {"-write_bext", "1"}));
  // The input's fourth byte is its ID3 major version. Version 3 asks the muxer for 3, and version
  // 4 adds no flag.
  EXPECT_TRUE(has(ffmetadata_args(song, v3, "/w/o.ffmeta.txt", "/w/o.mp3"), {"-id3v2_version", "3"}));
  EXPECT_FALSE(has(ffmetadata_args(song, v4, "/w/o.ffmeta.txt", "/w/o.mp3"), {"-id3v2_version", "3"}));
}

TEST(MediaTargets, AMatroskaCoverIsAttachedAgainNotCopiedAsAVideoTrack) {
  MetadataReport r;
  parse_ffmpeg_report(
      "Input #0, matroska,webm, from 'a.mkv':\n"
      "  Stream #0:0: Video: mpeg4, yuv420p, 64x48\n"
      "  Stream #0:1: Video: png, rgb24(pc), 16x16, 90k tbr, 90k tbn (attached pic)\n"
      "    Metadata:\n"
      "      filename        : cover.png\n"
      "      mimetype        : image/png\n"
      "      title           : Front\n"
      "  Stream #0:2: Attachment: ttf\n"
      "    Metadata:\n"
      "      filename        : f.ttf\n"
      "      mimetype        : application/x-truetype-font\n"
      "  Stream #0:3: Audio: aac, 44100 Hz, mono\n",
      r);
  ASSERT_EQ(r.streams.size(), 4u);
  EXPECT_TRUE(r.streams[1].attached_picture);
  // Only stream 1, the attached picture, is taken out for Matroska. An mp4 target takes out
  // nothing.
  EXPECT_EQ(attached_streams(r, media_target(r, "/w/o.mkv")), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(attached_streams(r, media_target(r, "/w/o.mp4")).empty());
  EXPECT_EQ(attachment_path("/w/o.mkv", 1), "/w/o.attachment1");
  // The picture stream is copied raw into the file named by attachment_path.
  EXPECT_EQ(attachment_args(r, "/w/a.mkv", "/w/o.mkv"),
            (std::vector<std::string>{"-v", "error", "-y", "-i", "/w/a.mkv", "-map", "0:1", "-c", "copy", "-f", "data",
                                      "/w/o.attachment1"}));
  const auto args = ffmetadata_args(r, "/w/a.mkv", "/w/o.ffmeta.txt", "/w/o.mkv");
  // The picture stream is left out of the map and comes back as an attachment.
  EXPECT_TRUE(has(args, {"-map", "0", "-map", "-0:1", "-attach", "/w/o.attachment1", "-c", "copy"}));
  // The copied streams 0, 2 and 3 become outputs 0 to 2 and take their metadata from those
  // sections of input 1, the metadata file. The attachment becomes output 3, gets section 1 and
  // has its filename set.
  EXPECT_TRUE(has(args, {"-map_metadata:s:0", "1:s:0", "-map_metadata:s:1", "1:s:2", "-map_metadata:s:2", "1:s:3",
                         "-map_metadata:s:3", "1:s:1", "-metadata:s:3", "filename=cover.png", "-fflags"}));
  // Stripped, an attachment keeps the name and type it cannot exist without.
  keep_orientation_only(r.entries);
  // The picture's title goes, but both attachments keep filename and mimetype. The first section
  // (video) and the last (audio) are empty.
  EXPECT_EQ(ffmetadata_text(r, media_target(r, "/w/o.mkv")),
            ";FFMETADATA1\n[STREAM]\n[STREAM]\nfilename=cover.png\nmimetype=image/png\n[STREAM]\nfilename=f.ttf\n"
            "mimetype=application/x-truetype-font\n[STREAM]\n");
}
