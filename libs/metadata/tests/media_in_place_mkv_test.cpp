// The in-place tag writer on hand-made Matroska files: where rewritten tags
// land (in their place, in the Void after them, at the segment's end), what
// points at them afterwards, and no read or write past a cut or damaged file.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>

#include "ebml_walk.hpp"
#include "media/write.hpp"

using namespace pellucora_metadata;
using namespace pellucora_metadata::inplace;
using namespace ebml_walk;

namespace {

// Writes v big-endian into exactly len bytes, then ORs the EBML length marker 0x80 >> (len - 1)
// into the first byte. For example, vint(300, 2) gives 0x01 0x2C, and the marker 0x40 makes it
// 0x41 0x2C. Bits of v that do not fit in len bytes are shifted out and lost, so callers must pass
// a len wide enough for v.
std::string vint(std::uint64_t v, int len) {
  std::string out(static_cast<std::size_t>(len), '\0');
  for (int k = len - 1; k >= 0; --k, v >>= 8) out[static_cast<std::size_t>(k)] = static_cast<char>(v & 0xff);
  out[0] = static_cast<char>(static_cast<std::uint8_t>(out[0]) | (0x80u >> (len - 1)));
  return out;
}

// Builds an element as id bytes, size, body. Without an explicit len, the size field takes 1, 2 or
// 4 bytes. The cut-offs 127 and 16383 are the all-ones values of 7 and 14 data bits, so a chosen
// width never writes all ones.
std::string el(std::uint32_t id, std::string_view body, int len = 0) {
  if (len == 0) len = body.size() < 127 ? 1 : body.size() < 16383 ? 2 : 4;
  return id_of(id) + vint(body.size(), len) + std::string(body);
}
// Writes v in as few big-endian bytes as it needs. The do-while still writes one zero byte for v
// == 0. For example, 1000000 (0x0F4240) becomes three bytes.
std::string uint_el(std::uint32_t id, std::uint64_t v) {
  std::string b;
  do b.insert(b.begin(), static_cast<char>(v & 0xff)), v >>= 8;
  while (v);
  return el(id, b);
}
// Subtracts two bytes for the id and the one-byte size, so the element is exactly total bytes
// long. This holds only while total - 2 stays under 127, and it needs total >= 2.
std::string void_el(std::size_t total) { return el(0xEC, std::string(total - 2, '\0')); }

std::string simple_tag(std::string_view name, std::string_view value) {
  // A SimpleTag holding only a name child and a string child, with nothing nested.
  return el(0x67C8, el(0x45A3, name) + el(0x4487, value));
}

// Shapes the file that matroska() builds. Each test changes only the fields it needs through
// designated initialisers.
struct Layout {
  std::size_t void_after_seek = 60;  ///< room for the seek head to grow into
  bool seek_tags = true;             ///< the seek head points at the tags
  // The size of a Void written straight after the tags, counted whole. Zero means no Void, so
  // grown tags have no room in place.
  std::size_t void_after_tags = 0;
  bool crc = false;  ///< the tags carry a CRC-32 first
  // The width of the segment's size field. The body size must fit it; with 2 bytes the body must
  // stay under 16383 bytes.
  int segment_size_len = 8;
  // When set, a fixed 8-byte size field replaces the one segment_size_len would give.
  bool unknown_size = false;
  // Filler bytes in the cluster's one block. A large value pushes the segment's size towards its
  // field's limit.
  std::size_t cluster_payload = 4;
};

// segment_data is the file offset of the segment's first child. cluster_at is the cluster's file
// offset, from which every byte must survive an edit.
struct Made {
  std::string file;
  std::size_t segment_data = 0;
  std::size_t cluster_at = 0;
};

// A segment as muxers write it: seek head, Void, info with the muxing and
// writing applications, one track, global and track tags, a cluster, cues.
Made matroska(const Layout& l) {
  // The Info: a scale value, a title, and the two application-name strings. The tests check that
  // the names keep their bytes when the title changes.
  const std::string info =
      el(0x1549A966, uint_el(0x2AD7B1, 1000000) + el(0x7BA9, "A title") + el(0x4D80, "libwebm-0.2.1.0") +
                         el(0x5741, "mkvmerge v81.0 ('Fancy') 64-bit"));
  // One track whose 0x73C5 value is 0x1234. The second Tag below names the same value in its
  // targets, and that is how HANDLER_NAME belongs to track 1.
  const std::string tracks = el(
      0x1654AE6B, el(0xAE, uint_el(0xD7, 1) + uint_el(0x73C5, 0x1234) + uint_el(0x83, 2) + el(0x86, "A_PCM/INT/LIT")));
  // The first Tag is aimed at level 50 with ARTIST and COMMENT. The second Tag is aimed at the
  // track, so removing all three tags takes both Tag elements.
  std::string tag_bodies =
      el(0x7373, el(0x63C0, uint_el(0x68CA, 50)) + simple_tag("ARTIST", "Ann") + simple_tag("COMMENT", "Nice"));
  tag_bodies += el(0x7373, el(0x63C0, uint_el(0x63C5, 0x1234)) + simple_tag("HANDLER_NAME", "Mic"));
  if (l.crc) {
    // The checksum covers the Tag elements alone, computed before the CRC element is put in front
    // of them. The CRC test below recomputes it the same way over every child but the first.
    const auto sum = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(tag_bodies.data()), static_cast<uInt>(tag_bodies.size())));
    std::string c = "\xbf\x84";
    // The checksum bytes are stored least significant first.
    for (int k = 0; k < 4; ++k) c += static_cast<char>((sum >> (8 * k)) & 0xff);
    tag_bodies = c + tag_bodies;
  }
  const std::string tags = el(0x1254C367, tag_bodies);
  const std::string cluster = el(0x1F43B675, uint_el(0xE7, 0) + el(0xA3, std::string("\x81\x00\x00\x80", 4) +
                                                                             std::string(l.cluster_payload, 'p')));
  // Positions are fixed by the seek head's own size, which does not depend on them (8-byte positions).
  auto seek = [](std::uint32_t id, std::uint64_t pos) {
    std::string p(8, '\0');
    for (int k = 7; k >= 0; --k, pos >>= 8) p[static_cast<std::size_t>(k)] = static_cast<char>(pos & 0xff);
    return el(0x4DBB, el(0x53AB, id_of(id)) + el(0x53AC, p));
  };
  // Measures the seek head with zero positions. Each position is a fixed 8 bytes, so the real head
  // has the same size and the offsets below stay valid.
  const std::size_t seek_size = el(0x114D9B74, seek(0x1549A966, 0) + (l.seek_tags ? seek(0x1254C367, 0) : "")).size();
  // Positions count from the segment's first child. The Info comes after the seek head and the
  // Void that follows it.
  const std::size_t info_at = seek_size + l.void_after_seek;
  const std::size_t tags_at = info_at + info.size() + tracks.size();
  // Example with room 20: the cluster starts 20 bytes after the tags end, so a change that adds 7
  // bytes to the tags still ends before it.
  const std::size_t cluster_at = tags_at + tags.size() + l.void_after_tags;
  // The cues hold the cluster's position. Because of this, an edit that shifted the cluster would
  // leave the cues pointing at the wrong byte.
  const std::string cues =
      el(0x1C53BB6B, el(0xBB, uint_el(0xB3, 0) + el(0xB7, uint_el(0xF7, 1) + uint_el(0xF1, cluster_at))));
  std::string body = el(0x114D9B74, seek(0x1549A966, info_at) + (l.seek_tags ? seek(0x1254C367, tags_at) : ""));
  // Skipped at zero, because void_el(0) would wrap total - 2 around.
  if (l.void_after_seek) body += void_el(l.void_after_seek);
  body += info + tracks + tags;
  if (l.void_after_tags) body += void_el(l.void_after_tags);
  body += cluster + cues;
  const std::string head = el(0x1A45DFA3, el(0x4282, "webm"));
  const std::string size =
      l.unknown_size ? std::string("\x01\xff\xff\xff\xff\xff\xff\xff", 8) : vint(body.size(), l.segment_size_len);
  Made m;
  m.file = head + id_of(0x18538067) + size + body;
  // Counts the segment id as 4 bytes, then its size field, to reach the first child.
  m.segment_data = head.size() + 4 + size.size();
  m.cluster_at = m.segment_data + cluster_at;
  return m;
}

