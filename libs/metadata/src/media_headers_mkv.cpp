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
#include <bit>
#include <ctime>

#include "ebml.hpp"
#include "media_headers_internal.hpp"

namespace pellucora_metadata::headers {

namespace {

using namespace ebml;  // NOLINT: the element ids

constexpr std::uint32_t kTimestampScale = 0x2AD7B1;
constexpr std::uint32_t kDuration = 0x4489;
constexpr std::uint32_t kDateUtc = 0x4461;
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
constexpr std::uint32_t kTagDefault = 0x4484;
constexpr std::uint32_t kTagDefaultBug = 0x44B4;  ///< an old muxer's id for the same flag
constexpr std::uint32_t kTagBinary = 0x4485;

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
constexpr std::pair<std::string_view, std::string_view> kRenamed[] = {{"LEAD_PERFORMER", "performer"},
                                                                      {"PART_NUMBER", "track"}};

struct Track {
  std::uint64_t uid = 0;
  StreamTags stream;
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
    if (tags_at_ && seen_cluster_before_tags_ &&
        std::find(seek_tags_.begin(), seek_tags_.end(), *tags_at_ - segment_data) == seek_tags_.end())
      return std::nullopt;
    if (!read_info() || !read_tracks()) return std::nullopt;
    if (tags_at_ && !read_tags()) return std::nullopt;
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
      streams.push_back(std::move(t.stream));
    }
    if (duration_ > 0) {
      const double us = duration_ * static_cast<double>(scale_) * 1000 / 1000000;
      if (!(us < 9.2e18)) return std::nullopt;
      out.duration = report_duration(static_cast<std::int64_t>(us));
    }
    out.report = media_report(global_, streams);
    return out;
  }

 private:
  const Source& src_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> info_, tracks_;  // body and end
  std::optional<std::uint64_t> tags_at_;                                  // the element's start
  std::pair<std::uint64_t, std::uint64_t> tags_body_{};
  bool seen_cluster_ = false, seen_cluster_before_tags_ = false;
  std::vector<std::uint64_t> seek_tags_;  ///< where the seek entries put a `Tags`, from the segment's data
  TagDict global_;
  std::vector<Track> tracks_list_;
  double duration_ = 0;
  std::uint64_t scale_ = 1000000;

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
          if (tags_at_) return false;
          tags_at_ = at;
          tags_body_ = {el->data, el->end};
          seen_cluster_before_tags_ = seen_cluster_;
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
      if (language != "und") t.stream.tags.set("language", language);
      if (has_name) t.stream.tags.set("title", name);
      tracks_list_.push_back(std::move(t));
      return true;
    });
  }

  // FFmpeg's `matroska_convert_tag`: each simple tag under its name (after
  // `prefix` and "/"), and under its name, "-" and its language when it has
  // one; the tags inside it under that name as their prefix; then the
  // renamings over the whole dictionary.
  bool convert(std::string_view list, TagDict& into, const std::optional<std::string>& prefix, int depth) {
    if (depth > 64) return false;
    const bool ok = each_child(list, [&](std::uint32_t id, std::string_view simple) {
      if (id != kSimpleTag) return true;
      std::optional<std::string> name, value;
      std::string language = "und";
      // FFmpeg takes a tag without the flag as not the default one.
      bool is_default = false;
      bool inner = false;
      if (!each_child(simple, [&](std::uint32_t cid, std::string_view v) {
            switch (cid) {
              case kTagName: name = std::string(c_string(v)); break;
              case kTagString: value = std::string(c_string(v)); break;
              case kTagLanguage: language = std::string(c_string(v)); break;
              case kTagDefault:
              case kTagDefaultBug: {
                auto d = uint_of(v);
                if (!d) return false;
                is_default = *d != 0;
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
      std::string key = prefix ? *prefix + "/" + *name : *name;
      if (key.size() >= 1023) return false;
      const bool has_language = language != "und";
      // The simple tags inside this one, under its name.
      auto nested = [&](const std::string& at) { return !inner || convert(simple, into, at, depth + 1); };
      if (is_default || !has_language) {
        into.set(key, *value);
        if (!nested(key)) return false;
      }
      if (has_language) {
        key += "-" + language;
        if (key.size() >= 1023) return false;
        into.set(key, *value);
        if (!nested(key)) return false;
      }
      return true;
    });
    if (!ok) return false;
    renamed(into);
    return true;
  }

  static void renamed(TagDict& dict) {
    auto renaming = [](std::string_view key) -> std::optional<std::string_view> {
      for (const auto& [native, generic] : kRenamed) {
        if (key.size() == native.size() && std::equal(key.begin(), key.end(), native.begin(), [](char a, char b) {
              return (a >= 'a' && a <= 'z' ? char(a - 32) : a) == b;
            }))
          return generic;
      }
      return std::nullopt;
    };
    if (std::none_of(dict.entries().begin(), dict.entries().end(),
                     [&](const auto& kv) { return renaming(kv.first).has_value(); }))
      return;
    TagDict out;
    for (const auto& [key, value] : dict.entries()) {
      auto r = renaming(key);
      out.set(r ? std::string(*r) : key, value);
    }
    out.add_left_out(dict.left_out());
    dict = std::move(out);
  }

  bool read_tags() {
    std::string d;
    if (!body(tags_body_.first, tags_body_.second, d)) return false;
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
      if (track && *track != 0) {
        // Tags of a track that is not there are passed over, as FFmpeg passes them.
        for (auto& t : tracks_list_)
          if (t.uid == *track && !convert(tag, t.stream.tags, std::nullopt, 0)) return false;
        return true;
      }
      return convert(tag, global_, type, 0);
    });
  }
};

}  // namespace

std::optional<MediaHeaders> read_matroska(const Source& src, bool tags_only) { return MkvReader(src).read(tags_only); }

}  // namespace pellucora_metadata::headers
