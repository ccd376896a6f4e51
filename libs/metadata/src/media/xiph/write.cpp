// FLAC and Ogg tags rewritten in place: only the Vorbis comment list, its
// vendor string and every comment nobody asked about kept byte for byte. An
// Ogg file stripped keeps its pages' granules, and so its trimming, as they were. A
// FLAC file's padding takes up the difference so the frames do not move; an
// Ogg file's header pages are made anew and, when their number changes, the
// pages after them are renumbered (their granules untouched).
#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>

#include "media/headers_internal.hpp"
#include "media/write.hpp"
#include "pellucora/platform/run_stop.hpp"

namespace pellucora_metadata::inplace {

namespace {

using headers::le32;

std::string put_le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
          static_cast<char>(v >> 24)};
}

bool same_letters(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The comment list with the changes made: each changed name's first comment
// takes the new value under the spelling FFmpeg shows (its last comment's),
// its other comments go; pictures and chapters stay as they are. None when
// a change names nothing here, or the list is broken.
std::optional<std::string> edited_comments(std::string_view list_bytes, const std::vector<TagChange>& changes) {
  auto list = headers::split_vorbis_comments(list_bytes);
  if (!list) return std::nullopt;
  struct Comment {
    std::string_view bytes;
    std::string_view key;  ///< empty for a comment FFmpeg does not list
    std::string name;
    std::optional<std::string> replaced;
    bool dropped = false;
  };
  std::vector<Comment> comments;
  comments.reserve(list->comments.size());
  for (const std::string_view bytes : list->comments) {
    Comment c{bytes, {}, {}, std::nullopt};
    const auto eq = bytes.find('=');
    if (eq != std::string_view::npos && eq != 0 && eq + 1 != bytes.size() &&
        headers::vorbis_key_is_tag(bytes.substr(0, eq))) {
      // FFmpeg's reading of a zero byte is not this writer's to guess.
      if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
      c.key = bytes.substr(0, eq);
      c.name = headers::vorbis_tag_name(c.key);
    }
    comments.push_back(std::move(c));
  }
  if (pellucora_platform::stop_requested()) return std::nullopt;
  for (const auto& change : changes) {
    if (change.value && change.value->find('\0') != std::string::npos) return std::nullopt;
    std::vector<std::size_t> hits;
    for (std::size_t i = 0; i < comments.size(); ++i)
      if (!comments[i].key.empty() && same_letters(comments[i].name, change.name)) hits.push_back(i);
    if (hits.empty()) return std::nullopt;
    // Two spellings FFmpeg merges into one name ("ALBUMARTIST" and
    // "album_artist"): which one it shows is not this writer's to guess.
    for (std::size_t i : hits)
      if (!same_letters(comments[i].key, comments[hits[0]].key)) return std::nullopt;
    for (std::size_t i : hits) comments[i].dropped = true;
    if (change.value) {
      comments[hits[0]].dropped = false;
      comments[hits[0]].replaced = std::string(comments[hits.back()].key) + "=" + *change.value;
    }
  }
  std::string out(list->vendor);
  std::uint64_t count = 0;
  for (const auto& c : comments) count += c.dropped ? 0 : 1;
  if (count > 0xffffffffu) return std::nullopt;
  out += put_le32(static_cast<std::uint32_t>(count));
  auto put = [&](std::string_view comment) {
    if (comment.size() > 0xffffffffu) return false;
    out += put_le32(static_cast<std::uint32_t>(comment.size()));
    out += comment;
    return true;
  };
  for (const auto& c : comments) {
    if (c.dropped) continue;
    if (!put(c.replaced ? std::string_view(*c.replaced) : c.bytes)) return std::nullopt;
  }
  out += list->rest;
  return out;
}

// The comment list of a copy without tags: only what FFmpeg reads as the
// stream's structure stays, the chapters' times and a channel mask; every
// tag, picture and chapter title goes. The vendor string names the encoder
// and stays. None when the list is broken.
std::optional<std::string> stripped_comments(std::string_view list_bytes) {
  auto list = headers::split_vorbis_comments(list_bytes);
  if (!list) return std::nullopt;
  std::vector<std::string_view> kept;
  for (const std::string_view c : list->comments) {
    const std::string_view key = c.substr(0, c.find('='));
    const bool chapter_time = key.size() > 7 && same_letters(key.substr(0, 7), "CHAPTER") &&
                              key.find_first_not_of("0123456789", 7) == std::string_view::npos;
    if (chapter_time || same_letters(key, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK")) kept.push_back(c);
  }
  std::string out(list->vendor);
  out += put_le32(static_cast<std::uint32_t>(kept.size()));
  for (const std::string_view c : kept) {
    out += put_le32(static_cast<std::uint32_t>(c.size()));
    out += c;
  }
  out += list->rest;
  return out;
}

constexpr unsigned kPadding = 1;
constexpr unsigned kComments = 4;
constexpr std::uint32_t kMaxBlock = (1u << 24) - 1;
// Far more blocks than any encoder or tagger writes; past them the remux decides.
constexpr std::size_t kMaxBlocks = 4096;

std::string block_header(unsigned type, bool last, std::uint32_t size) {
  return {static_cast<char>(type | (last ? 0x80 : 0)), static_cast<char>((size >> 16) & 0xff),
          static_cast<char>((size >> 8) & 0xff), static_cast<char>(size & 0xff)};
}

}  // namespace

std::optional<std::vector<Splice>> flac_splices(std::string_view f, const std::vector<TagChange>& changes) {
  for (const auto& c : changes)
    if (c.group.kind != MetadataGroup::Kind::File) return std::nullopt;  // FFmpeg lists FLAC tags as the file's
  const headers::Source src(f);
  std::vector<headers::FlacBlock> blocks;
  const bool walked = f.substr(0, 4) == "fLaC" && headers::flac_blocks(src, [&](const headers::FlacBlock& b) {
                        if (blocks.size() >= kMaxBlocks) return false;
                        blocks.push_back(b);
                        return true;
                      });
  if (!walked || blocks.empty() || blocks[0].type != 0) return std::nullopt;
  const std::uint64_t frames_at = blocks.back().at + 4 + blocks.back().size;
  // A file without comments has no tags to change: only the reader's one
  // block is taken.
  std::optional<std::size_t> comment_block;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].type != kComments) continue;
    if (comment_block) return std::nullopt;
    comment_block = i;
  }
  if (!comment_block) return std::nullopt;

  // The blocks as they will be, in order: each an old one (its bytes kept
  // when it has no new `body`) or a new one.
  struct Out {
    std::optional<std::size_t> old;
    unsigned type = 0;
    std::uint32_t size = 0;
    std::optional<std::string> body;
    bool last = false;
  };
  std::vector<Out> out;
  out.reserve(blocks.size() + 2);
  for (std::size_t i = 0; i < blocks.size(); ++i) out.push_back(Out{i, blocks[i].type, blocks[i].size});
  const auto& old = blocks[*comment_block];
  auto body = edited_comments(f.substr(old.at + 4, old.size), changes);
  if (!body || body->size() > kMaxBlock) return std::nullopt;
  const std::int64_t grows = static_cast<std::int64_t>(body->size()) - old.size;
  const std::size_t comment_at = *comment_block;
  out[comment_at].size = static_cast<std::uint32_t>(body->size());
  out[comment_at].body = std::move(*body);

  // Padding takes up the difference, the block after the comments first.
  if (grows != 0) {
    std::vector<std::size_t> order;
    if (comment_at + 1 < out.size() && out[comment_at + 1].type == kPadding) order.push_back(comment_at + 1);
    for (std::size_t i = 0; i < out.size(); ++i)
      if (out[i].type == kPadding && i != comment_at + 1) order.push_back(i);
    bool absorbed = false;
    for (std::size_t i : order) {
      const std::int64_t size = static_cast<std::int64_t>(out[i].size) - grows;
      if (size >= 0 && size <= kMaxBlock) {
        out[i].size = static_cast<std::uint32_t>(size);
        out[i].body = std::string(out[i].size, '\0');
        absorbed = true;
        break;
      }
      if (size == -4) {
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
        absorbed = true;
        break;
      }
    }
    // Room freed with no padding to take it becomes padding.
    if (!absorbed && grows <= -4) {
      const auto size = static_cast<std::uint32_t>(-grows - 4);
      if (size <= kMaxBlock)
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(comment_at) + 1,
                   Out{std::nullopt, kPadding, size, std::string(size, '\0')});
    }
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i].last = i + 1 == out.size();

  // Splices in the file's order: new blocks join the splice of the old
  // block they come before, so no two splices start at one place.
  std::vector<Splice> splices;
  std::string pending;
  std::size_t next_old = 0;
  auto flush_old = [&](std::size_t upto) {
    // Old blocks before `upto` that are not in the new list go.
    for (; next_old < upto; ++next_old) {
      const auto& b = blocks[next_old];
      splices.push_back(Splice{b.at, 4 + std::uint64_t{b.size}, std::move(pending)});
      pending.clear();
    }
  };
  for (const auto& o : out) {
    if (!o.old) {
      pending += block_header(o.type, o.last, o.size);
      pending += *o.body;
      continue;
    }
    flush_old(*o.old);
    const auto& b = blocks[*o.old];
    next_old = *o.old + 1;
    if (o.body) {
      splices.push_back(
          Splice{b.at, 4 + std::uint64_t{b.size}, pending + block_header(o.type, o.last, o.size) + *o.body});
    } else if (!pending.empty() || o.last != b.last) {
      splices.push_back(Splice{b.at, 4, pending + block_header(o.type, o.last, o.size)});
    }
    pending.clear();
  }
  flush_old(blocks.size());
  if (!pending.empty()) splices.push_back(Splice{frames_at, 0, std::move(pending)});
  return splices;
}

