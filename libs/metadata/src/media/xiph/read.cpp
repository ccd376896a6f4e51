// FLAC and Ogg (Vorbis, Opus): the stream's format block or identification
// headers for the length, the Vorbis comments FFmpeg lists as tags (of every
// stream of an Ogg file) and a FLAC file's pictures as its cover streams. A
// cue sheet, pictures or chapters in the comments, a stream of another codec
// in an Ogg file or a tag of another kind in front leave the file to FFmpeg.
#include <algorithm>
#include <array>
#include <functional>
#include <unordered_map>

#include "media/headers_internal.hpp"
#include "pellucora/platform/run_stop.hpp"

namespace pellucora_metadata::headers {

namespace {

bool same_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::optional<VorbisCommentList> split_vorbis_comments(std::string_view d) {
  if (d.size() < 8) return std::nullopt;
  const std::uint64_t vendor = le32(d.data());
  if (vendor > d.size() - 8) return std::nullopt;
  VorbisCommentList out;
  out.vendor = d.substr(0, 4 + vendor);
  d.remove_prefix(4 + vendor);
  std::uint32_t count = le32(d.data());
  d.remove_prefix(4);
  // Each comment takes at least its length's 4 bytes: a count past that is a lie.
  if (count > d.size() / 4) return std::nullopt;
  out.comments.reserve(count);
  for (; count > 0; --count) {
    if (d.size() < 4) return std::nullopt;  // fewer comments than counted
    const std::uint64_t n = le32(d.data());
    if (n > d.size() - 4) return std::nullopt;
    out.comments.push_back(d.substr(4, n));
    d.remove_prefix(4 + n);
  }
  out.rest = d;
  return out;
}

bool vorbis_key_is_tag(std::string_view key) {
  // Pictures, chapters and a channel mask are read by FFmpeg into other things.
  return !(same_letters(key, "METADATA_BLOCK_PICTURE") || same_letters(key, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK") ||
           (key.size() >= 7 && same_letters(key.substr(0, 7), "CHAPTER")));
}

std::string vorbis_tag_name(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"ALBUMARTIST", "album_artist"}, {"TRACKNUMBER", "track"}, {"DISCNUMBER", "disc"}, {"DESCRIPTION", "comment"}};
  for (const auto& [native, generic] : kNames)
    if (same_letters(key, native)) return std::string(generic);
  return std::string(key);
}

// The comments after the vendor string, as FFmpeg keeps them: a name given
// twice gets its values joined by ";", and four names are then renamed.
std::optional<TagDict> vorbis_comments(std::string_view d) {
  auto list = split_vorbis_comments(d);
  if (!list) return std::nullopt;
  TagDict tags;
  for (std::size_t i = 0; i < list->comments.size(); ++i) {
    // A stopped run stops here too: the list may hold millions.
    if (i % 4096 == 4095 && pellucora_platform::stop_requested()) return std::nullopt;
    const std::string_view comment = list->comments[i];
    const auto eq = comment.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == comment.size()) continue;
    const std::string_view key = comment.substr(0, eq), value = comment.substr(eq + 1);
    if (!vorbis_key_is_tag(key)) return std::nullopt;
    if (key.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) return std::nullopt;
    tags.append(std::string(key), value, ";");
  }
  TagDict out;
  for (const auto& [key, value] : tags.entries()) out.set(vorbis_tag_name(key), value);
  out.add_left_out(tags.left_out());
  return out;
}

