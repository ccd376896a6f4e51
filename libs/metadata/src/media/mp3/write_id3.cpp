// MP3 tags rewritten in place: the frames of the ID3v2 tag at the file's
// start, in the tag's own version (2.3 or 2.4). The tag keeps its size when
// the frames fit, the rest taken up by padding, so the sound does not move.
#include <fmt/format.h>

#include <algorithm>

#include "media/headers_internal.hpp"
#include "media/write.hpp"

namespace pellucora_metadata::inplace {

namespace {

using headers::append_utf8;
using headers::be32;

std::uint32_t syncsafe(const char* p) {
  return (std::uint32_t(p[0] & 0x7f) << 21) | (std::uint32_t(p[1] & 0x7f) << 14) | (std::uint32_t(p[2] & 0x7f) << 7) |
         std::uint32_t(p[3] & 0x7f);
}
std::string put_syncsafe(std::uint32_t v) {
  return {static_cast<char>((v >> 21) & 0x7f), static_cast<char>((v >> 14) & 0x7f), static_cast<char>((v >> 7) & 0x7f),
          static_cast<char>(v & 0x7f)};
}
std::string put32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>(v & 0xff)};
}

// FFmpeg's names for the text frames of versions 2.3 and 2.4, and of 2.2
// (whose frames have names of three letters).
std::string frame_name(std::string_view id) {
  static constexpr std::pair<std::string_view, std::string_view> kNames22[] = {
      {"TAL", "album"},  {"TCO", "genre"},        {"TCP", "compilation"}, {"TT2", "title"}, {"TEN", "encoded_by"},
      {"TP1", "artist"}, {"TP2", "album_artist"}, {"TP3", "performer"},   {"TRK", "track"}};
  if (id.size() == 3) {
    for (const auto& [code, name] : kNames22)
      if (id == code) return std::string(name);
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
  std::string out;
  if (encoding == 0 || encoding == 3) {
    const auto end = s.find('\0');
    const std::string_view text = s.substr(0, end);
    s.remove_prefix(end == std::string_view::npos ? s.size() : end + 1);
    if (encoding == 3) return std::string(text);
    for (unsigned char c : text) append_utf8(out, c);
    return out;
  }
  if (encoding > 2) return std::nullopt;
  bool little = false;
  if (encoding == 1) {
    if (s.size() < 2) return std::nullopt;
    little = static_cast<unsigned char>(s[0]) == 0xff;
    s.remove_prefix(2);
  }
  while (s.size() >= 2) {
    const std::uint32_t u =
        little ? (std::uint8_t(s[0]) | (std::uint8_t(s[1]) << 8)) : ((std::uint8_t(s[0]) << 8) | std::uint8_t(s[1]));
    s.remove_prefix(2);
    if (u == 0) return out;
    if (u >= 0xd800 && u < 0xe000) return std::nullopt;  // pairs: left to FFmpeg
    append_utf8(out, u);
  }
  return out;
}

// A text as the tag's version stores it: UTF-8 in 2.4; in 2.3 Latin-1 when
// it fits, else UTF-16 with its byte order mark.
std::string encode(std::string_view text, bool v4) {
  if (v4) return "\x03" + std::string(text);
  std::u32string points;
  bool latin1 = true;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = text[i];
    std::uint32_t cp = c;
    std::size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    if (n > 1) {
      cp = c & (0xff >> (n + 1));
      for (std::size_t k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3f);
    }
    points.push_back(cp);
    latin1 = latin1 && cp < 0x100;
    i += n;
  }
  std::string out;
  if (latin1) {
    out = "\x00";
    out.resize(1);
    for (auto cp : points) out += static_cast<char>(cp);
    return out;
  }
  out = std::string("\x01\xff\xfe", 3);
  for (auto cp : points) {
    auto unit = [&](std::uint32_t u) {
      out += static_cast<char>(u & 0xff);
      out += static_cast<char>(u >> 8);
    };
    if (cp >= 0x10000) {
      unit(0xd800 + ((cp - 0x10000) >> 10));
      unit(0xdc00 + ((cp - 0x10000) & 0x3ff));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::string terminator(char encoding) {
  return encoding == 1 || encoding == 2 ? std::string(2, '\0') : std::string(1, '\0');
}

// A private frame's data from the text FFmpeg lists for it, a backslash, an
// "x" and two hexadecimal digits standing for a byte; none for a broken escape.
std::optional<std::string> private_data(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) != "\\x") {
      out += text[i];
      continue;
    }
    if (i + 4 > text.size()) return std::nullopt;
    const int high = hex(text[i + 2]), low = hex(text[i + 3]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 3;
  }
  return out;
}

// The tag (header and body) without its unsynchronisation, its flag cleared:
// in version 2.3 undone on the whole body, whose frame sizes count the bytes
// after it; in 2.4 frame by frame, each frame's size counting its stored
// bytes. None for a tag this writer would not take through and through.
std::optional<std::string> without_unsynchronisation(std::string_view tag) {
  const unsigned version = static_cast<unsigned char>(tag[3]);
  auto undone = [](std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      out += bytes[i];
      if (bytes[i] == '\xff' && i + 1 < bytes.size() && bytes[i + 1] == '\0') ++i;
    }
    return out;
  };
  std::string body;
  if (version == 3) {
    body = undone(tag.substr(10));
  } else if (version == 4) {
    std::uint64_t at = 10;
    while (tag.size() - at >= 10 && tag[at] != '\0') {
      const std::uint64_t size = syncsafe(tag.data() + at + 4);
      if (size > tag.size() - at - 10) return std::nullopt;
      std::uint16_t frame_flags = static_cast<std::uint16_t>((static_cast<unsigned char>(tag[at + 8]) << 8) |
                                                             static_cast<unsigned char>(tag[at + 9]));
      std::string_view stored = tag.substr(at + 10, size);
      // Compressed or encrypted frames are no text to take out of their form.
      if (frame_flags & 0x000c) return std::nullopt;
      if (frame_flags & 0x0001) {
        if (stored.size() < 4) return std::nullopt;
        stored.remove_prefix(4);  // the data length, of use only with the flags that go
      }
      const std::string data = undone(stored);
      frame_flags &= static_cast<std::uint16_t>(~0x0003u);
      if (data.size() >= (1u << 28)) return std::nullopt;
      body += tag.substr(at, 4);
      body += put_syncsafe(static_cast<std::uint32_t>(data.size()));
      body += static_cast<char>(frame_flags >> 8);
      body += static_cast<char>(frame_flags & 0xff);
      body += data;
      at += 10 + size;
    }
    for (std::uint64_t p = at; p < tag.size(); ++p)
      if (tag[p] != '\0') return std::nullopt;
    body.resize(std::max<std::size_t>(body.size(), tag.size() - 10), '\0');
  } else {
    return std::nullopt;
  }
  if (body.size() >= (1u << 28)) return std::nullopt;
  std::string out(tag.substr(0, 6));
  out[5] = static_cast<char>(static_cast<unsigned char>(out[5]) & 0x7f);
  out += put_syncsafe(static_cast<std::uint32_t>(body.size()));
  return out + body;
}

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

