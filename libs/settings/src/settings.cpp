/*
 * Converts settings between their in-memory form and TOML text, and loads and saves them on disk.
 * Reading parses the text with toml++ into a copy of the defaults, then walks each top-level key
 * and hands it to a per-section reader built from `read_table` and small typed readers; the first
 * failure stops the walk and becomes a message with its line and column. Loading rejects anything
 * that is not a regular UTF-8 file within `kMaxSettingsBytes`, and runs `upgrade_settings` before
 * `validate_settings`. Saving validates first, writes the TOML by hand in a fixed order to a
 * temporary file, syncs it and renames it over the target.
 */
#include "pellucora/settings/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <span>
#include <toml++/toml.h>

#include "pellucora/core/naming.hpp"
#include "pellucora/platform/io.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_settings {

using namespace pellucora_core;

namespace fs = std::filesystem;

namespace {

// Each of these name tables must follow its enumeration's declared order: `read_enum` turns
// position i into E(i), and `enum_text` indexes back by the enumeration's value.
constexpr std::array<std::string_view, 12> kLanguages = {"system", "en", "ru", "tg", "es", "de",
                                                         "fr",     "it", "pt", "tr", "ja", "zh"};
constexpr std::array<std::string_view, 4> kTriggerModes = {"modifier", "drag_start", "screen_edge", "manual"};
constexpr std::array<std::string_view, 4> kEdges = {"top", "right", "bottom", "left"};
constexpr std::array<std::string_view, 4> kModifierKeys = {"shift", "ctrl", "alt", "cmd"};
constexpr std::array<std::string_view, 2> kLocations = {"next_to_source", "folder"};
constexpr std::array<std::string_view, 3> kThemes = {"system", "light", "dark"};
// "card" is an old name of "solid": read, never written.
constexpr std::array<std::string_view, 3> kOverlayStylesRead = {"floating", "card", "solid"};
// The names that are written, indexed by the OverlayStyle value in `enum_text`. When reading,
// `read_overlay` maps both "card" and "solid" to Solid.
constexpr std::array<std::string_view, 2> kOverlayStyles = {"floating", "solid"};

// The value `upgrade_settings` puts in place of an accent of "system".
constexpr std::string_view kUpgradedAccent = "#FFB400";

/// A reading failure: the message and where in the text it happened.
struct ReadError {
  std::string message;
  // Where the node starts. A position with no line is falsy, and `where_text` then gives the
  // message alone.
  toml::source_position where;
};

using Read = std::expected<void, ReadError>;

toml::source_position position_of(const toml::node& node) { return node.source().begin; }

/// How a value is described in messages: integer `5`, string "x", map ...
std::string describe(const toml::node& node) {
  // Checks go from the most specific scalar to containers. Whatever is left (date, time or
  // date-time) falls through to "date-time". For example, `5` gives integer `5`.
  if (auto v = node.as_integer()) return fmt::format("integer `{}`", v->get());
  if (auto v = node.as_floating_point()) return fmt::format("floating point `{}`", pellucora_platform::shortest_double(v->get()));
  if (auto v = node.as_boolean()) return fmt::format("boolean `{}`", v->get() ? "true" : "false");
  if (auto v = node.as_string()) return fmt::format("string \"{}\"", v->get());
  if (node.is_array()) return "sequence";
  if (node.is_table()) return "map";
  return "date-time";
}

// For example, "x" read where a boolean is expected gives: invalid type: string "x", expected a
// boolean.
ReadError invalid_type(const toml::node& node, std::string_view expected) {
  return ReadError{fmt::format("invalid type: {}, expected {}", describe(node), expected), position_of(node)};
}

// Two names give "`a` or `b`". Any other count gives "one of `system`, `light`, `dark`"-style
// text.
std::string expected_list(std::span<const std::string_view> values) {
  if (values.size() == 2) return fmt::format("`{}` or `{}`", values[0], values[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", values[i]);
  }
  return out;
}

// These readers write `out` only on success, so a failed read leaves the default in place.
Read read_bool(const toml::node& node, bool& out) {
  auto v = node.as_boolean();
  if (!v) return std::unexpected(invalid_type(node, "a boolean"));
  out = v->get();
  return {};
}

Read read_string(const toml::node& node, std::string& out) {
  auto v = node.as_string();
  if (!v) return std::unexpected(invalid_type(node, "a string"));
  out = v->get();
  return {};
}

Read read_u32(const toml::node& node, std::uint32_t& out) {
  auto v = node.as_integer();
  if (!v) return std::unexpected(invalid_type(node, "u32"));
  const std::int64_t i = v->get();
  // The value is held as 64-bit, so both ends are checked. For example, -1 gives: invalid value:
  // integer `-1`, expected u32.
  if (i < 0 || i > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ReadError{fmt::format("invalid value: integer `{}`, expected u32", i), position_of(node)});
  }
  out = static_cast<std::uint32_t>(i);
  return {};
}

// An integer is also accepted, so `wheel_scale = 1` reads as 1.0f. The double is narrowed to float
// here, and its range is checked later by `validate_settings`.
Read read_f32(const toml::node& node, float& out) {
  if (auto f = node.as_floating_point()) {
    out = static_cast<float>(f->get());
    return {};
  }
  if (auto i = node.as_integer()) {
    out = static_cast<float>(i->get());
    return {};
  }
  return std::unexpected(invalid_type(node, "f32"));
}

/// Reads an enumeration written as its lower-case name; `values` are in the
/// enumeration's order, and `names` is what the message lists.
template <typename E>
Read read_enum(const toml::node& node, std::span<const std::string_view> values, E& out,
               std::span<const std::string_view> names = {}) {
  auto v = node.as_string();
  // A table gets the usual invalid-type message; arrays, numbers and booleans get a fixed message.
  if (!v) {
    if (node.is_table()) return std::unexpected(invalid_type(node, "a string"));
    return std::unexpected(ReadError{"wanted string or table", position_of(node)});
  }
  // Matching is exact and case-sensitive. The first equal name wins, and its index becomes the
  // enumerator.
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (v->get() == values[i]) {
      out = static_cast<E>(i);
      return {};
    }
  }
  // `read_overlay` passes no `names`, so its message lists all read names, "card" included.
  return std::unexpected(ReadError{
      fmt::format("unknown variant `{}`, expected {}", v->get(), expected_list(names.empty() ? values : names)),
      position_of(node)});
}

