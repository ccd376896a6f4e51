/*
 * Exercises the settings library through its public calls: the TOML text written by
 * settings_to_toml and read by settings_from_toml, output_folder, validate_settings, and the
 * load_settings and save_settings pair that works on files. The text tests pin exact bytes and
 * exact error messages, so a change to key order, quoting, number format or wording in the library
 * must be matched here. Each file test runs in its own TempDir and checks both the returned result
 * and what is left on disk. read_ok and write_ok record a failure without stopping the test, so
 * the other cases still report.
 */
#include "pellucora/settings/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "pellucora/testing/support.hpp"

namespace pc = pellucora_core;
namespace fs = std::filesystem;
using pellucora_testing::read_file;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;

namespace {

// The exact bytes settings_to_toml gives for default_settings(): top-level keys first, then one
// table per group, separated by blank lines. Any change to a default, a key's order or a group's
// layout must be made here too.
const char* kDefaultText =
    "version = 2\n"
    "language = \"system\"\n"
    "launch_at_login = true\n"
    "check_updates = true\n"
    "auto_install_updates = false\n"
    "\n"
    "[trigger]\n"
    "mode = \"modifier\"\n"
    "edge = \"left\"\n"
    "hotkey = \"Ctrl+Alt+T\"\n"
    "pin_to_pointer = true\n"
    "\n"
    "[modifiers]\n"
    "convert = \"shift\"\n"
    "tools = \"ctrl\"\n"
    "actions = \"alt\"\n"
    "\n"
    "[output]\n"
    "location = \"next_to_source\"\n"
    "\n"
    "[appearance]\n"
    "theme = \"system\"\n"
    "overlay_style = \"floating\"\n"
    "accent = \"#FFB400\"\n"
    "wheel_scale = 0.85\n"
    "reduce_motion = false\n";

// A failed read is recorded as a non-fatal failure with the reader's own message, and a
// value-initialised Settings comes back so the caller's comparisons still run and fail on their
// own.
pellucora_settings::Settings read_ok(std::string_view text) {
  auto r = pellucora_settings::settings_from_toml(text);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : pellucora_settings::Settings{};
}

// Same pattern for writing: a failure is recorded and an empty string is returned in its place.
std::string write_ok(const pellucora_settings::Settings& s) {
  auto r = pellucora_settings::settings_to_toml(s);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : std::string();
}

// Renders an EngineError as the user-facing text, so tests compare whole strings including
// prefixes such as "settings are invalid: ".
std::string message(const pc::EngineError& e) { return pc::engine_error_message(e); }

}  // namespace

// Four directions are pinned: defaults write the exact text, that text reads as the defaults, a
// read then write gives the same bytes, and an empty document also reads as the defaults.
TEST(SettingsText, DefaultsWriteTheExactFileAndReadBack) {
  EXPECT_EQ(write_ok(pellucora_settings::default_settings()), kDefaultText);
  EXPECT_EQ(read_ok(kDefaultText), pellucora_settings::default_settings());
  EXPECT_EQ(write_ok(read_ok(kDefaultText)), kDefaultText);
  EXPECT_EQ(read_ok(""), pellucora_settings::default_settings());
}

TEST(SettingsText, MissingKeysTakeTheirRecordDefaults) {
  // Only trigger.mode is given; the other trigger fields and the top-level version must come from
  // the defaults.
  pellucora_settings::Settings s = read_ok("[trigger]\nmode = \"manual\"\n");
  EXPECT_EQ(s.trigger.mode, pellucora_settings::TriggerMode::Manual);
  EXPECT_EQ(s.trigger.edge, pellucora_settings::ScreenEdge::Left);
  EXPECT_EQ(s.trigger.hotkey, "Ctrl+Alt+T");
  EXPECT_TRUE(s.trigger.pin_to_pointer);
  EXPECT_EQ(s.version, 2u);

  // The folder is a TOML literal string in single quotes, so its backslash is kept as written and
  // needs no escaping.
  pellucora_settings::Settings out = read_ok("[output]\nlocation = \"folder\"\nfolder = 'D:\\Out'\n");
  pellucora_settings::Settings want = pellucora_settings::default_settings();
  want.output.location = pellucora_settings::OutputLocation::Folder;
  want.output.folder = fs::path("D:\\Out");
  EXPECT_EQ(out, want);
}

