/*
 * Reads the argument texts into one CliArgs record and checks it. read_arguments walks the
 * arguments once. The first word that is not an option picks the command, later words become
 * files, and everything after "--" is a file. Each option is offered first to the edit named so
 * far, then to the shared table, and apply_shared checks its value. parse_args then runs its
 * checks in a fixed order: the operation word is moved out of the files before the edit request is
 * built from it, and the options are checked against the command only after that. The main option
 * of an edit is checked last.
 */
#include "args.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "edit_bridge.hpp"
#include "edit_options.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_cli {
namespace {

// One accepted command word. Several words may map to the same command, as aliases.
struct WordEntry {
  std::string_view word;
  Command command;
};

// Searched in order by command_from_word with exact, case-sensitive comparison, so "Convert" is no
// command.
constexpr WordEntry kWords[] = {
    {"convert", Command::Convert}, {"compress", Command::Compress},
    {"strip", Command::Strip},     {"strip-metadata", Command::Strip},
    {"merge", Command::Merge},     {"zip", Command::Zip},
    {"extract", Command::Extract}, {"unzip", Command::Extract},
    {"run", Command::Run},         {"pdf", Command::Pdf},
    {"video", Command::Video},     {"audio", Command::Audio},
    {"image", Command::Image},     {"picture", Command::Image},
    {"metadata", Command::Metadata}, {"ops", Command::Ops},
    {"list", Command::Ops},        {"inspect", Command::Inspect},
    {"info", Command::Inspect},    {"mcp", Command::Mcp},
    {"tools", Command::Tools},     {"notices", Command::Notices},
    {"licenses", Command::Notices}, {"licences", Command::Notices},
    {"help", Command::Help},       {"version", Command::Version},
};

// Digits with an optional "+", fitting the type; none otherwise.
template <typename T>
std::optional<T> read_unsigned(std::string_view text) {
  // Only one "+" is removed, so "++5" reaches the digit check with a "+" and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    // Once every character is a digit, from_chars can fail only on overflow: "4294967296" read as
    // uint32_t gives none.
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses any text that from_chars did not read to its last character.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// A decimal with at most one leading "+", such as "1.5" or "2e3". from_chars would take a leading
// "-" by itself, so any second sign is refused here. It also reads "inf" and "nan", which
// parse_target refuses with isfinite.
std::optional<double> read_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                   std::chars_format::general);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Zero is refused like any other bad text, so `--jobs 0` fails. Every option other than "--jobs"
// gets the `--every` wording.
std::expected<std::uint64_t, std::string> parse_count(std::string_view option, std::string_view text) {
  auto value = read_unsigned<std::uint64_t>(text);
  if (!value || *value == 0) {
    if (option == "--jobs") return std::unexpected(fmt::format("`--jobs` takes a number, not `{}`", text));
    return std::unexpected(fmt::format("`--every` takes a number of pages, not `{}`", text));
  }
  return *value;
}

bool is_edit_group(Command c) {
  return c == Command::Pdf || c == Command::Video || c == Command::Audio || c == Command::Image;
}

// What `run` or an edit group lacks when no word follows the command. The empty text is for every
// other command.
std::string_view needs_text(Command c) {
  switch (c) {
    case Command::Run: return "an operation id";
    case Command::Pdf: return "an edit: pages, split, merge or redact";
    case Command::Video:
      return "an edit: trim, crop, speed, split, frames, join, redact, resize, mute or subtitles";
    case Command::Audio: return "an edit: trim, normalize, bleep, channels, visualize, fade or bitrate";
    case Command::Image: return "an edit: crop, adjust, frame, collage, redact, annotate or resize";
    default: return "";
  }
}

// The meaning of a shared option, used by apply_shared. Several spellings share one value.
enum class Shared {
  Help, Version, Json, Quiet, Recursive, FailFast, OpenEditor, Strong, Half, SameWidth,
  Out, To, Jobs, Every, Pages, Remove, Rotate, Ranges, Params, Target, MaxSide, Height,
};

struct SharedOption {
  std::string_view name;
  Shared which;
  // When true, the value is the inline "=" text or else the next argument.
  bool takes_value;
  // Named in messages whatever spelling was typed, so a bare "-o" at the end reports that `--out`
  // needs a value.
  std::string_view long_name;  // named in "needs a value"
};

// Searched in order by find_shared, with exact names. Short options never carry an inline value,
// because split_inline_value splits only "--" arguments.
constexpr SharedOption kShared[] = {
    {"-h", Shared::Help, false, "--help"},
    {"--help", Shared::Help, false, "--help"},
    {"-V", Shared::Version, false, "--version"},
    {"--version", Shared::Version, false, "--version"},
    {"--json", Shared::Json, false, "--json"},
    {"-q", Shared::Quiet, false, "--quiet"},
    {"--quiet", Shared::Quiet, false, "--quiet"},
    {"-r", Shared::Recursive, false, "--recursive"},
    {"--recursive", Shared::Recursive, false, "--recursive"},
    {"--fail-fast", Shared::FailFast, false, "--fail-fast"},
    {"--open-editor", Shared::OpenEditor, false, "--open-editor"},
    {"--strong", Shared::Strong, false, "--strong"},
    {"--half", Shared::Half, false, "--half"},
    {"--same-width", Shared::SameWidth, false, "--same-width"},
    {"-o", Shared::Out, true, "--out"},
    {"--out", Shared::Out, true, "--out"},
    {"--output", Shared::Out, true, "--out"},
    {"--to", Shared::To, true, "--to"},
    {"-j", Shared::Jobs, true, "--jobs"},
    {"--jobs", Shared::Jobs, true, "--jobs"},
    {"--every", Shared::Every, true, "--every"},
    {"--pages", Shared::Pages, true, "--pages"},
    {"--remove", Shared::Remove, true, "--remove"},
    {"--rotate", Shared::Rotate, true, "--rotate"},
    {"--ranges", Shared::Ranges, true, "--ranges"},
    {"--params", Shared::Params, true, "--params"},
    {"--target", Shared::Target, true, "--target"},
    {"--max-side", Shared::MaxSide, true, "--max-side"},
    {"--height", Shared::Height, true, "--height"},
};

// Leading dots are dropped and the text is lower-cased, so ".PNG" and "..png" both give "png".
std::string clean_target_extension(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  return pellucora_platform::ascii_lower(text);
}

nlohmann::json pdf_pages_request(const CliArgs& a) {
  // Options not given are sent as empty strings, not left out.
  return nlohmann::json{{"edit", "pdf_pages"},
                        {"pages", a.pages.value_or("")},
                        {"remove", a.remove.value_or("")},
                        {"rotate", a.rotate.value_or("")},
                        {"same_width", a.same_width}};
}

nlohmann::json pdf_split_request(const CliArgs& a) {
  nlohmann::json r{{"edit", "pdf_split"}, {"ranges", a.ranges.value_or("")}};
  // `every` is present only when `--every` was given. parse_count makes it at least 1.
  if (a.every) r["every"] = *a.every;
  return r;
}

nlohmann::json pdf_merge_request(const CliArgs& a) {
  return nlohmann::json{{"edit", "pdf_merge"}, {"same_width", a.same_width}};
}

}  // namespace