namespace {

constexpr std::uint64_t kMaxFlacBlock = (1u << 24) - 1;

std::optional<double> length(std::uint64_t samples, std::uint32_t rate) {
  if (samples == 0 || rate == 0 || samples > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  auto us = rescale(static_cast<std::int64_t>(samples), 1000000, rate);
  return us ? report_duration(*us) : std::nullopt;
}

}  // namespace

// A PICTURE block as FFmpeg makes a cover stream of it: its description as
// the title, its type as the comment. Only its fields are read, never the
// picture. False for a block FFmpeg reads in ways not copied here; a picture
// of a type it does not know is passed over, as FFmpeg passes it.
bool flac_picture(const Source& src, std::uint64_t at, std::uint64_t size, std::vector<StreamTags>& pictures) {
  const std::uint64_t end = at + size;
  std::string d;
  auto u32 = [&](std::uint64_t& p) -> std::optional<std::uint32_t> {
    if (end - p < 4 || !src.read(p, 4, d)) return std::nullopt;
    p += 4;
    return be32(d.data());
  };
  std::uint64_t p = at;
  auto type = u32(p);
  auto mime_size = u32(p);
  if (!type || !mime_size || *mime_size == 0 || *mime_size >= 64 || *mime_size > end - p) return false;
  std::string mime;
  if (!src.read(p, *mime_size, mime)) return false;
  p += *mime_size;
  auto text_size = u32(p);
  if (!text_size || *text_size > end - p || *text_size > Source::kMaxRead) return false;
  std::string description;
  if (!src.read(p, *text_size, description)) return false;
  p += *text_size;
  if (end - p < 20) return false;  // width, height, depth, colours and the data's length
  if (!src.read(p + 16, 4, d) || be32(d.data()) == 0 || be32(d.data()) > end - p - 20) return false;
  static constexpr std::string_view kMimes[] = {"image/gif", "image/jpeg", "image/jpg", "image/png", "image/tiff",
                                                "image/bmp", "image/webp", "JPG",       "PNG"};
  if (std::find(std::begin(kMimes), std::end(kMimes), std::string_view(mime)) == std::end(kMimes)) return true;
  if (*type >= std::size(kPictureTypes)) return false;
  if (description.find('\0') != std::string::npos) return false;
  // FFmpeg names the type first here, unlike an ID3v2 picture's.
  StreamTags picture{"Video", {}, true};
  picture.tags.set("comment", std::string(kPictureTypes[*type]));
  if (!description.empty()) picture.tags.set("title", description);
  pictures.push_back(std::move(picture));
  return true;
}

bool flac_blocks(const Source& src, const std::function<bool(const FlacBlock&)>& visit) {
  std::string d;
  for (std::uint64_t at = 4;;) {
    if (!src.read(at, 4, d)) return false;
    FlacBlock block;
    block.type = static_cast<unsigned char>(d[0]) & 0x7f;
    block.last = (static_cast<unsigned char>(d[0]) & 0x80) != 0;
    block.size = (std::uint32_t{static_cast<unsigned char>(d[1])} << 16) |
                 (std::uint32_t{static_cast<unsigned char>(d[2])} << 8) | static_cast<unsigned char>(d[3]);
    block.at = at;
    at += 4;
    if (block.size > src.size() - at) return false;
    if (!visit(block)) return false;
    at += block.size;
    if (block.last) return true;
    if (at >= src.size()) return false;
  }
}

std::optional<MediaHeaders> read_flac(const Source& src, bool tags_only) {
  std::vector<StreamTags> streams{StreamTags{"Audio", {}}};
  std::optional<TagDict> tags;
  std::uint64_t samples = 0;
  std::uint32_t rate = 0;
  bool info = false;
  std::string d;
  const bool walked = flac_blocks(src, [&](const FlacBlock& b) {
    const std::uint64_t at = b.at + 4;
    if (b.type == 0) {
      if (info || at != 8 || b.size < 34 || !src.read(at, 34, d)) return false;
      info = true;
      const auto* u = reinterpret_cast<const unsigned char*>(d.data());
      rate = (std::uint32_t{u[10]} << 12) | (std::uint32_t{u[11]} << 4) | (u[12] >> 4);
      samples = (std::uint64_t{u[13] & 0x0fu} << 32) | be32(d.data() + 14);
    } else if (b.type == 4) {
      // A block's length field bounds it: the list is read whole, whatever its length.
      if (tags || !src.read(at, b.size, d, kMaxFlacBlock)) return false;
      tags = vorbis_comments(d);
      if (!tags) return false;
    } else if (b.type == 6) {
      if (!flac_picture(src, at, b.size, streams)) return false;
    } else if (b.type != 1 && b.type != 2 && b.type != 3) {
      return false;  // cue sheets, which FFmpeg reads as chapters, and the unknown
    }
    return true;
  });
  if (!walked) return std::nullopt;
  if (!info || rate == 0) return std::nullopt;
  MediaHeaders out;
  out.duration = length(samples, rate);
  // FFmpeg then guesses the length from the bit rate.
  if (!out.duration && !tags_only) return std::nullopt;
  out.has_audio = true;
  out.report = media_report(tags ? *tags : TagDict{}, streams);
  return out;
}

std::optional<OggPage> ogg_page(const Source& src, std::uint64_t at) {
  std::string head;
  if (!src.read(at, 27, head) || head.compare(0, 4, "OggS") != 0 || head[4] != 0) return std::nullopt;
  OggPage page;
  page.at = at;
  page.type = static_cast<unsigned char>(head[5]);
  page.granule = (std::uint64_t{le32(head.data() + 10)} << 32) | le32(head.data() + 6);
  page.serial = le32(head.data() + 14);
  page.sequence = le32(head.data() + 18);
  const unsigned count = static_cast<unsigned char>(head[26]);
  if (!src.read(at + 27, count, page.lacing)) return std::nullopt;
  page.data_at = at + 27 + count;
  std::uint64_t body = 0;
  for (unsigned char c : page.lacing) body += c;
  if (body > src.size() - page.data_at) return std::nullopt;
  page.end = page.data_at + body;
  return page;
}

std::optional<std::string> OggPackets::next() {
  // A packet may be as long as the file holds (a comment list of a million
  // comments): each page's share of it is read in one piece.
  std::string packet;
  for (;;) {
    std::uint64_t n = 0;
    bool ended = false;
    while (segment_ < lacing_.size() && !ended) {
      const unsigned k = static_cast<unsigned char>(lacing_[segment_++]);
      n += k;
      ended = k < 255;
    }
    if (n > 0) {
      if (!src_.read(data_at_, n, buf_, src_.size())) return std::nullopt;
      packet += buf_;
      data_at_ += n;
    }
    if (ended) return packet;
    if (!page()) return std::nullopt;
  }
}

bool OggPackets::page() {
  ++pages_;
  auto page = ogg_page(src_, at_);
  if (!page) return false;
  const bool bos = (page->type & 2) != 0;
  if (pages_ == 1) {
    if (!bos) return false;
    serial_ = page->serial;
    bos_ = true;
  } else if (bos || page->serial != serial_) {
    return false;  // a second stream: FFmpeg lists it too
  }
  lacing_ = std::move(page->lacing);
  segment_ = 0;
  data_at_ = page->data_at;
  at_ = page->end;
  return true;
}

namespace {

// The granule of each stream's last page, as FFmpeg finds them: among the
// pages of the file's last 64 KiB or so, read once for every stream.
std::unordered_map<std::uint32_t, std::uint64_t> last_granules(const Source& src) {
  std::unordered_map<std::uint32_t, std::uint64_t> out;
  const std::uint64_t span = std::min<std::uint64_t>(src.size(), 65307 + 27);
  std::string tail;
  if (!src.read(src.size() - span, span, tail)) return out;
  for (std::size_t p = tail.find("OggS"); p != std::string::npos; p = tail.find("OggS", p + 1)) {
    if (tail.size() - p < 27 || tail[p + 4] != 0) continue;
    // Only a whole page counts, as FFmpeg reads them.
    const std::size_t count = static_cast<unsigned char>(tail[p + 26]);
    if (tail.size() - p - 27 < count) continue;
    std::size_t body = 0;
    for (std::size_t i = 0; i < count; ++i) body += static_cast<unsigned char>(tail[p + 27 + i]);
    if (tail.size() - p - 27 - count < body) continue;
    const std::uint64_t g = (std::uint64_t{le32(tail.data() + p + 10)} << 32) | le32(tail.data() + p + 6);
    if (g != ~std::uint64_t{0}) out[le32(tail.data() + p + 14)] = g;
  }
  return out;
}

}  // namespace

std::optional<std::vector<OggStream>> ogg_headers(
    const Source& src, const std::function<std::optional<std::size_t>(std::string_view)>& more) {
  std::vector<OggStream> streams;
  std::unordered_map<std::uint32_t, std::size_t> by_serial;
  std::uint64_t at = 0;
  std::string body;
  std::size_t waiting = 0;
  for (;;) {
    auto page = ogg_page(src, at);
    if (!page) return std::nullopt;
    if ((page->type & 2) == 0) break;
    if (page->lacing.empty() || static_cast<unsigned char>(page->lacing.back()) == 255) return std::nullopt;
    for (std::size_t i = 0; i + 1 < page->lacing.size(); ++i)
      if (static_cast<unsigned char>(page->lacing[i]) != 255) return std::nullopt;  // one packet, alone
    if (!src.read(page->data_at, page->end - page->data_at, body)) return std::nullopt;
    OggStream s;
    s.serial = page->serial;
    const auto wanted = more(body);
    if (!wanted) return std::nullopt;
    s.wanted = 1 + *wanted;
    s.packets.push_back(body);
    s.ended_page.push_back(true);
    s.pages.emplace_back(page->at, page->end);
    waiting += s.wanted > 1 ? 1 : 0;
    if (!by_serial.emplace(s.serial, streams.size()).second) return std::nullopt;
    streams.push_back(std::move(s));
    at = page->end;
  }
  if (streams.empty()) return std::nullopt;
  const std::uint64_t after_bos = at;
  while (waiting > 0) {
    auto page = ogg_page(src, at);
    if (!page || (page->type & 2) != 0) return std::nullopt;
    const auto found = by_serial.find(page->serial);
    if (found == by_serial.end()) return std::nullopt;
    OggStream& s = streams[found->second];
    at = page->end;
    if (s.packets.size() == s.wanted) continue;  // its sound, already begun
    if (((page->type & 1) != 0) != s.continued) return std::nullopt;
    s.pages.emplace_back(page->at, page->end);
    if (!src.read(page->data_at, page->end - page->data_at, body, src.size())) return std::nullopt;
    std::size_t from = 0;
    for (std::size_t i = 0; i < page->lacing.size(); ++i) {
      const auto n = static_cast<unsigned char>(page->lacing[i]);
      s.partial.append(body, from, n);
      from += n;
      s.continued = n == 255;
      if (s.continued) continue;
      s.packets.push_back(std::move(s.partial));
      s.partial.clear();
      s.ended_page.push_back(i + 1 == page->lacing.size());
      if (s.packets.size() == s.wanted) {
        --waiting;
        break;
      }
    }
  }
  for (auto& s : streams) s.after_bos = after_bos;
  return streams;
}

std::optional<MediaHeaders> read_ogg(const Source& src) {
  auto streams = ogg_headers(src, [](std::string_view id) -> std::optional<std::size_t> {
    if (id.size() >= 30 && id.substr(0, 7) == "\x01vorbis" && le32(id.data() + 7) == 0) return 2;
    if (id.size() >= 19 && id.substr(0, 8) == "OpusHead" && (static_cast<unsigned char>(id[8]) >> 4) == 0) return 1;
    return std::nullopt;  // FLAC, Speex, Theora and the like
  });
  if (!streams) return std::nullopt;
  const auto granules = last_granules(src);
  std::vector<StreamTags> listed;
  std::optional<std::int64_t> longest;
  for (auto& s : *streams) {
    const bool vorbis = s.wanted == 3;
    // Opus counts its granules at 48 kHz, whatever the input's rate.
    const std::uint32_t rate = vorbis ? le32(s.packets[0].data() + 12) : 48000;
    const std::string_view mark = vorbis ? std::string_view("\x03vorbis", 7) : "OpusTags";
    const std::string& comment = s.packets[1];
    if (comment.compare(0, mark.size(), mark) != 0) return std::nullopt;
    if (vorbis && s.packets[2].compare(0, 7, "\x05vorbis") != 0) return std::nullopt;
    auto tags = vorbis_comments(std::string_view(comment).substr(mark.size()));
    if (!tags) return std::nullopt;
    // The file lasts as long as its longest stream.
    const auto granule = granules.find(s.serial);
    if (granule == granules.end() || granule->second == 0 || rate == 0 ||
        granule->second > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    const auto us = rescale(static_cast<std::int64_t>(granule->second), 1000000, rate);
    if (!us) return std::nullopt;
    longest = std::max(longest.value_or(0), *us);
    listed.push_back(StreamTags{"Audio", std::move(*tags)});
  }
  MediaHeaders out;
  out.duration = report_duration(*longest);
  if (!out.duration) return std::nullopt;
  out.has_audio = true;
  out.report = media_report(TagDict{}, listed);
  return out;
}

std::optional<std::uint64_t> ogg_comment_count(const Source& src) {
  auto streams = ogg_headers(src, [](std::string_view) -> std::optional<std::size_t> { return 1; });
  if (!streams) return std::nullopt;
  std::uint64_t n = 0;
  for (const auto& s : *streams) {
    // The comment list follows each codec's own mark: Vorbis', Theora's,
    // Opus', a FLAC block's header, or none for Speex.
    const std::string_view id = s.packets[0], comment = s.packets[1];
    std::size_t mark = std::string_view::npos;
    if (comment.starts_with(std::string_view("\x03vorbis", 7)) || comment.starts_with("\x81theora")) mark = 7;
    else if (comment.starts_with("OpusTags")) mark = 8;
    else if (id.starts_with("\x7f"
                            "FLAC") &&
             !comment.empty() && (comment[0] & 0x7f) == 4)
      mark = 4;
    else if (id.starts_with("Speex   ")) mark = 0;
    if (mark == std::string_view::npos || comment.size() < mark + 8) continue;
    const std::uint64_t vendor = le32(comment.data() + mark);
    if (vendor > comment.size() - mark - 8) continue;
    const std::uint64_t left = comment.size() - mark - 8 - vendor;
    // Each comment takes 4 bytes at least: a count past that is a lie.
    n += std::min<std::uint64_t>(le32(comment.data() + mark + 4 + vendor), left / 4);
  }
  return n;
}

}  // namespace pellucora_metadata::headers
