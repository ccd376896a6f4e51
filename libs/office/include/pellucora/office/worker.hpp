#pragma once
/// The office worker: the program started again with "--office-worker INPUT OUTPUT [CHARACTERS]" to turn
/// one DOCX, PPTX or XLSX file into a PDF in a process of its own, which its caller can kill.
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace pellucora_office {

/// Runs the worker on the arguments after "--office-worker". What it would write on standard output
/// and standard error goes to `out` and `err`. Returns the exit code: 0 done (at most a "no-font: "
/// line and a "left-out: " line on `out`), 1 failed (one line on `err`), 2 wrong arguments.
/// `font_folders` are the folders of installed fonts searched for characters the program's own fonts
/// lack.
int run_office_worker(std::span<const std::string> args, std::string& out, std::string& err,
                      const std::vector<std::filesystem::path>& font_folders);

}  // namespace pellucora_office