namespace {

// Ogg's page checksum: CRC-32 with the polynomial 0x04c11db7, most
// significant bit first, starting from 0 (not zlib's reflected one).
constexpr std::array<std::uint32_t, 256> kOggCrc = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
    table[i] = r;
  }
  return table;
}();

// The checksum of a page whose own checksum field reads zero.
std::uint32_t page_crc(std::string_view header_to_sequence, std::string_view rest) {
  std::uint32_t crc = 0;
  auto feed = [&](std::string_view bytes) {
    for (unsigned char c : bytes) crc = (crc << 8) ^ kOggCrc[((crc >> 24) ^ c) & 0xff];
  };
  feed(header_to_sequence);
  feed(std::string_view("\0\0\0\0", 4));
  feed(rest);
  return crc;
}

std::uint32_t page_crc(std::string_view page) { return page_crc(page.substr(0, 22), page.substr(26)); }

// Header packets laid out as pages of the stream, numbered from `sequence`;
// after a packet marked as having ended its page in the old layout, a new
// page starts here too.
std::vector<std::string> header_pages(const std::vector<std::pair<std::string, bool>>& packets, std::uint32_t serial,
                                      std::uint32_t sequence) {
  struct Page {
    bool continued = false;
    bool packet_ends = false;
    std::string lacing, data;
  };
  std::vector<Page> pages(1);
  for (std::size_t k = 0; k < packets.size(); ++k) {
    const std::string& p = packets[k].first;
    std::size_t pos = 0;
    for (;;) {
      if (pages.back().lacing.size() == 255) pages.push_back(Page{pos > 0});
      const std::size_t n = std::min<std::size_t>(p.size() - pos, 255);
      pages.back().lacing += static_cast<char>(n);
      pages.back().data += p.substr(pos, n);
      pos += n;
      if (n < 255) break;
    }
    pages.back().packet_ends = true;
    if (packets[k].second && k + 1 < packets.size() && !pages.back().lacing.empty()) pages.push_back(Page{});
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const Page& pg = pages[i];
    std::string h("OggS\0", 5);
    h += static_cast<char>(pg.continued ? 1 : 0);
    // No packet ends on the page: no granule either.
    const std::string granule = pg.packet_ends ? std::string(8, '\0') : std::string(8, '\xff');
    h += granule;
    h += put_le32(serial);
    h += put_le32(sequence + static_cast<std::uint32_t>(i));
    const std::string rest = std::string(1, static_cast<char>(pg.lacing.size())) + pg.lacing + pg.data;
    h += put_le32(page_crc(h, rest));
    out.push_back(h + rest);
  }
  return out;
}

}  // namespace

