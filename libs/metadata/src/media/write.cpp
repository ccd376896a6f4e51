// The in-place tag writer's common part: what the edit changed, the new file
// made of the old one's bytes and the new boxes, and FFmpeg's reading of the
// copy as the judge of whether it holds exactly the tags asked for.
#include "media/write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>

#include "media/headers_internal.hpp"
#include "metadata_internal.hpp"
#include "pellucora/metadata/media_headers.hpp"
#include "pellucora/platform/io.hpp"
#include "pellucora/platform/mapped_file.hpp"
#include "pellucora/platform/run_stop.hpp"

namespace pellucora_metadata::inplace {

namespace {

std::string entry_key(const MetadataEntry& e) { return group_text(e.group) + "\n" + e.name; }

bool media_text_entry(const MetadataEntry& e) {
  return e.source == MetadataSource::Text &&
         (e.group.kind == MetadataGroup::Kind::File || e.group.kind == MetadataGroup::Kind::Track);
}

}  // namespace

std::optional<std::vector<TagChange>> tag_changes(const MetadataReport& report) {
  if (!report.as_read || report.container != MetadataContainer::Media) return std::nullopt;
  std::map<std::string, std::vector<const MetadataEntry*>> before, after;
  for (const auto& e : *report.as_read) before[entry_key(e)].push_back(&e);
  for (const auto& e : report.entries) after[entry_key(e)].push_back(&e);
  for (const auto& [key, list] : after)
    if (!before.contains(key)) return std::nullopt;
  std::vector<TagChange> out;
  for (const auto& [key, was] : before) {
    const auto found = after.find(key);
    const std::size_t now = found == after.end() ? 0 : found->second.size();
    if (now == was.size()) {
      bool same = true;
      for (std::size_t i = 0; i < now; ++i) same = same && found->second[i]->value == was[i]->value;
      if (same) continue;
    }
    // A chapter's tags, a repeated name or anything but a text tag: FFmpeg's.
    if (was.size() != 1 || now > 1 || !media_text_entry(*was[0])) return std::nullopt;
    TagChange change{was[0]->group, was[0]->name, std::nullopt};
    if (now == 1) change.value = found->second[0]->value;
    out.push_back(std::move(change));
  }
  return out;
}

std::vector<std::string_view> spliced(std::string_view input, std::vector<Splice>& splices) {
  std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.at < b.at; });
  std::vector<std::string_view> out;
  std::uint64_t at = 0;
  for (const auto& s : splices) {
    out.push_back(input.substr(at, s.at - at));
    out.push_back(s.bytes);
    at = s.at + s.length;
  }
  out.push_back(input.substr(at));
  return out;
}

std::optional<std::int64_t> parse_media_time(std::string_view v) {
  // YYYY-MM-DD, then "T" or a space, then HH:MM:SS, then an optional fraction and "Z".
  if (v.size() < 19 || v[4] != '-' || v[7] != '-' || (v[10] != 'T' && v[10] != ' ') || v[13] != ':' || v[16] != ':')
    return std::nullopt;
  int parts[6] = {};
  constexpr std::size_t at[6] = {0, 5, 8, 11, 14, 17};
  constexpr std::size_t width[6] = {4, 2, 2, 2, 2, 2};
  for (int i = 0; i < 6; ++i) {
    for (std::size_t k = 0; k < width[i]; ++k) {
      const char c = v[at[i] + k];
      if (c < '0' || c > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  std::string_view rest = v.substr(19);
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    const std::size_t digits = rest.find_first_not_of("0123456789");
    if (digits == 0) return std::nullopt;
    rest.remove_prefix(digits == std::string_view::npos ? rest.size() : digits);
  }
  if (rest == "Z") rest = {};
  if (!rest.empty()) return std::nullopt;
  const int year = parts[0], month = parts[1];
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || parts[2] < 1 || parts[2] > kDays[month - 1] + (month == 2 && leap ? 1 : 0) ||
      parts[3] > 23 || parts[4] > 59 || parts[5] > 59)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = parts[2];
  tm.tm_hour = parts[3];
  tm.tm_min = parts[4];
  tm.tm_sec = parts[5];
  return static_cast<std::int64_t>(::timegm(&tm));
}

std::optional<Iso6709> parse_iso6709(std::string_view v) {
  const auto slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  Iso6709 out;
  out.place = std::string(v.substr(slash + 1));
  std::string_view numbers = v.substr(0, slash);
  double* fields[] = {&out.latitude, &out.longitude, &out.altitude};
  std::size_t count = 0;
  while (!numbers.empty()) {
    if (count == 3 || (numbers[0] != '+' && numbers[0] != '-')) return std::nullopt;
    const bool negative = numbers[0] == '-';
    numbers.remove_prefix(1);
    const std::size_t end = std::min(numbers.find_first_of("+-"), numbers.size());
    const std::string_view digits = numbers.substr(0, end);
    if (digits.empty() || digits.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
    double value = 0;
    const auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || at != digits.data() + digits.size()) return std::nullopt;
    *fields[count++] = negative ? -value : value;
    numbers.remove_prefix(end);
  }
  if (count < 2 || std::abs(out.latitude) > 90 || std::abs(out.longitude) > 180) return std::nullopt;
  return out;
}

std::string loci_text(const Iso6709& p) {
  // FFmpeg divides the box's 16.16 numbers in single precision.
  auto read_back = [](double v) {
    return static_cast<double>(static_cast<float>(static_cast<std::int32_t>(std::lround(v * 65536.0))) / 65536.0f);
  };
  std::string out = fmt::format("{:+08.4f}{:+09.4f}", read_back(p.latitude), read_back(p.longitude));
  if (const double altitude = read_back(p.altitude); altitude != 0) out += fmt::format("{:+f}", altitude);
  return out + "/" + p.place;
}

}  // namespace pellucora_metadata::inplace

