/*
 * Runs one external tool over a job's input files and leaves the result in the output folder.
 * compress_job builds a single-output job. run_tool_job checks that every input is a regular file
 * and that the tool is found, then takes one of two paths. In the single-output path, a unique
 * final name is reserved first, the tool writes to a temporary path with the job's extension, and
 * that file is moved onto the reserved name. In the per-page path, the tool writes numbered files
 * into a temporary folder, and they are counted and collected from there.
 */
#include "pellucora/tools/tool_job.hpp"

#include <span>

#include <fmt/format.h>

#include "pellucora/core/naming.hpp"
#include "pellucora/tools/tool_runner.hpp"

namespace pellucora_tools {

using namespace pellucora_core;

namespace fs = std::filesystem;

// Always one input and never per-page, so run_tool_job takes the single-output path and names the
// result "<stem> (compressed).<ext>".
ToolJob compress_job(const fs::path& input, std::vector<std::string> args, std::string ext, Tool tool,
                     std::optional<double> duration) {
  ToolJob job;
  job.duration = duration;
  job.args = std::move(args);
  job.inputs = {input};
  job.suffix = " (compressed)";
  job.ext = std::move(ext);
  job.per_page = false;
  job.tool = tool;
  return job;
}

namespace {

// fs::status follows symlinks, and any error from it counts as "not a regular file".
bool is_regular_file_followed(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

// An empty ext leaves the name unchanged; for example, "tmp" with "pdf" gives "tmp.pdf".
std::string with_ext(std::string name, std::string_view ext) {
  if (!ext.empty()) name += fmt::format(".{}", ext);
  return name;
}

}  // namespace

EngineResult<fs::path> run_tool_job(const ToolJob& job, const fs::path& out_folder, const ToolPaths& tools,
                                    const CancelFlag& cancel, const ProgressFn& progress) {
  // An empty input list is refused here, before inputs.front() is read below.
  if (job.inputs.empty()) return std::unexpected(EngineError::not_a_file(fs::path()));
  for (const auto& in : job.inputs) {
    if (!is_regular_file_followed(in)) return std::unexpected(EngineError::not_a_file(in));
  }
  auto inputs = absolute_paths(job.inputs);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  const auto& program = tool_path(tools, job.tool);
  if (!program) return std::unexpected(EngineError::tool_not_found(job.tool));

  // The result keeps the caller's form of the folder; the tool itself is given
  // absolute paths only (build_tool_args).
  const fs::path& folder = out_folder;
  // The output name comes from the first input only, even when a job has several inputs.
  const std::string stem = output_stem(job.inputs.front());
  const fs::path temp = temp_path(folder);
  if (job.per_page)
    return run_per_page_job(job.tool, job.args, job.suffix, *program, *inputs, temp, folder, stem, job.ext,
                            job.duration, cancel, progress, *tools.runner, job.files);

  // The final name is reserved before the tool runs, and the tool writes only to the temporary
  // output.
  auto final_path = create_unique_file(folder, stem, job.suffix, job.ext);
  if (!final_path) return std::unexpected(std::move(final_path.error()));
  const fs::path output = fs::path(with_ext(temp.string(), job.ext));
  TempPaths cleanup;
  cleanup.push(*final_path);
  cleanup.push(output);

  auto args = build_tool_args(job.tool, std::span<const std::string>(job.args), *inputs, output);
  if (auto run = run_tool(job.tool, *program, std::move(args), job.duration, cancel, progress, *tools.runner); !run)
    return std::unexpected(output_failure(std::move(run.error()), *final_path));
  if (auto written = check_written(*final_path); !written) return std::unexpected(std::move(written.error()));
  if (auto moved = move_into_place(output, *final_path); !moved) return std::unexpected(std::move(moved.error()));
  // After a successful move, only the temporary output stays in cleanup, so the finished file is
  // kept.
  cleanup.forget_path(*final_path);
  return *final_path;
}

EngineResult<fs::path> run_per_page_job(Tool tool, const std::vector<std::string>& tmpl, std::string_view suffix,
                                        const fs::path& program, const std::vector<fs::path>& inputs,
                                        const fs::path& temp, const fs::path& out_folder, std::string_view stem,
                                        std::string_view ext, std::optional<double> duration, const CancelFlag& cancel,
                                        const ProgressFn& progress, ToolRunner& runner,
                                        std::optional<std::size_t> files) {
  std::error_code ec;
  // Named as the user would have got them: the folder of pages, or the one page.
  const fs::path shown = out_folder / fmt::format("{}{}", stem, suffix);
  // create_directory returns false without an error when the folder already exists, which is
  // reported as file_exists.
  if (!fs::create_directory(temp, ec) || ec)
    return std::unexpected(
        output_failure(EngineError::io(ec ? ec : std::make_error_code(std::errc::file_exists)), shown));
  TempPaths cleanup;
  cleanup.push(temp);

  std::string escaped_stem;
  // Doubling each "%" makes the tool read the stem literally in the pattern; for example, "50%"
  // becomes "50%%".
  for (char c : stem) {
    escaped_stem.push_back(c);
    if (c == '%') escaped_stem.push_back('%');
  }
  // Absolute before escaping: the current folder's name may hold a "%" too.
  const fs::path abs_temp = absolute_for_tool(temp);
  // "%03d" pads each page number to three digits; for example, stem "scan" and page 7 give
  // "scan-007.png".
  const fs::path pattern = escape_percent(abs_temp) / fmt::format("{}-%03d.{}", escaped_stem, ext);
  auto args = build_tool_args(tool, std::span<const std::string>(tmpl), inputs, pattern, OutputArg::Pattern);
  if (auto run = run_tool(tool, program, std::move(args), duration, cancel, progress, runner); !run)
    return std::unexpected(output_failure(std::move(run.error()), shown));
  if (auto written = check_written(shown); !written) return std::unexpected(std::move(written.error()));
  if (files) {
    // A tool that quietly made fewer files than asked (a cut it could not
    // place) must not pass for one that did the whole job.
    std::size_t made = 0;
    // Only regular files count, and a failed listing is reported after the loop through ec.
    for (const auto& entry : fs::directory_iterator(temp, ec)) {
      if (entry.is_regular_file(ec)) ++made;
    }
    if (ec) return std::unexpected(output_failure(EngineError::io(ec), shown));
    // For example, with 2 files made and 3 asked for, the message reads "it made 2 files where 3
    // were asked for".
    if (made != *files)
      return std::unexpected(EngineError::failed(
          fmt::format("it made {} file{} where {} were asked for", made, made == 1 ? "" : "s", *files),
          tool_display_name(tool)));
  }
  return collect_outputs(temp, out_folder, stem, suffix, ext, tool_display_name(tool));
}

}  // namespace pellucora_tools
