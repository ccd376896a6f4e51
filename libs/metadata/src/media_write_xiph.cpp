// FLAC and Ogg tags rewritten in place: only the Vorbis comment list, its
// vendor string and every comment nobody asked about kept byte for byte. An
// Ogg file stripped keeps its pages' granules, and so its trimming, as they were. A
// FLAC file's padding takes up the difference so the frames do not move; an
// Ogg file's header pages are made anew and, when their number changes, the
// pages after them are renumbered (their granules untouched).
#include <algorithm>
#include <array>

#include "media_headers_internal.hpp"
#include "media_write.hpp"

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
  // FFmpeg lists an Ogg file's comments as its one stream's.
  if (!drop_unlisted)
    for (const auto& c : changes)
      if (c.group.kind != MetadataGroup::Kind::Track || c.group.number != 1) return std::nullopt;
  const headers::Source src(f);
  headers::OggPackets packets(src);
  auto id = packets.next();
  if (!id || !packets.first_page_alone() || !packets.page_done()) return std::nullopt;
  const std::uint64_t headers_at = packets.page_end();
  std::string_view mark;
  bool vorbis = false;
  if (id->starts_with(std::string_view("\x01vorbis", 7))) {
    vorbis = true;
    mark = std::string_view("\x03vorbis", 7);
  } else if (id->starts_with("OpusHead")) {
    mark = "OpusTags";
  } else {
    return std::nullopt;
  }
  auto comment = packets.next();
  if (!comment || !comment->starts_with(mark)) return std::nullopt;
  std::vector<std::pair<std::string, bool>> new_packets;
  const std::string_view old_list = std::string_view(*comment).substr(mark.size());
  auto list = drop_unlisted ? stripped_comments(old_list) : edited_comments(old_list, changes);
  if (!list) return std::nullopt;
  new_packets.emplace_back(std::string(mark) + *list, packets.page_done());
  if (vorbis) {
    auto setup = packets.next();
    if (!setup || !setup->starts_with(std::string_view("\x05vorbis", 7))) return std::nullopt;
    new_packets.emplace_back(std::move(*setup), true);
  }
  // The sound starts on a page of its own, as both formats require.
  if (!packets.page_done()) return std::nullopt;
  const std::uint64_t headers_end = packets.page_end();
  const std::uint32_t serial = packets.serial();

  // The header pages as they were, each checked: a damaged one is not
  // this writer's to mend.
  std::uint64_t old_pages = 0;
  std::uint32_t sequence = 0;
  for (std::uint64_t at = headers_at; at < headers_end; ++old_pages) {
    auto page = headers::ogg_page(src, at);
    if (!page || page_crc(f.substr(at, page->end - at)) != le32(f.data() + at + 22)) return std::nullopt;
    if (at == headers_at) sequence = page->sequence;
    at = page->end;
  }
  const auto pages = header_pages(new_packets, serial, sequence);
  std::string bytes;
  for (const auto& p : pages) bytes += p;
  std::vector<Splice> splices{Splice{headers_at, headers_end - headers_at, std::move(bytes)}};

  // Every page after the headers: one stream to the end of the file (a
  // chained or multiplexed file is the remux's), renumbered when the headers
  // took another number of pages.
  const auto shift = static_cast<std::uint32_t>(pages.size() - old_pages);
  bool ended = false;
  for (std::uint64_t at = headers_end; at < f.size();) {
    auto page = headers::ogg_page(src, at);
    if (!page || ended || page->serial != serial || (page->type & 2) != 0) return std::nullopt;
    ended = (page->type & 4) != 0;
    if (shift != 0) {
      const std::string_view old = f.substr(at, page->end - at);
      if (page_crc(old) != le32(old.data() + 22)) return std::nullopt;
      std::string head(old.substr(0, 18));
      head += put_le32(page->sequence + shift);
      const std::uint32_t crc = page_crc(head, old.substr(26));
      splices.push_back(Splice{at + 18, 8, put_le32(page->sequence + shift) + put_le32(crc)});
    }
    at = page->end;
  }
  return splices;
}

}  // namespace pellucora_metadata::inplace
