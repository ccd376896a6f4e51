/*
 * Turns command-line file arguments into a list of distinct paths. expand_files takes each
 * argument as an existing file or folder first, and calls match_glob only when the name is missing
 * and holds `*`, `?` or `[`. match_glob decodes the pattern, checks it with check_pattern, splits
 * it into Components and lets a Globber walk the folders in byte order. Within one name, tokenize
 * and match_tokens do the matching, with ASCII case ignored and dot-names hidden from wildcards.
 * Duplicates are found by canonical path through Identities, which caches each parent folder's
 * resolution for the length of one expand_files call.
 */
#include "expand.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "pellucora/platform/text.hpp"

namespace pellucora_cli {
namespace fs = std::filesystem;

namespace {

// These three texts are the only errors match_glob returns; expand_files passes them on as the
// reason of a BadPattern error.
constexpr std::string_view kInvalidRange = "invalid range pattern";
constexpr std::string_view kBadWildcards = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view kBadRecursive = "recursive wildcards must form a single path component";

// Both slashes split a pattern into components, and a name character that is either one never
// matches a token.
bool is_sep(char32_t c) { return c == U'/' || c == U'\\'; }

// UTF-8 to code points; an invalid byte becomes U+FFFD.
std::u32string decode(std::string_view bytes) {
  std::u32string out;
  // The loop has no increment of its own: next_code_point is relied on to move i past the bytes it
  // reads.
  for (std::size_t i = 0; i < bytes.size();) out.push_back(pellucora_platform::next_code_point(bytes, i));
  return out;
}

// Only ASCII letters change case; every other code point maps to itself, so `É` and `é` stay
// different.
char32_t lower(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + 32 : c; }
char32_t upper(char32_t c) { return (c >= U'a' && c <= U'z') ? c - 32 : c; }

// One unit of a component: Char is the literal code point in `c`, Any is `?`, Seq is a run of `*`,
// and Class is a bracket expression with inclusive `ranges`, where `negated` marks `[!...]`.
struct Token {
  enum class Kind { Char, Any, Seq, Class } kind = Kind::Char;
  char32_t c = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

// Checks the whole pattern text as the matcher reads it.
std::optional<std::string_view> check_pattern(const std::u32string& p) {
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == U'*') {
      std::size_t start = i;
      while (i < p.size() && p[i] == U'*') ++i;
      std::size_t count = i - start;
      if (count > 2) return kBadWildcards;
      if (count == 2) {
        bool at_start = start == 0 || is_sep(p[start - 1]);
        bool at_end = i == p.size() || is_sep(p[i]);
        if (!at_start || !at_end) return kBadRecursive;
      }
      continue;
    }
    if (p[i] == U'[') {
      // A class needs a closing `]` after at least one body character, and the first body
      // character may itself be `]`. So `[]]` is the class of `]` and `[!]]` excludes it, while
      // `[]` and `[!]` are invalid ranges. For that reason the search starts at i+3 after `[!` and
      // at i+2 otherwise.
      if (i + 4 <= p.size() && p[i + 1] == U'!') {
        auto it = std::find(p.begin() + static_cast<std::ptrdiff_t>(i + 3), p.end(), U']');
        if (it != p.end()) {
          i = static_cast<std::size_t>(it - p.begin()) + 1;
          continue;
        }
      } else if (i + 3 <= p.size() && p[i + 1] != U'!') {
        auto it = std::find(p.begin() + static_cast<std::ptrdiff_t>(i + 2), p.end(), U']');
        if (it != p.end()) {
          i = static_cast<std::size_t>(it - p.begin()) + 1;
          continue;
        }
      }
      // A `[` with no usable closing bracket is an error, never a literal character.
      return kInvalidRange;
    }
    ++i;
  }
  return std::nullopt;
}

std::vector<std::pair<char32_t, char32_t>> class_ranges(const std::u32string& s) {
  std::vector<std::pair<char32_t, char32_t>> out;
  std::size_t i = 0;
  while (i < s.size()) {
    // A body such as `a-cx` becomes (a,c),(x,x). A `-` at either end, as in `-a` or `a-`, stands
    // for itself, because the test needs a character on both sides of it.
    if (i + 3 <= s.size() && s[i + 1] == U'-') {
      out.emplace_back(s[i], s[i + 2]);
      i += 3;
    } else {
      out.emplace_back(s[i], s[i]);
      ++i;
    }
  }
  return out;
}

// A component already checked by check_pattern.
std::vector<Token> tokenize(const std::u32string& p) {
  // Relies on check_pattern having passed: the `[` branch reads p[body] and searches for `]`
  // without bounds checks.
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < p.size()) {
    Token t;
    if (p[i] == U'?') {
      t.kind = Token::Kind::Any;
      ++i;
    } else if (p[i] == U'*') {
      t.kind = Token::Kind::Seq;
      while (i < p.size() && p[i] == U'*') ++i;
    } else if (p[i] == U'[') {
      t.kind = Token::Kind::Class;
      std::size_t body = i + 1;
      if (p[body] == U'!') {
        t.negated = true;
        ++body;
      }
      // Starting the search at body+1 lets the first body character be `]`, the same rule
      // check_pattern applies.
      auto close = p.find(U']', body + 1);
      t.ranges = class_ranges(p.substr(body, close - body));
      i = close + 1;
    } else {
      t.c = p[i];
      ++i;
    }
    tokens.push_back(std::move(t));
  }
  return tokens;
}

