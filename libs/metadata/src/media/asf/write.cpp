// WMA and WMV tags rewritten in place: the content description objects of
// the ASF header and the metadata objects of its header extension. Only the
// header changes; a padding object, when the file has one, takes up the
// difference so that the data does not move. The data packets and the index
// objects after them (which count packets, or bytes from the first packet)
// are copied as they were, and so is every object this writer does not know.
#include <algorithm>
#include <charconv>
#include <limits>

#include "media/headers_internal.hpp"
#include "media/write.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_metadata::inplace {

namespace {

using headers::le16;
using headers::le32;

constexpr std::string_view kFileProperties{"\xa1\xdc\xab\x8c\x47\xa9\xcf\x11\x8e\xe4\x00\xc0\x0c\x20\x53\x65", 16};
constexpr std::string_view kContentDescription{"\x33\x26\xb2\x75\x8e\x66\xcf\x11\xa6\xd9\x00\xaa\x00\x62\xce\x6c", 16};
constexpr std::string_view kExtendedContentDescription{
    "\x40\xa4\xd0\xd2\x07\xe3\xd2\x11\x97\xf0\x00\xa0\xc9\x5e\xa8\x50", 16};
constexpr std::string_view kHeaderExtension{"\xb5\x03\xbf\x5f\x2e\xa9\xcf\x11\x8e\xe3\x00\xc0\x0c\x20\x53\x65", 16};
constexpr std::string_view kMetadata{"\xea\xcb\xf8\xc5\xaf\x5b\x77\x48\x84\x67\xaa\x8c\x44\xfa\x4c\xca", 16};
constexpr std::string_view kMetadataLibrary{"\x94\x1c\x23\x44\x98\x94\xd1\x49\xa1\x41\x1d\x13\x4e\x45\x70\x54", 16};
constexpr std::string_view kPadding{"\x74\xd4\x06\x18\xdf\xca\x09\x45\xa4\xba\x9a\xab\xcb\x96\xaa\xe8", 16};
// Protected or signed headers: a changed byte would break them.
constexpr std::string_view kProtection[] = {{"\xfb\xb3\x11\x22\x23\xbd\xd2\x11\xb4\xb7\x00\xa0\xc9\x55\xfc\x6e", 16},
                                            {"\x14\xe6\x8a\x29\x22\x26\x17\x4c\xb9\x35\xda\xe0\x7e\xe9\x28\x9c", 16},
                                            {"\xfc\xb3\x11\x22\x23\xbd\xd2\x11\xb4\xb7\x00\xa0\xc9\x55\xfc\x6e", 16},
                                            {"\x33\x85\x05\x43\x81\x69\xe6\x49\x9b\x74\xad\x12\xcb\x86\xd5\x8c", 16}};

// Reads eight bytes little-endian as two 32-bit halves, low half first.
std::uint64_t le64(const char* p) { return std::uint64_t{le32(p)} | (std::uint64_t{le32(p + 4)} << 32); }

// Writes the low `bytes` bytes of v, least significant first, and drops any higher bits, so
// callers check the range beforehand; put_le(0x1234, 2) gives the bytes 0x34 0x12.
std::string put_le(std::uint64_t v, int bytes) {
  std::string out(static_cast<std::size_t>(bytes), '\0');
  for (int i = 0; i < bytes; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// The lengths are compared first, so names that differ in length are never lowered.
bool same_ascii_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && pellucora_platform::ascii_lower(a) == pellucora_platform::ascii_lower(b);
}

// One object of the header: start is its offset in the file, and size is its declared total, which
// includes its 24-byte head (the 16-byte id and the 64-bit size).
struct Object {
  std::string_view guid;
  std::uint64_t start = 0;
  std::uint64_t size = 0;
};

// The objects that fill [at, end) exactly; none when one does not fit.
std::optional<std::vector<Object>> objects_in(std::string_view f, std::uint64_t at, std::uint64_t end) {
  std::vector<Object> out;
  while (at < end) {
    // Fewer than 24 bytes left cannot hold an object's head.
    if (end - at < 24) return std::nullopt;
    const std::uint64_t size = le64(f.data() + at + 16);
    // A size under 24 would not move past its own head (a zero size would loop forever), and one
    // past `end` would run into what follows; the count cap bounds the work.
    if (size < 24 || size > end - at || out.size() > 100000) return std::nullopt;
    out.push_back(Object{f.substr(at, 16), at, size});
    at += size;
  }
  return out;
}

// FFmpeg's names for the attributes it lists under a name of its own; it
// compares them without regard to case.
std::string ffmpeg_name(std::string_view name) {
  // Searched in order with the first match winning, so two native names both map to "encoder"; a
  // name not listed is returned as it stands.
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"WM/AlbumArtist", "album_artist"},
      {"WM/AlbumTitle", "album"},
      {"Author", "artist"},
      {"Description", "comment"},
      {"WM/Composer", "composer"},
      {"WM/EncodedBy", "encoded_by"},
      {"WM/EncodingSettings", "encoder"},
      {"WM/Genre", "genre"},
      {"WM/Language", "language"},
      {"WM/OriginalFilename", "filename"},
      {"WM/PartOfSet", "disc"},
      {"WM/Publisher", "publisher"},
      {"WM/Tool", "encoder"},
      {"WM/TrackNumber", "track"},
      {"WM/MediaStationCallSign", "service_provider"},
      {"WM/MediaStationName", "service_name"}};
  for (const auto& [native, generic] : kNames)
    if (same_ascii_letters(name, native)) return std::string(generic);
  return std::string(name);
}

