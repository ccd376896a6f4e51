// Matroska and WebM tags rewritten in place, as the format's own property
// editors do: the segment's `Info` (its title) and `Tags` are rebuilt and put
// back where they were, taking the room of a `Void` after or before them (the
// seek entries then pointing at their new start); tags that outgrow even that
// move to the segment's end, the old ones turned into a `Void`. Clusters, cues
// and every element nothing asked to change keep their bytes and their
// places, the muxing and writing applications' names among them. Sizes are
// checked against the parent and the file at every step; an element of unknown
// size leaves the file to FFmpeg's remux.
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <map>
#include <set>
#include <unordered_map>

#include "media/matroska/ebml.hpp"
#include "media/write.hpp"

namespace pellucora_metadata::inplace {

namespace {

using namespace ebml;  // NOLINT: the element ids

constexpr std::uint32_t kAttachments = 0x1941A469;
constexpr std::uint32_t kAttachedFile = 0x61A7;
constexpr std::uint32_t kTargetTypeValue = 0x68CA;
constexpr std::uint32_t kTagEditionUid = 0x63C9;

// Every element a segment holds is a few bytes of head at least: more than
// this many at one level is not a file anyone made.
constexpr std::size_t kMaxChildren = std::size_t{1} << 22;

using ebml::Element;
using ebml::element_at;

// The children of `parent`, which must fill it exactly.
std::optional<std::vector<Element>> children(std::string_view f, const Element& parent) {
  std::vector<Element> out;
  for (std::uint64_t at = parent.data; at < parent.end;) {
    auto e = element_at(f, at, parent.end);
    if (!e || out.size() >= kMaxChildren) return std::nullopt;
    out.push_back(*e);
    at = e->end;
  }
  return out;
}

std::string_view bytes_of(std::string_view f, const Element& e) { return f.substr(e.start, e.end - e.start); }
std::string_view body_of(std::string_view f, const Element& e) { return f.substr(e.data, e.end - e.data); }

std::optional<std::uint64_t> uint_of(std::string_view f, const Element& e) {
  if (e.end - e.data > 8) return std::nullopt;
  std::uint64_t v = 0;
  for (std::uint64_t k = e.data; k < e.end; ++k) v = (v << 8) | static_cast<std::uint8_t>(f[k]);
  return v;
}

// A string element's text: up to its first zero byte, which pads it.
std::string_view text_of(std::string_view f, const Element& e) {
  const std::string_view body = body_of(f, e);
  return body.substr(0, body.find('\0'));
}

std::string id_bytes(std::uint32_t id) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8)
    if ((id >> shift) != 0 || shift == 0) out += static_cast<char>((id >> shift) & 0xff);
  return out;
}

// A size in exactly `len` bytes; none when it needs more (all ones means "unknown").
std::optional<std::string> size_bytes(std::uint64_t v, int len) {
  if (len < 1 || len > 8 || v >= (std::uint64_t{1} << (7 * len)) - 1) return std::nullopt;
  std::string out(static_cast<std::size_t>(len), '\0');
  for (int k = len - 1; k >= 0; --k, v >>= 8) out[static_cast<std::size_t>(k)] = static_cast<char>(v & 0xff);
  out[0] = static_cast<char>(static_cast<std::uint8_t>(out[0]) | (0x80u >> (len - 1)));
  return out;
}

int size_length(std::uint64_t v) {
  int len = 1;
  while (len < 8 && v >= (std::uint64_t{1} << (7 * len)) - 1) ++len;
  return len;
}

std::string element(std::uint32_t id, std::string_view body, int size_len = 0) {
  return id_bytes(id) + *size_bytes(body.size(), std::max(size_len, size_length(body.size()))) + std::string(body);
}

std::string uint_element(std::uint32_t id, std::uint64_t v) {
  std::string body;
  do {
    body.insert(body.begin(), static_cast<char>(v & 0xff));
    v >>= 8;
  } while (v != 0);
  return element(id, body);
}

