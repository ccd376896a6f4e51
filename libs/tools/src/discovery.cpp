/*
 * Finds the external programs and builds a `ToolPaths` from them, searching the `tools` folders
 * beside the running executable, then the search path, then the usual program folders. FFmpeg's
 * abilities are not read during discovery: `Capabilities::later` wraps `ask_ffmpeg`, which runs on
 * the first read. It uses a cache file when that file's stamp line matches FFmpeg's path, size and
 * modification time; otherwise it runs the encoder, filter and muxer listings and the
 * hardware-encoder test. A shared `once_flag` in `Capabilities::State` makes every copy and thread
 * share one answer. A hang or crash while FFmpeg is asked leaves a problem text and no names, and
 * nothing is cached then.
 */
#include "pellucora/tools/discovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "pellucora/platform/io.hpp"
#include "pellucora/platform/process.hpp"
#include "pellucora/platform/text.hpp"
#include "pellucora/tools/tool_runner.hpp"

namespace pellucora_tools {

using namespace pellucora_core;

namespace fs = std::filesystem;
using pellucora_platform::trim_ascii;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits on ASCII white space and drops empty runs, so "  V..... libx264  H.264" gives "V.....",
// "libx264", "H.264", and a blank line gives no words.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !is_space(line[j])) ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

// A legend line of a listing: "T.. = Timeline support", "| = Source or sink filter".
bool is_legend_line(std::string_view line) {
  // Only the second word is checked: "T.. = Timeline support" has "=" as its second word and
  // counts as a legend line.
  auto w = words_of(line);
  return w.size() >= 2 && w[1] == "=";
}

// The folder of the reported path and the folder of the canonical path (symlinks resolved) are
// both tried, so an executable started through a link still finds the tools beside its real file.
// The two may be the same folder.
std::vector<fs::path> tools_folders_beside_program() {
  std::vector<fs::path> places;
  if (auto exe = pellucora_platform::current_exe()) {
    places.push_back(exe->parent_path() / "tools");
    std::error_code ec;
    fs::path canon = fs::canonical(*exe, ec);
    if (!ec) places.push_back(canon.parent_path() / "tools");
  }
  return places;
}

// The usual program folders, LibreOffice's versioned folders under /opt greatest first.
std::vector<fs::path> program_folders() {
  std::vector<fs::path> places{"/usr/bin", "/usr/local/bin", "/usr/lib/libreoffice/program"};
  std::vector<fs::path> opt;
  std::error_code ec;
  // A missing or unreadable /opt sets `ec`, and the loop then adds nothing.
  for (fs::directory_iterator it("/opt", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("libreoffice")) opt.push_back(it->path() / "program");
  }
  // Sorted ascending by path comparison and appended in reverse, so the greatest name comes first.
  // This is text order, not version order.
  std::sort(opt.begin(), opt.end());
  places.insert(places.end(), opt.rbegin(), opt.rend());
  return places;
}

/// How long one capability probe may take; FFmpeg answers in well under a second.
constexpr std::chrono::seconds kProbeTimeLimit{10};

/// Why a probe's FFmpeg cannot be used: it hung or crashed. None when it answered
/// (whatever its exit code).
std::optional<std::string> unusable(const RunResult& ended, std::string_view asked) {
  // Only a timeout or a signal makes FFmpeg unusable. A run that never started, a cancel, an Io
  // failure or a nonzero exit code gives none.
  if (!ended && ended.error().kind == RunFailure::Kind::TimedOut)
    return fmt::format("FFmpeg did not answer within {} s when asked for {}", kProbeTimeLimit.count(), asked);
  if (ended && ended->signal != 0) return fmt::format("{} when asked for {}", crash_text("FFmpeg", ended->signal), asked);
  return std::nullopt;
}

std::string run_listing(ToolRunner& runner, const fs::path& ffmpeg, std::string_view word, bool& ok,
                        std::optional<std::string>& problem) {
  // A probe runs at normal priority; its standard error is discarded and only the listing on
  // standard output is kept.
  ToolRun run = tool_command(ffmpeg, {"-hide_banner", std::string(word)}, false);
  run.err = Capture::Discard;
  run.time_limit = kProbeTimeLimit;
  auto ended = runner.run(run);
  // `substr(1)` drops the leading "-", so "-encoders" reads "its encoders" in the problem text.
  problem = unusable(ended, fmt::format("its {}", word.substr(1)));
  ok = ended && ended->exit_code == 0;
  return ok ? pellucora_platform::lossy_utf8(ended->out) : std::string();
}

std::string join_commas(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += names[i];
  }
  return out;
}

