/*
 * Builds the listings the command-line program prints: the operations open to some files, the
 * external programs found, and a file inspection. Each listing is built as a JSON object first.
 * The matching *_text function then renders that object as aligned plain text, reading every
 * member defensively, so malformed JSON gives blanks instead of exceptions. Each print_* function
 * writes either the JSON itself or that text. shell_quote and the example table make every
 * suggested command ready to paste into a shell.
 */
#include "listing.hpp"

#include <cmath>
#include <fmt/format.h>

#include "console.hpp"
#include "pellucora/engine/operations.hpp"
#include "pellucora/engine/routes.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_cli {
namespace fs = std::filesystem;
using pellucora_engine::Action;
using pellucora_engine::ActionCategory;
using pellucora_engine::OperationForm;

// Returns the text unchanged when it is non-empty, every byte is one of a-z, A-Z, 0-9 or . _ - /
// :, and it does not start with "-". Anything else, including empty text or non-ASCII bytes, is
// wrapped in single quotes.
std::string shell_quote(std::string_view text) {
  bool plain = !text.empty();
  for (unsigned char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || c == '/' || c == ':';
    if (!ok) plain = false;
  }
  // A leading "-" would read as an option of the command.
  if (plain && text.front() != '-') return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Inside single quotes a quote cannot be escaped, so the quoting is closed, an escaped quote
      // is written, and the quoting reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

namespace {

// Pairs the words of an edit command with sample options. Each options string starts with a space,
// so it can be appended straight after the file list.
struct EditExample {
  std::string_view words;
  std::string_view options;
};

// Searched linearly by exact match on words, and the first match wins. Command words not listed
// here get no sample options.
constexpr EditExample kEditExamples[] = {
    {"image crop", " --area X,Y,W,H"},
    {"image adjust", " --exposure 0.5"},
    {"image annotate", " --params marks.json"},
    {"image redact", " --area X,Y,W,H"},
    {"image frame", " --gradient 1"},
    {"image resize", " --width 1200"},
    {"video trim", " --from T --to T"},
    {"video crop", " --area X,Y,W,H"},
    {"video speed", " --factor 1.5"},
    {"video split", " --at T,T"},
    {"video frames", " --every T"},
    {"video redact", " --area X,Y,W,H@FROM-TO"},
    {"video resize", " --height 720"},
    {"video subtitles", " --file SUBTITLES"},
    {"audio trim", " --from T --to T"},
    {"audio bleep", " --at FROM-TO"},
    {"audio channels", " --mono"},
    {"audio fade", " --fade-in T --fade-out T"},
    {"audio bitrate", " --kbps 128"},
    {"pdf pages", " --pages LIST"},
    {"pdf redact", " --area X,Y,W,H@PAGES"},
};

}  // namespace

// Returns an empty view for unknown words, so the formatted command simply ends after the files.
std::string_view edit_example_options(std::string_view words) {
  for (const auto& e : kEditExamples) {
    if (e.words == words) return e.options;
  }
  return {};
}

namespace {

// Uses the placeholder FILE when no files are given. Otherwise each name is converted to UTF-8
// (lossily), shell-quoted and separated by one space.
std::string files_text(const std::vector<fs::path>& files) {
  if (files.empty()) return "FILE";
  std::string out;
  for (const auto& f : files) {
    if (!out.empty()) out += ' ';
    out += shell_quote(pellucora_platform::lossy_utf8(f.native()));
  }
  return out;
}

// Drops trailing spaces, tabs, CR and LF, which removes the padding left on rows whose last column
// is empty.
std::string rtrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Gives an empty string when o is not an object, the key is missing, or the value is not a string.
// This is what keeps the text renderers from throwing.
std::string text_member(const nlohmann::json& o, const char* key) {
  if (o.is_object()) {
    auto it = o.find(key);
    if (it != o.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

}  // namespace

// Always fills id, name, ring and interactive. It adds command, output and files only where they
// apply. Which command is suggested is chosen by the operation's form kind.
nlohmann::json describe_operation(const Action& a, const std::vector<fs::path>& files) {
  nlohmann::json d = nlohmann::json::object();
  d["id"] = std::string(a.id);
  d["name"] = pellucora_engine::operation_name(a);
  d["ring"] = std::string(pellucora_engine::ring_text(a.category));
  const OperationForm form = pellucora_engine::operation_form(a);
  d["interactive"] = form.kind == OperationForm::Kind::NoCommand;
  const std::string ft = files_text(files);
  std::optional<std::string> command;
  switch (form.kind) {
    case OperationForm::Kind::Convert: {
      const auto* job = a.job();
      // A Convert form is assumed to have a job. A plain conversion with a target extension and no
      // suffix becomes, for a.png and jpg, "pellucora-cli convert a.png --to jpg". Every other
      // case falls back to running the action by its id.
      if (a.category == ActionCategory::Convert && job->ext && job->suffix.empty()) {
        command = fmt::format("pellucora-cli convert {} --to {}", ft, *job->ext);
      } else {
        command = fmt::format("pellucora-cli run {} {}", a.id, ft);
      }
      break;
    }
    case OperationForm::Kind::Compress: command = "pellucora-cli compress " + ft; break;
    case OperationForm::Kind::Strip: command = "pellucora-cli strip " + ft; break;
    case OperationForm::Kind::Merge: command = "pellucora-cli merge " + ft; break;
    case OperationForm::Kind::Zip: command = "pellucora-cli zip " + ft; break;
    case OperationForm::Kind::Extract: command = "pellucora-cli extract " + ft; break;
    case OperationForm::Kind::Edit:
      // With words "video trim" and file clip.mp4 this gives "pellucora-cli video trim clip.mp4
      // --from T --to T".
      command = fmt::format("pellucora-cli {} {}{}", form.words, ft, edit_example_options(form.words));
      break;
    case OperationForm::Kind::NoCommand:
      // Interactive operations point to the app's editor when the action has one. Without an
      // editor, as with NotForTerminal, no command member is written.
      if (const auto* ed = a.editor()) command = fmt::format("pellucora edit {} {}", ed->editor, ft);
      break;
    case OperationForm::Kind::NotForTerminal: break;
  }
  if (command) d["command"] = *command;
  // The output member names the extension of the job's result and is left out when the job has
  // none.
  if (const auto* job = a.job(); job && job->ext) d["output"] = std::string(*job->ext);
  if (const auto* ed = a.editor()) {
    switch (ed->inputs) {
      case pellucora_engine::InputCount::One: d["files"] = "one"; break;
      case pellucora_engine::InputCount::Several: d["files"] = "two or more"; break;
      case pellucora_engine::InputCount::Any: d["files"] = "any"; break;
    }
  }
  return d;
}

// Which operations appear is decided by listed_operations. Without files every operation also gets
// its accepted kinds and whether it is available with these tools. With files the listing instead
// records the file names, and accepts is left out.
nlohmann::json operations_json(const std::vector<fs::path>& files, const pellucora_tools::ToolPaths& tools) {
  nlohmann::json out = nlohmann::json::object();
  nlohmann::json ops = nlohmann::json::array();
  for (const Action* a : pellucora_engine::listed_operations(files, tools)) {
    nlohmann::json d = describe_operation(*a, files);
    if (files.empty()) {
      nlohmann::json accepts = nlohmann::json::array();
      for (auto k : a->accepts) accepts.push_back(std::string(pellucora_core::file_kind_text(k)));
      d["accepts"] = std::move(accepts);
      d["available"] = pellucora_engine::operation_available(*a, tools);
    }
    ops.push_back(std::move(d));
  }
  if (!files.empty()) {
    nlohmann::json names = nlohmann::json::array();
    for (const auto& f : files) names.push_back(pellucora_platform::lossy_utf8(f.native()));
    out["files"] = std::move(names);
  }
  out["operations"] = std::move(ops);
  return out;
}

// Column widths are the longest id and the longest name over all rows, so ids "a" and "merge" pad
// the first column to 5. The third column shows accepted kinds for the catalogue form and the
// command for the per-file form.
std::string operations_text(const nlohmann::json& listing) {
  const nlohmann::json empty = nlohmann::json::array();
  const nlohmann::json& ops =
      listing.is_object() && listing.contains("operations") && listing["operations"].is_array() ? listing["operations"]
                                                                                               : empty;
  // A listing that is not an object, or whose operations member is missing or not an array, is
  // treated like an empty one.
  if (ops.empty()) return "Nothing can be done with these files together.\n";
  std::size_t w1 = 0, w2 = 0;
  for (const auto& e : ops) {
    w1 = std::max(w1, text_member(e, "id").size());
    w2 = std::max(w2, text_member(e, "name").size());
  }
  std::string text;
  for (const auto& e : ops) {
    std::string third;
    bool unavailable = false;
    // Whether an accepts array is present tells the file-less catalogue apart from a listing for
    // given files.
    if (e.is_object() && e.contains("accepts") && e["accepts"].is_array()) {
      for (const auto& k : e["accepts"]) {
        if (!third.empty()) third += ", ";
        if (k.is_string()) third += k.get<std::string>();
      }
      // Only an explicit false marks an operation unavailable; a missing or non-boolean value
      // counts as available.
      unavailable = e.contains("available") && e["available"].is_boolean() && !e["available"].get<bool>();
    } else {
      third = text_member(e, "command");
      if (e.is_object() && e.contains("interactive") && e["interactive"] == true) third += " (opens the app)";
    }
    // The {:<{}} fields take their width from the next argument, which left-aligns id and name in
    // padded columns.
    std::string row = fmt::format("{:<{}}  {:<{}}  {}", text_member(e, "id"), w1, text_member(e, "name"), w2, third);
    if (unavailable) row += "  (needs a converter not found here)";
    text += rtrim(row) + "\n";
  }
  // Guarantees that the text ends in exactly one newline.
  return rtrim(text) + "\n";
}

void print_operations(bool json, const nlohmann::json& listing) {
  if (json) {
    print_json(listing);
  } else {
    write_stdout(operations_text(listing));
  }
}

// Reports the four programs in a fixed order. path is null when a program is not found. problem is
// reported only for FFmpeg, and libass only when FFmpeg was found, read from its
// "filter:subtitles" capability.
nlohmann::json tools_json(const pellucora_tools::ToolPaths& tools) {
  struct Row {
    pellucora_core::Tool tool;
    std::string_view used_for;
  };
  static constexpr Row kRows[] = {
      // What each program adds to the built-in work, so a missing one can be judged.
      {pellucora_core::Tool::FFmpeg, "video, sound, pictures the built-in code cannot read"},
      {pellucora_core::Tool::Ghostscript, "compressing PDFs, grayscale, PDF pages to pictures or text, PDF redaction"},
      {pellucora_core::Tool::LibreOffice, "old .doc and .ppt files, presentations to formats other than PDF"},
      {pellucora_core::Tool::HeifConvert, "HEIC and HEIF photos"},
  };
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : kRows) {
    const auto& path = pellucora_tools::tool_path(tools, r.tool);
    nlohmann::json o = nlohmann::json::object();
    o["name"] = std::string(pellucora_core::tool_display_name(r.tool));
    o["found"] = path.has_value();
    o["path"] = path ? nlohmann::json(pellucora_platform::lossy_utf8(path->native())) : nlohmann::json(nullptr);
    o["used_for"] = std::string(r.used_for);
    if (r.tool == pellucora_core::Tool::FFmpeg && tools.ffmpeg_problem()) o["problem"] = *tools.ffmpeg_problem();
    if (r.tool == pellucora_core::Tool::FFmpeg && path) {
      o["libass"] = pellucora_tools::has_capability(tools.capabilities, "filter:subtitles");
    }
    list.push_back(std::move(o));
  }
  // AVIF is built in only where libavif loads.
  const char* pictures = pellucora_engine::avif_missing()
                             ? "pictures (PNG, JPG, WebP, GIF, BMP, TIFF, ICO; AVIF needs libavif, Debian package "
                               "libavif15, which could not be loaded)"
                             : "pictures (PNG, JPG, WebP, AVIF, GIF, BMP, TIFF, ICO)";
  return nlohmann::json{{"builtin", fmt::format("{}, documents, spreadsheets, Word, Excel and PowerPoint files to PDF, "
                                                "subtitles, PDF merge and split, archives",
                                                pictures)},
                        {"tools", std::move(list)}};
}

// Each tool gets one line with its name padded to 12 columns. A string path wins over a problem,
// and a problem wins over "not found". The lines are joined with newlines and end with a single
// newline.
std::string tools_text(const nlohmann::json& listing) {
  std::vector<std::string> lines;
  if (listing.contains("tools") && listing["tools"].is_array()) {
    for (const auto& t : listing["tools"]) {
      const std::string name = text_member(t, "name");
      if (t.is_object() && t.contains("path") && t["path"].is_string()) {
        lines.push_back(fmt::format("{:<12} {}", name, t["path"].get<std::string>()));
      } else if (t.is_object() && t.contains("problem") && t["problem"].is_string()) {
        lines.push_back(fmt::format("{:<12} not used: {} (needed for {})", name, t["problem"].get<std::string>(),
                                    text_member(t, "used_for")));
      } else {
        lines.push_back(fmt::format("{:<12} not found (needed for {})", name, text_member(t, "used_for")));
      }
      if (t.is_object() && t.contains("libass") && t["libass"].is_boolean()) {
        // The empty first argument is padded to 12 spaces, so this follow-up line lines up under
        // the FFmpeg line's text.
        lines.push_back(fmt::format("{:<12} {} subtitles (`video subtitles`)", "",
                                    t["libass"].get<bool>() ? "with libass: draws" : "no libass: cannot draw"));
      }
    }
  }
  // Always printed, even for a listing with no tools array. "Built in:" plus four spaces is 13
  // characters, the same as a 12-column name plus its separator.
  lines.push_back("Built in:    " + text_member(listing, "builtin"));
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += "\n";
    text += lines[i];
  }
  return text + "\n";
}

void print_tools(bool json, const nlohmann::json& listing) {
  if (json) {
    print_json(listing);
  } else {
    write_stdout(tools_text(listing));
  }
}

// Each file produces a summary line "file: part, part, …" followed by one indented line per
// metadata field.
std::string inspection_text(const nlohmann::json& object) {
  std::vector<std::string> lines;
  if (object.is_object() && object.contains("files") && object["files"].is_array()) {
    for (const auto& e : object["files"]) {
      std::vector<std::string> parts;
      const std::string kind = text_member(e, "kind");
      // A missing or empty kind shows as "?".
      parts.push_back(kind.empty() ? "?" : kind);
      if (e.is_object() && e.contains("error") && e["error"].is_string()) {
        // An error replaces the kind, but bytes, pages, size and duration are still appended after
        // it.
        parts = {"error: " + e["error"].get<std::string>()};
      }
      if (e.is_object()) {
        if (e.contains("bytes") && e["bytes"].is_number_unsigned()) {
          parts.push_back(fmt::format("{} bytes", e["bytes"].get<std::uint64_t>()));
        }
        if (e.contains("pages") && e["pages"].is_number_unsigned()) {
          auto n = e["pages"].get<std::uint64_t>();
          parts.push_back(fmt::format("{} page{}", n, n == 1 ? "" : "s"));
        }
        if (e.contains("size") && e["size"].is_array() && e["size"].size() >= 2) {
          // dump() prints each element as JSON, so [1920,1080] gives "1920x1080 px", and a string
          // element would keep its quotes.
          std::string size = fmt::format("{}x{} px", e["size"][0].dump(), e["size"][1].dump());
          // The rotation note is added only together with a size that has at least two elements.
          if (e.contains("turned") && e["turned"].is_number_unsigned()) {
            size += fmt::format(" as shown (turned {} degrees clockwise from the stored picture)",
                                e["turned"].get<std::uint64_t>());
          }
          parts.push_back(std::move(size));
        }
        if (e.contains("duration") && e["duration"].is_number()) {
          const double seconds = e["duration"].get<double>();
          // NaN gets its own text; other values are rounded to two decimals, so 3.5 becomes "3.50
          // s".
          parts.push_back(std::isnan(seconds) ? std::string("NaN s") : fmt::format("{:.2f} s", seconds));
        }
      }
      std::string joined;
      for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? ", " : "") + parts[i];
      lines.push_back(fmt::format("{}: {}", text_member(e, "file"), joined));
      if (e.is_object() && e.contains("fields") && e["fields"].is_array()) {
        for (const auto& field : e["fields"]) {
          if (!field.is_object()) continue;
          // Only editable exactly true omits the "(remove only)" note; missing or other values add
          // it.
          bool editable = field.contains("editable") && field["editable"] == true;
          lines.push_back(fmt::format("    {} = {}{}", text_member(field, "name"), text_member(field, "value"),
                                      editable ? "" : " (remove only)"));
        }
      }
    }
  }
  std::string text;
  // A listing with no files array renders as a single newline.
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text + "\n";
}

void print_inspection(bool json, const nlohmann::json& object) {
  if (json) {
    print_json(object);
  } else {
    write_stdout(inspection_text(object));
  }
}

}  // namespace pellucora_cli