TEST(SettingsText, CardIsReadAsSolidAndWrittenAsSolid) {
  // "card" is accepted when read and becomes Solid, and the writer emits only "solid", so a file
  // using the old word is rewritten on its next save.
  pellucora_settings::Settings s = read_ok("[appearance]\noverlay_style = \"card\"\n");
  EXPECT_EQ(s.appearance.overlay_style, pellucora_settings::OverlayStyle::Solid);
  EXPECT_NE(write_ok(s).find("overlay_style = \"solid\"\n"), std::string::npos);
}

TEST(SettingsText, UnknownKeysAreSkippedAndNotWritten) {
  // A top-level array, an unknown key inside a known table and a whole unknown table are all
  // skipped without error, and the integer 1 is accepted for the float wheel_scale.
  pellucora_settings::Settings s = read_ok("beta = [1, 2]\n[appearance]\nsize = 3\nwheel_scale = 1\n[extra]\nx = 1\n");
  EXPECT_EQ(s.appearance.wheel_scale, 1.0f);
  const std::string text = write_ok(s);
  EXPECT_EQ(text.find("beta"), std::string::npos);
  EXPECT_EQ(text.find("size"), std::string::npos);
  // A whole float is written with ".0" so it reads back as a float rather than an integer.
  EXPECT_NE(text.find("wheel_scale = 1.0\n"), std::string::npos);
}

