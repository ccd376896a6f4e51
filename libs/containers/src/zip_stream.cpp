/*
 * Writes a ZIP archive to a file one part at a time, each part stored or deflated, without holding
 * a whole part in memory. A caller runs create, then for each part begin, any number of write
 * calls and optionally end, then finish; begin and finish end an open entry themselves. Deflated
 * data is cut into 1 MiB chunks, and each chunk is compressed as a raw-deflate piece primed with
 * the 32 KiB before it. Up to four chunks are compressed at once on other threads, and they are
 * written back in submission order so the pieces join into one stream. Each local header is
 * written with a zero checksum and zero sizes, which end patches in place by seeking back; finish
 * appends the central directory and end record and closes the file.
 */
#include "pellucora/containers/zip_stream.hpp"

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "zip_bytes.hpp"

namespace pellucora_containers {

namespace {

using detail::kDosDate1980;
using detail::kDosTime0;
using detail::put16;
using detail::put32;

// Input is handed to a compressor in pieces of this size (1 MiB); write submits a chunk each time
// pending reaches it exactly.
constexpr std::size_t kChunk = 1u << 20;
// Deflate refers back at most 32 KiB, so this much preceding data is enough to prime each chunk's
// compressor.
constexpr std::size_t kWindow = 32u << 10;
// Largest value the 32-bit ZIP size and offset fields hold; anything above it is refused, since no
// ZIP64 records are written.
constexpr std::uint64_t kMax32 = 0xFFFFFFFFull;

// An errno of zero is reported as EIO, so a failed call never yields a message that reads as
// success.
std::string system_text(int error) { return std::error_code(error ? error : EIO, std::generic_category()).message(); }


// One chunk as raw deflate: primed with the window before it, ended on a byte
// boundary (sync flush) so the next chunk's bytes follow straight on, or with the
// final block when it is the last.
std::expected<std::string, std::string> deflate_chunk(std::string input, std::string window, int level, bool last) {
  z_stream zs{};
  // Window bits of -15 give raw deflate with no zlib header or trailer, so the pieces of one entry
  // can follow each other as one deflate stream.
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(std::string("cannot start the deflate compressor"));
  // Priming with the preceding bytes lets this chunk refer back into the previous one; the first
  // chunk of an entry has an empty window and starts fresh.
  if (!window.empty() &&
      deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(window.data()), static_cast<uInt>(window.size())) != Z_OK) {
    deflateEnd(&zs);
    return std::unexpected(std::string("cannot start the deflate compressor"));
  }
  // deflateBound covers the data itself; the 64 spare bytes leave room for the flush's extra
  // bytes, and the loop below doubles the buffer if it still fills.
  std::string out(deflateBound(&zs, input.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(input.data());
  zs.avail_in = static_cast<uInt>(input.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    const int r = deflate(&zs, flush);
    if (r == Z_STREAM_END) break;
    // Z_BUF_ERROR only means no progress was possible in the space left; the buffer is grown below
    // and deflate is called again.
    if (r != Z_OK && r != Z_BUF_ERROR) {
      deflateEnd(&zs);
      return std::unexpected(std::string("cannot compress a package part"));
    }
    // A non-final chunk is done once all input is consumed and deflate left output space free,
    // meaning the sync flush completed; with no space left, more flush output may still be
    // pending.
    if (!last && zs.avail_in == 0 && zs.avail_out > 0) break;
    if (zs.avail_out == 0) {
      const std::size_t used = out.size();
      // next_out is set from the new data pointer, just past the bytes already written, because
      // resize may move the buffer.
      out.resize(used * 2);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      zs.avail_out = static_cast<uInt>(out.size() - used);
    }
  }
  // total_out counts every byte produced, so the string is cut to exactly the compressed chunk.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

struct ZipFileWriter::Impl {
  // What the central directory needs per part: name, running CRC-32, both sizes, the local
  // header's file offset, and method 0 (stored) or 8 (deflate).
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t csize = 0, usize = 0, offset = 0;
    std::uint16_t method = 0;
  };

  std::FILE* file = nullptr;
  int level = 6;
  unsigned threads = 1;
  std::uint64_t offset = 0;  // bytes written so far
  std::vector<Entry> entries;
  bool open = false;
  std::string pending;  // input not yet handed to a compressor
  std::string window;   // the 32 KiB before `pending`
  // Compressions in flight, oldest first; only the front is ever collected, so chunks reach the
  // file in the order they were submitted.
  std::deque<std::future<std::expected<std::string, std::string>>> running;

  // Waits for every outstanding compression before closing; finish clears file after closing it,
  // so the file is not closed twice.
  ~Impl() {
    for (auto& f : running) f.wait();
    if (file) std::fclose(file);
  }

  // Every byte reaching the file goes through here, so offset stays equal to the file position
  // that begin and end rely on.
  std::expected<void, std::string> put(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) return std::unexpected(system_text(errno));
    offset += bytes.size();
    return {};
  }

  // Writes the oldest finished chunk.
  std::expected<void, std::string> drain_one() {
    // get blocks until the oldest chunk is done; its size is added to the open entry's compressed
    // size before it is written.
    auto done = running.front().get();
    running.pop_front();
    if (!done) return std::unexpected(std::move(done.error()));
    entries.back().csize += done->size();
    return put(*done);
  }

  std::expected<void, std::string> submit(bool last) {
    std::string chunk;
    chunk.swap(pending);
    // The chunk is primed with the window as it stood before it, and the window then becomes the
    // last 32 KiB of window plus chunk: a 10 KiB window and a 30 KiB chunk make 40 KiB, of which
    // the first 8 KiB are erased.
    std::string prime = window;
    if (chunk.size() >= kWindow) {
      window.assign(chunk, chunk.size() - kWindow, kWindow);
    } else {
      window += chunk;
      if (window.size() > kWindow) window.erase(0, window.size() - kWindow);
    }
    // After the swap pending is empty; reserving a full chunk spares regrowing it as write fills
    // it again.
    pending.reserve(kChunk);
    // With one thread, or a final chunk and nothing in flight, the chunk is compressed inline; a
    // final chunk with work in flight goes through the queue so it lands after that work.
    if (threads <= 1 || (last && running.empty())) {
      auto done = deflate_chunk(std::move(chunk), std::move(prime), level, last);
      if (!done) return std::unexpected(std::move(done.error()));
      entries.back().csize += done->size();
      return put(*done);
    }
    // Keeps the work in flight to the thread count by writing out the oldest chunks first.
    while (running.size() >= threads)
      if (auto r = drain_one(); !r) return r;
    // The inputs are held by shared pointer so that, if std::async throws, they are still here for
    // the inline fallback below.
    auto input = std::make_shared<std::pair<std::string, std::string>>(std::move(chunk), std::move(prime));
    try {
      running.push_back(std::async(std::launch::async, [input, level = level, last] {
        return deflate_chunk(std::move(input->first), std::move(input->second), level, last);
      }));
      return {};
    } catch (const std::system_error&) {
      // No thread to be had: compress here, after the chunks already running.
      while (!running.empty())
        if (auto r = drain_one(); !r) return r;
      auto done = deflate_chunk(std::move(input->first), std::move(input->second), level, last);
      if (!done) return std::unexpected(std::move(done.error()));
      entries.back().csize += done->size();
      return put(*done);
    }
  }
};

ZipFileWriter::ZipFileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipFileWriter::ZipFileWriter(ZipFileWriter&&) noexcept = default;
ZipFileWriter& ZipFileWriter::operator=(ZipFileWriter&&) noexcept = default;
ZipFileWriter::~ZipFileWriter() = default;

std::expected<ZipFileWriter, std::string> ZipFileWriter::create(const std::filesystem::path& path, int level) {
  auto impl = std::make_unique<Impl>();
  impl->file = std::fopen(path.c_str(), "wb");
  if (!impl->file) return std::unexpected(system_text(errno));
  // A 1 MiB full buffer batches the header and chunk writes; the fseeko in end flushes it before
  // the patch is written.
  std::setvbuf(impl->file, nullptr, _IOFBF, 1u << 20);
  // Out-of-range levels are pulled into 1 to 9 before they reach deflateInit2.
  impl->level = std::clamp(level, 1, 9);
  // hardware_concurrency returns 0 when unknown; the clamp turns that into 1 and caps compression
  // at four threads.
  impl->threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  return ZipFileWriter(std::move(impl));
}

std::expected<void, std::string> ZipFileWriter::begin(std::string_view name, bool stored) {
  Impl& m = *impl_;
  if (m.open)
    if (auto r = end(); !r) return r;
  // The name length and the entry count each go into a 16-bit field, so names of 65536 bytes or
  // more and a 65536th entry are refused.
  if (name.size() > 0xFFFF || m.entries.size() >= 0xFFFF)
    return std::unexpected(fmt::format("the part {} cannot go into a ZIP archive", name));
  // The local header's offset must fit the 32-bit field of the central record.
  if (m.offset > kMax32) return std::unexpected(std::string("the package is too large for a ZIP archive"));
  Impl::Entry e;
  e.name = std::string(name);
  e.method = stored ? 0 : 8;
  e.offset = m.offset;
  std::string header;
  put32(header, 0x04034b50);
  // Version needed to extract: 2.0 for deflate, 1.0 for stored.
  put16(header, e.method == 8 ? 20 : 10);
  put16(header, 0);  // flags
  put16(header, e.method);
  put16(header, 0);  // time
  put16(header, kDosDate1980);
  put32(header, 0);  // checksum and sizes, filled in by end()
  put32(header, 0);
  put32(header, 0);
  put16(header, static_cast<std::uint32_t>(name.size()));
  put16(header, 0);  // no extra field
  header += name;
  m.entries.push_back(std::move(e));
  m.open = true;
  // Clearing pending and window keeps the previous entry's bytes from priming this one, so each
  // entry's deflate stream starts on its own.
  m.pending.clear();
  m.window.clear();
  return m.put(header);
}

std::expected<void, std::string> ZipFileWriter::write(std::string_view data) {
  Impl& m = *impl_;
  if (!m.open) return std::unexpected(std::string("no ZIP entry is open"));
  auto& e = m.entries.back();
  // CRC and uncompressed size run over the data as given, before compression, so they hold for
  // both methods.
  e.crc = libdeflate_crc32(e.crc, data.data(), data.size());
  e.usize += data.size();
  if (e.usize > kMax32) return std::unexpected(fmt::format("the part {} is too large for a ZIP archive", e.name));
  if (e.method == 0) {
    e.csize += data.size();
    return m.put(data);
  }
  while (!data.empty()) {
    // Fills pending to exactly kChunk before submitting: with 1,000,000 bytes pending and 100,000
    // given, 48,576 complete a chunk, which is submitted, and the other 51,424 start the next.
    const std::size_t take = std::min(data.size(), kChunk - m.pending.size());
    m.pending.append(data.substr(0, take));
    data.remove_prefix(take);
    if (m.pending.size() == kChunk)
      if (auto r = m.submit(false); !r) return r;
  }
  return {};
}

std::expected<void, std::string> ZipFileWriter::end() {
  Impl& m = *impl_;
  if (!m.open) return {};
  // Cleared before the work below, so whether or not that work fails, a later begin or finish does
  // not end this entry again.
  m.open = false;
  auto& e = m.entries.back();
  if (e.method == 8) {
    // The final chunk, possibly empty, carries the Z_FINISH block that closes the deflate stream;
    // then every chunk still in flight is written, in order.
    if (auto r = m.submit(true); !r) return r;
    while (!m.running.empty())
      if (auto r = m.drain_one(); !r) return r;
  }
  if (e.csize > kMax32) return std::unexpected(fmt::format("the part {} is too large for a ZIP archive", e.name));
  std::string fields;
  put32(fields, e.crc);
  put32(fields, static_cast<std::uint32_t>(e.csize));
  put32(fields, static_cast<std::uint32_t>(e.usize));
  // The CRC sits 14 bytes into the local header, after signature, version, flags, method, time and
  // date (4+2+2+2+2+2), with both sizes right after it; seeking back to offset resumes writing at
  // the end.
  if (::fseeko(m.file, static_cast<off_t>(e.offset + 14), SEEK_SET) != 0 ||
      std::fwrite(fields.data(), 1, fields.size(), m.file) != fields.size() ||
      ::fseeko(m.file, static_cast<off_t>(m.offset), SEEK_SET) != 0)
    return std::unexpected(system_text(errno));
  return {};
}

std::expected<void, std::string> ZipFileWriter::finish() {
  Impl& m = *impl_;
  if (auto r = end(); !r) return r;
  if (m.offset > kMax32) return std::unexpected(std::string("the package is too large for a ZIP archive"));
  const auto cd_offset = static_cast<std::uint32_t>(m.offset);
  std::string cd;
  // One central record per entry in begin order, repeating the local header's fields and adding
  // the local header's offset.
  for (const auto& e : m.entries) {
    put32(cd, 0x02014b50);
    put16(cd, 20);  // made by: MS-DOS attributes, ZIP 2.0
    put16(cd, e.method == 8 ? 20 : 10);
    put16(cd, 0);
    put16(cd, e.method);
    put16(cd, 0);
    put16(cd, kDosDate1980);
    put32(cd, e.crc);
    put32(cd, static_cast<std::uint32_t>(e.csize));
    put32(cd, static_cast<std::uint32_t>(e.usize));
    put16(cd, static_cast<std::uint32_t>(e.name.size()));
    put16(cd, 0);  // extra
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    put32(cd, 0);  // external attributes
    put32(cd, static_cast<std::uint32_t>(e.offset));
    cd += e.name;
  }
  // Size of the central records alone, taken before the end record is appended to the same string.
  const auto cd_size = static_cast<std::uint32_t>(cd.size());
  put32(cd, 0x06054b50);
  put16(cd, 0);
  put16(cd, 0);
  put16(cd, static_cast<std::uint32_t>(m.entries.size()));
  put16(cd, static_cast<std::uint32_t>(m.entries.size()));
  put32(cd, cd_size);
  put32(cd, cd_offset);
  put16(cd, 0);
  if (auto r = m.put(cd); !r) return r;
  // The pointer is cleared before fclose so the destructor never closes the file a second time,
  // even when fclose fails.
  std::FILE* f = m.file;
  m.file = nullptr;
  if (std::fclose(f) != 0) return std::unexpected(system_text(errno));
  return {};
}

}  // namespace pellucora_containers
