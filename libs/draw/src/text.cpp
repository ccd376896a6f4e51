#include "pellucora/draw/text.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_ADVANCES_H
#include <hb.h>

#include <algorithm>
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
    std::uint32_t index = 0;
    mutable hb_font_t* shaper = nullptr;  // made when a run first needs shaping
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
    Impl::Face f{face, font.bytes, false, static_cast<float>(face->units_per_EM), font.face_index};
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
  for (const Impl::Face& f : impl_->faces) {
    if (f.shaper) hb_font_destroy(f.shaper);
    FT_Done_Face(f.face);
  }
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

void FaceList::shape(int face, std::u32string_view text, bool right_to_left, float size,
                     std::vector<Shaped>& out) const {
  if (face < 0 || static_cast<std::size_t>(face) >= impl_->faces.size() || text.empty()) return;
  const Impl::Face& f = impl_->faces[static_cast<std::size_t>(face)];
  if (f.units <= 0) return;
  if (!f.shaper) {
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(f.bytes->data()),
                                     static_cast<unsigned>(f.bytes->size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    hb_face_t* hb_face = hb_face_create(blob, f.index);
    hb_blob_destroy(blob);
    f.shaper = hb_font_create(hb_face);
    hb_face_destroy(hb_face);
    const int units = static_cast<int>(f.units);
    hb_font_set_scale(f.shaper, units, units);
  }
  hb_buffer_t* buffer = hb_buffer_create();
  hb_buffer_add_utf32(buffer, reinterpret_cast<const std::uint32_t*>(text.data()), static_cast<int>(text.size()), 0,
                      static_cast<int>(text.size()));
  hb_buffer_guess_segment_properties(buffer);
  hb_buffer_set_direction(buffer, right_to_left ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
  hb_shape(f.shaper, buffer, nullptr, 0);
  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
  const float scale = size / f.units;
  for (unsigned i = 0; i < count; ++i) {
    out.push_back({info[i].codepoint, static_cast<float>(pos[i].x_offset) * scale,
                   static_cast<float>(pos[i].y_offset) * scale, static_cast<float>(pos[i].x_advance) * scale});
  }
  hb_buffer_destroy(buffer);
}

namespace {

enum class Direction : std::uint8_t { Neutral, LeftToRight, RightToLeft };

Direction direction_of(char32_t c) {
  // Digits keep their left-to-right order inside right-to-left text, the Arabic ones included.
  if ((c >= U'0' && c <= U'9') || (c >= 0x0660 && c <= 0x0669) || (c >= 0x06F0 && c <= 0x06F9)) {
    return Direction::LeftToRight;
  }
  if ((c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
      (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF)) {
    return Direction::RightToLeft;
  }
  if (c < 0x80) {
    const bool letter = (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
    return letter ? Direction::LeftToRight : Direction::Neutral;
  }
  if ((c >= 0x00A0 && c <= 0x00BF) || c == 0x00D7 || c == 0x00F7 || (c >= 0x2000 && c <= 0x2BFF) ||
      (c >= 0x3000 && c <= 0x3003) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0x1F000 && c <= 0x1FAFF)) {
    return Direction::Neutral;
  }
  return Direction::LeftToRight;
}

// Scripts whose letters change shape or place with their neighbours: drawn one character at a
// time they come out wrong, so their runs are shaped.
bool needs_shaping(char32_t c) {
  return (c >= 0x0900 && c <= 0x0DFF) || (c >= 0x0E00 && c <= 0x0FFF) || (c >= 0x1000 && c <= 0x109F) ||
         (c >= 0x1780 && c <= 0x17FF) || (c >= 0xA8E0 && c <= 0xA8FF) || (c >= 0x11000 && c <= 0x111FF);
}

struct PlacedGlyph {
  GlyphChoice glyph;
  float x = 0;
  float rise = 0;  // up from the baseline
};

// One line laid out from x = start: each character's face by fallback, right-to-left runs placed in
// reading order (the line's first strong character sets its direction; neutral characters between
// two runs of one direction join them), shaped runs where the script needs it. Gives the width.
float lay_line(const FaceList& faces, std::u32string_view line, float size, float start,
               std::vector<PlacedGlyph>* out) {
  const std::size_t n = line.size();
  std::vector<Direction> dir(n);
  Direction base = Direction::Neutral;
  for (std::size_t i = 0; i < n; ++i) {
    dir[i] = direction_of(line[i]);
    if (base == Direction::Neutral && dir[i] != Direction::Neutral) base = dir[i];
  }
  if (base == Direction::Neutral) base = Direction::LeftToRight;
  for (std::size_t i = 0; i < n;) {
    if (dir[i] != Direction::Neutral) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && dir[j] == Direction::Neutral) ++j;
    const Direction before = i > 0 ? dir[i - 1] : base, after = j < n ? dir[j] : base;
    std::fill(dir.begin() + static_cast<std::ptrdiff_t>(i), dir.begin() + static_cast<std::ptrdiff_t>(j),
              before == after ? before : base);
    i = j;
  }
  // Runs of one direction, in the order they are drawn from the left.
  struct Run {
    std::size_t start, end;
    bool rtl;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i;
    while (j < n && dir[j] == dir[i]) ++j;
    runs.push_back({i, j, dir[i] == Direction::RightToLeft});
    i = j;
  }
  if (base == Direction::RightToLeft) std::reverse(runs.begin(), runs.end());

  float pen = start;
  std::vector<FaceList::Shaped> shaped;
  for (const Run& run : runs) {
    // Pieces of one face, in reading order; a right-to-left run draws them from its last.
    struct Piece {
      std::size_t start, end;
      int face;
    };
    std::vector<Piece> pieces;
    for (std::size_t i = run.start; i < run.end; ++i) {
      const int face = faces.find(line[i]).face;
      if (!pieces.empty() && pieces.back().face == face) {
        pieces.back().end = i + 1;
      } else {
        pieces.push_back({i, i + 1, face});
      }
    }
    if (run.rtl) std::reverse(pieces.begin(), pieces.end());
    for (const Piece& piece : pieces) {
      const std::u32string_view text = line.substr(piece.start, piece.end - piece.start);
      const bool shape = piece.face >= 0 && (run.rtl || std::any_of(text.begin(), text.end(), needs_shaping));
      if (!shape) {
        for (char32_t c : text) {
          if (out) {
            const GlyphChoice g = faces.find(c);
            if (g.face >= 0) out->push_back({g, pen, 0});
          }
          pen += faces.advance(c, size);
        }
        continue;
      }
      shaped.clear();
      faces.shape(piece.face, text, run.rtl, size, shaped);
      for (const auto& g : shaped) {
        if (out) out->push_back({GlyphChoice{piece.face, g.glyph}, pen + g.x_offset, g.y_offset});
        pen += g.advance;
      }
    }
  }
  return pen - start;
}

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
  std::vector<PlacedGlyph> glyphs;
  for_each_line(code_points(text), [&](std::u32string_view line, std::size_t index) {
    const float baseline = y + ascent + static_cast<float>(index) * line_height;
    glyphs.clear();
    lay_line(faces, line, size, x, &glyphs);
    for (const PlacedGlyph& g : glyphs) faces.outline(g.glyph, size, g.x, baseline - g.rise, path);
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
    width = std::max(width, lay_line(faces, line, size, 0, nullptr));
    ++lines;
  });
  return {width, static_cast<float>(lines) * line_height};
}

}  // namespace pellucora_draw
