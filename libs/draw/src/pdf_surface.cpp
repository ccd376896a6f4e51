#include "pellucora/draw/pdf_surface.hpp"

#include <hb-ot.h>
#include <hb-subset.h>
#include <hb.h>
#include <libdeflate.h>

#include "pellucora/draw/text_layout.hpp"
#include "pellucora/platform/text.hpp"
#include "shaping.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <unordered_map>
#include <utility>

namespace pellucora_draw {

// The file is written here rather than through a drawing library's PDF
// surface: pages of text are a few operators per word, and a general surface
// records, analyses and replays every glyph before writing it, which cost
// most of the time of a conversion. Fonts are embedded as Type 0 fonts with
// their glyph ids kept (Identity-H), subset by HarfBuzz; nothing in the file
// depends on the time or the machine, so the same document gives the same bytes.

namespace {

void put(std::string& out, double v) {
  if (!std::isfinite(v)) v = 0;
  v = std::clamp(v, -1e9, 1e9);
  double r = std::round(v * 1000) / 1000;
  if (r == 0) r = 0;  // no "-0"
  char buf[48];
  char* end;
  if (r == std::floor(r)) {
    end = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(r)).ptr;
  } else {
    end = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed, 3).ptr;
    while (end[-1] == '0') --end;
  }
  out.append(buf, end);
}

void put(std::string& out, std::size_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void put_hex4(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += kHex[(v >> 12) & 15];
  out += kHex[(v >> 8) & 15];
  out += kHex[(v >> 4) & 15];
  out += kHex[v & 15];
}

// zlib-wrapped deflate, as FlateDecode reads it; empty on failure.
std::string deflate(std::string_view data) {
  struct Compressor {
    // Level 4 writes files within a few per cent of level 6 in two thirds of the time.
    libdeflate_compressor* c = libdeflate_alloc_compressor(4);
    ~Compressor() {
      if (c) libdeflate_free_compressor(c);
    }
  };
  thread_local Compressor compressor;  // its tables are costly to set up for every stream
  if (!compressor.c) return {};
  std::string out(libdeflate_zlib_compress_bound(compressor.c, data.size()), '\0');
  const std::size_t size = libdeflate_zlib_compress(compressor.c, data.data(), data.size(), out.data(), out.size());
  out.resize(size);
  return out;
}

// UTF-8 to UTF-16BE code units in hex, as a CMap's destination; invalid bytes
// give U+FFFD.
void put_utf16_hex(std::string& out, std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t c = pellucora_platform::next_code_point(utf8, i);
    if (c >= 0x10000) {
      put_hex4(out, 0xD800 + ((c - 0x10000) >> 10));
      put_hex4(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put_hex4(out, c);
    }
  }
}

// A PDF name's characters: printable ASCII without delimiters.
std::string pdf_name(std::string_view s) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c > 0x20 && c < 0x7F && std::string_view("()<>[]{}/%#").find(ch) == std::string_view::npos) out += ch;
  }
  return out.substr(0, 100);
}

std::int16_t be16(const char* p) {
  return static_cast<std::int16_t>((static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]));
}

// Bytes of a font table, empty when the face has none.
std::string table(hb_face_t* face, hb_tag_t tag) {
  hb_blob_t* blob = hb_face_reference_table(face, tag);
  unsigned length = 0;
  const char* data = hb_blob_get_data(blob, &length);
  std::string out(data ? data : "", data ? length : 0);
  hb_blob_destroy(blob);
  return out;
}

}  // namespace

struct Shaped {
  struct Glyph {
    std::uint32_t index, cluster;
    std::int32_t x_offset, y_offset, x_advance;
    std::int32_t nominal;  // the glyph's own advance, as the file's widths give it
    std::uint32_t cluster_end;  // where its cluster's bytes end
  };
  std::vector<Glyph> glyphs;
};

namespace {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A face opened on one thread, kept there for the thread's next documents:
// HarfBuzz's parsed tables and shaping plans, and the words already shaped,
// serve every document that uses the same font bytes.
struct OpenFace {
  FontBytes bytes;
  std::uint32_t index = 0;
  hb_face_t* face = nullptr;
  hb_font_t* font = nullptr;
  double units = 0;
  bool cff = false;
  unsigned glyphs = 0;
  std::unordered_map<std::string, Shaped, StringHash, std::equal_to<>> shaped;

