// Matroska and WebM: the segment's title, muxing application and date, each
// track's language and name, and the `Tags`, listed as FFmpeg lists them
// (its tag names, its prefixes and language suffixes, its renamings, and the
// order its dictionary leaves them in). The tags are read in one pass over
// their bytes, so a file of tens of thousands of tags costs what its tags
// are long. Chapters, attachments, tags aimed at them, binary tags, tracks of
// other kinds or codecs, elements of unknown size and tags FFmpeg would not
// find before the media leave the file to FFmpeg, and so, for its length and
// size, does a picture whose size only its decoder tells.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <ctime>
#include <unordered_map>

#include "media/matroska/ebml.hpp"
#include "media/headers_internal.hpp"

namespace pellucora_metadata::headers {

namespace {

using namespace ebml;  // NOLINT: the element ids

constexpr std::uint32_t kTimestampScale = 0x2AD7B1;
constexpr std::uint32_t kDuration = 0x4489;
constexpr std::uint32_t kMuxingApp = 0x4D80;
constexpr std::uint32_t kTrackType = 0x83;
constexpr std::uint32_t kName = 0x536E;
constexpr std::uint32_t kLanguage = 0x22B59C;
constexpr std::uint32_t kCodecId = 0x86;
constexpr std::uint32_t kCodecPrivate = 0x63A2;
constexpr std::uint32_t kVideo = 0xE0;
constexpr std::uint32_t kPixelWidth = 0xB0;
constexpr std::uint32_t kPixelHeight = 0xBA;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kCues = 0x1C53BB6B;

using ebml::element_at;
using Head = ebml::Element;

// An element's head alone: its id, the head's length and its size (none
// when unknown); none when malformed or cut short.
struct RawHead {
  std::uint32_t id = 0;
  std::uint64_t length = 0;
  std::optional<std::uint64_t> size;
};
std::optional<RawHead> raw_head(std::string_view h) {
  if (h.empty()) return std::nullopt;
  const auto first = static_cast<std::uint8_t>(h[0]);
  const int id_len = std::countl_zero(first) + 1;
  if (first == 0 || id_len > 4 || h.size() < static_cast<std::size_t>(id_len) + 1) return std::nullopt;
  std::uint32_t id = 0;
  for (int k = 0; k < id_len; ++k) id = (id << 8) | static_cast<std::uint8_t>(h[k]);
  const auto lead = static_cast<std::uint8_t>(h[id_len]);
  const int size_len = std::countl_zero(lead) + 1;
  if (lead == 0 || h.size() < static_cast<std::size_t>(id_len + size_len)) return std::nullopt;
  std::uint64_t size = lead & (0xffu >> size_len);
  for (int k = 1; k < size_len; ++k) size = (size << 8) | static_cast<std::uint8_t>(h[id_len + k]);
  RawHead out{id, static_cast<std::uint64_t>(id_len + size_len), size};
  if (size == (std::uint64_t{1} << (7 * size_len)) - 1) out.size.reset();
  return out;
}

// Each child of the body `bytes` in turn; false when one does not fit or `each` refuses it.
template <typename Each>
bool each_child(std::string_view bytes, Each&& each) {
  for (std::uint64_t at = 0; at < bytes.size();) {
    auto h = element_at(bytes, at, bytes.size());
    if (!h || !each(h->id, bytes.substr(h->data, h->end - h->data))) return false;
    at = h->end;
  }
  return true;
}

std::optional<std::uint64_t> uint_of(std::string_view body) {
  if (body.size() > 8) return std::nullopt;
  std::uint64_t v = 0;
  for (unsigned char c : body) v = (v << 8) | c;
  return v;
}

// FFmpeg's renamings of Matroska tag names, applied to the whole dictionary
// after each list of tags, which then keeps its order but for names that meet.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kRenamed = {
    {{"LEAD_PERFORMER", "performer"}, {"PART_NUMBER", "track"}}};

// FFmpeg's dictionary as its Matroska reader fills it: a key set again gives
// its place to the last entry and goes to the end, and after each list of
// tags every entry is set anew, in order, into an empty dictionary under its
// renamed name. Held as a list whose every place carries a number rising
// along it, so that each of these steps costs a few links, whatever the
// dictionary holds: where a renamed entry meets one of the new name, the
// later of the two is set again and the entry before it takes the earlier
// one's place, as that pass leaves them.
class OrderedDict {
 public:
  std::size_t size() const { return live_; }
  void add_left_out(std::uint64_t n) { left_out_ += n; }

