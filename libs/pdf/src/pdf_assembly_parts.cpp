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

/// Writes finished files, on a helper thread for a large source so that making the
/// next part does not wait for the file system. Files go to the helper in chunks, not
/// one at a time: a wake-up per part (thousands of them in a split into single pages)
/// cost more than the writing. At most a bounded number of bytes wait.
class FileWriters {
 public:
  static constexpr std::uint64_t kBytesWaiting = std::uint64_t{64} << 20;
  /// A chunk is handed over once it holds this many files or bytes.
  static constexpr std::size_t kChunkFiles = 64;
  static constexpr std::uint64_t kChunkBytes = std::uint64_t{4} << 20;

  explicit FileWriters(bool helper) {
    if (helper) thread_ = std::thread([this] { work(); });
  }
  FileWriters(const FileWriters&) = delete;
  FileWriters& operator=(const FileWriters&) = delete;
  ~FileWriters() { (void)wait(); }

  /// Queues a file; false once a write has failed (`wait` tells which).
  bool submit(std::size_t index, std::filesystem::path path, std::string blame, std::string bytes) {
    if (!thread_.joinable()) {
      record(index, write_file(path, blame, bytes));
      return !failed_;
    }
    chunk_bytes_ += bytes.size();
    chunk_.push_back({index, std::move(path), std::move(blame), std::move(bytes)});
    if (chunk_.size() >= kChunkFiles || chunk_bytes_ >= kChunkBytes) hand_over();
    return !failed_;
  }

  /// Waits for every queued file; the failure of the first file in order, if any.
  EngineResult<void> wait() {
    if (thread_.joinable()) {
      hand_over();
      {
        std::lock_guard lock(m_);
        done_ = true;
      }
      cv_.notify_all();
      thread_.join();
    }
    if (first_failure_) return std::unexpected(first_failure_->second);
    return {};
  }

 private:
  struct Item {
    std::size_t index;
    std::filesystem::path path;
    std::string blame, bytes;
  };

  void hand_over() {
    if (chunk_.empty()) return;
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return waiting_bytes_ < kBytesWaiting || failed_; });
    waiting_bytes_ += chunk_bytes_;
    queue_.push_back(std::move(chunk_));
    chunk_ = {};
    chunk_bytes_ = 0;
    lock.unlock();
    cv_.notify_all();
  }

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
      std::vector<Item> chunk = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      std::uint64_t bytes = 0;
      for (const auto& item : chunk) bytes += item.bytes.size();
      std::vector<std::pair<std::size_t, EngineResult<void>>> results;
      for (auto& item : chunk) {
        if (failed_) break;
        auto result = write_file(item.path, item.blame, item.bytes);
        if (!result) failed_ = true;
        results.emplace_back(item.index, std::move(result));
      }
      chunk.clear();
      lock.lock();
      waiting_bytes_ -= bytes;
      for (auto& [index, result] : results) record(index, std::move(result));
      cv_.notify_all();
    }
  }

  std::vector<Item> chunk_;  // filled by the caller's thread only
  std::uint64_t chunk_bytes_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::vector<Item>> queue_;
  std::uint64_t waiting_bytes_ = 0;
  bool done_ = false;
  std::atomic<bool> failed_ = false;
  std::optional<std::pair<std::size_t, EngineError>> first_failure_;
  std::thread thread_;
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
  // Parts are made one after the other from the one loaded document. Helpers (one
  // writing files, and the writer's deflating) pay only for a large source: for a small
  // one, handing each small part between threads costs more CPU than the work, and
  // once a process has a second thread every copy of an object handle costs an atomic
  // count.
  const bool threads = src.pdf.file_size() >= kThreadsPayFrom;
  FileWriters files(threads && parts.size() > 1);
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
    out.writer.set_threads(threads);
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
