#pragma once
// Writes a new PDF object by object straight from loaded documents: each source's
// objects are renumbered into the output as they are reached and written at once, so
// a source can be dropped as soon as its pages are out. Nothing is copied between
// documents, and stream data goes out as it is stored.
#include <qpdf/Buffer.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pdf_raw_objects.hpp"
#include "pdf_undo.hpp"
#include "pellucora/core/engine_error.hpp"
#include "pellucora/core/progress.hpp"

namespace pellucora_pdf {

struct DeflateJob;

class PdfWriter {
 public:
  /// Streams without a filter are deflated when that saves more than this many bytes.
  static constexpr std::size_t kMinSaving = 20;

  PdfWriter() = default;
  PdfWriter(const PdfWriter&) = delete;
  PdfWriter& operator=(const PdfWriter&) = delete;
  ~PdfWriter();

  /// Creates (or truncates) the file and writes the header. Errors name `blame`.
  pellucora_core::EngineResult<void> open(const std::filesystem::path& path, std::string blame,
                                          std::string_view version, bool compress);

  /// Starts a file kept in memory until `finish`, for the caller to write out.
  void open_memory(std::string_view version, bool compress);
  /// The finished file of `open_memory`.
  std::string take_bytes() { return std::move(written_); }

  /// A new object number.
  int reserve();

  /// Starts the objects of another document: its object numbers mean nothing here.
  void begin_source();
  /// The object stands for `number` in this document; it is written by the caller
  /// (or is the stand-in for an object the writer makes itself).
  void bind(QPDFObjectHandle object, int number);

  /// Writes `object` (indirect in the current document) under `number`, then every
  /// object it reaches that is not written yet.
  void write_object(int number, QPDFObjectHandle object);
  /// Writes a dictionary or other value the writer builds itself.
  void write_raw(int number, std::string_view body);
  /// Writes an object's value (and a stream's data) as given, under `number`.
  void write_stored(int number, const PlainObject& object);
  /// Writes a stream without a filter, its dictionary's entries given around those
  /// of its filter parameters, deflating the data as a parsed stream's would be.
  void write_unfiltered(int number, std::string before, std::string params, std::string after, bool metadata,
                        std::string_view data);
  /// The text of a direct value, with the references it holds numbered (and the
  /// objects they reach queued for `drain`).
  std::string text_of(QPDFObjectHandle value);
  /// The number of an indirect object of the current document (queued for `drain`
  /// when it is new).
  int reference(QPDFObjectHandle indirect) { return number_of(indirect); }
  /// Appends "/key value" to `out`, the value as `text_of` gives it.
  void append_entry(std::string& out, std::string_view key, QPDFObjectHandle value);
  /// Writes everything queued.
  void drain();

  /// Writes the cross-reference table and the trailer (`entries` is the text of the
  /// dictionary's other entries) and closes the file.
  pellucora_core::EngineResult<void> finish(int root_number, std::string_view entries);

  /// Closes and removes a file that is not to be finished.
  void abandon();

  const std::filesystem::path& path() const { return path_; }

  void set_cancel(const pellucora_core::CancelFlag& cancel) { cancel_ = cancel; }
  bool cancelled() const { return cancel_.is_set(); }

  /// Whether streams may be deflated on the helper threads (the default); for small
  /// output, handing them over costs more CPU than deflating them here.
  void set_threads(bool threads) { threads_ = threads; }

  /// Objects of the current document that are written as stored (none: every object
  /// goes through the object model). Reset by `begin_source`.
  void set_raw(RawObjects* raw) { raw_ = raw; }

 private:
  /// Output that waits for a stream being deflated elsewhere: text to write as it
  /// is, or a stream object's dictionary and data once its job is done.
  struct Piece {
    std::string text;
    std::vector<std::pair<int, std::size_t>> objects;  // objects starting in `text`, and where
    std::shared_ptr<DeflateJob> job;     // a stream deflated elsewhere, after `text`
    std::shared_ptr<Buffer> raw;         // or large data written as it is, after `text`
    std::string before, params, after;  // the stream's entries around DecodeParms
  };

  // Handles go by reference in the walk: each copy is an atomic count up and down.
  void value(QPDFObjectHandle& v, int depth);
  bool is_null(QPDFObjectHandle& v);
  void stream(QPDFObjectHandle& s);
  void put_stream(std::string before, std::string params, std::string after, bool filtered, bool metadata,
                  std::shared_ptr<Buffer> raw);
  int number_of(const QPDFObjectHandle& indirect);
  void write_queued(int number, QPDFObjectHandle& object);
  void put_stored(const PlainObject& plain);
  void begin_object(int number);
  void flush(bool all);
  void emit(const char* data, std::size_t size);
  /// Writes `data` to the file, or what `written_` holds when there is none.
  void write_out(const char* data = nullptr, std::size_t size = 0);
  void emit_text(std::string& text, std::vector<std::pair<int, std::size_t>>& objects);
  void emit_piece(Piece& piece);
  void queue_buffer();
  pellucora_core::EngineError io_error(int err) const;

  std::FILE* file_ = nullptr;
  std::filesystem::path path_;
  std::string blame_;
  bool compress_ = false;
  bool threads_ = true;
  bool memory_ = false;
  std::string buffer_;
  std::vector<std::pair<int, std::size_t>> buffer_objects_;  // objects starting in `buffer_`
  std::deque<Piece> pieces_;  // written before `buffer_`, in order
  std::uint64_t waiting_ = 0;  // bytes of data held by `pieces_`
  std::string written_;       // what is written: all of it for `open_memory`, else what waits for the file
  std::uint64_t flushed_ = 0;
  int io_errno_ = 0;
  std::vector<std::uint64_t> offsets_{0};  // by object number; 0 = not written
  std::unordered_map<Key, int> numbers_;
  std::vector<QPDFObjectHandle> queue_;
  std::string* out_ = nullptr;  // where values are written (the buffer, or a text)
  pellucora_core::CancelFlag cancel_;
  RawObjects* raw_ = nullptr;
};

/// Thrown by the writer when its cancel flag is set.
struct WriteCancelled {};

}  // namespace pellucora_pdf
