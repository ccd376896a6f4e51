// The tags at the end of an MP3 or FLAC file: ID3v1, APE (versions 1 and 2)
// and Lyrics3 (versions 1 and 2). FFmpeg lists the ID3v1 tag only when the
// ID3v2 tag holds nothing, and the others never, but players and taggers read
// them all: a value an edit changes or removes is changed or removed in each
// of them, so that no reader of the copy still finds the old one, and a copy
// without tags loses every one that can be told apart from the sound.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "media/headers_internal.hpp"
#include "media/write.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_metadata::inplace {

namespace {

using headers::kId3v1Size;
using headers::le32;

bool same_letters(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string put_le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
          static_cast<char>(v >> 24)};
}

// The text in Latin-1, the charset of ID3v1 and Lyrics3; none when one of
// its characters has no place there.
std::optional<std::string> latin1(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    if (pellucora_platform::utf8_sequence_length(utf8, i) == 0) return std::nullopt;
    const char32_t c = pellucora_platform::next_code_point(utf8, i);
    if (c > 0xff) return std::nullopt;
    out += static_cast<char>(c);
  }
  return out;
}

// The text fields of an ID3v1 tag by FFmpeg's names: where each starts and how long it is.
struct V1Field {
  std::string_view name;
  std::size_t at;
  std::size_t size;
};
constexpr V1Field kV1Fields[] = {
    {"title", 3, 30}, {"artist", 33, 30}, {"album", 63, 30}, {"date", 93, 4}, {"comment", 97, 30}};

// One change made to an ID3v1 tag; false when the tag has no such field.
// A value is cut to the field's bytes, as every tagger cuts it; a value with
// a character Latin-1 lacks empties the field, as no byte there could show it.
bool change_v1(std::string& v1, const TagChange& c) {
  const bool numbered = v1[125] == '\0' && v1[126] != '\0';
  if (c.name == "track") {
    unsigned track = 0;
    if (c.value) {
      const std::string_view v = *c.value;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), track);
      if (ec != std::errc() || (end != v.data() + v.size() && *end != '/') || track > 255) track = 0;
    }
    // Without a number the comment's last two bytes are its own again: zeros.
    v1[125] = '\0';
    v1[126] = static_cast<char>(track);
    return true;
  }
  if (c.name == "genre") {
    std::size_t genre = 255;
    if (c.value)
      for (std::size_t g = 0; g < std::size(headers::kId3v1Genres); ++g)
        if (same_letters(headers::kId3v1Genres[g], *c.value)) genre = g;
    v1[127] = static_cast<char>(genre);
    return true;
  }
  for (const auto& f : kV1Fields) {
    if (c.name != f.name) continue;
    const std::size_t room = f.name == "comment" && numbered ? 28 : f.size;
    std::string bytes = c.value ? latin1(*c.value).value_or("") : "";
    bytes.resize(room, '\0');
    std::copy(bytes.begin(), bytes.end(), v1.begin() + static_cast<std::ptrdiff_t>(f.at));
    return true;
  }
  return false;
}

// The APE item keys a tag of FFmpeg's name may have, besides the name itself.
std::string_view ape_key(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {"date", "Year"}, {"track", "Track"}, {"album_artist", "Album Artist"}, {"disc", "Disc"}};
  for (const auto& [n, key] : kKeys)
    if (n == name) return key;
  return name;
}

struct ApeTag {
  std::uint64_t start = 0;  ///< its header, or its first item without one
  std::uint64_t end = 0;    ///< after its footer
  bool header = false;
  bool version1 = false;  ///< version 1 (1000): no header, values of no set charset
  std::string_view footer;
  std::vector<std::pair<std::string_view, std::string_view>> items;  ///< key, whole item
  std::vector<std::uint32_t> flags;
  std::vector<std::string_view> values;
};

