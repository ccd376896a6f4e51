// Rewriting a JPEG's segments while walking the file: two passes over the
// bytes (one to learn sizes and places, one to write), so that a file of many
// small segments costs no more memory than a file of few large ones.
#include <algorithm>
#include <cstring>

#include "picture/exif_bytes.hpp"
#include "picture/jpeg_markers.hpp"
#include "pellucora/metadata/segments.hpp"

namespace pellucora_metadata {

using namespace std::literals;

namespace {

constexpr std::string_view kExifPrefix = "Exif\0\0"sv;
constexpr std::string_view kMpfId = "MPF\0"sv;
constexpr std::size_t kMaxSegment = 65533;

bool is_exif(const JpegSegmentView& s) { return s.marker == 0xE1 && s.contents.starts_with(kExifPrefix); }
bool is_mpf(const JpegSegmentView& s) { return s.marker == 0xE2 && s.contents.starts_with(kMpfId); }
bool is_frame(std::uint8_t m) { return (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) || m == 0xDA; }

// Calls `visit` for every segment from after SOI up to and including the first
// scan header (or an end marker before any scan), with the same checks as the
// parser; returns where the rest of the file (the tail) starts.
template <class Visit>
std::expected<std::size_t, std::string> walk_jpeg(std::span<const std::uint8_t> b, Visit&& visit) {
  std::size_t pos = 2;
  const char* base = reinterpret_cast<const char*>(b.data());
  for (;;) {
    if (pos >= b.size()) return std::unexpected(std::string("truncated JPEG: no image data"));
    // Stray bytes before a marker are skipped, and so left out of the copy.
    const auto found = next_jpeg_marker([b](std::uint64_t at) { return at < b.size() ? b.data() + at : nullptr; }, pos);
    if (!found) return std::unexpected(std::string("truncated JPEG marker"));
    pos = static_cast<std::size_t>(*found);
    const std::uint8_t marker = b[pos++];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      visit(JpegSegmentView{marker, {}, true}, pos - 2);
      continue;
    }
    if (marker == 0xD8 || marker == 0x00) return std::unexpected(std::string("invalid JPEG marker"));
    if (marker == 0xD9) return pos - 2;
    if (b.size() - pos < 2) return std::unexpected(std::string("truncated JPEG segment length"));
    const std::size_t length = read_u16(b.data() + pos, false);
    if (length < 2 || b.size() - pos < length) return std::unexpected(std::string("truncated JPEG segment"));
    visit(JpegSegmentView{marker, std::string_view(base + pos + 2, length - 2), false}, pos + 2);
    pos += length;
    if (marker == 0xDA) return pos;
  }
}

// Just past the end marker of the picture whose scan data start at `pos`
// (later scans and the tables between them included); none when it has none.
std::optional<std::size_t> jpeg_image_end(std::span<const std::uint8_t> b, std::size_t pos) {
  while (pos + 1 < b.size()) {
    const auto* ff = static_cast<const std::uint8_t*>(std::memchr(b.data() + pos, 0xFF, b.size() - pos));
    if (!ff) return std::nullopt;
    const std::size_t i = static_cast<std::size_t>(ff - b.data());
    if (i + 1 >= b.size()) return std::nullopt;
    const std::uint8_t m = b[i + 1];
    if (m == 0xD9) return i + 2;
    if (m == 0x00 || m == 0xFF || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      pos = i + (m == 0xFF ? 1 : 2);
      continue;
    }
    // A segment between scans (tables, the next scan's header): passed by its length.
    if (i + 4 > b.size()) return std::nullopt;
    pos = i + 2 + read_u16(b.data() + i + 2, false);
  }
  return std::nullopt;
}

std::size_t written_size(const JpegSegmentView& s) { return s.standalone ? 2 : 4 + s.contents.size(); }

// One entry of a Multi-Picture index: where its size and offset are in the
// index segment's contents, and their values.
struct MpEntry {
  std::size_t field = 0;  // position of the size in the contents; the offset follows
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
};

struct MpIndex {
  bool le = false;
  std::vector<MpEntry> entries;
};

std::optional<MpIndex> read_mp_index(std::string_view contents) {
  if (contents.size() < 4 + 8) return std::nullopt;
  const auto* t = reinterpret_cast<const std::uint8_t*>(contents.data()) + 4;
  const std::size_t size = contents.size() - 4;
  MpIndex index;
  if (t[0] == 'I' && t[1] == 'I') index.le = true;
  else if (!(t[0] == 'M' && t[1] == 'M')) return std::nullopt;
  const bool le = index.le;
  const std::uint32_t ifd = read_u32(t + 4, le);
  if (ifd > size || size - ifd < 2) return std::nullopt;
  const std::uint32_t n = read_u16(t + ifd, le);
  if (size - ifd - 2 < 12ull * n) return std::nullopt;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t* e = t + ifd + 2 + 12 * i;
    if (read_u16(e, le) != 0xB002 || read_u16(e + 2, le) != 7) continue;
    const std::uint32_t count = read_u32(e + 4, le);
    const std::uint32_t at = read_u32(e + 8, le);
    if (count < 16 || at > size || size - at < count) return std::nullopt;
    for (std::uint32_t k = 0; k + 16 <= count; k += 16) {
      const std::uint8_t* entry = t + at + k;
      index.entries.push_back({4 + at + k + 4, read_u32(entry + 4, le), read_u32(entry + 8, le)});
    }
    return index;
  }
  return std::nullopt;
}

