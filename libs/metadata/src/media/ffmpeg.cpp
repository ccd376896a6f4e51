// FFmpeg's side of media metadata: the report it prints for "-i FILE", and the
// metadata file it reads back with every tag and chapter.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "metadata_internal.hpp"
#include "pellucora/core/kinds.hpp"
#include "pellucora/core/naming.hpp"
#include "pellucora/metadata/metadata.hpp"
#include "pellucora/tools/tool_runner.hpp"

namespace pellucora_metadata {

namespace fs = std::filesystem;
using pellucora_core::EngineError;
using pellucora_core::EngineResult;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::int64_t milliseconds(double seconds) {
  if (std::isnan(seconds)) return 0;
  const double ms = std::round(seconds * 1000.0);
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

// FFmpeg's reader takes a line feed that follows any backslash as part of the
// line, an escaped one ("\\") included, so a value ending in a backslash would
// swallow the next line: a stream's tags would move to the next stream. The
// reader ends a value at a NUL byte, so one written after such a value keeps
// the value whole and the line end a line end.
void write_line(std::string_view name, std::string_view value, std::string& out) {
  out += ffmetadata_escape(name);
  out += '=';
  out += ffmetadata_escape(value);
  if (value.ends_with('\\')) out += '\0';
  out += '\n';
}

void write_section(const std::vector<MetadataEntry>& entries, const MetadataGroup& group, std::string& out) {
  for (const auto& e : entries) {
    if (e.group == group) write_line(e.name, e.value, out);
  }
}

bool same_ascii_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The name a tag of the file is written under. The AVI reader names three
// INFO fields by words its writer does not know (and the WAV reader calls
// ISFT "encoder", which every muxer drops to put its own name there); by
// their ids they are written again.
std::string_view written_name(std::string_view name, const MediaTarget& target) {
  if (!target.riff_info) return name;
  static constexpr std::pair<std::string_view, std::string_view> kInfoIds[] = {
      {"product", "IPRD"}, {"subject", "ISBJ"}, {"software", "ISFT"}, {"encoder", "ISFT"}};
  for (const auto& [word, id] : kInfoIds)
    if (same_ascii_letters(name, word)) return id;
  return name;
}

// The tags the QuickTime reader makes of the file type box: as `mdta` keys
// they would become tags of their own.
bool file_type_tag(std::string_view name) {
  return name == "major_brand" || name == "minor_version" || name == "compatible_brands";
}

// Remembers each attachment's file name and type, which the rewrite needs
// whatever becomes of their entries.
void remember_attachment_names(MetadataReport& report) {
  for (std::size_t i = 0; i < report.streams.size(); ++i) {
    MediaStream& stream = report.streams[i];
    if (stream.kind != "Attachment" && !stream.attached_picture) continue;
    for (const auto& e : report.entries) {
      if (e.group != MetadataGroup::track(stream.kind, i + 1)) continue;
      if (e.name == "filename" && stream.filename.empty()) stream.filename = e.value;
      if (e.name == "mimetype" && stream.mimetype.empty()) stream.mimetype = e.value;
    }
  }
}

/// The language in "Stream #0:1[0x2](eng): Audio: ...", empty when the line shows none.
std::string stream_language(std::string_view line) {
  std::string_view rest = line.substr(8);  // after "Stream #"
  const auto id_end = rest.find_first_not_of("0123456789:");
  if (id_end == std::string_view::npos) return {};
  rest.remove_prefix(id_end);
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return {};
    rest.remove_prefix(close + 1);
  }
  if (!rest.starts_with('(')) return {};
  const auto close = rest.find(')');
  if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return {};
  return std::string(rest.substr(1, close - 1));
}

bool has_entry(const std::vector<MetadataEntry>& entries, const MetadataGroup& group, std::string_view name) {
  for (const auto& e : entries)
    if (e.group == group && e.name == name) return true;
  return false;
}

}  // namespace