// Checks that each splice lies inside the file, then joins the pieces spliced yields, in order,
// into the edited file.
std::string applied(const std::string& file, std::vector<Splice> splices) {
  for (const auto& s : splices) EXPECT_LE(s.at + s.length, file.size());
  std::string out;
  for (auto piece : spliced(file, splices)) out += piece;
  return out;
}

// The values of the SimpleTags, in order, as "NAME=value".
std::vector<std::string> simple_tags(const std::string& f) {
  std::vector<std::string> out;
  // Reads only the SimpleTags directly under each Tag, so nested ones are left out. Every listed
  // SimpleTag must hold a name and a string, because find's result is dereferenced unchecked.
  const auto level1 = kids(f, segment_of(f));
  for (const auto& tags : level1) {
    if (tags.id != 0x1254C367) continue;
    for (const auto& tag : kids(f, tags)) {
      if (tag.id != 0x7373) continue;
      for (const auto& st : kids(f, tag)) {
        if (st.id != 0x67C8) continue;
        const auto fields = kids(f, st);
        out.push_back(body(f, *find(fields, 0x45A3)) + "=" + body(f, *find(fields, 0x4487)));
      }
    }
  }
  return out;
}

// A change to a file-level tag; std::nullopt as the value asks for removal.
TagChange file_tag(std::string name, std::optional<std::string> value) {
  return TagChange{MetadataGroup::file(), std::move(name), std::move(value)};
}

}  // namespace