// A character is in the class when it, or its lowercase or uppercase form, falls in any range, so
// `[a-c]` matches `B`. Negation then flips the answer, so `[!a-c]` rejects `B`.
bool class_matches(const Token& t, char32_t c) {
  bool in = false;
  for (auto [lo, hi] : t.ranges) {
    for (char32_t v : {c, lower(c), upper(c)}) {
      if (v >= lo && v <= hi) in = true;
    }
  }
  return in != t.negated;
}

// Matches tokens[ti..] against name[ni..] and must use up the whole name. A Seq tries every split
// point from ni to the end, shortest first, and recurses on the rest; every other token takes
// exactly one character. Example: `*.jpg` against `a.jpg` fails with Seq length 0 and succeeds
// with length 1.
bool match_tokens(const std::vector<Token>& tokens, std::size_t ti, const std::u32string& name, std::size_t ni) {
  while (ti < tokens.size()) {
    const Token& t = tokens[ti];
    if (t.kind == Token::Kind::Seq) {
      for (std::size_t k = ni; k <= name.size(); ++k) {
        if (match_tokens(tokens, ti + 1, name, k)) return true;
      }
      return false;
    }
    // At the end of the name or at a separator, no single-character token can match.
    if (ni >= name.size()) return false;
    char32_t c = name[ni];
    if (is_sep(c)) return false;
    switch (t.kind) {
      case Token::Kind::Char:
        if (lower(t.c) != lower(c) && !(is_sep(t.c) && is_sep(c))) return false;
        break;
      case Token::Kind::Any: break;
      case Token::Kind::Class:
        if (!class_matches(t, c)) return false;
        break;
      case Token::Kind::Seq: break;
    }
    ++ti;
    ++ni;
  }
  // Characters left after the last token mean no match; for example, `a?` against `abc` fails
  // here.
  return ni == name.size();
}

bool tokens_match_name(const std::vector<Token>& tokens, std::string_view name_bytes) {
  std::u32string name = decode(name_bytes);
  // A dot-name is matched only by a component that starts with a literal dot.
  if (!name.empty() && name[0] == U'.') {
    // So `*` and `?` never match `.profile` while `.*` does, and a class such as `[.]` does not
    // count as a literal dot.
    if (tokens.empty() || tokens[0].kind != Token::Kind::Char || tokens[0].c != U'.') return false;
  }
  return match_tokens(tokens, 0, name, 0);
}

// One pattern component: a recursive `**`, a literal with no wildcard (kept as UTF-8 `text` so it
// can be looked up by name), or tokens to test against each folder entry.
struct Component {
  bool recursive = false;
  bool literal = false;
  std::string text;  // for literal components
  std::vector<Token> tokens;
};