// Each message names the value found, the forms expected and the 1-based line and column where the
// value starts. For example, in `theme = "Dark"` the text `theme = ` is 8 characters, so the
// opening quote is column 9. Note that the overlay_style message still lists `card` among the
// expected forms.
TEST(SettingsText, WrongValuesFailWithTheReadersMessage) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[appearance]\ntheme = \"Dark\"\n",
       "unknown variant `Dark`, expected one of `system`, `light`, `dark` at line 2, column 9"},
      {"[output]\nlocation = \"desktop\"\n",
       "unknown variant `desktop`, expected `next_to_source` or `folder` at line 2, column 12"},
      {"trigger = 5\n", "invalid type: integer `5`, expected struct Trigger at line 1, column 11"},
      {"version = -1\n", "invalid value: integer `-1`, expected u32 at line 1, column 11"},
      {"version = 4294967296\n", "invalid value: integer `4294967296`, expected u32 at line 1, column 11"},
      {"launch_at_login = \"yes\"\n", "invalid type: string \"yes\", expected a boolean at line 1, column 19"},
      {"[modifiers]\ntools = 3\n", "wanted string or table at line 2, column 9"},
      {"[appearance]\noverlay_style = \"flat\"\n",
       "unknown variant `flat`, expected one of `floating`, `card`, `solid` at line 2, column 17"},
      {"[appearance]\nwheel_scale = \"big\"\n", "invalid type: string \"big\", expected f32 at line 2, column 15"},
      {"[output]\nfolder = 7\n", "invalid type: integer `7`, expected a string at line 2, column 10"},
      {"language = \"EN\"\n",
       "unknown variant `EN`, expected one of `system`, `en`, `ru`, `tg`, `es`, `de`, `fr`, `it`, `pt`, `tr`, "
       "`ja`, `zh` at line 1, column 12"},
  };
  for (const auto& c : cases) {
    auto r = pellucora_settings::settings_from_toml(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // A duplicate key, an unclosed table header and a missing value are syntax errors; only the
  // presence of a line position in the message is required for them.
  for (const char* bad : {"version = 2\nversion = 3\n", "[trigger\n", "hotkey =\n"}) {
    auto r = pellucora_settings::settings_from_toml(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("line"), std::string::npos) << r.error();
  }
}

TEST(SettingsText, StringsTakeTheFormThatReadsBack) {
  struct Case {
    std::string folder;
    std::string line;
  } cases[] = {
      {"C:\\Users\\me\\Out", "folder = 'C:\\Users\\me\\Out'\n"},
      {"/home/me/out", "folder = \"/home/me/out\"\n"},
      {"it's \"here\" \\ there", "folder = \"it's \\\"here\\\" \\\\ there\"\n"},
      {"tab\there", "folder = \"tab\\there\"\n"},
      {"", "folder = \"\"\n"},
  };
  for (const auto& c : cases) {
    pellucora_settings::Settings s = pellucora_settings::default_settings();
    s.output.location = pellucora_settings::OutputLocation::Folder;
    s.output.folder = fs::path(c.folder);
    const std::string text = write_ok(s);
    // The folder line must directly follow the location line and be followed by the blank line
    // before [appearance].
    EXPECT_NE(text.find("location = \"folder\"\n" + c.line + "\n[appearance]"), std::string::npos) << text;
    EXPECT_EQ(read_ok(text), s) << text;
  }
  pellucora_settings::Settings bad = pellucora_settings::default_settings();
  // The byte 0xFF cannot start a UTF-8 sequence, so serialising fails with this message instead of
  // writing the path.
  bad.output.folder = fs::path("bad\xFF");
  auto r = pellucora_settings::settings_to_toml(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
}

TEST(SettingsText, WheelScaleIsTheShortestFloatText) {
  // Each float is written as the shortest text that reads back as the same float, so 0.1f gives
  // "0.1" and not the longer expansion of its double value.
  for (auto [value, text] : {std::pair{0.85f, "0.85"}, {1.0f, "1.0"}, {1.5f, "1.5"}, {0.1f, "0.1"}}) {
    pellucora_settings::Settings s = pellucora_settings::default_settings();
    s.appearance.wheel_scale = value;
    EXPECT_NE(write_ok(s).find(std::string("wheel_scale = ") + text + "\n"), std::string::npos) << text;
  }
}

// With the default location the input's parent folder is used. A bare file name gives an empty
// path, while a root or empty input gives "." instead. A Folder location with no folder set falls
// back to the input's parent.
TEST(OutputFolder, ChosenFolderOrTheInputsOwn) {
  pellucora_settings::Output next;
  EXPECT_EQ(pellucora_settings::output_folder(next, "/data/a.txt"), fs::path("/data"));
  EXPECT_EQ(pellucora_settings::output_folder(next, "a.txt"), fs::path(""));
  EXPECT_EQ(pellucora_settings::output_folder(next, "/"), fs::path("."));
  EXPECT_EQ(pellucora_settings::output_folder(next, ""), fs::path("."));
  pellucora_settings::Output folder{pellucora_settings::OutputLocation::Folder, fs::path("/results")};
  EXPECT_EQ(pellucora_settings::output_folder(folder, "/data/a.txt"), fs::path("/results"));
  pellucora_settings::Output unset{pellucora_settings::OutputLocation::Folder, std::nullopt};
  EXPECT_EQ(pellucora_settings::output_folder(unset, "/data/a.txt"), fs::path("/data"));
}

TEST(ValidateSettings, RulesInOrderWithExactMessages) {
  // Applies one change to the defaults and returns "" when the settings pass, or else the full
  // message.
  auto check = [](auto change) {
    pellucora_settings::Settings s = pellucora_settings::default_settings();
    change(s);
    auto r = pellucora_settings::validate_settings(s);
    return r ? std::string() : message(r.error());
  };
  EXPECT_EQ(check([](pellucora_settings::Settings&) {}), "");
  // An accent passes only as lowercase "system" or as '#' followed by exactly six hex digits of
  // either case.
  for (const char* ok : {"#ffb400", "#A1b2C3", "system"}) {
    EXPECT_EQ(check([&](pellucora_settings::Settings& s) { s.appearance.accent = ok; }), "") << ok;
  }
  for (const char* bad : {"#FFB40", "FFB400", "#GGGGGG", "System", "#FFB4000", ""}) {
    EXPECT_EQ(check([&](pellucora_settings::Settings& s) { s.appearance.accent = bad; }),
              "settings are invalid: accent must be `system` or look like #RRGGBB")
        << bad;
  }
  // The bounds 0.75 and 1.5 are themselves accepted.
  for (float ok : {0.75f, 1.5f, 1.0f}) {
    EXPECT_EQ(check([&](pellucora_settings::Settings& s) { s.appearance.wheel_scale = ok; }), "") << ok;
  }
  // NaN and infinity fail as well as values just outside the bounds.
  for (float bad : {0.74f, 1.51f, NAN, INFINITY}) {
    EXPECT_EQ(check([&](pellucora_settings::Settings& s) { s.appearance.wheel_scale = bad; }),
              "settings are invalid: wheel size must be between 75% and 150%")
        << bad;
  }
  // Both a duplicate modifier and a bad accent are present, yet the modifier message is the one
  // returned, so the modifier rule is reported ahead of the accent rule.
  EXPECT_EQ(check([](pellucora_settings::Settings& s) {
              s.modifiers.convert = pellucora_settings::ModifierKey::Alt;
              s.modifiers.tools = pellucora_settings::ModifierKey::Alt;
              s.appearance.accent = "bad";
            }),
            "settings are invalid: each ring needs a different modifier key");
  EXPECT_EQ(
      check([](pellucora_settings::Settings& s) { s.output.location = pellucora_settings::OutputLocation::Folder; }),
      "settings are invalid: choose an output folder");
  // An empty path counts as a chosen folder; only a missing one (nullopt) fails.
  EXPECT_EQ(check([](pellucora_settings::Settings& s) {
              s.output.location = pellucora_settings::OutputLocation::Folder;
              s.output.folder = fs::path("");
            }),
            "");
}

TEST(LoadSettings, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  auto r = pellucora_settings::load_settings(dir / "roaming" / "pellucora" / "settings.toml");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, pellucora_settings::default_settings());
  // The temporary directory stays empty, so loading from a missing path creates neither the file
  // nor its parent folders.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(LoadSettings, ByteOrderMarkEmptyAndBadBytes) {
  TempDir dir;
  const fs::path p = dir / "settings.toml";
  // A UTF-8 byte order mark alone, an empty file, and a mark followed by settings all load. Only
  // the third text, longer than the 3-byte mark, sets German.
  for (std::string text : {std::string("\xEF\xBB\xBF"), std::string(), std::string("\xEF\xBB\xBFversion = 2\nlanguage = \"de\"\n")}) {
    write_file(p, text);
    auto r = pellucora_settings::load_settings(p);
    ASSERT_TRUE(r) << message(r.error());
    EXPECT_EQ(r->language, text.size() > 3 ? pellucora_settings::Language::De : pellucora_settings::Language::System);
  }
  // Bytes that are not UTF-8 are an Io error with the stream message, not a parse error.
  write_file(p, "language = \"\xFF\"\n");
  auto bad = pellucora_settings::load_settings(p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, pc::EngineError::Kind::Io);
  EXPECT_EQ(message(bad.error()), "stream did not contain valid UTF-8");

  write_file(p, "[appearance]\ntheme = \"Dark\"\n");
  auto parse = pellucora_settings::load_settings(p);
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().kind, pc::EngineError::Kind::SettingsParse);
  EXPECT_TRUE(message(parse.error()).starts_with("could not parse settings: unknown variant `Dark`"));

  // A file that parses but fails validation is still refused by load_settings.
  write_file(p, "[output]\nlocation = \"folder\"\n");
  auto invalid = pellucora_settings::load_settings(p);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(message(invalid.error()), "settings are invalid: choose an output folder");

  // Pointing load_settings at a directory is an Io error.
  auto folder = pellucora_settings::load_settings(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, pc::EngineError::Kind::Io);
}

