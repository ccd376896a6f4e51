// MP4 and MOV tags rewritten in place: the user-data strings, the iTunes and
// QuickTime-key items, the times, languages and handler names of the movie
// and its tracks. Only the boxes holding a changed tag are rebuilt; the boxes
// around them get their new sizes, and when the movie box lies before the
// media its growth is taken from a following `free` box, or the tracks'
// chunk offsets are moved by it.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "media/headers_internal.hpp"
#include "media/write.hpp"
#include "pellucora/platform/run_stop.hpp"
#include "picture/xmp_edit.hpp"

namespace pellucora_metadata::inplace {

namespace {

using headers::be16;
using headers::be32;
using headers::be64;

constexpr std::uint32_t tag(const char (&s)[5]) {
  return (std::uint32_t{static_cast<unsigned char>(s[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(s[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(s[2])} << 8) | static_cast<unsigned char>(s[3]);
}

std::string put32(std::uint64_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  return out;
}
std::string put64(std::uint64_t v) { return put32(v >> 32) + put32(v & 0xffffffffu); }
std::string put16(std::uint32_t v) { return {static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)}; }

struct Box {
  std::uint32_t type = 0;
  std::uint64_t start = 0;
  std::uint64_t body = 0;
  std::uint64_t end = 0;
  std::uint64_t header() const { return body - start; }
};

std::optional<Box> box_at(std::string_view f, std::uint64_t at, std::uint64_t end) {
  if (end < at || end - at < 8) return std::nullopt;
  std::uint64_t size = be32(f.data() + at);
  const std::uint32_t type = be32(f.data() + at + 4);
  std::uint64_t header = 8;
  if (size == 1) {
    if (end - at < 16) return std::nullopt;
    size = be64(f.data() + at + 8);
    header = 16;
  } else if (size == 0) {
    return std::nullopt;  // "to the end": only the last top-level box may say so
  }
  if (size < header || size > end - at) return std::nullopt;
  return Box{type, at, at + header, at + size};
}

std::string box_bytes(std::uint32_t type, std::string_view body) {
  return put32(body.size() + 8) + put32(type) + std::string(body);
}

// User-data tags that FFmpeg reads in forms of their own; it names them so.
const char* other_item_key(std::uint32_t type) {
  switch (type) {
    case tag("cpil"): return "compilation";
    case tag("disk"): return "disc";
    case tag("gnre"): return "genre";
    case tag("hdvd"): return "hd_video";
    case tag("pcst"): return "podcast";
    case tag("pgap"): return "gapless_playback";
    case tag("rtng"): return "rating";
    case tag("stik"): return "media_type";
    case tag("trkn"): return "track";
    case tag("tves"): return "episode_sort";
    case tag("tvsn"): return "season_number";
    default: return nullptr;
  }
}

enum class Kind { Text, Location, Item, ItemOther, Keyed, MovieTime, MediaTime, Language, Handler, Compressor };

// One place FFmpeg reads a tag from.
struct Place {
  Kind kind = Kind::Text;
  std::uint64_t track = 0;  ///< 0 for the file's tags, else the stream from 1
  std::string key;
  Box box;
  std::vector<Box> chain;    ///< the boxes around it, the movie first
  std::optional<Box> data;   ///< an item's one `data` box
  std::size_t meta = 0;      ///< Keyed: which meta box's keys
  std::uint32_t index = 0;   ///< Keyed: the key's number
  bool counted = false;      ///< Handler: an old QuickTime name with its length first
  std::uint8_t version = 0;  ///< the times' box version
};

// A movie, track or media header: each holds a creation and a modification time.
struct TimeBox {
  Box box;
  std::uint64_t track = 0;  ///< 0 for the movie's
  std::uint8_t version = 0;
};

struct Meta {
  std::optional<Box> keys;
  std::vector<Box> key_chain;
  std::vector<std::string_view> key_entries;         ///< raw, from 1 (entry 0 unused)
  std::vector<std::pair<Box, std::uint32_t>> items;  ///< keyed items and their key numbers
};

class IsoWalk {
 public:
  explicit IsoWalk(std::string_view f) : f_(f) {}

  std::vector<Place> places;
  std::vector<Meta> metas;
  std::vector<Box> offsets;                           ///< stco and co64 boxes
  std::vector<TimeBox> times;                         ///< every mvhd, tkhd and mdhd
  std::vector<std::pair<Box, std::vector<Box>>> xmp;  ///< udta XMP_ boxes
  /// The user data and tag lists a copy without tags leaves out, with the
  /// boxes around each: whole `udta` boxes (without a chapter list) or their
  /// children, and `meta` boxes of the movie and its tracks.
  std::vector<std::pair<Box, std::vector<Box>>> user_data;
  bool other_offsets = false;                         ///< boxes that point into the file by other means
  /// The movie's media lies in fragments after it, which point into the file
  /// by their own offsets: nothing may move.
  bool fragmented = false;
  std::uint64_t tracks = 0;
  /// Cover pictures, which FFmpeg lists as streams after the tracks read before them.
  std::uint64_t covers = 0;
  bool track_after_cover = false;

  bool moov(const Box& b) {
    std::vector<Box> chain{b};
    return children(b, [&](const Box& c) {
      switch (c.type) {
        case tag("mvhd"): return time_place(c, chain, 0, Kind::MovieTime);
        case tag("trak"): return trak(c, chain);
        case tag("udta"): return udta(c, chain, 0);
        case tag("meta"): user_data.emplace_back(c, chain); return meta(c, chain, 0);
        case tag("mvex"): fragmented = true; return true;
        case tag("cmov"): return false;  // a compressed movie
        default: return true;
      }
    });
  }

 private:
  std::string_view f_;
  std::size_t boxes_ = 0;
  bool video_ = false;  ///< the track being walked shows pictures

  template <typename Each>
  bool children(const Box& b, Each&& each, std::uint64_t from = 0) {
    for (std::uint64_t at = from ? from : b.body; at < b.end;) {
      if (b.end - at < 8) return true;
      // A box takes 8 bytes at least and is visited at most three times (a
      // free-form item's children: its name, its data), so this bounds the
      // walk by the file's size, tens of thousands of items included.
      if (++boxes_ > std::max<std::size_t>(200000, f_.size() / 2)) return false;
      if (boxes_ % 4096 == 0 && pellucora_platform::stop_requested()) return false;
      auto c = box_at(f_, at, b.end);
      if (!c || !each(*c)) return false;
      at = c->end;
    }
    return true;
  }

  bool time_place(const Box& b, const std::vector<Box>& chain, std::uint64_t track, Kind kind) {
    if (b.end - b.body < 4) return false;
    Place p{kind, track, "creation_time", b, chain};
    p.version = static_cast<std::uint8_t>(f_[b.body]);
    if (p.version > 1 || b.end - b.body < (p.version == 1 ? 4 + 32u : 4 + 20u)) return false;
    times.push_back(TimeBox{b, track, p.version});
    places.push_back(p);
    if (kind == Kind::MediaTime) {
      p.kind = Kind::Language;
      p.key = "language";
      places.push_back(p);
    }
    return true;
  }

  bool trak(const Box& b, std::vector<Box> chain) {
    const std::uint64_t track = ++tracks;
    video_ = false;
    track_after_cover = track_after_cover || covers > 0;
    chain.push_back(b);
    return children(b, [&](const Box& c) {
      switch (c.type) {
        case tag("tkhd"): {
          // FFmpeg lists no tag of it, but its times are the recording's as well.
          if (c.end - c.body < 4) return false;
          const auto version = static_cast<std::uint8_t>(f_[c.body]);
          if (version > 1 || c.end - c.body < (version == 1 ? 4 + 16u : 4 + 8u)) return false;
          times.push_back(TimeBox{c, track, version});
          return true;
        }
        case tag("mdia"): return mdia(c, chain, track);
        case tag("udta"): return udta(c, chain, track);
        case tag("meta"): user_data.emplace_back(c, chain); return true;
        default: return true;
      }
    });
  }

  bool mdia(const Box& b, std::vector<Box> chain, std::uint64_t track) {
    chain.push_back(b);
    return children(b, [&](const Box& c) {
      switch (c.type) {
        case tag("mdhd"): return time_place(c, chain, track, Kind::MediaTime);
        case tag("hdlr"):
          // Only a picture's sample description holds a compressor's name.
          video_ = c.end - c.body >= 12 && be32(f_.data() + c.body + 8) == tag("vide");
          return hdlr(c, chain, track);
        case tag("minf"): return minf(c, chain, track);
        default: return true;
      }
    });
  }

  bool hdlr(const Box& b, const std::vector<Box>& chain, std::uint64_t track) {
    if (b.end - b.body < 24) return b.end - b.body >= 12;
    Place p{Kind::Handler, track, "handler_name", b, chain};
    const std::string_view name = f_.substr(b.body + 24, b.end - b.body - 24);
    p.counted = !name.empty() && static_cast<unsigned char>(name[0]) == name.size() - 1;
    places.push_back(p);
    return true;
  }

  bool minf(const Box& b, std::vector<Box> chain, std::uint64_t track) {
    chain.push_back(b);
    return children(b, [&](const Box& c) {
      if (c.type == tag("hdlr")) return hdlr(c, chain, track);
      if (c.type != tag("stbl")) return true;
      auto inner = chain;
      inner.push_back(c);
      return children(c, [&](const Box& s) {
        switch (s.type) {
          case tag("stco"):
          case tag("co64"): offsets.push_back(s); return true;
          case tag("saio"): other_offsets = true; return true;
          case tag("stsd"): {
            if (s.end - s.body < 16 || be32(f_.data() + s.body + 4) != 1) return true;
            auto entry = box_at(f_, s.body + 8, s.end);
            if (video_ && entry && entry->end - entry->body >= 8 + 74) {
              auto in = inner;
              in.push_back(s);
              places.push_back(Place{Kind::Compressor, track, "encoder", *entry, in});
            }
            return true;
          }
          default: return true;
        }
      });
    });
  }

  bool udta(const Box& b, std::vector<Box> chain, std::uint64_t track) {
    // Nero's chapter list is the chapters' own, not a tag: it stays.
    std::vector<Box> inner;
    bool chapters = false;
    if (!children(b, [&](const Box& c) {
          if (c.type == tag("chpl")) chapters = true;
          else inner.push_back(c);
          return true;
        }))
      return false;
    if (!chapters) user_data.emplace_back(b, chain);
    chain.push_back(b);
    if (chapters)
      for (const auto& c : inner) user_data.emplace_back(c, chain);
    return children(b, [&](const Box& c) {
      if (c.type == tag("meta")) return meta(c, chain, track);
      if (c.type == tag("XMP_")) {
        xmp.emplace_back(c, chain);
        return true;
      }
      // A 3GPP position, which FFmpeg lists among the file's tags as "location".
      if (c.type == tag("loci")) {
        places.push_back(Place{Kind::Location, track, "location", c, chain});
        return true;
      }
      const char* key = headers::iso_tag_key(c.type);
      if (!key || c.end - c.body < 4) return true;
      // Only the string with its length and language is rewritten here.
      const std::uint64_t len = be16(f_.data() + c.body);
      if (len > c.end - c.body - 4 || f_.substr(c.body + 4, 4) == "data") return true;
      places.push_back(Place{Kind::Text, track, key, c, chain});
      return true;
    });
  }

  bool meta(const Box& b, std::vector<Box> chain, std::uint64_t track) {
    chain.push_back(b);
    const std::string_view d = f_.substr(b.body, b.end - b.body);
    std::size_t from = std::string_view::npos;
    for (std::size_t p = 4; p + 8 < d.size(); p += 4) {
      if (d.compare(p, 4, "hdlr") == 0) {
        from = p - 4;
        break;
      }
    }
    if (from == std::string_view::npos) return true;
    const std::size_t m = metas.size();
    metas.emplace_back();
    bool mdta = false;
    return children(
        b,
        [&](const Box& c) {
          switch (c.type) {
            case tag("hdlr"): mdta = c.end - c.body >= 12 && be32(f_.data() + c.body + 8) == tag("mdta"); return true;
            case tag("keys"): return keys(c, chain, m);
            case tag("ilst"): return ilst(c, chain, track, m, mdta);
            default: return true;
          }
        },
        b.body + from);
  }

  bool keys(const Box& b, const std::vector<Box>& chain, std::size_t m) {
    Meta& meta = metas[m];
    if (meta.keys || b.end - b.body < 8) return false;
    meta.keys = b;
    meta.key_chain = chain;
    const std::uint32_t count = be32(f_.data() + b.body + 4);
    meta.key_entries.assign(1, {});
    std::uint64_t at = b.body + 8;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (b.end - at < 8) return false;
      const std::uint32_t size = be32(f_.data() + at);
      if (size < 8 || size > b.end - at) return false;
      meta.key_entries.push_back(f_.substr(at, size));
      at += size;
    }
    return true;
  }

  bool ilst(const Box& b, std::vector<Box> chain, std::uint64_t track, std::size_t m, bool mdta) {
    chain.push_back(b);
    return children(b, [&](const Box& item) {
      Place p{Kind::Item, track, {}, item, chain};
      if (item.type == tag("covr")) {
        return children(item, [&](const Box& c) {
          covers += c.type == tag("data");
          return true;
        });
      }
      if (const char* key = headers::iso_tag_key(item.type)) {
        p.key = key;
      } else if (const char* other = other_item_key(item.type)) {
        p.kind = Kind::ItemOther;
        p.key = other;
      } else if (mdta && item.type > 0 && item.type < metas[m].key_entries.size()) {
        const std::string_view entry = metas[m].key_entries[item.type];
        if (entry.substr(4, 4) != "mdta") return true;
        p.kind = Kind::Keyed;
        p.meta = m;
        p.index = item.type;
        const std::string_view name = entry.substr(8);
        p.key = std::string(name.substr(0, name.find('\0')));
        metas[m].items.emplace_back(item, item.type);
      } else if (item.type == tag("----")) {
        // A free-form item: its name box names it.
        bool named = children(item, [&](const Box& c) {
          if (c.type == tag("name") && c.end - c.body >= 4) {
            const std::string_view n = f_.substr(c.body + 4, c.end - c.body - 4);
            p.key = std::string(n.substr(0, n.find('\0')));
          }
          return true;
        });
        if (!named || p.key.empty()) return true;
      } else {
        return true;
      }
      std::size_t data_boxes = 0;
      children(item, [&](const Box& c) {
        if (c.type == tag("data")) {
          ++data_boxes;
          p.data = c;
        }
        return true;
      });
      if (data_boxes != 1) p.data.reset();
      places.push_back(std::move(p));
      return true;
    });
  }
};

constexpr std::uint64_t kEpoch1904 = 2082844800;

struct Plan {
  std::vector<Splice> splices;
  std::map<std::uint64_t, std::pair<Box, std::int64_t>> grown;  ///< by start: a box and its growth

  void replace(const Box& b, const std::vector<Box>& chain, std::string bytes) {
    const std::int64_t delta = static_cast<std::int64_t>(bytes.size()) - static_cast<std::int64_t>(b.end - b.start);
    splices.push_back(Splice{b.start, b.end - b.start, std::move(bytes)});
    grow(chain, delta);
  }
  void grow(const std::vector<Box>& chain, std::int64_t delta) {
    if (delta == 0) return;
    for (const auto& a : chain) {
      auto [it, added] = grown.try_emplace(a.start, a, 0);
      it->second.second += delta;
    }
  }
};

bool names_place(const Place& p, const TagChange& c) {
  const std::uint64_t track = c.group.kind == MetadataGroup::Kind::Track ? c.group.number : 0;
  if (p.track != track) return false;
  if (p.kind == Kind::Text || p.kind == Kind::Location)
    return c.name == p.key || (c.name.size() == p.key.size() + 4 && c.name.starts_with(p.key + "-"));
  if (p.kind == Kind::Compressor && track == 0) return false;
  return c.name == p.key;
}

// A `loci` box's body with the position and place of `value`, in the form
// FFmpeg lists it ("+34.0754-118.2543/Home"); its language, role, body and
// notes stay. None for a box or a value of another form.
std::optional<std::string> loci_body(std::string_view old, std::string_view value) {
  auto position = parse_iso6709(value);
  if (!position || old.size() < 6) return std::nullopt;
  const auto name_end = old.find('\0', 6);
  if (name_end == std::string_view::npos || old.size() - name_end < 1 + 1 + 12) return std::nullopt;
  auto fixed = [](double v) -> std::optional<std::string> {
    const double scaled = std::round(v * 65536.0);
    if (!(scaled >= -2147483648.0 && scaled <= 2147483647.0)) return std::nullopt;
    return put32(static_cast<std::uint32_t>(static_cast<std::int32_t>(scaled)));
  };
  auto lon = fixed(position->longitude), lat = fixed(position->latitude), alt = fixed(position->altitude);
  if (!lon || !lat || !alt || position->place.find('\0') != std::string::npos) return std::nullopt;
  return std::string(old.substr(0, 6)) + position->place + '\0' + old[name_end + 1] + *lon + *lat + *alt +
         std::string(old.substr(name_end + 2 + 12));
}

// A number as the listing shows it: decimal digits without a sign or a
// leading zero, at most `most`; none for any other text.
std::optional<std::uint32_t> listed_number(std::string_view text, std::uint32_t most) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (n > most) return std::nullopt;
  return n;
}

// The new `data` box of an item FFmpeg reads as numbers (a track or disc
// number and its total, a flag, a media type, a rating, a genre's number),
// its type and locale kept: the value goes where FFmpeg reads it back from,
// in the width players read. None, with the reason in `why`, for a value
// the item cannot hold as the listing shows it.
std::optional<std::string> number_data(std::string_view f, const Place& p, const std::string& value, std::string* why) {
  if (!p.data || p.data->end - p.data->body < 8) return std::nullopt;
  const std::string head(f.substr(p.data->body, 8));
  std::string payload(f.substr(p.data->body + 8, p.data->end - p.data->body - 8));
  auto refuse = [&](std::string reason) -> std::optional<std::string> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  switch (p.box.type) {
    case tag("trkn"):
    case tag("disk"): {
      // FFmpeg reads two signed 16-bit numbers and lists the total only when it is not 0.
      const auto slash = value.find('/');
      const auto number = listed_number(value.substr(0, slash), 32767);
      const auto total =
          slash == std::string::npos ? std::optional<std::uint32_t>(0) : listed_number(value.substr(slash + 1), 32767);
      if (!number || !total || (slash != std::string::npos && *total == 0))
        return refuse(
            fmt::format("file/{} of an MP4 holds numbers: give it as NUMBER or NUMBER/TOTAL, each from 0 "
                        "to 32767 (\"3\" or \"3/12\")",
                        p.key));
      // iTunes' own layout: a zero, the number, the total and, for a track, two more zero bytes.
      const std::size_t least = *total == 0 ? 4 : (p.box.type == tag("trkn") ? 8 : 6);
      if (payload.size() < least) payload.resize(least, '\0');
      payload.replace(2, 2, put16(*number));
      if (payload.size() >= 6) payload.replace(4, 2, put16(*total));
      return box_bytes(tag("data"), head + payload);
    }
    case tag("gnre"): {
      // A genre by its ID3v1 number from 1; a name of no number is no value for this item.
      const auto& names = headers::kId3v1Genres;
      const auto found = std::find(std::begin(names), std::end(names), std::string_view(value));
      if (found == std::end(names) || found == std::end(names) - 1)
        return refuse(
            "file/genre of this MP4 is a number of the ID3v1 genre list: give one of its names, such as "
            "\"Rock\"");
      return box_bytes(tag("data"), head + put16(static_cast<std::uint32_t>(found - std::begin(names)) + 1));
    }
    case tag("tves"):
    case tag("tvsn"): {
      // FFmpeg reads the last of four bytes: a 32-bit number.
      const auto n = listed_number(value, 255);
      if (!n) return refuse(fmt::format("file/{} of an MP4 is read as one number from 0 to 255", p.key));
      return box_bytes(tag("data"), head + put32(*n));
    }
    default: {
      // A flag, a media type, a rating: one byte, which FFmpeg reads whatever follows it.
      const auto n = listed_number(value, 255);
      if (!n) return refuse(fmt::format("file/{} of an MP4 holds one number from 0 to 255", p.key));
      return box_bytes(tag("data"), head + std::string(1, static_cast<char>(*n)));
    }
  }
}

// The new `data` box of a text item: its type (UTF-8) and locale kept.
std::optional<std::string> text_data(std::string_view f, const Place& p, const std::string& value) {
  if (!p.data || p.data->end - p.data->body < 8 || be32(f.data() + p.data->body) != 1) return std::nullopt;
  return box_bytes(tag("data"), std::string(f.substr(p.data->body, 8)) + value);
}

bool apply(std::string_view f, const Place& p, const TagChange& c, Plan& plan,
           std::map<std::size_t, std::set<std::uint32_t>>& dropped_keys, std::string* why) {
  const bool removed = !c.value;
  const std::string value = c.value.value_or("");
  switch (p.kind) {
    case Kind::Text: {
      if (removed) {
        plan.replace(p.box, p.chain, {});
        return true;
      }
      if (value.size() > 0xffff) return false;
      const std::string body =
          put16(static_cast<std::uint32_t>(value.size())) + std::string(f.substr(p.box.body + 2, 2)) + value;
      plan.replace(p.box, p.chain, box_bytes(p.box.type, body));
      return true;
    }
    case Kind::Location: {
      if (removed) {
        plan.replace(p.box, p.chain, {});
        return true;
      }
      auto body = loci_body(f.substr(p.box.body, p.box.end - p.box.body), value);
      if (!body) return false;
      plan.replace(p.box, p.chain, box_bytes(p.box.type, *body));
      return true;
    }
    case Kind::ItemOther: {
      if (removed) {
        plan.replace(p.box, p.chain, {});
        return true;
      }
      auto data = number_data(f, p, value, why);
      if (!data) return false;
      auto chain = p.chain;
      chain.push_back(p.box);
      plan.replace(*p.data, chain, std::move(*data));
      return true;
    }
    case Kind::Keyed:
    case Kind::Item: {
      if (removed) {
        plan.replace(p.box, p.chain, {});
        if (p.kind == Kind::Keyed) dropped_keys[p.meta].insert(p.index);
        return true;
      }
      auto data = text_data(f, p, value);
      if (!data) return false;
      auto chain = p.chain;
      chain.push_back(p.box);
      plan.replace(*p.data, chain, std::move(*data));
      return true;
    }
    case Kind::MovieTime:
    case Kind::MediaTime: {
      // A removed time is zeroed with the other times of its movie or track (`iso_splices`).
      if (removed) return true;
      std::uint64_t seconds = 0;
      auto t = parse_media_time(value);
      if (!t || *t < 0) return false;
      seconds = static_cast<std::uint64_t>(*t) + kEpoch1904;
      if (p.version == 0 && seconds > 0xffffffffu) return false;
      plan.splices.push_back(
          Splice{p.box.body + 4, p.version == 1 ? 8u : 4u, p.version == 1 ? put64(seconds) : put32(seconds)});
      return true;
    }
    case Kind::Language: {
      const std::string code = removed ? "und" : value;
      if (code.size() != 3) return false;
      std::uint32_t packed = 0;
      for (char ch : code) {
        if (ch < 'a' || ch > 'z') return false;
        packed = (packed << 5) | static_cast<std::uint32_t>(ch - 0x60);
      }
      plan.splices.push_back(Splice{p.box.body + (p.version == 1 ? 4 + 28u : 4 + 16u), 2, put16(packed)});
      return true;
    }
    case Kind::Handler: {
      std::string body(f.substr(p.box.body, 24));
      if (removed) {
        body += '\0';
      } else if (p.counted) {
        if (value.size() > 255) return false;
        body += static_cast<char>(value.size());
        body += value;
      } else {
        body += value;
        body += '\0';
      }
      plan.replace(p.box, p.chain, box_bytes(p.box.type, body));
      return true;
    }
    case Kind::Compressor: {
      std::string name(32, '\0');
      if (!removed) {
        if (value.size() > 31) return false;
        for (unsigned char ch : value)
          if (ch >= 0x80 || ch == 0) return false;
        name[0] = static_cast<char>(value.size());
        std::copy(value.begin(), value.end(), name.begin() + 1);
      }
      plan.splices.push_back(Splice{p.box.body + 8 + 34, 32, std::move(name)});
      return true;
    }
  }
  return false;
}

// Whether a handler place is the one FFmpeg takes the track's name from: the
// first of the track's handlers with a name.
bool shown_handler(std::string_view f, const std::vector<Place>& places, const Place& p) {
  for (const auto& q : places) {
    if (q.kind != Kind::Handler || q.track != p.track) continue;
    const bool named = q.box.end - q.box.body > 24 && f[q.box.body + 24] != '\0';
    if (named) return q.box.start == p.box.start;
  }
  return false;
}

constexpr std::string_view kXmpUuid("\xBE\x7A\xCF\xCB\x97\xA9\x42\xE8\x9C\x71\x99\x94\x91\xE3\xAF\xAC", 16);

}  // namespace

bool iso_structure_tag(const MetadataGroup& group, std::string_view name) {
  if (group.kind == MetadataGroup::Kind::Track) return name == "vendor_id";
  return group.kind == MetadataGroup::Kind::File &&
         (name == "major_brand" || name == "minor_version" || name == "compatible_brands");
}

std::optional<std::vector<Splice>> iso_splices(std::string_view f, std::uint64_t streams,
                                               const std::vector<TagChange>& changes, bool without_camera,
                                               bool drop_unlisted, std::string* why) {
  // The top level: one movie box, media, free space and XMP, and the
  // fragments of a fragmented file with their indexes; anything else is FFmpeg's.
  std::vector<Box> top;
  bool fragments = false;
  std::optional<std::size_t> moov_at;
  for (std::uint64_t at = 0; at < f.size();) {
    auto b = box_at(f, at, f.size());
    if (!b && f.size() - at >= 8 && be32(f.data() + at) == 0) b = Box{be32(f.data() + at + 4), at, at + 8, f.size()};
    if (!b) return std::nullopt;
    switch (b->type) {
      case tag("moov"):
        if (moov_at || (b->end == f.size() && be32(f.data() + at) == 0)) return std::nullopt;
        moov_at = top.size();
        break;
      case tag("ftyp"):
      case tag("mdat"):
      case tag("free"):
      case tag("skip"):
      case tag("wide"):
      case tag("uuid"):
      case tag("pnot"): break;
      case tag("moof"):
      case tag("mfra"):
      case tag("sidx"):
      case tag("ssix"):
      case tag("styp"):
      case tag("prft"):
      case tag("emsg"): fragments = true; break;
      default: return std::nullopt;
    }
    top.push_back(*b);
    at = b->end;
  }
  // Headers without their media (a cut download) are the remux's to refuse:
  // it tells how many streams the copy lost.
  if (!moov_at || std::none_of(top.begin(), top.end(), [](const Box& b) { return b.type == tag("mdat"); }))
    return std::nullopt;
  const Box moov = top[*moov_at];
  IsoWalk walk(f);
  if (!walk.moov(moov) || walk.tracks + walk.covers != streams || walk.track_after_cover) return std::nullopt;

  Plan plan;
  std::map<std::size_t, std::set<std::uint32_t>> dropped_keys;
  // FFmpeg lists a string with a language under two names ("location" and
  // "location-eng"): changed alike, they are one change of the one box.
  std::map<std::pair<std::uint64_t, Kind>, std::optional<std::string>> done;
  // A copy without tags: the user data and the tag lists go whole, and what
  // lay in them goes with them.
  std::vector<Box> dropped;
  if (drop_unlisted) {
    for (const auto& [b, chain] : walk.user_data) {
      plan.replace(b, chain, {});
      dropped.push_back(b);
    }
    for (const auto& b : top) {
      if (b.type != tag("uuid") || b.end - b.body < 16 || f.substr(b.body, 16) != kXmpUuid) continue;
      plan.replace(b, {}, {});
      dropped.push_back(b);
    }
  }
  auto in_dropped = [&](const Box& b) {
    return std::any_of(dropped.begin(), dropped.end(),
                       [&](const Box& d) { return d.start <= b.start && b.end <= d.end; });
  };
  for (const auto& c : changes) {
    // A copy without tags (strip) is still of its brands: a 3GP stays a 3GP.
    if (drop_unlisted && !c.value && iso_structure_tag(c.group, c.name)) continue;
    bool found = false;
    for (const auto& p : walk.places) {
      if (!names_place(p, c)) continue;
      if (in_dropped(p.box)) {
        if (c.value) return std::nullopt;
        found = true;
        continue;
      }
      if (auto [it, added] = done.try_emplace({p.box.start, p.kind}, c.value); !added) {
        if (it->second != c.value) return std::nullopt;
        found = true;
        continue;
      }
      // A new name goes where FFmpeg reads it from; a removed one goes from every handler.
      if (p.kind == Kind::Handler && c.value && !shown_handler(f, walk.places, p)) continue;
      if (p.kind == Kind::Handler && !c.value && f.substr(p.box.body + 24, 1) == std::string_view("\0", 1)) {
        found = true;
        continue;
      }
      if (!apply(f, p, c, plan, dropped_keys, why)) return std::nullopt;
      found = true;
    }
    if (!found) return std::nullopt;
  }
  // The time a header box shows is the recording's: a copy without tags, and
  // one without the file's creation time, has every creation and modification
  // time of the movie, its tracks and their media zeroed (as FFmpeg's remux,
  // which dates every track by the file's time, leaves them); one without a
  // track's creation time has that track's zeroed. A time set anew keeps its
  // value.
  {
    bool every_time = drop_unlisted;
    std::set<std::uint64_t> tracks_undated;
    std::set<std::uint64_t> set_anew;
    for (const auto& c : changes) {
      if (c.name != "creation_time") continue;
      const bool file = c.group.kind == MetadataGroup::Kind::File;
      const std::uint64_t track = file ? 0 : c.group.number;
      if (c.value) {
        for (const auto& p : walk.places)
          if ((p.kind == Kind::MovieTime || p.kind == Kind::MediaTime) && names_place(p, c))
            set_anew.insert(p.box.start);
      } else if (file) {
        every_time = true;
      } else {
        tracks_undated.insert(track);
      }
    }
    for (const auto& t : walk.times) {
      if (!every_time && !(t.track != 0 && tracks_undated.contains(t.track))) continue;
      if (in_dropped(t.box)) continue;
      const std::uint64_t width = t.version == 1 ? 8 : 4;
      const bool keep_creation = set_anew.contains(t.box.start);
      const std::uint64_t from = t.box.body + 4 + (keep_creation ? width : 0);
      const std::uint64_t length = keep_creation ? width : 2 * width;
      if (f.substr(from, length).find_first_not_of('\0') == std::string_view::npos) continue;
      plan.splices.push_back(Splice{from, length, std::string(length, '\0')});
    }
  }
  // QuickTime keys that lose their items go from the key list, and the
  // items after them are numbered anew.
  for (const auto& [m, dropped] : dropped_keys) {
    const Meta& meta = walk.metas[m];
    if (!meta.keys) return std::nullopt;
    std::string body(f.substr(meta.keys->body, 4));
    body += put32(meta.key_entries.size() - 1 - dropped.size());
    for (std::uint32_t i = 1; i < meta.key_entries.size(); ++i)
      if (!dropped.contains(i)) body += meta.key_entries[i];
    plan.replace(*meta.keys, meta.key_chain, box_bytes(tag("keys"), body));
    for (const auto& [item, index] : meta.items) {
      if (dropped.contains(index)) continue;
      const auto below = static_cast<std::uint32_t>(std::distance(dropped.begin(), dropped.lower_bound(index)));
      if (below) plan.splices.push_back(Splice{item.start + 4, 4, put32(index - below)});
    }
  }
  // Without the camera and its place: every XMP packet keeps the rest.
  if (without_camera && !drop_unlisted) {
    for (const auto& [b, chain] : walk.xmp) {
      auto packet = xmp_without_camera(f.substr(b.body, b.end - b.body));
      if (!packet) plan.replace(b, chain, {});
      else if (*packet != f.substr(b.body, b.end - b.body)) plan.replace(b, chain, box_bytes(b.type, *packet));
    }
    for (const auto& b : top) {
      if (b.type != tag("uuid") || b.end - b.body < 16 || f.substr(b.body, 16) != kXmpUuid) continue;
      const std::string_view old = f.substr(b.body + 16, b.end - b.body - 16);
      auto packet = xmp_without_camera(old);
      if (!packet) plan.replace(b, {}, {});
      else if (*packet != old) plan.replace(b, {}, box_bytes(b.type, std::string(kXmpUuid) + *packet));
    }
  }
  // The boxes around a changed one take their new sizes.
  std::int64_t moov_growth = 0;
  for (const auto& [start, grown] : plan.grown) {
    const auto& [b, delta] = grown;
    if (delta == 0) continue;
    const std::uint64_t size = static_cast<std::uint64_t>(static_cast<std::int64_t>(b.end - b.start) + delta);
    if (b.header() == 16) {
      plan.splices.push_back(Splice{b.start + 8, 8, put64(size)});
    } else {
      if (size > 0xffffffffu) return std::nullopt;
      plan.splices.push_back(Splice{b.start, 4, put32(size)});
    }
    if (b.start == moov.start) moov_growth = delta;
  }
  // A movie before its media: its growth is taken from the free space after
  // it, or its shrinking left there as free space, so nothing after it moves.
  const bool media_after = std::any_of(top.begin() + static_cast<std::ptrdiff_t>(*moov_at) + 1, top.end(),
                                       [](const Box& b) { return b.type == tag("mdat"); });
  if (moov_growth != 0 && media_after) {
    const Box* next = *moov_at + 1 < top.size() ? &top[*moov_at + 1] : nullptr;
    const bool free_next = next && (next->type == tag("free") || next->type == tag("skip")) && next->header() == 8;
    if (free_next && moov_growth > 0 && next->end - next->start >= static_cast<std::uint64_t>(moov_growth) + 8) {
      const std::uint64_t left = next->end - next->start - static_cast<std::uint64_t>(moov_growth);
      plan.splices.push_back(
          Splice{next->start, static_cast<std::uint64_t>(moov_growth) + 8, put32(left) + put32(next->type)});
    } else if (free_next && moov_growth < 0 && next->end - next->start - moov_growth <= 0xffffffffu) {
      plan.splices.push_back(Splice{next->start, 4, put32(next->end - next->start - moov_growth)});
      plan.splices.push_back(Splice{next->start + 8, 0, std::string(static_cast<std::size_t>(-moov_growth), '\0')});
    } else if (moov_growth <= -8) {
      plan.splices.push_back(Splice{moov.end, 0,
                                    put32(static_cast<std::uint64_t>(-moov_growth)) + put32(tag("free")) +
                                        std::string(static_cast<std::size_t>(-moov_growth - 8), '\0')});
    }
  }
  // Fragments and their indexes name places in the file: in a fragmented
  // file a change is made in place byte for byte (a time zeroed) or not at all.
  if (fragments || walk.fragmented)
    for (const auto& s : plan.splices)
      if (s.bytes.size() != s.length) return std::nullopt;
  std::sort(plan.splices.begin(), plan.splices.end(),
            [](const Splice& a, const Splice& b) { return a.at != b.at ? a.at < b.at : a.length < b.length; });
  for (std::size_t i = 1; i < plan.splices.size(); ++i) {
    const auto& a = plan.splices[i - 1];
    if (a.at + a.length > plan.splices[i].at) return std::nullopt;
  }
  // Where each old byte lands: the chunk offsets follow the media.
  std::vector<std::pair<std::uint64_t, std::int64_t>> moved;  // end of a splice, growth up to there
  std::int64_t total = 0;
  for (const auto& s : plan.splices) {
    total += static_cast<std::int64_t>(s.bytes.size()) - static_cast<std::int64_t>(s.length);
    moved.emplace_back(s.at + s.length, total);
  }
  auto new_place = [&](std::uint64_t o) -> std::optional<std::uint64_t> {
    std::int64_t shift = 0;
    for (std::size_t i = 0; i < plan.splices.size(); ++i) {
      const auto& s = plan.splices[i];
      if (s.at < o && o < s.at + s.length) return std::nullopt;
      if (s.at + s.length <= o) shift = moved[i].second;
    }
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(o) + shift);
  };
  std::vector<Splice> shifted;
  for (const auto& b : walk.offsets) {
    const bool wide = b.type == tag("co64");
    if (b.end - b.body < 8) return std::nullopt;
    const std::uint32_t count = be32(f.data() + b.body + 4);
    const std::uint64_t width = wide ? 8 : 4;
    if (count > (b.end - b.body - 8) / width) return std::nullopt;
    std::string table;
    bool changed = false;
    for (std::uint32_t i = 0; i < count; ++i) {
      const char* p = f.data() + b.body + 8 + i * width;
      const std::uint64_t o = wide ? be64(p) : be32(p);
      auto n = new_place(o);
      if (!n || (!wide && *n > 0xffffffffu)) return std::nullopt;
      changed = changed || *n != o;
      table += wide ? put64(*n) : put32(*n);
    }
    if (!changed) continue;
    if (walk.other_offsets) return std::nullopt;
    for (const auto& s : plan.splices)
      if (s.at < b.end && b.body + 8 < s.at + s.length) return std::nullopt;
    shifted.push_back(Splice{b.body + 8, table.size(), std::move(table)});
  }
  for (auto& s : shifted) plan.splices.push_back(std::move(s));
  return std::move(plan.splices);
}

}  // namespace pellucora_metadata::inplace
