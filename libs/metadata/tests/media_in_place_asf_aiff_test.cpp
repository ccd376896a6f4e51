// A one-tag edit of an AIFF/AIFC or a WMA/WMV file changes that tag and no
// other: the encoder's name, ID3 frames FFmpeg does not map, ASF objects it
// does not know and the header's padding stay. Judged by exiftool (every tag
// before and after) and ffprobe's packet hashes; damaged files are refused
// or left to the remux, never read or written past their end.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "media_helpers.hpp"
#include "media/write.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"

using namespace metadata_test;

namespace {

// ---- bytes -----------------------------------------------------------------

std::string be(std::uint64_t v, int n) {
  // Writes the low n bytes of v, most significant first, and drops any higher bytes: be(0x0102, 4)
  // gives 00 00 01 02, and be(0x0102, 1) gives just 02.
  std::string out;
  for (int i = n - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}
// Writes the low n bytes of v, least significant first: le(0x0102, 2) gives 02 01. ASF stores its
// sizes, counts and attribute values this way.
std::string le(std::uint64_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}
// Reads n bytes at `at` with the last byte as the most significant, which undoes le. Callers must
// keep at + n within s.
std::uint64_t get_le(const std::string& s, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}
// Reads n bytes at `at` with the first byte as the most significant, which undoes be. It reads the
// AIFF chunk sizes.
std::uint64_t get_be(const std::string& s, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// ---- AIFF ------------------------------------------------------------------

std::string iff_chunk(std::string_view id, std::string_view body) {
  // An IFF chunk is its four-letter id, the body's size as four big-endian bytes, then the body.
  // The size leaves out the pad byte that keeps the next chunk on an even offset. For "Odd" the
  // size field says 3, and the chunk takes 12 bytes.
  std::string out = std::string(id) + be(body.size(), 4) + std::string(body);
  if (body.size() & 1) out += '\0';
  return out;
}

// An ID3v2.3 frame is its four-letter id, a plain big-endian four-byte size, two zero flag bytes,
// then the body.
std::string id3_frame(std::string_view id, std::string_view body) {
  return std::string(id) + be(body.size(), 4) + std::string(2, '\0') + std::string(body);
}

// An ID3v2.3 tag as iTunes writes one: Latin-1 texts, its own frames, padding.
std::string itunes_id3() {
  using namespace std::string_literals;
  // Each text body starts with a zero encoding byte before its Latin-1 text. TXXX holds a
  // description, a zero, then the value.
  std::string frames = id3_frame("TIT2", "\0Tag title"s) + id3_frame("TPE1", "\0Ann"s) +
                       id3_frame("TSSE", "\0iTunes 12.9.0.164"s) + id3_frame("TXXX", "\0iTunNORM\0 00000A1B 0000"s) +
                       id3_frame("PRIV", "com.apple.streaming.transportStreamTimestamp\0\0\0\0\0\0\0\0\x01"s);
  // Sixty-four zero bytes of padding follow the frames. They count in the tag's size.
  frames += std::string(64, '\0');
  const std::size_t n = frames.size();
  // The tag size is synchsafe, seven bits to each byte. For n = 300 the four bytes are 0, 0, 2,
  // 44, since 2 * 128 + 44 = 300.
  const std::string size{static_cast<char>((n >> 21) & 0x7f), static_cast<char>((n >> 14) & 0x7f),
                         static_cast<char>((n >> 7) & 0x7f), static_cast<char>(n & 0x7f)};
  // The header is "ID3", then major version 3, revision 0, no flags, then the size.
  return "ID3\x03\x00\x00"s + size + frames;
}

// An ID3v2.2 tag, as older iTunes wrote into AIFF files: frames of three letters.
std::string itunes_id3v22() {
  using namespace std::string_literals;
  // A version 2.2 frame has a three-letter id, a three-byte size and no flags.
  auto frame = [](std::string_view id, std::string_view body) {
    return std::string(id) + be(body.size(), 3) + std::string(body);
  };
  // A COM body is the encoding byte, the language "eng", a description ended by a zero, then the
  // text. The two COM frames differ only in their description.
  std::string frames = frame("TT2", "\0Old song"s) + frame("TP1", "\0Ann"s) + frame("TCM", "\0Composer"s) +
                       frame("TEN", "\0iTunes v7.0"s) + frame("COM", "\0engiTunNORM\0 00000A1B"s) +
                       frame("COM", "\0eng\0Nice"s) +
                       frame("TYE",
                             "\0"
                             "2006"s);
  frames += std::string(32, '\0');
  // The first two of the four synchsafe size bytes stay zero and the size goes in the last two,
  // which holds for sizes under 16384. These frames come to far less.
  return "ID3\x02\x00\x00\x00\x00"s + static_cast<char>(frames.size() >> 7) + static_cast<char>(frames.size() & 0x7f) +
         frames;
}

// FFmpeg's AIFF (or AIFC) with the given chunks before its sound and after it.
fs::path aiff_with(const fs::path& dir, const std::string& name, const std::string& codec,
                   const std::vector<std::string>& before, const std::vector<std::string>& after) {
  const fs::path f = dir / name;
  // Half a second of sine in the codec asked for. "+bitexact" keeps build-specific data out of the
  // output.
  EXPECT_EQ(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=0.5", "-c:a", codec, "-fflags",
                 "+bitexact", f.string()}),
            0);
  const std::string in = read_file(f);
  // Bytes 8 to 11 are the form type, "AIFF" or "AIFC". They open the new body, and the extra
  // chunks go right after them.
  std::string body = in.substr(8, 4);
  for (const auto& c : before) body += c;
  // Walks FFmpeg's own chunks from offset 12, each an 8-byte header plus its size and pad byte.
  // The end is clamped to the file's length, so a size that claims too much copies only what is
  // there. The walk stops once fewer than 8 bytes remain.
  for (std::size_t at = 12; at + 8 <= in.size();) {
    const std::uint64_t size = get_be(in, at + 4, 4);
    // For a chunk at 12 with size 3 this gives end = 12 + 8 + 3 + 1 = 24.
    const std::uint64_t end = std::min<std::uint64_t>(in.size(), at + 8 + size + (size & 1));
    body += in.substr(at, end - at);
    at = end;
  }
  for (const auto& c : after) body += c;
  // The FORM size counts the form type and every chunk, so it is worked out again from the rebuilt
  // body.
  write_file(f, "FORM" + be(body.size(), 4) + body);
  return f;
}

fs::path itunes_aiff(const fs::path& dir) {
  // Text chunks go before the sound and the ID3 chunk after it. "Odd" has an odd length, so its
  // chunk carries a pad byte.
  return aiff_with(dir, "song.aiff", "pcm_s16be",
                   {iff_chunk("NAME", "Chunk title"), iff_chunk("AUTH", "Ann Author"), iff_chunk("(c) ", "2020 Ann"),
                    iff_chunk("ANNO", "Odd"), iff_chunk("APPL", "stoc\x01\x02\x03")},
                   {iff_chunk("ID3 ", itunes_id3())});
}

// ---- ASF -------------------------------------------------------------------

std::string guid(std::string_view text) {  // "75B22630-668E-11CF-A6D9-00AA0062CE6C" as stored
  // Drops the dashes, leaving 32 hex digits. byte(i) below parses the i-th pair.
  std::string hex;
  for (char c : text)
    if (c != '-') hex += c;
  auto byte = [&](std::size_t i) { return static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16)); };
  std::string out;
  // The first three groups are stored little-endian. The four-byte group is reversed and each
  // two-byte group swapped, while the last eight bytes keep their written order. The example text
  // is stored as 30 26 B2 75 8E 66 CF 11, then A6 D9 00 AA 00 62 CE 6C.
  for (std::size_t i : {3, 2, 1, 0, 5, 4, 7, 6}) out += byte(i);
  for (std::size_t i = 8; i < 16; ++i) out += byte(i);
  return out;
}
const std::string kFileProperties = guid("8CABDCA1-A947-11CF-8EE4-00C00C205365");
const std::string kExtended = guid("D2D0A440-E307-11D2-97F0-00A0C95EA850");
const std::string kHeaderExtension = guid("5FBF03B5-A92E-11CF-8EE3-00C00C205365");
const std::string kMetadataLibrary = guid("44231C94-9498-49D1-A141-1D134E457054");
const std::string kMetadata = guid("C5F8CBEA-5BAF-4877-8467-AA8C44FA4CCA");
const std::string kPadding = guid("1806D474-CADF-4509-A4BA-9AABCB96AAE8");
// Its bytes match none of the ids above, so a reader has to pass over this object by its size
// alone.
const std::string kUnknown = guid("01234567-89AB-CDEF-0123-456789ABCDEF");

