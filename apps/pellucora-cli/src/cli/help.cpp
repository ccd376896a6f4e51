/*
 * Picks the help text for a command and builds the notices text. command_help maps each Command to
 * one of the fixed texts and falls back to the main help. The notices are the fixed text followed
 * by any FFmpeg licence and source files found beside the running program.
 */
#include "help.hpp"

#include <unistd.h>

#include <filesystem>

#include "help_texts.hpp"
#include "pellucora/platform/io.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_cli {

std::string_view command_help(std::optional<Command> topic) {
  if (!topic) return kHelpMain;
  switch (*topic) {
    case Command::Convert: return kHelpConvert;
    case Command::Compress: return kHelpCompress;
    case Command::Strip: return kHelpStrip;
    case Command::Merge: return kHelpMerge;
    case Command::Zip: return kHelpZip;
    case Command::Extract: return kHelpExtract;
    case Command::Run: return kHelpRun;
    case Command::Pdf: return kHelpPdf;
    case Command::Video: return kHelpVideo;
    case Command::Audio: return kHelpAudio;
    case Command::Image: return kHelpImage;
    case Command::Metadata: return kHelpMetadata;
    case Command::Ops: return kHelpOps;
    case Command::Inspect: return kHelpInspect;
    case Command::Mcp: return kHelpMcp;
    // Commands without a page of their own show the main help, as does any value outside the
    // enumerators.
    case Command::Tools:
    case Command::Notices:
    case Command::Help:
    case Command::Version: return kHelpMain;
  }
  return kHelpMain;
}

namespace {

std::optional<std::string> read_utf8_file(const std::string& path) {
  auto text = pellucora_platform::read_file(path);
  // A missing or unreadable file, or one that is not UTF-8, counts as absent.
  if (!text || !pellucora_platform::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> program_folder() {
  std::error_code ec;
  // Relies on Linux's /proc/self/exe; where it cannot be read, notices_text prints only the fixed
  // text.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path().string();
}

}  // namespace

std::string notices_text_for(const std::optional<std::string>& folder) {
  std::string text(fixed_notices_text());
  if (!folder) return text;
  // Joined as written: "../Resources" is not resolved.
  const std::string candidates[] = {*folder + "/tools", *folder + "/../Resources"};
  const std::string rule(80, '=');
  // For each file, the first folder holding a readable UTF-8 copy wins, so `tools` comes before
  // `../Resources`. Each text follows its name between two 80-character `=` rules.
  for (const char* name : {"ffmpeg-LICENSE.txt", "ffmpeg-SOURCES.txt"}) {
    for (const auto& dir : candidates) {
      if (auto body = read_utf8_file(dir + "/" + name)) {
        text += "\n\n" + rule + "\n" + name + "\n" + rule + "\n\n" + *body;
        break;
      }
    }
  }
  return text;
}

std::string notices_text() { return notices_text_for(program_folder()); }

}  // namespace pellucora_cli