// The index is read into a temporary and `out` is set only on success: index 0 is Floating, 1
// ("card") and 2 ("solid") are Solid.
Read read_overlay(const toml::node& node, OverlayStyle& out) {
  std::size_t index = 0;
  if (auto r = read_enum(node, std::span<const std::string_view>(kOverlayStylesRead), index); !r) return r;
  out = index == 0 ? OverlayStyle::Floating : OverlayStyle::Solid;
  return {};
}

/// Calls `field(key, node)` for each key of the value, which must be a table.
template <typename F>
Read read_table(const toml::node& node, std::string_view record, F&& field) {
  // Keys are visited in the table's order, and the first field that fails ends the walk with its
  // error.
  auto table = node.as_table();
  if (!table) return std::unexpected(invalid_type(node, fmt::format("struct {}", record)));
  for (const auto& [key, value] : *table) {
    if (auto r = field(key.str(), value); !r) return r;
  }
  return {};
}

// Keys this reader does not know fall through to success and are ignored, as in the other section
// readers.
Read read_trigger(const toml::node& node, Trigger& t) {
  return read_table(node, "Trigger", [&](std::string_view key, const toml::node& v) -> Read {
    if (key == "mode") return read_enum(v, std::span<const std::string_view>(kTriggerModes), t.mode);
    if (key == "edge") return read_enum(v, std::span<const std::string_view>(kEdges), t.edge);
    if (key == "hotkey") return read_string(v, t.hotkey);
    if (key == "pin_to_pointer") return read_bool(v, t.pin_to_pointer);
    return {};
  });
}

Read read_modifiers(const toml::node& node, Modifiers& m) {
  return read_table(node, "Modifiers", [&](std::string_view key, const toml::node& v) -> Read {
    // The three rings share one key list. That they differ is checked by `validate_settings`, not
    // here.
    std::span<const std::string_view> keys(kModifierKeys);
    if (key == "convert") return read_enum(v, keys, m.convert);
    if (key == "tools") return read_enum(v, keys, m.tools);
    if (key == "actions") return read_enum(v, keys, m.actions);
    return {};
  });
}

