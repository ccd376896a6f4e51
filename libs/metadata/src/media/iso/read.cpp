// MP4 and MOV (ISO base media files): the boxes FFmpeg's report is made from
// (ftyp, mvhd, each track's tkhd, mdhd, hdlr and sample description, and the
// user data, iTunes and QuickTime key tags, an iTunes cover as its stream),
// read box by box. Anything else that could add to the report (fragments,
// chapters, other kinds of track, tags stored in forms not read here) leaves
// the file to FFmpeg.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <numbers>
#include <span>

#include "media/headers_internal.hpp"
#include "pellucora/platform/run_stop.hpp"
#include "pellucora/tools/media.hpp"

namespace pellucora_metadata::headers {

namespace {

constexpr std::uint32_t tag(const char (&s)[5]) {
  return (std::uint32_t{static_cast<unsigned char>(s[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(s[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(s[2])} << 8) | static_cast<unsigned char>(s[3]);
}
constexpr std::uint32_t copyright_tag(const char (&s)[4]) {
  return (std::uint32_t{0xA9} << 24) | (std::uint32_t{static_cast<unsigned char>(s[0])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(s[1])} << 8) | static_cast<unsigned char>(s[2]);
}

struct Box {
  std::uint32_t type = 0;
  std::uint64_t body = 0;  ///< first byte after the header
  std::uint64_t end = 0;
  std::uint64_t size() const { return end - body; }
};

// A four-character code as FFmpeg prints it: letters, digits and ". -_" as
// they are, any other byte as its number in brackets.
std::string fourcc_text(std::string_view four) {
  std::string out;
  for (unsigned char c : four) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                       c == ' ' || c == '-' || c == '_';
    if (plain) out += static_cast<char>(c);
    else out += fmt::format("[{}]", c);
  }
  return out;
}

// The key FFmpeg gives a user-data or iTunes tag stored as plain text. Tags it
// reads as numbers or in forms of their own are not here: a file holding them
// goes to FFmpeg.
const char* text_key(std::uint32_t type) {
  struct Key {
    std::uint32_t type;
    const char* name;
  };
  static const Key kKeys[] = {
      {tag("aART"), "album_artist"},
      {tag("apID"), "account_id"},
      {tag("catg"), "category"},
      {tag("cprt"), "copyright"},
      {tag("desc"), "description"},
      {tag("keyw"), "keywords"},
      {tag("ldes"), "synopsis"},
      {tag("manu"), "make"},
      {tag("modl"), "model"},
      {tag("purd"), "purchase_date"},
      {tag("soaa"), "sort_album_artist"},
      {tag("soal"), "sort_album"},
      {tag("soar"), "sort_artist"},
      {tag("soco"), "sort_composer"},
      {tag("sonm"), "sort_name"},
      {tag("sosn"), "sort_show"},
      {tag("tven"), "episode_id"},
      {tag("tvnn"), "network"},
      {tag("tvsh"), "show"},
      {copyright_tag("ART"), "artist"},
      {copyright_tag("PRD"), "producer"},
      {copyright_tag("alb"), "album"},
      {copyright_tag("aut"), "artist"},
      {copyright_tag("chp"), "chapter"},
      {copyright_tag("cmt"), "comment"},
      {copyright_tag("com"), "composer"},
      {copyright_tag("cpy"), "copyright"},
      {copyright_tag("day"), "date"},
      {copyright_tag("dir"), "director"},
      {copyright_tag("dis"), "disclaimer"},
      {copyright_tag("ed1"), "edit_date"},
      {copyright_tag("enc"), "encoder"},
      {copyright_tag("fmt"), "original_format"},
      {copyright_tag("gen"), "genre"},
      {copyright_tag("grp"), "grouping"},
      {copyright_tag("hst"), "host_computer"},
      {copyright_tag("inf"), "comment"},
      {copyright_tag("lyr"), "lyrics"},
      {copyright_tag("mak"), "make"},
      {copyright_tag("mod"), "model"},
      {copyright_tag("nam"), "title"},
      {copyright_tag("ope"), "original_artist"},
      {copyright_tag("prd"), "producer"},
      {copyright_tag("prf"), "performers"},
      {copyright_tag("req"), "playback_requirements"},
      {copyright_tag("src"), "original_source"},
      {copyright_tag("st3"), "subtitle"},
      {copyright_tag("swr"), "encoder"},
      {copyright_tag("too"), "encoder"},
      {copyright_tag("trk"), "track"},
      {copyright_tag("url"), "URL"},
      {copyright_tag("wrn"), "warning"},
      {copyright_tag("wrt"), "composer"},
      {copyright_tag("xyz"), "location"},
  };
  for (const auto& k : kKeys)
    if (k.type == type) return k.name;
  return nullptr;
}

// "YYYY-MM-DDTHH:MM:SS.000000Z" of a QuickTime time (seconds since 1904);
// none for a time FFmpeg would show otherwise or not at all.
std::optional<std::string> creation_time(std::uint64_t seconds_1904) {
  constexpr std::uint64_t kEpoch = 2082844800;                                                // 1904 to 1970
  if (seconds_1904 < kEpoch || seconds_1904 - kEpoch > 253402300799ULL) return std::nullopt;  // up to 9999
  const std::time_t t = static_cast<std::time_t>(seconds_1904 - kEpoch);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000000Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Reads the bits of an H.264 parameter set, its emulation prevention bytes
// (a 3 after two zero bytes) left out.
class BitReader {
 public:
  explicit BitReader(std::string_view nal) {
    std::size_t zeros = 0;
    for (unsigned char c : nal) {
      if (zeros >= 2 && c == 3) {
        zeros = 0;
        continue;
      }
      zeros = c == 0 ? zeros + 1 : 0;
      bytes_ += static_cast<char>(c);
    }
  }
  std::optional<std::uint32_t> bits(unsigned n) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
      if (at_ >= bytes_.size() * 8) return std::nullopt;
      v = (v << 1) | ((static_cast<unsigned char>(bytes_[at_ / 8]) >> (7 - at_ % 8)) & 1);
      ++at_;
    }
    return v;
  }
  std::optional<std::uint32_t> ue() {
    unsigned zeros = 0;
    for (;;) {
      auto b = bits(1);
      if (!b) return std::nullopt;
      if (*b) break;
      if (++zeros > 31) return std::nullopt;
    }
    auto rest = bits(zeros);
    if (!rest) return std::nullopt;
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *rest);
  }
  std::optional<std::int64_t> se() {
    auto v = ue();
    if (!v) return std::nullopt;
    return (*v & 1) ? static_cast<std::int64_t>((std::uint64_t{*v} + 1) / 2) : -static_cast<std::int64_t>(*v / 2);
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

// The picture size an H.264 decoder gives for this sequence parameter set
// (with its NAL header byte): the macroblocks less the cropping. None when
// the set cannot be read through.
std::optional<std::pair<std::uint32_t, std::uint32_t>> h264_sps_size(std::string_view nal) {
  BitReader r(nal);
  auto header = r.bits(8);
  auto profile = r.bits(8);
  if (!header || (*header & 0x1f) != 7 || !profile || !r.bits(16) || !r.ue()) return std::nullopt;
  std::uint32_t chroma = 1;
  bool separate = false;
  static constexpr std::uint32_t kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  if (std::find(std::begin(kHigh), std::end(kHigh), *profile) != std::end(kHigh)) {
    auto c = r.ue();
    if (!c || *c > 3) return std::nullopt;
    chroma = *c;
    if (chroma == 3) {
      auto s = r.bits(1);
      if (!s) return std::nullopt;
      separate = *s;
    }
    if (!r.ue() || !r.ue() || !r.bits(1)) return std::nullopt;
    auto matrix = r.bits(1);
    if (!matrix) return std::nullopt;
    if (*matrix) {
      for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i) {
        auto present = r.bits(1);
        if (!present) return std::nullopt;
        if (!*present) continue;
        std::int64_t last = 8, next = 8;
        for (int j = 0; j < (i < 6 ? 16 : 64); ++j) {
          if (next != 0) {
            auto delta = r.se();
            if (!delta) return std::nullopt;
            next = ((last + *delta) % 256 + 256) % 256;
          }
          last = next == 0 ? last : next;
        }
      }
    }
  }
  if (!r.ue()) return std::nullopt;  // log2 of the largest frame number
  auto poc = r.ue();
  if (!poc) return std::nullopt;
  if (*poc == 0) {
    if (!r.ue()) return std::nullopt;
  } else if (*poc == 1) {
    if (!r.bits(1) || !r.se() || !r.se()) return std::nullopt;
    auto cycle = r.ue();
    if (!cycle || *cycle > 255) return std::nullopt;
    for (std::uint32_t i = 0; i < *cycle; ++i)
      if (!r.se()) return std::nullopt;
  } else if (*poc != 2) {
    return std::nullopt;
  }
  if (!r.ue() || !r.bits(1)) return std::nullopt;
  auto mbs_w = r.ue(), mbs_h = r.ue();
  auto frames_only = r.bits(1);
  if (!mbs_w || !mbs_h || !frames_only || *mbs_w > 4095 || *mbs_h > 4095) return std::nullopt;
  if (!*frames_only && !r.bits(1)) return std::nullopt;
  if (!r.bits(1)) return std::nullopt;
  auto cropping = r.bits(1);
  if (!cropping) return std::nullopt;
  std::uint64_t width = (std::uint64_t{*mbs_w} + 1) * 16;
  std::uint64_t height = (std::uint64_t{*mbs_h} + 1) * 16 * (2 - *frames_only);
  if (*cropping) {
    auto left = r.ue(), right = r.ue(), top = r.ue(), bottom = r.ue();
    if (!left || !right || !top || !bottom) return std::nullopt;
    const bool mono = chroma == 0 || separate;
    const std::uint64_t unit_x = mono ? 1 : (chroma == 3 ? 1 : 2);
    const std::uint64_t unit_y = (mono ? 1 : (chroma == 1 ? 2 : 1)) * (2 - *frames_only);
    const std::uint64_t cut_x = unit_x * (std::uint64_t{*left} + *right);
    const std::uint64_t cut_y = unit_y * (std::uint64_t{*top} + *bottom);
    // A cropping larger than the picture is one FFmpeg ignores in ways not copied here.
    if (cut_x >= width || cut_y >= height) return std::nullopt;
    width -= cut_x;
    height -= cut_y;
  }
  return std::pair{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

// The same for an H.265 sequence parameter set (with its two header bytes):
// the luma samples less the conformance window.
std::optional<std::pair<std::uint32_t, std::uint32_t>> h265_sps_size(std::string_view nal) {
  BitReader r(nal);
  auto header = r.bits(16);
  if (!header || ((*header >> 9) & 0x3f) != 33 || !r.bits(4)) return std::nullopt;
  auto sub_layers = r.bits(3);
  if (!sub_layers || *sub_layers > 6 || !r.bits(1)) return std::nullopt;
  // The profile, tier and level: 88 bits and the level, then each sub-layer's.
  if (!r.bits(32) || !r.bits(32) || !r.bits(24) || !r.bits(8)) return std::nullopt;
  bool profile[8] = {}, level[8] = {};
  for (std::uint32_t i = 0; i < *sub_layers; ++i) {
    auto p = r.bits(1), l = r.bits(1);
    if (!p || !l) return std::nullopt;
    profile[i] = *p;
    level[i] = *l;
  }
  if (*sub_layers > 0)
    for (std::uint32_t i = *sub_layers; i < 8; ++i)
      if (!r.bits(2)) return std::nullopt;
  for (std::uint32_t i = 0; i < *sub_layers; ++i) {
    if (profile[i] && (!r.bits(32) || !r.bits(32) || !r.bits(24))) return std::nullopt;
    if (level[i] && !r.bits(8)) return std::nullopt;
  }
  if (!r.ue()) return std::nullopt;
  auto chroma = r.ue();
  if (!chroma || *chroma > 3) return std::nullopt;
  bool separate = false;
  if (*chroma == 3) {
    auto b = r.bits(1);
    if (!b) return std::nullopt;
    separate = *b;
  }
  auto width = r.ue(), height = r.ue();
  auto window = r.bits(1);
  if (!width || !height || !window || *width == 0 || *height == 0 || *width > 65535 || *height > 65535)
    return std::nullopt;
  std::uint64_t w = *width, h = *height;
  if (*window) {
    auto left = r.ue(), right = r.ue(), top = r.ue(), bottom = r.ue();
    if (!left || !right || !top || !bottom) return std::nullopt;
    const bool mono = *chroma == 0 || separate;
    const std::uint64_t unit_x = mono || *chroma == 3 ? 1 : 2, unit_y = mono || *chroma != 1 ? 1 : 2;
    const std::uint64_t cut_x = unit_x * (std::uint64_t{*left} + *right);
    const std::uint64_t cut_y = unit_y * (std::uint64_t{*top} + *bottom);
    if (cut_x >= w || cut_y >= h) return std::nullopt;
    w -= cut_x;
    h -= cut_y;
  }
  return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> avc_config_size(std::string_view d) {
  if (d.size() < 8 || (d[5] & 0x1f) == 0) return std::nullopt;
  const std::size_t n = be16(d.data() + 6);
  if (n > d.size() - 8) return std::nullopt;
  return h264_sps_size(d.substr(8, n));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> hevc_config_size(std::string_view d) {
  if (d.size() < 23) return std::nullopt;
  const std::size_t arrays = static_cast<unsigned char>(d[22]);
  std::size_t p = 23;
  for (std::size_t a = 0; a < arrays; ++a) {
    if (d.size() - p < 3) return std::nullopt;
    const unsigned type = static_cast<unsigned char>(d[p]) & 0x3f;
    const std::size_t count = be16(d.data() + p + 1);
    p += 3;
    for (std::size_t i = 0; i < count; ++i) {
      if (d.size() - p < 2) return std::nullopt;
      const std::size_t n = be16(d.data() + p);
      if (n > d.size() - p - 2) return std::nullopt;
      if (type == 33) return h265_sps_size(d.substr(p + 2, n));
      p += 2 + n;
    }
  }
  return std::nullopt;
}

namespace {

struct Track {
  std::string kind;  ///< "Video" or "Audio"
  TagDict tags;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::int32_t matrix[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
  bool has_stsd = false;
};

class IsoReader {
 public:
  explicit IsoReader(const Source& src) : src_(src) {}

  std::optional<MediaHeaders> read() {
    bool seen_ftyp = false, seen_moov = false;
    std::uint64_t at = 0;
    while (at < src_.size()) {
      auto box = box_at(at, src_.size());
      if (!box) return std::nullopt;
      switch (box->type) {
        case tag("ftyp"):
          if (seen_ftyp || seen_moov || !ftyp(*box)) return std::nullopt;
          seen_ftyp = true;
          break;
        case tag("moov"):
          if (seen_moov || !moov(*box)) return std::nullopt;
          seen_moov = true;
          break;
        case tag("mdat"):
        case tag("free"):
        case tag("skip"):
        case tag("wide"): break;
        default: return std::nullopt;  // fragments, top-level tags and the like
      }
      at = box->end;
    }
    if (!seen_ftyp || !seen_moov || !duration_us_ || tracks_.empty()) return std::nullopt;
    MediaHeaders out;
    if (*duration_us_ > 0) out.duration = report_duration(*duration_us_);
    std::vector<StreamTags> streams;
    std::size_t made = 0, next_cover = 0;
    auto covers_before = [&](std::size_t tracks) {
      for (; next_cover < covers_.size() && covers_[next_cover].first <= tracks; ++next_cover)
        streams.push_back(std::move(covers_[next_cover].second));
    };
    for (auto& t : tracks_) {
      covers_before(made++);
      if (!t.has_stsd) return std::nullopt;
      if (t.kind == "Audio") out.has_audio = true;
      if (t.kind == "Video" && !out.size) {
        if (!t.size) return std::nullopt;
        out.size = t.size;
        auto turn = rotation(t.matrix);
        if (!turn) return std::nullopt;
        if (*turn == 90 || *turn == 270) std::swap(out.size->first, out.size->second);
      }
      streams.push_back(StreamTags{t.kind, std::move(t.tags)});
    }
    covers_before(made);
    out.report = media_report(global_, streams);
    return out;
  }

 private:
  const Source& src_;
  bool isom_ = false;
  TagDict global_;
  std::vector<Track> tracks_;
  /// Cover pictures, each with the number of tracks made before it.
  std::vector<std::pair<std::size_t, StreamTags>> covers_;
  std::optional<std::int64_t> duration_us_;
  bool mdta_ = false;
  std::vector<std::optional<std::string>> keys_;
  std::string buf_;
  std::size_t boxes_ = 0;
  static constexpr std::size_t kMaxBoxes = 20000;

  std::optional<Box> box_at(std::uint64_t at, std::uint64_t end) {
    // A real file has a few hundred boxes in its headers; a crafted one with
    // millions of tiny ones costs no more than this.
    if (++boxes_ > kMaxBoxes) return std::nullopt;
    if (end < at || end - at < 8 || !src_.read(at, 8, buf_)) return std::nullopt;
    std::uint64_t size = be32(buf_.data());
    const std::uint32_t type = be32(buf_.data() + 4);
    std::uint64_t header = 8;
    if (size == 1) {
      if (end - at < 16 || !src_.read(at + 8, 8, buf_)) return std::nullopt;
      size = be64(buf_.data());
      header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (size < header || size > end - at) return std::nullopt;
    return Box{type, at + header, at + size};
  }

  // The box's content, when it is small enough to be a header or a tag.
  bool body(const Box& b, std::string& out) { return src_.read(b.body, b.size(), out); }

  // Each child of a box in turn; false when one does not fit or `each` refuses it.
  template <typename Each>
  bool children(std::uint64_t from, std::uint64_t end, Each&& each) {
    for (std::uint64_t at = from; at < end;) {
      // A few bytes too few for a box are left alone, as FFmpeg leaves them
      // (QuickTime ends some lists with four zero bytes).
      if (end - at < 8) return true;
      auto b = box_at(at, end);
      if (!b || !each(*b)) return false;
      at = b->end;
    }
    return true;
  }

  bool ftyp(const Box& b) {
    std::string d;
    if (b.size() < 8 || !body(b, d)) return false;
    const std::string major(c_string(std::string_view(d).substr(0, 4)));
    isom_ = major != "qt  ";
    global_.set("major_brand", major);
    global_.set("minor_version", std::to_string(be32(d.data() + 4)));
    global_.set("compatible_brands", std::string(c_string(std::string_view(d).substr(8))));
    return true;
  }

  bool moov(const Box& b) {
    bool seen_mvhd = false;
    return children(b.body, b.end, [&](const Box& c) {
      switch (c.type) {
        case tag("mvhd"):
          if (seen_mvhd) return false;
          seen_mvhd = true;
          return mvhd(c);
        case tag("trak"): return trak(c);
        case tag("udta"): return udta(c, global_);
        case tag("meta"): return meta(c);
        case tag("iods"):
        case tag("free"):
        case tag("skip"): return true;
        default: return false;  // fragments, compressed headers, protection
      }
    });
  }

  bool mvhd(const Box& b) {
    std::string d;
    if (!body(b, d) || d.empty()) return false;
    const unsigned version = static_cast<unsigned char>(d[0]);
    const std::size_t fixed = version == 1 ? 32 : 20;
    if (version > 1 || d.size() < fixed + 4 + 2 + 10 + 36) return false;
    const std::uint64_t created = version == 1 ? be64(d.data() + 4) : be32(d.data() + 4);
    const std::uint32_t scale = be32(d.data() + (version == 1 ? 20 : 12));
    const std::uint64_t duration = version == 1 ? be64(d.data() + 24) : be32(d.data() + 16);
    if (created != 0) {
      auto text = creation_time(created);
      if (!text) return false;
      global_.set("creation_time", *text);
    }
    if (scale == 0 || scale > 0x7fffffff || duration > INT64_MAX) return false;
    duration_us_ = rescale(static_cast<std::int64_t>(duration), 1000000, scale);
    if (!duration_us_) return false;
    // A movie-wide turn would combine with each track's: left to FFmpeg.
    const char* m = d.data() + fixed + 16;
    const std::int32_t identity[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    for (int i = 0; i < 9; ++i)
      if (static_cast<std::int32_t>(be32(m + 4 * i)) != identity[i]) return false;
    return true;
  }

  bool trak(const Box& b) {
    Track t;
    bool seen_tkhd = false, seen_mdia = false;
    const bool ok = children(b.body, b.end, [&](const Box& c) {
      switch (c.type) {
        case tag("tkhd"):
          if (seen_tkhd) return false;
          seen_tkhd = true;
          return tkhd(c, t);
        case tag("mdia"):
          if (seen_mdia) return false;
          seen_mdia = true;
          return mdia(c, t);
        case tag("edts"):
        case tag("free"):
        case tag("skip"): return true;
        case tag("udta"): return !t.kind.empty() && udta(c, t.tags);
        default: return false;  // references (chapters, timecode), track tags and the like
      }
    });
    if (!ok || !seen_tkhd || !seen_mdia || t.kind.empty()) return false;
    tracks_.push_back(std::move(t));
    return true;
  }

  bool tkhd(const Box& b, Track& t) {
    std::string d;
    if (!body(b, d) || d.empty()) return false;
    const unsigned version = static_cast<unsigned char>(d[0]);
    const std::size_t matrix_at = version == 1 ? 4 + 32 + 16 : 4 + 20 + 16;
    if (version > 1 || d.size() < matrix_at + 36) return false;
    for (int i = 0; i < 9; ++i) t.matrix[i] = static_cast<std::int32_t>(be32(d.data() + matrix_at + 4 * i));
    return true;
  }

  bool mdia(const Box& b, Track& t) {
    bool seen_hdlr = false;
    return children(b.body, b.end, [&](const Box& c) {
      switch (c.type) {
        case tag("mdhd"): return !seen_hdlr && t.tags.empty() && mdhd(c, t);
        case tag("hdlr"):
          if (seen_hdlr) return false;
          seen_hdlr = true;
          return hdlr(c, t, true);
        case tag("minf"): return seen_hdlr && minf(c, t);
        case tag("free"):
        case tag("skip"): return true;
        default: return false;
      }
    });
  }

  bool mdhd(const Box& b, Track& t) {
    std::string d;
    if (!body(b, d) || d.empty()) return false;
    const unsigned version = static_cast<unsigned char>(d[0]);
    const std::size_t lang_at = version == 1 ? 4 + 28 : 4 + 16;
    if (version > 1 || d.size() < lang_at + 2) return false;
    const std::uint64_t created = version == 1 ? be64(d.data() + 4) : be32(d.data() + 4);
    const std::uint32_t scale = be32(d.data() + (version == 1 ? 20 : 12));
    if (scale == 0 || scale > 0x7fffffff) return false;
    if (created != 0) {
      auto text = creation_time(created);
      if (!text) return false;
      t.tags.set("creation_time", *text);
    }
    // The language is kept among the tags, though the report shows it apart.
    const std::uint16_t lang = be16(d.data() + lang_at);
    if (lang >= 0x400 && lang != 0x7fff) {
      std::string code(3, ' ');
      for (int i = 2, v = lang; i >= 0; --i, v >>= 5) code[i] = static_cast<char>(0x60 + (v & 0x1f));
      t.tags.set("language", code);
    } else if (lang == 0) {
      t.tags.set("language", "eng");  // the first of the old Macintosh numbers
    } else if (lang != 0x7fff) {
      return false;  // another old Macintosh language number
    }
    return true;
  }

  bool hdlr(const Box& b, Track& t, bool media) {
    std::string d;
    if (b.size() < 24 || !body(b, d)) return false;
    const std::uint32_t type = be32(d.data() + 8);
    if (media) {
      if (type == tag("vide")) t.kind = "Video";
      else if (type == tag("soun")) t.kind = "Audio";
      else return false;  // subtitles, timecode, chapters, camera data
    } else if (type == tag("vide") || type == tag("soun") || type == tag("subp") || type == tag("clcp") ||
               type == tag("m1a ")) {
      return false;
    }
    std::string_view name(d);
    name.remove_prefix(24);
    if (!name.empty() && name[0] != '\0') {
      // An old QuickTime name starts with its length.
      const bool counted = !isom_ && static_cast<unsigned char>(name[0]) == name.size() - 1;
      t.tags.set_if_absent("handler_name", std::string(c_string(name.substr(counted ? 1 : 0))));
    }
    return true;
  }

  bool minf(const Box& b, Track& t) {
    return children(b.body, b.end, [&](const Box& c) {
      switch (c.type) {
        case tag("vmhd"):
        case tag("smhd"):
        case tag("free"):
        case tag("skip"): return true;
        case tag("hdlr"): return hdlr(c, t, false);
        case tag("dinf"): return dinf(c);
        case tag("stbl"): return stbl(c, t);
        default: return false;
      }
    });
  }

  // The data must be in this file: a reference to another one is FFmpeg's to follow.
  bool dinf(const Box& b) {
    return children(b.body, b.end, [&](const Box& c) {
      if (c.type != tag("dref")) return false;
      std::string d;
      if (c.size() < 8 || !body(c, d)) return false;
      const std::uint32_t count = be32(d.data() + 4);
      std::uint32_t seen = 0;
      const bool ok = children(c.body + 8, c.end, [&](const Box& e) {
        std::string f;
        if ((e.type != tag("url ") && e.type != tag("alis")) || e.size() < 4 || !src_.read(e.body, 4, f)) return false;
        ++seen;
        return (be32(f.data()) & 1) != 0;
      });
      return ok && seen == count && count == 1;
    });
  }

  bool stbl(const Box& b, Track& t) {
    return children(b.body, b.end, [&](const Box& c) {
      if (c.type != tag("stsd")) return true;
      if (t.has_stsd) return false;
      t.has_stsd = true;
      return stsd(c, t);
    });
  }

  bool stsd(const Box& b, Track& t) {
    std::string d;
    if (b.size() < 8 || !src_.read(b.body, 8, d) || be32(d.data() + 4) != 1) return false;
    auto entry = box_at(b.body + 8, b.end);
    if (!entry) return false;
    static const std::uint32_t kVideo[] = {tag("avc1"), tag("avc3"), tag("hvc1"), tag("hev1"),
                                           tag("mp4v"), tag("av01"), tag("vp09")};
    static const std::uint32_t kAudio[] = {tag("mp4a"), tag("ac-3"), tag("ec-3"), tag("alac"), tag("Opus"),
                                           tag("fLaC"), tag("sowt"), tag("twos"), tag("lpcm")};
    const auto& known =
        t.kind == "Video" ? std::span<const std::uint32_t>(kVideo) : std::span<const std::uint32_t>(kAudio);
    if (std::find(known.begin(), known.end(), entry->type) == known.end()) return false;
    // Past the 8 reserved bytes and the data reference index.
    if (t.kind == "Video") {
      if (entry->size() < 8 + 70 || !src_.read(entry->body + 8, 70, d)) return false;
      t.tags.set("vendor_id", fourcc_text(std::string_view(d).substr(4, 4)));
      const std::uint32_t w = be16(d.data() + 16), h = be16(d.data() + 18);
      if (w == 0 || h == 0) return false;
      t.size = std::pair{w, h};
      // The size FFmpeg shows is the decoder's, from the stream's own
      // parameters, which a sample entry may state otherwise.
      const bool avc = entry->type == tag("avc1") || entry->type == tag("avc3");
      if (avc || entry->type == tag("hvc1") || entry->type == tag("hev1")) {
        auto decoded = avc ? avc_size(*entry) : hevc_size(*entry);
        if (!decoded) return false;
        t.size = decoded;
      } else if (entry->type != tag("mp4v")) {
        return false;  // sizes of their own that are not read here
      }
      const std::size_t len = std::min<std::size_t>(static_cast<unsigned char>(d[34]), 31);
      const std::string_view name = std::string_view(d).substr(35, len);
      for (unsigned char c : name)
        if (c >= 0x80) return false;  // cut by FFmpeg inside a character
      if (!name.empty() && name[0] != '\0') t.tags.set("encoder", std::string(c_string(name)));
    } else {
      if (entry->size() < 8 + 8 || !src_.read(entry->body + 8, 8, d)) return false;
      t.tags.set("vendor_id", fourcc_text(std::string_view(d).substr(4, 4)));
    }
    return true;
  }

  // The size of the first sequence parameter set in the entry's `avcC`.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> avc_size(const Box& entry) {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    bool seen = false;
    const bool ok = children(entry.body + 78, entry.end, [&](const Box& c) {
      if (c.type != tag("avcC")) return true;
      std::string d;
      if (seen || c.size() < 8 || !body(c, d)) return false;
      seen = true;
      if ((d[5] & 0x1f) == 0) return false;
      const std::size_t n = be16(d.data() + 6);
      if (n > d.size() - 8) return false;
      size = h264_sps_size(std::string_view(d).substr(8, n));
      return size.has_value();
    });
    if (!ok) return std::nullopt;
    return size;
  }

  // The size of the first sequence parameter set in the entry's `hvcC`.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> hevc_size(const Box& entry) {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    bool seen = false;
    const bool ok = children(entry.body + 78, entry.end, [&](const Box& c) {
      if (c.type != tag("hvcC")) return true;
      std::string d;
      if (seen || c.size() < 23 || !body(c, d)) return false;
      seen = true;
      const std::size_t arrays = static_cast<unsigned char>(d[22]);
      std::size_t p = 23;
      for (std::size_t a = 0; a < arrays && !size; ++a) {
        if (d.size() - p < 3) return false;
        const unsigned type = static_cast<unsigned char>(d[p]) & 0x3f;
        const std::size_t count = be16(d.data() + p + 1);
        p += 3;
        for (std::size_t i = 0; i < count; ++i) {
          if (d.size() - p < 2) return false;
          const std::size_t n = be16(d.data() + p);
          if (n > d.size() - p - 2) return false;
          if (type == 33) {
            size = h265_sps_size(std::string_view(d).substr(p + 2, n));
            return size.has_value();
          }
          p += 2 + n;
        }
      }
      return size.has_value();
    });
    if (!ok) return std::nullopt;
    return size;
  }

  // User data: QuickTime's strings with a length and a language, and a meta box.
  bool udta(const Box& b, TagDict& into) {
    return children(b.body, b.end, [&](const Box& c) {
      if (c.type == tag("meta")) return &into == &global_ && meta(c);
      if (c.type == tag("free") || c.type == tag("skip")) return true;
      if (c.type == tag("loci")) return &into == &global_ && loci(c);
      const char* key = text_key(c.type);
      if (!key) {
        // FFmpeg passes over a tag it has no name for, unless it reads the
        // box in a way of its own (chapters, Windows Media tags, locations).
        static const std::uint32_t kOwn[] = {
            tag("chpl"), tag("Xtra"), tag("loci"), tag("HMMT"), tag("XMP_"), tag("@PRM"), tag("@PRQ"), tag("FIRM"),
            tag("hnti"), tag("name"), tag("cpil"), tag("disk"), tag("gnre"), tag("trkn"), tag("hdvd"), tag("pcst"),
            tag("pgap"), tag("rtng"), tag("stik"), tag("tves"), tag("tvsn"), tag("akID"), tag("egid")};
        return std::find(std::begin(kOwn), std::end(kOwn), c.type) == std::end(kOwn);
      }
      std::string d;
      if (c.size() <= 4 || !body(c, d)) return false;
      const std::uint64_t len = be16(d.data());
      const std::uint16_t lang = be16(d.data() + 2);
      if (len > c.size() - 4) return false;              // FFmpeg then reads it raw, or past its end
      if (lang < 0x400 || lang == 0x7fff) return false;  // Macintosh text and language numbers
      std::string value(c_string(std::string_view(d).substr(4, len)));
      std::string code(3, ' ');
      for (int i = 2, v = lang; i >= 0; --i, v >>= 5) code[i] = static_cast<char>(0x60 + (v & 0x1f));
      into.set(key, value);
      if (code != "und") into.set(fmt::format("{}-{}", key, code), value);
      return true;
    });
  }

  // A 3GPP position, as phones and FFmpeg write one: FFmpeg lists it as the
  // file's "location" in the form of QuickTime's ISO 6709 string, its 16.16
  // numbers divided in single precision, an altitude only when not 0, then
  // a slash and the place's name.
  bool loci(const Box& b) {
    std::string d;
    if (b.size() < 4 + 2 + 1 + 1 + 12 || b.size() > 4096 || !body(b, d)) return false;
    const std::uint16_t lang = be16(d.data() + 4);
    // Of the Macintosh language numbers, the one writers leave: 0, English.
    if ((lang < 0x400 && lang != 0) || lang == 0x7fff) return false;
    const std::size_t name_end = d.find('\0', 6);
    // A longer name FFmpeg cuts short.
    if (name_end == std::string::npos || name_end - 6 > 99 || d.size() - name_end - 1 < 1 + 12) return false;
    const std::size_t at = name_end + 2;  // past the name's zero and the role
    auto fixed = [&](std::size_t p) {
      return static_cast<double>(static_cast<float>(static_cast<std::int32_t>(be32(d.data() + p))) / 65536.0f);
    };
    const double longitude = fixed(at), latitude = fixed(at + 4), altitude = fixed(at + 8);
    std::string text = fmt::format("{:+08.4f}{:+09.4f}", latitude, longitude);
    if (altitude != 0) text += fmt::format("{:+f}", altitude);
    text += "/" + d.substr(6, name_end - 6);
    std::string code = "eng";
    if (lang != 0)
      for (int i = 2, v = lang; i >= 0; --i, v >>= 5) code[i] = static_cast<char>(0x60 + (v & 0x1f));
    if (code != "und") global_.set("location-" + code, text);
    global_.set("location", text);
    return true;
  }

  // A meta box: FFmpeg looks for its hdlr four bytes at a time (the box may
  // or may not carry a version), then reads the boxes from there.
  bool meta(const Box& b) {
    // Through a window: the box holds the iTunes list, which may be far
    // larger than one read.
    Window window(src_, b.end);
    std::uint64_t from = b.end;
    for (std::uint64_t p = 0; p + 8 < b.size(); p += 4) {
      const char* four = window.bytes(b.body + p, 4);
      if (!four) return false;
      if (std::string_view(four, 4) == "hdlr") {
        if (p < 4) return false;
        from = p - 4;
        break;
      }
    }
    if (from == b.end) return true;
    bool seen_hdlr = false;
    return children(b.body + from, b.end, [&](const Box& c) {
      switch (c.type) {
        case tag("hdlr"): {
          std::string h;
          if (seen_hdlr || c.size() < 12 || !src_.read(c.body, 12, h)) return false;
          seen_hdlr = true;
          if (be32(h.data() + 8) == tag("mdta")) mdta_ = true;
          return true;
        }
        case tag("keys"): return keys(c);
        case tag("ilst"): return ilst(c);
        case tag("free"):
        case tag("skip"): return true;
        default: return false;
      }
    });
  }

  bool keys(const Box& b) {
    std::string d;
    if (b.size() < 8 || !body(b, d)) return false;
    const std::uint32_t count = be32(d.data() + 4);
    if (!keys_.empty() || count > d.size() / 8) return false;
    keys_.assign(count + 1, std::nullopt);
    std::size_t p = 8;
    for (std::uint32_t i = 1; i <= count; ++i) {
      if (d.size() - p < 8) return false;
      const std::uint32_t size = be32(d.data() + p);
      if (size < 8 || size > d.size() - p || d.compare(p + 4, 4, "mdta") != 0) return false;
      keys_[i] = std::string(c_string(std::string_view(d).substr(p + 8, size - 8)));
      p += size;
    }
    return true;
  }

  // iTunes tags: each item holds a data box with its type. Text in UTF-8,
  // free-form items and the items FFmpeg reads as small numbers are read;
  // pictures and old text forms are left to FFmpeg. The list is walked
  // through one window, so that tens of thousands of items cost one read per
  // window, not one per box.
  bool ilst(const Box& b) {
    Window window(src_, b.end);
    for (std::uint64_t at = b.body, items = 0; at < b.end; ++items) {
      if (b.end - at < 8) return true;  // a few bytes too few for a box, left alone as FFmpeg leaves them
      // A stopped run stops here too: the list may hold hundreds of thousands.
      if (items % 4096 == 4095 && pellucora_platform::stop_requested()) return false;
      const char* head = window.bytes(at, 8);
      if (!head) return false;
      std::uint64_t size = be32(head);
      if (size < 8 || size > b.end - at) return false;  // FFmpeg reads such a list its own way
      const Box item{be32(head + 4), at + 8, at + size};
      at = item.end;
      // A cover's pictures may be large: they are read apart, a box at a time.
      if (!mdta_ && item.type == tag("covr")) {
        if (++boxes_ > kMaxBoxes || !cover_item(item)) return false;
        continue;
      }
      if (item.size() > Source::kMaxRead) return false;
      const char* body = window.bytes(item.body, item.size());
      if (!body || !ilst_item(item, std::string_view(body, item.size()))) return false;
    }
    return true;
  }

  // The boxes inside an item's bytes, as (type, content) pairs; none when one
  // does not fit.
  static std::optional<std::vector<std::pair<std::uint32_t, std::string_view>>> inner_boxes(std::string_view d) {
    std::vector<std::pair<std::uint32_t, std::string_view>> out;
    while (d.size() >= 8) {
      const std::uint64_t size = be32(d.data());
      if (size < 8 || size > d.size()) return std::nullopt;
      out.emplace_back(be32(d.data() + 4), d.substr(8, size - 8));
      d.remove_prefix(size);
    }
    if (!d.empty()) return std::nullopt;
    return out;
  }

  bool ilst_item(const Box& item, std::string_view d) {
    if (!mdta_) {
      if (item.type == tag("trkn") || item.type == tag("disk") || item.type == tag("cpil")) return number_item(item, d);
      if (item.type == tag("----")) return freeform_item(d);
      if (const char* key = byte_key(item.type)) return byte_item(item.type, key, d);
      if (item.type == tag("gnre")) return genre_item(d);
      if (ignored_item(item.type)) return true;
    }
    const char* key = text_key(item.type);
    std::string mdta_key;
    if (!key && mdta_ && !keys_.empty()) {
      const std::uint32_t index = item.type;
      if (index == 0 || index >= keys_.size() || !keys_[index]) return false;
      mdta_key = *keys_[index];
      key = mdta_key.c_str();
    }
    if (!key || mdta_key == "com.apple.quicktime.artwork") return false;
    auto value = data_value(d);
    if (!value || value->first != 1) return false;
    global_.set(key, std::string(c_string(value->second)));
    return true;
  }

  // An item's first box as FFmpeg takes it: a `data` box, its type, and what
  // follows its type and locale.
  static std::optional<std::pair<std::uint32_t, std::string_view>> data_value(std::string_view d) {
    if (d.size() < 16) return std::nullopt;
    const std::uint64_t size = be32(d.data());
    if (d.compare(4, 4, "data") != 0 || size < 16 || size > d.size()) return std::nullopt;
    return std::pair{be32(d.data() + 8), d.substr(16, size - 16)};
  }

  // The items FFmpeg reads as one byte: the first, or the last of four.
  static const char* byte_key(std::uint32_t type) {
    switch (type) {
      case tag("akID"): return "account_type";
      case tag("egid"): return "episode_uid";
      case tag("hdvd"): return "hd_video";
      case tag("pcst"): return "podcast";
      case tag("pgap"): return "gapless_playback";
      case tag("rtng"): return "rating";
      case tag("stik"): return "media_type";
      case tag("tves"): return "episode_sort";
      case tag("tvsn"): return "season_number";
      default: return nullptr;
    }
  }

  bool byte_item(std::uint32_t type, const char* key, std::string_view d) {
    auto value = data_value(d);
    const std::size_t at = type == tag("tves") || type == tag("tvsn") ? 3 : 0;
    // FFmpeg reads the byte whatever the data's length: past its end it would be another box's.
    if (!value || value->second.size() <= at) return false;
    global_.set(key, std::to_string(static_cast<unsigned char>(value->second[at])));
    return true;
  }

  // A genre by its ID3v1 number (from 1), which FFmpeg names; another number it passes over.
  bool genre_item(std::string_view d) {
    auto value = data_value(d);
    if (!value || value->second.size() < 2) return false;
    const unsigned genre = static_cast<unsigned char>(value->second[1]);
    if (genre >= 1 && genre <= std::size(kId3v1Genres) - 1) global_.set("genre", std::string(kId3v1Genres[genre - 1]));
    return true;
  }

  // Items FFmpeg has no name for and passes over (tempo, podcast address,
  // store ids, the owner, classical works): listing nothing of them is what it does.
  static bool ignored_item(std::uint32_t type) {
    static const std::uint32_t kPassed[] = {
        tag("tmpo"),          tag("purl"),          tag("sfID"),          tag("cnID"),         tag("atID"), tag("plID"),
        tag("geID"),          tag("cmID"),          tag("xid "),          tag("ownr"),         tag("shwm"), tag("flvr"),
        copyright_tag("wrk"), copyright_tag("mvn"), copyright_tag("mvi"), copyright_tag("mvc")};
    return std::find(std::begin(kPassed), std::end(kPassed), type) != std::end(kPassed);
  }

  // A free-form item: its `mean`, `name` and `data` boxes, the value listed
  // under the name among the file's tags, as FFmpeg lists it (not the
  // decoder's "cdec"). FFmpeg reads it only once it has a stream to hang
  // its gapless-playback facts on, so an item before the first track lists nothing.
  bool freeform_item(std::string_view d) {
    auto boxes = inner_boxes(d);
    // FFmpeg reads the first three boxes; a second value (Picard's second
    // artist id) after them it passes over.
    if (!boxes || boxes->size() < 3) return false;
    std::optional<std::string_view> mean, name, value;
    for (const auto& [type, content] : std::span(*boxes).first(3)) {
      if (content.size() < 4) return false;
      std::optional<std::string_view>* slot = type == tag("mean")   ? &mean
                                              : type == tag("name") ? &name
                                              : type == tag("data") ? &value
                                                                    : nullptr;
      if (!slot || *slot) return false;
      *slot = content.substr(4);  // past the version and flags
    }
    // FFmpeg takes a value only when it has at least one byte past its locale.
    if (!mean || !name || !value || value->size() <= 4) return false;
    if (tracks_.empty() && covers_.empty()) return true;
    const std::string key(c_string(*name));
    if (key == "cdec") return true;
    global_.set(key, std::string(c_string(value->substr(4))));
    return true;
  }

  // The pictures of a cover item, each a stream of its own without tags,
  // made where FFmpeg makes it: after the tracks read so far. A picture
  // that is not JPEG, PNG or BMP is passed over, as FFmpeg passes it.
  bool cover_item(const Box& item) {
    std::string d;
    for (std::uint64_t at = item.body; item.end - at > 8;) {
      if (!src_.read(at, 16, d) || d.compare(4, 4, "data") != 0) return false;
      const std::uint64_t size = be32(d.data());
      if (size < 16 || size > item.end - at) return false;
      const std::uint32_t type = be32(d.data() + 8);
      if (type == 13 || type == 14 || type == 27) {
        if (size == 16) return false;
        covers_.emplace_back(tracks_.size(), StreamTags{"Video", {}, true});
      }
      at += size;
    }
    return true;
  }

  // A track or disc number ("3/12", or "3" without a total) or the
  // compilation flag, written as FFmpeg writes them: signed 16-bit numbers,
  // and the flag's first byte.
  bool number_item(const Box& item, std::string_view d) {
    if (d.size() < 16) return false;
    const std::uint64_t size = be32(d.data());
    if (d.compare(4, 4, "data") != 0 || size < 16 || size > d.size()) return false;
    const std::string_view value = std::string_view(d).substr(16, size - 16);
    if (item.type == tag("cpil")) {
      if (value.empty()) return false;
      global_.set("compilation", std::to_string(static_cast<unsigned char>(value[0])));
      return true;
    }
    if (value.size() < 4) return false;
    const auto current = static_cast<std::int16_t>(be16(value.data() + 2));
    const auto total = value.size() >= 6 ? static_cast<std::int16_t>(be16(value.data() + 4)) : std::int16_t{0};
    const std::string text = total == 0 ? std::to_string(current) : fmt::format("{}/{}", current, total);
    global_.set(item.type == tag("trkn") ? "track" : "disc", text);
    return true;
  }

  // The turn FFmpeg reads from a track's matrix and the report shows, to the
  // hundredth of a degree, as this program reads it back (0 to 359).
  static std::optional<std::uint32_t> rotation(const std::int32_t (&m)[9]) {
    const std::int32_t identity[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    if (std::equal(std::begin(m), std::end(m), std::begin(identity))) return 0;
    const double a = m[0] / 65536.0, b = m[1] / 65536.0, c = m[3] / 65536.0, d = m[4] / 65536.0;
    const double s0 = std::hypot(a, c), s1 = std::hypot(b, d);
    if (s0 == 0 || s1 == 0) return std::nullopt;
    const double degrees = -(std::atan2(b / s1, a / s0) * 180 / std::numbers::pi);
    const std::string shown = fmt::format("{:.2f}", degrees);
    return pellucora_tools::rotation_from_matrix(std::stod(shown));
  }
};

}  // namespace

std::optional<MediaHeaders> read_iso_media(const Source& src) { return IsoReader(src).read(); }

std::optional<std::uint64_t> iso_tag_count(const Source& src) {
  // The boxes inside [from, end), each head read through one window, so a
  // list of any length costs one pass.
  Window window(src, src.size());
  auto each = [&](std::uint64_t from, std::uint64_t end, const auto& visit) {
    for (std::uint64_t at = from; end - at >= 8;) {
      const char* head = window.bytes(at, 8);
      if (!head) return false;
      std::uint64_t size = be32(head), body = at + 8;
      const std::uint32_t type = be32(head + 4);
      if (size == 1) {
        const char* wide = window.bytes(at + 8, 8);
        if (!wide) return false;
        size = be64(wide);
        body += 8;
      } else if (size == 0) {
        size = end - at;
      }
      if (size < body - at || size > end - at) return false;
      if (!visit(type, body, at + size)) return false;
      at += size;
    }
    return true;
  };
  std::uint64_t n = 0;
  auto meta = [&](std::uint64_t body, std::uint64_t end) {
    // Its children start at its handler, found four bytes at a time as FFmpeg finds it.
    for (std::uint64_t p = body; end - p > 8; p += 4) {
      const char* four = window.bytes(p + 4, 4);
      if (!four) return false;
      if (std::string_view(four, 4) != "hdlr") continue;
      return each(p, end, [&](std::uint32_t type, std::uint64_t from, std::uint64_t to) {
        if (type == tag("ilst") || type == tag("keys"))
          return each(from, to, [&](std::uint32_t, std::uint64_t, std::uint64_t) {
            ++n;
            return true;
          });
        return true;
      });
    }
    return true;
  };
  const bool walked = each(0, src.size(), [&](std::uint32_t type, std::uint64_t from, std::uint64_t to) {
    if (type != tag("moov")) return true;
    return each(from, to, [&](std::uint32_t inner, std::uint64_t b, std::uint64_t e) {
      if (inner == tag("meta")) return meta(b, e);
      if (inner != tag("udta")) return true;
      return each(b, e, [&](std::uint32_t item, std::uint64_t ib, std::uint64_t ie) {
        if (item == tag("meta")) return meta(ib, ie);
        ++n;
        return true;
      });
    });
  });
  if (!walked) return std::nullopt;
  return n;
}

}  // namespace pellucora_metadata::headers

namespace pellucora_metadata::headers {

const char* iso_tag_key(std::uint32_t type) { return text_key(type); }

}  // namespace pellucora_metadata::headers