std::optional<Command> command_from_word(std::string_view word) {
  for (const auto& w : kWords) {
    // The first entry with an equal word wins.
    if (w.word == word) return w.command;
  }
  return std::nullopt;
}

std::string_view command_name(Command command) {
  // Covers every enumerator. The empty text after the switch is reached only by a value outside
  // the enum.
  switch (command) {
    case Command::Convert: return "convert";
    case Command::Compress: return "compress";
    case Command::Strip: return "strip";
    case Command::Merge: return "merge";
    case Command::Zip: return "zip";
    case Command::Extract: return "extract";
    case Command::Run: return "run";
    case Command::Pdf: return "pdf";
    case Command::Video: return "video";
    case Command::Audio: return "audio";
    case Command::Image: return "image";
    case Command::Metadata: return "metadata";
    case Command::Ops: return "ops";
    case Command::Inspect: return "inspect";
    case Command::Mcp: return "mcp";
    case Command::Tools: return "tools";
    case Command::Notices: return "notices";
    case Command::Help: return "help";
    case Command::Version: return "version";
  }
  return "";
}

bool is_file_command(Command command) {
  // Depends on the enum order: every enumerator up to Metadata is a file command. A new command
  // declared before Metadata would become a file command, and so would go to run_batch.
  return static_cast<int>(command) <= static_cast<int>(Command::Metadata);
}