// Follows links, so a link to a folder counts as a folder; any error counts as no.
bool is_dir_following(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Looks at the entry itself, not its target; any error counts as not a link.
bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// Entry names of a folder in byte order; an unreadable folder gives none.
std::vector<std::string> sorted_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return names;
  for (; it != end; it.increment(ec)) {
    // An error partway through the listing stops it, keeping the names read so far.
    if (ec) break;
    names.push_back(it->path().filename().native());
  }
  // Sorting by raw bytes makes glob and walk output repeatable, whatever order the file system
  // lists entries in.
  std::sort(names.begin(), names.end());
  return names;
}

// Walks the components depth first from a start folder and appends each match to `out`.
// `dirs_only` is set when the pattern ends with a separator and keeps only folders or links to
// them.
struct Globber {
  std::vector<Component> comps;
  bool dirs_only = false;
  std::vector<fs::path> out;

  // `curdir` marks the implicit start folder of a relative pattern: names there stay bare, so
  // `*.jpg` yields `a.jpg` rather than `./a.jpg`.
  fs::path child(const fs::path& dir, bool curdir, const std::string& name) const {
    return curdir ? fs::path(name) : dir / name;
  }

  void emit(const fs::path& p) {
    if (dirs_only && !is_dir_following(p)) return;
    out.push_back(p);
  }

  void fill(const fs::path& dir, bool curdir, std::size_t idx) {
    // With every component used up, `dir` itself is the match, as for the pattern `/`, whose
    // component list is empty.
    if (idx == comps.size()) {
      emit(dir);
      return;
    }
    const Component& c = comps[idx];
    const bool last = idx + 1 == comps.size();
    const fs::path listing = curdir ? fs::path(".") : dir;
    if (c.recursive) {
      if (last) {
        everything_below(listing, dir, curdir);
        return;
      }
      fill(dir, curdir, idx + 1);
      for (const auto& name : sorted_names(listing)) {
        if (name.starts_with('.')) continue;
        fs::path p = child(dir, curdir, name);
        // Links to folders are not entered, so a link loop cannot make this recurse forever.
        if (is_link(p) || !is_dir_following(p)) continue;
        fill(p, false, idx);
      }
      return;
    }
    // A component without wildcards is looked up by name instead of listing the folder. It
    // therefore follows the file system's own case rules, reaches dot-names and `..`, and follows
    // links.
    if (c.literal) {
      fs::path p = child(dir, curdir, c.text);
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) return;
      if (last) {
        emit(p);
      } else if (S_ISDIR(st.st_mode)) {
        fill(p, false, idx + 1);
      }
      return;
    }
    // A wildcard component lists the folder and tests each entry; any entry that is a folder,
    // links to folders included, leads on to the next component.
    for (const auto& name : sorted_names(listing)) {
      if (!tokens_match_name(c.tokens, name)) continue;
      fs::path p = child(dir, curdir, name);
      if (last) {
        emit(p);
      } else if (is_dir_following(p)) {
        fill(p, false, idx + 1);
      }
    }
  }

  // Emits every visible entry below in byte order, each folder before its contents, and enters
  // real folders only. `listing` is the folder read and `dir` the prefix of results; they differ
  // only at the start folder, where `.` is read but names stay bare.
  void everything_below(const fs::path& listing, const fs::path& dir, bool curdir) {
    for (const auto& name : sorted_names(listing)) {
      if (name.starts_with('.')) continue;
      fs::path p = child(dir, curdir, name);
      emit(p);
      if (!is_link(p) && is_dir_following(p)) everything_below(p, p, false);
    }
  }
};