  OpenFace() = default;
  OpenFace(const OpenFace&) = delete;
  OpenFace& operator=(const OpenFace&) = delete;
  ~OpenFace() {
    if (font) hb_font_destroy(font);
    if (face) hb_face_destroy(face);
  }
};

std::shared_ptr<OpenFace> open_face(FontBytes bytes, std::uint32_t index) {
  thread_local std::vector<std::shared_ptr<OpenFace>> recent;
  for (const auto& f : recent) {
    if (f->bytes == bytes && f->index == index) return f;
  }
  if (!bytes || bytes->empty() || bytes->size() > 0x7FFFFFFF) return nullptr;
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes->data()), static_cast<unsigned>(bytes->size()),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  const unsigned count = hb_face_count(blob);
  hb_face_t* face = index < count ? hb_face_create(blob, index) : nullptr;
  hb_blob_destroy(blob);
  if (!face) return nullptr;
  auto f = std::make_shared<OpenFace>();
  f->bytes = std::move(bytes);
  f->index = index;
  f->face = face;
  const auto has = [&](const char* tag) {
    hb_blob_t* t = hb_face_reference_table(face, hb_tag_from_string(tag, 4));
    const bool present = hb_blob_get_length(t) > 0;
    hb_blob_destroy(t);
    return present;
  };
  const bool glyf = has("glyf") && has("loca");
  f->cff = !glyf && has("CFF ");
  f->glyphs = hb_face_get_glyph_count(face);
  // Scalable outlines, a character map and a sane em are what layout needs.
  if ((!glyf && !f->cff) || !has("cmap") || !has("head") || f->glyphs == 0) return nullptr;
  f->units = hb_face_get_upem(face);
  f->font = hb_font_create(face);
  hb_font_set_scale(f->font, static_cast<int>(f->units), static_cast<int>(f->units));
  if (recent.size() >= 8) recent.erase(recent.begin());
  recent.push_back(f);
  return f;
}

}  // namespace

namespace {

// A mapping longer than this goes into an /ActualText span instead: readers
// refuse long destinations in a character map (poppler stops at 256 bytes of hex).
constexpr std::size_t kMostMappedUnits = 32;

std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

}  // namespace

// The operators of one text object: fonts, positions and glyph codes, with
// each glyph placed by a shift in a TJ array where it follows the one before.
struct GlyphWriter {
  std::string& out;
  bool open = false;       // inside BT ... ET
  bool in_array = false;   // inside [ ... ] TJ
  bool in_string = false;  // inside < ... > of glyph codes
  bool placed = false;
  double cur_x = 0, cur_y = 0;
  std::size_t font = SIZE_MAX;
  double size = 0;

  void end_string() {
    if (in_string) out += '>';
    in_string = false;
  }
  void end_array() {
    end_string();
    if (in_array) out += "] TJ\n";
    in_array = false;
  }
  void use_font(std::size_t id, double at) {
    if (!open) out += "BT\n", open = true;
    if (id == font && at == size) return;
    end_array();
    out += "/F";
    put(out, id);
    out += ' ';
    put(out, at);
    out += " Tf\n";
    font = id;
    size = at;
  }
  // `reach`: how much further than its own advance the glyph's displacement goes (character
  // spacing for this glyph alone).
  void glyph(std::uint32_t index, double gx, double gy, double advance, double reach = 0) {
    if (reach != 0) {
      end_array();
      put(out, reach);
      out += " Tc\n";
      placed = false;
    }
    if (!placed || gy != cur_y || std::abs(gx - cur_x) > size * 8) {
      end_array();
      out += "1 0 0 -1 ";
      put(out, gx);
      out += ' ';
      put(out, gy);
      out += " Tm\n";
      placed = true;
    } else if (const double shift = (cur_x - gx) * 1000 / size; std::abs(shift) >= 0.001) {
      end_string();
      if (!in_array) out += '[', in_array = true;
      put(out, shift);
    }
    if (!in_array) out += '[', in_array = true;
    if (!in_string) out += '<', in_string = true;
    put_hex4(out, index);
    cur_x = gx + advance + reach;
    cur_y = gy;
    if (reach != 0) {
      end_array();
      out += "0 Tc\n";
    }
  }
  // A marked-content span whose glyphs read back as the text.
  void begin_span(std::string_view text) {
    end_array();
    out += "/Span <</ActualText <FEFF";
    put_utf16_hex(out, text);
    out += ">>> BDC\n";
  }
  void end_span() {
    end_array();
    out += "EMC\n";
  }
  void finish() {
    end_array();
    if (open) out += "ET\n";
  }
};