// A Void of exactly `total` bytes (two at least: its id and a size).
std::string void_of(std::uint64_t total) {
  for (int len = 1; len <= 8; ++len) {
    if (total < 1 + static_cast<std::uint64_t>(len)) break;
    if (auto size = size_bytes(total - 1 - len, len))
      return id_bytes(kVoid) + *size + std::string(total - 1 - len, '\0');
  }
  return {};
}

// A master element's body made of its children, some replaced (by other bytes
// or by nothing); a CRC-32 first among them is computed anew over the rest.
std::string rebuilt_body(std::string_view f, const std::vector<Element>& kids,
                         const std::map<std::size_t, std::optional<std::string>>& replaced,
                         std::string_view added = {}) {
  std::string body;
  bool crc = false;
  for (std::size_t i = 0; i < kids.size(); ++i) {
    if (i == 0 && kids[i].id == kCrc32 && kids[i].end - kids[i].data == 4) {
      crc = true;
      continue;
    }
    if (auto it = replaced.find(i); it != replaced.end()) {
      if (it->second) body += *it->second;
    } else {
      body += bytes_of(f, kids[i]);
    }
  }
  body += added;
  if (!crc) return body;
  const auto sum = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  std::string head = id_bytes(kCrc32) + "\x84";
  for (int k = 0; k < 4; ++k) head += static_cast<char>((sum >> (8 * k)) & 0xff);
  return head + body;
}

struct Placed {
  Splice splice;
  std::uint64_t start = 0;  ///< where the element now starts
};

// `old` replaced by the element with the new body: within its own bytes when
// it fits, else also in the Void right after it, else (with `before`) also in
// the Void right before it, the element then moving to the end of that room.
// What is left becomes a Void; a single byte left over, too little for a Void,
// goes into a longer size field. None when it does not fit.
std::optional<Placed> in_place(const Element& old, const Element* prev, const Element* next, std::string_view body) {
  const std::string id = id_bytes(old.id);
  // The size field as long as it was when that fits, so fewer bytes differ.
  const int was = static_cast<int>(old.data - old.start - id.size());
  const bool void_after = next && next->id == kVoid && next->start == old.end;
  const bool void_before = prev && prev->id == kVoid && prev->end == old.start;
  const std::uint64_t rooms[3][2] = {{old.start, old.end},
                                     {old.start, void_after ? next->end : old.end},
                                     {void_before ? prev->start : old.start, void_after ? next->end : old.end}};
  for (const auto& [from, to] : rooms) {
    if (from != old.start && !void_before) continue;
    const std::uint64_t room = to - from;
    for (int len : {was, 1, 2, 3, 4, 5, 6, 7, 8}) {
      if (len < size_length(body.size())) continue;
      const std::uint64_t n = id.size() + len + body.size();
      if (n > room || room - n == 1) continue;
      std::string bytes = id + *size_bytes(body.size(), len) + std::string(body);
      if (from == old.start) {
        if (room > n) bytes += void_of(room - n);
        return Placed{Splice{from, room, std::move(bytes)}, from};
      }
      std::string gap = room > n ? void_of(room - n) : std::string();
      return Placed{Splice{from, room, gap + bytes}, from + (room - n)};
    }
  }
  return std::nullopt;
}

bool same_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// FFmpeg lists two tag names under its own.
std::string ffmpeg_name(std::string_view name) {
  if (same_letters(name, "LEAD_PERFORMER")) return "performer";
  if (same_letters(name, "PART_NUMBER")) return "track";
  return std::string(name);
}

// FFmpeg goes 64 SimpleTags deep; a tag listed under more names than this
// (tags with a language and the default flag, nested in each other, double
// them at every level) is kept but not taken for an edit.
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxNames = 16;

// One SimpleTag, at any depth, with the names FFmpeg lists it under.
struct SimpleTag {
  Element element;
  std::optional<Element> string;  ///< its TagString, when it holds one text and one name
  bool global = false;
  std::uint64_t track_uid = 0;
  std::vector<std::string> names;  ///< lower-cased; empty when there are too many to tell
  std::size_t last = 0;            ///< its last descendant in the list (itself when none)
  bool deeper = false;             ///< holds tags past the depth walked
};