// The canonical path, or `p` unchanged when it cannot be resolved, as for a dangling link.
fs::path identity(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

/// The canonical name of each file, resolving each folder only once: resolving a path
/// asks the system about every component, which for many files in one folder is
/// most of what reading the command line costs.
class Identities {
 public:
  /// `not_link`: the caller knows `p` itself is no link.
  fs::path of(const fs::path& p, bool not_link = false) {
    const fs::path name = p.filename();
    struct stat st {};
    // A link, or a name that moves about the folders, is resolved whole.
    if (name.empty() || name == "." || name == ".." ||
        (!not_link && (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode))))
      return identity(p);
    // Parent resolutions are cached by spelling, failures included. With `/w` as the current
    // folder, `x.jpg` (empty parent) and `./x.jpg` are resolved separately but both give
    // `/w/x.jpg`.
    const fs::path parent = p.parent_path();
    auto [it, added] = folders_.try_emplace(parent.native());
    if (added) {
      std::error_code ec;
      fs::path c = fs::canonical(parent.empty() ? fs::path(".") : parent, ec);
      if (!ec) it->second = std::move(c);
    }
    // When the parent could not be resolved, every file in it goes through full resolution.
    return it->second ? *it->second / name : identity(p);
  }

 private:
  std::unordered_map<std::string, std::optional<fs::path>> folders_;
};

// Lets fs::path key an unordered_set by hashing its native string.
struct PathHash {
  std::size_t operator()(const fs::path& p) const { return std::hash<std::string>()(p.native()); }
};

}  // namespace

// Compiles the component on every call; an invalid component matches nothing, and the reason is
// not reported.
bool glob_component_matches(std::string_view component, std::string_view name) {
  std::u32string p = decode(component);
  if (check_pattern(p)) return false;
  return tokens_match_name(tokenize(p), name);
}

std::expected<std::vector<fs::path>, std::string> match_glob(std::string_view pattern) {
  std::u32string p = decode(pattern);
  // The whole pattern is checked first, so each `**` is judged against the separators around it.
  if (auto err = check_pattern(p)) return std::unexpected(std::string(*err));
  // A verbatim prefix (\\?\ not followed by a drive) names nothing here.
  if (pattern.starts_with("\\\\?\\")) return std::vector<fs::path>{};

  Globber g;
  // A leading separator starts the walk at `/`; anything else starts at the current folder.
  const bool rooted = !p.empty() && is_sep(p[0]);
  std::u32string current;
  std::vector<std::u32string> parts;
  for (char32_t c : p) {
    if (is_sep(c)) {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  parts.push_back(current);
  if (parts.size() > 1 && parts.back().empty()) g.dirs_only = true;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    // This second check catches a bracket that spans a separator: `[a/b]*` passes as a whole, but
    // its part `[a` is an invalid range.
    if (auto err = check_pattern(part)) return std::unexpected(std::string(*err));
    Component c;
    if (part == U"**") {
      c.recursive = true;
    } else {
      c.tokens = tokenize(part);
      c.literal = std::all_of(c.tokens.begin(), c.tokens.end(),
                              [](const Token& t) { return t.kind == Token::Kind::Char; });
      if (c.literal) {
        for (const auto& t : c.tokens) {
          // Re-encode the literal component as UTF-8.
          pellucora_platform::append_utf8(c.text, t.c);
        }
      }
    }
    g.comps.push_back(std::move(c));
  }
  if (rooted) {
    g.fill("/", false, 0);
  } else {
    g.fill(".", true, 0);
  }
  return std::move(g.out);
}

std::string input_error_text(const InputError& e) {
  // The argument as given, cut when it is long: a message quotes, it does not copy.
  const std::string argument = pellucora_platform::echo_value(e.argument);
  switch (e.kind) {
    case InputError::Kind::NoSuchFile: return fmt::format("{}: no such file", argument);
    case InputError::Kind::NoMatch: return fmt::format("{}: no file matches", argument);
    case InputError::Kind::IsFolder: return fmt::format("{} is a folder; add -r to take the files inside it", argument);
    case InputError::Kind::BadPattern: return fmt::format("{}: not a valid pattern ({})", argument, e.reason);
  }
  return argument;
}

// A missing file or an empty match is missing input; a named folder or a bad pattern is wrong
// usage.
CliError cli_error_from_input(const InputError& e) {
  switch (e.kind) {
    case InputError::Kind::NoSuchFile:
    case InputError::Kind::NoMatch: return no_input_error(input_error_text(e));
    case InputError::Kind::IsFolder:
    case InputError::Kind::BadPattern: return usage_error(input_error_text(e));
  }
  return usage_error(input_error_text(e));
}

std::vector<fs::path> walk_folder(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& name : sorted_names(folder)) {
    // A leading `.` byte hides the entry, whatever bytes follow.
    if (pellucora_platform::lossy_utf8(name).starts_with('.')) continue;
    fs::path p = folder / name;
    std::error_code ec;
    auto link_status = fs::symlink_status(p, ec);
    // An entry that vanished or cannot be examined is skipped.
    if (ec) continue;
    // A link is kept only when it leads to a regular file; links to folders, to other kinds or to
    // nothing are dropped.
    if (fs::is_symlink(link_status)) {
      auto target = fs::status(p, ec);
      if (!ec && fs::is_regular_file(target)) out.push_back(p);
      continue;
    }
    if (fs::is_directory(link_status)) {
      auto inner = walk_folder(p);
      out.insert(out.end(), inner.begin(), inner.end());
    } else if (fs::is_regular_file(link_status)) {
      out.push_back(p);
    }
  }
  return out;
}

