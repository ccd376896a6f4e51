// MP3: the ID3v2 tag at the start (version 2.2, 2.3 or 2.4), its pictures as the
// cover streams FFmpeg makes of them, and the first MPEG audio frame, whose
// Xing or Info header counts the frames and so gives the length (without
// one, a file of one bit rate throughout gives it by its size). A file whose
// length FFmpeg guesses otherwise, with ID3v1 or APE tags at the end, or
// with chapters is left to FFmpeg. Private data, lyrics and version 2.3's
// dates are listed as FFmpeg lists them; an unsynchronised version 2.3 tag
// is read whole, where FFmpeg stops early.
#include <algorithm>
#include <span>
#include <string>

#include "media/headers_internal.hpp"

namespace pellucora_metadata::headers {

namespace {

// One string of a text frame as FFmpeg decodes it: up to its zero character or
// the end of the frame, which `rest` is moved past.
std::optional<std::string> decode_string(std::string_view& rest, unsigned encoding) {
  std::string out;
  switch (encoding) {
    case 0:  // ISO-8859-1
      while (!rest.empty()) {
        const auto c = static_cast<unsigned char>(rest.front());
        rest.remove_prefix(1);
        if (c == 0) break;
        append_utf8(out, c);
      }
      return out;
    case 3:  // UTF-8
      while (!rest.empty()) {
        const char c = rest.front();
        rest.remove_prefix(1);
        if (c == '\0') break;
        out += c;
      }
      return out;
    case 1:
    case 2: {
      bool little = false;
      if (encoding == 1) {
        if (rest.size() < 2) return std::nullopt;
        const std::uint16_t bom = be16(rest.data());
        rest.remove_prefix(2);
        if (bom == 0xFFFE) little = true;
        else if (bom != 0xFEFF) return std::nullopt;
      }
      auto unit = [&] {
        const std::uint16_t u = little ? le16(rest.data()) : be16(rest.data());
        rest.remove_prefix(2);
        return u;
      };
      while (rest.size() > 1) {
        std::uint32_t c = unit();
        if (c >= 0xD800 && c < 0xE000) {
          // A pair, whole: anything else ends FFmpeg's reading in ways not copied here.
          if (c >= 0xDC00 || rest.size() < 2) return std::nullopt;
          const std::uint32_t low = unit();
          if (low < 0xDC00 || low >= 0xE000) return std::nullopt;
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
        if (c == 0) break;
        append_utf8(out, c);
      }
      return out;
    }
    default: return std::nullopt;
  }
}

// Genre numbers ("(13)", "13") FFmpeg turns into names.
bool looks_numbered(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || (v.front() >= '\t' && v.front() <= '\r'))) v.remove_prefix(1);
  return !v.empty() &&
         (v.front() == '(' || v.front() == '+' || v.front() == '-' || (v.front() >= '0' && v.front() <= '9'));
}

// A picture frame as FFmpeg makes a cover stream of it: its description as
// the title, its type as the comment. False when FFmpeg would fail on it;
// a picture of a type it does not know is passed over, as FFmpeg passes it.
bool read_picture(std::string_view body, std::vector<StreamTags>& pictures, bool v22) {
  // Version 2.2 names the picture's format in three letters ("PNG"), and
  // FFmpeg takes no frame of six bytes or fewer.
  if (body.empty() || (v22 && body.size() <= 6)) return false;
  const unsigned encoding = static_cast<unsigned char>(body[0]);
  body.remove_prefix(1);
  const auto end = v22 ? 3 : body.find('\0');
  if (end == std::string_view::npos) return false;
  // FFmpeg keeps 63 bytes of the type.
  const std::string_view mime = c_string(body.substr(0, std::min<std::size_t>(end, 63)));
  body.remove_prefix(v22 ? 3 : end + 1);
  static constexpr std::string_view kMimes[] = {"image/gif",  "image/jpeg", "image/jpg", "image/png",
                                                "image/tiff", "image/bmp",  "image/webp", "JPG", "PNG"};
  const bool known = std::any_of(std::begin(kMimes), std::end(kMimes), [&](std::string_view m) {
    return m.size() == mime.size() && std::equal(m.begin(), m.end(), mime.begin(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? a + 32 : a) == (b >= 'A' && b <= 'Z' ? b + 32 : b);
           });
  });
  if (body.empty()) return false;
  unsigned type = static_cast<unsigned char>(body[0]);
  body.remove_prefix(1);
  if (type >= std::size(kPictureTypes)) type = 0;
  auto description = decode_string(body, encoding);
  if (!description || body.empty()) return false;
  if (!known) return true;
  StreamTags picture{"Video", {}, true};
  if (!description->empty()) picture.tags.set("title", *description);
  picture.tags.set("comment", std::string(kPictureTypes[type]));
  pictures.push_back(std::move(picture));
  return true;
}