  void set(std::string key, std::string value) {
    std::string folded = folded_key(key);
    if (auto found = index_.find(folded); found != index_.end()) {
      const std::size_t p = found->second;
      if (p != tail_) {
        const std::size_t last = tail_;
        unlink(last);
        take_place(last, p);
        append(p);
      }
      nodes_[p].key = std::move(key);
      nodes_[p].value = std::move(value);
      return;
    }
    if (live_ >= TagDict::kListed) {
      ++left_out_;
      return;
    }
    nodes_.push_back(Node{std::move(key), std::move(value)});
    index_.emplace(std::move(folded), nodes_.size() - 1);
    append(nodes_.size() - 1);
    ++live_;
  }

  void rename() {
    struct Meeting {
      std::size_t renamed, other;
    };
    std::vector<Meeting> meetings;
    for (const auto& [from, to] : kRenamed) {
      const auto r = index_.find(folded_key(from));
      if (r == index_.end()) continue;
      const auto t = index_.find(folded_key(to));
      if (t == index_.end()) {
        // Only renamed: it keeps its place.
        const std::size_t n = r->second;
        index_.erase(r);
        nodes_[n].key = std::string(to);
        index_.emplace(folded_key(to), n);
        continue;
      }
      meetings.push_back({r->second, t->second});
    }
    auto later = [&](const Meeting& m) { return std::max(nodes_[m.renamed].order, nodes_[m.other].order); };
    std::sort(meetings.begin(), meetings.end(),
              [&](const Meeting& x, const Meeting& y) { return later(x) < later(y); });
    for (const auto& m : meetings) {
      const bool renamed_later = nodes_[m.renamed].order > nodes_[m.other].order;
      const std::size_t a = renamed_later ? m.other : m.renamed, b = renamed_later ? m.renamed : m.other;
      index_.erase(folded_key(nodes_[m.renamed].key));
      index_.erase(folded_key(nodes_[m.other].key));
      if (renamed_later) nodes_[b].key = std::string(renaming_of(nodes_[m.renamed].key));
      const std::size_t before = nodes_[b].prev;
      if (before == a) {
        unlink(a);
      } else if (nodes_[a].next == before) {
        const std::uint64_t order = nodes_[a].order;
        unlink(a);
        nodes_[before].order = order;
      } else {
        unlink(before);
        take_place(before, a);
      }
      index_[folded_key(nodes_[b].key)] = b;
      --live_;
    }
  }

