/*
 * Describes the engine's actions for a terminal: operation_form sorts an action into a command
 * form, operation_edit_id derives an edit id from that form, and operation_name gives its display
 * title. listed_operations picks the actions to offer, either every action usable from the
 * terminal or those applicable to the given files in three rings, leaving out sound operations
 * when any file is a video without sound. Lookups in the static tables are linear and take the
 * first match.
 */
#include "pellucora/engine/operations.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "pellucora/core/kinds.hpp"
#include "pellucora/engine/planner.hpp"
#include "pellucora/tools/media.hpp"

namespace pellucora_engine {
namespace {

// Pairs an editor name with the two-word terminal command that runs it.
struct EditWords {
  std::string_view editor;
  std::string_view words;
};

constexpr EditWords kEditWords[] = {
    {"crop", "image crop"},           {"photo", "image adjust"},
    {"annotate", "image annotate"},   {"redact", "image redact"},
    {"background", "image frame"},    {"collage", "image collage"},
    {"resize", "image resize"},       {"trim_video", "video trim"},
    {"crop_video", "video crop"},     {"speed", "video speed"},
    {"split", "video split"},         {"frames", "video frames"},
    {"redact_video", "video redact"}, {"join", "video join"},
    {"resize_video", "video resize"}, {"mute", "video mute"},
    {"subtitles", "video subtitles"}, {"normalize", "audio normalize"},
    {"trim_audio", "audio trim"},     {"bleep", "audio bleep"},
    {"channels", "audio channels"},   {"visualizer", "audio visualize"},
    {"fade", "audio fade"},           {"bitrate", "audio bitrate"},
    {"organize_pdf", "pdf pages"},    {"redact_pdf", "pdf redact"},
};

}  // namespace

OperationForm operation_form(const Action& action) {
  // An action with a conversion job is a Convert form whatever else it holds; file actions other
  // than Zip and Extract are not for the terminal.
  if (action.job()) return {OperationForm::Kind::Convert, {}};
  if (const auto* fa = action.file_action()) {
    switch (*fa) {
      case FileAction::Zip: return {OperationForm::Kind::Zip, {}};
      case FileAction::Extract: return {OperationForm::Kind::Extract, {}};
      default: return {OperationForm::Kind::NotForTerminal, {}};
    }
  }
  // Anything that is neither a job nor a file action is treated as an editor and dereferenced as
  // one.
  const auto* ed = action.editor();
  // compress, metadata and merge_pdf have forms of their own; the remaining editors are found in
  // kEditWords, and an editor not listed there has no command.
  if (ed->editor == "compress") return {OperationForm::Kind::Compress, {}};
  if (ed->editor == "metadata") return {OperationForm::Kind::Strip, {}};
  if (ed->editor == "merge_pdf") return {OperationForm::Kind::Merge, {}};
  for (const auto& w : kEditWords) {
    if (w.editor == ed->editor) return {OperationForm::Kind::Edit, w.words};
  }
  return {OperationForm::Kind::NoCommand, {}};
}

std::string operation_edit_id(const Action& action) {
  const OperationForm form = operation_form(action);
  switch (form.kind) {
    case OperationForm::Kind::Compress: return "compress";
    case OperationForm::Kind::Strip: return "strip_metadata";
    case OperationForm::Kind::Merge: return "pdf_merge";
    case OperationForm::Kind::Edit: {
      std::string id(form.words);
      // The command words become the id: "video trim" gives "video_trim".
      std::replace(id.begin(), id.end(), ' ', '_');
      return id;
    }
    // Convert, Zip, Extract and the other forms have no edit id and give an empty string.
    default: return {};
  }
}

namespace {

struct Title {
  std::string_view id;
  std::string_view name;
};

// Titles are looked up by the action's full id, so an id missing here shows as the raw id.
constexpr Title kTitles[] = {
    {"edit.compress", "Compress"},
    {"edit.metadata", "Remove metadata"},
    {"edit.crop", "Crop"},
    {"edit.photo", "Adjust the photo"},
    {"edit.annotate", "Annotate"},
    {"edit.redact", "Redact"},
    {"edit.background", "Remove the background"},
    {"edit.collage", "Collage"},
    {"edit.resize", "Resize"},
    {"tool.rotate_cw", "Rotate right"},
    {"edit.trim_video", "Trim"},
    {"edit.crop_video", "Crop"},
    {"edit.speed", "Change the speed"},
    {"edit.split", "Split into clips"},
    {"edit.frames", "Save frames"},
    {"edit.redact_video", "Redact"},
    {"edit.join", "Join"},
    {"edit.resize_video", "Resize"},
    {"edit.mute", "Remove the sound"},
    {"edit.subtitles", "Draw subtitles"},
    {"edit.normalize", "Even out the loudness"},
    {"edit.trim_audio", "Trim"},
    {"edit.bleep", "Bleep"},
    {"edit.channels", "Channels"},
    {"edit.visualizer", "Sound to video"},
    {"edit.fade", "Fade in and out"},
    {"edit.bitrate", "Change the bitrate"},
    {"tool.denoise", "Reduce noise"},
    {"tool.pdf_grayscale", "Grayscale"},
    {"tool.split_pdf", "Split pages"},
    {"edit.organize_pdf", "Organize pages"},
    {"edit.merge_pdf", "Merge"},
    {"edit.redact_pdf", "Redact"},
    {"act.zip", "Zip"},
    {"act.extract", "Extract"},
};

}  // namespace

std::string operation_name(const Action& a) {
  // A label marks a conversion and wins over the table: label PDF gives "Convert to PDF".
  if (a.label) return fmt::format("Convert to {}", *a.label);
  for (const auto& t : kTitles) {
    if (t.id == a.id) return std::string(t.name);
  }
  return std::string(a.id);
}

std::string_view ring_text(ActionCategory c) {
  switch (c) {
    case ActionCategory::Convert: return "convert";
    case ActionCategory::Tools: return "tools";
    case ActionCategory::Actions: return "actions";
  }
  return "convert";
}

bool operation_needs_sound(const Action& a) {
  const std::string edit = operation_edit_id(a);
  // Edits under audio_ and the video mute need a sound track; otherwise a conversion needs one
  // when its target extension is an audio kind, checked on a made-up name such as x.mp3 for ext
  // mp3.
  if (edit.starts_with("audio_") || edit == "video_mute") return true;
  const auto* job = a.job();
  return job && job->ext &&
         pellucora_core::file_kind(std::filesystem::path("x." + std::string(*job->ext))) ==
             pellucora_core::FileKind::Audio;
}

bool is_silent_video(const std::filesystem::path& file, const pellucora_tools::ToolPaths& tools) {
  // Not a video, or no FFmpeg to probe it, means not silent; a failed probe also gives false.
  if (pellucora_core::file_kind(file) != pellucora_core::FileKind::Video || !tools.ffmpeg) return false;
  auto info = pellucora_tools::probe_media(tools, file);
  return info && info->has_video && !info->has_audio;
}

std::vector<const Action*> listed_operations(const std::vector<std::filesystem::path>& files,
                                             const pellucora_tools::ToolPaths& tools) {
  std::vector<const Action*> out;
  // With no files, every action except those not for the terminal is listed, in the order of
  // actions().
  if (files.empty()) {
    for (const Action& a : actions()) {
      if (operation_form(a).kind == OperationForm::Kind::NotForTerminal) continue;
      out.push_back(&a);
    }
    return out;
  }
  // A video without a sound track takes no sound edit and no conversion to a
  // sound format: each would fail, or copy the video unchanged.
  const bool silent_video =
      std::ranges::any_of(files, [&](const std::filesystem::path& f) { return is_silent_video(f, tools); });
  // Rings are walked in a fixed order, so the list is Convert actions, then Tools, then Actions.
  for (auto ring : {ActionCategory::Convert, ActionCategory::Tools, ActionCategory::Actions}) {
    for (const Action* a : applicable_actions(ring, files, tools)) {
      if (operation_form(*a).kind == OperationForm::Kind::NotForTerminal) continue;
      if (silent_video && operation_needs_sound(*a)) continue;
      out.push_back(a);
    }
  }
  return out;
}

bool operation_available(const Action& action, const pellucora_tools::ToolPaths& tools) {
  const auto* job = action.job();
  // A job done by the built-in tool is available without asking the tool paths; every other action
  // depends on is_available.
  return (job && job->tool == pellucora_core::Tool::Builtin) || is_available(action, tools);
}

}  // namespace pellucora_engine
