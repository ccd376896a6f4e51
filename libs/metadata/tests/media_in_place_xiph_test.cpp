// A one-tag edit of a FLAC or Ogg (Vorbis, Opus) file rewrites only its
// Vorbis comments: the vendor string and every other comment stay, the
// frames and pages keep their bytes (judged by exiftool, ffprobe's packet
// hashes, flac -t and oggz-validate); a damaged file is never written from.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <map>

#include "media_helpers.hpp"
#include "media/write.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"

using namespace metadata_test;

namespace {

std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
          static_cast<char>(v >> 24)};
}
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>(v & 0xff)};
}
std::uint32_t get_le32(const std::string& s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) | (std::uint32_t(std::uint8_t(s[at + 1])) << 8) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 16) | (std::uint32_t(std::uint8_t(s[at + 3])) << 24);
}

// A Vorbis comment list: vendor, count, comments.
std::string comment_list(const std::string& vendor, const std::vector<std::string>& comments) {
  std::string out = le32(static_cast<std::uint32_t>(vendor.size())) + vendor;
  out += le32(static_cast<std::uint32_t>(comments.size()));
  for (const auto& c : comments) out += le32(static_cast<std::uint32_t>(c.size())) + c;
  return out;
}

const std::vector<std::string> kComments = {"TITLE=Song", "Artist=Ann",    "artist=Bob",
                                            "DATE=2021",  "TRACKNUMBER=3", "REPLAYGAIN_TRACK_GAIN=-6.50 dB",
                                            "MOOD=calm"};

// ---- FLAC files as libFLAC and taggers leave them ----

std::string flac_block(unsigned type, bool last, const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(type | (last ? 0x80 : 0)), static_cast<char>(n >> 16),
                     static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)} +
         body;
}

// A FLAC file's STREAMINFO body and its frames, as FFmpeg encodes a tone.
std::pair<std::string, std::string> flac_parts(const fs::path& dir) {
  const fs::path f = dir / "tone-source.flac";
  EXPECT_EQ(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "flac",
                 "-fflags", "+bitexact", f.string()}),
            0);
  const std::string bytes = read_file(f);
  fs::remove(f);
  std::size_t at = 4;
  std::string info;
  for (bool last = false; !last && at + 4 <= bytes.size();) {
    last = (bytes[at] & 0x80) != 0;
    const std::size_t size = (std::size_t(std::uint8_t(bytes[at + 1])) << 16) |
                             (std::size_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint8_t(bytes[at + 3]);
    if ((bytes[at] & 0x7f) == 0) info = bytes.substr(at + 4, size);
    at += 4 + size;
  }
  EXPECT_EQ(info.size(), 34u);
  return {info, bytes.substr(at)};
}

