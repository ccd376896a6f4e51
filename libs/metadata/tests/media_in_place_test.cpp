// The in-place tag writer on hand-made files: where the media lands when the
// movie box before it grows, and no crash on a cut or damaged file.
#include <gtest/gtest.h>

#include "media/write.hpp"
#include "riff_bytes.hpp"

using namespace pellucora_metadata;
using namespace pellucora_metadata::inplace;

namespace {

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>(v & 0xff)};
}
std::string box(std::string_view type, std::string_view body) {
  return be32(static_cast<std::uint32_t>(body.size() + 8)) + std::string(type) + std::string(body);
}
std::uint32_t read32(std::string_view s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint8_t(s[at + 3]);
}

// ftyp, a movie with one track whose one chunk lies in the media data, a
// QuickTime title, then (optionally) free space, then the media.
std::string movie(std::size_t free_space, std::uint32_t chunk_at = 0) {
  const std::string mvhd = box("mvhd", std::string(100, '\0'));
  const std::string mdhd = box("mdhd", std::string(24, '\0'));
  const std::string hdlr = box("hdlr", std::string(8, '\0') + "vide" + std::string(12, '\0') + "Handler" + '\0');
  const std::string stbl =
      box("stbl", box("stsd", std::string(8, '\0')) + box("stco", be32(0) + be32(1) + be32(chunk_at)));
  const std::string trak = box("trak", box("mdia", mdhd + hdlr + box("minf", stbl)));
  const std::string title = box("\xa9nam", std::string("\x00\x05\x15\xc7", 4) + "Title");
  const std::string moov = box("moov", mvhd + trak + box("udta", title));
  std::string file = box("ftyp", "qt  " + be32(0) + "qt  ") + moov;
  if (free_space) file += box("free", std::string(free_space - 8, '\0'));
  return file;
}

std::string with_media(std::size_t free_space) {
  std::string head = movie(free_space);
  const auto chunk = static_cast<std::uint32_t>(head.size() + 8);
  head = movie(free_space, chunk);
  return head + box("mdat", "MEDIA-BYTES");
}

std::string rebuilt(std::string_view file, std::vector<Splice> splices) {
  std::string out;
  for (auto piece : spliced(file, splices)) out += piece;
  return out;
}

std::uint32_t le32(std::string_view s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) | (std::uint32_t(std::uint8_t(s[at + 1])) << 8) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 16) | (std::uint32_t(std::uint8_t(s[at + 3])) << 24);
}

std::uint32_t chunk_offset(std::string_view file) { return read32(file, file.find("stco") + 12); }

const std::vector<TagChange> kLongerTitle = {TagChange{MetadataGroup::file(), "title", std::string(300, 't')}};

}  // namespace

TEST(MediaInPlace, AMovieBeforeItsMediaMovesTheChunkOffsetsByItsGrowth) {
  const std::string file = with_media(0);
  auto splices = iso_splices(file, 1, kLongerTitle, false);
  ASSERT_TRUE(splices);
  const std::string out = rebuilt(file, *splices);
  EXPECT_EQ(out.size(), file.size() + 295);
  EXPECT_EQ(chunk_offset(out), chunk_offset(file) + 295);
  EXPECT_EQ(out.substr(chunk_offset(out), 11), "MEDIA-BYTES");
  EXPECT_EQ(read32(out, out.find("moov") - 4), read32(file, file.find("moov") - 4) + 295);
  EXPECT_NE(out.find(std::string(300, 't')), std::string::npos);
}

TEST(MediaInPlace, FreeSpaceAfterTheMovieTakesItsGrowthAndNothingMoves) {
  const std::string file = with_media(400);
  auto splices = iso_splices(file, 1, kLongerTitle, false);
  ASSERT_TRUE(splices);
  const std::string out = rebuilt(file, *splices);
  EXPECT_EQ(out.size(), file.size());
  EXPECT_EQ(chunk_offset(out), chunk_offset(file));
  EXPECT_EQ(out.substr(chunk_offset(out), 11), "MEDIA-BYTES");
  EXPECT_EQ(read32(out, out.find("free") - 4), 400u - 295u);
}

TEST(MediaInPlace, AShrinkingMovieLeavesFreeSpaceSoNothingMoves) {
  const std::string file = with_media(0);
  auto splices = iso_splices(file, 1, {TagChange{MetadataGroup::file(), "title", std::nullopt}}, false);
  ASSERT_TRUE(splices);
  const std::string out = rebuilt(file, *splices);
  EXPECT_EQ(out.size(), file.size());
  EXPECT_EQ(out.find("\xa9nam"), std::string::npos);
  EXPECT_EQ(chunk_offset(out), chunk_offset(file));
  EXPECT_EQ(out.substr(chunk_offset(out), 11), "MEDIA-BYTES");
}

TEST(MediaInPlace, ATagItCannotPlaceLeavesTheFileToTheRemux) {
  const std::string file = with_media(0);
  EXPECT_FALSE(iso_splices(file, 1, {TagChange{MetadataGroup::file(), "major_brand", std::nullopt}}, false));
  EXPECT_FALSE(iso_splices(file, 2, kLongerTitle, false));      // FFmpeg saw another track
  EXPECT_FALSE(iso_splices(movie(0), 1, kLongerTitle, false));  // no media data
}