std::expected<std::vector<fs::path>, InputError> expand_files(const std::vector<std::string>& arguments,
                                                              FolderMode mode, std::vector<fs::path>* repeated) {
  std::vector<fs::path> result;
  // `seen` holds canonical identities, so `a.jpg`, `./a.jpg` and a link to it count as one file.
  // The first spelling is kept and later ones go to `repeated`.
  std::unordered_set<fs::path, PathHash> seen;
  Identities identities;
  auto push_unique = [&](const fs::path& p, bool not_link = false) {
    if (seen.insert(identities.of(p, not_link)).second) result.push_back(p);
    else if (repeated) repeated->push_back(p);
  };

  for (const auto& arg : arguments) {
    std::vector<fs::path> candidates;
    struct stat st {};
    // Most names are plain files: one question to the system tells all.
    bool found = ::lstat(arg.c_str(), &st) == 0;
    const bool link = found && S_ISLNK(st.st_mode);
    // A link is judged by its target; a dangling link leaves `found` false and is then treated as
    // a missing name.
    if (link) found = ::stat(arg.c_str(), &st) == 0;
    if (found && !S_ISDIR(st.st_mode)) {
      // Passing `!link` spares Identities a second lstat, because this one already showed the name
      // is no link.
      push_unique(fs::path(arg), !link);
      continue;
    }
    // An existing name is taken as it is even with wildcard characters, so a file named `[1].jpg`
    // is never read as a pattern.
    if (found) {
      candidates.emplace_back(arg);
    } else if (arg.find_first_of("*?[") == std::string::npos) {
      return std::unexpected(InputError{InputError::Kind::NoSuchFile, arg, {}});
    } else {
      auto matches = match_glob(arg);
      if (!matches) return std::unexpected(InputError{InputError::Kind::BadPattern, arg, matches.error()});
      for (auto& m : *matches) {
        std::error_code ec;
        auto s = fs::status(m, ec);
        // Matches whose status cannot be read, such as dangling links, are dropped.
        if (ec) continue;
        if (fs::is_directory(s)) {
          // Under Refuse, folders matched by a pattern are skipped silently; only a folder named
          // directly becomes an IsFolder error.
          if (mode != FolderMode::Refuse) candidates.push_back(std::move(m));
        } else if (fs::exists(s)) {
          candidates.push_back(std::move(m));
        }
      }
      // An empty result is an error, for example `*.jpg` in a folder with none, or with only
      // folders under Refuse.
      if (candidates.empty()) return std::unexpected(InputError{InputError::Kind::NoMatch, arg, {}});
    }
    for (const auto& c : candidates) {
      if (is_dir_following(c)) {
        switch (mode) {
          case FolderMode::Walk:
            for (const auto& f : walk_folder(c)) push_unique(f);
            break;
          case FolderMode::Keep: push_unique(c); break;
          case FolderMode::Refuse:
            // Any error returns at once, discarding what earlier arguments gave.
            return std::unexpected(InputError{InputError::Kind::IsFolder, arg, {}});
        }
      } else {
        push_unique(c);
      }
    }
  }
  return result;
}

}  // namespace pellucora_cli