std::string png_picture(const fs::path& dir) {
  const fs::path p = dir / "cover.png";
  EXPECT_EQ(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=red:size=8x8", "-frames:v", "1", p.string()}), 0);
  const std::string png = read_file(p);
  fs::remove(p);
  std::string body = be32(3) + be32(9) + "image/png" + be32(5) + "Front";
  body += be32(8) + be32(8) + be32(24) + be32(0) + be32(static_cast<std::uint32_t>(png.size())) + png;
  return body;
}

// The metadata blocks in the order given by `order`: S(treaminfo),
// T (seek table), C(omments), P(icture), and a digit for padding of that
// many KiB (0: none at all, so "0" adds nothing).
fs::path make_flac(const fs::path& dir, const std::string& order) {
  auto [info, frames] = flac_parts(dir);
  std::vector<std::pair<unsigned, std::string>> blocks;
  for (char c : order) {
    if (c == 'S') blocks.emplace_back(0, info);
    if (c == 'T') blocks.emplace_back(3, std::string(8, '\0') + std::string(8, '\0') + std::string("\x10\x00", 2));
    if (c == 'C') blocks.emplace_back(4, comment_list("reference libFLAC 1.4.2 20221022", kComments));
    if (c == 'P') blocks.emplace_back(6, png_picture(dir));
    if (c >= '1' && c <= '9') blocks.emplace_back(1, std::string(1024u * unsigned(c - '0'), '\0'));
  }
  std::string bytes = "fLaC";
  for (std::size_t i = 0; i < blocks.size(); ++i)
    bytes += flac_block(blocks[i].first, i + 1 == blocks.size(), blocks[i].second);
  const fs::path f = dir / "song.flac";
  write_file(f, bytes + frames);
  return f;
}

// ---- Ogg files with a vendor FFmpeg does not write ----

std::string base64(const std::string& in) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t v = std::uint32_t(std::uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= std::uint8_t(in[i + 2]);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

std::uint32_t ogg_crc(const std::string& page) {
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < page.size(); ++i) {
    const unsigned char c = (i >= 22 && i < 26) ? 0 : static_cast<unsigned char>(page[i]);
    crc ^= std::uint32_t{c} << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

std::string ogg_page(unsigned char type, std::uint64_t granule, std::uint32_t serial, std::uint32_t sequence,
                     const std::vector<std::string>& packets) {
  std::string lacing, data;
  for (const auto& p : packets) {
    for (std::size_t n = p.size(); n >= 255; n -= 255) lacing += '\xff';
    lacing += static_cast<char>(p.size() % 255);
    data += p;
  }
  EXPECT_LE(lacing.size(), 255u);
  std::string page = std::string("OggS\0", 5) + static_cast<char>(type);
  page += le32(static_cast<std::uint32_t>(granule)) + le32(static_cast<std::uint32_t>(granule >> 32));
  page += le32(serial) + le32(sequence) + le32(0) + static_cast<char>(lacing.size()) + lacing + data;
  const std::string crc = le32(ogg_crc(page));
  page.replace(22, 4, crc);
  return page;
}

// Header packets as pages numbered from `sequence`, a page full at 255
// segments; a page on which no packet ends has no granule.
std::vector<std::string> ogg_header_pages(std::uint32_t serial, std::uint32_t sequence,
                                          const std::vector<std::string>& packets) {
  std::vector<std::string> out;
  std::string lacing, data;
  bool continued = false, ends = false;
  auto flush = [&](bool next_continued) {
    std::string page = std::string("OggS\0", 5) + static_cast<char>(continued ? 1 : 0);
    page += ends ? std::string(8, '\0') : std::string(8, '\xff');
    page += le32(serial) + le32(sequence++) + le32(0) + static_cast<char>(lacing.size()) + lacing + data;
    page.replace(22, 4, le32(ogg_crc(page)));
    out.push_back(page);
    lacing.clear();
    data.clear();
    continued = next_continued;
    ends = false;
  };
  for (const auto& p : packets) {
    for (std::size_t pos = 0;;) {
      if (lacing.size() == 255) flush(pos > 0);
      const std::size_t n = std::min<std::size_t>(p.size() - pos, 255);
      lacing += static_cast<char>(n);
      data += p.substr(pos, n);
      pos += n;
      if (n < 255) break;
    }
    ends = true;
  }
  flush(false);
  return out;
}

struct OggParts {
  std::string first_page;
  std::vector<std::string> headers;  ///< the packets after the first, up to the sound
  std::size_t header_pages = 0;
  std::string sound_pages;
  std::uint32_t serial = 0;
};

// The pages FFmpeg wrote: its header packets taken apart, the sound kept.
OggParts ogg_parts(const std::string& bytes, std::size_t header_packets) {
  OggParts out;
  std::size_t at = 0;
  std::string packet;
  for (int page = 0; at + 27 <= bytes.size(); ++page) {
    const std::size_t count = std::uint8_t(bytes[at + 26]);
    std::size_t data = at + 27 + count;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t n = std::uint8_t(bytes[at + 27 + i]);
      packet += bytes.substr(data, n);
      data += n;
      if (n < 255 && page > 0) out.headers.push_back(std::exchange(packet, {}));
    }
    if (page == 0) {
      out.first_page = bytes.substr(0, data);
      out.serial = get_le32(bytes, 14);
      packet.clear();
    } else {
      ++out.header_pages;
    }
    at = data;
    if (page > 0 && out.headers.size() == header_packets) break;
  }
  EXPECT_EQ(out.headers.size(), header_packets);
  out.sound_pages = bytes.substr(at);
  return out;
}

// An Ogg Vorbis or Opus file whose comment header holds `comments` and a
// vendor string as libvorbis or libopus writes it; the sound pages
// renumbered when the headers take more pages than FFmpeg's did.
fs::path make_ogg(const fs::path& dir, bool opus, const std::vector<std::string>& comments = kComments) {
  const fs::path f = dir / (opus ? "song.opus" : "song.ogg");
  EXPECT_EQ(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a",
                 opus ? "libopus" : "libvorbis", "-fflags", "+bitexact", f.string()}),
            0);
  OggParts parts = ogg_parts(read_file(f), opus ? 1 : 2);
  std::string comment = opus ? std::string("OpusTags") : std::string("\x03vorbis", 7);
  comment += comment_list(opus ? "libopus 1.3.1" : "Xiph.Org libVorbis I 20200704 (Reducing Environment)", comments);
  if (!opus) comment += '\x01';  // the framing bit
  parts.headers[0] = comment;
  std::string bytes = parts.first_page;
  const auto pages = ogg_header_pages(parts.serial, 1, parts.headers);
  for (const auto& p : pages) bytes += p;
  std::string& sound = parts.sound_pages;
  for (std::size_t at = 0; at + 27 <= sound.size();) {
    const std::size_t count = std::uint8_t(sound[at + 26]);
    std::size_t end = at + 27 + count;
    for (std::size_t i = 0; i < count; ++i) end += std::uint8_t(sound[at + 27 + i]);
    sound.replace(at + 18, 4, le32(get_le32(sound, at + 18) + pages.size() - parts.header_pages));
    sound.replace(at + 22, 4, le32(ogg_crc(sound.substr(at, end - at))));
    at = end;
  }
  write_file(f, bytes + sound);
  return f;
}