struct Segment {
  Element segment;
  std::vector<Element> level1;
  std::optional<std::size_t> info, tracks;
  std::vector<std::size_t> tags, seek_heads;
  std::size_t attached_files = 0;
};

const Element* after(const Segment& s, std::size_t i) { return i + 1 < s.level1.size() ? &s.level1[i + 1] : nullptr; }

std::optional<Segment> read_segment(std::string_view f) {
  auto head = element_at(f, 0, f.size());
  if (!head || head->id != kEbml) return std::nullopt;
  auto fields = children(f, *head);
  if (!fields) return std::nullopt;
  const auto doc = std::find_if(fields->begin(), fields->end(), [](const Element& e) { return e.id == kDocType; });
  if (doc == fields->end() || (text_of(f, *doc) != "matroska" && text_of(f, *doc) != "webm")) return std::nullopt;
  auto segment = element_at(f, head->end, f.size());
  if (!segment || segment->id != kSegment) return std::nullopt;
  auto level1 = children(f, *segment);
  if (!level1) return std::nullopt;
  Segment s{*segment, std::move(*level1), {}, {}, {}, {}, 0};
  for (std::size_t i = 0; i < s.level1.size(); ++i) {
    const Element& e = s.level1[i];
    auto once = [&](std::optional<std::size_t>& slot) {
      if (slot) return false;
      slot = i;
      return true;
    };
    if (e.id == kInfo && !once(s.info)) return std::nullopt;
    if (e.id == kTracks && !once(s.tracks)) return std::nullopt;
    // MKVToolNix and others may write more than one Tags; FFmpeg reads them all.
    if (e.id == kTags) s.tags.push_back(i);
    if (e.id == kSeekHead) s.seek_heads.push_back(i);
    if (e.id == kAttachments) {
      auto files = children(f, e);
      if (!files) return std::nullopt;
      s.attached_files += static_cast<std::size_t>(
          std::count_if(files->begin(), files->end(), [](const Element& a) { return a.id == kAttachedFile; }));
    }
  }
  return s;
}

// The SimpleTags inside `list` (a Tag or a SimpleTag), each once, in the
// order of the file, with the names FFmpeg makes of their parents' (a tag
// under each of its parent's names, under its own and its language's; at the
// top under the target's type, when it has one): as many names as it has, or
// none when they are too many to tell.
bool collect(std::string_view f, const Element& list, const std::vector<std::string>* parents,
             const std::optional<std::string>& type, int depth, const SimpleTag& proto, std::vector<SimpleTag>& out) {
  auto kids = children(f, list);
  if (!kids) return false;
  for (const auto& k : *kids) {
    if (k.id != kSimpleTag) continue;
    auto fields = children(f, k);
    if (!fields) return false;
    int names = 0, strings = 0;
    bool binary = false, is_default = false, inner = false;
    std::string_view name, language = "und";
    std::optional<Element> string;
    for (const auto& x : *fields) {
      if (x.id == kTagName) ++names, name = text_of(f, x);
      if (x.id == kTagString) ++strings, string = x;
      if (x.id == kTagLanguage) language = text_of(f, x);
      if (x.id == kTagDefault || x.id == kTagDefaultBug) is_default = uint_of(f, x).value_or(0) != 0;
      if (x.id == kTagBinary) binary = true;
      if (x.id == kSimpleTag) inner = true;
    }
    // A tag without a name FFmpeg passes over, with all it holds.
    if (names == 0) continue;
    SimpleTag t = proto;
    t.element = k;
    if (names == 1 && strings == 1 && !binary) t.string = string;
    const bool has_language = language != "und";
    std::vector<std::string> keys;
    if (!parents) keys.push_back(type ? *type + "/" + std::string(name) : std::string(name));
    else
      for (const auto& p : *parents) keys.push_back(p + "/" + std::string(name));
    for (const auto& key : keys) {
      if (is_default || !has_language) t.names.push_back(key);
      if (has_language) t.names.push_back(key + "-" + std::string(language));
    }
    bool told = names == 1 && !t.names.empty() && t.names.size() <= kMaxNames;
    for (const auto& n : t.names) told = told && n.size() < 1023;
    if (!told) t.names.clear();
    const std::vector<std::string> inner_parents = t.names;
    for (auto& n : t.names) n = lowered(ffmpeg_name(n));
    const std::size_t at = out.size();
    out.push_back(std::move(t));
    if (inner) {
      if (depth + 1 >= kMaxDepth) {
        out[at].deeper = true;
      } else if (!collect(f, k, &inner_parents, std::nullopt, depth + 1, proto, out)) {
        return false;
      }
    }
    out[at].last = out.size() - 1;
  }
  return true;
}