std::optional<std::vector<Splice>> ogg_splices(std::string_view f, const std::vector<TagChange>& changes,
                                               bool drop_unlisted) {
  // FFmpeg lists each stream's comments as that stream's tags, the streams
  // in the order of their first pages.
  const headers::Source src(f);
  std::size_t made = 0;
  std::vector<bool> vorbis;
  auto streams = headers::ogg_headers(src, [&](std::string_view id) -> std::optional<std::size_t> {
    ++made;
    const bool edited = drop_unlisted || std::any_of(changes.begin(), changes.end(), [&](const TagChange& c) {
                          return c.group.kind == MetadataGroup::Kind::Track && c.group.number == made;
                        });
    vorbis.push_back(id.starts_with(std::string_view("\x01vorbis", 7)));
    if (vorbis.back()) return 2;
    if (id.starts_with("OpusHead")) return 1;
    // A stream of another codec keeps its pages as they are, when none of its comments change.
    if (edited) return std::nullopt;
    return 0;
  });
  if (!streams) return std::nullopt;
  for (const auto& c : changes)
    if (c.group.kind != MetadataGroup::Kind::Track || c.group.number < 1 || c.group.number > streams->size())
      return std::nullopt;

  std::vector<Splice> splices;
  std::unordered_map<std::uint32_t, std::int64_t> shifts;  ///< by serial: how many more pages its headers take
  std::unordered_map<std::uint32_t, std::uint64_t> headers_end;
  for (std::size_t k = 0; k < streams->size(); ++k) {
    const auto& s = (*streams)[k];
    std::vector<TagChange> mine;
    for (const auto& c : changes)
      if (c.group.number == k + 1) mine.push_back(c);
    if (mine.empty() && !drop_unlisted) continue;
    const std::string_view mark = vorbis[k] ? std::string_view("\x03vorbis", 7) : "OpusTags";
    const std::string& comment = s.packets[1];
    if (!comment.starts_with(mark)) return std::nullopt;
    std::vector<std::pair<std::string, bool>> new_packets;
    const std::string_view old_list = std::string_view(comment).substr(mark.size());
    auto list = drop_unlisted ? stripped_comments(old_list) : edited_comments(old_list, mine);
    if (!list) return std::nullopt;
    new_packets.emplace_back(std::string(mark) + *list, s.ended_page[1]);
    if (vorbis[k]) {
      if (!s.packets[2].starts_with(std::string_view("\x05vorbis", 7))) return std::nullopt;
      new_packets.emplace_back(s.packets[2], true);
    }
    // The sound starts on a page of its own, as both formats require.
    if (!s.ended_page.back()) return std::nullopt;
    // The header pages as they were, each checked: a damaged one is not
    // this writer's to mend. The new ones take the place of the first.
    const auto old_pages = std::span(s.pages).subspan(1);
    for (const auto& [at, end] : old_pages)
      if (page_crc(f.substr(at, end - at)) != le32(f.data() + at + 22)) return std::nullopt;
    const std::uint32_t sequence = le32(f.data() + old_pages.front().first + 18);
    const auto pages = header_pages(new_packets, s.serial, sequence);
    std::string bytes;
    for (const auto& p : pages) bytes += p;
    for (std::size_t i = 0; i < old_pages.size(); ++i) {
      const auto& [at, end] = old_pages[i];
      splices.push_back(Splice{at, end - at, i == 0 ? std::move(bytes) : std::string()});
    }
    shifts[s.serial] = static_cast<std::int64_t>(pages.size()) - static_cast<std::int64_t>(old_pages.size());
    headers_end[s.serial] = old_pages.back().second;
  }

  // Every page after the first ones: of the streams already seen, none
  // after its last (a chained file is the remux's), and each page after an
  // edited stream's headers renumbered when they took another number of pages.
  std::unordered_map<std::uint32_t, bool> ended;
  for (const auto& s : *streams) ended[s.serial] = false;
  for (std::uint64_t at = streams->front().after_bos; at < f.size();) {
    auto page = headers::ogg_page(src, at);
    if (!page || (page->type & 2) != 0) return std::nullopt;
    auto e = ended.find(page->serial);
    if (e == ended.end() || e->second) return std::nullopt;
    e->second = (page->type & 4) != 0;
    const auto shift = shifts.find(page->serial);
    if (shift != shifts.end() && shift->second != 0 && at >= headers_end[page->serial]) {
      const std::string_view old = f.substr(at, page->end - at);
      if (page_crc(old) != le32(old.data() + 22)) return std::nullopt;
      const auto sequence = static_cast<std::uint32_t>(page->sequence + shift->second);
      std::string head(old.substr(0, 18));
      head += put_le32(sequence);
      const std::uint32_t crc = page_crc(head, old.substr(26));
      splices.push_back(Splice{at + 18, 8, put_le32(sequence) + put_le32(crc)});
    }
    at = page->end;
  }
  return splices;
}

}  // namespace pellucora_metadata::inplace