std::optional<Id3Rewrite> id3_rewritten(std::string_view stored, const std::vector<TagChange>& changes,
                                        std::vector<bool>& found_any, std::string* why) {
  found_any.assign(changes.size(), false);
  if (stored.size() < 10 || stored.substr(0, 3) != "ID3") return std::nullopt;
  const std::uint64_t stored_end = 10 + std::uint64_t{syncsafe(stored.data() + 6)};
  if (stored_end > stored.size()) return std::nullopt;
  // An unsynchronised tag is edited as its readers see it and written without
  // the unsynchronisation, in the room it took.
  std::string plain;
  if (static_cast<unsigned char>(stored[5]) & 0x80) {
    auto resynchronised = without_unsynchronisation(stored.substr(0, stored_end));
    if (!resynchronised) return std::nullopt;
    plain = std::move(*resynchronised);
  }
  const std::string_view f = plain.empty() ? stored : std::string_view(plain);
  const unsigned version = static_cast<unsigned char>(f[3]);
  const unsigned char flags = static_cast<unsigned char>(f[5]);
  // Extended or compressed, with a footer: left to FFmpeg.
  if (version < 2 || version > 4 || (flags & 0xf0) != 0) return std::nullopt;
  const bool v4 = version == 4;
  const bool v2 = version == 2;
  const std::uint64_t frame_head = v2 ? 6 : 10;
  const std::string_view user_text = v2 ? "TXX" : "TXXX", comment = v2 ? "COM" : "COMM";
  const std::uint64_t tag_end = 10 + std::uint64_t{syncsafe(f.data() + 6)};
  if (tag_end > f.size()) return std::nullopt;
  std::vector<Frame> frames;
  std::uint64_t at = 10;
  while (tag_end - at >= frame_head && f[at] != '\0') {
    Frame fr;
    fr.id = f.substr(at, v2 ? 3 : 4);
    for (char c : fr.id)
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
    const std::uint64_t size = v2   ? be32(f.data() + at + 2) & 0xffffff
                               : v4 ? syncsafe(f.data() + at + 4)
                                    : be32(f.data() + at + 4);
    if (size > tag_end - at - frame_head) return std::nullopt;
    if (!v2)
      fr.flags = static_cast<std::uint16_t>((static_cast<unsigned char>(f[at + 8]) << 8) |
                                            static_cast<unsigned char>(f[at + 9]));
    fr.start = at;
    fr.end = at + frame_head + size;
    fr.body = f.substr(at + frame_head, size);
    // Compressed, encrypted, grouped or unsynchronised frames are read otherwise.
    const bool readable = (fr.flags & (v4 ? 0x004f : 0x00e0)) == 0;
    if (readable && !fr.body.empty() && !v2 && fr.id == "PRIV") {
      std::string owner;
      for (unsigned char c : fr.body.substr(0, fr.body.find('\0'))) append_utf8(owner, c);
      fr.name = "id3v2_priv." + owner;
    } else if (readable && fr.body.size() >= 4 && !v2 && fr.id == "USLT") {
      std::string_view rest = fr.body.substr(4);
      const std::string_view language = headers::c_string(fr.body.substr(1, 3));
      auto desc = decode(static_cast<std::uint8_t>(fr.body[0]), rest);
      if (desc) {
        fr.name = "lyrics-" + *desc + (desc->empty() ? "" : "-") + std::string(language);
        fr.desc_bytes = std::string(fr.body.substr(4, fr.body.size() - 4 - rest.size()));
      }
    } else if (readable && !fr.body.empty()) {
      std::string_view rest = fr.body.substr(1);
      const auto enc = static_cast<std::uint8_t>(fr.body[0]);
      if (fr.id == user_text || fr.id == comment) {
        if (fr.id == comment) {
          if (rest.size() < 3) return std::nullopt;
          rest.remove_prefix(3);
        }
        const std::size_t before = rest.size();
        auto desc = decode(enc, rest);
        if (desc) {
          fr.name = fr.id == comment && desc->empty() ? "comment" : *desc;
          fr.desc_bytes = std::string(fr.body.substr(fr.id == comment ? 4 : 1, before - rest.size()));
        }
      } else if (fr.id[0] == 'T' && fr.id != "TYER" && fr.id != "TDAT" && fr.id != "TIME" && fr.id != "TYE" &&
                 fr.id != "TDA" && fr.id != "TIM") {
        fr.name = frame_name(fr.id);
      }
    }
    frames.push_back(std::move(fr));
    at = frames.back().end;
  }
  // The rest of the tag must be padding.
  for (std::uint64_t p = at; p < tag_end; ++p)
    if (f[p] != '\0') return std::nullopt;
  std::vector<std::optional<std::string>> rewritten(frames.size());
  std::vector<bool> dropped(frames.size(), false);
  // Frames made anew, each after the old frame of its index.
  std::vector<std::string> added(frames.size());
  auto frame_bytes = [&](std::string_view id, std::string_view body, std::string_view flags) {
    std::string out(id);
    const auto size = static_cast<std::uint32_t>(body.size());
    out += v2 ? put32(size).substr(1) : v4 ? put_syncsafe(size) : put32(size);
    if (!v2) out += flags;
    return out + std::string(body);
  };

  // The date FFmpeg lists of a year, a day and a time frame (version 2.3's,
  // or 2.2's of three letters), as it joins them: "YYYY", "YYYY-MM-DD" or
  // "YYYY-MM-DD hh:mm", each part the first frame of its kind and four digits.
  const std::string_view year_id = v2 ? "TYE" : "TYER", day_id = v2 ? "TDA" : "TDAT", time_id = v2 ? "TIM" : "TIME";
  auto first_text = [&](std::string_view id) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const Frame& fr = frames[i];
      if (fr.id != id || fr.body.empty() || (fr.flags & (v4 ? 0x004f : 0x00e0)) != 0) continue;
      std::string_view rest = fr.body.substr(1);
      auto text = decode(static_cast<std::uint8_t>(fr.body[0]), rest);
      if (!text || text->empty()) continue;  // FFmpeg keeps no empty text: a later frame may give it
      const bool digits =
          text->size() == 4 && std::all_of(text->begin(), text->end(), [](char ch) { return ch >= '0' && ch <= '9'; });
      if (!digits) return std::nullopt;
      return i;
    }
    return std::nullopt;
  };
  const auto year_at = first_text(year_id);
  const auto day_at = year_at ? first_text(day_id) : std::nullopt;
  const auto time_at = day_at ? first_text(time_id) : std::nullopt;
  for (auto& fr : frames)
    if (fr.id == year_id || fr.id == day_id || fr.id == time_id) fr.name = std::string(fr.id);
  for (auto at : {year_at, day_at, time_at})
    if (at) frames[*at].name.clear();
  std::vector<bool> date_done(changes.size(), false);
  if (year_at) {
    for (std::size_t k = 0; k < changes.size(); ++k) {
      const TagChange& c = changes[k];
      if (c.group.kind != MetadataGroup::Kind::File || c.name != "date") continue;
      date_done[k] = true;
      found_any[k] = true;
      if (!c.value) {
        // Gone whole: no part of it, nor a date frame it hid, comes back.
        for (auto at : {year_at, day_at, time_at})
          if (at) dropped[*at] = true;
        for (std::size_t i = 0; i < frames.size(); ++i)
          if (frames[i].name == "date") dropped[i] = true;
        continue;
      }
      const std::string& v = *c.value;
      auto digits = [&](std::size_t from, std::size_t n, int low, int high) {
        if (v.size() < from + n) return false;
        int x = 0;
        for (std::size_t i = from; i < from + n; ++i) {
          if (v[i] < '0' || v[i] > '9') return false;
          x = x * 10 + (v[i] - '0');
        }
        return x >= low && x <= high;
      };
      const bool with_day = v.size() >= 10, with_time = v.size() == 16;
      const bool form = (v.size() == 4 || v.size() == 10 || v.size() == 16) && digits(0, 4, 0, 9999) &&
                        (!with_day || (v[4] == '-' && digits(5, 2, 1, 12) && v[7] == '-' && digits(8, 2, 1, 31))) &&
                        (!with_time || (v[10] == ' ' && digits(11, 2, 0, 23) && v[13] == ':' && digits(14, 2, 0, 59)));
      if (!form) {
        if (why)
          *why = fmt::format(
              "an ID3v2.{} tag holds its date as a year, a day and a time of their own: give file/date as YYYY, "
              "YYYY-MM-DD or YYYY-MM-DD HH:MM",
              version);
        return std::nullopt;
      }
      // Each part in the encoding of the frame it replaces (digits read alike in all of them).
      auto part = [&](std::optional<std::size_t> at, std::string_view text) {
        const char enc = at ? frames[*at].body[0] : (v4 ? '\x03' : '\0');
        std::string body = encode(text, v4).substr(1);
        if (enc == 1 || enc == 2) {
          std::string wide = enc == 1 ? std::string("\xff\xfe", 2) : std::string();
          for (char ch : text) {
            if (enc == 1) wide += std::string{ch, '\0'};
            else wide += std::string{'\0', ch};
          }
          body = wide;
        }
        return std::string(1, enc) + body;
      };
      rewritten[*year_at] = part(year_at, v.substr(0, 4));
      const std::string_view flags = v2 ? std::string_view() : f.substr(frames[*year_at].start + 8, 2);
      std::size_t last = *year_at;
      if (with_day) {
        const std::string day = v.substr(8, 2) + v.substr(5, 2);
        if (day_at) {
          rewritten[*day_at] = part(day_at, day);
          last = *day_at;
        } else {
          added[last] += frame_bytes(day_id, part(std::nullopt, day), flags);
        }
      } else if (day_at) {
        dropped[*day_at] = true;
      }
      if (with_time) {
        const std::string time = v.substr(11, 2) + v.substr(14, 2);
        if (time_at) rewritten[*time_at] = part(time_at, time);
        else added[last] += frame_bytes(time_id, part(std::nullopt, time), flags);
      } else if (time_at) {
        dropped[*time_at] = true;
      }
    }
  }

  for (std::size_t k = 0; k < changes.size(); ++k) {
    const TagChange& c = changes[k];
    if (c.group.kind != MetadataGroup::Kind::File) return std::nullopt;
    if (date_done[k]) continue;
    bool found = false;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const Frame& fr = frames[i];
      if (fr.name.empty() || fr.name != c.name) continue;
      found = true;
      if (!c.value) {
        dropped[i] = true;
        continue;
      }
      std::string body;
      if (fr.id == "PRIV") {
        auto data = private_data(*c.value);
        if (!data) return std::nullopt;
        body = std::string(fr.body.substr(0, fr.body.find('\0'))) + '\0' + *data;
        rewritten[i] = std::move(body);
        continue;
      }
      const std::string value = encode(*c.value, v4);
      const char enc = value[0];
      const bool with_language = fr.id == comment || fr.id == "USLT";
      if (fr.id == user_text || with_language) {
        // The description stays in its own encoding: the value takes that one too.
        const char old_enc = fr.body[0];
        if (old_enc != enc && !(old_enc == 0 && enc == 0)) {
          std::string_view d = fr.desc_bytes;
          auto desc = decode(static_cast<std::uint8_t>(old_enc), d);
          if (!desc) return std::nullopt;
          const std::string desc_enc = encode(*desc, v4);
          if (desc_enc[0] != enc) return std::nullopt;
          body = std::string(1, enc) + (with_language ? std::string(fr.body.substr(1, 3)) : "") + desc_enc.substr(1) +
                 terminator(enc);
        } else {
          body = std::string(1, enc) + (with_language ? std::string(fr.body.substr(1, 3)) : "") + fr.desc_bytes;
        }
        body += value.substr(1);
      } else {
        body = value;
      }
      rewritten[i] = std::move(body);
    }
    found_any[k] = found;
  }
  // Nothing of this tag changed: it stays as it was, byte for byte.
  if (std::none_of(dropped.begin(), dropped.end(), [](bool d) { return d; }) &&
      std::none_of(rewritten.begin(), rewritten.end(), [](const auto& r) { return r.has_value(); }) &&
      std::all_of(added.begin(), added.end(), [](const std::string& a) { return a.empty(); }))
    return Id3Rewrite{stored_end, std::string(stored.substr(0, stored_end))};
  std::string tag;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& fr = frames[i];
    if (dropped[i]) {
      tag += added[i];
      continue;
    }
    if (!rewritten[i]) {
      tag += f.substr(fr.start, fr.end - fr.start);
      tag += added[i];
      continue;
    }
    const std::string& body = *rewritten[i];
    if (body.size() >= (v2 ? (1u << 24) : (1u << 28))) return std::nullopt;
    tag += frame_bytes(fr.id, body, v2 ? std::string_view() : f.substr(fr.start + 8, 2));
    tag += added[i];
  }
  // The old size when the frames fit, so the sound stays where it was.
  std::uint64_t size = stored_end - 10;
  if (tag.size() > size) size = tag.size() + 1024;
  if (size >= (1u << 28)) return std::nullopt;
  tag.resize(size, '\0');
  std::string head(f.substr(0, 6));
  head += put_syncsafe(static_cast<std::uint32_t>(size));
  return Id3Rewrite{stored_end, head + tag};
}