// ---- judges ----

// Every tag exiftool finds, by group and name, binary ones as their bytes,
// without the file system's.
std::map<std::string, std::string> exif_tags(const fs::path& file) { return metadata_test::exif_tags(file, "-b"); }

struct Case {
  const char* what;
  std::function<fs::path(const fs::path&)> make;
  std::function<void(MetadataReport&)> change;
  std::vector<std::string> changed;  ///< exiftool tags that may differ (and must, when present)
  bool same_size;                    ///< padding takes the difference: no frame moves
};

}  // namespace

// Issue: a FLAC or Ogg edit went through FFmpeg's remux, which replaced the
// vendor string with its own ("Lavf…"), dropped the `encoder` comment and
// rebuilt the padding.
TEST(MediaInPlaceXiph, AOneTagEditChangesOnlyThatComment) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  const bool flac_test = installed("flac", "the FLAC files are not judged by it");
  const bool ogg_test = installed("oggz-validate", "the Ogg files are not judged by it");
  const std::string long_title(3000, 'L');
  const std::vector<Case> cases = {
      {"a FLAC title, padding after the comments",
       [](const fs::path& d) { return make_flac(d, "STC4P"); },
       [](MetadataReport& r) { set(r, "file", "TITLE", "Another song"); },
       {"Vorbis:Title", "FLAC:Padding"},
       true},
      {"a FLAC artist given twice removed, the padding before the comments",
       [](const fs::path& d) { return make_flac(d, "ST1PC"); },
       [](MetadataReport& r) { remove(r, "file", "artist"); },
       {"Vorbis:Artist", "FLAC:Padding"},
       true},
      {"a FLAC title longer than its padding: the block grows, the seek table still holds",
       [](const fs::path& d) { return make_flac(d, "STC1P"); },
       [&](MetadataReport& r) { set(r, "file", "TITLE", long_title); },
       {"Vorbis:Title"},
       false},
      {"a FLAC title that takes the whole padding block",
       [](const fs::path& d) { return make_flac(d, "STPC1"); },
       [](MetadataReport& r) { set(r, "file", "TITLE", "Song" + std::string(1024 + 4, 'x')); },
       {"Vorbis:Title", "FLAC:Padding"},
       true},
      {"a FLAC with no padding, its last block the comments, a track number removed",
       [](const fs::path& d) { return make_flac(d, "STPC"); },
       [](MetadataReport& r) { remove(r, "file", "track"); },
       {"Vorbis:TrackNumber", "FLAC:Padding"},
       true},
      {"a FLAC with an ID3v2 tag in front, which FFmpeg does not list and which stays",
       [](const fs::path& d) {
         const fs::path mp3 = d / "tag.mp3";
         EXPECT_EQ(
             run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=0.2", "-c:a", "libmp3lame",
                  "-id3v2_version", "3", "-metadata", "title=From ID3", "-metadata", "artist=Someone", mp3.string()}),
             0);
         const std::string tag = read_file(mp3);
         const std::size_t size = 10 + ((std::size_t(tag[6] & 0x7f) << 21) | (std::size_t(tag[7] & 0x7f) << 14) |
                                        (std::size_t(tag[8] & 0x7f) << 7) | std::size_t(tag[9] & 0x7f));
         const fs::path f = make_flac(d, "STC4");
         write_file(f, tag.substr(0, size) + read_file(f));
         return f;
       },
       [](MetadataReport& r) { set(r, "file", "TITLE", "Another song"); },
       {"Vorbis:Title", "FLAC:Padding"},
       true},
      {"an Ogg Vorbis title",
       [](const fs::path& d) { return make_ogg(d, false); },
       [](MetadataReport& r) { set(r, "track1-audio", "TITLE", "Another song"); },
       {"Vorbis:Title"},
       false},
      {"an Ogg Vorbis title of 70000 letters: more header pages, the rest renumbered",
       [](const fs::path& d) { return make_ogg(d, false); },
       [](MetadataReport& r) { set(r, "track1-audio", "TITLE", std::string(70000, 'x')); },
       {"Vorbis:Title"},
       false},
      {"an Ogg Vorbis title of 70000 letters made short: fewer header pages",
       [](const fs::path& d) {
         auto comments = kComments;
         comments[0] = "TITLE=" + std::string(70000, 'x');
         return make_ogg(d, false, comments);
       },
       [](MetadataReport& r) { set(r, "track1-audio", "TITLE", "Short"); },
       {"Vorbis:Title"},
       false},
      {"an Opus title beside a cover picture in the comments, which the remux could not copy",
       [](const fs::path& d) {
         auto comments = kComments;
         comments.push_back("METADATA_BLOCK_PICTURE=" + base64(png_picture(d)));
         return make_ogg(d, true, comments);
       },
       [](MetadataReport& r) { set(r, "track1-audio", "TITLE", "Another song"); },
       {"Vorbis:Title"},
       false},
      {"an Opus artist given twice removed and a mood changed",
       [](const fs::path& d) { return make_ogg(d, true); },
       [](MetadataReport& r) {
         remove(r, "track1-audio", "artist");
         set(r, "track1-audio", "MOOD", "bright");
       },
       {"Opus:Artist", "Opus:Mood", "Vorbis:Artist", "Vorbis:Mood"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path in = c.make(dir.path());
    const auto before = exif_tags(in);
    ASSERT_FALSE(before.empty());
    const fs::path out = edit(in, c.change);
    ASSERT_FALSE(out.empty());
    // The padding may stay as it was; exiftool reckons an Ogg file's length
    // from its size.
    std::vector<std::string> changed, ignored;
    for (const auto& name : c.changed) (name.find("Padding") == std::string::npos ? changed : ignored).push_back(name);
    if (in.extension() != ".flac") ignored.push_back("Composite:Duration");
    expect_only_changed(before, exif_tags(out), changed, ignored, 200);
    EXPECT_EQ(packets(in), packets(out));
    const std::string old_bytes = read_file(in), new_bytes = read_file(out);
    if (c.same_size) {
      // The frames where they were, byte for byte.
      EXPECT_EQ(old_bytes.size(), new_bytes.size());
      const std::size_t frames = old_bytes.size() - 8000;
      if (old_bytes.size() == new_bytes.size()) EXPECT_EQ(old_bytes.substr(frames), new_bytes.substr(frames));
    }
    if (in.extension() == ".flac" && flac_test) {
      EXPECT_EQ(run({"flac", "-t", "-s", out.string()}), 0);
    }
    if (in.extension() != ".flac" && ogg_test) {
      EXPECT_EQ(run({"oggz-validate", out.string()}), 0);
    }
  }
}