TEST(MediaInPlaceMkv, ATagThatFitsStaysWhereItWasAndAVoidTakesTheRest) {
  // Room 0 has no Void after the tags. Room 20 leaves the 7 extra bytes of "Anna-Maria" over "Ann"
  // a 13-byte Void.
  for (std::size_t room : {0u, 20u}) {
    const Made m = matroska({.void_after_tags = room});
    auto s = matroska_splices(m.file, 1, {file_tag("ARTIST", "Anna-Maria")});
    if (room == 0) {
      // Growth without room must not come back as one splice in place. No result, or several
      // splices for a move, both pass.
      EXPECT_FALSE(s && s->size() == 1) << "no room: the tags must move";
      continue;
    }
    ASSERT_TRUE(s);
    // Bytes before the tags and from the cluster onwards must be unchanged, and the length must be
    // the same, so the edit stayed inside the tags and their Void.
    const std::string out = applied(m.file, *s);
    EXPECT_EQ(out.size(), m.file.size());
    EXPECT_EQ(out.substr(m.cluster_at), m.file.substr(m.cluster_at));
    const El* tags = find(kids(m.file, segment_of(m.file)), 0x1254C367);
    EXPECT_EQ(out.substr(0, tags->start), m.file.substr(0, tags->start));
    EXPECT_EQ(simple_tags(out), (std::vector<std::string>{"ARTIST=Anna-Maria", "COMMENT=Nice", "HANDLER_NAME=Mic"}));
  }
}

TEST(MediaInPlaceMkv, AOneByteGapGoesIntoALongerSizeField) {
  // "Ann" to "An" leaves one byte, too little for a Void; so does a title one letter shorter.
  const Made m = matroska({});
  for (const auto& change : {file_tag("ARTIST", "An"), file_tag("title", "A titl")}) {
    SCOPED_TRACE(change.name);
    auto s = matroska_splices(m.file, 1, {change});
    ASSERT_TRUE(s);
    const std::string out = applied(m.file, *s);
    ASSERT_EQ(out.size(), m.file.size());
    EXPECT_EQ(out.substr(m.cluster_at), m.file.substr(m.cluster_at));
    const auto level1 = kids(out, segment_of(out));
    const auto before = kids(m.file, segment_of(m.file));
    ASSERT_EQ(level1.size(), before.size());
    // Every level-1 element starts where it did, so only a size field inside the edited element
    // took up the spare byte.
    for (std::size_t i = 0; i < level1.size(); ++i) EXPECT_EQ(level1[i].start, before[i].start);
    if (change.name == "title") {
      EXPECT_EQ(body(out, *find(kids(out, *find(level1, 0x1549A966)), 0x7BA9)), "A titl");
      // The neighbouring application name must keep its bytes after the title shrank.
      EXPECT_EQ(body(out, *find(kids(out, *find(level1, 0x1549A966)), 0x4D80)), "libwebm-0.2.1.0");
    } else {
      EXPECT_EQ(simple_tags(out)[0], "ARTIST=An");
    }
  }
}

// Muxers leave a Void between the seek head and the Info: a longer title
// takes the room from there, and the seek head, its length kept, points at
// the Info's new start.
TEST(MediaInPlaceMkv, ALongerTitleGrowsIntoTheVoidBeforeIt) {
  const Made m = matroska({});
  auto s = matroska_splices(m.file, 1, {file_tag("title", "A much longer title")});
  ASSERT_TRUE(s);
  const std::string out = applied(m.file, *s);
  ASSERT_EQ(out.size(), m.file.size());
  const El seg = segment_of(out);
  const auto level1 = kids(out, seg);
  const auto before = kids(m.file, segment_of(m.file));
  ASSERT_EQ(level1.size(), before.size());
  const El* info = find(level1, 0x1549A966);
  const El* old_info = find(before, 0x1549A966);
  // The Info now starts earlier, taking bytes from the Void before it, and ends where it ended.
  // Nothing after it moves.
  EXPECT_LT(info->start, old_info->start);
  EXPECT_EQ(info->end, old_info->end);
  EXPECT_EQ(body(out, *find(kids(out, *info), 0x7BA9)), "A much longer title");
  EXPECT_EQ(body(out, *find(kids(out, *info), 0x5741)), "mkvmerge v81.0 ('Fancy') 64-bit");
  const El* head = find(level1, 0x114D9B74);
  // The seek head ends where it did, so only its position value changed.
  EXPECT_EQ(head->end, find(before, 0x114D9B74)->end);
  std::optional<std::uint64_t> position;
  for (const auto& seek : kids(out, *head)) {
    const auto f = kids(out, seek);
    if (body(out, *find(f, 0x53AB)) != id_of(0x1549A966)) continue;
    position = 0;
    // Reads the 8-byte position big-endian, as the seek lambda wrote it.
    for (char c : body(out, *find(f, 0x53AC))) position = (*position << 8) | static_cast<std::uint8_t>(c);
  }
  ASSERT_TRUE(position);
  // A position counts from the segment's data, so adding seg.data must land on the Info's new
  // start.
  EXPECT_EQ(seg.data + *position, info->start);
  EXPECT_EQ(out.substr(info->end), m.file.substr(old_info->end));
}

