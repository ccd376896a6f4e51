// A stop reaches a large picture's encoding wherever it is: while rows are
// filtered, and inside a compression that runs for seconds in one call. The
// work done after the stop, children included, stays under a second.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "pellucora/platform/run_stop.hpp"
#include "pellucora/testing/support.hpp"
#include "picture_helpers.hpp"

namespace {

using namespace codec_test;
using pellucora_testing::TempDir;

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// The parent and the processor seconds of a live process, from its stat line.
std::optional<std::pair<long, double>> parent_and_cpu(const char* pid) {
  // Read plainly: a process that ends while it is read fails the read, which a stream would throw.
  const int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  const std::string stat(buffer, static_cast<std::size_t>(got));
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the name: the state is field 3, the parent 4; utime and stime are 14 and 15.
  long values[16] = {};
  const char* at = stat.data() + close + 1;
  const char* end = stat.data() + stat.size();
  for (int n = 3; n <= 15; ++n) {
    while (at < end && *at == ' ') ++at;
    const char* stop = at;
    while (stop < end && *stop != ' ') ++stop;
    if (at == stop) return std::nullopt;
    if (n != 3) std::from_chars(at, stop, values[n]);
    at = stop;
  }
  return std::pair{values[4],
                   static_cast<double>(values[14] + values[15]) / static_cast<double>(::sysconf(_SC_CLK_TCK))};
}

// Processor seconds of this process and of its children, collected or still running.
double cpu_with_children() {
  rusage self{}, collected{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &collected);
  double total =
      seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(collected.ru_utime) + seconds(collected.ru_stime);
  const long me = ::getpid();
  if (DIR* all = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(all)) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      if (const auto p = parent_and_cpu(entry->d_name); p && p->first == me) total += p->second;
    }
    ::closedir(all);
  }
  return total;
}

// Photo-like detail: a gradient under fine noise; 48 megapixels unless told.
Picture photo(std::uint32_t w = 8000, std::uint32_t h = 6000) {
  Picture p = Picture::make(w, h, PixelLayout::Rgb8);
  std::uint32_t state = 2463534242u;
  for (std::uint32_t y = 0; y < p.height; ++y) {
    std::uint8_t* r = p.row(y);
    for (std::uint32_t x = 0; x < p.width; ++x) {
      state ^= state << 13, state ^= state >> 17, state ^= state << 5;
      const unsigned noise = state & 31;
      r[3 * x] = static_cast<std::uint8_t>(x * 200 / p.width + noise);
      r[3 * x + 1] = static_cast<std::uint8_t>(y * 200 / p.height + noise);
      r[3 * x + 2] = static_cast<std::uint8_t>((x + y) % 200 + (state >> 8 & 31));
    }
  }
  return p;
}

struct Outcome {
  bool ended_first = false;  ///< the encode was over before the stop came
  double before_stop = 0;    ///< processor seconds spent up to the stop
  double after_stop = 0;     ///< processor seconds spent from the stop to the end
  std::string error;
};

// Encodes `picture` (a copy made before the clock starts), stopping it once `work`
// processor seconds have gone into it.
Outcome encode_stopped_after(Picture picture, PictureFormat format, const std::filesystem::path& out, double work) {
  std::atomic<bool> stop{false};
  bool ended = false;
  std::mutex mutex;
  std::condition_variable done;
  std::optional<CodecResult<void>> result;
  const double start = cpu_with_children();
  std::thread encoder([&] {
    pellucora_platform::RunStopScope scope(&stop);
    auto r = save_picture(std::move(picture), out, format, 90);
    std::lock_guard lock(mutex);
    result = std::move(r);
    ended = true;
    done.notify_one();
  });
  // The end of the encode wakes the wait at once; processor time has no event of its own (the
  // encode may run in a child, whose time no timer of ours sees), so it is read between waits.
  std::unique_lock lock(mutex);
  while (!ended && cpu_with_children() - start < work) done.wait_for(lock, std::chrono::milliseconds(50));
  const bool ended_first = ended;
  lock.unlock();
  Outcome o;
  const double at_stop = cpu_with_children();
  o.ended_first = ended_first;
  o.before_stop = at_stop - start;
  stop = true;
  encoder.join();
  o.after_stop = cpu_with_children() - at_stop;
  if (result && !*result) o.error = codec_error_message(result->error());
  return o;
}

TEST(EncodeStop, ALargePngEncodeHearsAStopWithinASecond) {
  TempDir dir;
  const Picture p = photo();
  // The whole encode first, under a stop never given, for how long it takes here.
  const Outcome whole = encode_stopped_after(p, PictureFormat::Png, dir / "whole.png", 1e9);
  ASSERT_TRUE(whole.ended_first);
  ASSERT_EQ(whole.error, "");
  auto back = load_picture(dir / "whole.png");
  ASSERT_TRUE(back) << codec_error_message(back.error());
  EXPECT_EQ(back->picture.data, p.data) << "the unstopped encode is whole";
  const double full = whole.before_stop;
  // Stopped while the rows are filtered and at points inside the compression.
  for (const double share : {0.1, 0.35, 0.6}) {
    SCOPED_TRACE(fmt::format("stopped at {:.0f} % of {:.2f} s", share * 100, full));
    const Outcome o = encode_stopped_after(p, PictureFormat::Png, dir / "stopped.png", share * full);
    ASSERT_FALSE(o.ended_first) << "the encode ended before the stop";
    EXPECT_EQ(o.error, "not an image this build can read (stopped)");
    EXPECT_LT(o.after_stop, 1.0) << "the work went on after the stop";
  }
}

// Lossless WebP reports its progress (where a stop is heard) only between stages that run for
// seconds on a large picture: 8 megapixels of noise here, stopped inside them.
TEST(EncodeStop, ALosslessWebpEncodeHearsAStopWithinASecond) {
  TempDir dir;
  const Picture p = photo(4000, 2000);
  const Outcome whole = encode_stopped_after(p, PictureFormat::Webp, dir / "whole.webp", 1e9);
  ASSERT_TRUE(whole.ended_first);
  ASSERT_EQ(whole.error, "");
  auto back = load_picture(dir / "whole.webp");
  ASSERT_TRUE(back) << codec_error_message(back.error());
  EXPECT_EQ(back->picture.data, p.data) << "the unstopped encode is whole and lossless";
  for (const double share : {0.3, 0.6}) {
    SCOPED_TRACE(fmt::format("stopped at {:.0f} % of {:.2f} s", share * 100, whole.before_stop));
    const Outcome o = encode_stopped_after(p, PictureFormat::Webp, dir / "stopped.webp", share * whole.before_stop);
    ASSERT_FALSE(o.ended_first) << "the encode ended before the stop";
    EXPECT_EQ(o.error, "not an image this build can read (stopped)");
    EXPECT_LT(o.after_stop, 1.0) << "the work went on after the stop";
  }
}

}  // namespace