/// Runs `load_settings` on a thread of its own; nothing when it has not come
/// back within `seconds` (the thread is left behind).
std::optional<pc::EngineResult<pellucora_settings::Settings>> load_within(const fs::path& p, int seconds) {
  // The promise is shared with the detached thread, so it stays alive for that thread to fill even
  // after this function has returned on a timeout.
  auto promise = std::make_shared<std::promise<pc::EngineResult<pellucora_settings::Settings>>>();
  auto future = promise->get_future();
  std::thread([p, promise] { promise->set_value(pellucora_settings::load_settings(p)); }).detach();
  if (future.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

TEST(LoadSettings, OnlyARegularFileOfSensibleSizeIsRead) {
  TempDir dir;
  const fs::path fifo = dir / "fifo.toml";
  // With no writer on the other end, a FIFO would block a plain open for reading. load_settings
  // must refuse it instead of waiting.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = dir / "zero.toml";
  // /dev/zero, reached through a symlink, never ends, so only a refusal based on the file type or
  // a size cap can stop the read.
  fs::create_symlink("/dev/zero", device);
  const fs::path big = dir / "big.toml";
  // Valid TOML throughout (comment lines), so only its size can refuse it.
  write_file(big, std::string(pellucora_settings::kMaxSettingsBytes, '#') + "\nlanguage = \"de\"\n");
  for (const fs::path& p : {fifo, device, big}) {
    auto r = load_within(p, 60);
    ASSERT_TRUE(r.has_value()) << p << " held the caller";
    ASSERT_FALSE(*r) << p;
    EXPECT_EQ(r->error().kind, pc::EngineError::Kind::Io) << p;
  }
  // A settings file just under the cap still reads.
  write_file(big, std::string(pellucora_settings::kMaxSettingsBytes - 64, '#') + "\nlanguage = \"de\"\n");
  auto fits = pellucora_settings::load_settings(big);
  ASSERT_TRUE(fits) << message(fits.error());
  EXPECT_EQ(fits->language, pellucora_settings::Language::De);
}

// Versions below 2 (here 1 and 0) are upgraded: trigger mode and accent are reset to their
// defaults, and version becomes 2. Version 2 and later are read as written, so 9 is kept, and a
// missing version counts as 2.
TEST(LoadSettings, OldVersionsAreUpgradedInMemoryOnly) {
  TempDir dir;
  const fs::path p = dir / "settings.toml";
  struct Case {
    const char* version_line;
    pellucora_settings::TriggerMode mode;
    const char* accent;
    std::uint32_t version;
  } cases[] = {
      {"version = 1\n", pellucora_settings::TriggerMode::Modifier, "#FFB400", 2},
      {"version = 0\n", pellucora_settings::TriggerMode::Modifier, "#FFB400", 2},
      {"version = 2\n", pellucora_settings::TriggerMode::DragStart, "system", 2},
      {"version = 9\n", pellucora_settings::TriggerMode::DragStart, "system", 9},
      {"", pellucora_settings::TriggerMode::DragStart, "system", 2},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(c.version_line) +
                             "[trigger]\nmode = \"drag_start\"\n[appearance]\naccent = \"system\"\n";
    write_file(p, text);
    auto r = pellucora_settings::load_settings(p);
    ASSERT_TRUE(r) << message(r.error());
    EXPECT_EQ(r->trigger.mode, c.mode) << c.version_line;
    EXPECT_EQ(r->appearance.accent, c.accent) << c.version_line;
    EXPECT_EQ(r->version, c.version) << c.version_line;
    // The file's bytes are unchanged after every load, so upgrades happen only in memory.
    EXPECT_EQ(read_file(p), text);
  }
}

TEST(SaveSettings, WritesThroughATemporaryFileAndRoundTrips) {
  TempDir dir;
  // The two parent folders do not exist yet, so save_settings must create them.
  const fs::path p = dir / "new" / "folder" / "settings.toml";
  pellucora_settings::Settings s = pellucora_settings::default_settings();
  s.language = pellucora_settings::Language::Ja;
  s.trigger.edge = pellucora_settings::ScreenEdge::Top;
  s.output.location = pellucora_settings::OutputLocation::Folder;
  s.output.folder = fs::path("D:\\Results");
  s.appearance.wheel_scale = 1.25f;
  ASSERT_TRUE(pellucora_settings::save_settings(s, p));
  EXPECT_EQ(read_file(p), write_ok(s));
  // The temporary file next to the target must be gone once the save succeeds.
  EXPECT_FALSE(fs::exists(dir / "new" / "folder" / "settings.toml.tmp"));
  auto back = pellucora_settings::load_settings(p);
  ASSERT_TRUE(back) << message(back.error());
  EXPECT_EQ(*back, s);

  // A second save replaces an existing file completely.
  ASSERT_TRUE(pellucora_settings::save_settings(pellucora_settings::default_settings(), p));
  EXPECT_EQ(read_file(p), kDefaultText);
}

TEST(SaveSettings, InvalidOrUnwritableSettingsWriteNothing) {
  TempDir dir;
  const fs::path p = dir / "settings.toml";
  write_file(p, "old");
  pellucora_settings::Settings s = pellucora_settings::default_settings();
  // 2.0 is above the 1.5 limit, so validation fails before anything is written, and the kind is
  // InvalidSettings.
  s.appearance.wheel_scale = 2.0f;
  auto r = pellucora_settings::save_settings(s, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, pc::EngineError::Kind::InvalidSettings);
  s = pellucora_settings::default_settings();
  s.output.folder = fs::path("bad\xFF");
  auto w = pellucora_settings::save_settings(s, p);
  ASSERT_FALSE(w);
  EXPECT_EQ(message(w.error()), "could not serialize settings: path contains invalid UTF-8 characters");
  // After both failures the earlier contents are intact and no temporary file is left behind.
  EXPECT_EQ(read_file(p), "old");
  EXPECT_FALSE(fs::exists(dir / "settings.toml.tmp"));

  // A regular file sits where a parent folder is needed, so creating the folder fails and the
  // result is an Io error.
  write_file(dir / "blocker", "a file where a folder should be");
  auto io =
      pellucora_settings::save_settings(pellucora_settings::default_settings(), dir / "blocker" / "settings.toml");
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind, pc::EngineError::Kind::Io);
}
