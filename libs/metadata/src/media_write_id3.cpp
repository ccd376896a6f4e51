// MP3 tags rewritten in place: the frames of the ID3v2 tag at the file's
// start, in the tag's own version (2.3 or 2.4). The tag keeps its size when
// the frames fit, the rest taken up by padding, so the sound does not move.
#include <algorithm>

#include "media_headers_internal.hpp"
#include "media_write.hpp"

namespace pellucora_metadata::inplace {

namespace {

using headers::append_utf8;
using headers::be32;

// Reads a 28-bit syncsafe integer from the seven low bits of each of four bytes, most significant
// first; for example, bytes 00 00 02 01 give 2·128 + 1 = 257.
std::uint32_t syncsafe(const char* p) {
  return (std::uint32_t(p[0] & 0x7f) << 21) | (std::uint32_t(p[1] & 0x7f) << 14) | (std::uint32_t(p[2] & 0x7f) << 7) |
         std::uint32_t(p[3] & 0x7f);
}
// Reverses syncsafe for values below 2^28, so 257 becomes 00 00 02 01; callers check that bound
// before calling.
std::string put_syncsafe(std::uint32_t v) {
  return {static_cast<char>((v >> 21) & 0x7f), static_cast<char>((v >> 14) & 0x7f), static_cast<char>((v >> 7) & 0x7f),
          static_cast<char>(v & 0x7f)};
}
// Writes the four bytes big-endian; for a 2.2 frame size only the last three are kept.
std::string put32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>(v & 0xff)};
}

// FFmpeg's names for the text frames of versions 2.3 and 2.4, and of 2.2
// (whose frames have names of three letters).
std::string frame_name(std::string_view id) {
  // Version 2.2 ids have three letters, so this table is searched only for three-letter ids.
  static constexpr std::pair<std::string_view, std::string_view> kNames22[] = {
      {"TAL", "album"},  {"TCO", "genre"},        {"TCP", "compilation"}, {"TT2", "title"}, {"TEN", "encoded_by"},
      {"TP1", "artist"}, {"TP2", "album_artist"}, {"TP3", "performer"},   {"TRK", "track"}};
  if (id.size() == 3) {
    for (const auto& [code, name] : kNames22)
      if (id == code) return std::string(name);
    // An unknown id comes back as it stands, so a change can name such a frame by its raw id.
    return std::string(id);
  }
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"TALB", "album"},        {"TCOM", "composer"},      {"TCON", "genre"},       {"TCOP", "copyright"},
      {"TENC", "encoded_by"},   {"TIT2", "title"},         {"TLAN", "language"},    {"TPE1", "artist"},
      {"TPE2", "album_artist"}, {"TPE3", "performer"},     {"TPOS", "disc"},        {"TPUB", "publisher"},
      {"TRCK", "track"},        {"TSSE", "encoder"},       {"TCMP", "compilation"}, {"TDRC", "date"},
      {"TDRL", "date"},         {"TDEN", "creation_time"}, {"TSOA", "album-sort"},  {"TSOP", "artist-sort"},
      {"TSOT", "title-sort"},   {"TIT1", "grouping"}};
  for (const auto& [code, name] : kNames)
    if (id == code) return std::string(name);
  return std::string(id);
}

// One string of a frame in its encoding, as UTF-8; the rest after its end.
std::optional<std::string> decode(std::uint8_t encoding, std::string_view& s) {
  // Collects the decoded text as UTF-8; `s` is advanced past what was read, terminator included.
  std::string out;
  // Latin-1 (0) and UTF-8 (3) strings end at one zero byte; with none, the whole rest is the text
  // and `s` is left empty.
  if (encoding == 0 || encoding == 3) {
    const auto end = s.find('\0');
    const std::string_view text = s.substr(0, end);
    s.remove_prefix(end == std::string_view::npos ? s.size() : end + 1);
    if (encoding == 3) return std::string(text);
    for (unsigned char c : text) append_utf8(out, c);
    return out;
  }
  // Any encoding byte above 3 is unknown, so the frame's text is not read.
  if (encoding > 2) return std::nullopt;
  bool little = false;
  // Encoding 1 starts with a two-byte byte order mark: FF FE means little-endian and anything else
  // big-endian. Encoding 2 has no mark and is read big-endian.
  if (encoding == 1) {
    if (s.size() < 2) return std::nullopt;
    little = static_cast<unsigned char>(s[0]) == 0xff;
    s.remove_prefix(2);
  }
  while (s.size() >= 2) {
    const std::uint32_t u =
        little ? (std::uint8_t(s[0]) | (std::uint8_t(s[1]) << 8)) : ((std::uint8_t(s[0]) << 8) | std::uint8_t(s[1]));
    s.remove_prefix(2);
    // A zero unit ends the string, so for TXXX and COMM the value starts right after it.
    if (u == 0) return out;
    if (u >= 0xd800 && u < 0xe000) return std::nullopt;  // pairs: left to FFmpeg
    append_utf8(out, u);
  }
  // With no terminator, every whole unit was taken; a lone last byte is left in `s`.
  return out;
}