void put_u32(std::string& out, std::size_t at, std::uint32_t v, bool le) {
  for (int i = 0; i < 4; ++i) out[at + i] = char((v >> (le ? 8 * i : 8 * (3 - i))) & 0xff);
}

// A further picture in the tail: its place in the input, and its new bytes.
struct Picture {
  std::size_t entry = 0;
  std::uint64_t start = 0, size = 0;
  std::string bytes;
};

}  // namespace

std::expected<void, std::string> walk_jpeg_segments(std::span<const std::uint8_t> bytes,
                                                    const std::function<void(const JpegSegmentView&)>& visit) {
  auto walked = walk_jpeg(bytes, [&](const JpegSegmentView& s, std::size_t) { visit(s); });
  if (!walked) return std::unexpected(walked.error());
  return {};
}

bool jpeg_rendering_segment(const JpegSegmentView& s) {
  if (s.marker == 0xFE) return false;
  if (s.marker < 0xE0 || s.marker > 0xEF) return true;
  switch (s.marker) {
    // JFIF, not its extension: a JFXX segment only holds a thumbnail.
    case 0xE0: return s.contents.starts_with("JFIF\0"sv);
    case 0xE2: return s.contents.starts_with("ICC_PROFILE\0"sv) || s.contents.starts_with(kMpfId);
    case 0xEE: return s.contents.starts_with("Adobe"sv);
    default: return false;
  }
}