struct PdfSurface::Impl {
  struct Font {
    std::shared_ptr<OpenFace> open;
    std::size_t object = 0;  // the Type 0 font
    // By glyph: 0 not drawn in this file, 1 drawn and mapped to its text, 2 drawn without a text of its own.
    std::vector<std::uint8_t> state;
    std::map<std::uint32_t, std::string> used;  // glyph -> the text the character map gives it ("" for none)
    // The glyph is drawn for this text alone; false when the map already gives it another text, so
    // this use must say its text another way.
    bool claim(std::uint32_t glyph, std::string_view text) {
      if (glyph >= state.size()) return false;
      if (state[glyph] != 1) {
        state[glyph] = 1;
        used[glyph] = std::string(text);
        return true;
      }
      return used[glyph] == text;
    }
    // The glyph is drawn as part of a text that says itself; `text` is what the character map gives
    // it while no lone use claims it, for readers that take the map rather than the span's text.
    void include(std::uint32_t glyph, std::string_view text) {
      if (glyph >= state.size() || state[glyph] != 0) return;
      state[glyph] = 2;
      used.emplace(glyph, std::string(text));
    }
  };
  std::vector<Font> fonts;
  std::vector<std::string> objects{std::string()};  // bodies by object number; 0 unused
  // Where the file goes as it is made: the finished objects are handed on and their bodies let go.
  std::function<bool(std::string_view)> sink;
  bool sink_failed = false;
  std::size_t written = 0;           // bytes handed to the sink
  std::vector<std::size_t> offsets;  // by object number; 0 while not written

  void emit(std::string_view data) {
    if (!sink_failed && !sink(data)) sink_failed = true;
    written += data.size();
  }
  void emit_header() { emit("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n"); }
  void write_object(std::size_t i) {
    if (offsets.size() <= i) offsets.resize(i + 1, 0);
    offsets[i] = written;
    std::string head;
    put(head, i);
    head += " 0 obj\n";
    emit(head);
    emit(objects[i]);
    emit("\nendobj\n");
    std::string().swap(objects[i]);
  }
  std::vector<std::size_t> pages;
  std::string content;  // the open page's operators
  bool page_open = false;
  bool finished = false;
  hb_buffer_t* buffer = nullptr;

  static constexpr std::size_t kCatalog = 1, kPages = 2, kResources = 3;

  Impl() { objects.resize(4); }
  ~Impl() {
    if (buffer) hb_buffer_destroy(buffer);
  }

  std::size_t add_object(std::string body = {}) {
    objects.push_back(std::move(body));
    return objects.size() - 1;
  }

  std::size_t add_stream(std::string_view dict_entries, std::string_view data, bool compress) {
    std::string packed;
    if (compress) packed = deflate(data);
    const bool deflated = compress && !packed.empty();
    const std::string_view body = deflated ? std::string_view(packed) : data;
    std::string o = "<<";
    o += dict_entries;
    if (deflated) o += " /Filter /FlateDecode";
    o += " /Length ";
    put(o, body.size());
    o += " >>\nstream\n";
    o += body;
    o += "\nendstream";
    return add_object(std::move(o));
  }

  double page_width = 595, page_height = 842;

  void close_page() {
    if (!page_open) return;
    const std::size_t stream = add_stream("", content, true);
    std::string o = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ";
    put(o, page_width);
    o += ' ';
    put(o, page_height);
    o += "] /Resources 3 0 R /Contents ";
    put(o, stream);
    o += " 0 R >>";
    pages.push_back(add_object(std::move(o)));
    content.clear();
    page_open = false;
    if (sink) {
      write_object(stream);
      write_object(pages.back());
    }
  }

  std::expected<void, std::string> write_font(Font& f);
  template <typename Place>
  void write_cluster(GlyphWriter& w, Font& f, const std::uint32_t* glyphs, std::size_t count, std::string_view text,
                     Place&& place);
};

