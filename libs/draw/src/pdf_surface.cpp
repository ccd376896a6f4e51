#include "pellucora/draw/pdf_surface.hpp"

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <hb-ot.h>
#include <hb.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_MODULE_H

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace pellucora_draw {

namespace {

// One FreeType library per writer. Cairo keeps recently used fonts in a
// process-wide cache and may release a writer's face later, on whatever thread
// happens to draw then; opening and closing faces therefore goes through the
// library's own lock, the pattern FreeType documents for a library reached from
// several threads.
struct Library {
  FT_Library library = nullptr;
  std::mutex lock;
  Library() {
    if (FT_Init_FreeType(&library) != 0) library = nullptr;
  }
  ~Library() {
    if (library) FT_Done_FreeType(library);
  }
};

// What a cairo font face needs alive for as long as cairo keeps the face.
struct FaceHold {
  std::shared_ptr<Library> library;
  FT_Face face = nullptr;
  FontBytes bytes;
};

void release_hold(void* data) {
  auto* hold = static_cast<FaceHold*>(data);
  {
    const std::lock_guard guard(hold->library->lock);
    FT_Done_Face(hold->face);
  }
  delete hold;
}

const cairo_user_data_key_t kHoldKey{};

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

struct Shaped {
  struct Glyph {
    std::uint32_t index, cluster;
    std::int32_t x_offset, y_offset, x_advance;
  };
  std::vector<Glyph> glyphs;
  bool backward = false;
};

struct PdfSurface::Impl {
  std::shared_ptr<Library> library = std::make_shared<Library>();
  std::vector<std::uint8_t> bytes;
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  bool page_open = false;
  bool finished = false;
  hb_buffer_t* buffer = nullptr;  // reused by every shaping call

  struct Font {
    FontBytes bytes;
    FT_Face measure = nullptr;  // our own face for look-ups; cairo's is separate
    double units = 0;
    cairo_font_face_t* cairo_face = nullptr;
    hb_font_t* shaper = nullptr;
    // Shaped words: the same word in the same font always shapes the same.
    std::unordered_map<std::string, Shaped> shaped;
  };
  std::vector<Font> fonts;

  ~Impl() {
    if (buffer) hb_buffer_destroy(buffer);
    if (cr) cairo_destroy(cr);
    if (surface) cairo_surface_destroy(surface);
    for (Font& f : fonts) {
      if (f.shaper) hb_font_destroy(f.shaper);
      if (f.cairo_face) cairo_font_face_destroy(f.cairo_face);
      if (f.measure) {
        const std::lock_guard guard(library->lock);
        FT_Done_Face(f.measure);
      }
    }
  }
};

PdfSurface::PdfSurface() : impl_(std::make_unique<Impl>()) {
  impl_->surface = cairo_pdf_surface_create_for_stream(append_bytes, &impl_->bytes, 595, 842);
  impl_->cr = cairo_create(impl_->surface);
}

PdfSurface::~PdfSurface() = default;

std::optional<PdfSurface::FontId> PdfSurface::load_font(FontBytes bytes, std::uint32_t index) {
  Library& library = *impl_->library;
  if (!library.library || !bytes || bytes->empty()) return std::nullopt;
  const auto open = [&](FT_Face* face) {
    const std::lock_guard guard(library.lock);
    return FT_New_Memory_Face(library.library, bytes->data(), static_cast<FT_Long>(bytes->size()),
                              static_cast<FT_Long>(index), face) == 0;
  };
  const auto close = [&](FT_Face face) {
    const std::lock_guard guard(library.lock);
    FT_Done_Face(face);
  };
  Impl::Font font;
  font.bytes = bytes;
  if (!open(&font.measure)) return std::nullopt;
  if (!FT_IS_SCALABLE(font.measure) || font.measure->units_per_EM == 0 || font.measure->charmap == nullptr) {
    close(font.measure);
    return std::nullopt;
  }
  font.units = font.measure->units_per_EM;
  FT_Face drawn = nullptr;
  if (!open(&drawn)) {
    close(font.measure);
    return std::nullopt;
  }
  font.cairo_face = cairo_ft_font_face_create_for_ft_face(drawn, 0);
  auto* hold = new FaceHold{impl_->library, drawn, bytes};
  if (cairo_font_face_set_user_data(font.cairo_face, &kHoldKey, hold, release_hold) != CAIRO_STATUS_SUCCESS) {
    release_hold(hold);
    cairo_font_face_destroy(font.cairo_face);
    close(font.measure);
    return std::nullopt;
  }
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes->data()), static_cast<unsigned>(bytes->size()),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, index);
  font.shaper = hb_font_create(face);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
  hb_font_set_scale(font.shaper, static_cast<int>(font.units), static_cast<int>(font.units));
  impl_->fonts.push_back(font);
  return impl_->fonts.size() - 1;
}

std::optional<double> PdfSurface::advance_em(FontId id, char32_t c) const {
  const Impl::Font& f = impl_->fonts.at(id);
  const FT_UInt glyph = FT_Get_Char_Index(f.measure, c);
  if (glyph == 0) return std::nullopt;
  FT_Fixed adv = 0;
  if (FT_Get_Advance(f.measure, glyph, FT_LOAD_NO_SCALE, &adv) != 0) return std::nullopt;
  return static_cast<double>(adv) / f.units;
}

