#pragma once
// Running the built pellucora-cli as a user would: arguments, environment and
// working folder in, standard output, standard error and exit code out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pellucora/testing/support.hpp"

namespace cli_test {

namespace fs = std::filesystem;

struct Result {
  std::string out;
  std::string err;
  int code = -1;
};

struct Options {
  fs::path cwd;
  std::map<std::string, std::string> env;  ///< set (or replace) in the child
  fs::path program = PELLUCORA_CLI;
  /// Called with the child's pid while it runs (for signals); runs on this thread.
  std::function<void(pid_t)> while_running;
};

/// A private data folder so no test shares the tool cache or the busy lock with another.
inline void private_data_env(Options& o, const fs::path& dir) {
  fs::create_directories(dir / "data");
  o.env["XDG_DATA_HOME"] = (dir / "data").string();
  o.env["LOCALAPPDATA"] = (dir / "data").string();
  o.env["XDG_CONFIG_HOME"] = (dir / "data").string();
}

/// Runs in the test's folder, with its own data folder.
inline Options in(const pellucora_testing::TempDir& dir) {
  Options o;
  o.cwd = dir.path();
  private_data_env(o, dir.path());
  return o;
}

inline Result run(const std::vector<std::string>& args, const Options& o = {}) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::setpgid(0, 0);
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(127);
    for (const auto& [k, v] : o.env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    std::string prog = o.program.string();
    argv.push_back(prog.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(prog.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Result r;
  std::thread signaller;
  if (o.while_running) signaller = std::thread([&] { o.while_running(pid); });
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    // No time limit of its own: a loaded machine may keep the program quiet for
    // minutes, and what it prints after that still belongs to the result. The
    // test's own time-out ends a program that hangs.
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (signaller.joinable()) signaller.join();
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

/// Waits until the file exists and is not empty (at most `seconds`).
inline bool wait_for_file(const fs::path& p) {
  return pellucora_testing::eventually([&] {
    std::error_code ec;
    return fs::exists(p, ec) && fs::file_size(p, ec) > 0;
  });
}

/// A copy of the program in `dir`/bin with a "tools" folder beside it, where
/// tool discovery looks first: the tests put fake programs there.
inline fs::path program_with_tools(const fs::path& dir) {
  fs::create_directories(dir / "bin" / "tools");
  fs::copy_file(PELLUCORA_CLI, dir / "bin" / "pellucora-cli", fs::copy_options::overwrite_existing);
  return dir / "bin" / "pellucora-cli";
}

/// Makes a small video with FFmpeg's test sources (about 0.2 s, 64x48, with sound).
inline bool make_video(const fs::path& out) {
  return pellucora_testing::run_quiet({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                       "testsrc=size=64x48:rate=10:duration=0.3", "-f", "lavfi", "-i",
                                       "sine=frequency=440:duration=0.3", "-c:v", "mpeg4", "-c:a", "aac",
                                       "-shortest", "-y", out.string()}) == 0;
}

inline std::string file_text(const fs::path& p) { return pellucora_testing::read_file(p); }

}  // namespace cli_test