TEST(MediaInPlace, CutOrDamagedFilesAreRefusedWithoutACrash) {
  const std::string mp4 = with_media(64);
  const std::string wav = "RIFF" + std::string("\x2a\0\0\0", 4) + "WAVE" + "LIST" + std::string("\x12\0\0\0", 4) +
                          "INFO" + "INAM" + std::string("\x06\0\0\0", 4) + std::string("Title\0", 6) + "data" +
                          std::string("\x04\0\0\0", 4) + "abcd";
  const std::string mp3 = "ID3" + std::string("\x03\0\0\0\0\0\x20", 7) + "TIT2" + std::string("\0\0\0\x06\0\0", 6) +
                          std::string("\0Title", 6) + std::string(16, '\0') + "\xff\xfb\x90\x00";
  const std::vector<TagChange> title = {TagChange{MetadataGroup::file(), "title", "New"}};
  for (const std::string* file : {&mp4, &wav, &mp3}) {
    for (std::size_t cut = 0; cut < file->size(); ++cut) {
      const std::string_view part(file->data(), cut);
      (void)iso_splices(part, 1, title, true);
      (void)riff_splices(part, title);
      (void)id3_splices(part, title);
    }
    for (std::size_t at = 0; at < file->size(); ++at) {
      for (unsigned char v : {0x00, 0x01, 0x7f, 0xff}) {
        std::string damaged = *file;
        damaged[at] = static_cast<char>(v);
        auto a = iso_splices(damaged, 1, title, true);
        auto b = riff_splices(damaged, title);
        auto c = id3_splices(damaged, title);
        for (auto* s : {&a, &b, &c}) {
          if (!*s) continue;
          std::uint64_t end = 0;
          for (const auto& piece : **s) {
            EXPECT_GE(piece.at, end);
            EXPECT_LE(piece.at + piece.length, damaged.size());
            end = piece.at + piece.length;
          }
        }
      }
    }
  }
  // The whole files are taken.
  EXPECT_TRUE(riff_splices(wav, title));
  EXPECT_TRUE(id3_splices(mp3, title));
}

// Issue: a camera AVI cut short (its RIFF size counts more than the file
// holds) lost its capture date on any edit. Its chunks stay where they are.
TEST(MediaInPlace, AnAviCutShortKeepsItsChunksWhereTheyAre) {
  const std::string idit = "IDIT" + std::string("\x14\0\0\0", 4) + std::string("2009/10/27 12:14:34\0", 20);
  const std::string info = "LIST" + std::string("\x18\0\0\0", 4) + "INFO" + "ISFT" + std::string("\x0c\0\0\0", 4) +
                           std::string("PENTAX K-x\0\0", 12);
  const std::string avi = "RIFF" + std::string("\x00\x00\x00\x10", 4) + "AVI " + idit + info + "JUNK" +
                          std::string("\x10\0\0\0", 4) + std::string(16, '\0') + "LIST" + std::string("\x04\0\0\0", 4) +
                          "movi";
  auto splices = riff_splices(avi, {TagChange{MetadataGroup::file(), "software", "A much longer name"}});
  ASSERT_TRUE(splices);
  const std::string out = rebuilt(avi, *splices);
  EXPECT_EQ(out.size(), avi.size());
  EXPECT_EQ(out.substr(0, 12 + idit.size()), avi.substr(0, 12 + idit.size()));
  EXPECT_EQ(out.substr(out.size() - 12), avi.substr(avi.size() - 12));
  EXPECT_NE(out.find(std::string("A much longer name\0", 19)), std::string::npos);
  // More than the JUNK after it can give: the list grows where it stands and
  // what follows moves (nothing indexes this cut file's empty movi list).
  auto grown = riff_splices(avi, {TagChange{MetadataGroup::file(), "software", std::string(40, 'x')}});
  ASSERT_TRUE(grown);
  const std::string bigger = rebuilt(avi, *grown);
  EXPECT_EQ(bigger.size(), avi.size() + 30);
  EXPECT_EQ(le32(bigger, 4), 0x10000000u + 30);
  EXPECT_EQ(bigger.substr(8, 4 + idit.size()), avi.substr(8, 4 + idit.size()));
  EXPECT_EQ(bigger.substr(bigger.size() - 36), avi.substr(avi.size() - 36));
  EXPECT_NE(bigger.find(std::string(40, 'x') + std::string("\0\0", 2)), std::string::npos);
}