// Widens ASCII to UTF-16LE and adds a two-byte terminator: "ab" becomes 6 bytes, a 0 b 0 0 0.
std::string utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out + std::string(2, '\0');
}
// An ASF object is its 16-byte id, then an 8-byte little-endian size that counts this 24-byte
// header plus the body.
std::string asf_object(const std::string& g, const std::string& body) { return g + le(24 + body.size(), 8) + body; }

// `type` is the stored data type code. `value` holds bytes already encoded, so a number is given
// as le(7, 4), for instance.
struct Attr {
  std::string name;
  int type;
  std::string value;
};
// The body is a two-byte count, then for each attribute: the name's length in bytes (terminator
// included), the name, the type, a two-byte value length and the value.
std::string extended(const std::vector<Attr>& attrs) {
  std::string body = le(attrs.size(), 2);
  for (const auto& a : attrs) {
    const std::string n = utf16(a.name);
    body += le(n.size(), 2) + n + le(a.type, 2) + le(a.value.size(), 2) + a.value;
  }
  return asf_object(kExtended, body);
}
// Each record has two zero two-byte fields, the name length, the type and a four-byte value
// length, then the name and the value. The value length is wider than in the extended description.
std::string metadata_object(const std::string& g, const std::vector<Attr>& attrs) {
  std::string body = le(attrs.size(), 2);
  for (const auto& a : attrs) {
    const std::string n = utf16(a.name);
    body += le(0, 2) + le(0, 2) + le(n.size(), 2) + le(a.type, 2) + le(a.value.size(), 4) + n + a.value;
  }
  return asf_object(g, body);
}

