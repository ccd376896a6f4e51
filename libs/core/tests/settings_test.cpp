/*
 * Exercises the settings layer end to end: parsing TOML text into a Settings record and writing it
 * back, the validation rules, choosing an output folder, and loading and saving files on disk.
 * kDefaultText fixes byte for byte what default settings serialize to, so key order, blank lines
 * and float text are all pinned. The read_ok and write_ok helpers unwrap a successful result and
 * report the error text through gtest otherwise. The load and save tests also check which
 * EngineError kind each failure carries and that nothing on disk changes unless a save succeeds.
 */
#include "pellucora/core/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "pellucora/testing/support.hpp"

namespace pc = pellucora_core;
namespace fs = std::filesystem;
using pellucora_testing::read_file;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;

namespace {

// Top-level keys come first, then each table after one blank line; the string tests rely on this
// when they look for the folder line followed by "\n[appearance]".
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

// On failure the error is reported once and defaults are returned, so the caller's later
// comparisons still run instead of dereferencing an empty result.
pc::Settings read_ok(std::string_view text) {
  auto r = pc::settings_from_toml(text);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : pc::Settings{};
}

// Same pattern for writing: a failure is reported and the empty string returned, which then fails
// any text comparison.
std::string write_ok(const pc::Settings& s) {
  auto r = pc::settings_to_toml(s);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : std::string();
}

std::string message(const pc::EngineError& e) { return pc::engine_error_message(e); }

}  // namespace

// Every key is optional, so the empty text reads as the defaults too.
TEST(SettingsText, DefaultsWriteTheExactFileAndReadBack) {
  EXPECT_EQ(write_ok(pc::default_settings()), kDefaultText);
  EXPECT_EQ(read_ok(kDefaultText), pc::default_settings());
  EXPECT_EQ(write_ok(read_ok(kDefaultText)), kDefaultText);
  EXPECT_EQ(read_ok(""), pc::default_settings());
}

// A table that sets one key takes the rest from that table's defaults, and the absent top-level
// version still reads as 2.
TEST(SettingsText, MissingKeysTakeTheirRecordDefaults) {
  pc::Settings s = read_ok("[trigger]\nmode = \"manual\"\n");
  EXPECT_EQ(s.trigger.mode, pc::TriggerMode::Manual);
  EXPECT_EQ(s.trigger.edge, pc::ScreenEdge::Left);
  EXPECT_EQ(s.trigger.hotkey, "Ctrl+Alt+T");
  EXPECT_TRUE(s.trigger.pin_to_pointer);
  EXPECT_EQ(s.version, 2u);

  // The single-quoted TOML literal string keeps backslashes as they are, so 'D:\Out' becomes the
  // path D:\Out with no escape processing.
  pc::Settings out = read_ok("[output]\nlocation = \"folder\"\nfolder = 'D:\\Out'\n");
  pc::Settings want = pc::default_settings();
  want.output.location = pc::OutputLocation::Folder;
  want.output.folder = fs::path("D:\\Out");
  EXPECT_EQ(out, want);
}

// "card" is accepted on read as another name for Solid, but the writer emits "solid", so reading
// and saving such a file changes the word.
TEST(SettingsText, CardIsReadAsSolidAndWrittenAsSolid) {
  pc::Settings s = read_ok("[appearance]\noverlay_style = \"card\"\n");
  EXPECT_EQ(s.appearance.overlay_style, pc::OverlayStyle::Solid);
  EXPECT_NE(write_ok(s).find("overlay_style = \"solid\"\n"), std::string::npos);
}

// Unknown keys at the top level, inside a known table or in an unknown table are all skipped on
// read and dropped on write; the integer 1 is accepted for the float wheel_scale and written back
// as "1.0".
TEST(SettingsText, UnknownKeysAreSkippedAndNotWritten) {
  pc::Settings s = read_ok("beta = [1, 2]\n[appearance]\nsize = 3\nwheel_scale = 1\n[extra]\nx = 1\n");
  EXPECT_EQ(s.appearance.wheel_scale, 1.0f);
  const std::string text = write_ok(s);
  EXPECT_EQ(text.find("beta"), std::string::npos);
  EXPECT_EQ(text.find("size"), std::string::npos);
  EXPECT_NE(text.find("wheel_scale = 1.0\n"), std::string::npos);
}

