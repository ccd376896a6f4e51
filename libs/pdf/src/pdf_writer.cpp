#include "pdf_writer.hpp"

#include <fmt/format.h>
#include <libdeflate.h>
#include <qpdf/Buffer.hh>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace pellucora_pdf {

using namespace pellucora_core;

namespace {

/// The buffer goes to the file whenever it holds this much. Small enough to stay in
/// the memory it was first given: grown to the size of the whole file, it moved to
/// new memory at every doubling, each time faulting in pages the process never had
/// (a merge of 1,000 small files: 1,025 page faults, now 652).
constexpr std::size_t kFlushAt = std::size_t{64} << 10;
/// Room for the buffer to pass `kFlushAt` by an object before it is written.
constexpr std::size_t kBufferRoom = 2 * kFlushAt;
/// Direct arrays and dictionaries nested deeper than this are refused; the parser
/// stops well before, so only a hand-built object could get here.
constexpr int kMaxNesting = 1000;
/// zlib's best level, in the zlib format every reader inflates.
constexpr int kDeflateLevel = 9;

bool delimiter_or_odd(unsigned char c) {
  return c < 33 || c > 126 || std::strchr("#()<>[]{}/%", c) != nullptr;
}

void put_name(std::string& out, std::string_view name) {
  out.push_back('/');
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  for (unsigned char c : name) {
    if (c == 0) {
      // The object model keeps a "#" that starts no escape ("/Im#1" of a PDF 1.0
      // file) as a zero byte: it is the character "#" itself.
      out += "#23";
    } else if (delimiter_or_odd(c)) {
      fmt::format_to(std::back_inserter(out), "#{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

/// The header's version: the source's, but at least 1.2. Before 1.2 "#" was an
/// ordinary character of a name; names are written escaped ("/Im#1" as
/// "/Im#231"), which readers take for the name the page's content still calls
/// "/Im#1" only from 1.2 on. Without a version: 1.3.
std::string_view header_version(std::string_view version) {
  if (version.empty()) return "1.3";
  if (version == "1.0" || version == "1.1") return "1.2";
  return version;
}

/// An integer in decimal; a format string would be parsed anew for each of the
/// thousands of numbers and references a file holds.
void put_int(std::string& out, long long v) {
  const fmt::format_int text(v);
  out.append(text.data(), text.size());
}

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

libdeflate_compressor* compressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> c{libdeflate_alloc_compressor(kDeflateLevel)};
  if (!c) throw std::bad_alloc();
  return c.get();
}

bool is_metadata(QPDFObjectHandle dict) {
  QPDFObjectHandle type = dict.getKey("/Type");
  return type.isName() && type.getName() == "/Metadata";
}

/// The zlib data of `data`, or nothing when it would not save `PdfWriter::kMinSaving` bytes.
std::string deflated(const unsigned char* data, std::size_t size) {
  std::string packed;
  packed.resize(libdeflate_zlib_compress_bound(compressor(), size));
  const std::size_t n = libdeflate_zlib_compress(compressor(), data, size, packed.data(), packed.size());
  if (n > 0 && n + PdfWriter::kMinSaving <= size) packed.resize(n);
  else packed.clear();
  return packed;
}

/// Smaller streams are deflated on the writer's own thread: handing them over would
/// cost about as much as the work.
constexpr std::size_t kDeflateHereBelow = 256;
/// Bytes of stream data that may wait for their deflating before the writer waits too.
constexpr std::uint64_t kMaxWaiting = std::uint64_t{64} << 20;

}  // namespace

/// One stream's data being deflated on a helper thread; whoever claims it first
/// (a helper, or the writer when it needs the result) does the work.
struct DeflateJob {
  std::shared_ptr<Buffer> raw;
  std::string packed;  // empty: the data is written as it is
  std::atomic<int> state{0};  // 0 waiting, 1 being deflated, 2 done

  bool claim() {
    int expected = 0;
    return state.compare_exchange_strong(expected, 1);
  }
  void run() noexcept {
    try {
      packed = deflated(raw->getBuffer(), raw->getSize());
    } catch (...) {
      packed.clear();  // out of memory: the data goes out as it is
    }
    state.store(2);
    state.notify_all();
  }
  bool done() const { return state.load() == 2; }
  void wait() {
    if (claim()) {
      run();
      return;
    }
    for (int s = state.load(); s != 2; s = state.load()) state.wait(s);
  }
};

namespace {

/// The helper threads every writer of the process shares for deflating. A page's
/// content stream is small, but a document has thousands: deflating them at the best
/// level is most of writing it.
class DeflatePool {
 public:
  /// None on a single core, where the writer deflates everything itself.
  static DeflatePool* get() {
    static const unsigned helpers = std::min(std::thread::hardware_concurrency(), 8u);
    if (helpers < 2) return nullptr;
    static DeflatePool pool(helpers - 1);
    return &pool;
  }

  void submit(std::shared_ptr<DeflateJob> job) {
    {
      std::lock_guard lock(m_);
      queue_.push_back(std::move(job));
      if (idle_ == 0) return;
    }
    cv_.notify_one();
  }

  ~DeflatePool() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  explicit DeflatePool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }

  void work() {
    std::unique_lock lock(m_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      --idle_;
      // A job left here at exit is claimed by the writer waiting for it.
      if (stop_) return;
      std::shared_ptr<DeflateJob> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (job->claim()) job->run();
      job.reset();
      lock.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<DeflateJob>> queue_;
  unsigned idle_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

/// "<<entries/Length n>>" and "stream" of a stream object, the entries in the
/// dictionary's order; the filter's parameters are left out when it is deflated here.
void stream_head(std::string& out, std::string_view before, std::string_view params, std::string_view after,
                 bool deflated_here, std::size_t size) {
  out.append("<<");
  out.append(before);
  if (!deflated_here) out.append(params);
  out.append(after);
  if (deflated_here) out.append("/Filter/FlateDecode");
  out.append("/Length ");
  put_int(out, static_cast<long long>(size));
  out.append(">>\nstream\n");
}

}  // namespace

PdfWriter::~PdfWriter() {
  if (file_) std::fclose(file_);
}

EngineResult<void> PdfWriter::open(const std::filesystem::path& path, std::string blame, std::string_view version,
                                   bool compress) {
  path_ = path;
  blame_ = std::move(blame);
  compress_ = compress;
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) return std::unexpected(io_error(errno));
  buffer_.reserve(kBufferRoom);
  out_ = &buffer_;
  fmt::format_to(std::back_inserter(buffer_), "%PDF-{}\n%\xbf\xf7\xa2\xfe\n", header_version(version));
  return {};
}

void PdfWriter::open_memory(std::string_view version, bool compress) {
  memory_ = true;
  compress_ = compress;
  buffer_.reserve(kBufferRoom);
  out_ = &buffer_;
  fmt::format_to(std::back_inserter(buffer_), "%PDF-{}\n%\xbf\xf7\xa2\xfe\n", header_version(version));
}

int PdfWriter::reserve() {
  offsets_.push_back(0);
  return static_cast<int>(offsets_.size() - 1);
}

void PdfWriter::begin_source() {
  numbers_.clear();
  queue_.clear();
  raw_ = nullptr;
}

void PdfWriter::bind(QPDFObjectHandle object, int number) { numbers_[key_of(object)] = number; }

int PdfWriter::number_of(const QPDFObjectHandle& indirect) {
  auto [it, added] = numbers_.try_emplace(key_of(indirect), 0);
  if (added) {
    it->second = reserve();
    queue_.push_back(indirect);
  }
  return it->second;
}

void PdfWriter::begin_object(int number) {
  buffer_objects_.emplace_back(number, buffer_.size());
  put_int(buffer_, number);
  buffer_.append(" 0 obj\n");
}

void PdfWriter::write_object(int number, QPDFObjectHandle object) { write_queued(number, object); }

void PdfWriter::write_queued(int number, QPDFObjectHandle& object) {
  out_ = &buffer_;
  begin_object(number);
  std::optional<PlainObject> plain;
  if (raw_) plain = raw_->plain(key_of(object));
  if (plain) {
    put_stored(*plain);
  } else if (object.isStream()) {
    stream(object);
  } else {
    value(object, 0);
  }
  buffer_.append("\nendobj\n");
  flush(false);
}

void PdfWriter::put_stored(const PlainObject& plain) {
  buffer_.append(plain.value);
  if (!plain.stream) return;
  buffer_.append("\nstream\n");
  if (plain.data.size() >= kFlushAt && pieces_.empty()) {
    // Large data goes to the file from the source's bytes, without a copy; only
    // when nothing waits to be written before it, as the source is dropped once
    // its pages are out.
    emit_text(buffer_, buffer_objects_);
    emit(plain.data.data(), plain.data.size());
  } else {
    buffer_.append(plain.data);
  }
  buffer_.append("\nendstream");
}

void PdfWriter::write_stored(int number, const PlainObject& plain) {
  out_ = &buffer_;
  begin_object(number);
  put_stored(plain);
  buffer_.append("\nendobj\n");
  flush(false);
}

void PdfWriter::write_unfiltered(int number, std::string before, std::string params, std::string after,
                                 bool metadata, std::string_view data) {
  out_ = &buffer_;
  begin_object(number);
  auto raw = std::make_shared<Buffer>(data.size());
  if (!data.empty()) std::memcpy(raw->getBuffer(), data.data(), data.size());
  put_stream(std::move(before), std::move(params), std::move(after), false, metadata, std::move(raw));
  buffer_.append("\nendobj\n");
  flush(false);
}

void PdfWriter::write_raw(int number, std::string_view body) {
  begin_object(number);
  buffer_.append(body);
  buffer_.append("\nendobj\n");
  flush(false);
}

void PdfWriter::drain() {
  // Objects are written as they were reached: one page's objects end up together.
  for (std::size_t i = 0; i < queue_.size(); ++i) {
    if ((i & 255) == 0 && cancel_.is_set()) throw WriteCancelled{};
    // Taken out, not referred to: writing it queues more and may move the queue.
    QPDFObjectHandle next = std::move(queue_[i]);
    write_queued(numbers_.at(key_of(next)), next);
  }
  queue_.clear();
}

std::string PdfWriter::text_of(QPDFObjectHandle v) {
  std::string text;
  out_ = &text;
  value(v, 1);
  out_ = &buffer_;
  return text;
}

void PdfWriter::append_entry(std::string& out, std::string_view key, QPDFObjectHandle v) {
  put_name(out, key);
  out.push_back(' ');
  out.append(text_of(v));
}

bool PdfWriter::is_null(QPDFObjectHandle& v) {
  // An object written as stored is not null, and asking the object model would
  // parse it.
  if (raw_ && v.isIndirect() && raw_->plain(key_of(v))) return false;
  return v.isNull();
}

void PdfWriter::value(QPDFObjectHandle& v, int depth) {
  std::string& out = *out_;
  if (depth > 0 && v.isIndirect()) {
    // A reference to nothing (or to a null) reads as null in every reader.
    if (is_null(v)) {
      out.append("null");
      return;
    }
    put_int(out, number_of(v));
    out.append(" 0 R");
    return;
  }
  if (depth > kMaxNesting) throw std::runtime_error("objects nested too deeply");
  switch (v.getTypeCode()) {
    case ::ot_boolean:
      out.append(v.getBoolValue() ? "true" : "false");
      return;
    case ::ot_integer: put_int(out, v.getIntValue()); return;
    case ::ot_real:
      out.append(v.getRealValue());
      return;
    case ::ot_string:
      // A string can be an object of its own: `unparse` would give its reference.
      out.append(v.unparseResolved());
      return;
    case ::ot_name:
      put_name(out, v.getName());
      return;
    case ::ot_array: {
      out.push_back('[');
      const int n = v.getArrayNItems();
      for (int i = 0; i < n; ++i) {
        if (i) out.push_back(' ');
        QPDFObjectHandle item = v.getArrayItem(i);
        value(item, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case ::ot_dictionary: {
      out.append("<<");
      for (auto& [key, item] : v.getDictAsMap()) {
        if (is_null(item)) continue;  // the same as absent, direct or by reference
        put_name(*out_, key);
        out_->push_back(' ');
        value(item, depth + 1);
      }
      out_->append(">>");
      return;
    }
    case ::ot_stream:
      // Only ever indirect: a stream met here is the document's own error.
      throw std::runtime_error("a stream is not an indirect object");
    default:
      out.append("null");
      return;
  }
}

void PdfWriter::stream(QPDFObjectHandle& s) {
  QPDFObjectHandle dict = s.getDict();
  std::shared_ptr<Buffer> raw = s.getRawStreamData();
  // The entries in the dictionary's order, split around the filter's parameters,
  // which go when the stream is deflated here: they would become the new filter's.
  std::string before, params, after;
  for (auto& [key, item] : dict.getDictAsMap()) {
    if (key == "/Length" || is_null(item)) continue;
    std::string& into = key < "/DecodeParms" ? before : key == "/DecodeParms" ? params : after;
    put_name(into, key);
    into.push_back(' ');
    out_ = &into;
    value(item, 1);
  }
  out_ = &buffer_;
  put_stream(std::move(before), std::move(params), std::move(after), !dict.getKey("/Filter").isNull(),
             is_metadata(dict), std::move(raw));
}

void PdfWriter::put_stream(std::string before, std::string params, std::string after, bool filtered, bool metadata,
                           std::shared_ptr<Buffer> raw) {
  const std::size_t size = raw->getSize();
  const bool pack = compress_ && !filtered && size > kMinSaving && !metadata;

  DeflatePool* pool = threads_ && pack && size >= kDeflateHereBelow ? DeflatePool::get() : nullptr;
  if (pool) {
    auto job = std::make_shared<DeflateJob>();
    job->raw = std::move(raw);
    queue_buffer();
    Piece& piece = pieces_.back();
    piece.job = job;
    piece.before = std::move(before);
    piece.params = std::move(params);
    piece.after = std::move(after);
    waiting_ += size;
    pool->submit(std::move(job));
    return;
  }

  std::string packed;
  if (pack) packed = deflated(raw->getBuffer(), size);
  const bool deflated_here = !packed.empty();
  const auto* data = deflated_here ? reinterpret_cast<const unsigned char*>(packed.data()) : raw->getBuffer();
  const std::size_t length = deflated_here ? packed.size() : size;
  stream_head(buffer_, before, params, after, deflated_here, length);
  if (length >= kFlushAt && !deflated_here) {
    // Large data goes out from where qpdf holds it, without a copy.
    queue_buffer();
    pieces_.back().raw = std::move(raw);
  } else {
    buffer_.append(reinterpret_cast<const char*>(data), length);
  }
  buffer_.append("\nendstream");
}

void PdfWriter::queue_buffer() {
  pieces_.push_back(Piece{std::move(buffer_), std::move(buffer_objects_), {}, {}, {}, {}, {}});
  buffer_ = std::string();
  buffer_.reserve(kBufferRoom);
  buffer_objects_.clear();
}

void PdfWriter::emit(const char* data, std::size_t size) {
  flushed_ += size;
  if (memory_) {
    written_.append(data, size);
    return;
  }
  // Pieces are small: they reach the file in large writes.
  if (written_.size() + size > kFlushAt) write_out();
  if (size >= kFlushAt) write_out(data, size);
  else written_.append(data, size);
}

void PdfWriter::write_out(const char* data, std::size_t size) {
  if (!data) {
    data = written_.data();
    size = written_.size();
  }
  if (file_ && size && std::fwrite(data, 1, size, file_) != size && !io_errno_) io_errno_ = errno ? errno : EIO;
  if (data == written_.data()) written_.clear();
}

void PdfWriter::emit_text(std::string& text, std::vector<std::pair<int, std::size_t>>& objects) {
  for (auto [number, at] : objects) offsets_[static_cast<std::size_t>(number)] = flushed_ + at;
  emit(text.data(), text.size());
  text.clear();
  objects.clear();
}

void PdfWriter::emit_piece(Piece& piece) {
  emit_text(piece.text, piece.objects);
  if (piece.job) {
    DeflateJob& job = *piece.job;
    job.wait();
    const std::size_t size = job.raw->getSize();
    const bool deflated_here = !job.packed.empty();
    std::string head;
    stream_head(head, piece.before, piece.params, piece.after, deflated_here, deflated_here ? job.packed.size() : size);
    emit(head.data(), head.size());
    if (deflated_here) emit(job.packed.data(), job.packed.size());
    else emit(reinterpret_cast<const char*>(job.raw->getBuffer()), size);
    emit("\nendstream", 10);
    waiting_ -= size;
  } else if (piece.raw) {
    emit(reinterpret_cast<const char*>(piece.raw->getBuffer()), piece.raw->getSize());
  }
}

void PdfWriter::flush(bool all) {
  // Pieces go out in order, each once its stream is deflated; the writer waits for one
  // only at the end or when too much data is waiting.
  while (!pieces_.empty()) {
    Piece& front = pieces_.front();
    if (front.job && !front.job->done() && !all && waiting_ < kMaxWaiting) break;
    emit_piece(front);
    pieces_.pop_front();
  }
  if (!pieces_.empty()) {
    if (buffer_.size() >= kFlushAt) queue_buffer();
    return;
  }
  if (!all && buffer_.size() < kFlushAt) return;
  emit_text(buffer_, buffer_objects_);
}

EngineError PdfWriter::io_error(int err) const {
  return failed_builtin(fmt::format("{}: {}", blame_, std::generic_category().message(err)));
}

EngineResult<void> PdfWriter::finish(int root_number, std::string_view entries) {
  flush(true);
  const std::uint64_t xref = flushed_;
  const std::size_t size = offsets_.size();
  fmt::format_to(std::back_inserter(buffer_), "xref\n0 {}\n0000000000 65535 f \n", size);
  for (std::size_t i = 1; i < size; ++i) {
    // A number handed out but never written is a free entry.
    if (offsets_[i] >= 10000000000ull) {
      fmt::format_to(std::back_inserter(buffer_), "{:010} 00000 n \n", offsets_[i]);
    } else if (offsets_[i]) {
      char entry[] = "0000000000 00000 n \n";
      for (std::uint64_t v = offsets_[i], at = 10; v > 0 && at > 0; v /= 10)
        entry[--at] = static_cast<char>('0' + v % 10);
      buffer_.append(entry, sizeof entry - 1);
    } else {
      buffer_.append("0000000000 00000 f \n");
    }
    flush(false);
  }
  // An identifier of this file: what was written, where, and when.
  std::uint64_t h1 = 1469598103934665603ull, h2 = 0x9e3779b97f4a7c15ull;
  auto mix = [&](std::uint64_t v) {
    h1 = (h1 ^ v) * 1099511628211ull;
    h2 = (h2 ^ (v + (h2 << 6) + (h2 >> 2))) * 0xff51afd7ed558ccdull;
  };
  mix(xref);
  mix(static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  for (unsigned char c : path_.native()) mix(c);
  for (std::size_t i = 1; i < size; i += 1 + size / 64) mix(offsets_[i]);
  const std::string id = fmt::format("{:016x}{:016x}", h1, h2);
  fmt::format_to(std::back_inserter(buffer_), "trailer\n<</Size {}/Root {} 0 R{}/ID[<{}><{}>]>>\nstartxref\n{}\n%%EOF\n",
                 size, root_number, entries, id, id, xref);
  flush(true);
  if (memory_) return {};
  write_out();
  std::FILE* f = file_;
  file_ = nullptr;
  if (io_errno_) {
    std::fclose(f);
    return std::unexpected(io_error(io_errno_));
  }
  if (std::fflush(f) != 0 || std::ferror(f)) {
    const int err = errno;
    std::fclose(f);
    return std::unexpected(io_error(err));
  }
  if (std::fclose(f) != 0) return std::unexpected(io_error(errno));
  return {};
}

void PdfWriter::abandon() {
  pieces_.clear();
  waiting_ = 0;
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

}  // namespace pellucora_pdf
