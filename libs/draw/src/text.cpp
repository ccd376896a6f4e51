#include "pellucora/draw/text.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_ADVANCES_H

#include <cmath>

#include "pellucora/platform/text.hpp"

namespace pellucora_draw {

char32_t next_code_point(std::string_view s, std::size_t& i) { return pellucora_platform::next_code_point(s, i); }

std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(next_code_point(s, i));
  return out;
}

struct FaceList::Impl {
  FT_Library library = nullptr;
  struct Face {
    FT_Face face = nullptr;
    FontBytes bytes;  // the face reads from these bytes for its whole life
    bool symbol = false;
    float units = 0;  // units per em; 0 for faces without scalable outlines
  };
  std::vector<Face> faces;
};

FaceList::FaceList(const std::vector<FontFace>& fonts) : impl_(new Impl) {
  if (FT_Init_FreeType(&impl_->library) != 0) {
    impl_->library = nullptr;
    return;
  }
  for (const FontFace& font : fonts) {
    if (!font.bytes || font.bytes->empty()) continue;
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(impl_->library, font.bytes->data(), static_cast<FT_Long>(font.bytes->size()),
                           static_cast<FT_Long>(font.face_index), &face) != 0) {
      continue;
    }
    Impl::Face f{face, font.bytes, false, static_cast<float>(face->units_per_EM)};
    if (!FT_IS_SCALABLE(face)) f.units = 0;
    // A face without a Unicode map may keep its characters in a symbol map.
    if (face->charmap == nullptr) {
      for (FT_Int k = 0; k < face->num_charmaps; ++k) {
        FT_CharMap map = face->charmaps[k];
        if (map->platform_id == 3 && map->encoding_id == 0) {
          FT_Set_Charmap(face, map);
          break;
        }
      }
    }
    if (face->charmap && face->charmap->platform_id == 3 && face->charmap->encoding_id == 0) f.symbol = true;
    impl_->faces.push_back(f);
  }
}

FaceList::~FaceList() {
  for (const Impl::Face& f : impl_->faces) FT_Done_Face(f.face);
  if (impl_->library) FT_Done_FreeType(impl_->library);
  delete impl_;
}

bool FaceList::empty() const { return impl_->faces.empty(); }
std::size_t FaceList::size() const { return impl_->faces.size(); }

GlyphChoice FaceList::find(char32_t c) const {
  for (std::size_t k = 0; k < impl_->faces.size(); ++k) {
    const Impl::Face& f = impl_->faces[k];
    if (!f.face->charmap) continue;
    if (FT_UInt g = FT_Get_Char_Index(f.face, c); g != 0) return {static_cast<int>(k), g};
    if (c < 256 && f.symbol) {
      if (FT_UInt g = FT_Get_Char_Index(f.face, 0xF000 + c); g != 0) return {static_cast<int>(k), g};
    }
  }
  return {};
}

float FaceList::advance(char32_t c, float size) const {
  const GlyphChoice g = find(c);
  if (g.face < 0) return size / 2;
  const Impl::Face& f = impl_->faces[static_cast<std::size_t>(g.face)];
  FT_Fixed adv = 0;
  if (f.units <= 0 || FT_Get_Advance(f.face, g.glyph, FT_LOAD_NO_SCALE, &adv) != 0) return size / 2;
  return static_cast<float>(adv) * size / f.units;
}

float FaceList::line_height(float size) const {
  if (impl_->faces.empty()) return 0;
  const Impl::Face& f = impl_->faces.front();
  const float spacing = f.units > 0 ? static_cast<float>(f.face->height) * size / f.units : 0;
  if (std::isnan(size)) return spacing;
  return std::max(size, spacing);
}

float FaceList::ascent(float size) const {
  if (impl_->faces.empty()) return 0;
  const Impl::Face& f = impl_->faces.front();
  return f.units > 0 ? static_cast<float>(f.face->ascender) * size / f.units : 0;
}

