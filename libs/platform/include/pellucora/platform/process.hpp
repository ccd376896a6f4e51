#pragma once
/// Starting external programs: an argument vector (never a shell), chosen
/// standard streams, optional low priority, and a process group of its own so
/// that a cancel can stop the program and everything it started.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pellucora_platform {

/// Where one standard stream of the child goes.
enum class Stdio : std::uint8_t {
  Null,  ///< the null device
  Pipe,  ///< a new pipe whose other end the parent keeps
};

/// How to start a program.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;  ///< without the program name; each is one argument
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  bool low_priority = false;  ///< nice 10 in the child, for conversions
  /// When set, the child's TMPDIR, TMP and TEMP name this folder, so what the
  /// program keeps there goes with the folder; the rest of the environment is ours.
  std::optional<std::filesystem::path> temp_folder;
};

/// A started child. The parent's pipe ends are plain descriptors that the
/// owner takes (`take_stdout` ...) or that are closed with the value.
/// Destroying a child that has not been waited for kills its group and reaps it,
/// so no child outlives the value that started it.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }

  /// The parent's end of a pipe; -1 when not piped or already taken. The caller
  /// then owns it and must close it.
  int take_stdin();
  int take_stdout();
  int take_stderr();

  /// Without blocking: the exit code when the child has ended, none while it runs.
  /// A child ended by a signal reports 128 + the signal number.
  std::expected<std::optional<int>, std::error_code> try_wait();

  /// Blocks until the child ends; its exit code as in `try_wait`.
  std::expected<int, std::error_code> wait();

  /// Blocks at most `timeout` for the child to end (it wakes at once when it
  /// does); then as `try_wait`.
  std::expected<std::optional<int>, std::error_code> wait_for(std::chrono::milliseconds timeout);

  /// Sends SIGKILL to the child's whole process group (wrapper scripts included).
  void kill_group();

  /// True once the exit status has been collected.
  bool reaped() const { return reaped_; }

  /// The signal that ended the child, once reaped; 0 when it exited by itself.
  int end_signal() const;

 private:
  friend std::expected<Child, std::error_code> start_process(const Command& command);
  void close_fds();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int pidfd_ = -2;  ///< -2: not opened yet; -1: not available here
  bool reaped_ = false;
  int status_ = 0;
};

/// Starts the program. Fails with the system's error when the program cannot be
/// executed (missing, not executable): the error comes back from the child
/// through a close-on-exec pipe, so a failed exec is never mistaken for a run.
std::expected<Child, std::error_code> start_process(const Command& command);

/// Kills the process group of every child that `start_process` started and
/// whose `Child` still exists: each tool runs in a group of its own, so its
/// helpers go too. For a hard stop; safe to call from any thread.
void kill_child_process_groups();

/// Starts, once per process, a small watchdog process that outlives this one
/// by a moment: when this process ends in any way (kill -9 included) it kills
/// the process group of every child still ours. A tool's own children (such as
/// LibreOffice's real process behind its launcher) escape the parent-death
/// signal that the tool itself gets; this ends them too. The program starts it
/// early, while it is small (it is a fork), before any tool; children started
/// before it are not watched. Gives false when it cannot be started.
bool start_group_watchdog();

/// Has the watchdog started right before the first child, so that a command
/// that never starts a tool pays no fork for it. The watchdog is a fork of a
/// process that may have threads by then: it uses only async-signal-safe calls.
void arm_group_watchdog();

/// Starts the program fully detached and does not wait for it: a session of
/// its own, empty standard streams, default signal handling, and no zombie
/// left behind (an intermediate child is reaped at once). Gives the system's
/// error when it cannot be started, an empty code otherwise.
std::error_code start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

/// Everything a program wrote, collected to the end.
struct Output {
  int exit_code = -1;
  std::string out;
  std::string err;
};

/// Starts the command, reads both pipes to their end (on two threads, so a full
/// pipe never deadlocks) and waits. Streams that are not piped stay empty.
std::expected<Output, std::error_code> run_collect(const Command& command);

/// Reads a descriptor to its end (EINTR retried), appending to `out`; closes it.
/// Stops quietly at a read error, keeping what was read.
void read_all_and_close(int fd, std::string& out);

/// Ignores SIGPIPE in this process: a closed pipe must fail a write, not end a batch.
void ignore_sigpipe();

/// The path of the running program (/proc/self/exe), or none.
std::optional<std::filesystem::path> current_exe();

/// True when the path names an existing regular file that we may execute.
bool is_executable_file(const std::filesystem::path& path);

/// The entries of PATH in order, empty entries left out (they would mean the
/// current folder).
std::vector<std::filesystem::path> search_path_entries();

/// The first folder of `places`, in order, that holds an executable file named
/// `name`; gives that file's path (as joined, not made canonical).
std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     const std::vector<std::filesystem::path>& places);

}  // namespace pellucora_platform