TEST(MediaInPlaceMkv, TagsThatOutgrowTheirPlaceMoveToTheSegmentsEnd) {
  // Covers tags that the seek head already lists and tags it does not, in which case an entry has
  // to be added, each with and without a CRC.
  for (bool seek_tags : {true, false}) {
    for (bool crc : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "seek entry " << seek_tags << ", crc " << crc);
      const Made m = matroska({.seek_tags = seek_tags, .crc = crc});
      const std::string longer(300, 'x');
      auto s = matroska_splices(m.file, 1, {file_tag("COMMENT", longer)});
      ASSERT_TRUE(s);
      const std::string out = applied(m.file, *s);
      // Clusters and cues keep their bytes and places; the old tags are a Void.
      EXPECT_EQ(out.substr(m.cluster_at, m.file.size() - m.cluster_at), m.file.substr(m.cluster_at));
      const El seg = segment_of(out);
      // The moved tags end the file, so the segment's size was rewritten to take them in.
      EXPECT_EQ(seg.end, out.size());
      const auto level1 = kids(out, seg);
      const auto before = kids(m.file, segment_of(m.file));
      // One more level-1 element: the Void left where the tags were, plus the tags appended last.
      ASSERT_EQ(level1.size(), before.size() + 1);
      for (std::size_t i = 0; i < before.size(); ++i) {
        // A seek head that grows takes the room of the Void after it.
        if (before[i].id != 0xEC) {
          EXPECT_EQ(level1[i].start, before[i].start);
        }
        // The element that held the tags is now a Void (0xEC) in the same place; every other id is
        // unchanged.
        EXPECT_EQ(level1[i].id, before[i].id == 0x1254C367 ? 0xECu : before[i].id);
      }
      EXPECT_EQ(body(out, *find(level1, 0x1549A966)), body(m.file, *find(before, 0x1549A966)));
      const El& moved = level1.back();
      ASSERT_EQ(moved.id, 0x1254C367u);
      EXPECT_EQ(simple_tags(out), (std::vector<std::string>{"ARTIST=Ann", "COMMENT=" + longer, "HANDLER_NAME=Mic"}));
      if (crc) {
        const auto inner = kids(out, moved);
        ASSERT_EQ(inner[0].id, 0xBFu);
        const std::string rest = out.substr(inner[1].start, moved.end - inner[1].start);
        const auto sum = static_cast<std::uint32_t>(
            ::crc32(0, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(rest.size())));
        std::string want;
        for (int k = 0; k < 4; ++k) want += static_cast<char>((sum >> (8 * k)) & 0xff);
        EXPECT_EQ(body(out, inner[0]), want);
      }
      // The seek head points at the tags' new place.
      std::optional<std::uint64_t> position;
      for (const auto& seek : kids(out, *find(level1, 0x114D9B74))) {
        if (seek.id != 0x4DBB) continue;
        const auto f = kids(out, seek);
        if (body(out, *find(f, 0x53AB)) != id_of(0x1254C367)) continue;
        position = 0;
        for (char c : body(out, *find(f, 0x53AC))) position = (*position << 8) | static_cast<std::uint8_t>(c);
      }
      ASSERT_TRUE(position);
      // Holds with seek_tags false too, which means the writer added a seek entry for the moved
      // tags.
      EXPECT_EQ(seg.data + *position, moved.start);
    }
  }
}

TEST(MediaInPlaceMkv, RemovingTheLastTagLeavesAVoidAndNoSeekEntry) {
  const Made m = matroska({.crc = true});
  // Removes every SimpleTag, including the track's, so both Tag elements and then the Tags element
  // have to go.
  auto s = matroska_splices(m.file, 1,
                            {file_tag("ARTIST", std::nullopt), file_tag("COMMENT", std::nullopt),
                             TagChange{MetadataGroup::track("Audio", 1), "HANDLER_NAME", std::nullopt}});
  ASSERT_TRUE(s);
  const std::string out = applied(m.file, *s);
  ASSERT_EQ(out.size(), m.file.size());
  const auto level1 = kids(out, segment_of(out));
  EXPECT_EQ(find(level1, 0x1254C367), nullptr);
  // The names and values must be gone from the bytes, not merely unlinked.
  EXPECT_EQ(out.find("ARTIST"), std::string::npos);
  EXPECT_EQ(out.find("Mic"), std::string::npos);
  std::size_t seeks = 0;
  for (const auto& e : kids(out, *find(level1, 0x114D9B74))) seeks += e.id == 0x4DBB;
  // Only the Info's entry is left, because the Tags it pointed at no longer exist.
  EXPECT_EQ(seeks, 1u);
  // Removing one of two leaves the other.
  auto one = matroska_splices(m.file, 1, {file_tag("ARTIST", std::nullopt)});
  ASSERT_TRUE(one);
  // Removing ARTIST alone keeps its Tag, since COMMENT still sits in it.
  EXPECT_EQ(simple_tags(applied(m.file, *one)), (std::vector<std::string>{"COMMENT=Nice", "HANDLER_NAME=Mic"}));
}

