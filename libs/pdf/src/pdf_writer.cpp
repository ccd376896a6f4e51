#include "pdf_writer.hpp"

#include <fmt/format.h>
#include <libdeflate.h>
#include <qpdf/Buffer.hh>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace pellucora_pdf {

using namespace pellucora_core;

namespace {

/// The buffer goes to the file whenever it holds this much.
constexpr std::size_t kFlushAt = std::size_t{1} << 20;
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
    if (delimiter_or_odd(c)) {
      fmt::format_to(std::back_inserter(out), "#{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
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
  buffer_.reserve(64 << 10);
  out_ = &buffer_;
  fmt::format_to(std::back_inserter(buffer_), "%PDF-{}\n%\xbf\xf7\xa2\xfe\n", version.empty() ? "1.3" : version);
  return {};
}

void PdfWriter::open_memory(std::string_view version, bool compress) {
  memory_ = true;
  compress_ = compress;
  buffer_.reserve(64 << 10);
  out_ = &buffer_;
  fmt::format_to(std::back_inserter(buffer_), "%PDF-{}\n%\xbf\xf7\xa2\xfe\n", version.empty() ? "1.3" : version);
}

int PdfWriter::reserve() {
  offsets_.push_back(0);
  return static_cast<int>(offsets_.size() - 1);
}

void PdfWriter::begin_source() {
  numbers_.clear();
  queue_.clear();
}

void PdfWriter::bind(QPDFObjectHandle object, int number) { numbers_[key_of(object)] = number; }

int PdfWriter::number_of(QPDFObjectHandle indirect) {
  auto [it, added] = numbers_.try_emplace(key_of(indirect), 0);
  if (added) {
    it->second = reserve();
    queue_.push_back(indirect);
  }
  return it->second;
}

void PdfWriter::begin_object(int number) {
  offsets_[static_cast<std::size_t>(number)] = flushed_ + buffer_.size();
  fmt::format_to(std::back_inserter(buffer_), "{} 0 obj\n", number);
}

void PdfWriter::write_object(int number, QPDFObjectHandle object) {
  out_ = &buffer_;
  begin_object(number);
  if (object.isStream()) {
    stream(object);
  } else {
    value(object, 0);
  }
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
    QPDFObjectHandle next = queue_[i];
    write_object(numbers_.at(key_of(next)), next);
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

void PdfWriter::value(QPDFObjectHandle v, int depth) {
  std::string& out = *out_;
  if (depth > 0 && v.isIndirect()) {
    // A reference to nothing (or to a null) reads as null in every reader.
    if (v.isNull()) {
      out.append("null");
      return;
    }
    fmt::format_to(std::back_inserter(out), "{} 0 R", number_of(v));
    return;
  }
  if (depth > kMaxNesting) throw std::runtime_error("objects nested too deeply");
  switch (v.getTypeCode()) {
    case ::ot_boolean:
      out.append(v.getBoolValue() ? "true" : "false");
      return;
    case ::ot_integer:
      fmt::format_to(std::back_inserter(out), "{}", v.getIntValue());
      return;
    case ::ot_real:
      out.append(v.getRealValue());
      return;
    case ::ot_string:
      out.append(v.unparse());
      return;
    case ::ot_name:
      put_name(out, v.getName());
      return;
    case ::ot_array: {
      out.push_back('[');
      const int n = v.getArrayNItems();
      for (int i = 0; i < n; ++i) {
        if (i) out.push_back(' ');
        value(v.getArrayItem(i), depth + 1);
      }
      out.push_back(']');
      return;
    }
    case ::ot_dictionary: {
      out.append("<<");
      for (auto& [key, item] : v.getDictAsMap()) {
        if (item.isNull()) continue;  // the same as absent, direct or by reference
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

void PdfWriter::stream(QPDFObjectHandle s) {
  QPDFObjectHandle dict = s.getDict();
  std::shared_ptr<Buffer> raw = s.getRawStreamData();
  const auto* data = raw->getBuffer();
  std::size_t size = raw->getSize();
  std::string packed;
  const bool filtered = !dict.getKey("/Filter").isNull();
  if (compress_ && !filtered && size > kMinSaving && !is_metadata(dict)) {
    packed.resize(libdeflate_zlib_compress_bound(compressor(), size));
    const std::size_t n = libdeflate_zlib_compress(compressor(), data, size, packed.data(), packed.size());
    if (n > 0 && n + kMinSaving <= size) {
      packed.resize(n);
    } else {
      packed.clear();
    }
  }
  const bool deflated = !packed.empty();
  if (deflated) {
    data = reinterpret_cast<const unsigned char*>(packed.data());
    size = packed.size();
  }
  buffer_.append("<<");
  for (auto& [key, item] : dict.getDictAsMap()) {
    if (item.isNull() || key == "/Length") continue;
    // Parameters of no filter would become those of the one added.
    if (deflated && key == "/DecodeParms") continue;
    put_name(buffer_, key);
    buffer_.push_back(' ');
    value(item, 1);
  }
  if (deflated) buffer_.append("/Filter/FlateDecode");
  fmt::format_to(std::back_inserter(buffer_), "/Length {}>>\nstream\n", size);
  if (size >= kFlushAt && !memory_) {
    flush(true);
    if (file_ && std::fwrite(data, 1, size, file_) != size && !io_errno_) io_errno_ = errno ? errno : EIO;
    flushed_ += size;
  } else {
    buffer_.append(reinterpret_cast<const char*>(data), size);
  }
  buffer_.append("\nendstream");
}

void PdfWriter::flush(bool all) {
  if (memory_ || (!all && buffer_.size() < kFlushAt)) return;
  if (file_ && !buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size() &&
      !io_errno_)
    io_errno_ = errno ? errno : EIO;
  flushed_ += buffer_.size();
  buffer_.clear();
}

EngineError PdfWriter::io_error(int err) const {
  return failed_builtin(fmt::format("{}: {}", blame_, std::generic_category().message(err)));
}

EngineResult<void> PdfWriter::finish(int root_number, std::string_view entries) {
  const std::uint64_t xref = flushed_ + buffer_.size();
  const std::size_t size = offsets_.size();
  fmt::format_to(std::back_inserter(buffer_), "xref\n0 {}\n0000000000 65535 f \n", size);
  for (std::size_t i = 1; i < size; ++i) {
    // A number handed out but never written is a free entry.
    if (offsets_[i]) fmt::format_to(std::back_inserter(buffer_), "{:010} 00000 n \n", offsets_[i]);
    else buffer_.append("0000000000 00000 f \n");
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
