// PNG to JPEG without holding the picture: one thread inflates and unfilters
// rows straight from the file while another encodes them, so a 144-megapixel
// picture needs a few megabytes instead of half a gigabyte, and the two halves
// of the work overlap. Only plain 8-bit PNGs take this road; anything else,
// and any file that turns out damaged, goes back to the general road, which
// gives its exact verdict (the output file is simply rewritten there).
#include <fcntl.h>
#include <cstdio>
#include <jerror.h>
#include <jpeglib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "formats.hpp"
#include "pellucora/codec/picture.hpp"
#include "pellucora/codec/pixels.hpp"
#include "pellucora/platform/io.hpp"

namespace pellucora_codec::detail {

namespace {

constexpr std::size_t kReadBlock = 1u << 20;
constexpr std::size_t kWriteBlock = 1u << 20;
constexpr std::uint32_t kBatchRows = 32;
constexpr std::size_t kBatches = 4;
constexpr std::uint32_t kMaxExifBytes = 1u << 20;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool read_at(int fd, std::uint8_t* to, std::size_t n, std::uint64_t at) {
  return pellucora_platform::read_exact_at(fd, to, n, at);
}

struct IdatRun {
  std::uint64_t at;  // first data byte
  std::uint32_t length;
  std::uint32_t crc;
};

struct Plan {
  std::uint32_t width = 0, height = 0;
  unsigned channels = 0;
  unsigned depth = 8;
  std::vector<IdatRun> idat;
  std::vector<std::uint8_t> icc;
};

// Reads the header and the chunk list (headers only). Nothing when the file is
// not a plain 8-bit, non-interlaced grey, RGB or alpha PNG without
// transparency, or one whose EXIF turns or mirrors it, or when its chunk list
// is not whole.
std::optional<Plan> plan_of(int fd, std::uint64_t file_size) {
  std::uint8_t head[33];
  if (file_size < sizeof head || !read_at(fd, head, sizeof head, 0)) return std::nullopt;
  if (std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) != 0 || be32(head + 8) != 13 || std::memcmp(head + 12, "IHDR", 4) != 0)
    return std::nullopt;
  Plan plan;
  plan.width = be32(head + 16);
  plan.height = be32(head + 20);
  const unsigned depth = head[24], colour = head[25];
  if ((depth != 8 && depth != 16) || head[26] != 0 || head[27] != 0 || head[28] != 0) return std::nullopt;
  plan.depth = depth;
  switch (colour) {
    case 0: plan.channels = 1; break;
    case 2: plan.channels = 3; break;
    case 4: plan.channels = 2; break;
    case 6: plan.channels = 4; break;
    default: return std::nullopt;
  }
  if (plan.width == 0 || plan.height == 0 || plan.width > 65535 || plan.height > 65535) return std::nullopt;
  // The general road would refuse such a picture: leave the verdict to it.
  if (std::uint64_t{plan.width} * plan.height * plan.channels * (depth / 8) > kDecodeMemoryLimit) return std::nullopt;
  std::uint64_t at = 33;
  bool ended = false;
  bool seen_exif = false;
  while (!ended) {
    std::uint8_t h[8];
    if (at + 12 > file_size || !read_at(fd, h, 8, at)) return std::nullopt;
    const std::uint32_t length = be32(h);
    if (length > 0x7fffffffu || at + 12 + length > file_size) return std::nullopt;
    const std::string_view type(reinterpret_cast<const char*>(h + 4), 4);
    if (type == "IDAT") {
      // The picture's data must be one unbroken run of IDAT chunks.
      if (!plan.idat.empty() && plan.idat.back().at + plan.idat.back().length + 4 + 8 != at + 8) return std::nullopt;
      std::uint8_t c[4];
      if (!read_at(fd, c, 4, at + 8 + length)) return std::nullopt;
      plan.idat.push_back({at + 8, length, be32(c)});
    } else if (type == "eXIf") {
      // A camera's EXIF usually says "as stored" (orientation 1): only a turn or
      // a mirror needs the whole picture. Two of them leave the choice to the
      // general road, and so does one too large to be a plain EXIF block.
      if (seen_exif || length > kMaxExifBytes) return std::nullopt;
      seen_exif = true;
      std::vector<std::uint8_t> exif(length);
      if (!read_at(fd, exif.data(), length, at + 8)) return std::nullopt;
      const unsigned orientation = exif_orientation(exif);
      if (orientation >= 2 && orientation <= 8) return std::nullopt;
    } else if (type == "iCCP") {
      // Carried into the JPEG as the general road carries it: an RGB profile of colour pixels.
      if (!plan.icc.empty() || length > kLargestProfile) return std::nullopt;
      std::vector<std::uint8_t> body(length);
      if (!read_at(fd, body.data(), length, at + 8)) return std::nullopt;
      auto icc = png_iccp_profile(body);
      if (plan.channels >= 3 && rgb_profile(icc)) plan.icc = std::move(icc);
    } else if (type == "tRNS" || type == "PLTE" || type == "IHDR") {
      return std::nullopt;
    } else if (type == "IEND") {
      ended = true;
    } else if ((h[4] & 0x20) == 0) {
      return std::nullopt;  // a critical chunk this road does not know
    }
    at += 12 + std::uint64_t{length};
  }
  if (plan.idat.empty()) return std::nullopt;
  return plan;
}

PixelLayout layout_of(const Plan& plan) {
  static constexpr PixelLayout k8[] = {PixelLayout::Grey8, PixelLayout::GreyAlpha8, PixelLayout::Rgb8, PixelLayout::Rgba8};
  static constexpr PixelLayout k16[] = {PixelLayout::Grey16, PixelLayout::GreyAlpha16, PixelLayout::Rgb16,
                                        PixelLayout::Rgba16};
  return plan.depth == 8 ? k8[plan.channels - 1] : k16[plan.channels - 1];
}

// Batches of RGB rows handed from the decoding thread to the encoding one.
class RowQueue {
 public:
  RowQueue(std::size_t batch_bytes) {
    for (auto& b : slots_) b.data.resize(batch_bytes);
  }
  struct Slot {
    std::vector<std::uint8_t> data;
    std::uint32_t rows = 0;
  };
  // The next free slot to fill, or null when the reader stopped.
  Slot* to_fill() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return filled_ - taken_ < kBatches || stopped_; });
    return stopped_ ? nullptr : &slots_[filled_ % kBatches];
  }
  void filled() {
    std::lock_guard lock(mutex_);
    ++filled_;
    cv_.notify_all();
  }
  // The next full slot, or null at the end (or when stopped).
  Slot* to_take() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return filled_ > taken_ || finished_ || stopped_; });
    if (stopped_ || filled_ == taken_) return nullptr;
    return &slots_[taken_ % kBatches];
  }
  void taken() {
    std::lock_guard lock(mutex_);
    ++taken_;
    cv_.notify_all();
  }
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    cv_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Slot slots_[kBatches];
  std::size_t filled_ = 0, taken_ = 0;
  bool finished_ = false, stopped_ = false;
};