namespace {

using inplace::TagChange;

// A FLAC file's bytes without FFmpeg: the blocks as `make_flac` orders them,
// a fake stream info and a few bytes standing for the frames.
std::string synthetic_flac(const std::vector<std::string>& comments = kComments, unsigned padding = 64) {
  std::string bytes = "fLaC" + flac_block(0, false, std::string(34, '\x01'));
  bytes += flac_block(4, padding == 0, comment_list("reference libFLAC 1.4.2 20221022", comments));
  if (padding) bytes += flac_block(1, true, std::string(padding, '\0'));
  return bytes + std::string("\xff\xf8 frames", 9);
}

std::optional<std::string> apply(const std::string& file, const std::vector<TagChange>& changes, bool ogg = false) {
  auto splices = ogg ? inplace::ogg_splices(file, changes) : inplace::flac_splices(file, changes);
  if (!splices) return std::nullopt;
  std::string out;
  for (auto piece : inplace::spliced(file, *splices)) out += piece;
  return out;
}

const std::vector<TagChange> kTitle = {TagChange{MetadataGroup::file(), "TITLE", "New"}};

}  // namespace

// The layouts of the blocks after an edit: the padding that takes up the
// difference, the last-block flag, the comments kept in their order.
TEST(MediaInPlaceXiph, FlacBlocksAreLaidOutAgainRightly) {
  // Three letters more ("Song" to "Another"), taken from the padding.
  const std::string file = synthetic_flac();
  auto out = apply(file, {TagChange{MetadataGroup::file(), "TITLE", "Another"}});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), file.size());
  std::string expected = "fLaC" + flac_block(0, false, std::string(34, '\x01'));
  auto comments = kComments;
  comments[0] = "TITLE=Another";
  expected += flac_block(4, false, comment_list("reference libFLAC 1.4.2 20221022", comments));
  expected += flac_block(1, true, std::string(61, '\0')) + std::string("\xff\xf8 frames", 9);
  EXPECT_EQ(*out, expected);

  // A name given twice under two spellings: one comment under the spelling
  // FFmpeg shows (the last), where the first was.
  out = apply(file, {TagChange{MetadataGroup::track("Audio", 1), "artist", "Eve"}});
  EXPECT_FALSE(out) << "a FLAC's tags are the file's";
  out = apply(file, {TagChange{MetadataGroup::file(), "artist", "Eve"}, TagChange{MetadataGroup::file(), "track", {}}});
  ASSERT_TRUE(out);
  comments = {"TITLE=Song", "artist=Eve", "DATE=2021", "REPLAYGAIN_TRACK_GAIN=-6.50 dB", "MOOD=calm"};
  EXPECT_NE(out->find(comment_list("reference libFLAC 1.4.2 20221022", comments)), std::string::npos);
  EXPECT_EQ(out->size(), file.size());

  // The padding used up to its header: it goes and the comments are last.
  out = apply(file, {TagChange{MetadataGroup::file(), "TITLE", "Song" + std::string(68, 'x')}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), file.size());
  EXPECT_EQ(static_cast<unsigned char>((*out)[42]), 0x84u) << "the comments carry the last-block flag";

  // Room freed with no padding becomes padding, which is then last.
  const std::string bare = synthetic_flac(kComments, 0);
  out = apply(bare, {TagChange{MetadataGroup::file(), "MOOD", {}}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), bare.size());
  EXPECT_EQ(static_cast<unsigned char>((*out)[42]), 0x04u);
  const std::size_t pad = 42 + 4 + (std::uint8_t((*out)[45]) | (std::uint8_t((*out)[44]) << 8));
  EXPECT_EQ(static_cast<unsigned char>((*out)[pad]), 0x81u);

  // FFmpeg's names for four Vorbis keys lead back to the key the file used.
  out = apply(file, {TagChange{MetadataGroup::file(), "track", "4"}});
  ASSERT_TRUE(out);
  EXPECT_NE(out->find(le32(13) + "TRACKNUMBER=4"), std::string::npos);

  // A name the file does not have is not this writer's.
  EXPECT_FALSE(apply(file, {TagChange{MetadataGroup::file(), "COMPOSER", "Ann"}}));
}