double number_after(std::string_view text, std::string_view label) {
  const std::string needle = std::string(label) + " ";
  const auto at = text.find(needle);
  if (at == std::string_view::npos) return 0;
  std::string_view piece = text.substr(at + needle.size());
  const auto end = piece.find_first_of(", ");
  piece = piece.substr(0, end);
  double v = 0;
  auto r = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  if (r.ec != std::errc() || r.ptr != piece.data() + piece.size() || piece.empty()) return 0;
  return v;
}

void parse_ffmpeg_report(std::string_view text, MetadataReport& report) {
  std::optional<MetadataGroup> current;
  bool in_block = false;
  std::size_t block_indent = 0;
  bool seen_input = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (line.starts_with("Input #")) {
      if (seen_input) break;  // only the first input is read
      seen_input = true;
      current = MetadataGroup::file();
      in_block = false;
      continue;
    }
    if ((line.size() > 7 && line.starts_with("Output #")) || line.starts_with("Stream mapping")) break;

    std::size_t indent = 0;
    while (indent < line.size() && is_space(line[indent])) ++indent;
    const std::string_view trimmed = trim(line);

    if (in_block && indent > block_indent) {
      const auto colon = trimmed.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view name = trim(trimmed.substr(0, colon));
      std::string_view value = trimmed.substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
      if (name.empty()) {
        if (!report.entries.empty()) {
          auto& last = report.entries.back();
          last.value += '\n';
          last.value += value;
          last.listed_value = last.value;
        }
        continue;
      }
      if (!current) continue;
      // An MP4 or MOV chapter without a title is stored with an empty one
      // (the only untitled form its chapter track has): it is listed as what
      // it is, a chapter without a title.
      if (current->kind == MetadataGroup::Kind::Chapter && name == "title" && value.empty()) continue;
      report.entries.push_back(text_metadata_entry(std::string(name), std::string(value), *current));
      continue;
    }
    in_block = false;
    if (trimmed == "Metadata:") {
      in_block = true;
      block_indent = indent;
      continue;
    }
    if (trimmed.starts_with("Chapter #")) {
      const std::string_view rest = trimmed.substr(9);
      report.chapters.emplace_back(number_after(rest, "start"), number_after(rest, "end"));
      current = MetadataGroup::chapter(report.chapters.size());
      continue;
    }
    if (trimmed.starts_with("Stream #")) {
      ++report.stream_count;
      std::string kind = "Data";
      for (const char* k : {"Video", "Audio", "Subtitle", "Data", "Attachment"}) {
        if (trimmed.find(fmt::format(": {}:", k)) != std::string_view::npos) {
          kind = k;
          break;
        }
      }
      current = MetadataGroup::track(kind, report.stream_count);
      MediaStream stream;
      stream.kind = kind;
      stream.attached_picture = kind == "Video" && trimmed.ends_with("(attached pic)");
      stream.language = stream_language(trimmed);
      // FFmpeg's QuickTime reader turns the chapter text track into a data
      // stream of raw bytes tagged "text".
      stream.chapter_track = kind == "Data" && trimmed.find(": bin_data (text / 0x74786574)") != std::string_view::npos;
      report.streams.resize(report.stream_count - 1);
      report.streams.push_back(std::move(stream));
      continue;
    }
    if (indent >= 3 || trimmed.empty()) continue;
    if (trimmed == "Chapters:" || trimmed.starts_with("Duration")) continue;
    current.reset();
  }
  remember_attachment_names(report);
}

namespace {

// One line of the metadata file with its escapes undone: a backslash takes
// the next byte as it is, a line feed among them; an unprotected line feed
// ends the line. `raw` is the line as written, for section headers and
// comments, which only an unescaped line can be.
struct FfmetaLine {
  std::string_view raw;
  std::string name;
  std::string value;
  bool has_equals = false;
};

FfmetaLine next_ffmeta_line(std::string_view& text) {
  FfmetaLine line;
  std::size_t i = 0;
  std::string* into = &line.name;
  while (i < text.size() && text[i] != '\n') {
    char c = text[i++];
    if (c == '\\' && i < text.size()) {
      *into += text[i++];
      continue;
    }
    // Our own writer ends a value that ends in a backslash with a NUL byte,
    // which FFmpeg's reader takes as the end of the value.
    if (c == '\0') continue;
    if (c == '=' && !line.has_equals) {
      line.has_equals = true;
      into = &line.value;
      continue;
    }
    *into += c;
  }
  line.raw = text.substr(0, i);
  text.remove_prefix(std::min(text.size(), i + 1));
  return line;
}

}  // namespace