Read read_output(const toml::node& node, Output& o) {
  return read_table(node, "Output", [&](std::string_view key, const toml::node& v) -> Read {
    if (key == "location") return read_enum(v, std::span<const std::string_view>(kLocations), o.location);
    // The string is read into a local first, so `o.folder` becomes engaged only when the value
    // really is a string.
    if (key == "folder") {
      std::string folder;
      if (auto r = read_string(v, folder); !r) return r;
      o.folder = fs::path(folder);
    }
    return {};
  });
}

Read read_appearance(const toml::node& node, Appearance& a) {
  return read_table(node, "Appearance", [&](std::string_view key, const toml::node& v) -> Read {
    if (key == "theme") return read_enum(v, std::span<const std::string_view>(kThemes), a.theme);
    if (key == "overlay_style") return read_overlay(v, a.overlay_style);
    if (key == "accent") return read_string(v, a.accent);
    if (key == "wheel_scale") return read_f32(v, a.wheel_scale);
    if (key == "reduce_motion") return read_bool(v, a.reduce_motion);
    return {};
  });
}

// Fields absent from the text keep whatever `s` held, the defaults in `settings_from_toml`. An
// unknown key leaves `r` as a default-constructed success, so it is skipped. On failure `s` may be
// partly filled.
Read read_settings(const toml::table& root, Settings& s) {
  for (const auto& [key, v] : root) {
    const std::string_view k = key.str();
    Read r;
    if (k == "version") r = read_u32(v, s.version);
    else if (k == "language") r = read_enum(v, std::span<const std::string_view>(kLanguages), s.language);
    else if (k == "launch_at_login") r = read_bool(v, s.launch_at_login);
    else if (k == "trigger") r = read_trigger(v, s.trigger);
    else if (k == "modifiers") r = read_modifiers(v, s.modifiers);
    else if (k == "output") r = read_output(v, s.output);
    else if (k == "appearance") r = read_appearance(v, s.appearance);
    else if (k == "check_updates") r = read_bool(v, s.check_updates);
    else if (k == "auto_install_updates") r = read_bool(v, s.auto_install_updates);
    if (!r) return r;
  }
  return {};
}

std::string where_text(std::string_view message, const toml::source_position& at) {
  if (!at) return std::string(message);
  return fmt::format("{} at line {}, column {}", message, at.line, at.column);
}

// The C0 control bytes and DEL. Bytes from 0x80 up, as in UTF-8 text, are not controls.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

/// A TOML string that reads back as the same text, in the plainest form that fits.
std::string toml_string(std::string_view text) {
  // Picks a basic string when there is no quote, backslash or control byte, and a literal string
  // when there is no apostrophe or control byte. Otherwise it escapes. For example, `C:\x` becomes
  // 'C:\x', while `it's "a"` needs escapes and becomes "it's \"a\"".
  bool plain = true, literal = true;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') plain = false;
    if (c == '\'') literal = false;
    if (is_control(c)) plain = literal = false;
  }
  if (plain) return fmt::format("\"{}\"", text);
  if (literal) return fmt::format("'{}'", text);
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (is_control(c)) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string toml_float(float value) {
  // TOML spells these values nan, inf and -inf.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = pellucora_platform::shortest_float(value);
  // The shortest text of a whole value has no point, so ".0" is added to keep it a TOML float: 1
  // becomes "1.0", while 1.25 and 1e+20 stay as they are.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// The enumeration's value indexes `names`, and the name is quoted without escaping.
template <typename E, std::size_t N>
std::string enum_text(E value, const std::array<std::string_view, N>& names) {
  return fmt::format("\"{}\"", names[static_cast<std::size_t>(value)]);
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Wraps a raw errno in the system category.
EngineError io_error(int err) { return EngineError::io(std::error_code(err, std::system_category())); }

}  // namespace

Trigger default_trigger() { return Trigger{}; }
Appearance default_appearance() { return Appearance{}; }

Settings default_settings() {
  Settings s;
  s.trigger = default_trigger();
  s.appearance = default_appearance();
  return s;
}

// Only parses. It neither upgrades nor validates, which is left to `load_settings`. The parse
// errors caught here come from `toml::parse` throwing.
std::expected<Settings, std::string> settings_from_toml(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(where_text(e.description(), e.source().begin));
  }
  Settings s = default_settings();
  if (auto r = read_settings(root, s); !r) return std::unexpected(where_text(r.error().message, r.error().where));
  return s;
}

