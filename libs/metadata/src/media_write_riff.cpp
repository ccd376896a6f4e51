// WAV and AVI tags rewritten in place: the INFO list and an AVI's capture
// date (`IDIT`). A WAV's chunks may move, nothing points at them; an AVI's
// index may count from the file's start, so there every chunk stays where it
// is: a list that shrinks leaves a JUNK chunk after it, one that grows takes
// the room from the JUNK chunk that follows it.
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "media_headers_internal.hpp"
#include "media_write.hpp"

namespace pellucora_metadata::inplace {

namespace {

using headers::le32;

std::string put_le32(std::uint64_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

struct Chunk {
  std::string_view id;
  std::uint64_t start = 0;
  std::uint64_t body = 0;
  std::uint64_t size = 0;  ///< as declared
  std::uint64_t end = 0;   ///< past its pad byte
};

std::optional<Chunk> chunk_at(std::string_view f, std::uint64_t at, std::uint64_t end) {
  if (end < at || end - at < 8) return std::nullopt;
  const std::uint64_t size = le32(f.data() + at + 4);
  if (size > end - at - 8) return std::nullopt;
  return Chunk{f.substr(at, 4), at, at + 8, size, std::min(end, at + 8 + size + (size & 1))};
}

bool same_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

// The name FFmpeg lists an INFO item by.
std::string info_name(std::string_view id, bool avi) {
  static constexpr std::pair<std::string_view, std::string_view> kWav[] = {
      {"IART", "artist"},   {"ICMT", "comment"},  {"ICOP", "copyright"}, {"ICRD", "date"},  {"IGNR", "genre"},
      {"ILNG", "language"}, {"INAM", "title"},    {"IPRD", "album"},     {"IPRT", "track"}, {"ITRK", "track"},
      {"ISFT", "encoder"},  {"ISMP", "timecode"}, {"ITCH", "encoded_by"}};
  static constexpr std::pair<std::string_view, std::string_view> kAvi[] = {
      {"isbj", "subject"}, {"inam", "title"}, {"iart", "artist"},  {"icop", "copyright"},
      {"icmt", "comment"}, {"ignr", "genre"}, {"iprd", "product"}, {"isft", "software"}};
  const std::string code(id.substr(0, id.find('\0')));
  if (avi) {
    for (const auto& [c, name] : kAvi)
      if (same_letters(code, c)) return std::string(name);
  } else {
    for (const auto& [c, name] : kWav)
      if (same_letters(code, c)) return std::string(name);
  }
  return code;
}

// With `extra` zero bytes after the text's end, which readers drop with it.
std::string info_item(std::string_view id, std::string_view value, std::size_t extra = 0) {
  std::string out(id);
  out += put_le32(value.size() + 1 + extra);
  out += value;
  out += std::string(1 + extra, '\0');
  if (out.size() & 1) out += '\0';
  return out;
}

// "Mon Sep 10 20:52:00 2012\n", as cameras write the date FFmpeg reads back.
std::optional<std::string> idit_text(std::string_view value) {
  auto t = parse_media_time(value);
  if (!t) return std::nullopt;
  const std::time_t seconds = static_cast<std::time_t>(*t);
  std::tm tm{};
  if (!::gmtime_r(&seconds, &tm) || tm.tm_year + 1900 > 9999) return std::nullopt;
  char text[64];
  if (std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y\n", &tm) == 0) return std::nullopt;
  return std::string(text);
}

struct InfoList {
  Chunk list;
  std::vector<Chunk> items;
  std::vector<Chunk> parents;  ///< the RIFF chunk first
  const Chunk* next = nullptr;
};

}  // namespace

std::optional<std::vector<Splice>> riff_splices(std::string_view f, const std::vector<TagChange>& changes) {
  if (f.size() < 12) return std::nullopt;
  // A file cut short (as cameras leave one when the card fills) declares more
  // than it holds: its chunks are read up to its end, as FFmpeg reads them.
  const std::uint64_t declared = le32(f.data() + 4);
  const std::optional<Chunk> riff =
      Chunk{f.substr(0, 4), 0, 8, declared, std::min<std::uint64_t>(f.size(), 8 + declared + (declared & 1))};
  if (riff->size < 4) return std::nullopt;
  const bool avi = f.substr(8, 4) == "AVI ";
  if (!avi && f.substr(8, 4) != "WAVE") return std::nullopt;
  std::vector<Chunk> top;
  for (std::uint64_t at = 12; at < riff->end;) {
    if (riff->end - at < 8) break;
    auto c = chunk_at(f, at, riff->end);
    if (!c || top.size() > 100000) return std::nullopt;
    top.push_back(*c);
    at = c->end;
  }
  std::vector<InfoList> lists;
  std::vector<Chunk> dates;  // IDIT
  auto walk_list = [&](const std::vector<Chunk>& level, const std::vector<Chunk>& parents, auto&& self) -> bool {
    for (std::size_t i = 0; i < level.size(); ++i) {
      const Chunk& c = level[i];
      if (avi && c.id == "IDIT") dates.push_back(c);
      if (c.id != "LIST" || c.size < 4) continue;
      const std::string_view type = f.substr(c.body, 4);
      // An AVI's INFO list may also sit in its header list, one level down.
      if (type != "INFO" && !(avi && type == "hdrl" && parents.size() == 1)) continue;
      std::vector<Chunk> inner;
      for (std::uint64_t at = c.body + 4; at < c.body + c.size;) {
        if (c.body + c.size - at < 8) break;
        auto item = chunk_at(f, at, c.body + c.size);
        if (!item) return false;
        inner.push_back(*item);
        at = item->end;
      }
      if (type == "INFO") {
        lists.push_back(InfoList{c, inner, parents, nullptr});
      } else {
        auto deeper = parents;
        deeper.push_back(c);
        if (!self(inner, deeper, self)) return false;
      }
    }
    return true;
  };
  if (!walk_list(top, {*riff}, walk_list)) return std::nullopt;
  // Room for a list to grow into: the chunk after a top-level one.
  for (auto& l : lists) {
    if (l.parents.size() != 1) continue;
    for (std::size_t i = 0; i + 1 < top.size(); ++i)
      if (top[i].start == l.list.start) l.next = &top[i + 1];
  }

  std::vector<Splice> out;
  std::vector<std::vector<std::optional<std::string>>> rewritten(lists.size());
  for (std::size_t k = 0; k < lists.size(); ++k) rewritten[k].assign(lists[k].items.size(), std::nullopt);
  std::vector<std::vector<bool>> touched(lists.size());
  for (std::size_t k = 0; k < lists.size(); ++k) touched[k].assign(lists[k].items.size(), false);
  for (const auto& c : changes) {
    if (c.group.kind != MetadataGroup::Kind::File) return std::nullopt;
    bool found = false;
    if (avi && c.name == "creation_time") {
      for (const auto& d : dates) {
        found = true;
        if (!c.value) {
          out.push_back(Splice{d.start, 4, "JUNK"});
          continue;
        }
        auto text = idit_text(*c.value);
        if (!text || text->size() > d.size) return std::nullopt;
        text->resize(d.size, '\0');
        out.push_back(Splice{d.body, d.size, std::move(*text)});
      }
    }
    for (std::size_t k = 0; k < lists.size(); ++k) {
      for (std::size_t i = 0; i < lists[k].items.size(); ++i) {
        const Chunk& item = lists[k].items[i];
        if (info_name(item.id, avi) != c.name) continue;
        found = true;
        touched[k][i] = true;
        if (c.value) {
          if (c.value->find('\0') != std::string::npos || c.value->size() > 0xfffffff0u) return std::nullopt;
          rewritten[k][i] = info_item(item.id, *c.value);
        }
      }
    }
    if (!found) return std::nullopt;
  }
  std::int64_t riff_growth = 0;
  for (std::size_t k = 0; k < lists.size(); ++k) {
    const InfoList& l = lists[k];
    if (std::none_of(touched[k].begin(), touched[k].end(), [](bool b) { return b; })) continue;
    auto list_bytes = [&] {
      std::string body = "INFO";
      for (std::size_t i = 0; i < l.items.size(); ++i) {
        const Chunk& item = l.items[i];
        if (!touched[k][i]) body += f.substr(item.start, item.end - item.start);
        else if (rewritten[k][i]) body += *rewritten[k][i];
      }
      return "LIST" + put_le32(body.size()) + body;
    };
    std::string list = list_bytes();
    const std::uint64_t old_size = l.list.end - l.list.start;
    std::int64_t delta = static_cast<std::int64_t>(list.size()) - static_cast<std::int64_t>(old_size);
    // Too little room left for a JUNK chunk: a new text ends in more zero bytes.
    if (avi && delta < 0 && delta > -8) {
      for (std::size_t i = l.items.size(); i-- > 0;) {
        if (!rewritten[k][i]) continue;
        const std::string_view item = *rewritten[k][i];
        const std::uint64_t declared = le32(item.data() + 4);
        rewritten[k][i] = info_item(item.substr(0, 4), item.substr(8, declared - 1), static_cast<std::size_t>(-delta));
        list = list_bytes();
        delta = 0;
        break;
      }
    }
    if (!avi) {
      out.push_back(Splice{l.list.start, old_size, std::move(list)});
      riff_growth += delta;
      continue;
    }
    if (delta < 0) {
      if (-delta < 8) return std::nullopt;
      list += "JUNK" + put_le32(static_cast<std::uint64_t>(-delta - 8)) + std::string(-delta - 8, '\0');
      out.push_back(Splice{l.list.start, old_size, std::move(list)});
    } else if (delta > 0) {
      const Chunk* junk = l.next;
      if (!junk || junk->id != "JUNK" || junk->end - junk->start < static_cast<std::uint64_t>(delta) + 8)
        return std::nullopt;
      const std::uint64_t left = junk->end - junk->start - static_cast<std::uint64_t>(delta) - 8;
      list += "JUNK" + put_le32(left) + std::string(left, '\0');
      out.push_back(Splice{l.list.start, junk->end - l.list.start, std::move(list)});
    } else {
      out.push_back(Splice{l.list.start, old_size, std::move(list)});
    }
  }
  if (riff_growth != 0) {
    const std::int64_t size = static_cast<std::int64_t>(riff->size) + riff_growth;
    if (size < 4 || size > 0xffffffffLL) return std::nullopt;
    out.push_back(Splice{4, 4, put_le32(static_cast<std::uint64_t>(size))});
  }
  std::sort(out.begin(), out.end(), [](const Splice& a, const Splice& b) { return a.at < b.at; });
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i - 1].at + out[i - 1].length > out[i].at) return std::nullopt;
  return out;
}

}  // namespace pellucora_metadata::inplace
