/*
 * Maps a catalogue action to the terminal command that does the same work. It tests, in order,
 * whether the action is a job, a file action or an editor, and for an editor it checks three fixed
 * names before the kEditWords table. The same table answers edit_example_options, so an edit's
 * command words and its example options live in one row.
 */
#include "cli_form.hpp"

#include <variant>

namespace pellucora_cli {
namespace {

// One table row: the editor id matched against the action, the command words handed back in
// CliForm, and the options text the listing appends after them.
struct EditWords {
  std::string_view editor;
  std::string_view words;
  std::string_view example;
};

// Both functions scan the table from the top and the first match wins, so a repeated editor id or
// repeated words would hide every later row with the same value.
constexpr EditWords kEditWords[] = {
    {"crop", "image crop", " --area X,Y,W,H"},
    {"photo", "image adjust", " --exposure 0.5"},
    {"annotate", "image annotate", " --params marks.json"},
    {"redact", "image redact", " --area X,Y,W,H"},
    {"background", "image frame", " --gradient 1"},
    {"collage", "image collage", ""},
    {"resize", "image resize", " --width 1200"},
    {"trim_video", "video trim", " --from T --to T"},
    {"crop_video", "video crop", " --area X,Y,W,H"},
    {"speed", "video speed", " --factor 1.5"},
    {"split", "video split", " --at T,T"},
    {"frames", "video frames", " --every T"},
    {"redact_video", "video redact", " --area X,Y,W,H@FROM-TO"},
    {"join", "video join", ""},
    {"resize_video", "video resize", " --height 720"},
    {"mute", "video mute", ""},
    {"subtitles", "video subtitles", " --file SUBTITLES"},
    {"normalize", "audio normalize", ""},
    {"trim_audio", "audio trim", " --from T --to T"},
    {"bleep", "audio bleep", " --at FROM-TO"},
    {"channels", "audio channels", " --mono"},
    {"visualizer", "audio visualize", ""},
    {"fade", "audio fade", " --fade-in T --fade-out T"},
    {"bitrate", "audio bitrate", " --kbps 128"},
    {"organize_pdf", "pdf pages", " --pages LIST"},
    {"redact_pdf", "pdf redact", " --area X,Y,W,H@PAGES"},
};

}  // namespace

CliForm cli_form(const pellucora_engine::Action& action) {
  using pellucora_engine::FileAction;
  // Checked before the file action and the editor, so an action that reports a job is always
  // Convert.
  if (action.job()) return {CliForm::Kind::Convert, {}};
  if (const auto* fa = action.file_action()) {
    switch (*fa) {
      case FileAction::Zip: return {CliForm::Kind::Zip, {}};
      case FileAction::Extract: return {CliForm::Kind::Extract, {}};
      // Every file action except zip and extract, such as copy or move, has no command.
      default: return {CliForm::Kind::NotForTerminal, {}};
    }
  }
  // An action that is neither a job nor a file action is taken to be an editor, since ed is used
  // here without a check.
  const auto* ed = action.editor();
  if (ed->editor == "compress") return {CliForm::Kind::Compress, {}};
  if (ed->editor == "metadata") return {CliForm::Kind::Strip, {}};
  if (ed->editor == "merge_pdf") return {CliForm::Kind::Merge, {}};
  // For example, the editor "trim_video" yields Edit with the words "video trim".
  for (const auto& w : kEditWords) {
    if (w.editor == ed->editor) return {CliForm::Kind::Edit, w.words};
  }
  // Editors that are in neither the fixed names nor the table.
  return {CliForm::Kind::NoCommand, {}};
}

// Looks up by the command words, not by the editor id: "audio trim" gives " --from T --to T",
// while "video join" and unknown words both give an empty view of static text.
std::string_view edit_example_options(std::string_view words) {
  for (const auto& w : kEditWords) {
    if (w.words == words) return w.example;
  }
  return {};
}

}  // namespace pellucora_cli