namespace {

using riff_bytes::chunk;
using riff_bytes::le;
using riff_bytes::list;

// An AVI whose one stream has an OpenDML super index pointing at `ix_at`,
// its INFO list straight before the packets.
std::string odml_avi(std::uint64_t ix_at) {
  const std::string indx = chunk("indx", le(4, 2) + std::string("\0\0", 2) + le(1, 4) + "00dc" + std::string(12, '\0') +
                                             le(ix_at, 8) + le(32, 4) + le(1, 4));
  const std::string hdrl = list("hdrl", chunk("avih", std::string(56, '\0')) +
                                            list("strl", chunk("strh", "vids" + std::string(52, '\0')) + indx));
  const std::string info = list("INFO", chunk("ISFT", std::string("Cam\0", 4)));
  const std::string movi = list("movi", chunk("00dc", "FRAME!"));
  const std::string body = "AVI " + hdrl + info + movi;
  return "RIFF" + le(body.size(), 4) + body;
}

}  // namespace

// Issue: a camera AVI lost its capture date when a longer INFO text went to
// the remux. What follows the list moves, and each offset pointing past it
// moves with it; one that cannot be mended refuses the edit, saying why.
TEST(MediaInPlace, AnAviListGrowsAndItsIndexesFollowOrTheEditIsRefused) {
  std::string avi = odml_avi(0);
  const std::size_t movi = avi.find("movi") - 8;
  const std::string ix = chunk("ix00", le(2, 2) + std::string("\0\x01", 2) + le(1, 4) + "00dc" + le(movi + 8, 8) +
                                           le(0, 4) + le(movi + 12 + 8 - (movi + 8), 4) + le(6, 4));
  avi = odml_avi(avi.size());  // the index chunk after the packets
  avi += ix;
  avi.replace(4, 4, le(avi.size() - 8, 4));
  const std::vector<TagChange> longer = {TagChange{MetadataGroup::file(), "software", "A camera of a longer name"}};
  auto edit = riff_edit(avi, &longer, false, false);
  ASSERT_TRUE(edit && *edit) << (edit ? "" : edit.error());
  const std::string out = rebuilt(avi, (*edit)->splices);
  const std::size_t grown = out.size() - avi.size();
  EXPECT_EQ(grown, 22u);
  EXPECT_EQ(le32(out, 4), out.size() - 8);
  const std::size_t indx = out.find("indx");
  const std::uint64_t ix_at = le32(out, indx + 32);
  ASSERT_LT(ix_at + 32, out.size());
  EXPECT_EQ(out.substr(ix_at, 4), "ix00");
  const std::uint64_t base = le32(out, ix_at + 20);
  EXPECT_EQ(out.substr(base + le32(out, ix_at + 32) - 8, 4 + 4 + 6), chunk("00dc", "FRAME!"));

  // The same index cut off with the file: nothing to mend it by.
  const std::string cut = odml_avi(1u << 20);
  auto refused = riff_edit(cut, &longer, false, false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("past the file's end"), std::string::npos) << refused.error();
  // A shorter text needs no move, so nothing to mend.
  const std::vector<TagChange> shorter = {TagChange{MetadataGroup::file(), "software", "C"}};
  auto kept = riff_edit(cut, &shorter, false, false);
  ASSERT_TRUE(kept && *kept);
}

// A broadcast WAV's fields keep their widths; a text that does not fit, or a
// time reference removed alone, is refused rather than cut or left behind.
TEST(MediaInPlace, BroadcastWavFieldsKeepTheirWidthsOrAreRefused) {
  std::string bext(602, '\0');
  bext.replace(0, 7, "Scene 4");
  bext.replace(288, 6, "REF123");
  bext += "A=PCM,F=44100";
  const std::string body =
      "WAVE" + chunk("fmt ", std::string(16, '\x01')) + chunk("bext", bext) + chunk("data", "abcd");
  const std::string wav = "RIFF" + le(body.size(), 4) + body;
  auto run = [&](std::vector<TagChange> changes) { return riff_edit(wav, &changes, false, false); };
  auto set = run({TagChange{MetadataGroup::file(), "originator_reference", "R9"}});
  ASSERT_TRUE(set && *set);
  std::string out = rebuilt(wav, (*set)->splices);
  ASSERT_EQ(out.size(), wav.size());
  std::string expected = wav;
  expected.replace(wav.find("REF123"), 6, std::string("R9\0\0\0\0", 6));
  EXPECT_EQ(out, expected);

  auto no_history = run({TagChange{MetadataGroup::file(), "coding_history", std::nullopt}});
  ASSERT_TRUE(no_history && *no_history);
  out = rebuilt(wav, (*no_history)->splices);
  EXPECT_EQ(out.size(), wav.size() - 14);  // 13 bytes and the pad byte
  EXPECT_EQ(le32(out, 4), out.size() - 8);
  EXPECT_EQ(le32(out, out.find("bext") + 4), 602u);
  EXPECT_TRUE(out.ends_with(chunk("data", "abcd")));

  auto too_long = run({TagChange{MetadataGroup::file(), "comment", std::string(257, 'c')}});
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().find("at most 256 bytes"), std::string::npos) << too_long.error();
  EXPECT_FALSE(run({TagChange{MetadataGroup::file(), "time_reference", std::nullopt}}));
  EXPECT_FALSE(run({TagChange{MetadataGroup::file(), "time_reference", "12 samples"}}));
  EXPECT_TRUE(run({TagChange{MetadataGroup::file(), "time_reference", "441000"}}));
}
