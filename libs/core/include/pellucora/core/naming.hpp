#pragma once
/// Output naming and temporary paths. Inputs are
/// never changed and results never overwrite anything: a result grows under a
/// hidden ".pellucora-" name and is moved onto a unique name reserved first.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "pellucora/core/engine_error.hpp"
#include "pellucora/core/kinds.hpp"

namespace pellucora_core {

/// Paths removed when the list is dropped (folders with their contents);
/// removal errors are ignored.
class TempPaths {
 public:
  TempPaths() = default;
  TempPaths(const TempPaths&) = delete;
  TempPaths& operator=(const TempPaths&) = delete;
  TempPaths(TempPaths&& other) noexcept : paths_(std::exchange(other.paths_, {})) {}
  TempPaths& operator=(TempPaths&&) = delete;
  ~TempPaths();

  /// Lists the path, also in the process-wide list of `cleanup.hpp`.
  void push(std::filesystem::path path);
  /// Takes out every entry equal to the path (as `paths_equal` compares), so it stays.
  void forget_path(const std::filesystem::path& path);
  const std::vector<std::filesystem::path>& paths() const { return paths_; }

 private:
  std::vector<std::filesystem::path> paths_;
};

/// The file name without its last extension; the whole name when it has none or
/// its only dot is the first character; "file" when there is no name. The
/// bytes of a name that is not UTF-8 are kept as they are.
std::string output_stem(const std::filesystem::path& path);

/// The folder a result made from `path` goes into when none is chosen: the one
/// that holds it. A trailing separator does not count ("photos/" is beside
/// "photos", in "."), and "." and ".." stand for the real folders they name,
/// so their results go into the folder above ("./.." and "../..").
std::filesystem::path folder_beside(const std::filesystem::path& path);

/// How every temporary name begins; a packer leaves such items out.
inline constexpr std::string_view kTempNameStart = ".pellucora-";

/// The start of this process's own temporary names: ".pellucora-{pid}-".
std::string temp_name_prefix();

/// folder / ".pellucora-{pid}-{n}", n from a process-wide counter. Creates nothing.
std::filesystem::path temp_path(const std::filesystem::path& folder);

/// folder / ".pellucora-{kind}-{pid}-{n}" with the caller's own count `n`. Creates nothing.
std::filesystem::path temp_path(const std::filesystem::path& folder, std::string_view kind, std::uint32_t n);

/// Creates a new empty file "stem suffix[ n].ext" under the first free name
/// (n = 2 .. 9999) and returns its path.
EngineResult<std::filesystem::path> create_unique_file(const std::filesystem::path& folder, std::string_view stem,
                                                       std::string_view suffix, std::string_view ext);

/// Creates a new folder "name" or "name n" (n = 2 .. 9999) and returns its path.
EngineResult<std::filesystem::path> create_unique_dir(const std::filesystem::path& folder, std::string_view name);

/// Makes the jobs of one batch take their result names in the batch's order,
/// whichever finishes first: with a/x.png and b/x.png converted into one folder,
/// a's result is always "x.jpg" and b's "x 2.jpg", run after run. A job's first
/// reservation (`create_unique_file` or `create_unique_dir` on its thread) waits
/// until every job before it has made its first one or ended; the work itself
/// still runs side by side.
class NameTurns {
 public:
  explicit NameTurns(std::size_t jobs);
  ~NameTurns();
  NameTurns(const NameTurns&) = delete;
  NameTurns& operator=(const NameTurns&) = delete;

  /// While it lives, the names this thread reserves are job `index`'s. Jobs are
  /// begun in index order (the batch hands them out so), or a turn could wait
  /// for a job nobody runs.
  class Turn {
   public:
    Turn(NameTurns& turns, std::size_t index);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    NameTurns* turns_;
    std::size_t index_;
    // A turn taken inside another job's (a batch within a batch) gives it back after.
    NameTurns* outer_turns_;
    std::size_t outer_index_;
    bool outer_passed_;
  };

 private:
  friend class ReservationTurn;
  void wait_for(std::size_t index);
  void pass(std::size_t index);

  struct State;
  std::unique_ptr<State> state_;
};

/// Moves `from` onto `to` (replacing a file there), retrying up to six more
/// times over 1.26 s while the system refuses with a permission or busy error.
std::error_code rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to);

/// The system error behind a failure on the output side, or none: `code` when
/// only writing causes it (no space or quota left, a read-only file system, a
/// file too large), the same when `message` holds its text (writers that pass
/// the system's words on), else what `folder` shows now: gone, read-only or full.
std::error_code output_side_cause(std::string_view message, std::error_code code, const std::filesystem::path& folder);

/// "cannot write {output}: {system text} (os error {n})".
EngineError write_error(const std::filesystem::path& output, std::error_code code);

/// The failure of making `output`, as the user should read it: a `write_error`
/// naming `output` when the cause lies on the output side, else the failure as
/// it is (a cancel, a missing tool and a damaged input stay what they are).
EngineError output_failure(EngineError failure, const std::filesystem::path& output);

/// The failure with every mention of the working file `temp` (a hidden name
/// the user never asked for) or of a working file named after it (its
/// metadata file beside it) made a mention of `output`, the name the user gets.
EngineError naming_output(EngineError failure, const std::filesystem::path& temp, const std::filesystem::path& output);

/// A result a tool says it wrote is lost all the same when its folder is now
/// gone, read-only or full: FFmpeg and Ghostscript end well when the last
/// write of a file fails. The `write_error` naming `output` then.
EngineResult<void> check_written(const std::filesystem::path& output);

/// Moves the finished result `from` onto its reserved name `to` (with
/// `rename_with_retry`); on failure "cannot move the result to {to}: {reason}".
EngineResult<void> move_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

/// Each path made absolute against the current folder without touching the disk.
EngineResult<std::vector<std::filesystem::path>> absolute_paths(const std::vector<std::filesystem::path>& paths);

/// The path made absolute against the current folder without touching the disk,
/// "." components dropped ("./a" gives "/cwd/a"); ".." stays, as links may make it
/// mean something else than the text says. The path itself on failure.
std::filesystem::path absolute_for_tool(const std::filesystem::path& path);

/// The path with every "%" doubled (valid UTF-8 only), for printf-style output patterns.
std::filesystem::path escape_percent(const std::filesystem::path& path);

/// Moves what a tool wrote into `dir` to its final place: one file becomes
/// "stem suffix.ext", several go (sorted) into a new folder "stem suffix".
EngineResult<std::filesystem::path> collect_outputs(const std::filesystem::path& dir,
                                                    const std::filesystem::path& out_folder, std::string_view stem,
                                                    std::string_view suffix, std::string_view ext,
                                                    std::string_view tool_name);

}  // namespace pellucora_core