// FFmpeg's WMA or WMV, its extended content description replaced by one as
// Windows Media Player leaves it (the encoder's name, numbers, attributes
// FFmpeg does not list), a metadata library and, when asked, padding in the
// header extension, and an object nobody here knows.
fs::path windows_media(const fs::path& dir, const std::string& name, bool video, bool padding) {
  const fs::path f = dir / name;
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=0.5"};
  if (video) argv.insert(argv.end(), {"-f", "lavfi", "-i", "testsrc=size=64x48:duration=0.5", "-c:v", "wmv2"});
  argv.insert(argv.end(), {"-c:a", "wmav2", "-shortest", "-metadata", "title=Song", "-metadata", "artist=Ann",
                           "-metadata", "copyright=2020 Ann", "-fflags", "+bitexact", f.string()});
  EXPECT_EQ(run(argv), 0);
  const std::string in = read_file(f);
  // The header object's size sits at offset 16, just after its id. The data object starts where
  // the header ends.
  const std::uint64_t header_end = get_le(in, 16, 8);
  std::vector<std::string> objects;
  // Children begin at 30, after the 24-byte header, a four-byte child count and two reserved
  // bytes. Each child's size sits 16 bytes into it.
  for (std::uint64_t at = 30; at + 24 <= header_end;) {
    const std::uint64_t size = get_le(in, at + 16, 8);
    std::string o = in.substr(at, size);
    at += size;
    if (o.compare(0, 16, kExtended) == 0) {
      o = extended({{"WM/AlbumTitle", 0, utf16("Album")},
                    {"WM/Genre", 0, utf16("Rock")},
                    {"title", 0, utf16("Song")},
                    {"WM/TrackNumber", 3, le(7, 4)},
                    {"WM/EncodingSettings", 0, utf16("Lavf57.83.100")},
                    {"WM/ToolName", 0, utf16("iTunes 12.9.0.164")},
                    {"IsVBR", 2, le(0, 4)},
                    {"WM/MediaPrimaryClassID", 6, std::string(16, '\x11')},
                    {"WM/UniqueFileIdentifier", 0, utf16("AMGa_id=R 12345")}});
    } else if (o.compare(0, 16, kHeaderExtension) == 0) {
      // Offset 46 is where the header extension's inner objects start: 24 bytes of header, a
      // 16-byte id, 2 bytes, then a 4-byte data size. The objects FFmpeg wrote are kept and the
      // new ones appended.
      std::string inner = o.substr(46) + metadata_object(kMetadataLibrary, {{"WM/Mood", 0, utf16("Calm")}}) +
                          metadata_object(kMetadata, {{"DeviceConformanceTemplate", 0, utf16("L2")}});
      if (padding) inner += asf_object(kPadding, std::string(200, '\0'));
      // The first 42 bytes are kept, and the new inner size is written after them. Then the
      // object's own size at 16 is set to its new length.
      o = o.substr(0, 42) + le(inner.size(), 4) + inner;
      o.replace(16, 8, le(o.size(), 8));
    }
    objects.push_back(o);
  }
  objects.push_back(asf_object(kUnknown, "vendor bytes"));
  std::string header;
  for (const auto& o : objects) header += o;
  // The rebuilt header keeps its id and the two bytes at 28. It takes a size of 30 plus its
  // children and a count that includes the appended unknown object.
  header = in.substr(0, 16) + le(30 + header.size(), 8) + le(objects.size(), 4) + in.substr(28, 2) + header;
  // The data object and any index after the header are copied unchanged.
  std::string out = header + in.substr(header_end);
  const auto fp = out.find(kFileProperties);
  // The file length field sits 40 bytes into File Properties: the 24-byte header plus a 16-byte
  // id. It must match the rewritten file.
  out.replace(fp + 40, 8, le(out.size(), 8));
  write_file(f, out);
  return f;
}