// Writes the glyphs of one cluster (its text's glyphs, in drawing order) with
// their text for extraction: a lone glyph that always stands for the same text
// goes through the font's character map, anything else (several glyphs, a
// glyph shared by other texts, a very long cluster) in an /ActualText span.
template <typename Place>
void PdfSurface::Impl::write_cluster(GlyphWriter& w, Font& f, const std::uint32_t* glyphs, std::size_t count,
                                     std::string_view text, Place&& place) {
  bool mapped = false;
  if (count == 1 && glyphs[0] != 0 && !text.empty() && utf16_units(text) <= kMostMappedUnits) {
    mapped = f.claim(glyphs[0], text);
  }
  // A character the font lacks reads back as the replacement character, not as a text the page
  // does not show.
  const bool missing = std::all_of(glyphs, glyphs + count, [](std::uint32_t g) { return g == 0; });
  if (mapped || missing) {
    if (missing) f.claim(0, "\uFFFD");
    for (std::size_t k = 0; k < count; ++k) place(k);
    return;
  }
  // Each glyph of the cluster gets a map entry too: the characters it is the font's own glyph for,
  // and the cluster's other characters on its first glyph that stands for none of its own.
  std::vector<std::string> texts(count);
  std::string rest;
  // Each glyph's places in the cluster, and how many of them have their character: a cluster of
  // many marks costs its length, not its square.
  std::unordered_map<std::uint32_t, std::pair<std::vector<std::size_t>, std::size_t>> places;
  for (std::size_t k = 0; k < count; ++k) places[glyphs[k]].first.push_back(k);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = pellucora_platform::next_code_point(text, i);
    hb_codepoint_t nominal = 0;
    bool placed = false;
    if (hb_font_get_nominal_glyph(f.open->font, c, &nominal) && nominal != 0) {
      if (auto it = places.find(nominal); it != places.end() && it->second.second < it->second.first.size()) {
        texts[it->second.first[it->second.second++]] = text.substr(at, i - at);
        placed = true;
      }
    }
    if (!placed) rest += text.substr(at, i - at);
  }
  for (std::size_t k = 0; k < count && !rest.empty(); ++k) {
    if (glyphs[k] != 0 && texts[k].empty()) texts[k] = std::exchange(rest, {});
  }
  // A glyph left with no character of its own (one part of a vowel written in two) maps to a
  // zero-width non-joiner: it adds nothing visible, where no entry would read as U+FFFD.
  for (std::size_t k = 0; k < count; ++k) {
    if (texts[k].empty()) texts[k] = "\u200C";
  }
  for (std::size_t k = 0; k < count; ++k) {
    if (glyphs[k] == 0) {
      f.claim(0, "\uFFFD");  // a character the font lacks reads back as the replacement character elsewhere
    } else {
      f.include(glyphs[k], utf16_units(texts[k]) <= kMostMappedUnits ? std::string_view(texts[k]) : std::string_view());
    }
  }
  if (text.empty()) {
    for (std::size_t k = 0; k < count; ++k) place(k);
    return;
  }
  w.begin_span(text);
  for (std::size_t k = 0; k < count; ++k) place(k);
  w.end_span();
}

PdfSurface::PdfSurface() : impl_(std::make_unique<Impl>()) {}

PdfSurface::~PdfSurface() = default;

std::optional<PdfSurface::FontId> PdfSurface::load_font(FontBytes bytes, std::uint32_t index) {
  auto open = open_face(std::move(bytes), index);
  if (!open) return std::nullopt;
  Impl::Font font;
  font.state.assign(open->glyphs, 0);
  font.open = std::move(open);
  font.object = impl_->add_object();
  impl_->fonts.push_back(std::move(font));
  return impl_->fonts.size() - 1;
}

std::optional<double> PdfSurface::advance_em(FontId id, char32_t c) const {
  const OpenFace& f = *impl_->fonts.at(id).open;
  hb_codepoint_t glyph = 0;
  if (!hb_font_get_nominal_glyph(f.font, c, &glyph) || glyph == 0) return std::nullopt;
  return static_cast<double>(hb_font_get_glyph_h_advance(f.font, glyph)) / f.units;
}

void PdfSurface::begin_page(double width, double height) {
  impl_->close_page();
  impl_->page_width = width;
  impl_->page_height = height;
  impl_->page_open = true;
  // y grows downwards from the top, as every caller's coordinates do.
  impl_->content = "1 0 0 -1 0 ";
  put(impl_->content, height);
  impl_->content += " cm\n";
}

void PdfSurface::show_text(FontId id, std::string_view text, double x, double baseline, double size) {
  show_pieces(id, {TextPiece{text, x}}, baseline, size);
}

const Shaped& PdfSurface::shape(FontId id, std::string_view text) {
  OpenFace& f = *impl_->fonts.at(id).open;
  if (auto found = f.shaped.find(text); found != f.shaped.end()) return found->second;
  // A bound on what a thread keeps (a few MiB a face) for texts without repeats.
  if (f.shaped.size() >= 16384) f.shaped.clear();
  if (!impl_->buffer) impl_->buffer = hb_buffer_create();
  hb_buffer_t* buffer = impl_->buffer;
  hb_buffer_clear_contents(buffer);
  hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), 0, static_cast<int>(text.size()));
  hb_buffer_guess_segment_properties(buffer);
  // As a laid-out line's runs are shaped: left to right, invisible characters get no glyph.
  hb_buffer_set_flags(buffer, hb_buffer_get_direction(buffer) == HB_DIRECTION_RTL
                                  ? HB_BUFFER_FLAG_DEFAULT
                                  : HB_BUFFER_FLAG_REMOVE_DEFAULT_IGNORABLES);
  if (const char* language = language_of_script(hb_buffer_get_script(buffer))) {
    hb_buffer_set_language(buffer, hb_language_from_string(language, -1));
  }
  hb_shape(f.font, buffer, nullptr, 0);
  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
  std::vector<std::uint32_t> starts;
  for (unsigned i = 0; i < count; ++i) starts.push_back(info[i].cluster);
  // A cluster's characters run up to the next cluster in text order, in
  // either direction of writing.
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  Shaped shaped;
  shaped.glyphs.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    const auto next = std::upper_bound(starts.begin(), starts.end(), info[i].cluster);
    shaped.glyphs.push_back({info[i].codepoint, info[i].cluster, pos[i].x_offset, pos[i].y_offset, pos[i].x_advance,
                             hb_font_get_glyph_h_advance(f.font, info[i].codepoint),
                             next == starts.end() ? static_cast<std::uint32_t>(text.size()) : *next});
  }
  return f.shaped.emplace(std::string(text), std::move(shaped)).first->second;
}