// Messages carry the 1-based line and column of the offending value: in "theme = \"Dark\"" the
// prefix "theme = " is 8 characters, so the value starts at column 9. Variant names match
// case-sensitively, and both -1 and 4294967296 fall outside u32.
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
    auto r = pc::settings_from_toml(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // Syntax errors (a repeated key, an unclosed table header, a missing value) are only required to
  // mention a line, not to match exact text.
  for (const char* bad : {"version = 2\nversion = 3\n", "[trigger\n", "hotkey =\n"}) {
    auto r = pc::settings_from_toml(bad);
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
    pc::Settings s = pc::default_settings();
    s.output.location = pc::OutputLocation::Folder;
    s.output.folder = fs::path(c.folder);
    const std::string text = write_ok(s);
    // The search pins the folder line directly after the location line and closing the [output]
    // table; the read-back then compares the whole record.
    EXPECT_NE(text.find("location = \"folder\"\n" + c.line + "\n[appearance]"), std::string::npos) << text;
    EXPECT_EQ(read_ok(text), s) << text;
  }
  // A path that is not valid UTF-8 cannot be put into TOML text, so serializing fails with this
  // message instead of writing altered bytes.
  pc::Settings bad = pc::default_settings();
  bad.output.folder = fs::path("bad\xFF");
  auto r = pc::settings_to_toml(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
}

// wheel_scale is written as the shortest decimal that reads back as the same float, keeping ".0"
// for whole numbers: 0.85f gives "0.85", not its longer double expansion.
TEST(SettingsText, WheelScaleIsTheShortestFloatText) {
  for (auto [value, text] : {std::pair{0.85f, "0.85"}, {1.0f, "1.0"}, {1.5f, "1.5"}, {0.1f, "0.1"}}) {
    pc::Settings s = pc::default_settings();
    s.appearance.wheel_scale = value;
    EXPECT_NE(write_ok(s).find(std::string("wheel_scale = ") + text + "\n"), std::string::npos) << text;
  }
}

// With next_to_source the folder is the input's parent path: a bare relative name gives the empty
// path, while "/" and "" give ".". A Folder location with no folder set falls back to the same
// parent.
TEST(OutputFolder, ChosenFolderOrTheInputsOwn) {
  pc::Output next;
  EXPECT_EQ(pc::output_folder(next, "/data/a.txt"), fs::path("/data"));
  EXPECT_EQ(pc::output_folder(next, "a.txt"), fs::path(""));
  EXPECT_EQ(pc::output_folder(next, "/"), fs::path("."));
  EXPECT_EQ(pc::output_folder(next, ""), fs::path("."));
  pc::Output folder{pc::OutputLocation::Folder, fs::path("/results")};
  EXPECT_EQ(pc::output_folder(folder, "/data/a.txt"), fs::path("/results"));
  pc::Output unset{pc::OutputLocation::Folder, std::nullopt};
  EXPECT_EQ(pc::output_folder(unset, "/data/a.txt"), fs::path("/data"));
}

// Only the first broken rule is reported: the case with two rings on Alt also has a bad accent,
// yet the modifier message wins, so that rule is checked first.
TEST(ValidateSettings, RulesInOrderWithExactMessages) {
  auto check = [](auto change) {
    pc::Settings s = pc::default_settings();
    change(s);
    auto r = pc::validate_settings(s);
    return r ? std::string() : message(r.error());
  };
  EXPECT_EQ(check([](pc::Settings&) {}), "");
  // An accent is either exactly "system" or '#' followed by six hex digits of either case;
  // "System" and seven digits both fail.
  for (const char* ok : {"#ffb400", "#A1b2C3", "system"}) {
    EXPECT_EQ(check([&](pc::Settings& s) { s.appearance.accent = ok; }), "") << ok;
  }
  for (const char* bad : {"#FFB40", "FFB400", "#GGGGGG", "System", "#FFB4000", ""}) {
    EXPECT_EQ(check([&](pc::Settings& s) { s.appearance.accent = bad; }),
              "settings are invalid: accent must be `system` or look like #RRGGBB")
        << bad;
  }
  for (float ok : {0.75f, 1.5f, 1.0f}) {
    EXPECT_EQ(check([&](pc::Settings& s) { s.appearance.wheel_scale = ok; }), "") << ok;
  }
  // The bounds 0.75 and 1.5 are inclusive; NaN and infinity fail as well, so the check cannot rest
  // on comparisons that NaN passes.
  for (float bad : {0.74f, 1.51f, NAN, INFINITY}) {
    EXPECT_EQ(check([&](pc::Settings& s) { s.appearance.wheel_scale = bad; }),
              "settings are invalid: wheel size must be between 75% and 150%")
        << bad;
  }
  EXPECT_EQ(check([](pc::Settings& s) {
              s.modifiers.convert = pc::ModifierKey::Alt;
              s.modifiers.tools = pc::ModifierKey::Alt;
              s.appearance.accent = "bad";
            }),
            "settings are invalid: each ring needs a different modifier key");
  // A Folder location needs a folder value, but an empty path counts as chosen and passes.
  EXPECT_EQ(check([](pc::Settings& s) { s.output.location = pc::OutputLocation::Folder; }),
            "settings are invalid: choose an output folder");
  EXPECT_EQ(check([](pc::Settings& s) {
              s.output.location = pc::OutputLocation::Folder;
              s.output.folder = fs::path("");
            }),
            "");
}

// A missing file gives the defaults and neither the file nor its parent folders are created.
TEST(LoadSettings, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  auto r = pc::load_settings(dir / "roaming" / "pellucora" / "settings.toml");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, pc::default_settings());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(LoadSettings, ByteOrderMarkEmptyAndBadBytes) {
  TempDir dir;
  const fs::path p = dir / "settings.toml";
  // A leading UTF-8 byte order mark is skipped before parsing; the mark alone reads like empty
  // text, as defaults.
  for (std::string text : {std::string("\xEF\xBB\xBF"), std::string(), std::string("\xEF\xBB\xBFversion = 2\nlanguage = \"de\"\n")}) {
    write_file(p, text);
    auto r = pc::load_settings(p);
    ASSERT_TRUE(r) << message(r.error());
    EXPECT_EQ(r->language, text.size() > 3 ? pc::Language::De : pc::Language::System);
  }
  // Invalid UTF-8 in the file is reported as an Io error with the stream's message, not as a parse
  // error.
  write_file(p, "language = \"\xFF\"\n");
  auto bad = pc::load_settings(p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, pc::EngineError::Kind::Io);
  EXPECT_EQ(message(bad.error()), "stream did not contain valid UTF-8");

  write_file(p, "[appearance]\ntheme = \"Dark\"\n");
  auto parse = pc::load_settings(p);
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().kind, pc::EngineError::Kind::SettingsParse);
  EXPECT_TRUE(message(parse.error()).starts_with("could not parse settings: unknown variant `Dark`"));

  write_file(p, "[output]\nlocation = \"folder\"\n");
  auto invalid = pc::load_settings(p);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(message(invalid.error()), "settings are invalid: choose an output folder");

  // Passing a folder as the settings file also fails as Io.
  auto folder = pc::load_settings(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, pc::EngineError::Kind::Io);
}

