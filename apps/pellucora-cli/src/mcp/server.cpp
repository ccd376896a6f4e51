#include "server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "call_support.hpp"
#include "pellucora/engine/cleanup.hpp"
#include "pellucora/platform/signals.hpp"
#include "pellucora/settings/data_folders.hpp"
#include "runtime.hpp"
#include "tool_call.hpp"
#include "tool_list.hpp"

namespace pellucora_cli::mcp {

void report_mcp_failure(std::string_view message) {
  // Within the server this is the only writer of the log file.
  pellucora_settings::append_log(fmt::format("problem: mcp: {}", message));
  std::string line = fmt::format("pellucora-cli mcp: {}\n", message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

namespace {

// Ends every tool at once and removes what the running calls made: their
// temporary and reserved files, then the folders they made, now empty.
void stop_now() {
  pellucora_engine::stop_at_once();
  remove_empty_folders_of_all_calls();
}

}  // namespace

int run_mcp_server(bool open_editor) {
  // A peer that goes away must not kill the server with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // Standard output belongs to the protocol alone: the server keeps a private
  // copy of it and points the process's own standard output at standard
  // error, so nothing printed by accident can corrupt the message stream.
  std::fflush(stdout);
  int protocol_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  bool redirected = protocol_fd >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0;
  if (protocol_fd >= 0 && !redirected) {
    // No standard error to borrow: stray output goes nowhere instead.
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    redirected = null_fd >= 0 && ::dup2(null_fd, STDOUT_FILENO) >= 0;
    if (null_fd >= 0) ::close(null_fd);
  }
  if (!redirected) {
    report_mcp_failure(fmt::format("cannot start: {}", std::error_code(errno, std::generic_category()).message()));
    if (protocol_fd >= 0) ::close(protocol_fd);
    return 1;
  }
  // SIGTERM, SIGHUP and Ctrl+C stop the server as the end of its input does:
  // running calls are cancelled, their tools killed and their files removed,
  // then it exits. A second one stops it at once.
  static int stop_write = -1;
  static std::atomic<int> stops{0};
  int stop_pipe[2] = {-1, -1};
  if (::pipe2(stop_pipe, O_CLOEXEC) == 0) {
    stop_write = stop_pipe[1];
    pellucora_platform::watch_stop_signals([](int sig) {
      if (stops.fetch_add(1) == 0) {
        const char c = 1;
        [[maybe_unused]] auto n = ::write(stop_write, &c, 1);
        return;
      }
      stop_now();
      ::_exit(128 + sig);
    });
  }
  ServeOptions options;
  options.stop_fd = stop_pipe[0];
  options.open_editor = open_editor;
  options.in_fd = STDIN_FILENO;
  options.out_fd = protocol_fd;
  options.call = call_tool;
  options.tools = tool_list;
  options.report_failure = report_mcp_failure;
  // Calls that work on past a stop (an encoder that cannot be interrupted)
  // would be killed half-way by the app's SIGKILL: they are ended first.
  options.overdue = [] {
    stop_now();
    ::_exit(0);
  };
  // Tests shorten the heartbeat to see it on quick work; never longer.
  if (const char* ms = std::getenv("PELLUCORA_MCP_HEARTBEAT_MS")) {
    char* end = nullptr;
    const long value = std::strtol(ms, &end, 10);
    if (end != ms && *end == '\0' && value > 0 && value < options.heartbeat.count())
      options.heartbeat = std::chrono::milliseconds{value};
  }
  int status = serve_mcp(options);
  ::close(protocol_fd);
  return status;
}

}  // namespace pellucora_cli::mcp
