#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "pellucora/platform/io.hpp"
#include "pellucora/platform/process.hpp"

extern char** environ;

namespace pellucora_platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

/// The groups of the children that are still ours, for a hard stop. Never
/// destroyed: the signal thread may use it while the process exits.
struct LiveGroups {
  std::mutex mutex;
  std::multiset<pid_t> ids;
};

LiveGroups& live_groups() {
  static LiveGroups* groups = new LiveGroups;
  return *groups;
}

// The watchdog's end of the socket this process writes group ids to, -1 when
// there is none; the watchdog sees the end of the socket when we end.
struct Watchdog {
  std::mutex mutex;
  int fd = -1;
  bool tried = false;
  std::atomic<bool> armed{false};  // started before the first child
};

Watchdog& watchdog() {
  static Watchdog* w = new Watchdog;  // never destroyed, as the live groups
  return *w;
}

// The watchdog process itself: only async-signal-safe calls, as the parent
// may have threads. A positive id adds a group, a negative one takes it out;
// at the end of the socket every group left is killed.
[[noreturn]] void watch_groups(int fd) {
  ::setpgid(0, 0);  // the terminal's Ctrl+C is for us, not for it
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2}) {
    ::sigaction(sig, &ign, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of ours stays open in it: a pipe end held here would keep a tool
  // from ever seeing the end of its input.
  if (fd != 0 && ::dup2(fd, 0) < 0) ::_exit(1);
  if (::syscall(SYS_close_range, 1u, ~0u, 0u) != 0) {
    for (int i = 1; i < 65536; ++i) ::close(i);
  }
  constexpr int kMax = 4096;
  pid_t ids[kMax];
  int count = 0;
  for (;;) {
    std::int32_t v = 0;
    const ssize_t r = ::read(0, &v, sizeof v);
    if (r < 0 && errno == EINTR) continue;
    if (r == static_cast<ssize_t>(sizeof v)) {
      if (v > 0 && count < kMax) {
        ids[count++] = v;
      } else if (v < 0) {
        for (int i = 0; i < count; ++i) {
          if (ids[i] == -v) {
            ids[i] = ids[--count];
            break;
          }
        }
      }
      continue;
    }
    if (r > 0) continue;
    for (int i = 0; i < count; ++i) ::kill(-ids[i], SIGKILL);
    ::_exit(0);
  }
}

// Tells the watchdog of a group; the caller holds the live groups' mutex.
void tell_watchdog(std::int32_t v) {
  auto& w = watchdog();
  std::lock_guard lock(w.mutex);
  if (w.fd < 0) return;
  ssize_t r;
  do {
    r = ::send(w.fd, &v, sizeof v, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  if (r < 0) close_fd(w.fd);  // it is gone: nothing more to tell
}

void add_live_group(pid_t pgid) {
  auto& g = live_groups();
  std::lock_guard lock(g.mutex);
  g.ids.insert(pgid);
  tell_watchdog(pgid);
}

void remove_live_group(pid_t pgid) {
  auto& g = live_groups();
  std::lock_guard lock(g.mutex);
  if (auto it = g.ids.find(pgid); it != g.ids.end()) {
    g.ids.erase(it);
    if (g.ids.find(pgid) == g.ids.end()) tell_watchdog(-pgid);
  }
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Only async-signal-safe calls from here to exec: the parent may have threads.
[[noreturn]] void child_after_fork(const Command& cmd, char* const* argv, char* const* envp, int in_fd, int out_fd,
                                   int err_fd, int report_fd, pid_t parent) {
  ::setpgid(0, 0);
  // A tool must not outlive us (kill -9, a crash): the kernel kills it when we
  // go. If we went before this took effect, go at once. The signal is sent
  // when the thread that started the child ends, and every thread that starts
  // a tool waits for it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  // Dispositions and the mask are inherited through exec: give the tool the defaults
  // (our own process ignores SIGPIPE and blocks SIGINT for its signal thread).
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  if (cmd.low_priority) ::setpriority(PRIO_PROCESS, 0, 10);
  int null_fd = -1;
  auto null_device = [&](int flags) {
    if (null_fd < 0) null_fd = ::open("/dev/null", flags | O_CLOEXEC);
    return null_fd;
  };
  int fds[3] = {in_fd, out_fd, err_fd};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] < 0) fds[target] = null_device(O_RDWR);
    // A parent started with a standard stream closed may have got one of our
    // ends as 0, 1 or 2: move every source above 2 first so no dup2 clobbers another.
    if (fds[target] >= 0 && fds[target] < 3) fds[target] = ::fcntl(fds[target], F_DUPFD_CLOEXEC, 3);
  }
  for (int target = 0; target < 3; ++target) {
    int src = fds[target];
    if (src < 0 || ::dup2(src, target) < 0) {
      int e = errno;
      [[maybe_unused]] auto n = ::write(report_fd, &e, sizeof e);
      ::_exit(127);
    }
  }
  if (envp) ::execve(cmd.program.c_str(), argv, envp);
  else ::execv(cmd.program.c_str(), argv);
  int e = errno;
  [[maybe_unused]] auto n = ::write(report_fd, &e, sizeof e);
  ::_exit(127);
}

// Our environment with the temporary folder variables naming `folder`.
std::vector<std::string> environment_with_temp(const std::filesystem::path& folder) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("TMPDIR=") || entry.starts_with("TMP=") || entry.starts_with("TEMP=")) continue;
    env.emplace_back(entry);
  }
  for (const char* name : {"TMPDIR=", "TMP=", "TEMP="}) env.push_back(name + folder.string());
  return env;
}

}  // namespace

Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      in_(o.in_),
      out_(o.out_),
      err_(o.err_),
      pidfd_(o.pidfd_),
      reaped_(o.reaped_),
      status_(o.status_) {
  o.pid_ = -1;
  o.in_ = o.out_ = o.err_ = -1;
  o.pidfd_ = -2;
  o.reaped_ = false;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

Child::~Child() {
  close_fds();
  if (pidfd_ >= 0) ::close(pidfd_);
  if (pid_ > 0 && !reaped_) {
    kill_group();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (pid_ > 0) remove_live_group(pid_);
}

void Child::close_fds() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

int Child::take_stdin() { return std::exchange(in_, -1); }
int Child::take_stdout() { return std::exchange(out_, -1); }
int Child::take_stderr() { return std::exchange(err_, -1); }

std::expected<std::optional<int>, std::error_code> Child::try_wait() {
  if (reaped_) return exit_code_of(status_);
  if (pid_ <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(last_error());
  if (r == 0) return std::optional<int>{};
  reaped_ = true;
  status_ = status;
  return exit_code_of(status);
}

std::expected<int, std::error_code> Child::wait() {
  if (reaped_) return exit_code_of(status_);
  if (pid_ <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(last_error());
  reaped_ = true;
  status_ = status;
  return exit_code_of(status);
}

std::expected<std::optional<int>, std::error_code> Child::wait_for(std::chrono::milliseconds timeout) {
  if (reaped_ || pid_ <= 0) return try_wait();
  // A pidfd becomes readable the moment the child ends, so a short run is not
  // held up by a polling interval; without one (an old kernel), sleep instead.
  if (pidfd_ == -2) {
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ >= 0) ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
    else pidfd_ = -1;
  }
  const int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0));
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  return try_wait();
}

int Child::end_signal() const { return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

void Child::kill_group() {
  if (pid_ <= 0) return;
  // The group id is the child's pid (set in the child and in the parent). The
  // group may outlive its leader; kill it even after the leader was reaped.
  if (::kill(-pid_, SIGKILL) < 0 && !reaped_) ::kill(pid_, SIGKILL);
}

std::expected<Child, std::error_code> start_process(const Command& cmd) {
  if (watchdog().armed.load()) start_group_watchdog();
  // Everything the child needs is built before fork: it may not allocate.
  std::vector<std::string> words;
  words.reserve(cmd.args.size() + 1);
  words.push_back(cmd.program.string());
  for (const auto& a : cmd.args) words.push_back(a);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  std::vector<char*> envp;
  if (cmd.temp_folder) {
    env = environment_with_temp(*cmd.temp_folder);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  // Close-on-exec everywhere, so a child started by another thread at the same
  // moment never inherits our pipe ends (it would keep them open and we would
  // never see the end of the output).
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, report[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe, report}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if ((cmd.stdin_mode == Stdio::Pipe && ::pipe2(in_pipe, O_CLOEXEC) < 0) ||
      (cmd.stdout_mode == Stdio::Pipe && ::pipe2(out_pipe, O_CLOEXEC) < 0) ||
      (cmd.stderr_mode == Stdio::Pipe && ::pipe2(err_pipe, O_CLOEXEC) < 0) || ::pipe2(report, O_CLOEXEC) < 0) {
    auto ec = last_error();
    cleanup();
    return std::unexpected(ec);
  }
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    auto ec = last_error();
    cleanup();
    return std::unexpected(ec);
  }
  if (pid == 0)
    child_after_fork(cmd, argv.data(), envp.empty() ? nullptr : envp.data(), in_pipe[0], out_pipe[1], err_pipe[1],
                     report[1], parent);

  ::setpgid(pid, pid);  // also here, so kill_group works before the child got that far
  // Listed (and the watchdog told) before the child can start anything of its own.
  add_live_group(pid);
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(report[1]);
  int child_errno = 0;
  const auto n = read_some(report[0], &child_errno, sizeof child_errno);
  close_fd(report[0]);
  if (n && *n == sizeof child_errno) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    remove_live_group(pid);
    cleanup();
    return std::unexpected(std::error_code(child_errno, std::generic_category()));
  }
  Child child;
  child.pid_ = pid;
  child.in_ = in_pipe[1];
  child.out_ = out_pipe[0];
  child.err_ = err_pipe[0];
  return child;
}

bool start_group_watchdog() {
  auto& w = watchdog();
  std::lock_guard lock(w.mutex);
  if (w.tried) return w.fd >= 0;
  w.tried = true;
  // Messages keep their bounds, and the other end sees the end when we go.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(sv[0]);
    ::close(sv[1]);
    return false;
  }
  if (pid == 0) watch_groups(sv[1]);
  ::close(sv[1]);
  w.fd = sv[0];
  return true;
}