// Invalid UTF-8 and any zero byte are refused: utf8_of stops at the first zero unit, so an
// embedded one would cut the value short.
std::optional<std::string> utf16le(std::string_view text) {
  if (pellucora_platform::first_invalid_utf8(text) >= 0 || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = pellucora_platform::next_code_point(text, i);
    // Code points above the BMP become a surrogate pair: U+1F600 leaves 0xF600, whose top ten bits
    // give 0xD83D and low ten bits give 0xDE00.
    if (cp >= 0x10000) {
      out += put_le(0xd800 + ((cp - 0x10000) >> 10), 2);
      out += put_le(0xdc00 + ((cp - 0x10000) & 0x3ff), 2);
    } else {
      out += put_le(cp, 2);
    }
  }
  // The terminating zero unit is part of the stored value and is counted in its length.
  out += std::string(2, '\0');
  return out;
}

std::string utf8_of(std::string_view utf16) {
  std::string out;
  // Decodes up to the first zero unit; a trailing odd byte is ignored.
  for (std::size_t i = 0; i + 1 < utf16.size(); i += 2) {
    std::uint32_t u = le16(utf16.data() + i);
    if (u == 0) break;
    // A high surrogate is combined only when a low one follows; otherwise the unit is appended on
    // its own.
    if (u >= 0xd800 && u < 0xdc00 && i + 3 < utf16.size()) {
      const std::uint32_t low = le16(utf16.data() + i + 2);
      if (low >= 0xdc00 && low < 0xe000) {
        u = 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00);
        i += 2;
      }
    }
    headers::append_utf8(out, u);
  }
  return out;
}

// An attribute's new value in its own type: text, or a number of the width
// it had; none for a type this writer does not write.
std::optional<std::string> attribute_value(std::uint16_t type, std::uint64_t old_length, std::string_view text,
                                           bool in_metadata_object) {
  // Type 0 is text. The other types have fixed widths, and the new value must have the same width
  // as the old one.
  if (type == 0) return utf16le(text);
  int width = 0;
  switch (type) {
    case 2: width = in_metadata_object ? 2 : 4; break;  // a yes or no
    case 3: width = 4; break;
    case 4: width = 8; break;
    case 5: width = 2; break;
    default: return std::nullopt;
  }
  // A stored number whose length is not its type's width is not rewritten, and the whole edit then
  // fails.
  if (old_length != static_cast<std::uint64_t>(width)) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be unsigned decimal digits, so "", "-1", "+5" and " 5" are all refused.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  // Checks the number fits its width: for width 2, 70000 >> 16 is 1, so it is refused.
  if (width < 8 && v >> (8 * width) != 0) return std::nullopt;
  // A yes-or-no value accepts only 0 or 1.
  if (type == 2 && v > 1) return std::nullopt;
  return put_le(v, width);
}