std::optional<ExactTags> parse_ffmetadata(std::string_view text) {
  constexpr std::string_view kHeader = ";FFMETADATA1\n";
  if (!text.starts_with(kHeader)) return std::nullopt;
  text.remove_prefix(kHeader.size());
  ExactTags tags;
  ExactTags::Tags* section = &tags.global;
  // A chapter's section starts with its time base, start and end.
  int chapter_times = 0;
  while (!text.empty()) {
    FfmetaLine line = next_ffmeta_line(text);
    if (line.raw == "[STREAM]") {
      section = &tags.streams.emplace_back();
      chapter_times = 0;
      continue;
    }
    if (line.raw == "[CHAPTER]") {
      section = &tags.chapters.emplace_back();
      chapter_times = 3;
      continue;
    }
    if (chapter_times > 0) {
      --chapter_times;
      if (line.raw.starts_with("TIMEBASE=") || line.raw.starts_with("START=") || line.raw.starts_with("END=")) continue;
      chapter_times = 0;
    }
    if (line.raw.empty() || line.raw.starts_with(';') || line.raw.starts_with('#') || !line.has_equals) continue;
    section->emplace_back(std::move(line.name), std::move(line.value));
  }
  return tags;
}

bool use_exact_tags(MetadataReport& report, const ExactTags& tags) {
  if (tags.streams.size() != report.stream_count || tags.chapters.size() != report.chapters.size()) return false;
  std::vector<MetadataEntry> entries;
  std::vector<MetadataEntry> printed_file;
  for (const auto& e : report.entries)
    if (e.group == MetadataGroup::file()) printed_file.push_back(e);
  for (const auto& [name, value] : tags.global)
    entries.push_back(text_metadata_entry(name, value, MetadataGroup::file()));
  // A muxer drops the "encoder" tag (it would put its own name there), so the
  // metadata file lacks it, and the last tag was moved into its place: the
  // last tag goes back to the end, and the encoder is shown as printed.
  auto encoder = std::find_if(printed_file.begin(), printed_file.end(),
                              [](const MetadataEntry& e) { return same_ascii_letters(e.name, "encoder"); });
  const bool exact_encoder = std::any_of(tags.global.begin(), tags.global.end(),
                                         [](const auto& t) { return same_ascii_letters(t.first, "encoder"); });
  if (encoder != printed_file.end() && !exact_encoder) {
    const auto at = static_cast<std::size_t>(encoder - printed_file.begin());
    if (at < entries.size()) {
      const auto slot = entries.begin() + static_cast<std::ptrdiff_t>(at);
      std::rotate(slot, slot + 1, entries.end());
      entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), *encoder);
    } else {
      entries.push_back(*encoder);
    }
  }
  for (std::size_t j = 0; j < tags.chapters.size(); ++j) {
    for (const auto& [name, value] : tags.chapters[j]) {
      // As printed: an MP4 or MOV chapter's empty title stands for none.
      if (name == "title" && value.empty()) continue;
      entries.push_back(text_metadata_entry(name, value, MetadataGroup::chapter(j + 1)));
    }
  }
  report.streams.resize(report.stream_count);
  for (std::size_t l = 0; l < tags.streams.size(); ++l) {
    MediaStream& stream = report.streams[l];
    const std::string kind = stream.kind.empty() ? std::string("Data") : stream.kind;
    for (const auto& [name, value] : tags.streams[l])
      entries.push_back(text_metadata_entry(name, value, MetadataGroup::track(kind, l + 1)));
    // The language is a tag like the others here: the rewrite keeps it only
    // while its entry stays.
    stream.language.clear();
  }
  report.entries = std::move(entries);
  remember_attachment_names(report);
  return true;
}