namespace {

// An ID3v2.4 tag holding these tags (FFmpeg's names of an ID3v1 tag's fields), in UTF-8.
std::string id3v24_tag(const std::vector<std::pair<std::string, std::string>>& tags) {
  static constexpr std::pair<std::string_view, std::string_view> kFrames[] = {
      {"title", "TIT2"}, {"artist", "TPE1"}, {"album", "TALB"}, {"date", "TDRC"}, {"track", "TRCK"}, {"genre", "TCON"}};
  std::string frames;
  for (const auto& [name, value] : tags) {
    std::string body;
    std::string_view id;
    if (name == "comment") {
      id = "COMM";
      body = std::string("\x03XXX\0", 5) + value;
    } else {
      for (const auto& [n, code] : kFrames)
        if (n == name) id = code;
      body = "\x03" + value;
    }
    if (id.empty()) continue;
    frames += id;
    frames += put_syncsafe(static_cast<std::uint32_t>(body.size()));
    frames += std::string(2, '\0');
    frames += body;
  }
  return std::string("ID3\x04\0\0", 6) + put_syncsafe(static_cast<std::uint32_t>(frames.size())) + frames;
}

}  // namespace

std::optional<std::vector<Splice>> id3_splices(std::string_view f, const std::vector<TagChange>& changes,
                                               bool drop_trailing, std::string* why) {
  std::vector<bool> found(changes.size(), false);
  std::vector<Splice> out;
  if (f.starts_with("ID3")) {
    auto tag = id3_rewritten(f, changes, found, why);
    if (!tag) return std::nullopt;
    out.push_back(Splice{0, tag->length, std::move(tag->bytes)});
  }
  std::vector<bool> in_v1(changes.size(), false);
  auto trailing = trailing_tag_splices(f, out.empty() ? 0 : out[0].length, changes, in_v1, drop_trailing);
  if (!trailing) return std::nullopt;
  for (std::size_t k = 0; k < changes.size(); ++k) found[k] = found[k] || in_v1[k];
  if (std::find(found.begin(), found.end(), false) != found.end()) return std::nullopt;
  // Without an ID3v2 tag, the ID3v1 tag is what FFmpeg lists. A value it
  // cannot hold (a character beyond Latin-1, more than its 30 bytes, a genre
  // of no number) goes into an ID3v2 tag put in front with every field it
  // lists, so that the listing holds the new value and no other one changes;
  // the tag at the end keeps what it can, and no header of the sound changes.
  if (out.empty() && !changes.empty() && !drop_trailing && f.size() >= headers::kId3v1Size &&
      f.substr(f.size() - headers::kId3v1Size, 3) == "TAG") {
    const std::uint64_t v1_at = f.size() - headers::kId3v1Size;
    headers::TagDict listed;
    headers::id3v1_tags(f.substr(v1_at), listed);
    std::vector<std::pair<std::string, std::string>> wanted;
    for (const auto& [name, value] : listed.entries()) {
      std::optional<std::string> now = value;
      for (const auto& c : changes)
        if (c.group.kind == MetadataGroup::Kind::File && c.name == name) now = c.value;
      if (now && !now->empty()) wanted.emplace_back(name, *now);
    }
    std::string_view v1 = f.substr(v1_at);
    for (const auto& s : *trailing)
      if (s.at == v1_at && s.length == headers::kId3v1Size) v1 = s.bytes;
    headers::TagDict held;
    headers::id3v1_tags(v1, held);
    if (held.entries() != wanted) out.push_back(Splice{0, 0, id3v24_tag(wanted)});
  }
  for (auto& s : *trailing) out.push_back(std::move(s));
  return out;
}