std::optional<std::vector<std::string>> read_cache(const fs::path& cache, const std::string& stamp) {
  const auto read = pellucora_platform::read_file(cache);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  auto lines = pellucora_platform::split_lines(text);
  // An unreadable file or one whose first line differs from `stamp` gives none, and the caller
  // then asks FFmpeg again.
  if (lines.empty()) return std::nullopt;
  std::string_view first = lines[0];
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  if (first != stamp) return std::nullopt;
  std::vector<std::string> caps;
  // A stamp line alone is a valid cached answer with no names.
  if (lines.size() < 2) return caps;
  std::string_view second = lines[1];
  if (!second.empty() && second.back() == '\r') second.remove_suffix(1);
  std::size_t start = 0;
  // The `<=` lets the field after the last comma be read. Empty fields are skipped, so "a,,b"
  // gives "a" and "b".
  while (start <= second.size()) {
    auto comma = second.find(',', start);
    if (comma == std::string_view::npos) comma = second.size();
    if (comma > start) caps.emplace_back(second.substr(start, comma - start));
    start = comma + 1;
  }
  return caps;
}

// Written beside the cache and renamed over it, so a concurrent reader sees the
// old file or the new one, never half of one.
void write_cache(const fs::path& cache, const std::string& text) {
  std::error_code ec;
  if (cache.has_parent_path()) fs::create_directories(cache.parent_path(), ec);
  static std::atomic<std::uint32_t> counter{0};
  // The process id and a counter in the name keep concurrent writers, in other processes or in
  // other threads, from sharing one temporary file.
  const fs::path tmp = cache.parent_path() / fmt::format(".{}.{}-{}.tmp", cache.filename().string(), ::getpid(),
                                                         counter.fetch_add(1));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << text;
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return;
    }
  }
  // If the rename fails, the temporary file is removed and the old cache, if any, stays.
  fs::rename(tmp, cache, ec);
  if (ec) fs::remove(tmp, ec);
}

}  // namespace

std::vector<std::string_view> tool_candidate_names(Tool tool) {
  switch (tool) {
    case Tool::FFmpeg: return {"ffmpeg"};
    // `find_tool` tries each name across every place before the next name, so an earlier name in a
    // later folder beats a later name in an earlier folder.
    case Tool::Ghostscript: return {"gswin64c", "gswin32c", "gs"};
    case Tool::LibreOffice: return {"soffice", "libreoffice"};
    case Tool::Builtin: return {};
    case Tool::HeifConvert: return {"heif-convert"};
  }
  return {};
}

std::optional<fs::path> find_tool(Tool tool) {
  const auto names = tool_candidate_names(tool);
  if (names.empty()) return std::nullopt;
  // Search order: beside the program, then the search path entries, then `program_folders`.
  std::vector<fs::path> places = tools_folders_beside_program();
  for (auto& p : pellucora_platform::search_path_entries()) places.push_back(std::move(p));
  for (auto& p : program_folders()) places.push_back(std::move(p));
  for (auto name : names) {
    if (auto found = pellucora_platform::find_executable(name, places)) return found;
  }
  return std::nullopt;
}

std::optional<fs::path> cli_program_path(const fs::path& running) {
  // The running program is its own answer when it already has the CLI name; otherwise a file of
  // that name in the same folder must be executable.
  if (running.filename() == fs::path(std::string(kCliProgramName))) return running;
  fs::path beside = running;
  beside.replace_filename(std::string(kCliProgramName));
  if (pellucora_platform::is_executable_file(beside)) return beside;
  return std::nullopt;
}