// Cut and damaged files: lengths past the end or overflowing, counts that
// lie. The writer takes none of them (the remux or its error decides), and
// reads nothing outside the file.
TEST(MediaInPlaceXiph, DamagedFlacFilesAreNotWrittenFrom) {
  const std::string good = synthetic_flac();
  ASSERT_TRUE(apply(good, kTitle));
  auto with = [&](std::size_t at, const std::string& bytes) {
    std::string f = good;
    f.replace(at, bytes.size(), bytes);
    return f;
  };
  const std::size_t comments = 42;  // the comment block's header
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"cut inside the comments", good.substr(0, 60)},
      {"cut after the stream info", good.substr(0, 42)},
      {"the comment block's length past the end", with(comments + 1, "\x7f\xff\xff")},
      {"the vendor's length past the block", with(comments + 4, le32(0xfffffff0u))},
      {"a comment count no block can hold", with(comments + 4 + 4 + 32, le32(0xffffffffu))},
      {"a comment's length overflowing", with(comments + 4 + 4 + 32 + 4, le32(0xfffffffeu))},
      {"no block marked last before the end", with(good.size() - 9 - 64 - 4, "\x01")},
      {"a second comment block",
       good.substr(0, 42) + flac_block(4, false, comment_list("v", {"TITLE=a"})) + good.substr(42)},
      {"no stream info first", with(4, "\x02")},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(apply(bytes, kTitle));
  }
}