std::string ffmetadata_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // FFmpeg ends a line at a line feed, a carriage return or a NUL byte that
    // no backslash protects, so an unprotected one would let a value start a
    // section or a tag of its own.
    const bool special = c == '#' || c == ';' || c == '=' || c == '\\' || c == '\n' || c == '\r' || c == '\0';
    // A line that starts with "[CHAPTER]" or "[STREAM]" opens a section,
    // whatever follows: only a name can stand there.
    if (special || (c == '[' && out.empty())) out += '\\';
    out += c;
  }
  return out;
}

std::string ffmetadata_text(const MetadataReport& report, bool chapters_need_titles) {
  MediaTarget target;
  target.chapters_need_titles = chapters_need_titles;
  return ffmetadata_text(report, target);
}

std::string ffmetadata_text(const MetadataReport& report, const MediaTarget& target) {
  const bool chapters_need_titles = target.chapters_need_titles;
  std::string out = ";FFMETADATA1\n";
  for (const auto& e : report.entries) {
    if (e.group != MetadataGroup::file() || (target.quicktime_keys && file_type_tag(e.name))) continue;
    write_line(written_name(e.name, target), e.value, out);
  }
  const auto attached = attached_streams(report, target);
  for (std::uint64_t l = 1; l <= report.stream_count; ++l) {
    out += "[STREAM]\n";
    std::optional<MetadataGroup> group;
    for (const auto& e : report.entries) {
      if (e.group.kind == MetadataGroup::Kind::Track && e.group.number == l) {
        group = e.group;
        write_section(report.entries, e.group, out);
        break;
      }
    }
    const MediaStream* stream = l <= report.streams.size() ? &report.streams[l - 1] : nullptr;
    const bool attachment = stream && (stream->kind == "Attachment" ||
                                       std::find(attached.begin(), attached.end(), l - 1) != attached.end());
    if (attachment) {
      auto keep = [&](std::string_view name, const std::string& value) {
        if (!value.empty() && !(group && has_entry(report.entries, *group, name))) write_line(name, value, out);
      };
      keep("filename", stream->filename);
      keep("mimetype", stream->mimetype);
    }
    // The stream's metadata is replaced whole, and FFmpeg lists the language
    // apart from the tags: without this line every stream would become
    // "und". "und" is what a muxer writes anyway.
    const std::string& language = l <= report.streams.size() ? report.streams[l - 1].language : std::string();
    if (!language.empty() && language != "und" && !(group && has_entry(report.entries, *group, "language")))
      write_line("language", language, out);
  }
  for (std::size_t j = 0; j < report.chapters.size(); ++j) {
    out += fmt::format("[CHAPTER]\nTIMEBASE=1/1000\nSTART={}\nEND={}\n", milliseconds(report.chapters[j].first),
                       milliseconds(report.chapters[j].second));
    write_section(report.entries, MetadataGroup::chapter(j + 1), out);
    // The MP4 and MOV muxers write a chapter into their chapter track only
    // when it has a title: an untitled one would vanish and its time go to
    // the chapter before it, and with none titled the track itself would go
    // while the streams still refer to it. An empty title keeps it.
    if (chapters_need_titles && !has_entry(report.entries, MetadataGroup::chapter(j + 1), "title")) out += "title=\n";
  }
  return out;
}

bool chapters_need_titles(const fs::path& output) {
  static constexpr std::string_view kQuickTime[] = {"mp4", "m4a", "m4v", "m4b", "mov", "qt", "3gp", "3g2", "f4v"};
  const std::string ext = pellucora_core::lowercase_extension(output);
  return std::find(std::begin(kQuickTime), std::end(kQuickTime), ext) != std::end(kQuickTime);
}