// Versions below 2, including 0, have trigger mode and accent reset to Modifier and "#FFB400" and
// are raised to 2; version 2 or above keeps the file's values and number, and a missing version
// reads as 2. The file text stays as written.
TEST(LoadSettings, OldVersionsAreUpgradedInMemoryOnly) {
  TempDir dir;
  const fs::path p = dir / "settings.toml";
  struct Case {
    const char* version_line;
    pc::TriggerMode mode;
    const char* accent;
    std::uint32_t version;
  } cases[] = {
      {"version = 1\n", pc::TriggerMode::Modifier, "#FFB400", 2},
      {"version = 0\n", pc::TriggerMode::Modifier, "#FFB400", 2},
      {"version = 2\n", pc::TriggerMode::DragStart, "system", 2},
      {"version = 9\n", pc::TriggerMode::DragStart, "system", 9},
      {"", pc::TriggerMode::DragStart, "system", 2},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(c.version_line) +
                             "[trigger]\nmode = \"drag_start\"\n[appearance]\naccent = \"system\"\n";
    write_file(p, text);
    auto r = pc::load_settings(p);
    ASSERT_TRUE(r) << message(r.error());
    EXPECT_EQ(r->trigger.mode, c.mode) << c.version_line;
    EXPECT_EQ(r->appearance.accent, c.accent) << c.version_line;
    EXPECT_EQ(r->version, c.version) << c.version_line;
    EXPECT_EQ(read_file(p), text);
  }
}

// Saving creates the missing parent folders, writes exactly what settings_to_toml gives, and
// leaves no settings.toml.tmp beside the file.
TEST(SaveSettings, WritesThroughATemporaryFileAndRoundTrips) {
  TempDir dir;
  const fs::path p = dir / "new" / "folder" / "settings.toml";
  pc::Settings s = pc::default_settings();
  s.language = pc::Language::Ja;
  s.trigger.edge = pc::ScreenEdge::Top;
  s.output.location = pc::OutputLocation::Folder;
  s.output.folder = fs::path("D:\\Results");
  s.appearance.wheel_scale = 1.25f;
  ASSERT_TRUE(pc::save_settings(s, p));
  EXPECT_EQ(read_file(p), write_ok(s));
  EXPECT_FALSE(fs::exists(dir / "new" / "folder" / "settings.toml.tmp"));
  auto back = pc::load_settings(p);
  ASSERT_TRUE(back) << message(back.error());
  EXPECT_EQ(*back, s);

  ASSERT_TRUE(pc::save_settings(pc::default_settings(), p));
  EXPECT_EQ(read_file(p), kDefaultText);
}

// Validation runs before anything is written, so an invalid record fails as InvalidSettings; a
// serialize failure carries the "could not serialize settings: " prefix. In both cases the old
// file content survives and no temporary file remains.
TEST(SaveSettings, InvalidOrUnwritableSettingsWriteNothing) {
  TempDir dir;
  const fs::path p = dir / "settings.toml";
  write_file(p, "old");
  pc::Settings s = pc::default_settings();
  s.appearance.wheel_scale = 2.0f;
  auto r = pc::save_settings(s, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, pc::EngineError::Kind::InvalidSettings);
  s = pc::default_settings();
  s.output.folder = fs::path("bad\xFF");
  auto w = pc::save_settings(s, p);
  ASSERT_FALSE(w);
  EXPECT_EQ(message(w.error()), "could not serialize settings: path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(p), "old");
  EXPECT_FALSE(fs::exists(dir / "settings.toml.tmp"));

  // A regular file standing where the parent folder should be makes the save fail as Io.
  write_file(dir / "blocker", "a file where a folder should be");
  auto io = pc::save_settings(pc::default_settings(), dir / "blocker" / "settings.toml");
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind, pc::EngineError::Kind::Io);
}
