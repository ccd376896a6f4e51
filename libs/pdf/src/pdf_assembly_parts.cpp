// Several assemblies from one source read once, their files written by helpers.
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pdf_pages.hpp"

namespace pellucora_pdf {

using namespace pellucora_core;

namespace {

/// Writes finished files on helper threads, so that making the next part does not wait
/// for the file system to create this one. At most a bounded number of bytes wait.
class FileWriters {
 public:
  static constexpr std::uint64_t kBytesWaiting = std::uint64_t{64} << 20;

  explicit FileWriters(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  FileWriters(const FileWriters&) = delete;
  FileWriters& operator=(const FileWriters&) = delete;
  ~FileWriters() { wait(); }

  /// Queues a file; false once a write has failed (`wait` tells which).
  bool submit(std::size_t index, std::filesystem::path path, std::string blame, std::string bytes) {
    if (threads_.empty()) {
      record(index, write_file(path, blame, bytes));
      return !failed_;
    }
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return waiting_bytes_ < kBytesWaiting || failed_; });
    if (failed_) return false;
    waiting_bytes_ += bytes.size();
    queue_.push_back({index, std::move(path), std::move(blame), std::move(bytes)});
    cv_.notify_all();
    return true;
  }

  /// Waits for every queued file; the failure of the first file in order, if any.
  EngineResult<void> wait() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    if (first_failure_) return std::unexpected(first_failure_->second);
    return {};
  }

 private:
  struct Item {
    std::size_t index;
    std::filesystem::path path;
    std::string blame, bytes;
  };

  static EngineResult<void> write_file(const std::filesystem::path& path, const std::string& blame,
                                       const std::string& bytes) {
    auto fail = [&](int err) {
      return std::unexpected(failed_builtin(fmt::format("{}: {}", blame, std::generic_category().message(err))));
    };
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return fail(errno);
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fflush(f) != 0) {
      const int err = errno ? errno : EIO;
      std::fclose(f);
      return fail(err);
    }
    if (std::fclose(f) != 0) return fail(errno);
    return {};
  }

  void record(std::size_t index, EngineResult<void> result) {
    if (result) return;
    failed_ = true;
    if (!first_failure_ || index < first_failure_->first) first_failure_.emplace(index, result.error());
  }

  void work() {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty() || done_; });
      if (queue_.empty()) return;
      Item item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      auto result = failed_ ? EngineResult<void>{} : write_file(item.path, item.blame, item.bytes);
      lock.lock();
      waiting_bytes_ -= item.bytes.size();
      record(item.index, std::move(result));
      cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::uint64_t waiting_bytes_ = 0;
  bool done_ = false;
  std::atomic<bool> failed_ = false;
  std::optional<std::pair<std::size_t, EngineError>> first_failure_;
  std::vector<std::thread> threads_;
};

}  // namespace

EngineResult<void> assemble_pdf_parts(PdfSource& source, const std::vector<AssemblyPart>& parts,
                                      const CancelFlag& cancel) {
  for (const auto& part : parts)
    if (part.picks.empty()) return std::unexpected(failed_builtin("no pages"));
  if (!source.impl_) return std::unexpected(failed_builtin("no documents"));
  Source& src = source.impl_->src;
  for (const auto& part : parts) {
    for (const auto& pick : part.picks) {
      if (pick.document != 0 || pick.page >= src.pages.size()) return std::unexpected(bad_pick(pick));
    }
  }
  // Parts are made one after the other from the one loaded document; their files are
  // written by helpers meanwhile.
  FileWriters files(parts.size() > 1 ? 2 : 0);
  for (std::size_t n = 0; n < parts.size(); ++n) {
    const AssemblyPart& part = parts[n];
    if (cancel.is_set()) {
      (void)files.wait();
      return std::unexpected(EngineError::cancelled());
    }
    float target = std::numeric_limits<float>::infinity();
    const std::vector<std::size_t> all = every_index(part.picks.size());
    Assembly out;
    out.writer.set_cancel(cancel);
    UndoLog log;
    auto emitted = guarded(src.pdf.display(), [&] {
      for (const auto& pick : part.picks) {
        const float shown = shown_width(src.attributes[pick.page], pick.turn);
        if (!std::isnan(shown) && shown < target) target = shown;
      }
    });
    if (!emitted) return emitted;
    out.writer.open_memory(src.pdf.qpdf().getPDFVersion(), true);
    out.root = out.writer.reserve();
    out.kids.resize(part.picks.size());
    emitted = guarded(src.pdf.display(), [&] {
      Prepared ready = prepare_source(src, 0, part.picks, all, part.same_width, target, &log);
      write_prepared(ready, all, out);
    });
    if (auto undone = guarded(src.pdf.display(), [&] { log.undo(); }); !undone && emitted) emitted = undone;
    if (!emitted) {
      (void)files.wait();
      return emitted;
    }
    auto finished = finish_assembly(out);
    if (!finished) return finished;
    if (!files.submit(n, part.output, display_path(part.output), out.writer.take_bytes())) break;
  }
  return files.wait();
}

}  // namespace pellucora_pdf
