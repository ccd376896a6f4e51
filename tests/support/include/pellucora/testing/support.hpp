#pragma once
// Helpers shared by the tests: a scratch folder removed afterwards, skipping
// visibly when an external program is missing, and running a program to make
// a fixture or to read what it prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <utility>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pellucora_testing {

namespace fs = std::filesystem;

/// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "pellucora-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    if (info) name += std::string("-") + info->name();
    path_ = fs::temp_directory_path() / name;
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    if (!std::getenv("PELLUCORA_KEEP_TEST_FILES")) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

/// The full path of a program on PATH, or empty.
inline std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p)) return p.string();
  }
  return {};
}

/// How `run_program` starts a program.
struct RunOptions {
  fs::path input = "/dev/null";             ///< its standard input
  std::map<std::string, std::string> env;   ///< set (or replaced) in the child
  fs::path cwd;                             ///< its working folder, when not empty
  bool own_process_group = false;           ///< so a signal can reach its children too
  /// Its address space in bytes (RLIMIT_AS) when not 0: a guard so a run gone wrong cannot fill the machine.
  rlim_t address_space = 0;
  /// How long a silent output is waited for before reading stops (the program
  /// may have left a child holding it open); -1 reads to the end however long.
  int quiet_limit_ms = 60000;
  /// Called with the child's pid while it runs (for signals), on a thread of its own.
  std::function<void(pid_t)> while_running;
};

/// What a program printed and how it ended: its exit code, 128 + the signal
/// that ended it, or 127 when it could not start.
struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
  long peak_rss_kib = 0;  ///< the child's peak resident memory
  double cpu_seconds = 0;  ///< the processor time of the child and the children it waited for
};

namespace detail {

/// Starts argv (no shell; a bare name is looked up on PATH) with its standard
/// streams on the given descriptors; -1 when it cannot fork. Everything the
/// child needs is made before the fork, since the test process has threads.
inline pid_t start_program(const std::vector<std::string>& argv, const RunOptions& o, int in_fd, int out_fd,
                           int err_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::map<std::string, std::string> env_map;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos) env_map.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [k, v] : o.env) env_map[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env_map) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = o.cwd.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (o.own_process_group) ::setpgid(0, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    if (o.address_space != 0) {
      const rlimit limit{o.address_space, o.address_space};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(127);
    }
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

inline int wait_exit_code(pid_t pid, long* peak_rss_kib = nullptr, double* cpu_seconds = nullptr) {
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (peak_rss_kib) *peak_rss_kib = usage.ru_maxrss;
  if (cpu_seconds)
    *cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace detail

/// Runs argv and gives its standard output and standard error, both read as
/// they come so a chatty program never blocks on a full pipe.
inline RunResult run_program(const std::vector<std::string>& argv, const RunOptions& o = {}) {
  RunResult r;
  if (argv.empty()) return r;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return r;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return r;
  }
  const int in_fd = ::open(o.input.c_str(), O_RDONLY | O_CLOEXEC);
  const pid_t pid = in_fd < 0 ? -1 : detail::start_program(argv, o, in_fd, out_pipe[1], err_pipe[1]);
  if (in_fd >= 0) ::close(in_fd);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    r.code = 127;
    return r;
  }
  std::thread signaller;
  if (o.while_running) signaller = std::thread([&] { o.while_running(pid); });
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    // A program that has ended but left a child holding its output open
    // stops being read after a minute of silence.
    const int ready = ::poll(fds, 2, o.quiet_limit_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (const auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  r.code = detail::wait_exit_code(pid, &r.peak_rss_kib, &r.cpu_seconds);
  if (signaller.joinable()) signaller.join();
  return r;
}

/// Runs argv (no shell) with stdout sent to the file `out` and stderr to /dev/null; returns the exit code.
inline int run_to_file(const std::vector<std::string>& argv, const fs::path& out) {
  if (argv.empty()) return 127;
  const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = -1;
  if (in_fd >= 0 && out_fd >= 0 && err_fd >= 0) pid = detail::start_program(argv, {}, in_fd, out_fd, err_fd);
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) ::close(fd);
  }
  return pid < 0 ? 127 : detail::wait_exit_code(pid);
}

/// Runs argv (no shell) with stdout and stderr sent to /dev/null; returns the exit code.
inline int run_quiet(const std::vector<std::string>& argv) { return run_to_file(argv, "/dev/null"); }

/// Sets (or, given std::nullopt, unsets) environment variables for one scope and
/// puts back what was there before.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k);
      saved_.push_back({k, old ? std::optional<std::string>(old) : std::nullopt});
      if (v) ::setenv(k, v->c_str(), 1);
      else ::unsetenv(k);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first, it->second->c_str(), 1);
      else ::unsetenv(it->first);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// A file under /proc of another process, read plainly: a process that ends
/// while it is read fails the read with ESRCH, which a stream would throw.
/// Empty when the process is gone.
inline std::string read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) out.clear();
      break;
    }
    out.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

/// Waits until `done()` holds and says whether it did. The deadline is only a
/// guard against a run that never gets there: a loaded or two-core machine can
/// take many seconds to start a program, so it is generous and never stands in
/// for "fast".
template <class Done>
bool eventually(Done done, std::chrono::milliseconds deadline = std::chrono::minutes(2)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

/// Whether a folder holds a temporary result (a hidden ".pellucora-" file
/// whose name starts with `prefix`) that has begun to fill: the work is under
/// way. Files may come and go while it looks.
inline bool work_started(const fs::path& dir, const std::string& prefix = ".pellucora-") {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    std::error_code size_ec;
    const auto size = fs::file_size(it->path(), size_ec);
    if (!size_ec && size > 0) return true;
  }
  return false;
}

/// How many live processes (zombies not counted) have `text` in their command line.
inline int processes_mentioning(const std::string& text) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd, stat;
    try {
      std::ifstream cmd_in(it->path() / "cmdline", std::ios::binary), stat_in(it->path() / "stat");
      cmd.assign(std::istreambuf_iterator<char>(cmd_in), {});
      stat.assign(std::istreambuf_iterator<char>(stat_in), {});
    } catch (const std::ios_base::failure&) {
      continue;  // the process ended while it was read: the file buffer throws on ESRCH
    }
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    if (cmd.find(text) != std::string::npos) ++n;
  }
  return n;
}

/// The names of the entries of a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace pellucora_testing

/// Skips the test with a visible message when a program is not installed.
#define PELLUCORA_REQUIRE_PROGRAM(name)                                                   \
  do {                                                                                    \
    if (::pellucora_testing::find_program(name).empty())                                  \
      GTEST_SKIP() << "SKIPPED: `" << (name) << "` is not installed (run scripts/setup.sh)"; \
  } while (0)