struct JpegFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void on_jpeg_error(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX] = {};
  (*cinfo->err->format_message)(cinfo, text);
  throw JpegFailure(text);
}

// libjpeg's destination: the file, through a buffer of its own.
struct FileDest;
struct DestMgr {
  jpeg_destination_mgr mgr;
  FileDest* owner;
};

struct FileDest {
  DestMgr dm{};
  int fd = -1;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kWriteBlock);
  std::error_code error;

  bool write(const std::uint8_t* p, std::size_t n) {
    error = pellucora_platform::write_all(fd, std::string_view(reinterpret_cast<const char*>(p), n));
    return !error;
  }
  static void init(j_compress_ptr cinfo) {
    auto* self = reinterpret_cast<DestMgr*>(cinfo->dest)->owner;
    self->dm.mgr.next_output_byte = self->buffer.data();
    self->dm.mgr.free_in_buffer = self->buffer.size();
  }
  static boolean empty(j_compress_ptr cinfo) {
    auto* self = reinterpret_cast<DestMgr*>(cinfo->dest)->owner;
    if (!self->write(self->buffer.data(), self->buffer.size())) throw JpegFailure("write failed");
    init(cinfo);
    return TRUE;
  }
  static void term(j_compress_ptr cinfo) {
    auto* self = reinterpret_cast<DestMgr*>(cinfo->dest)->owner;
    if (!self->write(self->buffer.data(), self->buffer.size() - self->dm.mgr.free_in_buffer))
      throw JpegFailure("write failed");
  }
};