// ---- judges ----------------------------------------------------------------

std::map<std::string, std::string> exif_tags(const fs::path& file) {
  // The file size is left out because it changes whenever the header grows or shrinks.
  return metadata_test::exif_tags(file, "-b", [](const std::string& key) { return key.ends_with(":FileSize"); });
}

// What a player seeking into the file gets: for a WMV through its index.
std::string seeked(const fs::path& file) {
  // Frame hashes from 0.3 s on. For a WMV the seek goes through the index, so this catches index
  // offsets left stale by a moved header.
  return pellucora_testing::run_program(
             {"ffmpeg", "-v", "error", "-ss", "0.3", "-i", file.string(), "-f", "framemd5", "-"})
      .out;
}

void set(MetadataReport& r, const std::string& name, const std::string& value) {
  metadata_test::set(r, "file", name, value);
}
void remove(MetadataReport& r, const std::string& name) { metadata_test::remove(r, "file", name); }

// A missing tag gives "(none)", so an encoder that is absent both before and after still compares
// equal.
std::string tag_of(const MetadataReport& r, const std::string& name) {
  for (const auto& e : r.entries)
    if (group_text(e.group) == "file" && e.name == name) return e.value;
  return "(none)";
}

struct Case {
  const char* what;
  std::function<fs::path(const fs::path&)> make;
  std::function<void(MetadataReport&)> change;
  // `make` builds the input in the directory it is given. `may_differ` names tags that may change
  // as a side effect of the edit, such as ASF:FileLength when the header grows.
  std::vector<std::string> changed;  ///< exiftool tags that must differ (or go)
  std::vector<std::string> may_differ = {};
};

}  // namespace