// The SimpleTags of every Tag of the file's tags aimed at the file or at one
// track, named as FFmpeg names them. A Tag aimed at chapters, attachments,
// editions or at several tracks is kept but none of its tags is found.
std::optional<std::vector<SimpleTag>> simple_tags(std::string_view f, const Segment& seg) {
  std::vector<SimpleTag> out;
  for (std::size_t g : seg.tags) {
    auto tags = children(f, seg.level1[g]);
    if (!tags) return std::nullopt;
    for (const auto& tag : *tags) {
      if (tag.id != kTag) continue;
      auto kids = children(f, tag);
      if (!kids) return std::nullopt;
      bool plain_target = true, global = true;
      std::uint64_t track_uid = 0;
      std::optional<std::string> prefix;
      for (const auto& k : *kids) {
        if (k.id != kTargets) continue;
        auto targets = children(f, k);
        if (!targets) return std::nullopt;
        int track_uids = 0;
        for (const auto& x : *targets) {
          // FFmpeg names a file's tags after their target's type, not its level.
          if (x.id == kTargetType) prefix = std::string(text_of(f, x));
          if ((x.id == kTagEditionUid || x.id == kTagChapterUid || x.id == kTagAttachmentUid) && uint_of(f, x) != 0u)
            plain_target = false;
          if (x.id == kTagTrackUid) {
            auto uid = uint_of(f, x);
            if (!uid) return std::nullopt;
            if (*uid != 0) ++track_uids, track_uid = *uid, global = false;
          }
        }
        if (track_uids > 1) plain_target = false;
      }
      if (!plain_target) continue;
      SimpleTag proto;
      proto.global = global;
      proto.track_uid = track_uid;
      // (A track's tags FFmpeg names without their target's type.)
      if (!collect(f, tag, nullptr, global ? prefix : std::nullopt, 0, proto, out)) return std::nullopt;
    }
  }
  return out;
}

// Elements rebuilt around the ones an edit replaced (by other bytes, or by
// nothing): only the masters holding a replaced element are made anew, each
// with its CRC-32 computed again; a Tag left without SimpleTags goes too.
class Rebuilt {
 public:
  Rebuilt(std::string_view f, const std::map<std::uint64_t, std::optional<std::string>>& replaced)
      : f_(f), replaced_(replaced) {}

  bool touched(const Element& e) const {
    auto it = replaced_.lower_bound(e.start);
    return it != replaced_.end() && it->first < e.end;
  }

  /// The element's new bytes (none: gone); fails on a broken element.
  std::optional<std::optional<std::string>> element_of(const Element& e) {
    if (auto it = replaced_.find(e.start); it != replaced_.end()) return it->second;
    if (!touched(e)) return std::optional<std::string>(std::string(bytes_of(f_, e)));
    bool emptied = false;
    auto body = body_of(e, emptied);
    if (!body) return std::nullopt;
    if (emptied) return std::optional<std::string>();
    return std::optional<std::string>(element(e.id, *body));
  }

  /// A master's new body; `emptied` when it is a Tag or Tags with nothing left to hold.
  std::optional<std::string> body_of(const Element& e, bool& emptied) {
    auto kids = children(f_, e);
    if (!kids) return std::nullopt;
    std::map<std::size_t, std::optional<std::string>> replaced;
    std::size_t held = 0;
    const std::uint32_t holds = e.id == kTag ? kSimpleTag : e.id == kTags ? kTag : 0;
    for (std::size_t i = 0; i < kids->size(); ++i) {
      const bool counts = (*kids)[i].id == holds;
      if (!touched((*kids)[i]) && !replaced_.contains((*kids)[i].start)) {
        held += counts ? 1 : 0;
        continue;
      }
      auto now = element_of((*kids)[i]);
      if (!now) return std::nullopt;
      held += counts && *now ? 1 : 0;
      replaced[i] = std::move(*now);
    }
    emptied = holds != 0 && held == 0;
    return rebuilt_body(f_, *kids, replaced);
  }