// A text as the tag's version stores it: UTF-8 in 2.4; in 2.3 Latin-1 when
// it fits, else UTF-16 with its byte order mark.
std::string encode(std::string_view text, bool v4) {
  // In 2.4 the text is stored as given, after encoding byte 3 (UTF-8).
  if (v4) return "\x03" + std::string(text);
  std::u32string points;
  bool latin1 = true;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = text[i];
    std::uint32_t cp = c;
    // The sequence length comes from the lead byte: under 0x80 one byte, under 0xE0 two, under
    // 0xF0 three, else four. For "é" (C3 A9): n = 2, cp = 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 =
    // 0xE9.
    std::size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    if (n > 1) {
      cp = c & (0xff >> (n + 1));
      // The loop stops at the text's end, so a cut-off sequence never reads past it.
      for (std::size_t k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3f);
    }
    points.push_back(cp);
    // A single code point at or above 0x100 forces UTF-16.
    latin1 = latin1 && cp < 0x100;
    i += n;
  }
  std::string out;
  if (latin1) {
    // "\x00" read as a C string is empty, so resize(1) is what puts in the encoding byte 0.
    out = "\x00";
    out.resize(1);
    for (auto cp : points) out += static_cast<char>(cp);
    return out;
  }
  // Encoding byte 1, then the mark FF FE, so each unit is written low byte first.
  out = std::string("\x01\xff\xfe", 3);
  for (auto cp : points) {
    auto unit = [&](std::uint32_t u) {
      out += static_cast<char>(u & 0xff);
      out += static_cast<char>(u >> 8);
    };
    // Code points above the BMP become surrogate pairs. U+1F600 gives 0xF600, then D800 + 0x3D =
    // D83D and DC00 + 0x200 = DE00.
    if (cp >= 0x10000) {
      unit(0xd800 + ((cp - 0x10000) >> 10));
      unit(0xdc00 + ((cp - 0x10000) & 0x3ff));
    } else {
      unit(cp);
    }
  }
  return out;
}

// UTF-16 strings end with two zero bytes, Latin-1 and UTF-8 strings with one.
std::string terminator(char encoding) {
  return encoding == 1 || encoding == 2 ? std::string(2, '\0') : std::string(1, '\0');
}

// `start` and `end` are file offsets that include the frame header; `body` is what follows the
// header. A frame with an empty `name` is never matched by a change.
struct Frame {
  std::string_view id;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string_view body;
  std::uint16_t flags = 0;
  std::string name;        ///< as FFmpeg lists it; empty when not known
  std::string desc_bytes;  ///< TXXX, COMM: the encoded description with its end, for a rewrite
};

}  // namespace