bool probe_encoder(const fs::path& ffmpeg, std::string_view encoder, ToolRunner& runner,
                   std::optional<std::string>* problem) {
  // Only these two hardware encoders are test-run; every other encoder name is accepted without
  // starting FFmpeg.
  if (encoder != "h264_mf" && encoder != "h264_videotoolbox") return true;
  ToolRun run = tool_command(ffmpeg,
                             {"-nostdin", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt",
                              "yuv420p", "-s", "128x128", "-r", "10", "-i", "pipe:0", "-c:v", std::string(encoder),
                              "-pix_fmt", "yuv420p", "-f", "null", "-"},
                             false);
  // Three uncompressed 128 x 128 frames of mid-grey 4:2:0 YUV.
  run.input = std::string(73'728, static_cast<char>(0x80));
  run.out = Capture::Discard;
  run.err = Capture::Discard;
  run.time_limit = kProbeTimeLimit;
  auto ended = runner.run(run);
  if (problem) *problem = unusable(ended, fmt::format("a test picture with {}", encoder));
  // A nonzero exit marks the encoder unsupported but sets no problem: `unusable` only reports
  // hangs and crashes.
  return ended && ended->exit_code == 0;
}

std::optional<std::string> listing_entry(std::string_view line, std::string_view prefix, bool muxers) {
  auto w = words_of(line);
  if (w.size() < 2) return std::nullopt;
  // For muxers, a line whose first (flags) word holds no "E" is skipped; every line needs at least
  // two words.
  if (muxers && w[0].find('E') == std::string_view::npos) return std::nullopt;
  return fmt::format("{}{}", prefix, w[1]);
}

std::vector<std::string> listing_names(std::string_view text, std::string_view prefix, bool muxers) {
  const auto lines = pellucora_platform::split_lines(text);
  std::size_t first_entry = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Entries begin on the line after the first one whose trimmed text starts with "--".
    if (trim_ascii(lines[i]).starts_with("--")) {
      first_entry = i + 1;
      break;
    }
  }
  if (first_entry == lines.size() && !lines.empty()) {
    // No separator (FFmpeg 5.1's "-filters"): the entries follow the title and its legend.
    std::size_t i = 1;
    while (i < lines.size() && is_legend_line(lines[i])) ++i;
    // With a title, two legend lines and then entries, `i` stops at 3. With no legend line after
    // the title, the text is not taken as a listing and gives no names.
    first_entry = i > 1 ? i : lines.size();
  }
  std::vector<std::string> names;
  for (std::size_t i = first_entry; i < lines.size(); ++i) {
    if (auto name = listing_entry(lines[i], prefix, muxers)) names.push_back(std::move(*name));
  }
  return names;
}

std::optional<std::string> tool_cache_stamp(const fs::path& ffmpeg) {
  struct stat st {};
  if (::stat(ffmpeg.c_str(), &st) != 0) return std::nullopt;
  // A stat failure or a negative modification time gives no stamp; `ask_ffmpeg` then neither reads
  // nor writes the cache.
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  // Any change of path, size or modification second gives a different stamp, so a replaced FFmpeg
  // is asked again.
  return fmt::format("v2 {} {} {}", pellucora_platform::lossy_utf8(ffmpeg.string()),
                     static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec));
}

// `ask` stays set until the first read. `answer` is written only inside `call_once`, so readers on
// other threads see it complete.
struct Capabilities::State {
  std::once_flag once;
  std::function<Answer()> ask;
  Answer answer;
};

Capabilities::Capabilities(std::shared_ptr<State> state) : state_(std::move(state)) {}

Capabilities::Capabilities(std::vector<std::string> names) : state_(std::make_shared<State>()) {
  state_->answer.names = std::move(names);
}

Capabilities::Capabilities(std::initializer_list<std::string> names) : Capabilities(std::vector<std::string>(names)) {}

Capabilities Capabilities::later(std::function<Answer()> ask) {
  auto state = std::make_shared<State>();
  state->ask = std::move(ask);
  return Capabilities(std::move(state));
}

Capabilities Capabilities::unusable(std::string problem) {
  auto state = std::make_shared<State>();
  state->answer.problem = std::move(problem);
  return Capabilities(std::move(state));
}