void arm_group_watchdog() { watchdog().armed.store(true); }

void kill_child_process_groups() {
  auto& g = live_groups();
  std::lock_guard lock(g.mutex);
  for (pid_t pgid : g.ids) ::kill(-pgid, SIGKILL);
}

std::error_code start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program.string());
  for (const auto& a : args) words.push_back(a);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return last_error();
  const pid_t middle = ::fork();
  if (middle < 0) {
    auto ec = last_error();
    ::close(report[0]);
    ::close(report[1]);
    return ec;
  }
  if (middle == 0) {
    // Only async-signal-safe calls from here on: the parent has other threads.
    ::close(report[0]);
    ::setsid();
    const pid_t app = ::fork();
    if (app != 0) {
      if (app < 0) {
        int err = errno;
        [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
      }
      ::_exit(0);
    }
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (null_fd > 2) ::close(null_fd);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    int err = errno;
    [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  const auto n = read_some(report[0], &err, sizeof err);
  ::close(report[0]);
  if (n && *n == sizeof err) return {err, std::generic_category()};
  return {};
}

void read_all_and_close(int fd, std::string& out) {
  if (fd < 0) return;
  (void)read_to_end(fd, out);
  ::close(fd);
}

std::expected<Output, std::error_code> run_collect(const Command& command) {
  auto child = start_process(command);
  if (!child) return std::unexpected(child.error());
  Output result;
  int out_fd = child->take_stdout();
  int err_fd = child->take_stderr();
  int in_fd = child->take_stdin();
  if (in_fd >= 0) ::close(in_fd);
  std::thread err_reader([&] { read_all_and_close(err_fd, result.err); });
  read_all_and_close(out_fd, result.out);
  err_reader.join();
  auto code = child->wait();
  if (!code) return std::unexpected(code.error());
  result.exit_code = *code;
  return result;
}

void ignore_sigpipe() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, nullptr);
}

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::filesystem::path> search_path_entries() {
  std::vector<std::filesystem::path> places;
  const char* path = std::getenv("PATH");
  if (!path) return places;
  std::string_view rest(path);
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty()) places.emplace_back(std::string(entry));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return places;
}

std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     const std::vector<std::filesystem::path>& places) {
  for (const auto& place : places) {
    std::filesystem::path candidate = place / std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace pellucora_platform
