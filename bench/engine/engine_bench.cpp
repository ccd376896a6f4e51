// Timings of the engine's fixed costs: tool discovery with and without the
// cache, one watched tool run, and how fast a cancel stops FFmpeg.
// Run: build with -DPELLUCORA_BUILD_BENCH=ON, then ./bench/engine/engine_bench
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pellucora/core/naming.hpp"
#include "pellucora/platform/process.hpp"
#include "pellucora/tools/discovery.hpp"
#include "pellucora/tools/tool_job.hpp"
#include "pellucora/tools/tool_runner.hpp"

namespace {

using namespace pellucora_core;
using namespace pellucora_tools;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Elapsed milliseconds since `start` on the steady clock.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy; with an even count the median is the upper middle sample, e.g. index 10 of
// 20. Needs at least one sample.
void report(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  std::printf("%-34s median %8.2f ms   min %8.2f ms   max %8.2f ms   (n=%zu)\n", what, samples[samples.size() / 2],
              samples.front(), samples.back(), samples.size());
}

}  // namespace

int main() {
  // Folder named after the process id, removed at the end.
  const fs::path dir = fs::temp_directory_path() / ("pellucora-engine-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path cache = dir / "tools.cache";

  std::vector<double> uncached, cached;
  ToolPaths tools;
  // The cache file is deleted before each of three runs so each pays for full discovery; the last
  // result is kept in `tools`.
  for (int i = 0; i < 3; ++i) {
    fs::remove(cache);
    auto t = Clock::now();
    tools = discover_tools(cache);
    uncached.push_back(ms_since(t));
  }
  // These 20 runs read the cache written by the last uncached run.
  for (int i = 0; i < 20; ++i) {
    auto t = Clock::now();
    (void)discover_tools(cache);
    cached.push_back(ms_since(t));
  }
  report("discover_tools, no cache", uncached);
  report("discover_tools, cache hit", cached);
  std::printf("capabilities found: %zu\n", tools.capabilities.size());

  std::vector<double> runs;
  // Starting a process that does nothing measures the fixed cost of a watched tool run.
  for (int i = 0; i < 20; ++i) {
    auto t = Clock::now();
    (void)run_tool(Tool::Builtin, "/bin/true", {}, std::nullopt, CancelFlag{}, nullptr, system_runner());
    runs.push_back(ms_since(t));
  }
  report("run_tool of /bin/true", runs);

  // The cancel timing needs FFmpeg, so it is skipped when discovery found none.
  if (tools.ffmpeg) {
    const fs::path clip = dir / "clip.mov";
    // A 30-second 320x240 test clip at 25 fps gives the encoder real input to work on.
    auto made = run_watched(tool_command(
        *tools.ffmpeg,
        {"-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=30", "-c:v", "mpeg4",
         clip.string()},
        false));
    std::vector<double> cancels;
    // Up to five cancels, only when the clip was made with exit code 0.
    for (int i = 0; i < 5 && made && made->exit_code == 0; ++i) {
      CancelFlag cancel;
      Clock::time_point set_at;
      // The canceller waits 300 ms, notes the moment, then sets the flag; the time from that
      // moment to the job's return is the cancel delay.
      std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        set_at = Clock::now();
        cancel.set();
      });
      ToolJob job;
      // A libx264 medium encode takes long enough to still be running when the cancel arrives.
      job.args = {"-i", "{in}", "-c:v", "libx264", "-preset", "medium", "{out}"};
      job.inputs = {clip};
      job.ext = "mp4";
      (void)run_tool_job(job, dir, tools, cancel, nullptr);
      cancels.push_back(ms_since(set_at));
      canceller.join();
    }
    if (!cancels.empty()) report("cancel to run_tool_job return", cancels);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