// One attribute of an extended content description or a metadata object.
struct Attribute {
  // start and end bound the whole record in the file, so an untouched record can be copied byte
  // for byte.
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string_view head;  ///< what comes before the name: index and stream, of a metadata record
  std::string name;       ///< as FFmpeg lists it
  // The raw UTF-16 name is written back unchanged even when the value is replaced.
  std::string_view name_bytes;
  std::uint16_t type = 0;
  std::uint64_t value_length = 0;
};

// The attributes of an object; none when they do not fill it as declared.
std::optional<std::vector<Attribute>> attributes_of(std::string_view f, const Object& o, bool metadata_object) {
  const std::uint64_t end = o.start + o.size;
  std::uint64_t at = o.start + 24;
  if (end - at < 2) return std::nullopt;
  // The record count comes from the object, and every record must fit before the object's end.
  const std::uint16_t count = le16(f.data() + at);
  at += 2;
  std::vector<Attribute> out;
  for (std::uint16_t k = 0; k < count; ++k) {
    Attribute a;
    a.start = at;
    std::uint64_t name_length = 0;
    // A metadata record holds a 4-byte head, a 16-bit name length, a 16-bit type and a 32-bit
    // value length, then the name and then the value.
    if (metadata_object) {
      if (end - at < 12) return std::nullopt;
      a.head = f.substr(at, 4);
      name_length = le16(f.data() + at + 4);
      a.type = le16(f.data() + at + 6);
      a.value_length = le32(f.data() + at + 8);
      at += 12;
      if (end - at < name_length) return std::nullopt;
      a.name_bytes = f.substr(at, name_length);
      at += name_length;
    } else {
      // An extended content record holds a 16-bit name length and the name, then a 16-bit type and
      // a 16-bit value length, then the value.
      if (end - at < 2) return std::nullopt;
      name_length = le16(f.data() + at);
      at += 2;
      if (end - at < name_length + 4) return std::nullopt;
      a.name_bytes = f.substr(at, name_length);
      at += name_length;
      a.type = le16(f.data() + at);
      a.value_length = le16(f.data() + at + 2);
      at += 4;
    }
    if (end - at < a.value_length) return std::nullopt;
    at += a.value_length;
    a.end = at;
    // Changes are matched against FFmpeg's listed name, so the UTF-16 name is decoded and mapped
    // first.
    a.name = ffmpeg_name(utf8_of(a.name_bytes));
    out.push_back(std::move(a));
  }
  return out;
}

// Rebuilds a record in the layout it was read with, carrying the new value's length; callers keep
// the value within 0xffff bytes.
std::string attribute_bytes(const Attribute& a, std::string_view value, bool metadata_object) {
  std::string out;
  if (metadata_object) {
    out = std::string(a.head) + put_le(a.name_bytes.size(), 2) + put_le(a.type, 2) + put_le(value.size(), 4);
    out += a.name_bytes;
  } else {
    out = put_le(a.name_bytes.size(), 2) + std::string(a.name_bytes) + put_le(a.type, 2) + put_le(value.size(), 2);
  }
  out += value;
  return out;
}

}  // namespace

