// WAV and AVI metadata rewritten in place: the INFO lists, a broadcast WAV's
// `bext` fields, an AVI's capture date (`IDIT`), and for a copy without
// metadata or without the camera the chunks that hold them.
//
// Nothing points at a WAV's chunks, so they may move, grow and go. An AVI's
// indexes point into the file: there a chunk that goes becomes JUNK of its
// size, a list that shrinks leaves a JUNK chunk after it, and one that grows
// takes its room from a JUNK chunk that follows it. Without one, what follows
// moves and every offset that points past the list is mended (an idx1 that
// counts from the file's start, the OpenDML indexes); an offset that cannot
// be mended refuses the edit, since a remux would lose the camera's chunks and
// change the codec's tag.
#include <algorithm>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "media/headers_internal.hpp"
#include "media/write.hpp"
#include "picture/xmp_edit.hpp"

namespace pellucora_metadata::inplace {

namespace {

using headers::le32;

// A real file has a handful of chunks at each level; a crafted one of millions costs no more than this.
constexpr std::size_t kMaxChunks = 100000;

std::string put_le32(std::uint64_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

std::string put_le64(std::uint64_t v) { return put_le32(v & 0xffffffffu) + put_le32(v >> 32); }

std::uint64_t le64(const char* p) { return std::uint64_t{le32(p)} | (std::uint64_t{le32(p + 4)} << 32); }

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

// The chunks from `from` to `to`; none when one claims more than is there.
std::optional<std::vector<Chunk>> chunks_in(std::string_view f, std::uint64_t from, std::uint64_t to) {
  std::vector<Chunk> out;
  for (std::uint64_t at = from; at < to && to - at >= 8;) {
    auto c = chunk_at(f, at, to);
    if (!c || out.size() >= kMaxChunks) return std::nullopt;
    out.push_back(*c);
    at = c->end;
  }
  return out;
}

std::string_view list_type(std::string_view f, const Chunk& c) {
  return (c.id == "LIST" && c.size >= 4) ? f.substr(c.body, 4) : std::string_view{};
}

std::optional<std::vector<Chunk>> exif_items(std::string_view f, const Chunk& c) {
  if (list_type(f, c) != "exif") return std::nullopt;
  return chunks_in(f, c.body + 4, c.body + c.size);
}

bool same_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

// The name FFmpeg lists an INFO item by: an AVI's own words first, then the
// words both readers share.
std::string info_name(std::string_view id, bool avi) {
  static constexpr std::pair<std::string_view, std::string_view> kRiff[] = {
      {"IART", "artist"},   {"ICMT", "comment"},  {"ICOP", "copyright"}, {"ICRD", "date"},  {"IGNR", "genre"},
      {"ILNG", "language"}, {"INAM", "title"},    {"IPRD", "album"},     {"IPRT", "track"}, {"ITRK", "track"},
      {"ISFT", "encoder"},  {"ISMP", "timecode"}, {"ITCH", "encoded_by"}};
  static constexpr std::pair<std::string_view, std::string_view> kAvi[] = {
      {"isbj", "subject"}, {"inam", "title"}, {"iart", "artist"},  {"icop", "copyright"},
      {"icmt", "comment"}, {"ignr", "genre"}, {"iprd", "product"}, {"isft", "software"}};
  const std::string code(id.substr(0, id.find('\0')));
  if (avi)
    for (const auto& [c, name] : kAvi)
      if (same_letters(code, c)) return std::string(name);
  for (const auto& [c, name] : kRiff)
    if (same_letters(code, c)) return std::string(name);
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

// Whether `v` is a calendar date: four digits of year, two of month and two
// of day, each pair of parts joined by one of `separators`.
bool calendar_date(std::string_view v, std::string_view separators) {
  if (v.size() != 10 || separators.find(v[4]) == std::string_view::npos ||
      separators.find(v[7]) == std::string_view::npos)
    return false;
  int parts[3] = {};
  constexpr std::size_t at[3] = {0, 5, 8}, width[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i)
    for (std::size_t k = 0; k < width[i]; ++k) {
      const char c = v[at[i] + k];
      if (c < '0' || c > '9') return false;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  const int year = parts[0], month = parts[1], day = parts[2];
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month >= 1 && month <= 12 && day >= 1 && day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// Whether `v` is a time of day: hours, minutes and seconds of two digits each,
// joined by one of `separators`.
bool clock_time(std::string_view v, std::string_view separators) {
  if (v.size() != 8 || separators.find(v[2]) == std::string_view::npos ||
      separators.find(v[5]) == std::string_view::npos)
    return false;
  int parts[3] = {};
  for (int i = 0; i < 3; ++i)
    for (std::size_t k = 0; k < 2; ++k) {
      const char c = v[3 * i + k];
      if (c < '0' || c > '9') return false;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  return parts[0] <= 23 && parts[1] <= 59 && parts[2] <= 59;
}

// An AVI's capture date (`IDIT`) is free text to the format, but FFmpeg
// lists it only in two forms: a camera's "Mon Sep 10 20:52:00 2012" and
// "2009/10/27 12:14:34" (listed with hyphens). The new date is written in the
// form the chunk held, in the other when that one does not fit its room, and
// a date alone as "2020/01/01" (listed as given); the reason when it cannot
// be written so that it reads back as given.
std::expected<std::string, std::string> idit_text(std::string_view value, std::string_view was, std::uint64_t room) {
  const std::string refused =
      "`file/creation_time` of an AVI is its capture date: give a date and time, as 2020-01-01 15:04:43, or a date, as "
      "2020-01-01";
  const std::string too_long =
      fmt::format("`file/creation_time`: the AVI's capture date chunk holds {} bytes, too few for the new date", room);
  if (calendar_date(value, "-")) {
    std::string text(value);
    text[4] = text[7] = '/';
    if (text.size() > room) return std::unexpected(too_long);
    return text;
  }
  auto t = parse_media_time(value);
  if (!t) return std::unexpected(refused);
  const std::time_t seconds = static_cast<std::time_t>(*t);
  std::tm tm{};
  if (!::gmtime_r(&seconds, &tm) || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 1000)
    return std::unexpected(refused);
  char camera[64], slashes[64];
  if (std::strftime(camera, sizeof camera, "%a %b %d %H:%M:%S %Y\n", &tm) == 0 ||
      std::strftime(slashes, sizeof slashes, "%Y/%m/%d %H:%M:%S", &tm) == 0)
    return std::unexpected(refused);
  const bool slash_form = was.size() > 7 && was[4] == '/' && was[7] == '/';
  const std::string_view forms[2] = {slash_form ? slashes : camera, slash_form ? camera : slashes};
  for (std::string_view text : forms)
    if (text.size() <= room) return std::string(text);
  return std::unexpected(too_long);
}

// ---- The broadcast extension (EBU Tech 3285): fixed fields, then the coding
// history to the chunk's end. FFmpeg lists the text fields by its own words.

struct BextField {
  std::string_view name;
  std::uint64_t at;
  std::uint64_t width;
};
constexpr std::uint64_t kBextDate = 320;
constexpr std::uint64_t kBextTime = 330;
constexpr BextField kBextText[] = {{"comment", 0, 256},
                                   {"encoded_by", 256, 32},
                                   {"originator_reference", 288, 32},
                                   {"date", kBextDate, 10},
                                   {"creation_time", kBextTime, 8}};
constexpr std::uint64_t kBextTimeReference = 338;
constexpr std::uint64_t kBextVersion = 346;
constexpr std::uint64_t kBextUmid = 348;
constexpr std::uint64_t kBextFixed = 602;

bool bext_name(std::string_view name) {
  return name == "time_reference" || name == "umid" || name == "coding_history" ||
         std::any_of(std::begin(kBextText), std::end(kBextText), [&](const BextField& b) { return b.name == name; });
}

std::optional<std::uint64_t> decimal_u64(std::string_view v) {
  if (v.empty() || v.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// "0x" and 64 or 128 hexadecimal digits, as FFmpeg shows a UMID.
std::optional<std::string> umid_bytes(std::string_view v) {
  if (v.size() < 2 || v[0] != '0' || (v[1] | 0x20) != 'x') return std::nullopt;
  v.remove_prefix(2);
  if (v.size() != 64 && v.size() != 128) return std::nullopt;
  std::string out(64, '\0');
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  for (std::size_t i = 0; i < v.size(); i += 2) {
    const int hi = digit(v[i]), lo = digit(v[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i / 2] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string public_name(const TagChange& c) { return group_text(c.group) + "/" + c.name; }

// The new bext body, or why the change cannot be written; none (the file
// left to FFmpeg) when the chunk is too short to hold its fixed fields.
std::expected<std::optional<std::string>, std::string> bext_rewritten(std::string_view body,
                                                                      const std::vector<const TagChange*>& changes) {
  if (body.size() < kBextFixed) return std::optional<std::string>();
  std::string out(body);
  bool time_reference_removed = false;
  for (const TagChange* c : changes) {
    const std::string name = public_name(*c);
    if (c->value && c->value->find('\0') != std::string::npos)
      return std::unexpected(fmt::format("`{}` cannot hold a zero byte", name));
    bool done = false;
    for (const auto& field : kBextText) {
      if (c->name != field.name) continue;
      const std::string_view value = c->value ? std::string_view(*c->value) : std::string_view{};
      // Readers take these two fields for a date and a time of day, by their
      // places: no other text belongs there (the separators are the standard's).
      constexpr std::string_view kSeparators = "-_:. ";
      if (field.name == "date" && !value.empty() && !calendar_date(value, kSeparators))
        return std::unexpected(fmt::format("`{}` is a broadcast WAV's origination date: a date, as 2022-03-14", name));
      if (field.name == "creation_time" && !value.empty() && !clock_time(value, kSeparators))
        return std::unexpected(
            fmt::format("`{}` is a broadcast WAV's origination time: a time of day, as 14:05:00", name));
      if (value.size() > field.width)
        return std::unexpected(
            fmt::format("`{}` holds at most {} bytes in a broadcast WAV's bext chunk; the new text has {}", name,
                        field.width, value.size()));
      std::string bytes(value);
      bytes.resize(field.width, '\0');
      out.replace(field.at, field.width, bytes);
      done = true;
    }
    if (done) continue;
    if (c->name == "time_reference") {
      if (!c->value) {
        time_reference_removed = true;
        out.replace(kBextTimeReference, 8, std::string(8, '\0'));
        continue;
      }
      auto n = decimal_u64(*c->value);
      if (!n) return std::unexpected(fmt::format("`{}` is a count of samples: a whole number, as 441000", name));
      out.replace(kBextTimeReference, 8, put_le64(*n));
    } else if (c->name == "umid") {
      std::string bytes(64, '\0');
      if (c->value) {
        auto parsed = umid_bytes(*c->value);
        if (!parsed)
          return std::unexpected(
              fmt::format("`{}` is \"0x\" and 64 or 128 hexadecimal digits, as the file lists it", name));
        bytes = std::move(*parsed);
      }
      out.replace(kBextUmid, 64, bytes);
    } else if (c->name == "coding_history") {
      out.resize(kBextFixed);
      if (c->value) out += *c->value;
    }
  }
  // Readers take the origination date and time as one text that starts with
  // the date: an empty date would hide the time that stays.
  const bool date_emptied = std::any_of(changes.begin(), changes.end(), [](const TagChange* c) {
    return c->name == "date" && (!c->value || c->value->empty());
  });
  if (date_emptied && out[kBextTime] != '\0' && body[kBextDate] != '\0')
    return std::unexpected(std::string(
        "a broadcast WAV's origination date and time are read as one text that starts with the date: without "
        "`file/date` readers show no time either; remove `file/creation_time` with it, or set another date"));
  if (time_reference_removed) {
    // FFmpeg lists the time reference whenever the chunk is there: it goes
    // only with the chunk, when nothing else is left in it.
    bool empty = out.size() == kBextFixed;
    for (const auto& field : kBextText) empty = empty && out[field.at] == '\0';
    empty = empty && out.substr(kBextUmid, 64) == std::string(64, '\0');
    if (!empty)
      return std::unexpected(
          "`file/time_reference` goes only with every other field of the broadcast WAV's bext chunk; set it to 0 "
          "instead");
    return std::optional<std::string>(std::string());
  }
  return std::optional<std::string>(std::move(out));
}

// ---- iXML: a field recorder's position lives in its LOCATION element.

std::optional<std::string> ixml_without_location(std::string_view text) {
  static constexpr std::string_view kNames[] = {"LOCATION",      "LOCATION_GPS",  "LOCATION_ALTITUDE",
                                                "LOCATION_NAME", "LOCATION_TYPE", "LOCATION_TIME"};
  return xmp_without_properties(text, kNames);
}

// The text of an XML chunk without the zero bytes writers pad it with.
std::string_view without_padding(std::string_view body) {
  while (!body.empty() && body.back() == '\0') body.remove_suffix(1);
  return body;
}

// ---- What a copy without metadata, or without the camera, keeps of a chunk.

enum class Level { Top, Header, Stream };

enum class Fate {
  Keep,
  Drop,      ///< a WAV loses it; an AVI's becomes JUNK of its size
  Zero,      ///< a JUNK chunk holding a maker's data: its bytes zeroed
  Xmp,       ///< an XMP packet that loses the camera and the position
  Location,  ///< an iXML chunk that loses the position
  Camera,    ///< a camera's EXIF list that loses the camera's make, model and maker note
};

bool all_zero(std::string_view s) { return s.find_first_not_of('\0') == std::string_view::npos; }

// The chunks that are a maker's or a position's whole: Pentax's and Nikon's
// lists, Olympus' and the bat recorders' (GUANO) chunks, dash cameras' GPS
// and motion tracks.
bool maker_chunk(std::string_view f, const Chunk& c) {
  const std::string_view type = list_type(f, c);
  if (type == "hydt" || type == "pntx" || type == "ncdt") return true;
  return c.id == "olym" || c.id == "guan" || c.id == "gps0" || c.id == "gsen" || c.id == "SLLT" || c.id == "SGLT";
}

// A camera's EXIF list holds its make, model and maker note beside the
// capture time, the EXIF version and the picture taken with the sound: only
// the first three are the camera's.
bool camera_exif_item(std::string_view id) { return id == "ecor" || id == "emdl" || id == "emnt"; }

// The items of a camera's EXIF list; none when it is no such list or cannot be read.
std::optional<std::vector<Chunk>> exif_items(std::string_view f, const Chunk& c);

// A stream's codec data that is a camera's record (EXIF, Casio's, Samsung's).
bool maker_stream_data(std::string_view f, const Chunk& c) {
  if (c.id != "strd" || c.size < 4) return false;
  const std::string_view tag = f.substr(c.body, 4);
  return tag == "AVIF" || tag == "CASI" || tag == "Zora";
}

// A JUNK chunk that cameras fill with their records (Olympus, Casio,
// Ricoh, Pentax, a dash camera's GPS) or their name, where a writer's
// padding holds zeros or its own placeholders.
bool maker_junk(std::string_view body) {
  for (std::string_view sign :
       {std::string_view("OLYMDigital Camera"), std::string_view("QVMI"), std::string_view("ucmt"),
        std::string_view("IIII\x01\0", 6), std::string_view("PENTDigital Camera"), std::string_view("0GDA"),
        std::string_view("0GPS")})
    if (body.starts_with(sign)) return true;
  const std::string_view text = body.substr(0, body.find('\0'));
  return !text.empty() && all_zero(body.substr(text.size())) &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

Fate fate_of(std::string_view f, const Chunk& c, Level level, bool avi, bool strip, bool camera) {
  const std::string_view body = f.substr(c.body, c.end - c.body).substr(0, c.size);
  if (c.id == "JUNK") {
    if (strip && !avi) return Fate::Drop;
    if (all_zero(body)) return Fate::Keep;
    return strip || (camera && maker_junk(body)) ? Fate::Zero : Fate::Keep;
  }
  if (strip) {
    // What plays the sound or the picture: its format, its data, the index and
    // the sampler's loops and cue points; nothing that describes it.
    if (!avi) {
      static constexpr std::string_view kSound[] = {"fmt ", "fact", "data", "cue ", "plst", "smpl", "inst", "acid"};
      return std::find(std::begin(kSound), std::end(kSound), c.id) != std::end(kSound) ? Fate::Keep : Fate::Drop;
    }
    const std::string_view type = list_type(f, c);
    switch (level) {
      case Level::Top: return type == "hdrl" || type == "movi" || c.id == "idx1" ? Fate::Keep : Fate::Drop;
      case Level::Header: return c.id == "avih" || type == "strl" || type == "odml" ? Fate::Keep : Fate::Drop;
      case Level::Stream:
        if (maker_stream_data(f, c)) return Fate::Drop;
        return c.id == "strh" || c.id == "strf" || c.id == "strd" || c.id == "indx" || c.id == "vprp" ? Fate::Keep
                                                                                                      : Fate::Drop;
    }
  }
  if (!camera) return Fate::Keep;
  if (maker_chunk(f, c) || maker_stream_data(f, c)) return Fate::Drop;
  if (list_type(f, c) == "exif") {
    auto items = exif_items(f, c);
    if (!items) return Fate::Drop;
    return std::any_of(items->begin(), items->end(), [](const Chunk& i) { return camera_exif_item(i.id); })
               ? Fate::Camera
               : Fate::Keep;
  }
  if (level == Level::Top && c.id == "_PMX") {
    auto rewritten = xmp_without_camera(without_padding(body));
    return rewritten && *rewritten == without_padding(body) ? Fate::Keep : Fate::Xmp;
  }
  if (level == Level::Top && c.id == "iXML") {
    auto rewritten = ixml_without_location(without_padding(body));
    return rewritten && *rewritten == without_padding(body) ? Fate::Keep : Fate::Location;
  }
  return Fate::Keep;
}

struct InfoList {
  Chunk list;
  std::vector<Chunk> items;
  std::size_t index = 0;   ///< its place among the chunks beside it
  bool in_header = false;  ///< in an AVI's header list, else at the top
};

struct Layout {
  bool avi = false;
  Chunk riff;
  std::vector<Chunk> top;
  std::vector<Chunk> header;  // an AVI's hdrl list
  std::optional<Chunk> hdrl;
  std::vector<std::vector<Chunk>> streams;  // each strl list's chunks
  std::vector<InfoList> lists;
  std::vector<Chunk> dates;  // IDIT
  std::optional<Chunk> bext;
  std::uint64_t tail = 0;  ///< where the chunks end: what follows is no chunk
  /// A WAV whose sound's size was left unknown (0 or 0xFFFFFFFF) or claims
  /// more than the file holds: where that size is written. The `data` chunk
  /// in `top` runs to the file's end.
  std::optional<std::uint64_t> data_size_at;
};

std::optional<Layout> layout_of(std::string_view f) {
  if (f.size() < 12 || f.substr(0, 4) != "RIFF") return std::nullopt;
  Layout l;
  l.avi = f.substr(8, 4) == "AVI ";
  if (!l.avi && f.substr(8, 4) != "WAVE") return std::nullopt;
  // A file cut short (as cameras leave one when the card fills) declares more
  // than it holds: its chunks are read up to its end, as FFmpeg reads them.
  const std::uint64_t declared = le32(f.data() + 4);
  l.riff = Chunk{f.substr(0, 4), 0, 8, declared, std::min<std::uint64_t>(f.size(), 8 + declared + (declared & 1))};
  // A WAV written to a pipe leaves its size unknown: 0, or 0xFFFFFFFF.
  if (!l.avi && declared == 0) l.riff.end = f.size();
  else if (declared < 4) return std::nullopt;
  if (l.avi) {
    // What follows the first RIFF chunk is the next one (AVIX): left as it is.
    auto top = chunks_in(f, 12, l.riff.end);
    if (!top) return std::nullopt;
    l.top = std::move(*top);
    l.tail = f.size();
  } else {
    // FFmpeg reads a WAV's chunks to the file's end, past a RIFF size that
    // counts too little; there a chunk that does not fit, or bytes that are no
    // chunk (a trailing tag), end the walk.
    std::uint64_t at = 12;
    for (; at < f.size() && f.size() - at >= 8; at = l.top.back().end) {
      auto c = chunk_at(f, at, f.size());
      // A writer that could not seek back (FFmpeg, SoX or arecord on a pipe)
      // leaves the sound's size 0 or 0xFFFFFFFF, a recorder stopped short one
      // that claims more than is there: FFmpeg plays such a chunk to the
      // file's end and looks for no chunk after it.
      if (f.substr(at, 4) == "data" && (!c || (c->size == 0 && f.size() - at > 8))) {
        c = Chunk{f.substr(at, 4), at, at + 8, f.size() - at - 8, f.size()};
        l.data_size_at = at + 4;
      }
      const bool past = at >= l.riff.end;
      const bool named = c && std::all_of(c->id.begin(), c->id.end(), [](char x) { return x >= 0x20 && x < 0x7f; });
      if (!c || (past && !named)) {
        if (past) break;
        return std::nullopt;
      }
      if (l.top.size() >= kMaxChunks) return std::nullopt;
      l.top.push_back(*c);
    }
    l.tail = std::min<std::uint64_t>(at, f.size());
  }
  auto items_of = [&](const Chunk& c) { return chunks_in(f, c.body + 4, c.body + c.size); };
  for (const Chunk& c : l.top) {
    if (l.avi && c.id == "IDIT") l.dates.push_back(c);
    if (!l.avi && c.id == "bext") {
      if (l.bext) return std::nullopt;  // which one FFmpeg lists is its guess
      l.bext = c;
    }
    const std::string_view type = list_type(f, c);
    if (l.avi && type == "hdrl" && !l.hdrl) {
      auto inner = items_of(c);
      if (!inner) return std::nullopt;
      l.hdrl = c;
      l.header = std::move(*inner);
    }
  }
  for (const Chunk& c : l.header) {
    if (c.id == "IDIT") l.dates.push_back(c);
    if (list_type(f, c) == "strl") {
      auto inner = items_of(c);
      if (!inner) return std::nullopt;
      l.streams.push_back(std::move(*inner));
    }
  }
  // An AVI's INFO list may also sit in its header list, one level down.
  for (const auto* level : {&l.top, &l.header}) {
    for (std::size_t i = 0; i < level->size(); ++i) {
      const Chunk& c = (*level)[i];
      if (list_type(f, c) != "INFO") continue;
      auto items = items_of(c);
      if (!items) return std::nullopt;
      l.lists.push_back(InfoList{c, std::move(*items), i, level == &l.header});
    }
  }
  return l;
}

// A byte range of the input that now holds `delta` more bytes, at `at`.
struct Growth {
  std::uint64_t at = 0;
  std::uint64_t delta = 0;
  bool in_header = false;
};

std::uint64_t shifted(std::uint64_t offset, const std::vector<Growth>& growths) {
  for (const auto& g : growths)
    if (offset >= g.at) offset += g.delta;
  return offset;
}

// The sizes and offsets of an AVI whose lists grew where they stood: the RIFF
// and header list sizes, idx1 when it counts from the file's start, and the
// OpenDML indexes, which always do.
std::expected<std::vector<Splice>, std::string> avi_mends(std::string_view f, const Layout& l,
                                                          const std::vector<Growth>& growths) {
  std::vector<Splice> out;
  if (growths.empty()) return out;
  std::uint64_t total = 0, in_header = 0;
  for (const auto& g : growths) {
    total += g.delta;
    if (g.in_header) in_header += g.delta;
  }
  if (l.riff.size + total > 0xffffffffu) return std::unexpected(std::string("the AVI's RIFF chunk would pass 4 GB"));
  out.push_back(Splice{4, 4, put_le32(l.riff.size + total)});
  if (in_header) out.push_back(Splice{l.hdrl->start + 4, 4, put_le32(l.hdrl->size + in_header)});
  const std::string cannot = "the longer text does not fit where it is, and the chunks after it cannot move: ";
  const std::uint64_t first =
      std::min_element(growths.begin(), growths.end(), [](auto& a, auto& b) { return a.at < b.at; })->at;
  const Chunk* movi = nullptr;
  for (const Chunk& c : l.top)
    if (!movi && list_type(f, c) == "movi") movi = &c;
  for (const Chunk& c : l.top) {
    if (c.id != "idx1" || c.size < 16) continue;
    const std::uint64_t n = c.size / 16;
    const char* e = f.data() + c.body;
    const std::string_view id(e, 4);
    const std::uint64_t offset = le32(e + 8);
    const std::uint64_t base = movi ? movi->body : 0;
    const bool relative = movi && base + offset <= f.size() - 4 && f.substr(base + offset, 4) == id;
    const bool absolute = !relative && offset <= f.size() - 4 && f.substr(offset, 4) == id;
    if (relative) {
      if (shifted(base, growths) - base == 0) continue;
      // The list that grew lies before the packets: they move with their list.
      bool same = true;
      for (std::uint64_t i = 0; i < n && same; ++i) {
        const std::uint64_t o = base + le32(e + 16 * i + 8);
        same = shifted(o, growths) - o == shifted(base, growths) - base;
      }
      if (!same) return std::unexpected(cannot + "a list lies among the packets idx1 counts");
      continue;
    }
    if (!absolute) {
      if (movi && movi->start < first) continue;  // nothing it counts moves
      return std::unexpected(cannot + "idx1 points at no packet, so its offsets cannot be mended");
    }
    std::string body(f.substr(c.body, n * 16));
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t o = le32(body.data() + 16 * i + 8);
      const std::uint64_t now = shifted(o, growths);
      if (now > 0xffffffffu) return std::unexpected(cannot + "an idx1 offset would pass 4 GB");
      body.replace(16 * i + 8, 4, put_le32(now));
    }
    out.push_back(Splice{c.body, n * 16, std::move(body)});
  }
  // OpenDML: a stream's `indx` lists its index chunks by their places in the
  // file, and each index chunk counts its packets from a base offset.
  auto mend_base = [&](std::uint64_t at, std::string_view where) -> std::expected<void, std::string> {
    const std::uint64_t base = le64(f.data() + at);
    if (shifted(base, growths) != base) {
      out.push_back(Splice{at, 8, put_le64(shifted(base, growths))});
    } else if (shifted(at, growths) != at) {
      return std::unexpected(cannot + fmt::format("{} counts from before the text", where));
    }
    return {};
  };
  for (const auto& stream : l.streams) {
    for (const Chunk& c : stream) {
      if (c.id != "indx") continue;
      if (c.size < 24) return std::unexpected(cannot + "a stream's OpenDML index is too short to read");
      const char* h = f.data() + c.body;
      const unsigned type = static_cast<unsigned char>(h[3]);
      if (type == 1) {
        if (auto done = mend_base(c.body + 12, "a stream's OpenDML index"); !done) return std::unexpected(done.error());
        continue;
      }
      if (type != 0 || static_cast<unsigned char>(h[0]) != 4 || h[1] != 0)
        return std::unexpected(cannot + "a stream's OpenDML index is of a kind this writer does not know");
      const std::uint64_t entries = std::min<std::uint64_t>(le32(h + 4), (c.size - 24) / 16);
      std::string body(f.substr(c.body, c.size));
      bool changed = false;
      for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t q = le64(body.data() + 24 + 16 * i);
        if (q == 0 || shifted(q, growths) == q) continue;
        if (q > f.size() || f.size() - q < 32)
          return std::unexpected(cannot + "an OpenDML index points past the file's end (is it cut short?)");
        const std::string_view ix = f.substr(q, 4);
        if (!(ix.starts_with("ix") || ix.ends_with("ix")) || f[q + 11] != 1)
          return std::unexpected(cannot + "an OpenDML index points at no index chunk");
        body.replace(24 + 16 * i, 8, put_le64(shifted(q, growths)));
        changed = true;
        if (auto done = mend_base(q + 20, "an OpenDML index chunk"); !done) return std::unexpected(done.error());
      }
      if (changed) out.push_back(Splice{c.body, c.size, std::move(body)});
    }
  }
  return out;
}

// The chunk with a new body: its header's size mended, a pad byte added.
std::string chunk_bytes(std::string_view id, std::string_view body) {
  std::string out(id);
  out += put_le32(body.size());
  out += body;
  if (body.size() & 1) out += '\0';
  return out;
}

// The chunk as JUNK of its size, its bytes zeroed.
Splice junked(const Chunk& c) {
  return Splice{c.start, c.end - c.start, "JUNK" + put_le32(c.size) + std::string(c.end - c.body, '\0')};
}

// An AVI's rewritten XML chunk keeps its size: the room the text left is
// blank space before the packet's trailer.
std::string same_size(std::string text, std::uint64_t size) {
  if (text.size() >= size) return text;
  const auto trailer = text.rfind("<?xpacket end");
  text.insert(trailer == std::string::npos ? text.size() : trailer, size - text.size(), ' ');
  return text;
}

}  // namespace

std::expected<std::optional<RiffEdit>, std::string> riff_edit(std::string_view f, const std::vector<TagChange>* changes,
                                                              bool drop_unlisted, bool without_camera) {
  auto parsed = layout_of(f);
  if (!parsed) return std::optional<RiffEdit>();
  const Layout& l = *parsed;
  const bool avi = l.avi;
  if (!drop_unlisted && !changes) return std::optional<RiffEdit>();
  RiffEdit edit;
  std::vector<Splice>& out = edit.splices;
  std::vector<std::uint64_t> touched;  // the starts of the chunks already rewritten
  std::int64_t wav_growth = 0;

  // The chunks a copy without metadata or without the camera loses or changes.
  if (drop_unlisted || without_camera) {
    auto settle = [&](const Chunk& c, Level level) {
      const Fate fate = fate_of(f, c, level, avi, drop_unlisted, without_camera);
      const std::string_view body = f.substr(c.body, c.size);
      switch (fate) {
        case Fate::Keep: return;
        case Fate::Drop:
          if (!avi && (c.id == "id3 " || c.id == "ID3 ")) edit.pictures_dropped = true;
          if (avi) out.push_back(junked(c));
          else {
            out.push_back(Splice{c.start, c.end - c.start, {}});
            wav_growth -= static_cast<std::int64_t>(c.end - c.start);
          }
          break;
        case Fate::Zero: out.push_back(Splice{c.body, c.size, std::string(c.size, '\0')}); break;
        case Fate::Camera: {
          // The camera's items go and the list shrinks; in an AVI, whose
          // offsets count past it, JUNK after it takes the room they left.
          std::string list = "exif";
          const auto items = exif_items(f, c);
          for (const Chunk& item : *items)
            if (!camera_exif_item(item.id)) list += f.substr(item.start, item.end - item.start);
          std::string bytes = chunk_bytes("LIST", list);
          const std::uint64_t freed = c.end - c.start - bytes.size();
          if (avi) bytes += "JUNK" + put_le32(freed - 8) + std::string(freed - 8, '\0');
          wav_growth += static_cast<std::int64_t>(bytes.size()) - static_cast<std::int64_t>(c.end - c.start);
          out.push_back(Splice{c.start, c.end - c.start, std::move(bytes)});
          break;
        }
        case Fate::Xmp:
        case Fate::Location: {
          auto text = fate == Fate::Xmp ? xmp_without_camera(without_padding(body))
                                        : ixml_without_location(without_padding(body));
          // XML this reader cannot follow goes whole rather than keep a position.
          if (!text || (avi && text->size() > c.size)) {
            if (avi) out.push_back(junked(c));
            else {
              out.push_back(Splice{c.start, c.end - c.start, {}});
              wav_growth -= static_cast<std::int64_t>(c.end - c.start);
            }
            break;
          }
          std::string bytes = chunk_bytes(c.id, avi ? same_size(std::move(*text), c.size) : *text);
          wav_growth += static_cast<std::int64_t>(bytes.size()) - static_cast<std::int64_t>(c.end - c.start);
          out.push_back(Splice{c.start, c.end - c.start, std::move(bytes)});
          break;
        }
      }
      touched.push_back(c.start);
    };
    for (const Chunk& c : l.top) {
      // The header list itself stays; its chunks are settled one by one.
      if (avi && l.hdrl && c.start == l.hdrl->start) continue;
      settle(c, Level::Top);
    }
    // Bytes after a WAV's chunks: a trailing tag, or what a writer left.
    if (!avi && drop_unlisted && l.tail < f.size()) out.push_back(Splice{l.tail, f.size() - l.tail, {}});
    std::size_t s = 0;
    for (const Chunk& c : l.header) {
      if (list_type(f, c) == "strl") {
        for (const Chunk& inner : l.streams[s]) settle(inner, Level::Stream);
        ++s;
        continue;
      }
      settle(c, Level::Header);
    }
  }

  std::vector<Growth> growths;
  // Everything a strip lists goes with its chunks; the tag changes are the rest.
  if (!drop_unlisted) {
    const auto is_touched = [&](const Chunk& c) {
      return std::find(touched.begin(), touched.end(), c.start) != touched.end();
    };
    std::vector<std::vector<std::optional<std::string>>> rewritten(l.lists.size());
    std::vector<std::vector<bool>> changed(l.lists.size());
    for (std::size_t k = 0; k < l.lists.size(); ++k) {
      rewritten[k].assign(l.lists[k].items.size(), std::nullopt);
      changed[k].assign(l.lists[k].items.size(), false);
    }
    std::vector<const TagChange*> bext_changes;
    for (const auto& c : *changes)
      if (c.group.kind != MetadataGroup::Kind::File) return std::optional<RiffEdit>();
    // A WAV's ID3 chunk holds the same fields as its INFO list (FFmpeg lists
    // the list's when there is one): a change reaches both, so that no
    // player finds the old value in the other.
    std::vector<bool> in_id3(changes->size(), false);
    for (const Chunk& c : l.top) {
      if (avi || (c.id != "id3 " && c.id != "ID3 ") || is_touched(c)) continue;
      const std::string_view body = f.substr(c.body, c.size);
      std::vector<bool> found;
      auto tag = id3_rewritten(body, *changes, found);
      if (!tag) return std::optional<RiffEdit>();
      for (std::size_t k = 0; k < found.size(); ++k) in_id3[k] = in_id3[k] || found[k];
      std::string bytes = tag->bytes + std::string(body.substr(tag->length));
      if (bytes == body) continue;
      std::string chunk = chunk_bytes(c.id, bytes);
      wav_growth += static_cast<std::int64_t>(chunk.size()) - static_cast<std::int64_t>(c.end - c.start);
      out.push_back(Splice{c.start, c.end - c.start, std::move(chunk)});
      touched.push_back(c.start);
    }
    for (const auto& c : *changes) {
      bool found = in_id3[static_cast<std::size_t>(&c - changes->data())];
      if (avi && c.name == "creation_time") {
        for (const auto& d : l.dates) {
          if (is_touched(d)) return std::optional<RiffEdit>();
          found = true;
          // The date goes with its text: a JUNK chunk of its size holds zeros only.
          if (!c.value) {
            out.push_back(junked(d));
            continue;
          }
          auto text = idit_text(*c.value, f.substr(d.body, d.size), d.size);
          if (!text) return std::unexpected(text.error());
          text->resize(d.size, '\0');
          out.push_back(Splice{d.body, d.size, std::move(*text)});
        }
      }
      if (!avi && l.bext && bext_name(c.name)) {
        found = true;
        bext_changes.push_back(&c);
      }
      for (std::size_t k = 0; k < l.lists.size(); ++k) {
        for (std::size_t i = 0; i < l.lists[k].items.size(); ++i) {
          const Chunk& item = l.lists[k].items[i];
          if (info_name(item.id, avi) != c.name) continue;
          found = true;
          changed[k][i] = true;
          if (c.value) {
            if (c.value->find('\0') != std::string::npos || c.value->size() > 0xfffffff0u)
              return std::optional<RiffEdit>();
            rewritten[k][i] = info_item(item.id, *c.value);
          }
        }
      }
      if (!found) return std::optional<RiffEdit>();
    }
    if (!bext_changes.empty()) {
      const Chunk& b = *l.bext;
      auto body = bext_rewritten(f.substr(b.body, b.size), bext_changes);
      if (!body) return std::unexpected(body.error());
      if (!*body) return std::optional<RiffEdit>();
      std::string bytes = (*body)->empty() ? std::string() : chunk_bytes("bext", **body);
      wav_growth += static_cast<std::int64_t>(bytes.size()) - static_cast<std::int64_t>(b.end - b.start);
      out.push_back(Splice{b.start, b.end - b.start, std::move(bytes)});
    }
    for (std::size_t k = 0; k < l.lists.size(); ++k) {
      const InfoList& list = l.lists[k];
      if (std::none_of(changed[k].begin(), changed[k].end(), [](bool b) { return b; })) continue;
      if (is_touched(list.list)) return std::optional<RiffEdit>();
      auto list_bytes = [&] {
        std::string body = "INFO";
        for (std::size_t i = 0; i < list.items.size(); ++i) {
          const Chunk& item = list.items[i];
          if (!changed[k][i]) body += f.substr(item.start, item.end - item.start);
          else if (rewritten[k][i]) body += *rewritten[k][i];
        }
        return "LIST" + put_le32(body.size()) + body;
      };
      std::string bytes = list_bytes();
      const std::uint64_t old_size = list.list.end - list.list.start;
      std::int64_t delta = static_cast<std::int64_t>(bytes.size()) - static_cast<std::int64_t>(old_size);
      if (!avi) {
        out.push_back(Splice{list.list.start, old_size, std::move(bytes)});
        wav_growth += delta;
        continue;
      }
      // Too little room left for a JUNK chunk: a new text ends in more zero bytes.
      if (delta < 0 && delta > -8) {
        for (std::size_t i = list.items.size(); i-- > 0;) {
          if (!rewritten[k][i]) continue;
          const std::string_view item = *rewritten[k][i];
          const std::uint64_t declared = le32(item.data() + 4);
          rewritten[k][i] =
              info_item(item.substr(0, 4), item.substr(8, declared - 1), static_cast<std::size_t>(-delta));
          bytes = list_bytes();
          delta = 0;
          break;
        }
      }
      if (delta < 0) {
        if (-delta < 8) return std::optional<RiffEdit>();
        bytes += "JUNK" + put_le32(static_cast<std::uint64_t>(-delta - 8)) + std::string(-delta - 8, '\0');
        out.push_back(Splice{list.list.start, old_size, std::move(bytes)});
        continue;
      }
      if (delta == 0) {
        out.push_back(Splice{list.list.start, old_size, std::move(bytes)});
        continue;
      }
      // The room of a JUNK chunk after the list, up to the packets: the
      // chunks between (a maker's, nothing points at them) move up.
      const std::uint64_t grow = static_cast<std::uint64_t>(delta);
      bool placed = false;
      std::string between;
      const std::vector<Chunk>& level = list.in_header ? l.header : l.top;
      for (std::size_t j = list.index + 1; j < level.size(); ++j) {
        const Chunk& next = level[j];
        if (list_type(f, next) == "movi" || next.id == "idx1" || is_touched(next) || between.size() > (1u << 20)) break;
        const std::uint64_t room = next.end - next.start;
        if (next.id == "JUNK" && (room == grow || room >= grow + 8)) {
          std::string rest;
          if (room > grow) rest = "JUNK" + put_le32(room - grow - 8) + std::string(room - grow - 8, '\0');
          out.push_back(Splice{list.list.start, next.end - list.list.start, bytes + between + rest});
          placed = true;
          break;
        }
        between += f.substr(next.start, next.end - next.start);
      }
      if (placed) continue;
      out.push_back(Splice{list.list.start, old_size, std::move(bytes)});
      growths.push_back(Growth{list.list.end, grow, list.in_header});
    }
  }

  if (avi) {
    auto mends = avi_mends(f, l, growths);
    if (!mends) return std::unexpected(mends.error());
    for (auto& m : *mends) out.push_back(std::move(m));
  } else {
    // Sizes left unknown or claiming more than the file holds say what the
    // copy holds: the sound runs to its end, as it did for FFmpeg. A RIFF
    // size that counted too little counts the chunks it holds once they move.
    const bool unknown = l.riff.size == 0 || l.riff.size > f.size() - 8 || l.data_size_at;
    std::optional<std::uint64_t> data_size;
    if (l.data_size_at) {
      const std::uint64_t real = f.size() - (*l.data_size_at + 4);
      if (real <= 0xffffffffu) data_size = real;
    }
    if (data_size) out.push_back(Splice{*l.data_size_at, 4, put_le32(*data_size)});
    if (wav_growth != 0 || unknown) {
      const std::uint64_t counted = unknown ? l.tail - 8 : std::max<std::uint64_t>(l.riff.size, l.tail - 8);
      const std::int64_t size = static_cast<std::int64_t>(counted) + wav_growth;
      if (size < 4) return std::optional<RiffEdit>();
      // Past 4 GiB no RIFF size can say it: an unknown one stays unknown.
      if (size <= 0xffffffffLL) out.push_back(Splice{4, 4, put_le32(static_cast<std::uint64_t>(size))});
      else if (!unknown) return std::optional<RiffEdit>();
    }
  }
  std::sort(out.begin(), out.end(), [](const Splice& a, const Splice& b) { return a.at < b.at; });
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i - 1].at + out[i - 1].length > out[i].at) return std::optional<RiffEdit>();
  return std::optional<RiffEdit>(std::move(edit));
}

std::optional<std::vector<Splice>> riff_splices(std::string_view file, const std::vector<TagChange>& changes) {
  auto edit = riff_edit(file, &changes, false, false);
  if (!edit || !*edit) return std::nullopt;
  return std::move((*edit)->splices);
}

std::vector<Splice> avi_handlers_restored(std::string_view input, std::string_view copy) {
  std::vector<Splice> out;
  auto was = layout_of(input);
  auto now = layout_of(copy);
  if (!was || !now || !was->avi || !now->avi || was->streams.size() != now->streams.size()) return out;
  auto header_of = [](const std::vector<Chunk>& stream) -> const Chunk* {
    for (const Chunk& c : stream)
      if (c.id == "strh" && c.size >= 8) return &c;
    return nullptr;
  };
  for (std::size_t i = 0; i < was->streams.size(); ++i) {
    const Chunk* a = header_of(was->streams[i]);
    const Chunk* b = header_of(now->streams[i]);
    // The same kind of stream, its handler named otherwise by the muxer.
    if (!a || !b || input.substr(a->body, 4) != copy.substr(b->body, 4)) continue;
    const std::string_view handler = input.substr(a->body + 4, 4);
    if (handler != copy.substr(b->body + 4, 4)) out.push_back(Splice{b->body + 4, 4, std::string(handler)});
  }
  return out;
}

std::optional<std::string> riff_promise_broken(std::string_view copy, bool drop_unlisted, bool without_camera) {
  if (!drop_unlisted && !without_camera) return std::nullopt;
  auto parsed = layout_of(copy);
  if (!parsed) return std::string("the copy's chunks cannot be read back");
  const Layout& l = *parsed;
  auto kept = [&](const Chunk& c, Level level) {
    return fate_of(copy, c, level, l.avi, drop_unlisted, without_camera) == Fate::Keep;
  };
  auto named = [](const Chunk& c) { return fmt::format("the copy still holds a `{}` chunk", c.id); };
  if (!l.avi && drop_unlisted && l.tail < copy.size())
    return std::string("the copy still holds bytes after its chunks");
  for (const Chunk& c : l.top)
    if (!(l.hdrl && c.start == l.hdrl->start) && !kept(c, Level::Top)) return named(c);
  for (const Chunk& c : l.header)
    if (list_type(copy, c) != "strl" && !kept(c, Level::Header)) return named(c);
  for (const auto& stream : l.streams)
    for (const Chunk& c : stream)
      if (!kept(c, Level::Stream)) return named(c);
  return std::nullopt;
}

}  // namespace pellucora_metadata::inplace