// The APE tag (version 1 or 2) whose footer ends at `end`; none when there
// is none, or it is not one this writer takes through and through.
std::optional<ApeTag> ape_tag(std::string_view f, std::uint64_t from, std::uint64_t end) {
  if (end < from || end - from < 32 || f.substr(end - 32, 8) != "APETAGEX") return std::nullopt;
  ApeTag tag;
  tag.end = end;
  tag.footer = f.substr(end - 32, 32);
  const std::uint32_t version = le32(tag.footer.data() + 8), size = le32(tag.footer.data() + 12),
                      count = le32(tag.footer.data() + 16), flags = le32(tag.footer.data() + 20);
  tag.version1 = version == 1000;
  // Version 1 has no header, and its flags are reserved.
  tag.header = !tag.version1 && (flags & 0x80000000u) != 0;
  if ((version != 2000 && !tag.version1) || size < 32 || size > end - from - (tag.header ? 32 : 0)) return std::nullopt;
  const std::uint64_t items_at = end - size;
  tag.start = items_at - (tag.header ? 32 : 0);
  if (tag.header && f.substr(tag.start, 8) != "APETAGEX") return std::nullopt;
  std::string_view rest = f.substr(items_at, size - 32);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (rest.size() < 8) return std::nullopt;
    const std::uint64_t value_size = le32(rest.data());
    const std::uint32_t item_flags = le32(rest.data() + 4);
    const auto key_end = rest.find('\0', 8);
    if (key_end == std::string_view::npos || value_size > rest.size() - key_end - 1) return std::nullopt;
    const std::uint64_t item_size = key_end + 1 + value_size;
    tag.items.emplace_back(rest.substr(8, key_end - 8), rest.substr(0, item_size));
    tag.flags.push_back(item_flags);
    tag.values.push_back(rest.substr(key_end + 1, value_size));
    rest.remove_prefix(item_size);
  }
  if (!rest.empty()) return std::nullopt;
  return tag;
}

// The APE tag with the changes made to its text items; empty when no item is left.
std::string changed_ape(const ApeTag& tag, const std::vector<TagChange>& changes) {
  std::string items;
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < tag.items.size(); ++i) {
    const auto& [key, whole] = tag.items[i];
    const TagChange* change = nullptr;
    for (const auto& c : changes)
      if (same_letters(key, c.name) || same_letters(key, ape_key(c.name))) change = &c;
    // Binary items and links are no text a tag names.
    const bool text = tag.version1 || ((tag.flags[i] >> 1) & 3) == 0;
    if (!change || !text) {
      items += whole;
      ++count;
      continue;
    }
    if (!change->value) continue;
    items += put_le32(static_cast<std::uint32_t>(change->value->size()));
    items += put_le32(tag.flags[i]);
    items += key;
    items += '\0';
    items += *change->value;
    ++count;
  }
  if (count == 0) return {};
  // A version 1 tag given a value beyond ASCII becomes a version 2 one, whose
  // values are UTF-8 by definition (its flags, all zero, say: no header).
  bool plain = true;
  for (const auto& c : changes)
    if (c.value)
      plain = plain && std::all_of(c.value->begin(), c.value->end(), [](char ch) { return (ch & 0x80) == 0; });
  const bool upgraded = tag.version1 && !plain;
  auto frame = [&](std::string_view old) {
    std::string out(old.substr(0, 8));
    out += upgraded ? put_le32(2000) : std::string(old.substr(8, 4));
    out += put_le32(static_cast<std::uint32_t>(items.size() + 32));
    out += put_le32(count);
    out += upgraded ? put_le32(0) : std::string(old.substr(20, 4));
    out += old.substr(24);
    return out;
  };
  std::string out;
  if (tag.header) out += frame(std::string_view(tag.footer.data() - (tag.end - 32 - tag.start), 32));
  out += items;
  out += frame(tag.footer);
  return out;
}

struct Lyrics3 {
  std::uint64_t start = 0, end = 0;
  bool version1 = false;  ///< "LYRICSEND": lyrics alone, no fields
  bool fields_read = false;
  std::vector<std::pair<std::string_view, std::string_view>> fields;  ///< id, data
};