void PdfSurface::show_pieces(FontId id, const std::vector<TextPiece>& pieces, double baseline, double size) {
  if (!impl_->page_open) begin_page(impl_->page_width, impl_->page_height);
  Impl::Font& f = impl_->fonts.at(id);
  const double scale = size / f.open->units;
  GlyphWriter w{impl_->content};
  std::vector<std::uint32_t> cluster;
  for (const TextPiece& piece : pieces) {
    if (piece.text.empty()) continue;
    const Shaped& shaped = shape(id, piece.text);
    double pen = 0;
    for (std::size_t i = 0; i < shaped.glyphs.size();) {
      std::size_t j = i + 1;
      while (j < shaped.glyphs.size() && shaped.glyphs[j].cluster == shaped.glyphs[i].cluster) ++j;
      const Shaped::Glyph& first = shaped.glyphs[i];
      cluster.clear();
      for (std::size_t k = i; k < j; ++k) cluster.push_back(shaped.glyphs[k].index);
      const std::string_view text = first.cluster < first.cluster_end && first.cluster_end <= piece.text.size()
                                        ? piece.text.substr(first.cluster, first.cluster_end - first.cluster)
                                        : std::string_view();
      w.use_font(id, size);
      double cluster_end = pen;
      for (std::size_t k = i; k < j; ++k) cluster_end += shaped.glyphs[k].x_advance;
      impl_->write_cluster(w, f, cluster.data(), cluster.size(), text, [&](std::size_t k) {
        const Shaped::Glyph& g = shaped.glyphs[i + k];
        // As in a laid-out line: the cluster's last glyph reaches to the cluster's end.
        const double reach =
            j - i > 1 && k + 1 == j - i ? std::max(0.0, (cluster_end - pen - g.x_offset - g.nominal) * scale) : 0.0;
        w.glyph(g.index, piece.x + (pen + g.x_offset) * scale, baseline - g.y_offset * scale, g.nominal * scale,
                reach > 0.001 ? reach : 0.0);
        pen += g.x_advance;
      });
      i = j;
    }
  }
  w.finish();
}