namespace {

std::string vorbis_id() {
  std::string id("\x01vorbis", 7);
  id += le32(0) + std::string(1, '\x01') + le32(44100) + le32(0) + le32(80000) + le32(0) + "\xb8\x01";
  return id;
}

// An Ogg Vorbis stream of made-up packets: headers, then three sound pages.
std::string synthetic_ogg(std::uint32_t serial = 7) {
  std::string comment =
      std::string("\x03vorbis", 7) + comment_list("Xiph.Org libVorbis I 20200704", kComments) + "\x01";
  std::string f = ogg_page(2, 0, serial, 0, {vorbis_id()});
  f += ogg_page(0, 0, serial, 1, {comment, std::string("\x05vorbis setup", 13)});
  f += ogg_page(0, 1024, serial, 2, {std::string(300, 'a'), std::string(200, 'b')});
  f += ogg_page(0, 2048, serial, 3, {std::string(100, 'c')});
  f += ogg_page(4, 3000, serial, 4, {std::string(50, 'd')});
  return f;
}

const std::vector<TagChange> kOggTitle = {TagChange{MetadataGroup::track("Audio", 1), "TITLE", "New"}};
const std::vector<TagChange> kOggLongTitle = {
    TagChange{MetadataGroup::track("Audio", 1), "TITLE", std::string(70000, 'x')}};

}  // namespace