// The Lyrics3 tag (version 1 or 2) that ends at `end`. Version 2 gives its
// size; when that size does not lead to the tag's start, the start is found
// by its mark, the nearest one before the end that the format's bounds allow.
// A tag whose fields do not hold together can be dropped, not changed. None
// when there is none or its start cannot be found.
std::optional<Lyrics3> lyrics3(std::string_view f, std::uint64_t from, std::uint64_t end) {
  constexpr std::string_view kBegin = "LYRICSBEGIN";
  if (end < from || end - from < 9 + kBegin.size()) return std::nullopt;
  const std::string_view mark = f.substr(end - 9, 9);
  if (mark != "LYRICS200" && mark != "LYRICSEND") return std::nullopt;
  Lyrics3 tag;
  tag.end = end;
  tag.version1 = mark == "LYRICSEND";
  const std::uint64_t tail = tag.version1 ? 9 : 15;
  if (end - from < tail + kBegin.size()) return std::nullopt;
  std::uint64_t size = 0;
  if (!tag.version1) {
    const std::string_view digits = f.substr(end - 15, 6);
    if (std::from_chars(digits.data(), digits.data() + 6, size).ptr != digits.data() + 6) size = 0;
  }
  // The fields from `start` on, when they lead exactly to the tag's end.
  auto fields_from =
      [&](std::uint64_t start) -> std::optional<std::vector<std::pair<std::string_view, std::string_view>>> {
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    std::string_view rest = f.substr(start + kBegin.size(), end - tail - start - kBegin.size());
    while (!rest.empty()) {
      std::uint64_t n = 0;
      if (rest.size() < 8 || std::from_chars(rest.data() + 3, rest.data() + 8, n).ptr != rest.data() + 8 ||
          n > rest.size() - 8)
        return std::nullopt;
      fields.emplace_back(rest.substr(0, 3), rest.substr(8, n));
      rest.remove_prefix(8 + n);
    }
    return fields;
  };
  if (!tag.version1 && size >= kBegin.size() && size <= end - tail - from &&
      f.substr(end - tail - size, kBegin.size()) == kBegin) {
    tag.start = end - tail - size;
  } else {
    // Version 1 holds at most 5,100 bytes of lyrics, version 2 a size of six digits.
    const std::uint64_t most = (tag.version1 ? 5100 : 999999) + kBegin.size();
    const std::uint64_t low = std::max(from, end - tail > most ? end - tail - most : 0);
    const std::string_view window = f.substr(low, end - tail - low);
    const auto at = window.rfind(kBegin);
    if (at == std::string_view::npos) return std::nullopt;
    tag.start = low + at;
    // The lyrics may hold the mark themselves: of a version 2 tag's marks, the
    // farthest from which the fields hold together to the end is its start.
    // (A few are tried, so that a window full of marks costs no more than a few reads.)
    constexpr int kMarks = 64;
    std::size_t before = at;
    for (int tried = 0; !tag.version1 && tried < kMarks && before != 0; ++tried) {
      const auto earlier = window.rfind(kBegin, before - 1);
      if (earlier == std::string_view::npos) break;
      before = earlier;
      if (fields_from(low + earlier)) tag.start = low + earlier;
    }
  }
  if (tag.version1) return tag;
  if (auto fields = fields_from(tag.start)) {
    tag.fields = std::move(*fields);
    tag.fields_read = true;
  }
  return tag;
}

// An ID3v2 tag appended at the end, found by its footer ("3DI"), with the
// bytes it takes; none when there is none or it does not hold together.
std::optional<std::uint64_t> appended_id3v2(std::string_view f, std::uint64_t from, std::uint64_t end) {
  if (end < from || end - from < 20 || f.substr(end - 10, 3) != "3DI") return std::nullopt;
  const std::string_view foot = f.substr(end - 10, 10);
  std::uint64_t size = 0;
  for (int i = 6; i < 10; ++i) {
    if (foot[i] & 0x80) return std::nullopt;
    size = (size << 7) | static_cast<unsigned char>(foot[i]);
  }
  if (size > end - from - 20 || f.substr(end - 20 - size, 3) != "ID3" ||
      f.substr(end - 20 - size + 3, 7) != foot.substr(3, 7))
    return std::nullopt;
  return size + 20;
}