// Issue: an AIFF or WMA edit went through FFmpeg's remux, which wrote its own
// name as the encoder and dropped the ID3 frames and ASF objects it does not
// model (iTunes' normalisation and private frames, Windows Media's tool name,
// the metadata library, the header's padding).
TEST(MediaInPlaceAsfAiff, AOneTagEditChangesOnlyThatTag) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  PELLUCORA_REQUIRE_PROGRAM("exiftool");
  // Returns a maker for song.wma with or without padding in the header extension.
  auto wma = [](bool padding) {
    return [padding](const fs::path& d) { return windows_media(d, "song.wma", false, padding); };
  };
  const std::vector<Case> cases = {
      {"an AIFF's title, held by its NAME chunk and its ID3 chunk",
       itunes_aiff,
       [](MetadataReport& r) { set(r, "title", "A much longer title than before"); },
       {"AIFF:Name", "ID3v2_3:Title"}},
      {"an AIFF's artist removed from its ID3 chunk",
       itunes_aiff,
       [](MetadataReport& r) { remove(r, "artist"); },
       {"ID3v2_3:Artist"}},
      {"an AIFF's odd-length annotation made even, its author removed",
       itunes_aiff,
       [](MetadataReport& r) {
         set(r, "comment", "Even");
         // The author lives only in the AUTH chunk, so exiftool's AIFF:Author must disappear.
         remove(r, "author");
       },
       {"AIFF:Annotation", "AIFF:Author"}},
      {"an AIFC's title in an ID3v2.4 chunk FFmpeg wrote, an encoder patched in",
       [](const fs::path& d) {
         using namespace std::string_literals;
         // ID3v2.4 frames with sizes of 5 and 18. Both are under 128, where synchsafe and plain
         // sizes match. Encoding byte 3 marks UTF-8: "\x03Song" is 1 + 4 = 5 bytes.
         std::string frames = "TIT2"s + be(5, 4) + "\0\0\x03Song"s + "TSSE"s + be(18, 4) + "\0\0\x03iTunes 12.9.0.164"s;
         frames += std::string(10, '\0');
         // The frames come to 15 + 28 + 10 = 53 bytes. That fits in the last synchsafe size byte,
         // so the three before it stay zero.
         const std::string tag = "ID3\x04\x00\x00\x00\x00\x00"s + static_cast<char>(frames.size()) + frames;
         // pcm_alaw makes FFmpeg write an AIFC form.
         return aiff_with(d, "song.aifc", "pcm_alaw", {iff_chunk("NAME", "Song")}, {iff_chunk("ID3 ", tag)});
       },
       [](MetadataReport& r) { set(r, "title", "S\xc3\xb3ng \xe2\x98\x83"); },
       {"AIFF:Name", "ID3v2_4:Title"}},
      {"an iTunes AIFF's ID3v2.2 composer (listed by its code), title and comment",
       [](const fs::path& d) {
         // A COMT chunk that no case edits. exiftool has to find it unchanged after the edit.
         return aiff_with(d, "old.aif", "pcm_s16be", {iff_chunk("COMT", std::string(20, '\x01'))},
                          {iff_chunk("ID3 ", itunes_id3v22())});
       },
       [](MetadataReport& r) {
         set(r, "TCM", "Another composer");
         set(r, "title", "S\xc3\xb3ng \xe2\x98\x83");
         remove(r, "comment");
       },
       {"ID3v2_2:Composer", "ID3v2_2:Title", "ID3v2_2:Comment"}},
      {"a WMA's title, in both descriptions, the padding taking it up",
       wma(true),
       [](MetadataReport& r) { set(r, "title", "A much longer title than before"); },
       {"ASF:Title", "ASF:Title+"}},
      {"a WMA's artist removed (the content description's author), no padding",
       wma(false),
       [](MetadataReport& r) { remove(r, "artist"); },
       {"ASF:Author"},
       {"ASF:FileLength"}},
      {"a WMA's track number, a 32-bit attribute, and a metadata library attribute",
       wma(true),
       [](MetadataReport& r) {
         set(r, "track", "8");
         set(r, "WM/Mood", "Lively");
       },
       {"ASF:TrackNumber", "ASF:Mood"}},
      {"a WMV's title with its index, the header growing",
       [](const fs::path& d) { return windows_media(d, "clip.wmv", true, false); },
       [](MetadataReport& r) { set(r, "title", "Clip"); },
       {"ASF:Title", "ASF:Title+"},
       {"ASF:FileLength"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path in = c.make(dir.path());
    // An empty map would mean exiftool gave nothing. Two empty maps would then compare equal and
    // prove nothing.
    const auto before = exif_tags(in);
    ASSERT_FALSE(before.empty());
    auto report = read_metadata(ffmpeg_tools(), in);
    ASSERT_TRUE(report) << report.error().text;
    // The encoder is read before the edit, so the check below sees that the edited file still
    // names the same encoder.
    const std::string encoder = tag_of(*report, "encoder");
    c.change(*report);
    const fs::path out = dir.path() / ("edited" + in.extension().string());
    auto written = write_metadata(*report, ffmpeg_tools(), in, out);
    ASSERT_TRUE(written) << written.error().text;
    expect_only_changed(before, exif_tags(out), c.changed, c.may_differ);
    // Equal packet hashes show the sound and picture bytes passed through untouched.
    EXPECT_EQ(packets(in), packets(out));
    EXPECT_EQ(seeked(in), seeked(out));
    auto again = read_metadata(ffmpeg_tools(), out);
    ASSERT_TRUE(again);
    EXPECT_EQ(tag_of(*again, "encoder"), encoder);
    if (in.extension() == ".wma" || in.extension() == ".wmv") {
      const std::string bytes = read_file(out);
      // The file length in File Properties has to equal the edited file's real size.
      EXPECT_EQ(get_le(bytes, bytes.find(kFileProperties) + 40, 8), bytes.size());
    }
  }
}

// Damaged and cut files: each edit either comes out whole (read back by
// FFmpeg with the new title) or fails with a message; nothing but the output
// is written, and the in-place writers never reach past the file's end.
TEST(MediaInPlaceAsfAiff, DamagedFilesAreRefusedOrRemuxed) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  // The intact files are built once. Each damaged copy below is cut or overwritten from them.
  const std::string aiff = read_file(itunes_aiff(dir.path()));
  const std::string wma = read_file(windows_media(dir.path(), "song.wma", false, true));
  struct Damage {
    const char* what;
    std::string bytes;
    std::string ext;
  };
  std::vector<Damage> damages;
  // Returns a copy of s with `bytes` written over the same number of bytes at `at`. The length
  // stays the same.
  auto with = [](std::string s, std::size_t at, const std::string& bytes) {
    return s.replace(at, bytes.size(), bytes);
  };
  damages.push_back({"an AIFF cut in its sound", aiff.substr(0, aiff.size() / 2), ".aiff"});
  damages.push_back({"an AIFF cut before its ID3 chunk ends", aiff.substr(0, aiff.size() - 40), ".aiff"});
  // The ID3 chunk's size field sits four bytes after its id. rfind finds the chunk id, which comes
  // after the sound.
  damages.push_back({"an AIFF's ID3 chunk declaring more than the form holds",
                     with(aiff, aiff.rfind("ID3 ") + 4, be(0x7fffffff, 4)), ".aiff"});
  // Offset 6 in the tag is its four-byte synchsafe size. 7F in every byte is the largest size it
  // can state.
  damages.push_back({"an AIFF's ID3 tag declaring more than its chunk",
                     with(aiff, aiff.rfind("ID3\x03") + 6, std::string("\x7f\x7f\x7f\x7f", 4)), ".aiff"});
  damages.push_back({"a WMA cut in its data", wma.substr(0, wma.size() - 1000), ".wma"});
  // The header object's size at 16 now claims ten bytes beyond the file.
  damages.push_back({"a WMA whose header declares more than the file", with(wma, 16, le(wma.size() + 10, 8)), ".wma"});
  // The attribute count comes right after the extended description's 24-byte header.
  damages.push_back({"a WMA whose extended description counts more attributes",
                     with(wma, wma.find(kExtended) + 24, le(500, 2)), ".wma"});
  // The first record's value length is at 24 + 2 + 8: the header, the record count, then four
  // two-byte fields.
  damages.push_back({"a WMA whose metadata library record declares a huge value",
                     with(wma, wma.find(kMetadataLibrary) + 24 + 2 + 8, le(0xfffffff0u, 4)), ".wma"});
  for (std::size_t k = 0; k < damages.size(); ++k) {
    const auto& d = damages[k];
    SCOPED_TRACE(d.what);
    TempDir work;
    const fs::path in = work.path() / ("in" + d.ext);
    write_file(in, d.bytes);
    const fs::path out = work.path() / ("out" + d.ext);
    auto report = read_metadata(ffmpeg_tools(), in);
    // A refused read is acceptable. Only the checks on the input and the directory apply then.
    if (report) {
      bool has_title = false;
      for (auto& e : report->entries)
        if (group_text(e.group) == "file" && e.name == "title") has_title = set_entry_value(e, "New").has_value();
      // With no title listed, nothing is written and the case proves only that reading left the
      // input alone.
      if (!has_title) continue;
      auto written = write_metadata(*report, ffmpeg_tools(), in, out);
      if (written) {
        auto again = read_metadata(ffmpeg_tools(), out);
        ASSERT_TRUE(again);
        EXPECT_EQ(tag_of(*again, "title"), "New");
      } else {
        // A failed write must at least explain itself.
        EXPECT_FALSE(written.error().text.empty());
      }
    }
    // The input file must be byte for byte what was written into it.
    EXPECT_EQ(read_file(in), d.bytes);
    // The directory may hold only the input and the output, so no leftover working files.
    for (const auto& name : pellucora_testing::names_in(work.path()))
      EXPECT_TRUE(name == in.filename().string() || name == out.filename().string()) << name;
  }
}