double PdfSurface::show_line(std::u32string_view text, const std::vector<LineRun>& runs, double x, bool from_right,
                             double baseline, double size) {
  if (!impl_->page_open) begin_page(impl_->page_width, impl_->page_height);
  if (!impl_->buffer) impl_->buffer = hb_buffer_create();
  struct Glyph {
    std::uint32_t index, cluster;
    double x_offset, y_offset, advance, nominal;  // in points
  };
  struct Placed {
    std::size_t run;
    std::vector<Glyph> glyphs;
  };
  std::vector<Placed> shaped;
  double width = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const LineRun& run = runs[r];
    if (run.start >= run.end || run.end > text.size()) continue;
    const OpenFace& f = *impl_->fonts.at(run.font).open;
    const double scale = size / f.units;
    detail::shape_run(f.font, impl_->buffer, text, run.start, run.end, run.script, run.right_to_left);
    unsigned count = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(impl_->buffer, &count);
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(impl_->buffer, &count);
    Placed p{r, {}};
    p.glyphs.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      p.glyphs.push_back({info[i].codepoint, info[i].cluster, pos[i].x_offset * scale, pos[i].y_offset * scale,
                          pos[i].x_advance * scale, hb_font_get_glyph_h_advance(f.font, info[i].codepoint) * scale});
      width += pos[i].x_advance * scale;
    }
    shaped.push_back(std::move(p));
  }
  GlyphWriter w{impl_->content};
  double pen = from_right ? x - width : x;
  std::vector<std::uint32_t> starts, cluster;
  std::vector<std::size_t> order;
  std::vector<double> xs;
  std::string utf8;
  for (const Placed& p : shaped) {
    const LineRun& run = runs[p.run];
    Impl::Font& f = impl_->fonts.at(run.font);
    // A cluster's characters run up to the next cluster in text order, in either direction.
    starts.clear();
    for (const Glyph& g : p.glyphs) starts.push_back(g.cluster);
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    // A run shaped to no glyph (a byte order mark, a lone joiner) names no font: a font that draws
    // nothing is left out of the page's resources.
    if (p.glyphs.empty()) continue;
    w.use_font(run.font, size);
    for (std::size_t i = 0; i < p.glyphs.size();) {
      std::size_t j = i + 1;
      while (j < p.glyphs.size() && p.glyphs[j].cluster == p.glyphs[i].cluster) ++j;
      const std::uint32_t begin = p.glyphs[i].cluster;
      const auto next = std::upper_bound(starts.begin(), starts.end(), begin);
      const std::size_t end = next == starts.end() ? run.end : *next;
      utf8.clear();
      for (std::size_t k = begin; k < end && k < text.size(); ++k) pellucora_platform::append_utf8(utf8, text[k]);
      // Placed in drawing order, written in reading order: a right-to-left cluster's marks follow
      // their base, so readers that join glyphs by position keep them in the word.
      order.clear();
      xs.clear();
      for (std::size_t k = i; k < j; ++k) {
        order.push_back(k);
        xs.push_back(pen + p.glyphs[k].x_offset);
        pen += p.glyphs[k].advance;
      }
      if (run.right_to_left) std::reverse(order.begin(), order.end());
      cluster.clear();
      for (std::size_t k : order) cluster.push_back(p.glyphs[k].index);
      // A cluster's last glyph written is mostly a mark placed back over its base, in either
      // direction: its displacement is stretched to the cluster's end, so readers that measure the
      // cluster's text from its glyphs' displacements give it the whole cluster's width and no gap
      // opens inside the word.
      const double cluster_end = pen;
      impl_->write_cluster(w, f, cluster.data(), cluster.size(), utf8, [&](std::size_t k) {
        const Glyph& g = p.glyphs[order[k]];
        const double x_at = xs[order[k] - i];
        const double reach =
            cluster.size() > 1 && k + 1 == cluster.size() ? std::max(0.0, cluster_end - (x_at + g.nominal)) : 0.0;
        w.glyph(g.index, x_at, baseline - g.y_offset, g.nominal, reach > 0.001 ? reach : 0.0);
      });
      i = j;
    }
  }
  w.finish();
  return width;
}

double PdfSurface::run_width(FontId font, std::u32string_view text, std::size_t start, std::size_t end,
                             std::uint32_t script, bool right_to_left, double size) {
  if (start >= end || end > text.size()) return 0;
  if (!impl_->buffer) impl_->buffer = hb_buffer_create();
  const OpenFace& f = *impl_->fonts.at(font).open;
  detail::shape_run(f.font, impl_->buffer, text, start, end, script, right_to_left);
  unsigned count = 0;
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(impl_->buffer, &count);
  double units = 0;
  for (unsigned i = 0; i < count; ++i) units += pos[i].x_advance;
  return units * size / f.units;
}

void PdfSurface::stroke_rect(double x, double y, double width, double height, double line, double grey) {
  if (!impl_->page_open) begin_page(impl_->page_width, impl_->page_height);
  std::string& out = impl_->content;
  put(out, line);
  out += " w 10 M 0 j 0 J ";
  put(out, grey);
  out += " G\n";
  put(out, x);
  out += ' ';
  put(out, y);
  out += ' ';
  put(out, width);
  out += ' ';
  put(out, height);
  out += " re S\n";
}