std::expected<std::string, std::string> option_value(const std::optional<std::string>& inline_value,
                                                     std::span<const std::string>& rest,
                                                     std::string_view name) {
  // An inline value wins even when empty, so "--to=" gives "".
  if (inline_value) return *inline_value;
  if (!rest.empty()) {
    std::string value = rest.front();
    // The next argument is consumed whatever it looks like: in "-o --json", "--json" becomes the
    // folder.
    rest = rest.subspan(1);
    return value;
  }
  return std::unexpected(fmt::format("`{}` needs a value", name));
}

std::expected<std::uint32_t, std::string> parse_pixels(std::string_view option, std::string_view text) {
  std::string_view t = text;
  while (t.size() >= 2 && t.substr(t.size() - 2) == "px") t.remove_suffix(2);
  auto value = read_unsigned<std::uint32_t>(t);
  // Values below 16 are refused: "8px" fails, and the message quotes the text as typed.
  if (!value || *value < 16) {
    return std::unexpected(
        fmt::format("`{}` takes a number of pixels (16 or more), not `{}`", option, text));
  }
  return *value;
}

std::expected<CompressTarget, std::string> parse_target(std::string_view text) {
  auto refuse = [&] {
    return std::unexpected(fmt::format(
        "`--target` takes a share such as `50%` or a size such as `2MB`, not `{}`", text));
  };
  std::string t;
  // The text is trimmed and lower-cased, and every space is dropped, so " 2 MB " becomes "2mb".
  for (char c : pellucora_platform::ascii_lower(pellucora_platform::trim_ascii(text))) {
    if (c != ' ') t.push_back(c);
  }
  auto ends = [&](std::string_view s) { return t.size() >= s.size() && t.ends_with(s); };
  bool share = false;
  double factor = 1;
  std::string_view rest = t;
  // A share: "50%" leaves "50" for the number check.
  if (ends("%")) {
    share = true;
    rest.remove_suffix(1);
  } else {
    struct Unit {
      std::string_view suffix;
      double factor;
    };
    // Sizes are in megabytes: "500k" gives 0.5, "2mb" gives 2 and "1.5g" gives 1500. The first
    // suffix that ends the text is used.
    static constexpr Unit kLong[] = {{"kb", 0.001}, {"k", 0.001}, {"gb", 1000},
                                     {"g", 1000},   {"mb", 1},    {"m", 1}};
    static constexpr Unit kShort[] = {{"k", 0.001}, {"g", 1000}, {"m", 1}};
    // A one-character text is matched only against the single letters. The number before it is
    // then empty and refused.
    std::span<const Unit> units = t.size() >= 2 ? std::span<const Unit>(kLong) : std::span<const Unit>(kShort);
    bool found = false;
    for (const auto& u : units) {
      if (ends(u.suffix)) {
        rest.remove_suffix(u.suffix.size());
        factor = u.factor;
        found = true;
        break;
      }
    }
    // A number with no unit, such as "2", is refused.
    if (!found) return refuse();
  }
  auto number = read_decimal(rest);
  // A zero, negative, infinite or NaN amount is refused, so "infmb" fails.
  if (!number || !std::isfinite(*number) || *number <= 0) return refuse();
  if (share) {
    // A share must lie strictly between 0 and 100: "100%" is refused, and "0.5%" is taken.
    if (*number >= 100) return refuse();
    return CompressTarget{CompressTarget::Kind::Percent, *number};
  }
  // The factor turns the unit into megabytes: "1.5g" becomes Megabytes 1500.
  return CompressTarget{CompressTarget::Kind::Megabytes, *number * factor};
}