MediaTarget media_target(const MetadataReport& report, const fs::path& output) {
  const std::string ext = pellucora_core::lowercase_extension(output);
  MediaTarget target;
  target.chapters_need_titles = chapters_need_titles(output);
  // Only a `mdta` key has a dotted name: the QuickTime tags of the older
  // kinds all have names of one word.
  target.quicktime_keys = target.chapters_need_titles &&
                          std::any_of(report.entries.begin(), report.entries.end(), [](const MetadataEntry& e) {
                            return e.group == MetadataGroup::file() && e.name.find('.') != std::string::npos;
                          });
  target.riff_info = ext == "avi" || ext == "wav";
  target.id3_chunk = ext == "aif" || ext == "aiff" || ext == "aifc";
  target.attachments = ext == "mkv" || ext == "mka" || ext == "mk3d" || ext == "mks";
  return target;
}

bool cover_left_out(const MetadataReport& report, std::uint64_t i) {
  return report.drop_unlisted && i < report.streams.size() && report.streams[i].attached_picture;
}

std::vector<std::uint64_t> attached_streams(const MetadataReport& report, const MediaTarget& target) {
  std::vector<std::uint64_t> out;
  if (!target.attachments || report.drop_unlisted) return out;
  for (std::uint64_t i = 0; i < report.stream_count && i < report.streams.size(); ++i)
    if (report.streams[i].attached_picture) out.push_back(i);
  return out;
}

fs::path ffmetadata_path(const fs::path& output) {
  fs::path p = output;
  p.replace_extension("ffmeta.txt");
  return p;
}

fs::path attachment_path(const fs::path& output, std::uint64_t stream) {
  fs::path p = output;
  p.replace_extension(fmt::format("attachment{}", stream));
  return p;
}

namespace {

// The version of the ID3v2 tag the file starts with; 0 without one.
int id3v2_version(const fs::path& path) {
  char head[4] = {};
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  const bool read = std::fread(head, 1, 4, f) == 4;
  std::fclose(f);
  return read && head[0] == 'I' && head[1] == 'D' && head[2] == '3' ? head[3] : 0;
}

}  // namespace