// Whether the 4 bytes at `at` could start a frame (or padding), as FFmpeg
// tells which of two sizes an ID3v2.4 frame means: 1 yes, 0 no, -1 past the end.
int frame_follows(const Source& src, std::uint64_t at) {
  std::string d;
  if (!src.read(at, 4, d)) return -1;
  if (be32(d.data()) == 0) return 1;
  return std::all_of(d.begin(), d.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// Reads the frames of an ID3v2.2, 2.3 or 2.4 tag, the `length` bytes at
// `base`, into `tags` and its pictures into `pictures`, as FFmpeg reads them.
// Version 2.2's frames have names of three letters and no flags.
bool read_id3v2(const Source& src, std::uint64_t base, std::uint64_t length, unsigned version, bool unsynchronised,
                TagDict& tags, std::vector<StreamTags>& pictures,
                std::vector<std::pair<std::string, std::string>>& privs) {
  std::string plain;
  const std::uint64_t end = base + length;
  Window window(src, end);
  const bool v22 = version == 2;
  const std::uint64_t head_size = v22 ? 6 : 10;
  for (std::uint64_t at = base; end - at >= head_size;) {
    const char* head = window.bytes(at, head_size);
    if (!head) return false;
    const std::string id(head, v22 ? 3 : 4);
    if (id[0] == '\0') return true;  // padding
    std::uint64_t size = v22 ? be32(head + 2) & 0xffffff : be32(head + 4);
    const std::uint16_t flags = v22 ? 0 : be16(head + 8);
    if (version == 4 && size > 0x7f) {
      // Some writers put version 3's plain sizes in version 4 tags: FFmpeg
      // takes the size after which another frame follows.
      const std::uint64_t safe =
          ((size >> 24 & 0x7f) << 21) | ((size >> 16 & 0x7f) << 14) | ((size >> 8 & 0x7f) << 7) | (size & 0x7f);
      if (size < end - at) {
        if (frame_follows(src, at + 10 + safe) == 1) size = safe;
        else if (frame_follows(src, at + 10 + size) != 1) return false;
      } else {
        size = safe;
      }
    }
    // Compressed, encrypted, grouped or with a data length: FFmpeg's.
    const bool frame_unsynchronised = version == 4 && (flags & 0x0002) != 0;
    if ((flags & 0x00FF & ~0x0002u) != 0 || (version == 3 && (flags & 0x0002) != 0)) return false;
    at += head_size;
    if (size > end - at || size > Source::kMaxRead) return false;
    const char* data = window.bytes(at, size);
    if (!data) return false;
    std::string_view body(data, size);
    if (unsynchronised || frame_unsynchronised) {
      // As FFmpeg undoes it: the frame's stored bytes, each zero after an FF left out.
      plain.clear();
      for (std::size_t i = 0; i < body.size(); ++i) {
        plain += body[i];
        if (body[i] == '\xff' && i + 1 < body.size() && body[i + 1] == '\0') ++i;
      }
      body = plain;
    }
    at += size;
    if (size == 0) continue;
    for (char c : id)
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    if (id == (v22 ? "PIC" : "APIC")) {
      if (!read_picture(body, pictures, v22)) return false;
      continue;
    }
    // FFmpeg knows version 2.2's special frames by the first three letters
    // of the later names: "CHA" and "PRI" are read as chapters and private data.
    if (id == "CHAP" || id == "CTOC" || (v22 && (id == "CHA" || id == "PRI"))) return false;
    if (id == "PRIV") {
      // Its owner up to its zero byte, the rest its data, listed once all
      // the tags are read.
      const auto owner_end = body.find('\0');
      std::string owner;
      for (unsigned char c : body.substr(0, owner_end)) append_utf8(owner, c);
      const std::string_view data =
          owner_end == std::string_view::npos ? std::string_view() : body.substr(owner_end + 1);
      privs.emplace_back(std::move(owner), std::string(data));
      continue;
    }
    if (id == "USLT") {
      // Lyrics under "lyrics-", the description and a hyphen when there is
      // one, and the language; a later frame of the same name replaces an
      // earlier one, and a frame too short is passed over.
      if (body.size() < 4) continue;
      const unsigned encoding = static_cast<unsigned char>(body[0]);
      const std::string_view language = c_string(body.substr(1, 3));
      if (std::any_of(language.begin(), language.end(), [](char c) { return (c & 0x80) != 0; })) return false;
      body.remove_prefix(4);
      auto description = decode_string(body, encoding);
      auto text = description ? decode_string(body, encoding) : std::nullopt;
      if (!text) return false;
      tags.set("lyrics-" + *description + (description->empty() ? "" : "-") + std::string(language), *text);
      continue;
    }
    const bool comment = id == (v22 ? "COM" : "COMM");
    if (id[0] != 'T' && !comment) continue;  // frames FFmpeg does not list
    const unsigned encoding = static_cast<unsigned char>(body[0]);
    body.remove_prefix(1);
    if (comment) {
      if (body.size() < 3) return false;
      body.remove_prefix(3);  // the language
      auto description = decode_string(body, encoding);
      auto value = description ? decode_string(body, encoding) : std::nullopt;
      if (!value) return false;
      tags.set_if_absent(description->empty() ? "comment" : *description, *value);
      continue;
    }
    auto value = decode_string(body, encoding);
    if (!value) return false;
    if (id == (v22 ? "TXX" : "TXXX")) {
      auto text = decode_string(body, encoding);
      if (!text || value->empty()) return false;
      tags.set_if_absent(*value, *text);
      continue;
    }
    if ((id == "TCON" || id == "TCO") && looks_numbered(*value)) return false;
    if (!value->empty()) tags.set_if_absent(std::string(id), *value);
  }
  return true;
}

// Version 2.3's year, day and time, as FFmpeg joins them into one date
// ("YYYY", "YYYY-MM-DD", "YYYY-MM-DD hh:mm"): each a number of four digits,
// each taken out of the list once used, the date set last.
void merge_date(TagDict& tags) {
  // Each part by version 2.3's name, else by 2.2's; both names go once a part is used.
  auto part = [&](std::string_view key, std::string_view v22) -> std::optional<std::string> {
    for (auto k : {key, v22}) {
      const std::string* v = tags.exactly(k);
      if (v && v->size() == 4 && std::all_of(v->begin(), v->end(), [](char c) { return c >= '0' && c <= '9'; }))
        return *v;
    }
    return std::nullopt;
  };
  const auto year = part("TYER", "TYE");
  if (!year) return;
  std::string date = *year;
  tags.erase("TYER");
  tags.erase("TYE");
  if (const auto day = part("TDAT", "TDA")) {
    date += "-" + day->substr(2, 2) + "-" + day->substr(0, 2);
    tags.erase("TDAT");
    tags.erase("TDA");
    if (const auto time = part("TIME", "TIM")) {
      date += " " + time->substr(0, 2) + ":" + time->substr(2, 2);
      tags.erase("TIME");
      tags.erase("TIM");
    }
  }
  tags.set("date", std::move(date));
}

// A private frame's data as FFmpeg lists it: printable ASCII as it is, every
// other byte and the backslash as "\x" and two hexadecimal digits.
std::string private_text(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size());
  for (unsigned char c : data) {
    if (c < 32 || c > 126 || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The `length` bytes of an unsynchronised tag at `at` with every zero byte
// that follows an FF taken out; none for a tag too large to hold in memory.
std::optional<std::string> resynchronised(const Source& src, std::uint64_t at, std::uint64_t length) {
  constexpr std::uint64_t kMost = 64u << 20;
  if (length > kMost) return std::nullopt;
  std::string out, piece;
  out.reserve(static_cast<std::size_t>(length));
  bool after_ff = false;
  for (std::uint64_t done = 0; done < length;) {
    const std::uint64_t n = std::min<std::uint64_t>(length - done, Source::kMaxRead);
    if (!src.read(at + done, n, piece)) return std::nullopt;
    for (char c : piece) {
      if (!(after_ff && c == '\0')) out += c;
      after_ff = c == '\xff';
    }
    done += n;
  }
  return out;
}

// FFmpeg's names for ID3v2 frames, in the three passes it makes.
TagDict renamed(const TagDict& tags, std::span<const std::pair<std::string_view, std::string_view>> names) {
  TagDict out;
  for (const auto& [key, value] : tags.entries()) {
    std::string name = key;
    for (const auto& [native, generic] : names) {
      if (key.size() == native.size() && std::equal(key.begin(), key.end(), native.begin(), [](char a, char b) {
            return (a >= 'a' && a <= 'z' ? a - 32 : a) == (b >= 'a' && b <= 'z' ? b - 32 : b);
          })) {
        name = generic;
        break;
      }
    }
    out.set(std::move(name), value);
  }
  out.add_left_out(tags.left_out());
  return out;
}

constexpr std::pair<std::string_view, std::string_view> kId3v34[] = {
    {"TALB", "album"}, {"TCOM", "composer"},  {"TCON", "genre"},  {"TCOP", "copyright"},    {"TENC", "encoded_by"},
    {"TIT2", "title"}, {"TLAN", "language"},  {"TPE1", "artist"}, {"TPE2", "album_artist"}, {"TPE3", "performer"},
    {"TPOS", "disc"},  {"TPUB", "publisher"}, {"TRCK", "track"},  {"TSSE", "encoder"},      {"USLT", "lyrics"}};
constexpr std::pair<std::string_view, std::string_view> kId3v22[] = {
    {"TAL", "album"},  {"TCO", "genre"},        {"TCP", "compilation"}, {"TT2", "title"}, {"TEN", "encoded_by"},
    {"TP1", "artist"}, {"TP2", "album_artist"}, {"TP3", "performer"},   {"TRK", "track"}};
constexpr std::pair<std::string_view, std::string_view> kId3v4[] = {
    {"TCMP", "compilation"}, {"TDRC", "date"},        {"TDRL", "date"},       {"TDEN", "creation_time"},
    {"TSOA", "album-sort"},  {"TSOP", "artist-sort"}, {"TSOT", "title-sort"}, {"TIT1", "grouping"}};

// One field of an ID3v1 tag: up to its first zero byte, without the spaces
// that pad it. Its bytes are Latin-1, as the tag's readers and writers take
// them (FFmpeg lists them as they are, which is not text for any but ASCII).
std::string id3v1_field(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\0'));
  while (!bytes.empty() && bytes.back() == ' ') bytes.remove_suffix(1);
  std::string out;
  for (unsigned char c : bytes) append_utf8(out, c);
  return out;
}

struct FrameHeader {
  std::uint32_t sample_rate = 0;
  unsigned lsf = 0;  ///< 1 for MPEG-2 and 2.5
  bool mono = false;
  std::uint32_t size = 0;
};

// A Layer III frame header with a known bit rate.
std::optional<FrameHeader> frame_header(std::uint32_t h) {
  if ((h & 0xFFE00000u) != 0xFFE00000u) return std::nullopt;
  const unsigned version = (h >> 19) & 3, layer = (h >> 17) & 3, rate_index = (h >> 12) & 15, sr_index = (h >> 10) & 3;
  if (version == 1 || layer != 1 || rate_index == 0 || rate_index == 15 || sr_index == 3) return std::nullopt;
  static constexpr std::uint32_t kRates[] = {44100, 48000, 32000};
  static constexpr std::uint16_t kMpeg1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static constexpr std::uint16_t kMpeg2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  FrameHeader f;
  f.lsf = version == 3 ? 0 : 1;
  f.sample_rate = kRates[sr_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  const std::uint32_t kbps = f.lsf ? kMpeg2[rate_index] : kMpeg1[rate_index];
  f.size = kbps * 144000 / (f.sample_rate << f.lsf) + ((h >> 9) & 1);
  f.mono = ((h >> 6) & 3) == 3;
  return f;
}

// CRC-16 with the reversed polynomial 0xA001 from 0, LAME's header checksum.
std::uint16_t crc16(std::string_view bytes) {
  std::uint16_t crc = 0;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// A file without a frame count, whose length FFmpeg takes from the bit rate
// of the frames it parses first and the bytes from the first frame on: when
// the first frames all have one rate, that rate is the one it takes.
std::optional<MediaHeaders> constant_rate(const Source& src, std::uint64_t start, std::uint32_t first, TagDict tags,
                                          std::vector<StreamTags> pictures) {
  const auto frame = frame_header(first);
  if (!frame) return std::nullopt;
  constexpr int kFrames = 64;
  std::string d;
  std::uint64_t at = start;
  for (int i = 0; i < kFrames && src.size() - at >= 4; ++i) {
    if (!src.read(at, 4, d)) return std::nullopt;
    const std::uint32_t h = be32(d.data());
    const auto f = frame_header(h);
    // Another rate, rate of sampling or kind of frame: FFmpeg's average is not this one.
    if (!f || ((h ^ first) & 0xFFFEF000u) != 0 || f->sample_rate != frame->sample_rate) return std::nullopt;
    at += f->size;
    if (at > src.size()) break;
  }
  static constexpr std::uint16_t kMpeg1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static constexpr std::uint16_t kMpeg2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  const unsigned index = (first >> 12) & 15;
  const std::int64_t bit_rate = std::int64_t{frame->lsf ? kMpeg2[index] : kMpeg1[index]} * 1000;
  const auto bytes = static_cast<std::int64_t>(src.size() - start);
  const auto ticks = rescale(8 * bytes, 14112000, bit_rate);
  const auto us = ticks ? rescale(*ticks, 1000000, 14112000) : std::nullopt;
  if (!us || *us <= 0) return std::nullopt;
  MediaHeaders out;
  out.duration = report_duration(*us);
  out.has_audio = true;
  pictures.insert(pictures.begin(), StreamTags{"Audio", {}});
  out.report = media_report(tags, pictures);
  return out;
}

}  // namespace

void id3v1_tags(std::string_view v1, TagDict& tags) {
  auto field = [&](const char* name, std::size_t at, std::size_t n) {
    std::string value = id3v1_field(v1.substr(at, n));
    if (!value.empty()) tags.set(name, std::move(value));
  };
  field("title", 3, 30);
  field("artist", 33, 30);
  field("album", 63, 30);
  field("date", 93, 4);
  field("comment", 97, 30);
  if (v1[125] == '\0' && v1[126] != '\0') tags.set("track", std::to_string(static_cast<unsigned char>(v1[126])));
  const auto genre = static_cast<unsigned char>(v1[127]);
  if (genre < std::size(kId3v1Genres)) tags.set("genre", std::string(kId3v1Genres[genre]));
}

std::optional<MediaHeaders> read_mp3(const Source& src, bool tags_only) {
  std::string d;
  if (!src.read(0, 10, d)) return std::nullopt;
  std::uint64_t start = 0;
  TagDict tags;
  std::vector<StreamTags> pictures;
  // FFmpeg reads one ID3v2 tag after another while they follow each other,
  // each frame of a later tag listed only when no earlier one named it.
  bool tagged = false;
  std::vector<std::pair<std::string, std::string>> privs;
  while (d.size() == 10 && d.compare(0, 3, "ID3") == 0 && d[3] != '\xff' && d[4] != '\xff') {
    const unsigned version = static_cast<unsigned char>(d[3]), flags = static_cast<unsigned char>(d[5]);
    bool sizes = true;
    for (int i = 6; i < 10; ++i) sizes = sizes && (static_cast<unsigned char>(d[i]) & 0x80) == 0;
    if (!sizes) break;
    const std::uint32_t size =
        (std::uint32_t(d[6]) << 21) | (std::uint32_t(d[7]) << 14) | (std::uint32_t(d[8]) << 7) | std::uint32_t(d[9]);
    // Extended or footed tags, and compressed ones of version 2.2, are FFmpeg's.
    if (version < 2 || version > 4 || (flags & 0x70) != 0) return std::nullopt;
    if (size > src.size() - start - 10) return std::nullopt;
    const bool unsynchronised = (flags & 0x80) != 0;
    if (unsynchronised && version == 3) {
      // Version 2.3 undoes the unsynchronisation on the whole tag, frame
      // headers included, and counts the frames' sizes after it. FFmpeg undoes
      // it frame by frame on the stored sizes and loses its way at the first
      // frame that held a false sync (a cover): the tag is read whole here.
      auto plain = resynchronised(src, start + 10, size);
      if (!plain) return std::nullopt;
      const Source tag(*plain);
      if (!read_id3v2(tag, 0, plain->size(), version, false, tags, pictures, privs)) return std::nullopt;
    } else if (!read_id3v2(src, start + 10, size, version, unsynchronised, tags, pictures, privs)) {
      return std::nullopt;
    }
    start += 10 + std::uint64_t{size};
    tagged = true;
    if (!src.read(start, 10, d)) d.clear();
  }
  if (tagged) {
    tags = renamed(renamed(renamed(tags, kId3v34), kId3v22), kId3v4);
    merge_date(tags);
  }
  // Tags at the end, read by FFmpeg on top of these, and counted by it in
  // the length. FFmpeg lists an ID3v1 tag only when the ID3v2 tag gave none,
  // and an APE or Lyrics3 tag not at all.
  std::string tail;
  const std::uint64_t tail_size = std::min<std::uint64_t>(src.size(), 160);
  if (!src.read(src.size() - tail_size, tail_size, tail)) return std::nullopt;
  if (tags_only) {
    if (tags.empty() && src.size() - start >= kId3v1Size) {
      std::string v1;
      if (!src.read(src.size() - kId3v1Size, kId3v1Size, v1)) return std::nullopt;
      if (v1.starts_with("TAG")) id3v1_tags(v1, tags);
    }
  } else if (tail.find("TAG") != std::string::npos || tail.find("APETAGEX") != std::string::npos ||
             tail.find("LYRICS") != std::string::npos) {
    return std::nullopt;
  }
  // Added by FFmpeg after its demuxer read the tags, so after an ID3v1 tag's
  // too; of two frames of one owner, the first.
  for (const auto& [owner, data] : privs) tags.set_if_absent("id3v2_priv." + owner, private_text(data));
  // The first frame, right after the tag, with its frame count.
  if (!src.read(start, 4, d)) return std::nullopt;
  const auto frame = frame_header(be32(d.data()));
  if (!frame || frame->size < 4 + 32 + 12) return std::nullopt;
  std::string body;
  if (!src.read(start, frame->size, body)) return std::nullopt;
  // The next frame must follow where this one ends, as FFmpeg checks it.
  std::string second;
  if (!src.read(start + frame->size, 4, second)) return std::nullopt;
  const auto following = frame_header(be32(second.data()));
  if (!following || following->sample_rate != frame->sample_rate) return std::nullopt;
  // Without a length, only the tags: the ID3v2 tag's, and the encoder's name.
  auto tags_alone = [&](StreamTags stream) {
    MediaHeaders out;
    out.has_audio = true;
    pictures.insert(pictures.begin(), std::move(stream));
    out.report = media_report(tags, pictures);
    return out;
  };
  // A VBRI header, read after the Xing one, would count the frames anew.
  if (body.compare(36, 4, "VBRI") == 0) return tags_only ? std::optional(tags_alone({"Audio", {}})) : std::nullopt;
  static constexpr std::size_t kXingAt[2][2] = {{32, 17}, {17, 9}};
  const std::size_t at = 4 + kXingAt[frame->lsf][frame->mono ? 1 : 0];
  if (body.size() < at + 12) return tags_only ? std::optional(tags_alone({"Audio", {}})) : std::nullopt;
  const std::string_view mark = std::string_view(body).substr(at, 4);
  if (mark != "Xing" && mark != "Info") {
    if (tags_only) return tags_alone({"Audio", {}});
    return constant_rate(src, start, be32(d.data()), std::move(tags), std::move(pictures));
  }
  const std::uint32_t flags = be32(body.data() + at + 4);
  const bool counted = (flags & 1) != 0;
  const std::uint32_t count = counted ? be32(body.data() + at + 8) : 0;
  bool length_known = count != 0;
  if (!length_known && !tags_only) return std::nullopt;
  std::size_t p = at + 8 + (counted ? 4 : 0);
  if (flags & 2) {
    // The stream's bytes as counted when it was written: a file much longer
    // holds more than this stream (files joined end to end), and FFmpeg then
    // drops the count for a length from the bit rate; much shorter, it is
    // still being written. Either way the count is not the file's.
    if (body.size() < p + 4) return tags_only ? std::optional(tags_alone({"Audio", {}})) : std::nullopt;
    const std::uint64_t stated = be32(body.data() + p);
    const std::uint64_t rest = src.size() - (start + 4);
    const std::uint64_t least = std::min(stated, rest), delta = std::max(stated, rest) - least;
    if (stated != 0 && delta > least >> 4) {
      if (!tags_only) return std::nullopt;
      length_known = false;
    }
    p += 4;
  }
  if (flags & 4) p += 100;
  if (flags & 8) p += 4;
  // The encoder's name in the LAME header, which FFmpeg lists when the
  // header's checksum holds; it reads these bytes whether or not the frame
  // is long enough to hold them.
  StreamTags stream{"Audio", {}};
  const std::size_t crc_at = p + 9 + 25;
  std::string lame;
  if (src.read(start, crc_at + 2, lame)) {
    if (be16(lame.data() + crc_at) == crc16(std::string_view(lame).substr(0, crc_at))) {
      const std::string version(c_string(std::string_view(lame).substr(p, 9)));
      if (!version.empty()) stream.tags.set("encoder", version);
    }
  }
  if (!length_known) return tags_alone(std::move(stream));
  // As FFmpeg counts: the frames' samples in its MP3 time base, then in microseconds.
  const std::int64_t spf = frame->lsf ? 576 : 1152;
  const auto ticks = rescale(count, spf * 14112000, frame->sample_rate);
  const auto us = ticks ? rescale(*ticks, 1000000, 14112000) : std::nullopt;
  if (!us) return std::nullopt;
  MediaHeaders out;
  out.duration = report_duration(*us);
  out.has_audio = true;
  pictures.insert(pictures.begin(), std::move(stream));
  out.report = media_report(tags, pictures);
  return out;
}

}  // namespace pellucora_metadata::headers