std::expected<std::vector<Splice>, std::string> mp3_strip_splices(std::string_view f) {
  std::vector<Splice> out;
  std::uint64_t at = 0;
  // Every ID3v2 tag in front, whatever it holds: frames nobody lists and covers go too.
  while (f.size() - at >= 10 && f.substr(at, 3) == "ID3") {
    const unsigned version = static_cast<unsigned char>(f[at + 3]);
    bool sizes = true;
    for (std::uint64_t i = at + 6; i < at + 10; ++i) sizes = sizes && (static_cast<unsigned char>(f[i]) & 0x80) == 0;
    if (version < 2 || version > 4 || !sizes) break;
    const bool footer = (static_cast<unsigned char>(f[at + 5]) & 0x10) != 0;
    const std::uint64_t size = 10 + std::uint64_t{syncsafe(f.data() + at + 6)} + (footer ? 10 : 0);
    if (size > f.size() - at) return std::unexpected("its ID3v2 tag runs past the end of the file");
    at += size;
  }
  if (at != 0) out.push_back(Splice{0, at, {}});
  std::vector<bool> found;
  auto trailing = trailing_tag_splices(f, at, {}, found, true);
  if (!trailing)
    return std::unexpected(
        "a tag at the end of the file cannot be told apart from the sound (its size or its start is wrong), "
        "so it cannot be removed");
  for (auto& s : *trailing) out.push_back(std::move(s));
  return out;
}

std::optional<std::string> lame_change_refused(const std::vector<TagChange>& changes) {
  for (const auto& c : changes) {
    if (c.group.kind == MetadataGroup::Kind::Track && c.group.track_kind == "Audio" && c.name == "encoder")
      return fmt::format(
          "{}/encoder is the encoder's name in the MP3's LAME header, which also holds the encoder delay that "
          "players skip; it cannot be changed or removed without changing how the sound plays",
          group_text(c.group));
  }
  return std::nullopt;
}

}  // namespace pellucora_metadata::inplace