std::vector<std::string> ffmetadata_args(const MetadataReport& report, const fs::path& input,
                                         const fs::path& metadata_file, const fs::path& output) {
  using pellucora_core::absolute_for_tool;
  const MediaTarget target = media_target(report, output);
  const auto attached = attached_streams(report, target);
  std::vector<std::string> args = {"-v", "error", "-y"};
  for (auto& w : pellucora_tools::ffmpeg_input_args(input)) args.push_back(std::move(w));
  args.insert(args.end(), {"-f", "ffmetadata", "-i", absolute_for_tool(metadata_file).string(), "-map", "0"});
  // The MP4 and MOV muxers write a chapter track of their own from the
  // chapters: copying the old one as well would leave a second one, which
  // nothing refers to. An attached picture of a Matroska file is attached
  // again below, after the mapped streams.
  auto chapter_track = [&](std::uint64_t i) { return i < report.streams.size() && report.streams[i].chapter_track; };
  auto reattached = [&](std::uint64_t i) { return std::find(attached.begin(), attached.end(), i) != attached.end(); };
  // A copy without tags is one without its cover too; most muxers of sound
  // (Ogg among them) could not write the picture as a stream anyway.
  auto left_out = [&](std::uint64_t i) { return chapter_track(i) || reattached(i) || cover_left_out(report, i); };
  for (std::uint64_t i = 0; i < report.stream_count; ++i) {
    if (!left_out(i)) continue;
    args.push_back("-map");
    args.push_back(fmt::format("-0:{}", i));
  }
  for (const std::uint64_t i : attached) {
    args.push_back("-attach");
    args.push_back(absolute_for_tool(attachment_path(output, i)).string());
  }
  args.insert(args.end(), {"-c", "copy", "-map_metadata", "1", "-map_chapters", "1"});
  // Output streams are numbered without the ones left out, the attached
  // pictures last; the metadata file's sections follow the input's streams.
  std::uint64_t o = 0;
  for (std::uint64_t i = 0; i < report.stream_count; ++i) {
    if (left_out(i)) continue;
    args.push_back(fmt::format("-map_metadata:s:{}", o++));
    args.push_back(fmt::format("1:s:{}", i));
  }
  for (const std::uint64_t i : attached) {
    args.push_back(fmt::format("-map_metadata:s:{}", o));
    args.push_back(fmt::format("1:s:{}", i));
    // The attached file's own name would win over the mapped one.
    std::string filename = report.streams[i].filename;
    for (const auto& e : report.entries)
      if (e.group == MetadataGroup::track(report.streams[i].kind, i + 1) && e.name == "filename") filename = e.value;
    if (!filename.empty()) {
      args.push_back(fmt::format("-metadata:s:{}", o));
      args.push_back("filename=" + filename);
    }
    ++o;
  }
  if (target.quicktime_keys) args.insert(args.end(), {"-movflags", "use_metadata_tags"});
  if (target.id3_chunk) args.insert(args.end(), {"-write_id3v2", "1"});
  // What the muxers leave out unless told: a broadcast WAV's `bext` chunk,
  // and an MP3's ID3v2.3 tag, which they would make 2.4 (older players read only 2.3).
  // FFmpeg lists a time reference whenever the file has the chunk; a copy of
  // a WAV without one (or whose fields all went) gets none.
  const std::string ext = pellucora_core::lowercase_extension(output);
  const bool bext = std::any_of(report.entries.begin(), report.entries.end(), [](const MetadataEntry& e) {
    return e.group == MetadataGroup::file() && e.source == MetadataSource::Text &&
           (e.name == "time_reference" || e.name == "originator_reference" || e.name == "umid" ||
            e.name == "coding_history");
  });
  if (ext == "wav" && bext) args.insert(args.end(), {"-write_bext", "1"});
  if (ext == "mp3" && id3v2_version(input) == 3) args.insert(args.end(), {"-id3v2_version", "3"});
  args.push_back("-fflags");
  args.push_back("+bitexact");
  args.push_back(absolute_for_tool(output).string());
  return args;
}

std::vector<std::string> attachment_args(const MetadataReport& report, const fs::path& input, const fs::path& output) {
  using pellucora_core::absolute_for_tool;
  std::vector<std::string> args = {"-v", "error", "-y"};
  for (auto& w : pellucora_tools::ffmpeg_input_args(input)) args.push_back(std::move(w));
  // The picture's one packet is the attached file, byte for byte.
  for (const std::uint64_t i : attached_streams(report, media_target(report, output))) {
    args.insert(args.end(), {"-map", fmt::format("0:{}", i), "-c", "copy", "-f", "data",
                             absolute_for_tool(attachment_path(output, i)).string()});
  }
  return args;
}

EngineResult<pellucora_tools::ToolOutcome> run_tool_once(const pellucora_tools::ToolPaths& tools,
                                                         std::vector<std::string> args,
                                                         std::optional<pellucora_core::CancelFlag> cancel) {
  auto run = pellucora_tools::tool_command(*tools.ffmpeg, std::move(args), false);
  run.cancel = std::move(cancel);
  auto ended = tools.runner ? tools.runner->run(run) : pellucora_tools::system_runner().run(run);
  if (!ended) {
    // A program that could not start is the system's error, as it always was here; a run that
    // ran out of time or was cancelled says so.
    if (ended.error().kind == pellucora_tools::RunFailure::Kind::NotStarted) {
      return std::unexpected(pellucora_core::EngineError::io(
          ended.error().error ? ended.error().error : std::make_error_code(std::errc::io_error)));
    }
    return std::unexpected(
        pellucora_tools::run_failure_error(pellucora_core::Tool::FFmpeg, ended.error(), run.time_limit));
  }
  return std::move(*ended);
}

}  // namespace pellucora_metadata