std::expected<void, std::string> rewrite_jpeg(std::span<const std::uint8_t> bytes, const JpegRewrite& how,
                                              const std::function<bool(std::string_view)>& sink) {
  if (how.exif && how.exif->size() + kExifPrefix.size() > kMaxSegment) {
    return std::unexpected("the EXIF data (" + std::to_string(how.exif->size()) +
                           " bytes) is too large for a JPEG segment (at most " +
                           std::to_string(kMaxSegment - kExifPrefix.size()) + ")");
  }
  // Each segment's fate is asked once, in file order (a caller may count the
  // blocks it is asked about), and remembered for the second pass: one bit a segment.
  std::vector<bool> decided;
  auto kept = [&](const JpegSegmentView& s) {
    const bool keep = !how.keep || how.keep(s);
    decided.push_back(keep);
    return keep;
  };
  const std::size_t exif_size = how.exif ? 4 + kExifPrefix.size() + how.exif->size() : 0;

  // Pass 1: where the new EXIF goes (counted in the segments other than EXIF),
  // the new header's size, and the index's place before and after.
  std::size_t others = 0, leading_app0 = 0, out_before_mpf = 0, old_head = 0;
  std::optional<std::size_t> first_exif, first_frame, mpf_k, old_mpf;
  std::string_view mpf;
  std::size_t out_head = 2;
  bool leading = true;
  auto walked = walk_jpeg(bytes, [&](const JpegSegmentView& s, std::size_t contents_at) {
    if (is_exif(s)) {
      if (!first_exif) first_exif = others;
      return;
    }
    if (leading && s.marker == 0xE0) ++leading_app0;
    else leading = false;
    if (!first_frame && is_frame(s.marker)) first_frame = others;
    if (kept(s)) {
      if (!mpf_k && is_mpf(s)) {
        mpf_k = others;
        old_mpf = contents_at + 4;
        mpf = s.contents;
        out_before_mpf = out_head;
      }
      const auto changed = how.contents ? how.contents(s) : std::nullopt;
      out_head += changed ? 4 + changed->size() : written_size(s);
    }
    ++others;
  });
  if (!walked) return std::unexpected(walked.error());
  old_head = *walked;
  std::size_t exif_at = first_exif ? *first_exif : leading_app0;
  if (first_frame) exif_at = std::min(exif_at, *first_frame);
  out_head += exif_size;

  // What follows the picture's end (a maker's or an editor's trailer) goes
  // when asked, but for the further pictures the index counts.
  std::optional<std::size_t> primary_end;
  if (how.drop_trailer) primary_end = jpeg_image_end(bytes, old_head);

  // The index, corrected for the new header and the pictures' new sizes.
  std::string new_mpf;
  std::vector<Picture> pictures;
  std::optional<MpIndex> index;
  if (mpf_k) {
    index = read_mp_index(mpf);
    if (index) {
      for (std::size_t i = 0; i < index->entries.size(); ++i) {
        const auto& e = index->entries[i];
        if (e.offset == 0) continue;
        const std::uint64_t start = *old_mpf + e.offset;
        if (start < old_head || start > bytes.size() || bytes.size() - start < e.size) continue;
        pictures.push_back({i, start, e.size, {}});
      }
      std::sort(pictures.begin(), pictures.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
      // Overlapping pictures are not what the index promises: leave them as they are.
      bool apart = true;
      for (std::size_t i = 1; i < pictures.size(); ++i)
        apart &= pictures[i - 1].start + pictures[i - 1].size <= pictures[i].start;
      // A trailer is dropped only where the pictures counted lie apart after the end.
      if (primary_end && (!apart || (!pictures.empty() && pictures.front().start < *primary_end))) primary_end.reset();
      if (!apart || (!how.picture && !primary_end)) pictures.clear();
    } else {
      primary_end.reset();  // an index that cannot be read keeps what it may count
    }
  }
  for (auto& p : pictures) {
    const std::string_view old(reinterpret_cast<const char*>(bytes.data()) + p.start, p.size);
    p.bytes = how.picture ? how.picture(old) : std::string(old);
  }
  if (index) {
    new_mpf.assign(mpf);
    const std::size_t new_at = out_before_mpf + 4 + (how.exif && exif_at <= *mpf_k ? exif_size : 0) + 4;
    const std::int64_t shift = std::int64_t(out_head) - std::int64_t(old_head);
    // Where each picture starts in the new file.
    std::int64_t grown = 0;
    std::uint64_t placed = out_head + (primary_end ? *primary_end - old_head : 0);
    std::vector<std::pair<std::uint64_t, std::int64_t>> new_start;  // input start, new start
    for (const auto& p : pictures) {
      new_start.emplace_back(p.start, primary_end ? std::int64_t(placed) : std::int64_t(p.start) + shift + grown);
      grown += std::int64_t(p.bytes.size()) - std::int64_t(p.size);
      placed += p.bytes.size();
    }
    for (std::size_t i = 0; i < index->entries.size(); ++i) {
      const auto& e = index->entries[i];
      if (e.offset == 0) {
        // The primary picture runs from the start of the file to its end marker.
        const std::int64_t v = std::int64_t(e.size) + shift;
        if (e.size != 0 && v > 0 && v <= 0xffffffffll)
          put_u32(new_mpf, e.field, static_cast<std::uint32_t>(v), index->le);
        continue;
      }
      const std::uint64_t start = *old_mpf + e.offset;
      std::int64_t at = std::int64_t(start) + shift;
      for (const auto& [from, to] : new_start) {
        if (from == start) at = to;
      }
      const std::int64_t v = at - std::int64_t(new_at);
      if (v > 0 && v <= 0xffffffffll) put_u32(new_mpf, e.field + 4, static_cast<std::uint32_t>(v), index->le);
      for (const auto& p : pictures) {
        if (p.entry == i) put_u32(new_mpf, e.field, static_cast<std::uint32_t>(p.bytes.size()), index->le);
      }
    }
  }

  // Pass 2: the new file.
  bool ok = sink("\xFF\xD8"sv);
  auto put_segment = [&](std::uint8_t marker, std::string_view head, std::string_view contents) {
    const std::size_t length = head.size() + contents.size() + 2;
    const char h[4] = {'\xFF', char(marker), char(length >> 8), char(length & 0xff)};
    ok = ok && sink(std::string_view(h, 4)) && sink(head) && sink(contents);
  };
  auto put_exif = [&] {
    if (how.exif) put_segment(0xE1, kExifPrefix, *how.exif);
  };
  std::size_t k = 0;
  bool mpf_done = false;
  (void)walk_jpeg(bytes, [&](const JpegSegmentView& s, std::size_t) {
    if (!ok || is_exif(s)) return;
    const bool keep = k < decided.size() && decided[k];
    if (k++ == exif_at) put_exif();
    if (!keep) return;
    if (s.standalone) {
      const char h[2] = {'\xFF', char(s.marker)};
      ok = ok && sink(std::string_view(h, 2));
    } else if (!mpf_done && is_mpf(s)) {
      mpf_done = true;
      put_segment(s.marker, {}, new_mpf);
    } else if (auto changed = how.contents ? how.contents(s) : std::nullopt) {
      put_segment(s.marker, {}, *changed);
    } else {
      put_segment(s.marker, {}, s.contents);
    }
  });
  if (k <= exif_at) put_exif();
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (primary_end) {
    ok = ok && sink(all.substr(old_head, *primary_end - old_head));
    for (const auto& p : pictures) ok = ok && sink(p.bytes);
  } else {
    std::size_t from = old_head;
    for (const auto& p : pictures) {
      ok = ok && sink(all.substr(from, p.start - from)) && sink(p.bytes);
      from = p.start + p.size;
    }
    ok = ok && sink(all.substr(from));
  }
  if (!ok) return std::unexpected(std::string());
  return {};
}

}  // namespace pellucora_metadata