namespace {

struct Walk {
  GlyphPen* pen;
  float scale;
  bool started = false;
};

float sc(const Walk* w, FT_Pos v) { return static_cast<float>(v) * w->scale; }

int walk_move(const FT_Vector* to, void* user) {
  auto* w = static_cast<Walk*>(user);
  if (w->started) w->pen->close();
  w->started = true;
  w->pen->move_to(sc(w, to->x), sc(w, to->y));
  return 0;
}
int walk_line(const FT_Vector* to, void* user) {
  auto* w = static_cast<Walk*>(user);
  w->pen->line_to(sc(w, to->x), sc(w, to->y));
  return 0;
}
int walk_conic(const FT_Vector* c, const FT_Vector* to, void* user) {
  auto* w = static_cast<Walk*>(user);
  w->pen->quad_to(sc(w, c->x), sc(w, c->y), sc(w, to->x), sc(w, to->y));
  return 0;
}
int walk_cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  auto* w = static_cast<Walk*>(user);
  w->pen->curve_to(sc(w, c1->x), sc(w, c1->y), sc(w, c2->x), sc(w, c2->y), sc(w, to->x), sc(w, to->y));
  return 0;
}

}  // namespace

void FaceList::outline(const GlyphChoice& glyph, float size, float x, float baseline, Path& path) const {
  if (glyph.face < 0) return;
  const Impl::Face& f = impl_->faces[static_cast<std::size_t>(glyph.face)];
  if (f.units <= 0) return;
  if (FT_Load_Glyph(f.face, glyph.glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return;
  if (f.face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return;
  GlyphPen pen(path, x, baseline);
  Walk walk{&pen, size / f.units};
  const FT_Outline_Funcs funcs{walk_move, walk_line, walk_conic, walk_cubic, 0, 0};
  FT_Outline_Decompose(&f.face->glyph->outline, &funcs, &walk);
  if (walk.started) pen.close();
}

namespace {

template <typename PerLine>
void for_each_line(const std::u32string& text, PerLine&& per_line) {
  std::size_t start = 0, line = 0;
  while (true) {
    const std::size_t end = text.find(U'\n', start);
    per_line(std::u32string_view(text).substr(start, end == std::u32string::npos ? std::u32string::npos : end - start),
             line++);
    if (end == std::u32string::npos) break;
    start = end + 1;
  }
}

}  // namespace

Path text_path(std::string_view text, float x, float y, float size, const std::vector<FontFace>& fonts) {
  Path path;
  const FaceList faces(fonts);
  if (faces.empty()) return path;
  const float ascent = faces.ascent(size), line_height = faces.line_height(size);
  for_each_line(code_points(text), [&](std::u32string_view line, std::size_t index) {
    const float baseline = y + ascent + static_cast<float>(index) * line_height;
    float pen = x;
    for (char32_t c : line) {
      const GlyphChoice g = faces.find(c);
      if (g.face >= 0) faces.outline(g, size, pen, baseline, path);
      pen += faces.advance(c, size);
    }
  });
  return path;
}

void draw_text(Canvas& canvas, std::string_view text, float x, float y, float size, Color paint,
               const Affine& transform, const std::vector<FontFace>& fonts) {
  const Path path = text_path(text, x, y, size, fonts);
  canvas.fill(path, paint, transform, true);
}

std::pair<float, float> measure_text(std::string_view text, float size, const std::vector<FontFace>& fonts) {
  const FaceList faces(fonts);
  if (faces.empty()) return {0.0f, 0.0f};
  const float line_height = faces.line_height(size);
  float width = 0;
  std::size_t lines = 0;
  for_each_line(code_points(text), [&](std::u32string_view line, std::size_t) {
    float w = 0;
    for (char32_t c : line) w += faces.advance(c, size);
    width = std::max(width, w);
    ++lines;
  });
  return {width, static_cast<float>(lines) * line_height};
}

}  // namespace pellucora_draw