  TagDict to_tags() const {
    TagDict out;
    for (std::size_t n = head_; n != kNone; n = nodes_[n].next) out.set(nodes_[n].key, nodes_[n].value);
    out.add_left_out(left_out_);
    return out;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Node {
    std::string key, value;
    std::size_t prev = kNone, next = kNone;
    std::uint64_t order = 0;
  };
  std::vector<Node> nodes_;
  std::unordered_map<std::string, std::size_t> index_;  ///< lower-cased key to its node
  std::size_t head_ = kNone, tail_ = kNone, live_ = 0;
  std::uint64_t next_order_ = 0, left_out_ = 0;

  static std::string folded_key(std::string_view key) {
    std::string out(key);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  static std::string_view renaming_of(std::string_view key) {
    for (const auto& [native, generic] : kRenamed)
      if (folded_key(native) == folded_key(key)) return generic;
    return key;
  }
  void unlink(std::size_t n) {
    Node& x = nodes_[n];
    (x.prev == kNone ? head_ : nodes_[x.prev].next) = x.next;
    (x.next == kNone ? tail_ : nodes_[x.next].prev) = x.prev;
    x.prev = x.next = kNone;
  }
  void put_between(std::size_t n, std::size_t prev, std::size_t next) {
    nodes_[n].prev = prev;
    nodes_[n].next = next;
    (prev == kNone ? head_ : nodes_[prev].next) = n;
    (next == kNone ? tail_ : nodes_[next].prev) = n;
  }
  // `n` (unlinked) into the place of `p`, which leaves the list.
  void take_place(std::size_t n, std::size_t p) {
    const std::size_t prev = nodes_[p].prev, next = nodes_[p].next;
    unlink(p);
    nodes_[n].order = nodes_[p].order;
    put_between(n, prev, next);
  }
  void append(std::size_t n) {
    nodes_[n].order = ++next_order_;
    put_between(n, tail_, kNone);
  }
};

struct Track {
  std::uint64_t uid = 0;
  StreamTags stream;
  OrderedDict tags;                                             ///< the stream's, until the report is made
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  ///< the decoder's, where it can be told
};

class MkvReader {
 public:
  explicit MkvReader(const Source& src) : src_(src) {}

  std::optional<MediaHeaders> read(bool tags_only) {
    std::string d;
    if (!src_.read(0, std::min<std::uint64_t>(src_.size(), 64), d)) return std::nullopt;
    auto ebml = element_at(d, 0, d.size());
    if (!ebml || ebml->id != kEbml) return std::nullopt;
    std::string doctype;
    if (!each_child(std::string_view(d).substr(ebml->data, ebml->end - ebml->data),
                    [&](std::uint32_t id, std::string_view body) {
                      if (id == kDocType) doctype = std::string(c_string(body));
                      return true;
                    }) ||
        (doctype != "matroska" && doctype != "webm"))
      return std::nullopt;
    // The segment: of known size, or running to the end of the file.
    std::string h;
    if (!src_.read(ebml->end, std::min<std::uint64_t>(12, src_.size() - ebml->end), h) || h.size() < 5)
      return std::nullopt;
    auto seg = raw_head(h);
    if (!seg || seg->id != kSegment) return std::nullopt;
    const std::uint64_t segment_data = ebml->end + seg->length;
    // A segment of unknown size (a live recording's) runs to the end of the file.
    const std::uint64_t segment_end =
        seg->size ? std::min(src_.size(), segment_data + std::min(*seg->size, src_.size())) : src_.size();
    if (!walk(segment_data, segment_end)) return std::nullopt;
    // The tags FFmpeg reads: those before the first cluster, and those after
    // it that a seek entry points at.
    if (!info_ || !tracks_) return std::nullopt;
    // Several Tags are read in that order: those before the first cluster as
    // they come, then the others in the order of the entries seeking them.
    std::vector<TagsAt> ordered;
    for (const auto& t : tags_)
      if (!t.after_cluster) ordered.push_back(t);
    for (std::uint64_t sought : seek_tags_)
      for (const auto& t : tags_)
        if (t.after_cluster && t.start - segment_data == sought &&
            std::none_of(ordered.begin(), ordered.end(), [&](const TagsAt& o) { return o.start == t.start; }))
          ordered.push_back(t);
    if (ordered.size() != tags_.size()) return std::nullopt;
    if (!read_info() || !read_tracks()) return std::nullopt;
    for (const auto& t : ordered)
      if (!read_tags(t)) return std::nullopt;
    MediaHeaders out;
    std::vector<StreamTags> streams;
    for (auto& t : tracks_list_) {
      // The size shown is the first picture's, as its decoder gives it: a
      // codec whose size is not told here leaves the file to FFmpeg.
      if (t.stream.kind == "Video" && !out.size) {
        if (!t.size && !tags_only) return std::nullopt;
        out.size = t.size;
      }
      out.has_audio = out.has_audio || t.stream.kind == "Audio";
      t.stream.tags = t.tags.to_tags();
      streams.push_back(std::move(t.stream));
    }
    if (duration_ > 0) {
      const double us = duration_ * static_cast<double>(scale_) * 1000 / 1000000;
      if (!(us < 9.2e18)) return std::nullopt;
      out.duration = report_duration(static_cast<std::int64_t>(us));
    }
    out.report = media_report(global_.to_tags(), streams);
    return out;
  }

 private:
  const Source& src_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> info_, tracks_;  // body and end
  struct TagsAt {
    std::uint64_t start = 0, data = 0, end = 0;
    bool after_cluster = false;
  };
  std::vector<TagsAt> tags_;
  bool seen_cluster_ = false;
  std::vector<std::uint64_t> seek_tags_;  ///< where the seek entries put a `Tags`, from the segment's data
  OrderedDict global_;
  std::vector<Track> tracks_list_;
  double duration_ = 0;
  std::uint64_t scale_ = 1000000;
  std::uint64_t parsed_ = 0, produced_ = 0;  ///< SimpleTags read, names given
  /// Names past one per SimpleTag that doubled tags may give before the rest is counted.
  static constexpr std::uint64_t kDoublingBudget = 100000;

  // The segment's top-level elements, each passed over by its size.
  bool walk(std::uint64_t from, std::uint64_t end) {
    std::string h;
    std::size_t count = 0;
    for (std::uint64_t at = from; at < end;) {
      if (++count > (std::size_t{1} << 22)) return false;
      const std::uint64_t n = std::min<std::uint64_t>(12, end - at);
      if (!src_.read(at, n, h)) return false;
      auto raw = raw_head(h);
      if (!raw || !raw->size) return false;  // an unknown size: nothing tells where it ends
      const std::uint64_t data = at + raw->length;
      if (data > end || *raw->size > end - data) return false;
      const std::optional<Head> el = Head{raw->id, at, data, data + *raw->size};
      switch (el->id) {
        case kSeekHead:
          if (seen_cluster_ || !seek_head(el->data, el->end)) return false;
          break;
        case kInfo:
          if (info_) return false;
          info_ = std::pair{el->data, el->end};
          break;
        case kTracks:
          if (tracks_) return false;
          tracks_ = std::pair{el->data, el->end};
          break;
        case kTags:
          if (tags_.size() >= 1024) return false;
          tags_.push_back(TagsAt{at, el->data, el->end, seen_cluster_});
          break;
        case kCluster: seen_cluster_ = true; break;
        case kCues:
        case kVoid:
        case kCrc32: break;
        default: return false;  // chapters, attachments and what FFmpeg reads otherwise
      }
      at = el->end;
    }
    return true;
  }

  bool body(std::uint64_t from, std::uint64_t end, std::string& out) {
    return src_.read(from, end - from, out, src_.size());
  }

  bool seek_head(std::uint64_t from, std::uint64_t end) {
    std::string d;
    if (!body(from, end, d)) return false;
    return each_child(d, [&](std::uint32_t id, std::string_view seek) {
      if (id != kSeek) return true;
      std::optional<std::uint64_t> target, position;
      if (!each_child(seek, [&](std::uint32_t cid, std::string_view v) {
            if (cid == kSeekId) target = uint_of(v);
            if (cid == kSeekPosition) position = uint_of(v);
            return true;
          }))
        return false;
      if (target && position && *target == kTags) seek_tags_.push_back(*position);
      return true;
    });
  }

  bool read_info() {
    std::string d;
    if (!body(info_->first, info_->second, d)) return false;
    std::optional<std::string> title, muxer;
    std::optional<std::int64_t> date;
    const bool ok = each_child(d, [&](std::uint32_t id, std::string_view v) {
      switch (id) {
        case kTitle: title = std::string(c_string(v)); break;
        case kMuxingApp: muxer = std::string(c_string(v)); break;
        case kTimestampScale: {
          auto s = uint_of(v);
          if (!s || *s == 0) return false;
          scale_ = *s;
          break;
        }
        case kDuration:
          if (v.size() == 4) {
            duration_ = std::bit_cast<float>(be32(v.data()));
          } else if (v.size() == 8) {
            duration_ = std::bit_cast<double>(be64(v.data()));
          } else {
            return false;
          }
          if (!(duration_ >= 0)) return false;
          break;
        case kDateUtc:
          if (v.size() != 8) return false;
          date = static_cast<std::int64_t>(be64(v.data()));
          break;
        default: break;
      }
      return true;
    });
    if (!ok) return false;
    if (title) global_.set("title", *title);
    if (muxer) global_.set("encoder", *muxer);
    if (date) {
      // Nanoseconds since 2001 as microseconds since 1970.
      const std::int64_t us = *date / 1000 + 978307200000000LL;
      if (us < 0) return false;
      const std::time_t secs = static_cast<std::time_t>(us / 1000000);
      std::tm tm{};
      if (!::gmtime_r(&secs, &tm) || tm.tm_year + 1900 > 9999) return false;
      global_.set("creation_time",
                  fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us % 1000000));
    }
    return true;
  }

  bool read_tracks() {
    std::string d;
    if (!body(tracks_->first, tracks_->second, d)) return false;
    return each_child(d, [&](std::uint32_t id, std::string_view entry) {
      if (id != kTrackEntry) return id == kVoid || id == kCrc32;
      std::optional<std::uint64_t> uid, type, width, height;
      std::string name, language = "eng", codec;
      std::string_view config;
      bool has_name = false;
      if (!each_child(entry, [&](std::uint32_t cid, std::string_view v) {
            switch (cid) {
              case kTrackUid: uid = uint_of(v); break;
              case kTrackType: type = uint_of(v); break;
              case kName:
                name = std::string(c_string(v));
                has_name = true;
                break;
              case kLanguage: language = std::string(c_string(v)); break;
              // (FFmpeg 5 names a track's language by its `Language`, whatever a BCP 47 one says.)
              case kCodecId: codec = std::string(c_string(v)); break;
              case kCodecPrivate: config = v; break;
              case kVideo:
                return each_child(v, [&](std::uint32_t vid, std::string_view x) {
                  if (vid == kPixelWidth) width = uint_of(x);
                  if (vid == kPixelHeight) height = uint_of(x);
                  return true;
                });
              default: break;
            }
            return true;
          }))
        return false;
      static constexpr std::string_view kCodecs[] = {
          "V_MPEG4/ISO/AVC", "V_MPEGH/ISO/HEVC", "V_VP8",      "V_VP9",        "V_AV1",
          "V_MPEG4/ISO/ASP", "V_MPEG4/ISO/SP",   "A_VORBIS",   "A_OPUS",       "A_AAC",
          "A_AC3",           "A_EAC3",           "A_FLAC",     "A_MPEG/L3",    "A_PCM/INT/LIT",
          "S_TEXT/UTF8",     "S_TEXT/ASS",       "S_TEXT/SSA", "S_TEXT/WEBVTT"};
      if (!type || std::find(std::begin(kCodecs), std::end(kCodecs), codec) == std::end(kCodecs)) return false;
      Track t;
      t.uid = uid.value_or(0);
      t.stream.kind = *type == 1 ? "Video" : *type == 2 ? "Audio" : *type == 17 ? "Subtitle" : "";
      if (t.stream.kind.empty()) return false;
      if (t.stream.kind == "Video") {
        // H.264 and H.265 pictures are sized by their parameter sets; VP8,
        // VP9 and AV1 ones by the track, which their decoders agree with.
        if (codec == "V_MPEG4/ISO/AVC") t.size = avc_config_size(config);
        else if (codec == "V_MPEGH/ISO/HEVC") t.size = hevc_config_size(config);
        else if ((codec == "V_VP8" || codec == "V_VP9" || codec == "V_AV1") && width && height && *width > 0 &&
                 *height > 0 && *width <= 65535 && *height <= 65535)
          t.size = std::pair{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
      }
      if (language != "und") t.tags.set("language", language);
      if (has_name) t.tags.set("title", name);
      tracks_list_.push_back(std::move(t));
      return true;
    });
  }

  // One SimpleTag as read, with the ones nested in it.
  struct Simple {
    std::string name, value, language;
    bool is_default = false;
    std::vector<Simple> inner;
    std::uint64_t sets = 0;  ///< how many names FFmpeg gives it and all it holds (saturated)
  };

  static std::uint64_t saturated(std::uint64_t a, std::uint64_t b) {
    return a > kMany - std::min(b, kMany) ? kMany : a + b;
  }
  static constexpr std::uint64_t kMany = std::uint64_t{1} << 62;

  // The SimpleTags of `list`, each read once (FFmpeg allows 64 levels). False
  // for a binary tag, a value-less tag with a name, or a broken element.
  bool parse(std::string_view list, std::vector<Simple>& out, int depth) {
    if (depth > 64) return false;
    return each_child(list, [&](std::uint32_t id, std::string_view simple) {
      if (id != kSimpleTag) return true;
      Simple s;
      std::optional<std::string> name, value;
      s.language = "und";
      // FFmpeg takes a tag without the flag as not the default one.
      bool inner = false;
      if (!each_child(simple, [&](std::uint32_t cid, std::string_view v) {
            switch (cid) {
              case kTagName: name = std::string(c_string(v)); break;
              case kTagString: value = std::string(c_string(v)); break;
              case kTagLanguage: s.language = std::string(c_string(v)); break;
              case kTagDefault:
              case kTagDefaultBug: {
                auto d = uint_of(v);
                if (!d) return false;
                s.is_default = *d != 0;
                break;
              }
              case kTagBinary: return false;
              case kSimpleTag: inner = true; break;
              default: break;
            }
            return true;
          }))
        return false;
      if (!name) return true;    // FFmpeg passes over a tag without a name
      if (!value) return false;  // it would remove the name's earlier value
      if (inner && !parse(simple, s.inner, depth + 1)) return false;
      s.name = std::move(*name);
      s.value = std::move(*value);
      std::uint64_t below = 1;
      for (const auto& i : s.inner) below = saturated(below, i.sets);
      const bool has_language = s.language != "und";
      const int names = (s.is_default || !has_language ? 1 : 0) + (has_language ? 1 : 0);
      s.sets = names == 2 ? saturated(below, below) : below;
      ++parsed_;
      out.push_back(std::move(s));
      return true;
    });
  }

  // FFmpeg's `matroska_convert_tag`: each simple tag under its name (after
  // `prefix` and "/"), and under its name, "-" and its language when it has
  // one; the tags inside it under each of those names as their prefix. A tag
  // with a language and the default flag gives all it holds twice, so past the
  // listing's bound (or past a budget of names that such doubling alone would
  // use up) what is left is counted from the tree, not produced: each element
  // is then visited once.
  bool convert(const std::vector<Simple>& list, OrderedDict& into, const std::optional<std::string>& prefix) {
    for (const auto& s : list) {
      std::string key = prefix ? *prefix + "/" + s.name : s.name;
      if (key.size() >= 1023) return false;
      const bool has_language = s.language != "und";
      auto one = [&](const std::string& at) {
        into.set(at, s.value);
        ++produced_;
        if (s.inner.empty()) return true;
        if (into.size() >= TagDict::kListed || produced_ > parsed_ + kDoublingBudget) {
          std::uint64_t rest = 0;
          for (const auto& i : s.inner) rest = saturated(rest, i.sets);
          into.add_left_out(rest);
          return true;
        }
        return convert(s.inner, into, at);
      };
      if ((s.is_default || !has_language) && !one(key)) return false;
      if (has_language) {
        key += "-" + s.language;
        if (key.size() >= 1023 || !one(key)) return false;
      }
    }
    into.rename();
    return true;
  }

  bool read_tags(const TagsAt& tags) {
    std::string d;
    if (!body(tags.data, tags.end, d)) return false;
    return each_child(d, [&](std::uint32_t id, std::string_view tag) {
      if (id != kTag) return id == kVoid || id == kCrc32;
      std::optional<std::uint64_t> track;
      std::optional<std::string> type;
      int uids = 0;
      bool ok = each_child(tag, [&](std::uint32_t cid, std::string_view v) {
        if (cid != kTargets) return true;
        return each_child(v, [&](std::uint32_t tid, std::string_view t) {
          switch (tid) {
            case kTargetType: type = std::string(c_string(t)); break;
            case kTagTrackUid:
              track = uint_of(t);
              ++uids;
              break;
            case kTagChapterUid:
            case kTagAttachmentUid: {
              auto u = uint_of(t);
              if (!u || *u != 0) return false;  // chapters and attachments are FFmpeg's to read
              break;
            }
            default: break;
          }
          return true;
        });
      });
      if (!ok || uids > 1) return false;
      std::vector<Simple> list;
      if (!parse(tag, list, 0)) return false;
      if (track && *track != 0) {
        // Tags of a track that is not there are passed over, as FFmpeg passes them.
        for (auto& t : tracks_list_)
          if (t.uid == *track && !convert(list, t.tags, std::nullopt)) return false;
        return true;
      }
      return convert(list, global_, type);
    });
  }
};

// The names FFmpeg gives the SimpleTags of the list from `at` to `end` and
// all they hold, read by their heads through one window: each element is
// visited once, however its tags double under a language. None when the
// list is broken or nests past FFmpeg's 64 levels.
std::optional<std::uint64_t> names_in(Window& w, std::uint64_t at, std::uint64_t end, int depth) {
  constexpr std::uint64_t kMany = std::uint64_t{1} << 62;
  auto add = [&](std::uint64_t a, std::uint64_t b) { return a > kMany - std::min(b, kMany) ? kMany : a + b; };
  if (depth > 64) return std::nullopt;
  auto head = [&](std::uint64_t from) -> std::optional<Head> {
    const std::uint64_t n = std::min<std::uint64_t>(12, end - from);
    const char* b = w.bytes(from, n);
    if (!b) return std::nullopt;
    auto raw = raw_head(std::string_view(b, n));
    if (!raw || !raw->size || raw->length > end - from || *raw->size > end - from - raw->length) return std::nullopt;
    return Head{raw->id, from, from + raw->length, from + raw->length + *raw->size};
  };
  std::uint64_t total = 0;
  for (std::uint64_t pos = at; pos < end;) {
    auto simple = head(pos);
    if (!simple) return std::nullopt;
    pos = simple->end;
    if (simple->id != kSimpleTag) continue;
    bool named = false, is_default = false, has_language = false;
    std::uint64_t below = 1;
    for (std::uint64_t c = simple->data; c < simple->end;) {
      auto field = head(c);
      if (!field) return std::nullopt;
      c = field->end;
      const std::uint64_t n = field->end - field->data;
      if (field->id == kTagName) named = true;
      if ((field->id == kTagLanguage || field->id == kTagDefault || field->id == kTagDefaultBug) && n <= 64) {
        const char* b = w.bytes(field->data, n);
        if (!b) return std::nullopt;
        const std::string_view v(b, n);
        if (field->id == kTagLanguage) has_language = c_string(v) != "und";
        else is_default = uint_of(v).value_or(0) != 0;
      }
      if (field->id == kSimpleTag) {
        auto inner = names_in(w, field->start, field->end, depth + 1);
        if (!inner) return std::nullopt;
        below = add(below, *inner);
      }
    }
    if (!named) continue;  // passed over, with all it holds
    total = add(total, is_default || !has_language ? below : 0);
    if (has_language) total = add(total, below);
  }
  return total;
}

}  // namespace

std::optional<std::uint64_t> matroska_tag_count(const Source& src) {
  std::string d;
  if (!src.read(0, std::min<std::uint64_t>(src.size(), 64), d)) return std::nullopt;
  auto ebml = element_at(d, 0, d.size());
  if (!ebml || ebml->id != kEbml) return std::nullopt;
  std::string h;
  if (!src.read(ebml->end, std::min<std::uint64_t>(12, src.size() - ebml->end), h)) return std::nullopt;
  auto seg = raw_head(h);
  if (!seg || seg->id != kSegment) return std::nullopt;
  const std::uint64_t data = ebml->end + seg->length;
  const std::uint64_t end = seg->size ? std::min(src.size(), data + std::min(*seg->size, src.size())) : src.size();
  // Every level-1 element is passed over by its size: chapters, attachments
  // and clusters cost one read of a head each. An element of unknown size
  // ends the walk with what was counted before it.
  std::uint64_t total = 0;
  std::size_t count = 0;
  for (std::uint64_t at = data; at < end && ++count <= (std::size_t{1} << 22);) {
    const std::uint64_t n = std::min<std::uint64_t>(12, end - at);
    if (!src.read(at, n, h)) break;
    auto raw = raw_head(h);
    if (!raw || !raw->size || raw->length > end - at || *raw->size > end - at - raw->length) break;
    const std::uint64_t body = at + raw->length, next = body + *raw->size;
    if (raw->id == kTags) {
      // Each Tag: its Targets passed over, its SimpleTags counted.
      Window tags(src, next);
      for (std::uint64_t t = body; t < next;) {
        const std::uint64_t m = std::min<std::uint64_t>(12, next - t);
        const char* b = tags.bytes(t, m);
        auto tag = b ? raw_head(std::string_view(b, m)) : std::nullopt;
        if (!tag || !tag->size || tag->length > next - t || *tag->size > next - t - tag->length) break;
        if (tag->id == kTag) {
          auto names = names_in(tags, t + tag->length, t + tag->length + *tag->size, 0);
          if (!names) break;
          total = std::min(total + *names, std::uint64_t{1} << 62);
        }
        t += tag->length + *tag->size;
      }
    }
    at = next;
  }
  return total;
}

std::optional<MediaHeaders> read_matroska(const Source& src, bool tags_only) { return MkvReader(src).read(tags_only); }

}  // namespace pellucora_metadata::headers