std::string changed_lyrics3(const Lyrics3& tag, const std::vector<TagChange>& changes) {
  static constexpr std::pair<std::string_view, std::string_view> kIds[] = {
      {"ETT", "title"}, {"EAR", "artist"}, {"EAL", "album"}};
  std::string body = "LYRICSBEGIN";
  for (const auto& [id, data] : tag.fields) {
    std::optional<std::string> value(data);
    for (const auto& [code, name] : kIds) {
      if (id != code) continue;
      for (const auto& c : changes)
        if (c.name == name) value = c.value ? latin1(*c.value) : std::nullopt;
    }
    // A field's length has five digits.
    if (!value || value->empty() || value->size() > 99999) continue;
    body += id;
    body += fmt::format("{:05}", value->size());
    body += *value;
  }
  return body + fmt::format("{:06}", body.size()) + "LYRICS200";
}

}  // namespace

std::optional<std::vector<Splice>> trailing_tag_splices(std::string_view f, std::uint64_t from,
                                                        const std::vector<TagChange>& changes, std::vector<bool>& found,
                                                        bool drop) {
  std::vector<Splice> out;
  std::uint64_t end = f.size();
  // The tags before the ID3v1 tag come in any order and a tagger may have
  // added one twice: each round takes the one that ends where the last one
  // began, as long as they hold together (each takes bytes, so the rounds end
  // within the file). The ID3v1 tag is the file's last (its three letters
  // could stand anywhere in another tag).
  for (int round = 0;; ++round) {
    const std::string_view mark = f.substr(end >= 9 ? end - 9 : 0, std::min<std::uint64_t>(end, 9));
    if (round == 0 && end >= from && end - from >= kId3v1Size && f.substr(end - kId3v1Size, 3) == "TAG") {
      end -= kId3v1Size;
      std::string v1(f.substr(end, kId3v1Size));
      for (std::size_t k = 0; k < changes.size(); ++k)
        if (changes[k].group.kind == MetadataGroup::Kind::File && change_v1(v1, changes[k])) found[k] = true;
      if (drop) out.push_back(Splice{end, kId3v1Size, {}});
      else if (v1 != f.substr(end, kId3v1Size)) out.push_back(Splice{end, kId3v1Size, std::move(v1)});
    } else if (mark == "LYRICS200" || mark == "LYRICSEND") {
      auto tag = lyrics3(f, from, end);
      if (!tag) return std::nullopt;
      // Version 1 names no field; a tag whose fields are not read cannot be changed.
      const bool touched = std::any_of(changes.begin(), changes.end(), [](const TagChange& c) {
        return c.name == "title" || c.name == "artist" || c.name == "album";
      });
      if (!drop && !tag->version1 && !tag->fields_read && touched) return std::nullopt;
      std::string bytes =
          drop ? std::string()
               : (tag->version1 || !tag->fields_read ? std::string(f.substr(tag->start, tag->end - tag->start))
                                                     : changed_lyrics3(*tag, changes));
      if (bytes != f.substr(tag->start, tag->end - tag->start))
        out.push_back(Splice{tag->start, tag->end - tag->start, std::move(bytes)});
      end = tag->start;
    } else if (end >= 32 && f.substr(end - 32, 8) == "APETAGEX") {
      auto tag = ape_tag(f, from, end);
      if (!tag) return std::nullopt;
      std::string bytes = drop ? std::string() : changed_ape(*tag, changes);
      if (bytes != f.substr(tag->start, tag->end - tag->start))
        out.push_back(Splice{tag->start, tag->end - tag->start, std::move(bytes)});
      end = tag->start;
    } else if (auto appended = drop ? appended_id3v2(f, from, end) : std::nullopt) {
      end -= *appended;
      out.push_back(Splice{end, *appended, {}});
    } else {
      break;
    }
  }
  return out;
}

}  // namespace pellucora_metadata::inplace