std::expected<void, std::string> PdfSurface::Impl::write_font(Font& f) {
  const auto& used = f.used;
  hb_face_t* face = f.open->face;
  hb_font_t* font = f.open->font;
  const double units = f.open->units;
  const bool cff = f.open->cff;
  // The subset keeps the glyph ids, so the content's codes are the ids.
  hb_subset_input_t* input = hb_subset_input_create_or_fail();
  if (!input) return std::unexpected(std::string("out of memory"));
  hb_set_t* glyphs = hb_subset_input_glyph_set(input);
  hb_set_add(glyphs, 0);
  for (const auto& [glyph, text] : used) hb_set_add(glyphs, glyph);
  hb_subset_input_set_flags(input, HB_SUBSET_FLAGS_RETAIN_GIDS);
  // Layout tables are of no use to a PDF reader, and dropping them spares the
  // subsetter following their substitutions.
  hb_set_t* drop = hb_subset_input_set(input, HB_SUBSET_SETS_DROP_TABLE_TAG);
  for (const char* tag : {"GSUB", "GPOS", "GDEF", "BASE", "JSTF", "MATH", "kern", "morx", "mort", "kerx", "DSIG",
                          "hdmx", "LTSH", "VDMX", "vhea", "vmtx", "VORG", "COLR", "CPAL", "SVG ", "sbix", "CBDT",
                          "CBLC", "EBDT", "EBLC", "EBSC", "gvar", "fvar", "avar", "HVAR", "MVAR", "STAT"}) {
    hb_set_add(drop, hb_tag_from_string(tag, 4));
  }
  hb_face_t* subset = hb_subset_or_fail(face, input);
  hb_subset_input_destroy(input);
  if (!subset) return std::unexpected(std::string("a font could not be subset"));
  hb_blob_t* blob = hb_face_reference_blob(subset);
  unsigned length = 0;
  const char* data = hb_blob_get_data(blob, &length);
  const std::string file(data ? data : "", data ? length : 0);
  hb_blob_destroy(blob);
  hb_face_destroy(subset);
  if (file.empty()) return std::unexpected(std::string("a font could not be subset"));

  // The subset's name tag: six capitals from the glyphs used, the same for the
  // same glyphs.
  std::uint32_t hash = 2166136261u;
  for (const auto& [glyph, text] : used) hash = (hash ^ glyph) * 16777619u;
  std::string tag;
  for (int i = 0; i < 6; ++i, hash /= 26) tag += static_cast<char>('A' + hash % 26);
  char name_buf[128];
  unsigned name_len = sizeof name_buf;
  name_len = hb_ot_name_get_utf8(face, HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, &name_len, name_buf)
                 ? std::min<unsigned>(name_len, sizeof name_buf - 1)
                 : 0;
  std::string base = pdf_name(std::string_view(name_buf, name_len));
  if (base.empty()) base = "Font";
  const std::string name = tag + "+" + base;

  const double k = 1000.0 / units;
  const std::string head = table(face, HB_TAG('h', 'e', 'a', 'd'));
  std::array<double, 4> bbox{0, 0, 0, 0};
  if (head.size() >= 54) {
    for (int i = 0; i < 4; ++i) bbox[i] = be16(head.data() + 36 + 2 * i) * k;
  }
  hb_position_t ascent = 0, descent = 0, cap = 0;
  hb_ot_metrics_get_position_with_fallback(font, HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER, &ascent);
  hb_ot_metrics_get_position_with_fallback(font, HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER, &descent);
  hb_ot_metrics_get_position_with_fallback(font, HB_OT_METRICS_TAG_CAP_HEIGHT, &cap);
  const double angle = hb_style_get_value(font, HB_STYLE_TAG_SLANT_ANGLE);
  const double weight = hb_style_get_value(font, HB_STYLE_TAG_WEIGHT);
  const std::string post = table(face, HB_TAG('p', 'o', 's', 't'));
  const bool fixed = post.size() >= 16 && (post[12] | post[13] | post[14] | post[15]) != 0;

  const std::size_t file_obj =
      add_stream(cff ? std::string(" /Subtype /OpenType") : " /Length1 " + std::to_string(file.size()), file, true);
  std::string d = "<< /Type /FontDescriptor /FontName /" + name + " /Flags ";
  put(d, std::size_t{32} + (angle != 0 ? 64 : 0) + (fixed ? 1 : 0));
  d += " /FontBBox [";
  for (int i = 0; i < 4; ++i) {
    if (i) d += ' ';
    put(d, bbox[i]);
  }
  d += "] /ItalicAngle ";
  put(d, angle);
  d += " /Ascent ";
  put(d, ascent * k);
  d += " /Descent ";
  put(d, descent * k);
  d += " /CapHeight ";
  put(d, cap * k);
  d += " /StemV ";
  put(d, 10 + 220 * std::pow(std::clamp(weight, 100.0, 900.0) / 1000.0, 2));
  d += cff ? " /FontFile3 " : " /FontFile2 ";
  put(d, file_obj);
  d += " 0 R >>";
  const std::size_t descriptor = add_object(std::move(d));

  std::string c = cff ? "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /" : "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /";
  c += name;
  c += " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor ";
  put(c, descriptor);
  c += " 0 R /DW 0 /W [";
  // Runs of consecutive glyphs share one array of widths.
  std::uint32_t run_end = UINT32_MAX;
  for (const auto& [glyph, text] : used) {
    if (glyph != run_end) {
      if (run_end != UINT32_MAX) c += ']';
      c += ' ';
      put(c, std::size_t{glyph});
      c += " [";
    } else {
      c += ' ';
    }
    put(c, hb_font_get_glyph_h_advance(font, glyph) * k);
    run_end = glyph + 1;
  }
  if (run_end != UINT32_MAX) c += ']';
  c += " ]";
  if (!cff) c += " /CIDToGIDMap /Identity";
  c += " >>";
  const std::size_t cid_font = add_object(std::move(c));

  std::string cmap =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n/CIDSystemInfo << /Registry (Adobe) "
      "/Ordering (UCS) /Supplement 0 >> def\n/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  std::vector<std::pair<std::uint32_t, const std::string*>> mapped;
  for (const auto& [glyph, text] : used) {
    if (!text.empty() && glyph <= 0xFFFF) mapped.emplace_back(glyph, &text);
  }
  for (std::size_t i = 0; i < mapped.size(); i += 100) {
    const std::size_t n = std::min<std::size_t>(100, mapped.size() - i);
    put(cmap, n);
    cmap += " beginbfchar\n";
    for (std::size_t j = i; j < i + n; ++j) {
      cmap += '<';
      put_hex4(cmap, mapped[j].first);
      cmap += "> <";
      put_utf16_hex(cmap, mapped[j].second->substr(0, 256));
      cmap += ">\n";
    }
    cmap += "endbfchar\n";
  }
  cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  const std::size_t to_unicode = add_stream("", cmap, true);

  std::string t = "<< /Type /Font /Subtype /Type0 /BaseFont /" + name + " /Encoding /Identity-H /DescendantFonts [";
  put(t, cid_font);
  t += " 0 R] /ToUnicode ";
  put(t, to_unicode);
  t += " 0 R >>";
  objects[f.object] = std::move(t);
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> PdfSurface::finish() {
  if (impl_->finished) return std::unexpected(std::string("the file was already finished"));
  impl_->finished = true;
  Impl& s = *impl_;
  // A file always has a page, blank when nothing was drawn.
  if (s.pages.empty() && !s.page_open) begin_page(s.page_width, s.page_height);
  s.close_page();

  std::string resources = "<< /Font <<";
  for (std::size_t i = 0; i < s.fonts.size(); ++i) {
    Impl::Font& f = s.fonts[i];
    if (f.used.empty()) {
      s.objects[f.object] = "null";
      continue;
    }
    if (auto written = s.write_font(f); !written) return std::unexpected(written.error());
    resources += " /F";
    put(resources, i);
    resources += ' ';
    put(resources, f.object);
    resources += " 0 R";
  }
  resources += " >> >>";
  s.objects[Impl::kResources] = std::move(resources);
  s.objects[Impl::kCatalog] = "<< /Type /Catalog /Pages 2 0 R >>";
  std::string kids = "<< /Type /Pages /Kids [";
  for (std::size_t page : s.pages) {
    put(kids, page);
    kids += " 0 R ";
  }
  kids += "] /Count ";
  put(kids, s.pages.size());
  kids += " >>";
  s.objects[Impl::kPages] = std::move(kids);

  // Without a sink the whole file is made here, its objects in number order.
  std::string file;
  const bool streamed = static_cast<bool>(s.sink);
  if (!streamed) {
    std::size_t total = 64;
    for (const std::string& o : s.objects) total += o.size() + 40;
    file.reserve(total + 20 * s.objects.size());
    s.sink = [&](std::string_view data) {
      file += data;
      return true;
    };
    s.emit_header();
  }
  s.offsets.resize(s.objects.size(), 0);
  for (std::size_t i = 1; i < s.objects.size(); ++i) {
    if (s.offsets[i] == 0) s.write_object(i);
  }
  const std::size_t xref = s.written;
  std::string tail = "xref\n0 ";
  put(tail, s.objects.size());
  tail += "\n0000000000 65535 f \n";
  char entry[24];
  for (std::size_t i = 1; i < s.objects.size(); ++i) {
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", s.offsets[i]);
    tail += entry;
    if (tail.size() >= (1u << 16)) {
      s.emit(tail);
      tail.clear();
    }
  }
  tail += "trailer\n<< /Size ";
  put(tail, s.objects.size());
  tail += " /Root 1 0 R >>\nstartxref\n";
  put(tail, xref);
  tail += "\n%%EOF\n";
  s.emit(tail);
  s.objects.clear();
  s.sink = nullptr;
  if (s.sink_failed) return std::unexpected(std::string("the file could not be written"));
  if (streamed) return std::vector<std::uint8_t>();
  return std::vector<std::uint8_t>(file.begin(), file.end());
}

void PdfSurface::stream_to(std::function<bool(std::string_view)> sink) {
  if (impl_->sink || impl_->finished || !sink) return;
  impl_->sink = std::move(sink);
  impl_->emit_header();
  // Pages finished before now are written at the end with the rest.
}

}  // namespace pellucora_draw