// Gives the rebuilt tag (header, frames and padding) and the old tag's length for the caller to
// splice over. `found_any[k]` tells whether change k matched any frame. Any tag or change this
// code does not handle yields none.
std::optional<Id3Rewrite> id3_rewritten(std::string_view f, const std::vector<TagChange>& changes,
                                        std::vector<bool>& found_any) {
  found_any.assign(changes.size(), false);
  // The header is 10 bytes: "ID3", version, revision, flags and a syncsafe size.
  if (f.size() < 10 || f.substr(0, 3) != "ID3") return std::nullopt;
  const unsigned version = static_cast<unsigned char>(f[3]);
  const unsigned char flags = static_cast<unsigned char>(f[5]);
  // Unsynchronised, extended or compressed, with a footer: left to FFmpeg.
  if (version < 2 || version > 4 || (flags & 0xf0) != 0) return std::nullopt;
  const bool v4 = version == 4;
  const bool v2 = version == 2;
  const std::uint64_t frame_head = v2 ? 6 : 10;
  const std::string_view user_text = v2 ? "TXX" : "TXXX", comment = v2 ? "COM" : "COMM";
  // The stored size leaves out the 10-byte header.
  const std::uint64_t tag_end = 10 + std::uint64_t{syncsafe(f.data() + 6)};
  if (tag_end > f.size()) return std::nullopt;
  std::vector<Frame> frames;
  std::uint64_t at = 10;
  // A zero byte where an id would start marks the beginning of padding.
  while (tag_end - at >= frame_head && f[at] != '\0') {
    Frame fr;
    fr.id = f.substr(at, v2 ? 3 : 4);
    for (char c : fr.id)
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
    // A 2.2 size is 24 bits after a three-letter id; 2.4 uses syncsafe; 2.3 uses a plain 32-bit
    // value.
    const std::uint64_t size = v2   ? be32(f.data() + at + 2) & 0xffffff
                               : v4 ? syncsafe(f.data() + at + 4)
                                    : be32(f.data() + at + 4);
    // A frame that overruns the tag refuses the whole rewrite.
    if (size > tag_end - at - frame_head) return std::nullopt;
    if (!v2)
      fr.flags = static_cast<std::uint16_t>((static_cast<unsigned char>(f[at + 8]) << 8) |
                                            static_cast<unsigned char>(f[at + 9]));
    fr.start = at;
    fr.end = at + frame_head + size;
    fr.body = f.substr(at + frame_head, size);
    // Compressed, encrypted, grouped or unsynchronised frames are read otherwise.
    const bool plain = (fr.flags & (v4 ? 0x004f : 0x00e0)) == 0;
    if (plain && !fr.body.empty()) {
      std::string_view rest = fr.body.substr(1);
      const auto enc = static_cast<std::uint8_t>(fr.body[0]);
      if (fr.id == user_text || fr.id == comment) {
        if (fr.id == comment) {
          // COMM has a three-byte language before its description.
          if (rest.size() < 3) return std::nullopt;
          rest.remove_prefix(3);
        }
        const std::size_t before = rest.size();
        auto desc = decode(enc, rest);
        if (desc) {
          // A COMM with an empty description is named "comment"; TXXX frames and other COMMs take
          // their description as their name.
          fr.name = fr.id == comment && desc->empty() ? "comment" : *desc;
          // The raw description plus its terminator: as many bytes as decode consumed, taken after
          // the encoding byte (and after the language for COMM).
          fr.desc_bytes = std::string(fr.body.substr(fr.id == comment ? 4 : 1, before - rest.size()));
        }
      } else if (fr.id[0] == 'T' && fr.id != "TYER" && fr.id != "TDAT" && fr.id != "TIME" && fr.id != "TYE" &&
                 fr.id != "TDA" && fr.id != "TIM") {
        // The date frames in both id lengths are left unnamed, so a change never matches them.
        fr.name = frame_name(fr.id);
      }
    }
    frames.push_back(std::move(fr));
    at = frames.back().end;
  }
  // The rest of the tag must be padding.
  for (std::uint64_t p = at; p < tag_end; ++p)
    if (f[p] != '\0') return std::nullopt;

  // A frame with no rewritten body and not dropped keeps its original bytes.
  std::vector<std::optional<std::string>> rewritten(frames.size());
  std::vector<bool> dropped(frames.size(), false);
  for (std::size_t k = 0; k < changes.size(); ++k) {
    const TagChange& c = changes[k];
    // Only file-level changes are handled; a stream change refuses the rewrite.
    if (c.group.kind != MetadataGroup::Kind::File) return std::nullopt;
    bool found = false;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const Frame& fr = frames[i];
      // Every frame whose name matches is changed, so duplicates all get the new value or are all
      // dropped.
      if (fr.name.empty() || fr.name != c.name) continue;
      found = true;
      if (!c.value) {
        dropped[i] = true;
        continue;
      }
      std::string body;
      const std::string value = encode(*c.value, v4);
      // The first byte of encode's result is the encoding the value needs.
      const char enc = value[0];
      if (fr.id == user_text || fr.id == comment) {
        // The description stays in its own encoding: the value takes that one too.
        const char old_enc = fr.body[0];
        // A frame has one encoding byte, so the description is re-encoded to match the value. If
        // it cannot be, the rewrite is refused: in 2.3, a Latin-1 description "x" with the value
        // "日" encodes to 0, not 1.
        if (old_enc != enc && !(old_enc == 0 && enc == 0)) {
          std::string_view d = fr.desc_bytes;
          auto desc = decode(static_cast<std::uint8_t>(old_enc), d);
          if (!desc) return std::nullopt;
          const std::string desc_enc = encode(*desc, v4);
          if (desc_enc[0] != enc) return std::nullopt;
          body = std::string(1, enc) + (fr.id == comment ? std::string(fr.body.substr(1, 3)) : "") +
                 desc_enc.substr(1) + terminator(enc);
        } else {
          body = std::string(1, enc) + (fr.id == comment ? std::string(fr.body.substr(1, 3)) : "") + fr.desc_bytes;
        }
        // The value follows the description without a terminator.
        body += value.substr(1);
      } else {
        body = value;
      }
      rewritten[i] = std::move(body);
    }
    found_any[k] = found;
  }
  std::string tag;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& fr = frames[i];
    if (dropped[i]) continue;
    if (!rewritten[i]) {
      // An untouched frame is copied whole, header and flags included.
      tag += f.substr(fr.start, fr.end - fr.start);
      continue;
    }
    const std::string& body = *rewritten[i];
    // The size field holds 24 bits in 2.2 and 28 syncsafe bits in 2.3 and 2.4.
    if (body.size() >= (v2 ? (1u << 24) : (1u << 28))) return std::nullopt;
    tag += fr.id;
    if (v2) {
      tag += put32(static_cast<std::uint32_t>(body.size())).substr(1);
    } else {
      tag +=
          v4 ? put_syncsafe(static_cast<std::uint32_t>(body.size())) : put32(static_cast<std::uint32_t>(body.size()));
      // In 2.3 and 2.4 the frame keeps its two flag bytes.
      tag += f.substr(fr.start + 8, 2);
    }
    tag += body;
  }
  // The old size when the frames fit, so the sound stays where it was.
  std::uint64_t size = tag_end - 10;
  // A tag that grows gets 1024 bytes of padding, and the sound then moves: old size 4000 with
  // frames of 4100 gives 5124.
  if (tag.size() > size) size = tag.size() + 1024;
  if (size >= (1u << 28)) return std::nullopt;
  tag.resize(size, '\0');
  // The "ID3" marker, version, revision and flags are kept; only the size is new.
  std::string head(f.substr(0, 6));
  head += put_syncsafe(static_cast<std::uint32_t>(size));
  return Id3Rewrite{tag_end, head + tag};
}

// Replaces the ID3v2 tag at the file's start, then passes the remaining changes to
// trailing_tag_splices. Each change must be found in one tag or the other.
std::optional<std::vector<Splice>> id3_splices(std::string_view f, const std::vector<TagChange>& changes,
                                               bool drop_trailing) {
  std::vector<bool> found(changes.size(), false);
  std::vector<Splice> out;
  if (f.starts_with("ID3")) {
    auto tag = id3_rewritten(f, changes, found);
    if (!tag) return std::nullopt;
    out.push_back(Splice{0, tag->length, std::move(tag->bytes)});
  }
  std::vector<bool> in_v1(changes.size(), false);
  // Trailing tags are searched only past the old ID3v2 tag's length.
  auto trailing = trailing_tag_splices(f, out.empty() ? 0 : out[0].length, changes, in_v1, drop_trailing);
  if (!trailing) return std::nullopt;
  for (std::size_t k = 0; k < changes.size(); ++k) found[k] = found[k] || in_v1[k];
  // A change that matched nothing anywhere refuses the whole edit.
  if (std::find(found.begin(), found.end(), false) != found.end()) return std::nullopt;
  for (auto& s : *trailing) out.push_back(std::move(s));
  return out;
}

}  // namespace pellucora_metadata::inplace