// The writers themselves, over every cut of a file and a damaged size at
// each place: a splice never reaches past the input, and none overlap.
TEST(MediaInPlaceAsfAiff, SplicesStayInsideTheFile) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  TempDir dir;
  const std::string aiff = read_file(itunes_aiff(dir.path()));
  const std::string wma = read_file(windows_media(dir.path(), "song.wma", false, true));
  // Sets the title and removes the artist, which nullopt marks.
  const std::vector<inplace::TagChange> changes = {{MetadataGroup::file(), "title", std::string("New")},
                                                   {MetadataGroup::file(), "artist", std::nullopt}};
  // Asks the writer for its splices directly. Each splice must start at or after the previous
  // one's end and stay within the bytes, so the splices are sorted and never overlap. It gives 0
  // when the writer refuses and 1 otherwise.
  auto check = [&](const std::string& bytes, bool asf) {
    auto splices = asf ? inplace::asf_splices(bytes, changes) : inplace::aiff_splices(bytes, changes);
    if (!splices) return 0;
    std::uint64_t end = 0;
    for (const auto& s : *splices) {
      EXPECT_GE(s.at, end);
      EXPECT_LE(s.at + s.length, bytes.size());
      end = s.at + s.length;
    }
    return 1;
  };
  EXPECT_EQ(check(aiff, false), 1);
  EXPECT_EQ(check(wma, true), 1);
  // A protected header is the remux's: a changed byte would break its signature.
  auto with_object = [&](const std::string& g) {
    // Inserts the object as the first child at offset 30. The header's size then grows by the
    // object's size and its child count by one.
    std::string out = wma;
    const std::string object = asf_object(g, std::string(32, '\x05'));
    out.insert(30, object);
    out.replace(16, 8, le(get_le(wma, 16, 8) + object.size(), 8));
    out.replace(24, 4, le(get_le(wma, 24, 4) + 1, 4));
    return out;
  };
  EXPECT_EQ(check(with_object(kUnknown), true), 1);
  EXPECT_FALSE(inplace::asf_splices(with_object(guid("2211B3FB-BD23-11D2-B4B7-00A0C955FC6E")), changes));
  // The header part of each file, where every size field lies.
  for (const auto& [file, asf] : {std::pair{aiff, false}, std::pair{wma, true}}) {
    // For the WMA the header object's size marks the part to probe byte by byte. For the AIFF the
    // first 200 bytes are taken as that part.
    const std::size_t header = asf ? get_le(file, 16, 8) : 200;
    // Every cut inside the header part is tried. Beyond it, cuts step by 997 bytes.
    for (std::size_t cut = 0; cut < file.size(); cut += cut < header ? 1 : 997) check(file.substr(0, cut), asf);
    if (!asf) {
      const std::size_t id3 = file.rfind("ID3 ");
      // Every byte from the ID3 chunk's id to the end is set to FF in turn, which reaches its size
      // fields and frame headers.
      for (std::size_t at = id3; at < file.size(); ++at) {
        std::string bad = file;
        bad[at] = '\xff';
        check(bad, asf);
      }
    }
    for (std::size_t at = 0; at < std::min(header, file.size()); ++at) {
      // Each header byte is set to FF, 00 and 7F in turn: a huge value, a zero and a large value.
      for (char v : {'\xff', '\x00', '\x7f'}) {
        std::string bad = file;
        bad[at] = v;
        check(bad, asf);
      }
    }
  }
}