// Top-level keys come before the first table header, because every key after `[trigger]` would
// belong to that table. The only failure is a folder path whose bytes are not UTF-8, which TOML
// text cannot hold.
std::expected<std::string, std::string> settings_to_toml(const Settings& s) {
  std::string out;
  out += fmt::format("version = {}\n", s.version);
  out += fmt::format("language = {}\n", enum_text(s.language, kLanguages));
  out += fmt::format("launch_at_login = {}\n", bool_text(s.launch_at_login));
  out += fmt::format("check_updates = {}\n", bool_text(s.check_updates));
  out += fmt::format("auto_install_updates = {}\n", bool_text(s.auto_install_updates));
  out += "\n[trigger]\n";
  out += fmt::format("mode = {}\n", enum_text(s.trigger.mode, kTriggerModes));
  out += fmt::format("edge = {}\n", enum_text(s.trigger.edge, kEdges));
  out += fmt::format("hotkey = {}\n", toml_string(s.trigger.hotkey));
  out += fmt::format("pin_to_pointer = {}\n", bool_text(s.trigger.pin_to_pointer));
  out += "\n[modifiers]\n";
  out += fmt::format("convert = {}\n", enum_text(s.modifiers.convert, kModifierKeys));
  out += fmt::format("tools = {}\n", enum_text(s.modifiers.tools, kModifierKeys));
  out += fmt::format("actions = {}\n", enum_text(s.modifiers.actions, kModifierKeys));
  out += "\n[output]\n";
  out += fmt::format("location = {}\n", enum_text(s.output.location, kLocations));
  // The folder line is written only when a folder is set, so reading back leaves it unset.
  if (s.output.folder) {
    const std::string& folder = s.output.folder->native();
    if (!pellucora_platform::is_valid_utf8(folder)) {
      return std::unexpected(std::string("path contains invalid UTF-8 characters"));
    }
    out += fmt::format("folder = {}\n", toml_string(folder));
  }
  out += "\n[appearance]\n";
  out += fmt::format("theme = {}\n", enum_text(s.appearance.theme, kThemes));
  out += fmt::format("overlay_style = {}\n", enum_text(s.appearance.overlay_style, kOverlayStyles));
  out += fmt::format("accent = {}\n", toml_string(s.appearance.accent));
  out += fmt::format("wheel_scale = {}\n", toml_float(s.appearance.wheel_scale));
  out += fmt::format("reduce_motion = {}\n", bool_text(s.appearance.reduce_motion));
  return out;
}

// A set folder applies only with the Folder location. An empty input, or a bare root such as "/",
// gives ".". Otherwise "/a/b.png" gives "/a", while "/a/b/" and "x/.." go to `folder_beside`.
fs::path output_folder(const Output& output, const fs::path& input) {
  if (output.location == OutputLocation::Folder && output.folder) return *output.folder;
  if (input.empty() || (input.has_root_path() && input.relative_path().empty())) return ".";
  // A file's own folder; a folder named with a trailing separator or as "." or ".." is the
  // input itself, and its results go beside it, never inside.
  const fs::path name = input.filename();
  if (!name.empty() && name != "." && name != "..") return input.parent_path();
  return pellucora_core::folder_beside(input);
}

// Runs only on settings older than kSettingsVersion. Setting the version last means a second call
// changes nothing. The upgraded values are not written back to disk here.
void upgrade_settings(Settings& s) {
  if (s.version >= kSettingsVersion) return;
  if (s.trigger.mode == TriggerMode::DragStart) s.trigger.mode = TriggerMode::Modifier;
  if (s.appearance.accent == "system") s.appearance.accent = std::string(kUpgradedAccent);
  s.version = kSettingsVersion;
}

EngineResult<void> validate_settings(const Settings& s) {
  auto invalid = [](std::string_view message) {
    return std::unexpected(EngineError{EngineError::Kind::InvalidSettings, std::string(message), {}, {}});
  };
  const auto& m = s.modifiers;
  // Any two equal keys fail, e.g. convert = shift and actions = shift.
  if (m.convert == m.tools || m.convert == m.actions || m.tools == m.actions) {
    return invalid("each ring needs a different modifier key");
  }
  const std::string& accent = s.appearance.accent;
  bool accent_ok = accent == "system";
  // "#ffb400" and "#FFB400" pass, while "#FFB40" fails on length and "#GGB400" fails on a digit.
  if (!accent_ok && accent.size() == 7 && accent[0] == '#') {
    accent_ok = true;
    for (std::size_t i = 1; i < 7; ++i) {
      const char c = accent[i];
      accent_ok = accent_ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    }
  }
  if (!accent_ok) return invalid("accent must be `system` or look like #RRGGBB");
  const float scale = s.appearance.wheel_scale;
  // Written as a negated range so that NaN, which fails both comparisons, is rejected too.
  if (!(scale >= 0.75f && scale <= 1.5f)) return invalid("wheel size must be between 75% and 150%");
  // The Folder location needs a folder, since `output_folder` would otherwise fall back to the
  // input's folder.
  if (s.output.location == OutputLocation::Folder && !s.output.folder) return invalid("choose an output folder");
  return {};
}

