#pragma once
// Running the built pellucora-cli as a user would: arguments, environment and
// working folder in, standard output, standard error and exit code out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellucora/testing/support.hpp"

namespace cli_test {

namespace fs = std::filesystem;

using Result = pellucora_testing::RunResult;

struct Options {
  fs::path cwd;
  std::map<std::string, std::string> env;  ///< set (or replace) in the child
  fs::path program = PELLUCORA_CLI;
  /// Called with the child's pid while it runs (for signals); runs on this thread.
  std::function<void(pid_t)> while_running;
  /// When not 0, the child's address space is limited to this many bytes (RLIMIT_AS).
  std::uint64_t address_space = 0;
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
  std::vector<std::string> argv{o.program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  pellucora_testing::RunOptions run_options;
  run_options.env = o.env;
  run_options.cwd = o.cwd;
  run_options.own_process_group = true;
  run_options.while_running = o.while_running;
  run_options.address_space = o.address_space;
  // No quiet limit: a loaded machine may keep the program quiet for minutes, and
  // what it prints after that still belongs to the result; the test's own
  // time-out ends a program that hangs.
  run_options.quiet_limit_ms = -1;
  return pellucora_testing::run_program(argv, run_options);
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

/// The MCP server's answers in its output, one JSON object a line, by their id
/// (notifications and lines that are not JSON left out).
inline std::map<int, nlohmann::json> mcp_answers_by_id(const std::string& out) {
  std::map<int, nlohmann::json> answers;
  std::size_t start = 0;
  while (start < out.size()) {
    const auto nl = out.find('\n', start);
    auto j = nlohmann::json::parse(out.substr(start, nl - start), nullptr, false);
    if (j.is_object() && j.contains("id") && j["id"].is_number_integer()) answers[j["id"].get<int>()] = j;
    start = nl == std::string::npos ? out.size() : nl + 1;
  }
  return answers;
}

}  // namespace cli_test
