// Media headers read by the program itself: the shared parts, the choice of
// reader by the file's first bytes, and WAV.
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "media/headers_internal.hpp"
#include "pellucora/core/kinds.hpp"
#include "pellucora/platform/io.hpp"
#include "pellucora/platform/text.hpp"
#include "pellucora/tools/media.hpp"

namespace pellucora_metadata {

namespace headers {

// Fills out with n bytes starting at offset at within this view, or returns false if n exceeds
// most or the span runs past size_. The test n > size_ - at comes only after at <= size_, so no
// sum can wrap. For example, with size_ 100, at 96 and n 8, the read fails because 8 > 4. A
// memory-backed source copies from bytes_; a file source reads at base_ + at. A zero-length read
// succeeds without touching the descriptor.
bool Source::read(std::uint64_t at, std::uint64_t n, std::string& out, std::uint64_t most) const {
  if (n > most || at > size_ || n > size_ - at) return false;
  if (bytes_) {
    out.assign(bytes_ + base_ + at, n);
    return true;
  }
  out.resize(n);
  return n == 0 || pellucora_platform::read_exact_at(fd_, out.data(), n, base_ + at);
}

// Returns a copy whose offsets count from at onward. at is clamped to size_, so a start past the
// end gives an empty view rather than a wrapped size; read_headers uses this for a FLAC stream
// behind an ID3 tag.
Source Source::from(std::uint64_t at) const {
  Source out = *this;
  at = std::min(at, size_);
  out.base_ += at;
  out.size_ -= at;
  return out;
}

namespace {

// Compares ASCII letters regardless of case and every other byte exactly, so read_wav matches a
// code such as "iart" to "IART".
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Returns n bytes at absolute offset from, served from window_ when it already covers them.
// Otherwise it refills with at least 1 MiB, or n if larger, never reading past end_. The pointer
// lasts only until a call that refills. For example, with end_ at 3 MiB and from at 2.5 MiB, take
// is 0.5 MiB.
const char* Window::bytes(std::uint64_t from, std::uint64_t n) {
  // Subtracting instead of adding keeps from + n from overflowing.
  if (from >= at_ && from - at_ <= window_.size() && n <= window_.size() - (from - at_))
    return window_.data() + (from - at_);
  // A span ending past end_, or a failed read, yields null.
  if (from > end_ || n > end_ - from) return nullptr;
  const std::uint64_t take = std::min(std::max<std::uint64_t>(n, 1u << 20), end_ - from);
  if (!src_.read(from, take, window_)) return nullptr;
  at_ = from;
  return window_.data();
}

namespace {

// Folds only A–Z, giving the index key under which TagDict files each entry, so keys differing in
// case share one slot.
std::string lower_key(std::string_view key) {
  std::string out(key);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// The key keeps its given case in entries_, while index_ maps the folded key to its position. Once
// kListed entries exist, new keys are only counted in left_out_ for the report, but a key already
// present is always replaced.
void TagDict::set(std::string key, std::string value) {
  std::string folded = lower_key(key);
  // A key set again gives its place to the last entry and goes to the end, as
  // in FFmpeg's dictionary, whose order the listing keeps.
  if (index_.contains(folded)) {
    erase(folded);
  } else if (entries_.size() >= kListed) {
    ++left_out_;
    return;
  }
  index_.emplace(std::move(folded), entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
}

// Removes in constant time by moving the last entry into the freed slot, so that entry changes
// position; an absent key does nothing.
void TagDict::erase(std::string_view key) {
  const auto found = index_.find(lower_key(key));
  if (found == index_.end()) return;
  const std::size_t i = found->second;
  index_.erase(found);
  if (i + 1 != entries_.size()) {
    entries_[i] = std::move(entries_.back());
    // The moved entry's index must point at its new slot, or later lookups would reach past the
    // shortened vector.
    index_[lower_key(entries_[i].first)] = i;
  }
  entries_.pop_back();
}

// Looks up regardless of case, then also requires the stored key's exact case. With "Title"
// stored, exactly("title") is null. The pointer lasts until the dictionary changes.
const std::string* TagDict::exactly(std::string_view key) const {
  const auto found = index_.find(lower_key(key));
  if (found == index_.end() || entries_[found->second].first != key) return nullptr;
  return &entries_[found->second].second;
}

// Keeps the first value for a key, compared regardless of case. An absent key arriving past the
// kListed limit is only counted.
void TagDict::set_if_absent(std::string key, std::string value) {
  std::string folded = lower_key(key);
  if (index_.contains(folded)) return;
  if (entries_.size() >= kListed) {
    ++left_out_;
    return;
  }
  index_.emplace(std::move(folded), entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
}

void TagDict::append(std::string key, std::string_view value, std::string_view separator) {
  // The value held is moved, not copied, so a key given a million times
  // costs what its values are long, not the square of it.
  std::string joined;
  if (auto found = index_.find(lower_key(key)); found != index_.end()) {
    joined = std::move(entries_[found->second].second);
    joined += separator;
  }
  // With no earlier value the separator is skipped: appending "a" then "b" with "; " gives "a; b".
  joined += value;
  set(std::move(key), std::move(joined));
}

// Computes a*b/c rounded half away from zero in 128 bits, so the product cannot overflow. It gives
// none for c <= 0, b < 0 or a result outside int64. For example, 44100 samples at 1000000 over
// 44100 gives 1000000, and 1*1/2 gives 1.
std::optional<std::int64_t> rescale(std::int64_t a, std::int64_t b, std::int64_t c) {
  if (c <= 0 || b < 0) return std::nullopt;
  __extension__ using Wide = __int128;
  const Wide p = static_cast<Wide>(a) * b;
  const Wide half = c / 2;
  // Rounding the magnitude keeps it symmetric: -1*1/2 gives -1.
  const Wide q = p >= 0 ? (p + half) / c : -((-p + half) / c);
  if (q > INT64_MAX || q < INT64_MIN) return std::nullopt;
  return static_cast<std::int64_t>(q);
}

// Formats microseconds as HH:MM:SS.hh and parses that text back, so the result is what the
// duration parser makes of the rounded text. Hours may exceed two digits. For example, 1234567
// becomes 1239567, which is 1 s and frac 239567, giving "00:00:01.23". Negative input, or input
// that would overflow when 5000 is added, gives none.
std::optional<double> report_duration(std::int64_t us) {
  if (us < 0 || us > INT64_MAX - 5000) return std::nullopt;
  // The report rounds to the hundredth: 5 ms added, the rest cut off.
  const std::int64_t d = us + 5000;
  const std::int64_t secs = d / 1000000, frac = d % 1000000;
  const std::string text =
      fmt::format("{:02}:{:02}:{:02}.{:02}", secs / 3600, secs / 60 % 60, secs % 60, frac * 100 / 1000000);
  return pellucora_tools::parse_duration_text(text);
}

// Keeps everything when there is no NUL, since find returns npos and substr clamps.
std::string_view c_string(std::string_view bytes) { return bytes.substr(0, bytes.find('\0')); }

// Picks one to four UTF-8 bytes by the code point's range. For example, 0xE9 gives 0xC3 0xA9.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// These readers go through unsigned char so high bytes never sign-extend, and they work on
// unaligned data; p must have enough readable bytes.
std::uint16_t be16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>((u[0] << 8) | u[1]);
}
std::uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}
// The high half is read first, from p, then the low half from p + 4.
std::uint64_t be64(const char* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }
// Least significant byte first, the reverse of be32.
std::uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[3]} << 24) | (std::uint32_t{u[2]} << 16) | (std::uint32_t{u[1]} << 8) | u[0];
}
std::uint16_t le16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>((u[1] << 8) | u[0]);
}

// Reads the 10-byte ID3v2 header and sums its size from four 7-bit bytes, adding 10 when flag bit
// 0x10 marks a footer. It returns that offset only if "fLaC" sits there with at least 8 bytes from
// it. For example, size bytes 00 00 02 01 give 257, so at is 267.
std::optional<std::uint64_t> flac_after_id3(const Source& src) {
  std::string d;
  if (!src.read(0, 10, d) || d.compare(0, 3, "ID3") != 0) return std::nullopt;
  std::uint64_t size = 0;
  for (int i = 6; i < 10; ++i) size = (size << 7) | (static_cast<unsigned char>(d[i]) & 0x7f);
  const std::uint64_t at = 10 + size + ((static_cast<unsigned char>(d[5]) & 0x10) ? 10 : 0);
  // Checking at > src.size() first keeps the subtraction from wrapping.
  if (at > src.size() || src.size() - at < 8 || !src.read(at, 4, d) || d != "fLaC") return std::nullopt;
  return at;
}

// Lists file-level tags first, then each stream's tags as track i + 1 of its kind. A summary entry
// follows any group that had tags left out. Kinds and picture flags go into report.streams by the
// same index.
MetadataReport media_report(const TagDict& global, const std::vector<StreamTags>& streams) {
  MetadataReport report;
  report.container = MetadataContainer::Media;
  auto add = [&](const TagDict& tags, const MetadataGroup& group) {
    for (const auto& [key, value] : tags.entries()) {
      report.entries.push_back(
          text_metadata_entry(pellucora_platform::lossy_utf8(key), pellucora_platform::lossy_utf8(value), group));
    }
    if (tags.left_out() == 0) return;
    // Past the listed tags, one entry counts the rest, as for a picture's blocks.
    MetadataEntry more;
    more.name = "…";
    more.value = fmt::format("and {} more tags", tags.left_out());
    more.listed_value = more.value;
    more.group = group;
    more.source = MetadataSource::Block;
    more.more_blocks = "tags";
    report.entries.push_back(std::move(more));
  };
  add(global, MetadataGroup::file());
  for (std::size_t i = 0; i < streams.size(); ++i) add(streams[i].tags, MetadataGroup::track(streams[i].kind, i + 1));
  report.stream_count = streams.size();
  report.streams.resize(streams.size());
  for (std::size_t i = 0; i < streams.size(); ++i) {
    report.streams[i].kind = streams[i].kind;
    report.streams[i].attached_picture = streams[i].attached_picture;
  }
  return report;
}

// WAV: the format, the length of the data, and the INFO list's tags. FFmpeg
// reads chunks after the data too, so every chunk is looked at.
std::optional<MediaHeaders> read_wav(const Source& src) {
  // After the RIFF/WAVE check every chunk is walked. An unknown chunk, a second fmt or data chunk,
  // a non-INFO list or any bad length returns none.
  std::string head;
  if (!src.read(0, 12, head) || head.compare(0, 4, "RIFF") != 0 || head.compare(8, 4, "WAVE") != 0) return std::nullopt;
  std::optional<std::uint64_t> data_size;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0, bits = 0;
  bool got_fmt = false;
  TagDict tags;
  std::string chunk;
  std::size_t chunks = 0;
  // Each chunk is a four-byte id and a little-endian 32-bit size, with its body padded to even
  // length.
  for (std::uint64_t at = 12; at < src.size();) {
    // A real file has a handful of chunks; a crafted one of millions costs no more than this.
    if (src.size() - at < 8 || ++chunks > 1000) return std::nullopt;
    if (!src.read(at, 8, chunk)) return std::nullopt;
    const std::string id = chunk.substr(0, 4);
    // Held in 64 bits so body + size plus the pad cannot wrap.
    const std::uint64_t size = le32(chunk.data() + 4);
    const std::uint64_t body = at + 8;
    if (size > src.size() - body) return std::nullopt;  // cut short, or a length FFmpeg guesses at
    if (id == "fmt ") {
      // Sixteen bytes is the plain form's minimum, and up to 40 are read for the extensible form.
      if (got_fmt || size < 16 || !src.read(body, std::min<std::uint64_t>(size, 40), chunk)) return std::nullopt;
      got_fmt = true;
      std::uint16_t tag = le16(chunk.data());
      if (tag == 0xFFFE) {
        // The extensible form: its sub-format names the samples, all of whose bits are used.
        static constexpr std::string_view kBase("\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 12);
        // Requires 40 bytes, an extension size of at least 22, valid bits equal to bits per
        // sample, and the 12 bytes after the sub-format's first four equal to kBase.
        if (chunk.size() < 40 || le16(chunk.data() + 16) < 22 || le16(chunk.data() + 18) != le16(chunk.data() + 14) ||
            std::string_view(chunk).substr(28, 12) != kBase)
          return std::nullopt;
        // The sub-format's first four bytes become the format tag, so they must fit 16 bits.
        const std::uint32_t sub = le32(chunk.data() + 24);
        if (sub > 0xFFFF) return std::nullopt;
        tag = static_cast<std::uint16_t>(sub);
      }
      channels = le16(chunk.data() + 2);
      rate = le32(chunk.data() + 4);
      const std::uint16_t align = le16(chunk.data() + 12);
      bits = le16(chunk.data() + 14);
      // Only 8- to 32-bit integer PCM and 32- or 64-bit floats pass. The block alignment must
      // equal channels times bytes per sample, so 16-bit stereo needs 4.
      const bool pcm = tag == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
      const bool floats = tag == 3 && (bits == 32 || bits == 64);
      if (!(pcm || floats) || channels == 0 || rate == 0 || rate > 0x7fffffff || align != channels * (bits / 8))
        return std::nullopt;
    } else if (id == "data") {
      // An empty data chunk or a repeated one rejects the file.
      if (data_size || size == 0) return std::nullopt;
      data_size = size;
    } else if (id == "LIST" || id == "list") {
      if (size < 4 || !src.read(body, 4, chunk)) return std::nullopt;
      if (chunk.compare(0, 4, "INFO") != 0) return std::nullopt;  // cue labels and the like
      // Read through a window, so that a list of any length costs one pass
      // and the window's memory.
      const std::uint64_t end = body + size;
      Window window(src, end);
      // Each item has a four-byte code, a little-endian length and an even-padded value. The loop
      // ends once fewer than 8 bytes remain in the list.
      for (std::uint64_t p = body + 4; end - p >= 8;) {
        const char* head = window.bytes(p, 8);
        if (!head) return std::nullopt;
        const std::uint32_t code = le32(head);
        std::uint64_t n = le32(head + 4);
        if (n > end - p - 8) return std::nullopt;  // FFmpeg searches around such a one
        if (code == 0) return std::nullopt;
        // The key stops at its first NUL, if any.
        const std::string key(c_string(std::string_view(head, 4)));
        // The pad byte is counted but clipped to what remains, so a last item may end without it.
        // For example, n 5 becomes 6, yet kept is 5 if only 5 bytes remain.
        n += n & 1;
        const std::uint64_t kept = std::min(n, end - p - 8);
        const char* value = window.bytes(p + 8, kept);
        if (!value) return std::nullopt;
        // A repeated code replaces its earlier value through set.
        tags.set(key, std::string(c_string(std::string_view(value, kept))));
        p += 8 + kept;
      }
    } else if (!(id == "fact" || id == "JUNK" || id == "junk" || id == "PAD " || id == "FLLR")) {
      return std::nullopt;  // broadcast, cue, ID3 or another chunk with facts of its own
    }
    // After an odd-sized final chunk, at can pass src.size(), which ends the loop.
    at = body + size + (size & 1);
  }
  // Both chunks are needed, in any order.
  if (!got_fmt || !data_size) return std::nullopt;
  // FFmpeg's names for the INFO codes.
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"IART", "artist"},   {"ICMT", "comment"},  {"ICOP", "copyright"}, {"ICRD", "date"},  {"IGNR", "genre"},
      {"ILNG", "language"}, {"INAM", "title"},    {"IPRD", "album"},     {"IPRT", "track"}, {"ITRK", "track"},
      {"ISFT", "encoder"},  {"ISMP", "timecode"}, {"ITCH", "encoded_by"}};
  TagDict named;
  // IPRT and ITRK both become "track", so the later value wins in named.
  for (const auto& [key, value] : tags.entries()) {
    std::string name = key;
    for (const auto& [code, generic] : kNames) {
      if (same_key(key, code)) {
        name = generic;
        break;
      }
    }
    named.set(std::move(name), value);
  }
  // named saw only the listed tags, so the earlier dropped count is carried over.
  named.add_left_out(tags.left_out());
  MediaHeaders out;
  // For example, 176400 data bytes of 16-bit stereo give 1411200 / 32 = 44100 samples, which at
  // 44100 Hz rescale to 1000000 us and are reported as 1.00 s.
  const std::uint64_t samples = (*data_size * 8) / (std::uint64_t{channels} * bits);
  if (samples > 0) {
    if (auto us = rescale(static_cast<std::int64_t>(samples), 1000000, rate)) out.duration = report_duration(*us);
  }
  out.has_audio = true;
  // One audio stream with no tags of its own.
  out.report = media_report(named, {StreamTags{"Audio", {}}});
  return out;
}

}  // namespace headers