EngineResult<Settings> load_settings(const fs::path& path) {
  // Not blocking on the open: a FIFO in the file's place would otherwise hold
  // every MCP call until someone writes to it.
  const pellucora_platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // A missing file (or folder on its path) means the defaults; anything else is an error.
    if (errno == ENOENT || errno == ENOTDIR) return default_settings();
    return std::unexpected(io_error(errno));
  }
  // Only a regular file of a sensible size is read: a link to a device or a
  // huge file would cost every call its time or the process its memory.
  struct stat info {};
  // Checks the descriptor already opened, so the type and size tested belong to the very file that
  // is then read.
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(io_error(errno));
  if (!S_ISREG(info.st_mode)) {
    // A directory gets its own errno, and other non-regular files get a generic invalid-argument
    // error.
    if (S_ISDIR(info.st_mode)) return std::unexpected(io_error(EISDIR));
    return std::unexpected(
        EngineError::io("the settings file is not a regular file", std::make_error_code(std::errc::invalid_argument)));
  }
  // An empty file passes here and parses to the defaults.
  if (info.st_size > static_cast<off_t>(kMaxSettingsBytes)) {
    return std::unexpected(EngineError::io(fmt::format("the settings file is larger than {} bytes", kMaxSettingsBytes),
                                           std::make_error_code(std::errc::file_too_large)));
  }
  std::string text;
  const std::error_code read_error = pellucora_platform::read_to_end(fd.get(), text);
  if (read_error) return std::unexpected(io_error(read_error.value()));
  if (text.size() > kMaxSettingsBytes) {  // it grew while being read
    return std::unexpected(EngineError::io(fmt::format("the settings file is larger than {} bytes", kMaxSettingsBytes),
                                           std::make_error_code(std::errc::file_too_large)));
  }
  if (!pellucora_platform::is_valid_utf8(text)) {
    return std::unexpected(EngineError::io("stream did not contain valid UTF-8",
                                           std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  std::string_view body = text;
  // A leading UTF-8 byte order mark is dropped before parsing.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto settings = settings_from_toml(body);
  // The parse message, with its line and column, is kept as the error text.
  if (!settings) return std::unexpected(EngineError{EngineError::Kind::SettingsParse, settings.error(), {}, {}});
  // Upgrade comes before validation, so older files are judged by the rules for their upgraded
  // values.
  upgrade_settings(*settings);
  if (auto valid = validate_settings(*settings); !valid) return std::unexpected(valid.error());
  return *settings;
}

EngineResult<void> save_settings(const Settings& settings, const fs::path& path) {
  // Validating first means invalid settings never create folders or files.
  if (auto valid = validate_settings(settings); !valid) return valid;
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(EngineError::io(ec));
  }
  fs::path temp = path;
  // "settings.toml" becomes "settings.toml.tmp". It sits in the same folder, so the final rename
  // stays within one file system.
  temp.replace_extension("toml.tmp");
  auto text = settings_to_toml(settings);
  if (!text) return std::unexpected(EngineError{EngineError::Kind::SettingsWrite, text.error(), {}, {}});

  // The mode is reduced by the process umask.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error(errno));
  if (auto ec = pellucora_platform::write_all(fd, *text)) {
    ::close(fd);
    return std::unexpected(io_error(ec.value()));
  }
  // The other program reads the file at any time: it must see the old text or the whole new one.
  const int synced = ::fsync(fd);
  // errno is saved at once, because `close` may overwrite it. The fsync error is reported in
  // preference to the close error.
  const int sync_errno = errno;
  if (::close(fd) != 0 || synced != 0) return std::unexpected(io_error(synced != 0 ? sync_errno : errno));
  // The rename replaces the old file in one step, so a reader sees either the whole old text or
  // the whole new one.
  if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(io_error(errno));
  return {};
}

}  // namespace pellucora_settings