std::optional<std::vector<Splice>> asf_splices(std::string_view f, const std::vector<TagChange>& changes) {
  // Top-level objects start at offset 30 and must fill the header exactly up to its declared size,
  // and their number must equal the count at offset 24.
  if (f.size() < 30 || f.substr(0, 16) != kAsfHeader) return std::nullopt;
  const std::uint64_t header_size = le64(f.data() + 16);
  if (header_size < 30 || header_size > f.size()) return std::nullopt;
  auto top = objects_in(f, 30, header_size);
  if (!top || top->size() != le32(f.data() + 24)) return std::nullopt;
  // Any change aimed at a stream or chapter makes the whole edit fail.
  for (const auto& c : changes)
    if (c.group.kind != MetadataGroup::Kind::File) return std::nullopt;

  std::vector<Splice> out;
  std::vector<bool> found(changes.size(), false);
  // top_growth covers the objects directly in the header; extension_growth covers those inside the
  // header extension, which also carries size fields of its own.
  std::int64_t top_growth = 0, extension_growth = 0;
  const Object* file_properties = nullptr;
  const Object* extension = nullptr;
  const Object* padding = nullptr;
  bool padding_in_extension = false;

  // Rewrites one object of attributes; the growth is added to `growth`.
  auto rewrite_attributes = [&](const Object& o, bool metadata_object, std::int64_t& growth) -> bool {
    auto attributes = attributes_of(f, o, metadata_object);
    if (!attributes) return false;
    std::string body;
    std::uint64_t count = 0;
    bool touched = false;
    for (const auto& a : *attributes) {
      std::optional<std::string> replacement;
      bool drop = false;
      for (std::size_t k = 0; k < changes.size(); ++k) {
        // Several changes can match one attribute: the last one with a value supplies the
        // replacement, but any deletion drops the attribute.
        if (!same_ascii_letters(a.name, changes[k].name)) continue;
        // FFmpeg lists no byte array (a cover, an embedded ID3 tag) or GUID
        // under the attribute's name: such an attribute is not the tag named.
        if (a.type == 1 || a.type == 6 || a.type > 6) continue;
        found[k] = true;
        touched = true;
        if (!changes[k].value) {
          drop = true;
          continue;
        }
        auto value = attribute_value(a.type, a.value_length, *changes[k].value, metadata_object);
        // Returning false makes asf_splices give up on the whole edit.
        if (!value || value->size() > 0xffff) return false;
        replacement = attribute_bytes(a, *value, metadata_object);
      }
      if (drop) continue;
      ++count;
      body += replacement ? *replacement : std::string(f.substr(a.start, a.end - a.start));
    }
    // An object with no matched attribute gets no splice and keeps its bytes.
    if (!touched) return true;
    // Bytes after the last attribute stay after it.
    body += f.substr(attributes->back().end, o.start + o.size - attributes->back().end);
    // With a 40-byte body the object's new size is 24 + 2 + 40 = 66; count is lower than before
    // when attributes were dropped.
    std::string bytes = std::string(o.guid) + put_le(24 + 2 + body.size(), 8) + put_le(count, 2) + body;
    growth += static_cast<std::int64_t>(bytes.size()) - static_cast<std::int64_t>(o.size);
    out.push_back(Splice{o.start, o.size, std::move(bytes)});
    return true;
  };

  for (const auto& o : *top) {
    for (auto p : kProtection)
      if (o.guid == p) return std::nullopt;
    if (o.guid == kFileProperties) {
      // At least 104 bytes, so the reads at +40 and +88 below stay inside the object.
      if (o.size < 104) return std::nullopt;
      file_properties = &o;
    } else if (o.guid == kPadding) {
      // Only the first top-level padding is used.
      if (!padding) padding = &o;
    } else if (o.guid == kContentDescription) {
      if (o.size < 34) return std::nullopt;
      // The fifth length field has no listed name, so no change ever matches it and its string is
      // copied as it was.
      static constexpr std::string_view kFields[5] = {"title", "artist", "copyright", "comment", ""};
      std::uint64_t lengths[5], total = 0;
      // Five 16-bit lengths sit at +24 to +33, and their strings follow from +34.
      for (int i = 0; i < 5; ++i) total += lengths[i] = le16(f.data() + o.start + 24 + 2 * i);
      if (total > o.size - 34) return std::nullopt;
      std::string strings, sizes;
      std::uint64_t at = o.start + 34;
      bool touched = false;
      for (int i = 0; i < 5; ++i) {
        std::string value(f.substr(at, lengths[i]));
        at += lengths[i];
        // Unlike the attribute objects, changes here apply in order: a deletion that a later
        // change with a value follows ends with that value.
        for (std::size_t k = 0; k < changes.size() && !kFields[i].empty(); ++k) {
          if (!same_ascii_letters(kFields[i], changes[k].name)) continue;
          found[k] = true;
          touched = true;
          if (!changes[k].value) {
            value.clear();
            continue;
          }
          auto text = utf16le(*changes[k].value);
          if (!text || text->size() > 0xffff) return std::nullopt;
          value = std::move(*text);
        }
        sizes += put_le(value.size(), 2);
        strings += value;
      }
      if (!touched) continue;
      // Bytes after the fifth string are kept after it.
      strings += f.substr(at, o.start + o.size - at);
      std::string bytes = std::string(o.guid) + put_le(34 + strings.size(), 8) + sizes + strings;
      top_growth += static_cast<std::int64_t>(bytes.size()) - static_cast<std::int64_t>(o.size);
      out.push_back(Splice{o.start, o.size, std::move(bytes)});
    } else if (o.guid == kExtendedContentDescription) {
      if (!rewrite_attributes(o, false, top_growth)) return std::nullopt;
    } else if (o.guid == kHeaderExtension) {
      // Only one header extension is accepted, and the 32-bit data size at +42 must equal its size
      // less its 46-byte head.
      if (extension || o.size < 46 || le32(f.data() + o.start + 42) != o.size - 46) return std::nullopt;
      extension = &o;
    }
  }
  std::optional<std::vector<Object>> inner;
  if (extension) {
    inner = objects_in(f, extension->start + 46, extension->start + extension->size);
    if (!inner) return std::nullopt;
    for (const auto& o : *inner) {
      for (auto p : kProtection)
        if (o.guid == p) return std::nullopt;
      if (o.guid == kMetadata || o.guid == kMetadataLibrary) {
        if (!rewrite_attributes(o, true, extension_growth)) return std::nullopt;
      } else if (o.guid == kPadding && !padding) {
        padding = &o;
        padding_in_extension = true;
      }
    }
  }
  // There is no way to add a tag here: a change that matched nothing fails the edit.
  if (!file_properties || std::find(found.begin(), found.end(), false) != found.end()) return std::nullopt;

  // The padding object takes up the difference when it has the room.
  const std::int64_t growth = top_growth + extension_growth;
  std::int64_t header_growth = growth;
  // The padding keeps at least its own 24-byte head. A 1024-byte padding and a growth of 100 leave
  // a 924-byte padding filled with zeros; a shrinking header makes the padding grow.
  if (growth != 0 && padding && static_cast<std::int64_t>(padding->size) - 24 >= growth) {
    const std::uint64_t size = static_cast<std::uint64_t>(static_cast<std::int64_t>(padding->size) - growth);
    out.push_back(Splice{padding->start, padding->size,
                         std::string(padding->guid) + put_le(size, 8) + std::string(size - 24, '\0')});
    // Padding inside the extension makes the extension's net size change zero.
    if (padding_in_extension) extension_growth -= growth;
    header_growth = 0;
  }
  if (extension_growth != 0) {
    const std::uint64_t size = extension->size + static_cast<std::uint64_t>(extension_growth);
    // The extension's data-size field is only 32 bits wide.
    if (size > 0xffffffffu + 46ull) return std::nullopt;
    out.push_back(Splice{extension->start + 16, 8, put_le(size, 8)});
    out.push_back(Splice{extension->start + 42, 4, put_le(size - 46, 4)});
  }
  if (header_growth != 0) {
    // The header grows by header_growth, so the data and everything after it move by that much.
    out.push_back(Splice{16, 8, put_le(header_size + static_cast<std::uint64_t>(header_growth), 8)});
    // The declared length of the file, unless it is a broadcast's, which has none.
    const std::uint64_t fp = file_properties->start;
    if ((le32(f.data() + fp + 88) & 1) == 0)
      out.push_back(
          Splice{fp + 40, 8, put_le(le64(f.data() + fp + 40) + static_cast<std::uint64_t>(header_growth), 8)});
  }
  // Splices are applied in file order and must not overlap, for example a rewritten object and a
  // size field inside it.
  std::sort(out.begin(), out.end(), [](const Splice& a, const Splice& b) { return a.at < b.at; });
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i - 1].at + out[i - 1].length > out[i].at) return std::nullopt;
  return out;
}

}  // namespace pellucora_metadata::inplace