void PdfSurface::begin_page(double width, double height) {
  if (impl_->page_open) cairo_show_page(impl_->cr);
  cairo_pdf_surface_set_size(impl_->surface, width, height);
  impl_->page_open = true;
}

void PdfSurface::show_text(FontId id, std::string_view text, double x, double baseline, double size) {
  show_pieces(id, {TextPiece{text, x}}, baseline, size);
}

const Shaped& PdfSurface::shape(FontId id, std::string_view text) {
  Impl::Font& f = impl_->fonts.at(id);
  const std::string key(text);
  if (auto found = f.shaped.find(key); found != f.shaped.end()) return found->second;
  if (f.shaped.size() > 50000) f.shaped.clear();  // a bound for documents without repeats
  if (!impl_->buffer) impl_->buffer = hb_buffer_create();
  hb_buffer_t* buffer = impl_->buffer;
  hb_buffer_clear_contents(buffer);
  hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), 0, static_cast<int>(text.size()));
  hb_buffer_guess_segment_properties(buffer);
  hb_shape(f.shaper, buffer, nullptr, 0);
  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
  Shaped shaped;
  shaped.backward = HB_DIRECTION_IS_BACKWARD(hb_buffer_get_direction(buffer));
  shaped.glyphs.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    shaped.glyphs.push_back({info[i].codepoint, info[i].cluster, pos[i].x_offset, pos[i].y_offset, pos[i].x_advance});
  }
  return f.shaped.emplace(key, std::move(shaped)).first->second;
}

void PdfSurface::show_pieces(FontId id, const std::vector<TextPiece>& pieces, double baseline, double size) {
  const Impl::Font& f = impl_->fonts.at(id);
  const double scale = size / f.units;
  std::string text;
  std::vector<cairo_glyph_t> glyphs;
  std::vector<cairo_text_cluster_t> clusters;
  // Clusters tie glyphs to the characters they came from, so text extraction
  // gives back the words even through ligatures. They are passed only when
  // every piece runs left to right, as one cluster list must.
  bool ordered = true;
  for (const TextPiece& piece : pieces) {
    if (piece.text.empty()) continue;
    const Shaped& shaped = shape(id, piece.text);
    double pen = 0;
    const auto& g = shaped.glyphs;
    for (const Shaped::Glyph& glyph : g) {
      glyphs.push_back({glyph.index, piece.x + (pen + glyph.x_offset) * scale, baseline - glyph.y_offset * scale});
      pen += glyph.x_advance;
    }
    if (shaped.backward || g.empty() || g[0].cluster != 0) ordered = false;
    for (std::size_t i = 0; i < g.size() && ordered;) {
      std::size_t j = i;
      while (j < g.size() && g[j].cluster == g[i].cluster) ++j;
      // The cluster's bytes end where the next cluster in text order starts.
      const std::uint32_t end = j < g.size() ? g[j].cluster : static_cast<std::uint32_t>(piece.text.size());
      if (end < g[i].cluster) ordered = false;
      clusters.push_back({static_cast<int>(end - g[i].cluster), static_cast<int>(j - i)});
      i = j;
    }
    text += piece.text;
  }
  if (glyphs.empty()) return;
  cairo_t* cr = impl_->cr;
  cairo_set_font_face(cr, f.cairo_face);
  cairo_set_font_size(cr, size);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);
  cairo_set_source_rgb(cr, 0, 0, 0);
  if (ordered) {
    cairo_show_text_glyphs(cr, text.data(), static_cast<int>(text.size()), glyphs.data(),
                           static_cast<int>(glyphs.size()), clusters.data(), static_cast<int>(clusters.size()),
                           cairo_text_cluster_flags_t{});
  } else {
    cairo_show_glyphs(cr, glyphs.data(), static_cast<int>(glyphs.size()));
  }
}

void PdfSurface::stroke_rect(double x, double y, double width, double height, double line, double grey) {
  cairo_t* cr = impl_->cr;
  cairo_new_path(cr);
  cairo_rectangle(cr, x, y, width, height);
  cairo_set_line_width(cr, line);
  cairo_set_miter_limit(cr, 10);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
  cairo_set_source_rgba(cr, grey, grey, grey, 1);
  cairo_stroke(cr);
}

std::expected<std::vector<std::uint8_t>, std::string> PdfSurface::finish() {
  if (impl_->finished) return std::unexpected(std::string("the file was already finished"));
  impl_->finished = true;
  if (impl_->page_open) cairo_show_page(impl_->cr);
  cairo_status_t status = cairo_status(impl_->cr);
  cairo_destroy(impl_->cr);
  impl_->cr = nullptr;
  cairo_surface_finish(impl_->surface);
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(impl_->surface);
  cairo_surface_destroy(impl_->surface);
  impl_->surface = nullptr;
  if (status != CAIRO_STATUS_SUCCESS) return std::unexpected(std::string(cairo_status_to_string(status)));
  return std::move(impl_->bytes);
}

}  // namespace pellucora_draw