TEST(MediaInPlaceMkv, WhatItCannotPlaceOrNameIsLeftToTheRemux) {
  const std::string longer(300, 'x');
  struct Case {
    const char* what;
    Layout layout;
    std::vector<TagChange> changes;
  };
  // Each case must give no splices at all, leaving the file to the remux.
  const std::vector<Case> cases = {
      {"a segment of unknown size", {.unknown_size = true}, {file_tag("ARTIST", "Bo")}},
      {"a segment whose size field cannot hold the growth",
       {.segment_size_len = 2, .cluster_payload = 16000},
       {file_tag("COMMENT", longer)}},
      {"a seek head without room for the tags' entry",
       {.void_after_seek = 0, .seek_tags = false},
       {file_tag("COMMENT", longer)}},
      {"a title longer than its place, no Void before or after it",
       {.void_after_seek = 0},
       {file_tag("title", "A much longer title")}},
      {"a tag the file does not hold", {}, {file_tag("GENRE", "Jazz")}},
      {"the date FFmpeg makes of the segment's", {}, {file_tag("creation_time", std::nullopt)}},
      {"a stream past the tracks", {}, {TagChange{MetadataGroup::track("Audio", 2), "HANDLER_NAME", "X"}}},
      {"a track's language", {}, {TagChange{MetadataGroup::track("Audio", 1), "language", "fre"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Made m = matroska(c.layout);
    EXPECT_FALSE(matroska_splices(m.file, 1, c.changes));
  }
}

TEST(MediaInPlaceMkv, CutOrDamagedFilesAreNeverReadOrWrittenPastTheirEnd) {
  const Made m = matroska({.void_after_tags = 10, .crc = true});
  const std::vector<TagChange> changes = {file_tag("ARTIST", "Anna"), file_tag("title", "Title")};
  // Copies into a string of exactly the input's size, then checks that every splice ends inside
  // it.
  auto check = [&](const std::string& f) {
    // The bytes after the file's end are out of reach of the walk: it sees a copy exactly as long.
    const std::string copy = f;
    auto s = matroska_splices(std::string_view(copy.data(), copy.size()), 1, changes);
    if (!s) return;
    for (const auto& x : *s) EXPECT_LE(x.at + x.length, copy.size());
  };
  // Cut at every length: the segment declares more than the file holds.
  for (std::size_t n = 0; n < m.file.size(); ++n) {
    const std::string cut = m.file.substr(0, n);
    EXPECT_FALSE(matroska_splices(cut, 1, changes)) << n;
  }
  // Every byte in turn set to each value that upsets a size or an id.
  for (std::size_t at = 0; at < m.file.size(); ++at) {
    for (unsigned char v : {0x00, 0x01, 0x40, 0x7f, 0x80, 0xff}) {
      std::string f = m.file;
      f[at] = static_cast<char>(v);
      check(f);
    }
  }
  // A SimpleTag nested a hundred thousand deep: the walk does not go down it.
  const std::string leaf = simple_tag("LEAF", "x");
  const std::string fields = el(0x45A3, "N") + el(0x4487, "v");
  constexpr int kLevels = 100000;
  std::vector<std::uint64_t> inner(kLevels + 1, leaf.size());  // inner[k]: the bytes below level k
  // Built bottom-up: inner[k] is the whole size of the SimpleTag at level k, which is a 2-byte id,
  // an 8-byte size, the fields, and the level below. The deepest entry is the leaf's own size.
  for (int k = kLevels - 1; k >= 0; --k) inner[k] = 2 + 8 + fields.size() + inner[k + 1];
  std::string deep;
  // Each level's size field covers its fields plus the whole element below it, written in 8 bytes
  // so the arithmetic above holds.
  for (int k = 0; k < kLevels; ++k) deep += id_of(0x67C8) + vint(fields.size() + inner[k + 1], 8) + fields;
  deep += leaf;
  const std::string tags = el(0x1254C367, el(0x7373, deep, 8), 8);
  const std::string f = el(0x1A45DFA3, el(0x4282, "matroska")) + el(0x18538067, tags, 8);
  auto s = matroska_splices(f, 0, {file_tag("N", std::nullopt)});
  EXPECT_FALSE(s);
  // Replacing "v" with "w" keeps every length, so it must succeed and leave the file the same
  // size.
  s = matroska_splices(f, 0, {file_tag("N", "w")});
  ASSERT_TRUE(s);
  EXPECT_EQ(applied(f, *s).size(), f.size());
}

namespace {

std::string simple_with(std::string_view name, std::string_view value, std::string_view more) {
  // A SimpleTag whose name and string are followed by more children: nested SimpleTags or a
  // language and default flag.
  return el(0x67C8, el(0x45A3, name) + el(0x4487, value) + std::string(more));
}
std::string lang(std::string_view l, bool is_default) { return el(0x447A, l) + uint_el(0x4484, is_default ? 1 : 0); }
// A Tag whose Targets hold `targets` and whose SimpleTags follow. An empty targets string gives
// empty Targets.
std::string tag_of(std::string_view targets, std::string_view simples) {
  return el(0x7373, el(0x63C0, targets) + std::string(simples));
}

// A segment as MKVToolNix leaves one: a seek head pointing at the Info and at
// each Tags, a Void, the Info (a title, a date), one track, the Tags given (in
// turn), a cluster and cues.
struct Written {
  std::string file;
  // The cluster's file offset; bytes from here to the old end must survive.
  std::size_t cluster_at = 0;
};
// Like matroska() but with any number of Tags, each listed in the seek head in turn. It always has
// a 60-byte Void after the head, no Void between the Tags, and an 8-byte segment size field.
Written segment_with(const std::vector<std::string>& tags_bodies, bool title = true, bool date = true) {
  const std::string info =
      el(0x1549A966, uint_el(0x2AD7B1, 1000000) + (title ? el(0x7BA9, "Segment title") : "") +
                         el(0x4D80, "libebml v1.4.4 + libmatroska v1.7.1") +
                         (date ? el(0x4461, std::string("\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11", 8)) : ""));
  const std::string tracks = el(
      0x1654AE6B, el(0xAE, uint_el(0xD7, 1) + uint_el(0x73C5, 0x1234) + uint_el(0x83, 2) + el(0x86, "A_PCM/INT/LIT")));
  std::vector<std::string> tags;
  for (const auto& b : tags_bodies) tags.push_back(el(0x1254C367, b));
  auto seek = [](std::uint32_t id, std::uint64_t pos) {
    std::string p(8, '\0');
    for (int k = 7; k >= 0; --k, pos >>= 8) p[static_cast<std::size_t>(k)] = static_cast<char>(pos & 0xff);
    return el(0x4DBB, el(0x53AB, id_of(id)) + el(0x53AC, p));
  };
  std::string entries_zero = seek(0x1549A966, 0);
  for (std::size_t i = 0; i < tags.size(); ++i) entries_zero += seek(0x1254C367, 0);
  // Measured with zero positions; the fixed 8-byte positions keep the size the same once the real
  // ones are filled in.
  const std::size_t head_size = el(0x114D9B74, entries_zero).size();
  std::size_t at = head_size + 60;
  std::string entries = seek(0x1549A966, at);
  at += info.size() + tracks.size();
  std::string between;
  for (const auto& t : tags) {
    entries += seek(0x1254C367, at);
    between += t;
    at += t.size();
  }
  const std::size_t cluster_at = at;
  const std::string cluster = el(0x1F43B675, uint_el(0xE7, 0) + el(0xA3, std::string("\x81\x00\x00\x80pppp", 8)));
  const std::string cues =
      el(0x1C53BB6B, el(0xBB, uint_el(0xB3, 0) + el(0xB7, uint_el(0xF7, 1) + uint_el(0xF1, cluster_at))));
  const std::string body = el(0x114D9B74, entries) + void_el(60) + info + tracks + between + cluster + cues;
  const std::string head = el(0x1A45DFA3, el(0x4282, "matroska"));
  Written w;
  w.file = head + id_of(0x18538067) + vint(body.size(), 8) + body;
  // 12 bytes for the 4-byte segment id and the 8-byte size field written above.
  w.cluster_at = head.size() + 12 + cluster_at;
  return w;
}

// The SimpleTags of every Tags at every depth, "NAME=value" with "/" for nesting.
std::vector<std::string> all_simple_tags(const std::string& f) {
  std::vector<std::string> out;
  // std::function lets the lambda call itself. Parents are listed before their nested tags, so
  // "ARTIST" comes just before "ARTIST/SORT_WITH".
  std::function<void(const El&, const std::string&)> walk = [&](const El& parent, const std::string& prefix) {
    for (const auto& st : kids(f, parent)) {
      if (st.id != 0x67C8) continue;
      const auto fields = kids(f, st);
      const std::string name = prefix + body(f, *find(fields, 0x45A3));
      out.push_back(name + "=" + body(f, *find(fields, 0x4487)));
      walk(st, name + "/");
    }
  };
  for (const auto& tags : kids(f, segment_of(f)))
    if (tags.id == 0x1254C367)
      for (const auto& tag : kids(f, tags))
        if (tag.id == 0x7373) walk(tag, "");
  return out;
}

// The seek entries' targets, each "id@position" from the segment's data.
std::vector<std::pair<std::uint32_t, std::uint64_t>> seek_entries(const std::string& f) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
  for (const auto& head : kids(f, segment_of(f))) {
    if (head.id != 0x114D9B74) continue;
    for (const auto& seek : kids(f, head)) {
      if (seek.id != 0x4DBB) continue;
      const auto x = kids(f, seek);
      std::uint32_t id = 0;
      // The id is rebuilt big-endian from its stored bytes so it compares with the numeric ids in
      // kids' results.
      for (char c : body(f, *find(x, 0x53AB))) id = (id << 8) | static_cast<std::uint8_t>(c);
      std::uint64_t pos = 0;
      for (char c : body(f, *find(x, 0x53AC))) pos = (pos << 8) | static_cast<std::uint8_t>(c);
      out.emplace_back(id, pos);
    }
  }
  return out;
}

// Every seek entry must land on a level-1 element with the same id, at exactly segment data +
// position. An entry left for a removed element fails.
void expect_seeks_hold(const std::string& f) {
  const El seg = segment_of(f);
  const auto level1 = kids(f, seg);
  for (const auto& [id, pos] : seek_entries(f)) {
    const bool there =
        std::any_of(level1.begin(), level1.end(), [&](const El& e) { return e.id == id && e.start == seg.data + pos; });
    EXPECT_TRUE(there) << std::hex << id << " at " << std::dec << pos;
  }
}

}  // namespace

// Tags as MKVToolNix and taggers write them are edited where they stand:
// nested ones, ones with a language (listed under two names), ones aimed at
// another level than the file's, a TITLE tag beside the segment's title, a
// second Tags, and the segment's date taken away.
TEST(MediaInPlaceMkv, TagsAreEditedWhereTheyStand) {
  const std::string album =
      tag_of(uint_el(0x68CA, 50),
             simple_with("TITLE", "Tag title", "") + simple_with("ARTIST", "Ann", simple_tag("SORT_WITH", "Ann, A")) +
                 simple_with("COMMENT", "Hi", lang("eng", true)) + simple_with("SUBTITLE", "Sous", lang("fre", false)));
  const std::string part = tag_of(uint_el(0x68CA, 30), simple_tag("PART_NUMBER", "3"));
  const std::string second = tag_of(uint_el(0x68CA, 50), simple_tag("GENRE", "Jazz"));
  // The first Tags holds the level-50 and level-30 Tags; the second Tags holds only GENRE.
  const Written w = segment_with({album + part, second});
  const std::string segment_title = "Segment title";
  struct Case {
    const char* what;
    std::vector<TagChange> changes;
    std::vector<std::string> tags;  ///< every SimpleTag after
    std::optional<std::string> title = "Segment title";
    bool dated = true;
  };
  const std::vector<std::string> before = {"TITLE=Tag title", "ARTIST=Ann",    "ARTIST/SORT_WITH=Ann, A",
                                           "COMMENT=Hi",      "SUBTITLE=Sous", "PART_NUMBER=3",
                                           "GENRE=Jazz"};
  // The expected list with entry i replaced by `now`, or erased when `now` is empty.
  auto but = [&](std::size_t i, std::optional<std::string> now) {
    auto out = before;
    if (now) out[i] = *now;
    else out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
    return out;
  };
  const std::vector<Case> cases = {
      {"a nested tag", {file_tag("ARTIST/SORT_WITH", "Ann, B")}, but(2, "ARTIST/SORT_WITH=Ann, B")},
      {"the tag holding it, set", {file_tag("ARTIST", "Bo")}, but(1, "ARTIST=Bo")},
      {"both names of a tag with a language and the default flag",
       {file_tag("COMMENT", "Yo"), file_tag("COMMENT-eng", "Yo")},
       but(3, "COMMENT=Yo")},
      {"the one name of a tag with a language only", {file_tag("SUBTITLE-fre", "Sub")}, but(4, "SUBTITLE=Sub")},
      {"a tag aimed at level 30, under FFmpeg's name", {file_tag("track", "4")}, but(5, "PART_NUMBER=4")},
      {"a tag of the second Tags", {file_tag("GENRE", "Blues")}, but(6, "GENRE=Blues")},
      {"the second Tags' only tag removed", {file_tag("GENRE", std::nullopt)}, but(6, std::nullopt)},
      {"the title, in the segment and in the tag", {file_tag("title", "New")}, but(0, "TITLE=New"), "New"},
      {"the title removed from both", {file_tag("title", std::nullopt)}, but(0, std::nullopt), std::nullopt},
      {"the segment's date removed", {file_tag("creation_time", std::nullopt)}, before, segment_title, false},
      {"a tag and the nested one it holds, removed",
       {file_tag("ARTIST", std::nullopt), file_tag("ARTIST/SORT_WITH", std::nullopt)},
       {"TITLE=Tag title", "COMMENT=Hi", "SUBTITLE=Sous", "PART_NUMBER=3", "GENRE=Jazz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = matroska_splices(w.file, 1, c.changes);
    ASSERT_TRUE(s);
    const std::string out = applied(w.file, *s);
    EXPECT_EQ(all_simple_tags(out), c.tags);
    const auto level1 = kids(out, segment_of(out));
    const auto info = kids(out, *find(level1, 0x1549A966));
    const El* title = find(info, 0x7BA9);
    EXPECT_EQ(title ? std::optional<std::string>(body(out, *title)) : std::nullopt, c.title);
    EXPECT_EQ(find(info, 0x4461) != nullptr, c.dated);
    // The application name must keep its bytes whatever else in the Info changed.
    EXPECT_EQ(find(info, 0x4D80) ? body(out, *find(info, 0x4D80)) : "", "libebml v1.4.4 + libmatroska v1.7.1");
    // The targets stay as they were: the part number is still aimed at level 30.
    for (const auto& tags : level1) {
      if (tags.id != 0x1254C367) continue;
      for (const auto& tag : kids(out, tags)) {
        const auto inner = kids(out, tag);
        if (std::none_of(inner.begin(), inner.end(), [&](const El& x) {
              return x.id == 0x67C8 && body(out, *find(kids(out, x), 0x45A3)) == "PART_NUMBER";
            }))
          continue;
        EXPECT_EQ(body(out, *find(inner, 0x63C0)), uint_el(0x68CA, 30));
      }
    }
    // Clusters and cues keep their bytes; every seek entry finds its element.
    EXPECT_EQ(out.substr(w.cluster_at, w.file.size() - w.cluster_at), w.file.substr(w.cluster_at));
    expect_seeks_hold(out);
  }
}

TEST(MediaInPlaceMkv, ATagIsChangedUnderAllItsNamesOrNotAtAll) {
  // Empty Targets. COMMENT has two names; ALBUM has two names and a nested tag; DUP appears twice
  // with one value.
  const std::string tags = tag_of("", simple_with("COMMENT", "Hi", lang("eng", true)) +
                                          simple_with("ARTIST", "Ann", simple_tag("SORT_WITH", "A")) +
                                          simple_with("ALBUM", "X", lang("ger", true) + simple_tag("SORT_WITH", "Y")) +
                                          simple_tag("DUP", "1") + simple_tag("DUP", "1"));
  const Written w = segment_with({tags});
  struct Case {
    const char* what;
    std::vector<TagChange> changes;
    bool made;
  };
  const std::vector<Case> cases = {
      {"one of its two names", {file_tag("COMMENT", "Yo")}, false},
      {"its two names to different values", {file_tag("COMMENT", "Yo"), file_tag("COMMENT-eng", "Ya")}, false},
      {"a tag removed without the nested one", {file_tag("ARTIST", std::nullopt)}, false},
      {"a nested tag under one of its parent's names", {file_tag("ALBUM/SORT_WITH", "Z")}, false},
      {"a nested tag under both of its parent's names",
       {file_tag("ALBUM/SORT_WITH", "Z"), file_tag("ALBUM-ger/SORT_WITH", "Z")},
       true},
      {"a name two tags give, set in both", {file_tag("DUP", "2")}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = matroska_splices(w.file, 1, c.changes);
    EXPECT_EQ(s.has_value(), c.made);
    if (!s) continue;
    const auto all = all_simple_tags(applied(w.file, *s));
    // Only two cases are made. The DUP one must show two changed DUP tags; the other must show
    // exactly one changed nested ALBUM tag.
    if (std::string(c.what).starts_with("a name two")) EXPECT_EQ(std::count(all.begin(), all.end(), "DUP=2"), 2);
    else EXPECT_EQ(std::count(all.begin(), all.end(), "ALBUM/SORT_WITH=Z"), 1);
  }
}

// Tags grown past their room in a file of two Tags: each moves to the end on
// its own, and the seek head points at each where it now is.
TEST(MediaInPlaceMkv, TwoTagsThatOutgrowTheirPlacesBothMove) {
  const Written w = segment_with({tag_of("", simple_tag("ARTIST", "Ann")), tag_of("", simple_tag("GENRE", "Jazz"))});
  const std::string longer(200, 'x');
  // 200 and 201 bytes cannot fit in either Tags' place, and there is no Void between them, so both
  // must move.
  auto s = matroska_splices(w.file, 1, {file_tag("ARTIST", longer), file_tag("GENRE", longer + "y")});
  ASSERT_TRUE(s);
  const std::string out = applied(w.file, *s);
  EXPECT_EQ(all_simple_tags(out), (std::vector<std::string>{"ARTIST=" + longer, "GENRE=" + longer + "y"}));
  EXPECT_EQ(segment_of(out).end, out.size());
  EXPECT_EQ(out.substr(w.cluster_at, w.file.size() - w.cluster_at), w.file.substr(w.cluster_at));
  expect_seeks_hold(out);
  std::size_t sought = 0;
  for (const auto& [id, pos] : seek_entries(out)) sought += id == 0x1254C367;
  // Each moved Tags keeps its own entry, so exactly two entries point at Tags.
  EXPECT_EQ(sought, 2u);
}