TEST(MediaInPlaceXiph, OggPagesAreRenumberedAndTheirChecksumsMadeAgain) {
  const std::string file = synthetic_ogg();
  auto out = apply(file, kOggTitle, true);
  ASSERT_TRUE(out);
  // The sound pages keep every byte when the headers keep their page count.
  const std::size_t sound = file.find("OggS", file.find("\x05vorbis"));
  EXPECT_EQ(out->substr(out->size() - (file.size() - sound)), file.substr(sound));

  out = apply(file, kOggLongTitle, true);
  ASSERT_TRUE(out);
  // 70000 letters take two header pages: every later page one number more,
  // its checksum right, its granule as it was.
  std::vector<std::uint32_t> sequences;
  std::vector<std::uint64_t> granules;
  for (std::size_t at = 0; at < out->size();) {
    ASSERT_EQ(out->compare(at, 4, "OggS"), 0);
    const std::size_t count = std::uint8_t((*out)[at + 26]);
    std::size_t end = at + 27 + count;
    for (std::size_t i = 0; i < count; ++i) end += std::uint8_t((*out)[at + 27 + i]);
    const std::string page = out->substr(at, end - at);
    EXPECT_EQ(get_le32(page, 22), ogg_crc(page)) << "page " << sequences.size();
    sequences.push_back(get_le32(page, 18));
    granules.push_back(get_le32(page, 6));
    at = end;
  }
  EXPECT_EQ(sequences, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(std::vector<std::uint64_t>(granules.end() - 3, granules.end()),
            (std::vector<std::uint64_t>{1024, 2048, 3000}));
  EXPECT_EQ(granules[1], 0xffffffffu) << "no packet ends on the first comment page";
}

TEST(MediaInPlaceXiph, DamagedOrChainedOggFilesAreNotWrittenFrom) {
  const std::string good = synthetic_ogg();
  const std::size_t second = good.find("OggS", 4);
  const std::size_t sound = good.find("OggS", good.find("\x05vorbis"));
  auto flip = [&](std::size_t at) {
    std::string f = good;
    f[at] = static_cast<char>(f[at] ^ 0x10);
    return f;
  };
  struct Damage {
    const char* what;
    std::string bytes;
    const std::vector<TagChange>& changes;
  };
  const std::vector<Damage> cases = {
      {"a header page's checksum wrong", flip(second + 22), kOggTitle},
      {"a comment header byte changed under its checksum", flip(second + 40), kOggTitle},
      {"a sound page's checksum wrong, the page renumbered", flip(sound + 22), kOggLongTitle},
      {"the last page cut", good.substr(0, good.size() - 10), kOggTitle},
      {"a lacing value past the end", good.substr(0, second + 27 + 2), kOggTitle},
      {"a chained file: a second stream after the first", good + synthetic_ogg(9), kOggTitle},
      {"a second stream on the way", good.substr(0, sound) + ogg_page(0, 0, 9, 2, {"x"}) + good.substr(sound),
       kOggTitle},
      {"the comments' count past the packet",
       [&] {
         std::string f = good;
         const std::size_t count = f.find("\x03vorbis") + 7 + 4 + 29;
         f.replace(count, 4, le32(0x40000000u));
         // Its checksum made right, so that only the count is wrong.
         const std::string page = f.substr(second, sound - second);
         f.replace(second + 22, 4, le32(ogg_crc(page)));
         return f;
       }(),
       kOggTitle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(apply(c.bytes, c.changes, true));
  }
  // A sound page's wrong checksum is kept as it was when no page is renumbered.
  EXPECT_TRUE(apply(flip(sound + 22), kOggTitle, true));
}