namespace {

// A regular file opened for the readers, with its first 12 bytes.
struct Opened {
  pellucora_platform::UniqueFd fd;
  std::uint64_t size = 0;
  std::string head;
  // The source reads the whole file through the descriptor.
  headers::Source source() const { return headers::Source(fd.get(), size); }
};

// Opens read-only and close-on-exec, rejects anything fstat does not call a regular file, and
// needs 12 bytes, since callers compare signatures up to offset 12.
std::optional<Opened> open_media(const std::filesystem::path& path) {
  Opened out;
  out.fd = pellucora_platform::UniqueFd(pellucora_platform::open_fd(path, O_RDONLY | O_CLOEXEC));
  if (!out.fd) return std::nullopt;
  struct stat st {};
  if (::fstat(out.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  out.size = static_cast<std::uint64_t>(st.st_size);
  if (!out.source().read(0, std::min<std::uint64_t>(12, out.size), out.head) || out.head.size() < 12)
    return std::nullopt;
  return out;
}

// Readers are tried in a fixed order by signature. MP3 is chosen only by extension, last.
// tags_only reaches the FLAC, Matroska and MP3 readers.
std::optional<MediaHeaders> read_headers(const std::filesystem::path& path, bool tags_only) {
  const auto opened = open_media(path);
  if (!opened) return std::nullopt;
  const headers::Source src = opened->source();
  const std::string& head = opened->head;
  // FFmpeg picks its reader by the content; these forms leave it no doubt.
  if (head.compare(4, 4, "ftyp") == 0) return headers::read_iso_media(src);
  if (head.compare(0, 4, "RIFF") == 0 && head.compare(8, 4, "WAVE") == 0) return headers::read_wav(src);
  if (head.compare(0, 4, "fLaC") == 0) return headers::read_flac(src, tags_only);
  if (head.compare(0, 4, "OggS") == 0) return headers::read_ogg(src);
  if (head.compare(0, 4, "\x1a\x45\xdf\xa3") == 0) return headers::read_matroska(src, tags_only);
  if (tags_only && head.compare(0, 3, "ID3") == 0) {
    // A FLAC stream behind an ID3v2 tag, as taggers leave it: FFmpeg lists
    // the stream's comments only (its length counts from the tag's start).
    if (auto at = headers::flac_after_id3(src)) return headers::read_flac(src.from(*at), true);
  }
  if (pellucora_core::lowercase_extension(path) == "mp3") return headers::read_mp3(src, tags_only);
  return std::nullopt;
}

}  // namespace

// A full read, durations included.
std::optional<MediaHeaders> read_media_headers(const std::filesystem::path& path) { return read_headers(path, false); }

// Only Ogg, Matroska and ISO files, with "ftyp" or "moov" at offset 4, are counted; other forms
// give none.
std::optional<std::uint64_t> count_media_tags(const std::filesystem::path& path) {
  const auto opened = open_media(path);
  if (!opened) return std::nullopt;
  const headers::Source src = opened->source();
  const std::string& head = opened->head;
  if (head.compare(0, 4, "OggS") == 0) return headers::ogg_comment_count(src);
  if (head.compare(0, 4, "\x1a\x45\xdf\xa3") == 0) return headers::matroska_tag_count(src);
  if (head.compare(4, 4, "ftyp") == 0 || head.compare(4, 4, "moov") == 0) return headers::iso_tag_count(src);
  return std::nullopt;
}

// A tags-only read that keeps only the report.
std::optional<MetadataReport> read_media_tags(const std::filesystem::path& path) {
  auto read = read_headers(path, true);
  if (!read) return std::nullopt;
  return std::move(read->report);
}

}  // namespace pellucora_metadata