// A copy without metadata (strip, --remove-all) keeps none of what FFmpeg
// does not list either: an in-place edit would have kept the ID3 chunk's
// private frames and the ASF attributes and objects FFmpeg does not show.
TEST(MediaInPlaceAsfAiff, StripLeavesNoUnlistedFrameOrObject) {
  PELLUCORA_REQUIRE_PROGRAM("ffmpeg");
  PELLUCORA_REQUIRE_PROGRAM("ffprobe");
  TempDir dir;
  // These byte strings must be in the input and gone from the stripped copy. For the WMA they are
  // the 16-byte attribute value, the unknown object's body and the first 30 bytes of the UTF-16
  // tool name.
  const std::vector<std::pair<fs::path, std::vector<std::string>>> files = {
      {itunes_aiff(dir.path()), {"com.apple.streaming", "iTunNORM", "iTunes 12.9.0.164"}},
      {windows_media(dir.path(), "song.wma", false, true),
       {std::string(16, '\x11'), "vendor bytes", utf16("iTunes 12.9.0.164").substr(0, 30)}}};
  for (const auto& [in, traces] : files) {
    SCOPED_TRACE(in.filename().string());
    const std::string before = read_file(in);
    // Without the traces in the input, their absence from the output would prove nothing.
    for (const auto& t : traces) ASSERT_NE(before.find(t), std::string::npos);
    auto report = read_metadata(ffmpeg_tools(), in);
    ASSERT_TRUE(report) << report.error().text;
    // The entries are cut down and drop_unlisted is set, which is the request a strip makes.
    keep_orientation_only(report->entries);
    report->drop_unlisted = true;
    const fs::path out = dir.path() / ("stripped" + in.extension().string());
    auto written = write_metadata(*report, ffmpeg_tools(), in, out);
    ASSERT_TRUE(written) << written.error().text;
    const std::string after = read_file(out);
    for (const auto& t : traces) EXPECT_EQ(after.find(t), std::string::npos);
    // Stripping must still leave every packet's timing, size and hash as it was.
    EXPECT_EQ(packets(in), packets(out));
  }
}