 private:
  std::string_view f_;
  const std::map<std::uint64_t, std::optional<std::string>>& replaced_;
};

}  // namespace

std::optional<std::vector<Splice>> matroska_splices(std::string_view f, std::uint64_t streams,
                                                    const std::vector<TagChange>& changes) {
  auto seg = read_segment(f);
  if (!seg) return std::nullopt;
  auto found_tags = simple_tags(f, *seg);
  if (!found_tags) return std::nullopt;
  const std::vector<SimpleTag>& simple = *found_tags;
  std::vector<Element> info_kids;
  std::optional<Element> title, date;
  if (seg->info) {
    auto kids = children(f, seg->level1[*seg->info]);
    if (!kids) return std::nullopt;
    info_kids = std::move(*kids);
    for (const auto& k : info_kids) {
      if (k.id != kTitle && k.id != kDateUtc) continue;
      auto& slot = k.id == kTitle ? title : date;
      if (slot) return std::nullopt;
      slot = k;
    }
  }
  std::vector<std::uint64_t> track_uids;
  if (seg->tracks) {
    auto entries = children(f, seg->level1[*seg->tracks]);
    if (!entries) return std::nullopt;
    for (const auto& e : *entries) {
      if (e.id != kTrackEntry) continue;
      auto fields = children(f, e);
      if (!fields) return std::nullopt;
      std::uint64_t uid = 0;
      for (const auto& x : *fields)
        if (x.id == kTrackUid) uid = uint_of(f, x).value_or(0);
      track_uids.push_back(uid);
    }
  }
  // Each listed name to the tags that give it: a file's under "\n" and the
  // name, a track's under its UID.
  auto key_of = [](bool global, std::uint64_t uid, std::string_view name) {
    return (global ? std::string() : std::to_string(uid)) + "\n" + lowered(name);
  };
  std::unordered_map<std::string, std::vector<std::size_t>> by_name;
  for (std::size_t i = 0; i < simple.size(); ++i)
    for (const auto& n : simple[i].names) by_name[key_of(simple[i].global, simple[i].track_uid, n)].push_back(i);

  // What each change asks of the listed names, to check that a tag listed
  // under several names is changed under all of them alike.
  std::unordered_map<std::string, std::optional<std::string>> asked;
  std::map<std::uint64_t, std::optional<std::string>> replaced;  // by an element's start
  std::map<std::size_t, std::optional<std::string>> tag_values;  // SimpleTag → new text (none: removed)
  for (const auto& change : changes) {
    if (change.value && change.value->find('\0') != std::string::npos) return std::nullopt;
    bool global = true;
    std::uint64_t uid = 0;
    bool in_info = false;
    if (change.group.kind == MetadataGroup::Kind::File) {
      // The segment's title, and its date FFmpeg lists as the creation
      // time (which goes, but is set by no one here).
      if (same_letters(change.name, "title") && title) {
        replaced[title->start] =
            change.value ? std::optional<std::string>(element(kTitle, *change.value)) : std::nullopt;
        in_info = true;
      }
      if (same_letters(change.name, "creation_time")) {
        if (change.value || !date) return std::nullopt;
        replaced[date->start] = std::nullopt;
        in_info = true;
      }
    } else {
      // A stream is its track in the Tracks' order, the attachments after them.
      const std::uint64_t n = change.group.number;
      if (n < 1 || n > track_uids.size() || track_uids.size() + seg->attached_files != streams) return std::nullopt;
      uid = track_uids[n - 1];
      if (uid == 0 || std::count(track_uids.begin(), track_uids.end(), uid) != 1) return std::nullopt;
      // The track's name and language are its own fields, not tags.
      if (same_letters(change.name, "title") || same_letters(change.name, "language")) return std::nullopt;
      global = false;
    }
    const std::string key = key_of(global, uid, change.name);
    if (!asked.emplace(key, change.value).second) return std::nullopt;
    const auto hit = by_name.find(key);
    if (hit == by_name.end()) {
      if (!in_info) return std::nullopt;
      continue;
    }
    // Every tag FFmpeg would list under the name: were one left, its value would show.
    for (std::size_t i : hit->second) {
      const SimpleTag& t = simple[i];
      if (change.value && !t.string) return std::nullopt;
      auto [slot, added] = tag_values.emplace(i, change.value);
      if (!added && slot->second != change.value) return std::nullopt;
    }
  }
  for (const auto& [i, value] : tag_values) {
    const SimpleTag& t = simple[i];
    // A tag listed under several names changes under all of them; one
    // removed takes the tags inside it along, which must be removed too.
    auto alike = [&](const SimpleTag& x) {
      if (x.names.empty()) return false;
      for (const auto& n : x.names) {
        auto a = asked.find(key_of(x.global, x.track_uid, n));
        if (a == asked.end() || a->second != value) return false;
      }
      return true;
    };
    if (!alike(t)) return std::nullopt;
    if (value) {
      replaced[t.string->start] = element(kTagString, *value);
      continue;
    }
    for (std::size_t d = i; d <= t.last; ++d)
      if (simple[d].deeper || !alike(simple[d])) return std::nullopt;
    replaced[t.element.start] = std::nullopt;
  }

  std::vector<Splice> out;
  // The new place of each element that moved (none: gone), by its id and
  // its old place from the segment's start.
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::optional<std::uint64_t>> moved_to;
  const Element& s = seg->segment;
  auto place = [&](std::size_t i, std::string_view body) -> bool {
    auto placed = in_place(seg->level1[i], i > 0 ? &seg->level1[i - 1] : nullptr, after(*seg, i), body);
    if (!placed) return false;
    if (placed->start != seg->level1[i].start)
      moved_to[{seg->level1[i].id, seg->level1[i].start - s.data}] = placed->start - s.data;
    out.push_back(std::move(placed->splice));
    return true;
  };
  Rebuilt rebuilt(f, replaced);
  if (seg->info && rebuilt.touched(seg->level1[*seg->info])) {
    bool emptied = false;
    auto body = rebuilt.body_of(seg->level1[*seg->info], emptied);
    if (!body || !place(*seg->info, *body)) return std::nullopt;
  }
  // Tags too long for their place go to the segment's end, which must be the
  // file's and whose size must fit in its size field as it is.
  std::uint64_t growth = 0;  // of the last element, grown where it is
  std::vector<std::pair<std::uint64_t, std::string>> to_end;
  for (std::size_t at : seg->tags) {
    const Element& old = seg->level1[at];
    if (!rebuilt.touched(old)) continue;
    bool emptied = false;
    auto body = rebuilt.body_of(old, emptied);
    if (!body) return std::nullopt;
    if (emptied) {
      // No tag left: the Tags become a Void, and so does every entry seeking them.
      out.push_back(Splice{old.start, old.end - old.start, void_of(old.end - old.start)});
      moved_to[{kTags, old.start - s.data}] = std::nullopt;
      continue;
    }
    if (place(at, *body)) continue;
    if (s.end != f.size()) return std::nullopt;
    std::string moved = element(kTags, *body);
    if (at + 1 == seg->level1.size()) {
      // Already the segment's last element: it grows where it is.
      growth = moved.size() - std::min<std::uint64_t>(moved.size(), old.end - old.start);
      if (moved.size() < old.end - old.start) return std::nullopt;
      out.push_back(Splice{old.start, old.end - old.start, std::move(moved)});
      continue;
    }
    out.push_back(Splice{old.start, old.end - old.start, void_of(old.end - old.start)});
    to_end.emplace_back(old.start - s.data, std::move(moved));
  }
  if (growth != 0 || !to_end.empty()) {
    std::uint64_t end_at = f.size() + growth, added = growth;
    std::string tail;
    for (auto& [was, bytes] : to_end) {
      moved_to[{kTags, was}] = end_at - s.data;
      end_at += bytes.size();
      added += bytes.size();
      tail += bytes;
    }
    const int size_len = static_cast<int>(s.data - s.start - id_bytes(kSegment).size());
    auto size = size_bytes(s.end - s.data + added, size_len);
    if (!size) return std::nullopt;
    out.push_back(Splice{s.start + id_bytes(kSegment).size(), static_cast<std::uint64_t>(size_len), *size});
    if (!tail.empty()) out.push_back(Splice{f.size(), 0, std::move(tail)});
  }
  // The seek entries of what moved point at its new place; a seek head keeps
  // its length when it can, so as not to take the room of a Void an element
  // before it grew into.
  if (!moved_to.empty()) {
    std::set<std::uint64_t> sought;  // the old places of moved Tags an entry points at
    std::vector<std::pair<std::size_t, std::map<std::size_t, std::optional<std::string>>>> heads;
    std::vector<std::vector<Element>> head_kids;
    for (std::size_t h : seg->seek_heads) {
      auto kids = children(f, seg->level1[h]);
      if (!kids) return std::nullopt;
      std::map<std::size_t, std::optional<std::string>> replaced_seeks;
      for (std::size_t k = 0; k < kids->size(); ++k) {
        const Element& seek = (*kids)[k];
        if (seek.id != kSeek) continue;
        auto fields = children(f, seek);
        if (!fields) return std::nullopt;
        const auto id = std::find_if(fields->begin(), fields->end(), [](const Element& x) { return x.id == kSeekId; });
        const auto pos =
            std::find_if(fields->begin(), fields->end(), [](const Element& x) { return x.id == kSeekPosition; });
        if (id == fields->end() || pos == fields->end()) continue;
        const std::string_view target = body_of(f, *id);
        const auto was = uint_of(f, *pos);
        for (const auto& [moved, where] : moved_to) {
          if (target != id_bytes(moved.first) || was != moved.second) continue;
          if (moved.first == kTags) sought.insert(moved.second);
          if (!where) {
            replaced_seeks[k] = void_of(seek.end - seek.start);
            continue;
          }
          std::string position = uint_element(kSeekPosition, *where);
          const std::uint64_t old_len = pos->end - pos->data;
          if (position.size() - 3 < old_len) {
            std::string value(old_len, '\0');
            for (std::uint64_t v = *where, b = old_len; b-- > 0; v >>= 8) value[b] = static_cast<char>(v & 0xff);
            position = element(kSeekPosition, value);
          }
          const auto p = static_cast<std::size_t>(pos - fields->begin());
          replaced_seeks[k] = element(kSeek, rebuilt_body(f, *fields, {{p, position}}));
        }
      }
      heads.emplace_back(h, std::move(replaced_seeks));
      head_kids.push_back(std::move(*kids));
    }
    // Tags that moved to the end with no entry to find them by get one.
    std::string added;
    for (const auto& [was, bytes] : to_end)
      if (!sought.contains(was))
        added +=
            element(kSeek, element(kSeekId, id_bytes(kTags)) + uint_element(kSeekPosition, *moved_to[{kTags, was}]));
    if (heads.empty() && !added.empty()) return std::nullopt;
    for (std::size_t n = 0; n < heads.size(); ++n) {
      const std::string_view more = n == 0 ? std::string_view(added) : std::string_view();
      if (heads[n].second.empty() && more.empty()) continue;
      const std::size_t h = heads[n].first;
      auto placed =
          in_place(seg->level1[h], nullptr, after(*seg, h), rebuilt_body(f, head_kids[n], heads[n].second, more));
      if (!placed) return std::nullopt;
      out.push_back(std::move(placed->splice));
    }
  }
  std::sort(out.begin(), out.end(), [](const Splice& a, const Splice& b) { return a.at < b.at; });
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i - 1].at + out[i - 1].length > out[i].at) return std::nullopt;
  return out;
}

}  // namespace pellucora_metadata::inplace