struct Compressor {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  bool created = false;
  ~Compressor() {
    if (created) jpeg_destroy_compress(&cinfo);
  }
};

// Encodes the queue's rows with the settings of `encode_jpeg`, byte for byte.
bool encode_rows(RowQueue& queue, const Plan& plan, int quality, int out_fd) {
  try {
    Compressor c;
    c.cinfo.err = jpeg_std_error(&c.err);
    c.err.error_exit = on_jpeg_error;
    jpeg_create_compress(&c.cinfo);
    c.created = true;
    FileDest dest;
    dest.fd = out_fd;
    dest.dm.owner = &dest;
    dest.dm.mgr.init_destination = FileDest::init;
    dest.dm.mgr.empty_output_buffer = FileDest::empty;
    dest.dm.mgr.term_destination = FileDest::term;
    c.cinfo.dest = &dest.dm.mgr;
    c.cinfo.image_width = plan.width;
    c.cinfo.image_height = plan.height;
    c.cinfo.in_color_space = JCS_EXT_RGB;
    c.cinfo.input_components = 3;
    jpeg_set_defaults(&c.cinfo);
    jpeg_set_quality(&c.cinfo, quality, TRUE);
    // The accurate transform at every quality: the fast one turns fine halftone dots into stripes.
    c.cinfo.dct_method = JDCT_ISLOW;
    jpeg_set_colorspace(&c.cinfo, JCS_YCbCr);
    const int factor = quality >= 90 ? 1 : 2;  // 4:4:4 at 90 and above, else 4:2:0
    c.cinfo.comp_info[0].h_samp_factor = factor;
    c.cinfo.comp_info[0].v_samp_factor = factor;
    for (int k = 1; k < 3; ++k) c.cinfo.comp_info[k].h_samp_factor = c.cinfo.comp_info[k].v_samp_factor = 1;
    jpeg_start_compress(&c.cinfo, TRUE);
    if (!plan.icc.empty())
      jpeg_write_icc_profile(&c.cinfo, plan.icc.data(), static_cast<unsigned int>(plan.icc.size()));
    std::vector<JSAMPROW> rows(kBatchRows);
    const std::size_t stride = std::size_t{plan.width} * 3;
    while (auto* slot = queue.to_take()) {
      for (std::uint32_t i = 0; i < slot->rows; ++i) rows[i] = slot->data.data() + i * stride;
      jpeg_write_scanlines(&c.cinfo, rows.data(), slot->rows);
      queue.taken();
    }
    if (c.cinfo.next_scanline != plan.height) return false;
    jpeg_finish_compress(&c.cinfo);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Inflates and unfilters the IDAT run into the queue; false on any damage.
bool decode_rows(int fd, const Plan& plan, RowQueue& queue) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  const std::size_t bpp = plan.channels * plan.depth / 8, n = std::size_t{plan.width} * bpp;
  // Rows gather in a picture of the file's own layout and are turned into RGB
  // a batch at a time by the same conversion the general road uses.
  Picture batch = Picture::make(plan.width, kBatchRows, layout_of(plan));
  std::vector<std::uint8_t> raw[2] = {std::vector<std::uint8_t>(n + 1), std::vector<std::uint8_t>(n + 1, 0)};
  std::vector<std::uint8_t> input(kReadBlock);
  std::size_t chunk = 0;
  std::uint64_t chunk_done = 0;
  std::uint32_t crc = 0;
  std::uint32_t y = 0;
  bool stream_end = false;
  while (y < plan.height) {
    if (stop_asked(y)) return false;
    std::uint8_t* row = raw[y & 1].data();
    const std::uint8_t* prev = raw[(y + 1) & 1].data() + 1;
    z.next_out = row;
    z.avail_out = static_cast<uInt>(n + 1);
    while (z.avail_out > 0) {
      if (z.avail_in == 0) {
        if (stream_end || chunk >= plan.idat.size()) return false;
        const IdatRun& run = plan.idat[chunk];
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, run.length - chunk_done));
        if (take > 0 && !read_at(fd, input.data(), take, run.at + chunk_done)) return false;
        crc = static_cast<std::uint32_t>(::crc32(chunk_done == 0 ? ::crc32(0, reinterpret_cast<const Bytef*>("IDAT"), 4) : crc,
                                                 input.data(), static_cast<uInt>(take)));
        chunk_done += take;
        if (chunk_done == run.length) {
          if (crc != run.crc) return false;
          ++chunk;
          chunk_done = 0;
        }
        z.next_in = input.data();
        z.avail_in = static_cast<uInt>(take);
        if (take == 0) continue;
      }
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        stream_end = true;
        if (z.avail_out > 0) return false;
      } else if (rc != Z_OK) {
        return false;
      }
    }
    if (!png_unfilter_row(row[0], row + 1, prev, n, bpp)) return false;
    const std::uint32_t in_batch = y % kBatchRows;
    std::uint8_t* to = batch.row(in_batch);
    if (plan.depth == 8) {
      std::memcpy(to, row + 1, n);
    } else {
      for (std::size_t i = 0; i + 1 < n; i += 2) {  // stored in machine order
        to[i] = row[i + 2];
        to[i + 1] = row[i + 1];
      }
    }
    ++y;
    if (in_batch + 1 == kBatchRows || y == plan.height) {
      RowQueue::Slot* slot = queue.to_fill();
      if (!slot) return false;
      batch.height = in_batch + 1;
      if (batch.layout == PixelLayout::Rgb8) {
        std::memcpy(slot->data.data(), batch.data.data(), batch.stride() * batch.height);
      } else {
        const Picture rgb = flatten_on_white(batch);
        std::memcpy(slot->data.data(), rgb.data.data(), rgb.stride() * rgb.height);
      }
      slot->rows = batch.height;
      batch.height = kBatchRows;
      queue.filled();
    }
  }
  return true;
}

}  // namespace

std::optional<CodecResult<void>> stream_png_to_jpeg(const std::filesystem::path& input,
                                                    const std::filesystem::path& output, int quality) {
  const pellucora_platform::UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::nullopt;
  struct stat st{};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto plan = plan_of(in.get(), static_cast<std::uint64_t>(st.st_size));
  if (!plan) return std::nullopt;
  pellucora_platform::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return std::nullopt;

  RowQueue queue(std::size_t{plan->width} * 3 * kBatchRows);
  std::atomic<bool> encoded{false};
  std::thread encoder([&] {
    encoded = encode_rows(queue, *plan, quality, out.get());
    // An encoder that stopped early must not leave the reader waiting.
    queue.stop();
  });
  const bool decoded = decode_rows(in.get(), *plan, queue);
  if (decoded) queue.finish();
  else queue.stop();
  encoder.join();
  // A stopped run does not try the general road.
  if (!decoded && pellucora_platform::stop_requested()) return CodecResult<void>(std::unexpected(stopped_error()));
  if (!decoded || !encoded) return std::nullopt;
  if (::close(out.release()) != 0) return std::nullopt;
  return CodecResult<void>{};
}

}  // namespace pellucora_codec::detail