namespace pellucora_metadata {

namespace fs = std::filesystem;
using pellucora_core::EngineError;
using pellucora_core::EngineResult;

namespace {

enum class Family { None, Iso, Riff, Id3, Aiff, Asf, Flac, Ogg, Matroska };

// Where a FLAC stream starts behind an ID3v2 tag, as taggers leave it; 0
// when none does.
std::uint64_t flac_behind_id3(std::string_view f) { return headers::flac_after_id3(headers::Source(f)).value_or(0); }

Family family_of(std::string_view f) {
  if (f.size() >= 12 && (f.substr(0, 4) == "RIFF") && (f.substr(8, 4) == "WAVE" || f.substr(8, 4) == "AVI "))
    return Family::Riff;
  if (f.size() >= 8 && (f.substr(0, 4) == "fLaC" || flac_behind_id3(f) != 0)) return Family::Flac;
  if (f.size() >= 10 && f.substr(0, 3) == "ID3") return Family::Id3;
  // An MP3 without an ID3v2 tag: with its tags at the end only, or none.
  // (An MPEG audio frame names its layer; ADTS AAC, of the same sync, does not.)
  const bool mpeg_sync =
      f.size() >= 4 && static_cast<unsigned char>(f[0]) == 0xff && (static_cast<unsigned char>(f[1]) & 0xe0) == 0xe0 &&
      (static_cast<unsigned char>(f[1]) & 0x06) != 0 && (static_cast<unsigned char>(f[2]) & 0xf0) != 0xf0;
  if (mpeg_sync) return Family::Id3;
  if (f.size() >= 12 && f.substr(0, 4) == "FORM" && (f.substr(8, 4) == "AIFF" || f.substr(8, 4) == "AIFC"))
    return Family::Aiff;
  if (f.size() >= 16 && f.substr(0, 16) == inplace::kAsfHeader) return Family::Asf;
  if (f.size() >= 27 && f.substr(0, 4) == "OggS") return Family::Ogg;
  if (f.starts_with("\x1a\x45\xdf\xa3")) return Family::Matroska;
  if (f.size() >= 8) {
    const std::string_view type = f.substr(4, 4);
    if (type == "ftyp" || type == "moov" || type == "wide" || type == "free" || type == "mdat" || type == "skip")
      return Family::Iso;
  }
  return Family::None;
}

// What FFmpeg lists of the copy must be what the edit asked for; dates are
// compared as times, since FFmpeg shows a date the user typed in its own form.
std::vector<std::string> comparable(const std::vector<MetadataEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (e.source != MetadataSource::Text) continue;
    std::string value = e.value;
    if (e.name == "creation_time")
      if (auto t = inplace::parse_media_time(value)) value = std::to_string(*t);
    // A position typed with more digits than a `loci` box keeps reads back rounded.
    if (e.name == "location" || (e.name.size() == 12 && e.name.starts_with("location-")))
      if (auto p = inplace::parse_iso6709(value)) value = inplace::loci_text(*p);
    out.push_back(group_text(e.group) + "\n" + e.name + "\n" + value);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A tag as a user names it: the file's by its name, the others with their group.
std::string shown_name(std::string_view key) {
  const auto nl = key.find('\n');
  const std::string_view group = key.substr(0, nl), name = key.substr(nl + 1);
  return group == group_text(MetadataGroup::file()) ? std::string(name) : fmt::format("{}/{}", group, name);
}

std::string named_few(const std::vector<std::string>& names) {
  constexpr std::size_t kShown = 6;
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > kShown) out += ", \u2026";
  return out;
}

// What the copy's tags, as read, hold otherwise than the edit asked for, in
// words; none when they are the ones asked for. A file with more tags than
// are listed is judged by what is listed: every tag asked for is there as
// asked, the copy lists no other tag but those that move up into the listed
// ones as the removed ones leave, and it holds as many tags in all as it should.
std::optional<std::string> tags_differ(const MetadataReport& report, const MetadataReport& after, std::uint64_t streams,
                                       const std::function<bool(const MetadataEntry&)>& judged) {
  if (after.stream_count != streams) return fmt::format("hold {} streams instead of {}", after.stream_count, streams);
  if (after.chapters.size() != report.chapters.size())
    return fmt::format("hold {} chapters instead of {}", after.chapters.size(), report.chapters.size());
  auto judged_of = [&](const std::vector<MetadataEntry>& entries) {
    std::vector<MetadataEntry> kept;
    for (const auto& e : entries)
      if (judged(e)) kept.push_back(e);
    return comparable(kept);
  };
  const auto wanted = judged_of(report.entries), got = judged_of(after.entries);
  const std::uint64_t listed_before = report.as_read ? media_tag_count(*report.as_read) : 0;
  const bool bounded = report.as_read && listed_before != comparable(*report.as_read).size();
  if (!bounded) {
    if (wanted == got) return std::nullopt;
    // Both sorted as "group\nname\nvalue": a tag asked for and not there is
    // lost, or changed when its name (in any letter case, as FFmpeg's
    // dictionary takes names) is there with another value or case.
    auto own_key = [](const std::string& t) { return t.substr(0, t.find('\n', t.find('\n') + 1)); };
    auto key_of = [&](const std::string& t) {
      std::string key = own_key(t);
      for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return key;
    };
    std::vector<std::string> missing, extra;
    std::set_difference(wanted.begin(), wanted.end(), got.begin(), got.end(), std::back_inserter(missing));
    std::set_difference(got.begin(), got.end(), wanted.begin(), wanted.end(), std::back_inserter(extra));
    std::map<std::string, std::string> extra_keys, missing_keys;  // folded key, the tag's own
    for (const auto& t : extra) extra_keys.emplace(key_of(t), own_key(t));
    for (const auto& t : missing) missing_keys.emplace(key_of(t), own_key(t));
    std::vector<std::string> lost, changed, added;
    for (const auto& [k, own] : missing_keys) (extra_keys.contains(k) ? changed : lost).push_back(shown_name(own));
    for (const auto& [k, own] : extra_keys)
      if (!missing_keys.contains(k)) added.push_back(shown_name(own));
    std::vector<std::string> parts;
    auto say = [&](const std::vector<std::string>& names, std::string_view verb) {
      if (!names.empty())
        parts.push_back(
            fmt::format("{} {} tag{} ({})", verb, names.size(), names.size() == 1 ? "" : "s", named_few(names)));
    };
    say(lost, "lose");
    say(changed, "change");
    say(added, "add");
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i)
      out += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return out;
  }
  const std::uint64_t removed = listed_before - std::min(listed_before, media_tag_count(report.entries));
  const std::uint64_t now = media_tag_count(after.entries);
  if (now + removed != listed_before) return fmt::format("hold {} tags instead of {}", now, listed_before - removed);
  // Both sorted: every wanted tag among the copy's, and no more others than removed ones.
  std::size_t i = 0, others = 0;
  for (const auto& g : got) {
    if (i < wanted.size() && wanted[i] == g) ++i;
    else ++others;
  }
  if (i == wanted.size() && others <= removed) return std::nullopt;
  return std::string("hold other tags than those asked for");
}

bool holds_asked_tags(const MetadataReport& report, const MetadataReport& after, std::uint64_t streams,
                      const std::function<bool(const MetadataEntry&)>& judged) {
  return !tags_differ(report, after, streams, judged);
}

// The pieces that lie in the input are copied file to file by the kernel, so
// that neither time nor memory goes to the media the edit does not touch: an
// edit costs what its tags cost. Only the new bytes are written from here.
EngineResult<void> write_pieces(const fs::path& input, std::string_view file, const fs::path& output,
                                const std::vector<std::string_view>& pieces) {
  auto io_error = [](int e) { return std::unexpected(EngineError::io(std::error_code(e, std::generic_category()))); };
  pellucora_platform::UniqueFd in(pellucora_platform::open_fd(input, O_RDONLY | O_CLOEXEC));
  if (!in) return io_error(errno);
  pellucora_platform::UniqueFd out(pellucora_platform::open_fd(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) return io_error(errno);
  for (auto piece : pieces) {
    if (piece.empty()) continue;
    const bool from_input = piece.data() >= file.data() && piece.data() + piece.size() <= file.data() + file.size();
    const auto ec = from_input
                        ? pellucora_platform::copy_range(
                              in.get(), static_cast<std::uint64_t>(piece.data() - file.data()), out.get(), piece.size())
                        : pellucora_platform::write_all(out.get(), piece);
    if (ec) return std::unexpected(EngineError::io(ec));
  }
  if (::close(out.release()) != 0) return io_error(errno);
  return {};
}

}  // namespace

std::optional<MetadataReport> with_one_box_names(const MetadataReport& report, const fs::path& input) {
  if (!report.as_read || report.container != MetadataContainer::Media) return std::nullopt;
  {
    char head[16] = {};
    pellucora_platform::UniqueFd fd(pellucora_platform::open_fd(input, O_RDONLY | O_CLOEXEC));
    if (!fd || ::pread(fd.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
        (family_of(std::string_view(head, sizeof head)) != Family::Iso &&
         family_of(std::string_view(head, sizeof head)) != Family::Matroska))
      return std::nullopt;
  }
  // Each name read once: the pairs of a name and that name with a language, of equal value.
  std::map<std::string, std::vector<const MetadataEntry*>> read;
  for (const auto& e : *report.as_read)
    if (inplace::media_text_entry(e)) read[inplace::entry_key(e)].push_back(&e);
  auto language_suffix = [](std::string_view name, std::size_t base) {
    return name.size() == base + 4 && name[base] == '-' &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(base) + 1, name.end(),
                       [](char c) { return c >= 'a' && c <= 'z'; });
  };
  std::map<std::string, std::size_t> now;
  for (std::size_t i = 0; i < report.entries.size(); ++i) {
    if (!inplace::media_text_entry(report.entries[i])) continue;
    auto [it, added] = now.try_emplace(inplace::entry_key(report.entries[i]), i);
    if (!added) it->second = report.entries.size();  // named twice: not one of a pair
  }
  std::optional<MetadataReport> out;
  std::vector<bool> drop(report.entries.size(), false);
  for (const auto& [key, was] : read) {
    const MetadataEntry& tagged = *was[0];
    const auto dash = tagged.name.rfind('-');
    if (was.size() != 1 || dash == std::string::npos || !language_suffix(tagged.name, dash)) continue;
    const std::string plain_key = group_text(tagged.group) + "\n" + tagged.name.substr(0, dash);
    const auto plain = read.find(plain_key);
    if (plain == read.end() || plain->second.size() != 1 || plain->second[0]->value != tagged.value) continue;
    auto at = [&](const std::string& k) -> std::optional<std::size_t> {
      const auto found = now.find(k);
      if (found == now.end()) return std::nullopt;
      return found->second;
    };
    const auto p = at(plain_key), t = at(key);
    if ((p && *p == report.entries.size()) || (t && *t == report.entries.size())) continue;
    const auto changed = [&](std::optional<std::size_t> i) { return !i || report.entries[*i].value != tagged.value; };
    if (!changed(p) && !changed(t)) continue;
    if (!out) out = report;
    if (!p || !t) {
      // Removed under either name: gone under both.
      if (p) drop[*p] = true;
      if (t) drop[*t] = true;
    } else if (!changed(t)) {
      out->entries[*t].value = report.entries[*p].value;
    } else if (!changed(p)) {
      out->entries[*p].value = report.entries[*t].value;
    }
  }
  if (!out) return std::nullopt;
  std::vector<MetadataEntry> kept;
  kept.reserve(out->entries.size());
  for (std::size_t i = 0; i < out->entries.size(); ++i)
    if (!drop[i]) kept.push_back(std::move(out->entries[i]));
  out->entries = std::move(kept);
  return out;
}

std::optional<std::string> remux_refused(const fs::path& input) {
  pellucora_platform::UniqueFd fd(pellucora_platform::open_fd(input, O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto head_at = [&](std::uint64_t at, char(&head)[12]) {
    return at <= size && size - at >= sizeof head &&
           ::pread(fd.get(), head, sizeof head, static_cast<off_t>(at)) == static_cast<ssize_t>(sizeof head);
  };
  // FFmpeg reads a version 2.2 or 2.3 tag so only up to the first frame the
  // unsynchronisation changed, wherever it reads the tag from. (Version 2.4
  // marks each frame and gives its size as stored: FFmpeg reads it whole.)
  auto refused = [](char version, std::string_view where) {
    return fmt::format(
        "the file's ID3v2.{} tag{} is unsynchronised, and FFmpeg would copy only its frames before the first one "
        "the unsynchronisation changed (a cover, say); it can only be changed in place",
        static_cast<int>(version), where);
  };
  auto id3_at = [&](std::uint64_t at, std::uint64_t& length) -> std::optional<char> {
    char head[12] = {};
    if (!head_at(at, head) || std::string_view(head, 3) != "ID3" || head[3] < 2 || head[3] > 4) return std::nullopt;
    std::uint64_t body = 0;
    for (int i = 6; i < 10; ++i) body = body * 128 + (static_cast<unsigned char>(head[i]) & 0x7f);
    const bool footer = head[3] == 4 && (static_cast<unsigned char>(head[5]) & 0x10);
    length = 10 + body + (footer ? 10 : 0);
    return (static_cast<unsigned char>(head[5]) & 0x80) && head[3] < 4 ? head[3] : char(0);
  };
  // The tags in front, one after another, as FFmpeg reads them: each is
  // at least ten bytes, so the walk ends within the file.
  std::uint64_t at = 0, length = 0;
  for (bool first = true; auto version = id3_at(at, length); first = false) {
    if (*version) return refused(*version, first ? "" : " behind another tag");
    at += length;
  }
  // An AIFF or WAV file's ID3 chunk, which FFmpeg reads the same way.
  char head[12] = {};
  if (!head_at(0, head)) return std::nullopt;
  const std::string_view form(head, 12);
  const bool aiff = form.starts_with("FORM") && (form.substr(8) == "AIFF" || form.substr(8) == "AIFC");
  const bool wav = form.starts_with("RIFF") && form.substr(8) == "WAVE";
  if (!aiff && !wav) return std::nullopt;
  // A real file has a handful of chunks; a crafted one of millions is not walked to its end.
  constexpr int kChunks = 10000;
  at = 12;
  for (int n = 0; n < kChunks && head_at(at, head); ++n) {
    const std::string_view id(head, 4);
    const std::uint64_t body = aiff ? headers::be32(head + 4) : headers::le32(head + 4);
    if ((id == "ID3 " || id == "id3 ") && body >= 10)
      if (auto version = id3_at(at + 8, length); version && *version)
        return refused(*version, aiff ? " in the AIFF's ID3 chunk" : " in the WAV's ID3 chunk");
    at += 8 + body + (body & 1);
  }
  return std::nullopt;
}

EngineResult<void> drop_trailing_tags(const fs::path& output) {
  std::uint64_t keep = 0;
  {
    auto mapped = map_file(output);
    if (!mapped) return std::unexpected(mapped.error());
    const std::string_view f = mapped->view();
    const Family family = family_of(f);
    if (family != Family::Flac && family != Family::Id3) return {};
    // Where the sound starts: no tag at the end reaches before it.
    std::uint64_t at = 0;
    if (family == Family::Flac) {
      at = flac_behind_id3(f) + 4;
      for (bool last = false; !last && f.size() - at >= 4;) {
        last = (static_cast<unsigned char>(f[at]) & 0x80) != 0;
        at += 4 + (headers::be32(f.data() + at) & 0xffffff);
      }
      at = std::min<std::uint64_t>(at, f.size());
    } else {
      while (f.size() - at >= 10 && f.substr(at, 3) == "ID3") {
        std::uint64_t size = 0;
        for (std::uint64_t i = at + 6; i < at + 10; ++i) size = (size << 7) | (static_cast<unsigned char>(f[i]) & 0x7f);
        at = std::min<std::uint64_t>(f.size(), at + 10 + size);
      }
    }
    std::vector<bool> found;
    auto trailing = inplace::trailing_tag_splices(f, at, {}, found, true);
    if (!trailing)
      return std::unexpected(EngineError::failed(
          "a tag at the end of the file cannot be told apart from the sound (its size or its start is wrong), "
          "so it cannot be removed",
          "Pellucora"));
    if (trailing->empty()) return {};
    keep = f.size();
    for (const auto& s : *trailing) keep = std::min(keep, s.at);
  }
  std::error_code ec;
  fs::resize_file(output, keep, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  return {};
}

EngineResult<void> keep_avi_handlers(const fs::path& input, const fs::path& output) {
  std::vector<inplace::Splice> fixes;
  {
    auto was = map_file(input);
    auto now = map_file(output);
    if (!was) return std::unexpected(was.error());
    if (!now) return std::unexpected(now.error());
    fixes = inplace::avi_handlers_restored(was->view(), now->view());
  }
  if (fixes.empty()) return {};
  pellucora_platform::UniqueFd out(pellucora_platform::open_fd(output, O_WRONLY | O_CLOEXEC));
  if (!out) return std::unexpected(EngineError::io(std::error_code(errno, std::generic_category())));
  for (const auto& fix : fixes) {
    if (::lseek(out.get(), static_cast<off_t>(fix.at), SEEK_SET) < 0)
      return std::unexpected(EngineError::io(std::error_code(errno, std::generic_category())));
    if (auto ec = pellucora_platform::write_all(out.get(), fix.bytes)) return std::unexpected(EngineError::io(ec));
  }
  if (::close(out.release()) != 0)
    return std::unexpected(EngineError::io(std::error_code(errno, std::generic_category())));
  return {};
}

EngineResult<void> judge_remux_copy(const MetadataReport& asked, const MetadataReport& sent,
                                    const pellucora_tools::ToolPaths& tools, const fs::path& output,
                                    const std::optional<pellucora_core::CancelFlag>& cancel) {
  // A stream's language removed reads back as "und", which says the same; a
  // copy without tags is still of its brands, which the muxer writes its own;
  // the muxer dates each track by the file, so without the file's time a
  // track's is judged only where the edit set it.
  auto file_time = [](const std::vector<MetadataEntry>& entries) {
    return std::any_of(entries.begin(), entries.end(), [](const MetadataEntry& e) {
      return e.group.kind == MetadataGroup::Kind::File && e.name == "creation_time";
    });
  };
  const bool undated = asked.as_read && file_time(*asked.as_read) && !file_time(asked.entries);
  auto set_anew = [&](const MetadataEntry& e) {
    if (!asked.as_read) return false;
    return std::none_of(asked.as_read->begin(), asked.as_read->end(), [&](const MetadataEntry& was) {
      return was.group == e.group && was.name == e.name && was.value == e.value;
    });
  };
  // The Matroska muxer names each track's length, and an attachment keeps
  // its file name and type, which it cannot be without.
  bool matroska = false;
  {
    char head[4] = {};
    pellucora_platform::UniqueFd fd(pellucora_platform::open_fd(output, O_RDONLY | O_CLOEXEC));
    matroska = fd && ::pread(fd.get(), head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
               family_of(std::string_view(head, sizeof head)) == Family::Matroska;
  }
  // A QuickTime chapter track the muxer makes anew from the chapters, after the others.
  std::uint64_t others = 0;
  for (const auto& st : asked.streams) others += st.chapter_track ? 0 : 1;
  auto muxers_own = [&](const MetadataEntry& e, bool track) {
    if (track && !asked.chapters.empty()) {
      const std::uint64_t i = e.group.number - 1;
      if ((i < asked.streams.size() && asked.streams[i].chapter_track) || e.group.number > others) return true;
    }
    if (track && (e.name == "filename" || e.name == "mimetype")) {
      const std::uint64_t i = e.group.number - 1;
      return i < asked.streams.size() && (!asked.streams[i].filename.empty() || !asked.streams[i].mimetype.empty());
    }
    // Every muxer names itself (or, exact, leaves its name out) and an MP4's
    // writes its brands and handlers anew.
    if (!track && (e.name == "encoder" || e.name == "ENCODER")) return true;
    if (inplace::iso_structure_tag(e.group, e.name) || (track && (e.name == "handler_name" || e.name == "vendor_id")))
      return true;
    return matroska && track && e.name == "DURATION";
  };
  auto judged = [&](const MetadataEntry& e) {
    const bool track = e.group.kind == MetadataGroup::Kind::Track;
    // The chapters' tags are judged by their count (our MP4 reader lists
    // the chapters of a QuickTime text track without their titles).
    return e.group.kind != MetadataGroup::Kind::Chapter && !muxers_own(e, track) &&
           !(track && e.name == "language" && e.value == "und") &&
           !(undated && track && e.name == "creation_time" && !set_anew(e));
  };
  auto refuse = [&](std::string why) -> EngineResult<void> {
    std::error_code ignored;
    fs::remove(output, ignored);
    return std::unexpected(EngineError::failed(fmt::format("{}; no copy is made", why), "Pellucora"));
  };
  // Judged as the input was read: by the program's readers, or by FFmpeg's
  // listing, against the list FFmpeg was given.
  std::optional<MetadataReport> after;
  if (asked.read_by_program) after = read_media_tags(output);
  const MetadataReport& wanted = after ? asked : sent;
  if (!after) {
    const std::uint64_t tags = media_tag_count(sent.as_read ? *sent.as_read : sent.entries);
    if (tags > kFfmpegTagBound)
      return refuse(fmt::format("the remux's copy of {} tags cannot be read back in good time to be judged", tags));
    auto probe = ffmpeg_probe(tools, output, cancel);
    if (!probe) {
      std::error_code ignored;
      fs::remove(output, ignored);
      return std::unexpected(probe.error());
    }
    auto read = media_metadata_from_probe(*probe, output);
    if (!read) return refuse("the remux's copy cannot be read back to be judged");
    after = std::move(*read);
  }
  if (auto differs = tags_differ(wanted, *after, after->stream_count, judged))
    return refuse(fmt::format("the remux would {}, as FFmpeg cannot write them back as the file holds them", *differs));
  return {};
}

std::uint64_t media_tag_count(std::span<const MetadataEntry> entries) {
  std::uint64_t n = 0;
  for (const auto& e : entries) {
    if (e.source == MetadataSource::Text) {
      ++n;
    } else if (e.more_blocks == "tags") {
      // "and N more tags"
      std::string_view v = e.value;
      if (v.starts_with("and ")) v.remove_prefix(4);
      std::uint64_t more = 0;
      std::from_chars(v.data(), v.data() + v.size(), more);
      n += more;
    }
  }
  return n;
}

EngineResult<bool> write_media_in_place(const MetadataReport& report, const pellucora_tools::ToolPaths& tools,
                                        const fs::path& input, const fs::path& output,
                                        const std::optional<pellucora_core::CancelFlag>& cancel) {
  auto changes = inplace::tag_changes(report);
  // A WAV or AVI stripped loses whole chunks, whatever its list held.
  const bool whole_chunks = report.as_read && report.container == MetadataContainer::Media && report.drop_unlisted;
  if (!changes && !whole_chunks) return false;
  // Mapped, not read: only the pages the writers look at cost memory, and the
  // media between them goes from file to file in the kernel.
  auto mapped = pellucora_platform::GuardedMap::open(input);
  if (!mapped) return std::unexpected(EngineError::io(mapped.error()));
  const std::string_view file = mapped->view();
  std::optional<std::vector<inplace::Splice>> splices;
  std::uint64_t streams = report.stream_count;
  bool pictures_dropped = false;
  const Family family = family_of(file);
  // An Ogg file stripped loses its whole comment list, whatever the list held:
  // a remux would count its granules anew and lose the end trimming. A WAV,
  // AVI or MP3 stripped needs no list of changes either: its tags go whole.
  const bool whole_list = (family == Family::Ogg || family == Family::Id3) && report.drop_unlisted;
  if (!changes && family != Family::Riff && !whole_list) return false;
  // Nothing asked changes the file (a copy without the camera of one that
  // holds none of its tags): the copy is the input's bytes, not a remux that
  // would lose what no tag names (seek tables, padding, a second comment
  // block, the bytes before an MP3's first frame). An MP4's or a WAV's or
  // AVI's packets of XMP and maker records are their own writers' to clean.
  const bool camera_beyond_tags = report.without_camera && (family == Family::Iso || family == Family::Riff);
  if (changes && changes->empty() && !report.drop_unlisted && !camera_beyond_tags && family != Family::None) {
    if (auto written = write_pieces(input, file, output, {file}); !written) return std::unexpected(written.error());
    if (mapped->cut_short())
      return std::unexpected(EngineError::failed("the file was cut short while it was read", "Pellucora"));
    return true;
  }
  switch (family) {
    case Family::Riff: {
      auto edit = inplace::riff_edit(file, changes ? &*changes : nullptr, report.drop_unlisted, report.without_camera);
      if (!edit) return std::unexpected(EngineError::failed(edit.error(), "Pellucora"));
      if (!*edit) return false;
      splices = std::move((*edit)->splices);
      // The covers FFmpeg showed as streams lived in the ID3 chunk that went.
      pictures_dropped = (*edit)->pictures_dropped;
      break;
    }
    case Family::Iso: {
      std::string why;
      splices =
          inplace::iso_splices(file, report.stream_count, *changes, report.without_camera, report.drop_unlisted, &why);
      // No copy, through FFmpeg or not, holds such a value as it was given.
      if (!splices && !why.empty()) return std::unexpected(EngineError::failed(why, "Pellucora"));
      break;
    }
    case Family::Id3: {
      if (report.drop_unlisted) {
        auto stripped = inplace::mp3_strip_splices(file);
        if (!stripped) return std::unexpected(EngineError::failed(stripped.error(), "Pellucora"));
        splices = std::move(*stripped);
        // The covers FFmpeg showed as streams lived in the ID3v2 tag that went.
        pictures_dropped = true;
        break;
      }
      if (auto refused = inplace::lame_change_refused(*changes))
        return std::unexpected(EngineError::failed(*refused, "Pellucora"));
      std::string why;
      splices = inplace::id3_splices(file, *changes, false, &why);
      if (!splices && !why.empty()) return std::unexpected(EngineError::failed(why, "Pellucora"));
      break;
    }
    // A copy without what the list cannot name (strip, --remove-all) is the
    // remux's: these writers would keep the ID3 frames, chunks, objects,
    // vendor strings and pictures FFmpeg does not list as tags.
    case Family::Aiff:
      if (report.drop_unlisted) return false;
      splices = inplace::aiff_splices(file, *changes);
      break;
    case Family::Asf:
      if (report.drop_unlisted) return false;
      splices = inplace::asf_splices(file, *changes);
      break;
    case Family::Flac: {
      if (report.drop_unlisted) return false;
      const std::uint64_t at = flac_behind_id3(file);
      splices = inplace::flac_splices(file.substr(at), *changes);
      if (!splices) break;
      for (auto& s : *splices) s.at += at;
      // FFmpeg lists only the comments, but players read the ID3v2 tag in
      // front and the tags at the end too: what the edit changed goes there as well.
      std::vector<bool> found(changes->size(), false);
      if (at != 0) {
        auto tag = inplace::id3_rewritten(file.substr(0, at), *changes, found);
        if (!tag || tag->length != at) return false;
        splices->push_back(inplace::Splice{0, at, std::move(tag->bytes)});
      }
      auto trailing = inplace::trailing_tag_splices(file, at, *changes, found, false);
      if (!trailing) return false;
      for (auto& s : *trailing) splices->push_back(std::move(s));
      break;
    }
    case Family::Ogg:
      splices = whole_list ? inplace::ogg_splices(file, {}, true) : inplace::ogg_splices(file, *changes);
      break;
    case Family::Matroska:
      if (report.drop_unlisted) return false;
      splices = inplace::matroska_splices(file, report.stream_count, *changes);
      break;
    case Family::None: return false;
  }
  // Each step of a large list takes a while: a stopped run ends between them.
  const auto stopped = [&] { return pellucora_platform::stop_requested() || (cancel && cancel->is_set()); };
  if (stopped()) return std::unexpected(EngineError::cancelled());
  if (!splices) return false;
  if (auto written = write_pieces(input, file, output, inplace::spliced(file, *splices)); !written)
    return std::unexpected(written.error());
  if (stopped()) return std::unexpected(EngineError::cancelled());
  if (mapped->cut_short())
    return std::unexpected(EngineError::failed("the file was cut short while it was read", "Pellucora"));
  if (family == Family::Riff && (report.drop_unlisted || report.without_camera)) {
    auto copy = pellucora_platform::GuardedMap::open(output);
    if (!copy) return std::unexpected(EngineError::io(copy.error()));
    if (auto broken = inplace::riff_promise_broken(copy->view(), report.drop_unlisted, report.without_camera))
      return std::unexpected(EngineError::failed(*broken, "Pellucora"));
    if (copy->cut_short())
      return std::unexpected(EngineError::failed("the copy was cut short while it was read", "Pellucora"));
  }
  for (std::uint64_t i = 0; i < report.stream_count; ++i) {
    const bool picture = i < report.streams.size() && report.streams[i].attached_picture;
    streams -= cover_left_out(report, i) || (pictures_dropped && picture) ? 1 : 0;
  }
  // A copy without tags keeps an MP4's brands and vendors: they are its structure.
  const bool iso = report.drop_unlisted && family == Family::Iso;
  // Without the file's creation time every header's time is zeroed, the
  // tracks' too (as FFmpeg's remux dates each track by the file): a track's
  // time is judged only where the edit set it.
  const bool undated = family == Family::Iso && changes &&
                       std::any_of(changes->begin(), changes->end(), [](const inplace::TagChange& c) {
                         return c.group == MetadataGroup::file() && c.name == "creation_time" && !c.value;
                       });
  auto set_anew = [&](const MetadataEntry& e) {
    return std::any_of(changes->begin(), changes->end(),
                       [&](const inplace::TagChange& c) { return c.group == e.group && c.name == e.name && c.value; });
  };
  // An MP3's encoder, named by its LAME header, is part of the sound a strip keeps.
  const bool lame = report.drop_unlisted && family == Family::Id3;
  // A stream's language removed reads back as "und", which says the same.
  auto judged = [&](const MetadataEntry& e) {
    return !(iso && inplace::iso_structure_tag(e.group, e.name)) &&
           !(lame && e.group.kind == MetadataGroup::Kind::Track && e.group.track_kind == "Audio" &&
             e.name == "encoder") &&
           !(e.group.kind == MetadataGroup::Kind::Track && e.name == "language" && e.value == "und") &&
           !(undated && e.group.kind == MetadataGroup::Kind::Track && e.name == "creation_time" && !set_anew(e));
  };
  // The copy must list exactly the tags asked for, read as FFmpeg reads it:
  // by the program's own readers where they read it, by FFmpeg where they do
  // not (never for more tags than it reads in good time). Anything else (a
  // tag kept in a second place, a form read otherwise) leaves the work to the remux.
  if (auto after = read_media_tags(output)) return holds_asked_tags(report, *after, streams, judged);
  if (stopped()) return std::unexpected(EngineError::cancelled());
  if (media_tag_count(report.as_read ? *report.as_read : report.entries) > kFfmpegTagBound) return false;
  auto probe = ffmpeg_probe(tools, output, cancel);
  if (!probe) {
    if (probe.error().kind == EngineError::Kind::Cancelled) return std::unexpected(probe.error());
    return false;
  }
  auto after = media_metadata_from_probe(*probe, output);
  return after && holds_asked_tags(report, *after, streams, judged);
}

}  // namespace pellucora_metadata
