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

#include "ebml.hpp"
#include "media_write.hpp"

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

// FFmpeg lists two tag names under its own.
std::string ffmpeg_name(std::string_view name) {
  if (same_letters(name, "LEAD_PERFORMER")) return "performer";
  if (same_letters(name, "PART_NUMBER")) return "track";
  return std::string(name);
}

struct SimpleTag {
  std::size_t tag = 0;    ///< the Tag among the Tags' children
  std::size_t child = 0;  ///< the SimpleTag among the Tag's children
  bool global = false;
  std::uint64_t track_uid = 0;
  std::string name;  ///< as FFmpeg lists it
  bool editable = false;
  bool removable = false;
};

struct Segment {
  Element segment;
  std::vector<Element> level1;
  std::optional<std::size_t> info, tracks, tags;
  std::vector<std::size_t> seek_heads;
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
    if (e.id == kTags && !once(s.tags)) return std::nullopt;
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

// The SimpleTags at the top of every Tag, named as FFmpeg names them; those
// whose name FFmpeg makes of more than the TagName, or which carry more than a
// text, are kept but not taken for an edit.
std::optional<std::vector<SimpleTag>> simple_tags(std::string_view f, const std::vector<Element>& tags,
                                                  std::vector<std::vector<Element>>& tag_kids) {
  std::vector<SimpleTag> out;
  tag_kids.assign(tags.size(), {});
  for (std::size_t t = 0; t < tags.size(); ++t) {
    if (tags[t].id != kTag) continue;
    auto kids = children(f, tags[t]);
    if (!kids) return std::nullopt;
    tag_kids[t] = *kids;
    bool plain_target = true, global = true;
    std::uint64_t track_uid = 0;
    std::string prefix;
    for (const auto& k : *kids) {
      if (k.id != kTargets) continue;
      auto targets = children(f, k);
      if (!targets) return std::nullopt;
      int track_uids = 0;
      for (const auto& x : *targets) {
        if (x.id == kTargetTypeValue && uint_of(f, x) != 50u) plain_target = false;
        if (x.id == kTargetType) prefix = std::string(text_of(f, x)) + "/";
        if ((x.id == kTagEditionUid || x.id == kTagChapterUid || x.id == kTagAttachmentUid) && uint_of(f, x) != 0u)
          global = false, plain_target = false;
        if (x.id == kTagTrackUid) {
          auto uid = uint_of(f, x);
          if (!uid) return std::nullopt;
          if (*uid != 0) ++track_uids, track_uid = *uid, global = false;
        }
      }
      if (track_uids > 1) plain_target = false;
    }
    if (!global) prefix.clear();
    for (std::size_t c = 0; c < kids->size(); ++c) {
      if ((*kids)[c].id != kSimpleTag) continue;
      auto fields = children(f, (*kids)[c]);
      if (!fields) return std::nullopt;
      SimpleTag s{t, c, global, track_uid, {}, plain_target, plain_target};
      int names = 0, strings = 0;
      for (const auto& x : *fields) {
        if (x.id == kTagName) ++names, s.name = ffmpeg_name(prefix + std::string(text_of(f, x)));
        if (x.id == kTagString) ++strings;
        if (x.id == kTagLanguage && text_of(f, x) != "und") s.editable = s.removable = false;
        // Its nested tags FFmpeg lists under names of their own, which go with it.
        if (x.id == kSimpleTag) s.removable = false;
      }
      if (names != 1 || strings != 1) s.editable = s.removable = false;
      out.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<Splice>> matroska_splices(std::string_view f, std::uint64_t streams,
                                                    const std::vector<TagChange>& changes) {
  auto seg = read_segment(f);
  if (!seg) return std::nullopt;
  std::vector<Element> tag_list;
  std::vector<std::vector<Element>> tag_kids;
  std::vector<SimpleTag> simple;
  if (seg->tags) {
    auto kids = children(f, seg->level1[*seg->tags]);
    if (!kids) return std::nullopt;
    tag_list = std::move(*kids);
    auto found = simple_tags(f, tag_list, tag_kids);
    if (!found) return std::nullopt;
    simple = std::move(*found);
  }
  std::vector<Element> info_kids;
  std::optional<std::size_t> title;
  if (seg->info) {
    auto kids = children(f, seg->level1[*seg->info]);
    if (!kids) return std::nullopt;
    info_kids = std::move(*kids);
    for (std::size_t i = 0; i < info_kids.size(); ++i) {
      if (info_kids[i].id != kTitle) continue;
      if (title) return std::nullopt;
      title = i;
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

  std::optional<std::optional<std::string>> new_title;
  std::map<std::size_t, std::map<std::size_t, std::optional<std::string>>> tag_edits;  // Tag → SimpleTag → bytes
  for (const auto& change : changes) {
    if (change.value && change.value->find('\0') != std::string::npos) return std::nullopt;
    std::vector<const SimpleTag*> found;
    bool title_too = false;
    if (change.group.kind == MetadataGroup::Kind::File) {
      // A date FFmpeg makes of the segment's, not a tag.
      if (same_letters(change.name, "creation_time")) return std::nullopt;
      title_too = title && same_letters(change.name, "title");
      for (const auto& s : simple)
        if (s.global && same_letters(s.name, change.name)) found.push_back(&s);
    } else {
      // A stream is its track in the Tracks' order, the attachments after them.
      const std::uint64_t n = change.group.number;
      if (n < 1 || n > track_uids.size() || track_uids.size() + seg->attached_files != streams) return std::nullopt;
      const std::uint64_t uid = track_uids[n - 1];
      if (uid == 0 || std::count(track_uids.begin(), track_uids.end(), uid) != 1) return std::nullopt;
      // The track's name and language are its own fields, not tags.
      if (same_letters(change.name, "title") || same_letters(change.name, "language")) return std::nullopt;
      for (const auto& s : simple)
        if (!s.global && s.track_uid == uid && same_letters(s.name, change.name)) found.push_back(&s);
    }
    if (found.size() + (title_too ? 1 : 0) != 1) return std::nullopt;
    if (title_too) {
      if (new_title) return std::nullopt;
      new_title = change.value ? std::optional<std::string>(element(kTitle, *change.value)) : std::nullopt;
      continue;
    }
    const SimpleTag& s = *found[0];
    if (change.value ? !s.editable : !s.removable) return std::nullopt;
    auto& slot = tag_edits[s.tag];
    if (slot.contains(s.child)) return std::nullopt;
    if (!change.value) {
      slot[s.child] = std::nullopt;
      continue;
    }
    const Element& old = tag_kids[s.tag][s.child];
    auto fields = children(f, old);
    if (!fields) return std::nullopt;
    std::map<std::size_t, std::optional<std::string>> replaced;
    for (std::size_t i = 0; i < fields->size(); ++i)
      if ((*fields)[i].id == kTagString) replaced[i] = element(kTagString, *change.value);
    slot[s.child] = element(kSimpleTag, rebuilt_body(f, *fields, replaced));
  }

  std::vector<Splice> out;
  // The new place of each element that moved, from the segment's start (none: gone).
  std::map<std::uint32_t, std::optional<std::uint64_t>> moved_to;
  const Element& s = seg->segment;
  auto place = [&](std::size_t i, std::string_view body) -> bool {
    auto placed = in_place(seg->level1[i], i > 0 ? &seg->level1[i - 1] : nullptr, after(*seg, i), body);
    if (!placed) return false;
    if (placed->start != seg->level1[i].start) moved_to[seg->level1[i].id] = placed->start - s.data;
    out.push_back(std::move(placed->splice));
    return true;
  };
  if (new_title) {
    if (!place(*seg->info, rebuilt_body(f, info_kids, {{*title, *new_title}}))) return std::nullopt;
  }
  if (!tag_edits.empty()) {
    std::map<std::size_t, std::optional<std::string>> tags_replaced;
    std::size_t tags_left = 0;
    for (std::size_t t = 0; t < tag_list.size(); ++t) {
      if (tag_list[t].id != kTag) continue;
      auto it = tag_edits.find(t);
      if (it == tag_edits.end()) {
        ++tags_left;
        continue;
      }
      std::size_t simple_left = 0;
      for (std::size_t c = 0; c < tag_kids[t].size(); ++c)
        if (tag_kids[t][c].id == kSimpleTag && !(it->second.contains(c) && !it->second.at(c))) ++simple_left;
      // A Tag holds one SimpleTag at least: the last one gone takes it along.
      if (simple_left == 0) {
        tags_replaced[t] = std::nullopt;
        continue;
      }
      ++tags_left;
      tags_replaced[t] = element(kTag, rebuilt_body(f, tag_kids[t], it->second));
    }
    const std::size_t at = *seg->tags;
    const Element& old = seg->level1[at];
    const std::string body = rebuilt_body(f, tag_list, tags_replaced);
    if (tags_left == 0) {
      // No tag left: the Tags become a Void, and so does every entry seeking them.
      out.push_back(Splice{old.start, old.end - old.start, void_of(old.end - old.start)});
      moved_to[kTags] = std::nullopt;
    } else if (!place(at, body)) {
      // Too long for its place: to the segment's end, which must be the
      // file's and whose size must fit in its size field as it is.
      if (s.end != f.size()) return std::nullopt;
      const std::string moved = element(kTags, body);
      const bool last = at + 1 == seg->level1.size();
      const int size_len = static_cast<int>(s.data - s.start - id_bytes(kSegment).size());
      auto size = size_bytes(s.end - s.data + moved.size() - (last ? old.end - old.start : 0), size_len);
      if (!size) return std::nullopt;
      out.push_back(Splice{s.start + id_bytes(kSegment).size(), static_cast<std::uint64_t>(size_len), *size});
      if (last) {
        // Already the segment's last element: it grows where it is.
        out.push_back(Splice{old.start, old.end - old.start, moved});
      } else {
        out.push_back(Splice{old.start, old.end - old.start, void_of(old.end - old.start)});
        out.push_back(Splice{f.size(), 0, moved});
        moved_to[kTags] = f.size() - s.data;
      }
    }
  }
  // The seek entries of what moved point at its new place; a seek head keeps
  // its length when it can, so as not to take the room of a Void an element
  // before it grew into.
  if (!moved_to.empty()) {
    bool tags_sought = false;
    std::vector<std::pair<std::size_t, std::map<std::size_t, std::optional<std::string>>>> heads;
    std::vector<std::vector<Element>> head_kids;
    for (std::size_t h : seg->seek_heads) {
      auto kids = children(f, seg->level1[h]);
      if (!kids) return std::nullopt;
      std::map<std::size_t, std::optional<std::string>> replaced;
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
        for (const auto& [moved_id, where] : moved_to) {
          if (target != id_bytes(moved_id)) continue;
          tags_sought = tags_sought || moved_id == kTags;
          if (!where) {
            replaced[k] = void_of(seek.end - seek.start);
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
          replaced[k] = element(kSeek, rebuilt_body(f, *fields, {{p, position}}));
        }
      }
      heads.emplace_back(h, std::move(replaced));
      head_kids.push_back(std::move(*kids));
    }
    for (std::size_t n = 0; n < heads.size(); ++n) {
      std::string added;
      // Tags that moved to the end with no entry to find them by get one.
      if (n == 0 && !tags_sought && moved_to.contains(kTags) && moved_to[kTags])
        added = element(kSeek, element(kSeekId, id_bytes(kTags)) + uint_element(kSeekPosition, *moved_to[kTags]));
      if (heads[n].second.empty() && added.empty()) continue;
      const std::size_t h = heads[n].first;
      auto placed =
          in_place(seg->level1[h], nullptr, after(*seg, h), rebuilt_body(f, head_kids[n], heads[n].second, added));
      if (!placed) return std::nullopt;
      out.push_back(std::move(placed->splice));
    }
    if (heads.empty() && moved_to.contains(kTags) && moved_to[kTags]) return std::nullopt;
  }
  std::sort(out.begin(), out.end(), [](const Splice& a, const Splice& b) { return a.at < b.at; });
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i - 1].at + out[i - 1].length > out[i].at) return std::nullopt;
  return out;
}

}  // namespace pellucora_metadata::inplace