namespace {

// What the reading of the arguments notes beside the record, for the checks made after it.
struct Seen {
  // Help is noted, not acted on at once, so that `convert --help` can turn the command into a help
  // topic.
  bool help_flag = false;
  // `--half` and `--max-side` both write CliArgs::max_side. Only these marks tell parse_args that
  // both were typed.
  bool half = false;
  bool max_side = false;
  /// The first of -o, -r, -j and --fail-fast as typed: what a command that
  /// takes none of them names when it refuses them.
  std::string file_option;
};

// "--name=value" as its name and inline value; any other argument is its own name.
std::pair<std::string, std::optional<std::string>> split_inline_value(const std::string& arg) {
  // "--out=dir" gives ("--out", "dir"). An argument without "=", and every single-dash argument,
  // is returned whole, so "-o=dir" is an unknown option.
  if (arg.starts_with("--")) {
    auto eq = arg.find('=');
    if (eq != std::string::npos && eq >= 2) return {arg.substr(0, eq), arg.substr(eq + 1)};
  }
  return {arg, std::nullopt};
}

// Takes `name` when it is an option of the edit named so far, with its value; false when it is not
// one. An edit's own options come before the shared ones, so `video trim --to 5` is the trim's
// end, not a convert target.
std::expected<bool, CliError> take_edit_option(CliArgs& a, const std::string& name,
                                               const std::optional<std::string>& inline_value,
                                               std::span<const std::string>& rest) {
  // Only the edit groups and Metadata have options of their own. For the edit groups the edit word
  // is the first file word, because take_operation has not yet moved it out.
  if (!a.command || !(is_edit_group(*a.command) || *a.command == Command::Metadata)) return false;
  std::optional<std::string_view> word;
  if (*a.command == Command::Metadata) {
    // Metadata has one edit, read as "change", as build_edit_request also does.
    word = "change";
  } else if (!a.files.empty()) {
    word = a.files.front();
  }
  // Before any edit word is typed, an option falls through to the shared table.
  if (!word) return false;
  auto takes = edit_option_takes_value(*a.command, *word, name);
  // An empty answer means the name is not an option of this edit. Otherwise it tells whether a
  // value follows.
  if (!takes) return false;
  EditOptionArg opt{name, std::nullopt};
  if (*takes) {
    auto v = option_value(inline_value, rest, name);
    if (!v) return std::unexpected(usage_error(v.error()));
    opt.value = *v;
  }
  // Options are kept in typed order, and a repeated edit option is appended, not replaced.
  a.edit_options.push_back(std::move(opt));
  return true;
}

const SharedOption* find_shared(std::string_view name) {
  for (const auto& s : kShared) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Sets what a shared option says, checking its value.
std::expected<void, CliError> apply_shared(CliArgs& a, Seen& seen, Shared which, std::string value) {
  switch (which) {
    case Shared::Help: seen.help_flag = true; break;
    case Shared::Version:
      // Only when no command word has come yet, so "convert -V" stays a convert.
      if (!a.command) a.command = Command::Version;
      break;
    case Shared::Json: a.json = true; break;
    case Shared::Quiet: a.quiet = true; break;
    case Shared::Recursive: a.recursive = true; break;
    case Shared::FailFast: a.fail_fast = true; break;
    case Shared::OpenEditor: a.open_editor = true; break;
    case Shared::Strong: a.strong = true; break;
    case Shared::Half:
      // 1 marks `--half`. It cannot be mistaken for a `--max-side` value, because parse_pixels
      // refuses anything below 16. compress_edit reads 1 as half.
      a.max_side = 1;
      seen.half = true;
      break;
    case Shared::SameWidth: a.same_width = true; break;
    case Shared::Out:
      // Reached with "--out=" or an empty quoted argument.
      if (value.empty()) return std::unexpected(usage_error("`-o` needs a folder name"));
      a.out = std::filesystem::path(value);
      break;
    case Shared::To: a.to = clean_target_extension(value); break;
    case Shared::Jobs: {
      auto n = parse_count("--jobs", value);
      if (!n) return std::unexpected(usage_error(n.error()));
      a.jobs = *n;
      break;
    }
    case Shared::Every: {
      auto n = parse_count("--every", value);
      if (!n) return std::unexpected(usage_error(n.error()));
      a.every = *n;
      break;
    }
    // A later occurrence replaces the earlier text.
    case Shared::Pages: a.pages = value; break;
    case Shared::Remove: a.remove = value; break;
    case Shared::Rotate: a.rotate = value; break;
    case Shared::Ranges: a.ranges = value; break;
    case Shared::Params: a.params = std::filesystem::path(value); break;
    case Shared::Target: {
      auto t = parse_target(value);
      if (!t) return std::unexpected(usage_error(t.error()));
      a.target = *t;
      break;
    }
    case Shared::MaxSide: {
      auto p = parse_pixels("--max-side", value);
      if (!p) return std::unexpected(usage_error(p.error()));
      a.max_side = *p;
      seen.max_side = true;
      break;
    }
    case Shared::Height: {
      auto p = parse_pixels("--height", value);
      if (!p) return std::unexpected(usage_error(p.error()));
      a.video_height = *p;
      break;
    }
  }
  return {};
}

// Reads every argument into the record: the command word, the files (all after "--"), the
// edit's own options and the shared ones.
std::expected<Seen, CliError> read_arguments(std::span<const std::string> args, CliArgs& a) {
  Seen seen;
  bool after_dashes = false;
  std::span<const std::string> rest = args;
  while (!rest.empty()) {
    // The argument is copied, and rest is advanced, before any option can take its value from
    // rest.
    const std::string arg = rest.front();
    rest = rest.subspan(1);

    if (after_dashes) {
      a.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      after_dashes = true;
      continue;
    }
    // A lone "-" is too short to be an option, so it is taken as a command word or a file.
    if (arg.size() < 2 || arg[0] != '-') {
      if (!a.command) {
        auto c = command_from_word(arg);
        // The first word that is not an option must be a command. A file typed before the command
        // is refused here.
        if (!c) return std::unexpected(usage_error(fmt::format("unknown command `{}`; see `pellucora-cli --help`", arg)));
        a.command = c;
      } else {
        a.files.push_back(arg);
      }
      continue;
    }

    const auto [name, inline_value] = split_inline_value(arg);
    // The edit's own options come first, so an edit can reuse a shared name with its own meaning.
    auto edit_option = take_edit_option(a, name, inline_value, rest);
    if (!edit_option) return std::unexpected(edit_option.error());
    if (*edit_option) continue;

    const SharedOption* shared = find_shared(name);
    if (!shared) {
      return std::unexpected(usage_error(fmt::format("unknown option `{}`; see `pellucora-cli --help`", arg)));
    }
    std::string value;
    if (shared->takes_value) {
      auto v = option_value(inline_value, rest, shared->long_name);
      if (!v) return std::unexpected(usage_error(v.error()));
      value = std::move(*v);
    }
    if (auto applied = apply_shared(a, seen, shared->which, std::move(value)); !applied) {
      return std::unexpected(applied.error());
    }
    const Shared w = shared->which;
    // The name is kept as typed, "-j" or "--jobs", so the refusal in check_options_apply repeats
    // the user's spelling.
    if (seen.file_option.empty() &&
        (w == Shared::Out || w == Shared::Recursive || w == Shared::Jobs || w == Shared::FailFast))
      seen.file_option = name;
  }
  return seen;
}

// `help WORD`: the command WORD names becomes the topic.
std::expected<void, CliError> read_help_topic(CliArgs& a) {
  // Plain `help` keeps no topic. Only the first word is read, and any others are ignored.
  if (a.files.empty()) return {};
  auto topic = command_from_word(a.files.front());
  if (!topic) {
    return std::unexpected(usage_error(fmt::format("no command `{}`; see `pellucora-cli --help`", a.files.front())));
  }
  a.help_topic = topic;
  return {};
}

// `run` and the edit groups take their operation or edit as the first word after the command.
std::expected<void, CliError> take_operation(CliArgs& a, Command cmd) {
  // Other commands keep all their words as files.
  if (cmd != Command::Run && !is_edit_group(cmd)) return {};
  if (a.files.empty()) {
    return std::unexpected(usage_error(fmt::format("`{}` needs {}", command_name(cmd), needs_text(cmd))));
  }
  // The first positional word becomes the operation, even when it was typed after "--".
  a.operation = a.files.front();
  a.files.erase(a.files.begin());
  return {};
}

// The edit request of the PDF, merge, video, audio, image and metadata commands, from their
// options or `--params`; the PDF options and `--params` are refused elsewhere.
std::expected<void, CliError> build_edit_request(CliArgs& a, Command cmd) {
  // The PDF options are grouped so that each edit refuses the ones it does not take.
  const bool page_options = a.pages || a.remove || a.rotate;
  const bool any_pdf_option = page_options || a.ranges || a.every || a.same_width;
  auto refuse_params_with_options = [&]() -> std::optional<CliError> {
    if (a.params && any_pdf_option) {
      return usage_error("give the parameters as options or in `--params`, not both");
    }
    return std::nullopt;
  };

  const std::string op = a.operation.value_or("");
  // "organize" is another word for the pages edit.
  if (cmd == Command::Pdf && (op == "pages" || op == "organize")) {
    if (a.ranges || a.every) return std::unexpected(usage_error("`--ranges` and `--every` are for `pdf split`"));
    if (auto e = refuse_params_with_options()) return std::unexpected(*e);
    a.edit = pdf_pages_request(a);
  } else if (cmd == Command::Pdf && op == "split") {
    if (page_options || a.same_width) return std::unexpected(usage_error("`pdf split` takes `--ranges` or `--every`"));
    if (auto e = refuse_params_with_options()) return std::unexpected(*e);
    a.edit = pdf_split_request(a);
  } else if ((cmd == Command::Pdf && op == "merge") || cmd == Command::Merge) {
    if (page_options || a.ranges || a.every) return std::unexpected(usage_error("merging takes only `--same-width`"));
    if (auto e = refuse_params_with_options()) return std::unexpected(*e);
    a.edit = pdf_merge_request(a);
  } else if ((cmd == Command::Pdf && op == "redact") || cmd == Command::Video || cmd == Command::Audio ||
             cmd == Command::Image || cmd == Command::Metadata) {
    // Metadata's only edit is "change", the same word take_edit_option used.
    const std::string word = cmd == Command::Metadata ? std::string("change") : op;
    if (cmd == Command::Image && word == "annotate" && !a.params) {
      return std::unexpected(usage_error(
          "`image annotate` takes its marks as JSON: --params marks.json (see `pellucora-cli help image`)"));
    }
    // Both sources at once are refused, since the `--params` file would replace the options.
    if (a.params && !a.edit_options.empty()) {
      return std::unexpected(usage_error("give the parameters as options or in `--params`, not both"));
    }
    // With `--params`, the request is built from no options. plan_batch later reads the file and
    // replaces the request, keyed by this request's edit id.
    static const std::vector<EditOptionArg> kNone;
    auto request = edit_request_from_options(cmd, word, a.params ? kNone : a.edit_options);
    if (!request) return std::unexpected(usage_error(request.error()));
    a.edit = std::move(*request);
  } else if (cmd == Command::Pdf) {
    return std::unexpected(usage_error(fmt::format("no PDF edit `{}`: pages, split, merge or redact", op)));
  } else if (any_pdf_option || a.params) {
    return std::unexpected(
        usage_error(fmt::format("the PDF options and `--params` do not apply to `{}`", command_name(cmd))));
  }
  return {};
}

// Refuses the options the command does not take, and a file command without its files.
std::expected<void, CliError> check_options_apply(const CliArgs& a, const Seen& seen, Command cmd) {
  const std::string_view name = command_name(cmd);
  auto does_not_apply = [&](std::string_view what) {
    return std::unexpected(usage_error(fmt::format("`{}` does not apply to `{}`", what, name)));
  };
  // `--open-editor` is taken only by `mcp`.
  if (a.open_editor && cmd != Command::Mcp) return does_not_apply("--open-editor");
  if (a.to && cmd != Command::Convert) return does_not_apply("--to");

  if (cmd == Command::Compress) {
    if (a.files.empty()) return std::unexpected(usage_error("`compress` needs at least one file"));
  } else if (a.strong || a.target.kind != CompressTarget::Kind::None || a.max_side != 0 || a.video_height != 0) {
    return does_not_apply("--strong, --target, --max-side, --half and --height");
  }

  if (!is_file_command(cmd)) {
    // Only the four file options are recorded in seen.file_option, and this test checks the same
    // four, so the name is never empty when it is used.
    if (a.out || a.recursive || a.jobs || a.fail_fast) return does_not_apply(seen.file_option);
    return {};
  }
  // Checked before the files, so `convert` with neither `--to` nor files reports `--to` first.
  if (cmd == Command::Convert && !a.to) {
    return std::unexpected(usage_error("`convert` needs `--to EXT`, for example `--to png`"));
  }
  if (a.files.empty()) return std::unexpected(usage_error(fmt::format("`{}` needs at least one file", name)));
  return {};
}

}  // namespace

// Reads the record, then checks it in order. Each step returns the first error it meets, so later
// checks can rely on what earlier steps set.
std::expected<CliArgs, CliError> parse_args(std::span<const std::string> args) {
  CliArgs a;
  auto seen = read_arguments(args, a);
  if (!seen) return std::unexpected(seen.error());
  // Refused whichever of the two came first.
  if (seen->half && seen->max_side) {
    return std::unexpected(usage_error("`--half` and `--max-side` do not go together"));
  }
  // No command word and no `-V` means help, so the bare program prints help.
  if (!a.command) a.command = Command::Help;
  const Command cmd = *a.command;
  if (cmd == Command::Help) {
    if (auto topic = read_help_topic(a); !topic) return std::unexpected(topic.error());
    return a;
  }
  // A help flag with a command returns before any other check, so `convert --help` with neither
  // `--to` nor files still shows help.
  if (seen->help_flag) {
    a.help_topic = cmd;
    return a;
  }
  if (auto taken = take_operation(a, cmd); !taken) return std::unexpected(taken.error());
  if (auto built = build_edit_request(a, cmd); !built) return std::unexpected(built.error());
  if (auto checked = check_options_apply(a, *seen, cmd); !checked) return std::unexpected(checked.error());
  // An edit without its main option, once every option is known to apply (a
  // `--params` file is checked for it when the batch reads the file).
  if (a.edit && !a.params)
    if (auto missing = missing_main_option(*a.edit, false)) return std::unexpected(usage_error(*missing));
  // Every check has passed. The edit, if any, is already built in `edit`.
  return a;
}

}  // namespace pellucora_cli