const std::vector<std::string>& Capabilities::names() const {
  static const std::vector<std::string> none;
  // A default-constructed `Capabilities` has no state and reads as an empty list without a
  // problem.
  if (!state_) return none;
  std::call_once(state_->once, [this] {
    // The callable is moved out and cleared before it runs, so it and whatever it captured are
    // released once the answer is in.
    if (state_->ask) state_->answer = std::exchange(state_->ask, nullptr)();
  });
  return state_->answer.names;
}

const std::optional<std::string>& Capabilities::problem() const {
  static const std::optional<std::string> none;
  if (!state_) return none;
  (void)names();
  return state_->answer.problem;
}

void Capabilities::push_back(std::string name) {
  // The ask is forced first, then the current answer is copied into a new State. Copies that
  // shared the old state keep their list.
  Answer answer{names(), problem()};
  answer.names.push_back(std::move(name));
  auto state = std::make_shared<State>();
  state->answer = std::move(answer);
  state_ = std::move(state);
}

namespace {

/// FFmpeg's abilities: from the cache when its stamp matches, else from its
/// three listings and the hardware encoders' test, written to the cache after
/// a full answer.
Capabilities::Answer ask_ffmpeg(const fs::path& ffmpeg, const std::optional<fs::path>& cache_path, ToolRunner& runner) {
  Capabilities::Answer answer;
  const auto stamp = tool_cache_stamp(ffmpeg);
  if (stamp && cache_path) {
    if (auto cached = read_cache(*cache_path, *stamp)) {
      answer.names = std::move(*cached);
      return answer;
    }
  }
  // `all_ok` means a full answer: every listing gave names and nothing hung or crashed. Only a
  // full answer is cached.
  bool all_ok = true;
  struct Listing {
    std::string_view word, prefix;
    bool muxers;
  };
  for (const Listing& l :
       {Listing{"-encoders", "", false}, Listing{"-filters", "filter:", false}, Listing{"-muxers", "muxer:", true}}) {
    bool ok = false;
    const std::string text = run_listing(runner, ffmpeg, l.word, ok, answer.problem);
    // After a hang or crash, the remaining listings are not run.
    if (answer.problem) break;
    auto names = ok ? listing_names(text, l.prefix, l.muxers) : std::vector<std::string>{};
    // An empty or failed listing is skipped; the names already gathered are kept, but the answer
    // is not cached.
    if (names.empty()) {
      all_ok = false;
      continue;
    }
    for (auto& n : names) answer.names.push_back(std::move(n));
  }
  std::erase_if(answer.names, [&](const std::string& name) {
    // Once a problem is set, the remaining names are kept unprobed; they are cleared just below
    // anyway.
    return !answer.problem && !probe_encoder(ffmpeg, name, runner, &answer.problem);
  });
  if (answer.problem) {
    // An FFmpeg that hangs or crashes while it is asked would do the same
    // on a real file: it is not used, and not remembered as usable.
    answer.names.clear();
    all_ok = false;
  }
  if (all_ok && stamp && cache_path)
    write_cache(*cache_path, fmt::format("{}\n{}\n", *stamp, join_commas(answer.names)));
  return answer;
}

}  // namespace

ToolPaths discover_tools(const std::optional<fs::path>& cache_path, ToolRunner& runner) {
  ToolPaths paths;
  paths.runner = &runner;
  paths.ffmpeg = find_tool(Tool::FFmpeg);
  if (paths.ffmpeg) {
    // Asked only when a route needs to know: an archive, a subtitle file or a
    // PDF page edit never starts FFmpeg.
    paths.capabilities = Capabilities::later(
        [ffmpeg = *paths.ffmpeg, cache_path, runner = &runner] { return ask_ffmpeg(ffmpeg, cache_path, *runner); });
  }
  paths.ghostscript = find_tool(Tool::Ghostscript);
  paths.libreoffice = find_tool(Tool::LibreOffice);
  paths.heif_convert = find_tool(Tool::HeifConvert);
  if (auto exe = pellucora_platform::current_exe()) {
    paths.cli_program = cli_program_path(*exe);
    // The CLI program is looked for beside the reported executable path first, then beside its
    // canonical path.
    if (!paths.cli_program) {
      std::error_code ec;
      fs::path canon = fs::canonical(*exe, ec);
      if (!ec) paths.cli_program = cli_program_path(canon);
    }
  }
  return paths;
}

}  // namespace pellucora_tools
