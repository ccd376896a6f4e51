#pragma once
/// The settings file `settings.toml` shared with the window app: the record, its
/// exact text form, loading with upgrade and validation, and saving.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pellucora/core/engine_error.hpp"

namespace pellucora_settings {

enum class Language : std::uint8_t { System, En, Ru, Tg, Es, De, Fr, It, Pt, Tr, Ja, Zh };
enum class TriggerMode : std::uint8_t { Modifier, DragStart, ScreenEdge, Manual };
enum class ScreenEdge : std::uint8_t { Top, Right, Bottom, Left };
enum class ModifierKey : std::uint8_t { Shift, Ctrl, Alt, Cmd };
enum class OutputLocation : std::uint8_t { NextToSource, Folder };
enum class Theme : std::uint8_t { System, Light, Dark };
enum class OverlayStyle : std::uint8_t { Floating, Solid };

/// How the window app's wheel is opened.
struct Trigger {
  TriggerMode mode = TriggerMode::Modifier;
  ScreenEdge edge = ScreenEdge::Left;
  std::string hotkey = "Ctrl+Alt+T";
  bool pin_to_pointer = true;
  friend bool operator==(const Trigger&, const Trigger&) = default;
};

/// The modifier key that selects each ring of the wheel.
struct Modifiers {
  ModifierKey convert = ModifierKey::Shift;
  ModifierKey tools = ModifierKey::Ctrl;
  ModifierKey actions = ModifierKey::Alt;
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

/// Where results go.
struct Output {
  OutputLocation location = OutputLocation::NextToSource;
  std::optional<std::filesystem::path> folder;  ///< set only when the key is present
  friend bool operator==(const Output&, const Output&) = default;
};

/// How the wheel looks.
struct Appearance {
  Theme theme = Theme::System;
  OverlayStyle overlay_style = OverlayStyle::Floating;
  std::string accent = "#FFB400";
  float wheel_scale = 0.85f;
  bool reduce_motion = false;
  friend bool operator==(const Appearance&, const Appearance&) = default;
};

/// The whole settings file.
struct Settings {
  std::uint32_t version = 2;
  Language language = Language::System;
  bool launch_at_login = true;
  Trigger trigger;
  Modifiers modifiers;
  Output output;
  Appearance appearance;
  bool check_updates = true;
  bool auto_install_updates = false;
  friend bool operator==(const Settings&, const Settings&) = default;
};

/// The current format version of the file.
inline constexpr std::uint32_t kSettingsVersion = 2;

Settings default_settings();
Trigger default_trigger();
Appearance default_appearance();

/// Reads the text of the file (without a byte-order mark). Unknown keys are skipped,
/// missing ones take their defaults; a wrong type or value fails the whole reading
/// with the reader's message, its line and column.
std::expected<Settings, std::string> settings_from_toml(std::string_view text);

/// The file's text, always in one fixed form. Fails only for a folder that is not UTF-8.
std::expected<std::string, std::string> settings_to_toml(const Settings& settings);

/// The folder for results of `input`: the settings' folder when chosen, else the
/// input's parent folder ("." when it has none).
std::filesystem::path output_folder(const Output& output, const std::filesystem::path& input);

/// The largest settings file that is read; a real one is a few kilobytes.
inline constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;

/// Reads, upgrades and checks the file; a missing file gives the defaults.
/// Only a regular file of at most `kMaxSettingsBytes` is read; anything else in
/// its place (a FIFO, a device, a larger file) is an Io error, given at once.
/// Errors: Io, SettingsParse, InvalidSettings. The file is never rewritten here.
pellucora_core::EngineResult<Settings> load_settings(const std::filesystem::path& path);

/// Brings a record of an older format version up to date.
void upgrade_settings(Settings& settings);

/// The first rule the record breaks, as InvalidSettings.
pellucora_core::EngineResult<void> validate_settings(const Settings& settings);

/// Checks, then writes the file through "settings.toml.tmp" and a rename.
/// Errors: InvalidSettings, Io, SettingsWrite.
pellucora_core::EngineResult<void> save_settings(const Settings& settings, const std::filesystem::path& path);

}  // namespace pellucora_settings
