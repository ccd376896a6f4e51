#include "pellucora/draw/text.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_ADVANCES_H
#include <hb.h>

#include <algorithm>
#include <cmath>

#include "pellucora/draw/text_layout.hpp"
#include "pellucora/platform/text.hpp"
#include "shaping.hpp"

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
  // The caller's faces, then the installed faces added as characters first ask for them.
  std::vector<Face> faces;
  std::size_t listed = 0;

  bool add(const FontFace& font);
  // The index of the installed face that draws c, added to the list; -1 when none does.
  int installed(char32_t c, CjkOrder han);
};

namespace {

// The installed faces that marks fall back on, as documents written as PDF do: bold, as the
// user-interface face they follow. One finder per thread.
FontFinder& mark_finder() {
  thread_local FontFinder finder(installed_fonts(), 200);
  return finder;
}

}  // namespace

bool FaceList::Impl::add(const FontFace& font) {
  if (!library || !font.bytes || font.bytes->empty()) return false;
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(library, font.bytes->data(), static_cast<FT_Long>(font.bytes->size()),
                         static_cast<FT_Long>(font.face_index), &face) != 0) {
    return false;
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
  faces.push_back(f);
  return true;
}

int FaceList::Impl::installed(char32_t c, CjkOrder han) {
  if (listed == 0) return -1;  // no list, no text: nothing is drawn
  auto font = mark_finder().installed(c, han);
  if (!font) return -1;
  for (std::size_t k = 0; k < faces.size(); ++k) {
    if (faces[k].bytes == font->bytes && faces[k].index == font->face_index) return static_cast<int>(k);
  }
  return add(*font) ? static_cast<int>(faces.size() - 1) : -1;
}

FaceList::FaceList(const std::vector<FontFace>& fonts) : impl_(new Impl) {
  if (FT_Init_FreeType(&impl_->library) != 0) {
    impl_->library = nullptr;
    return;
  }
  for (const FontFace& font : fonts) impl_->add(font);
  impl_->listed = impl_->faces.size();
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
    if (const FT_UInt g = glyph(static_cast<int>(k), c); g != 0) return {static_cast<int>(k), g};
  }
  // What no face of the list has comes from the installed face that has it.
  const int face = impl_->installed(c, CjkOrder::ChineseFirst);
  return face >= 0 ? GlyphChoice{face, glyph(face, c)} : GlyphChoice{};
}

GlyphChoice FaceList::find(char32_t c, CjkOrder han) const {
  // Han characters take the forms of the paragraph's language, whichever face of the list has them.
  if (is_han(c) && impl_->listed > 0) {
    if (const int face = impl_->installed(c, han); face >= 0) return {face, glyph(face, c)};
  }
  return find(c);
}

std::uint32_t FaceList::glyph(int face, char32_t c) const {
  if (face < 0 || static_cast<std::size_t>(face) >= impl_->faces.size()) return 0;
  const Impl::Face& f = impl_->faces[static_cast<std::size_t>(face)];
  if (!f.face->charmap) return 0;
  if (FT_UInt g = FT_Get_Char_Index(f.face, c); g != 0) return g;
  if (c < 256 && f.symbol) return FT_Get_Char_Index(f.face, 0xF000 + c);
  return 0;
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

void FaceList::shape(int face, std::u32string_view paragraph, std::size_t start, std::size_t end, std::uint32_t script,
                     bool right_to_left, float size, std::vector<Shaped>& out) const {
  if (face < 0 || static_cast<std::size_t>(face) >= impl_->faces.size() || start >= end || end > paragraph.size()) {
    return;
  }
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
  detail::shape_run(f.shaper, buffer, paragraph, start, end, script, right_to_left);
  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
  const float scale = size / f.units;
  for (unsigned i = 0; i < count; ++i) {
    out.push_back({info[i].codepoint, static_cast<float>(pos[i].x_offset) * scale,
                   static_cast<float>(pos[i].y_offset) * scale, static_cast<float>(pos[i].x_advance) * scale,
                   info[i].cluster});
  }
  hb_buffer_destroy(buffer);
}

namespace {

struct PlacedGlyph {
  GlyphChoice glyph;
  float x = 0;
  float rise = 0;  // up from the baseline
};

// One line laid out from x = start by the shared layout: a face per run of one script (the
// paragraph's language deciding the forms of Han characters), runs in bidirectional order (the
// line's first strong character sets its direction), every run shaped; a character no face has
// leaves a gap of half the size. Nothing is laid out once the pen is `limit` past the start: a
// line longer than what can be seen costs what can be seen. Gives the width (up to a little past
// the limit).
float lay_line(const FaceList& faces, std::u32string_view line, float size, float start, float limit,
               std::vector<PlacedGlyph>* out) {
  if (line.empty()) return 0;
  const CjkOrder han = cjk_order_of(line);
  const std::vector<std::uint32_t> scripts = scripts_of(line);
  const std::vector<int> face = run_faces(
      line, scripts, [&](std::size_t i) { return faces.find(line[i], han).face; },
      [&](int f, char32_t c) { return faces.glyph(f, c) != 0; });
  const BidiParagraph bidi = bidi_paragraph(line);
  const std::vector<LayoutRun> runs =
      line_runs(line, bidi, scripts, 0, line.size(), [&](std::size_t i) { return face[i]; });
  // A bound on the characters looked at past what can be seen: every character counts at least this
  // much, so marks of zero width cannot make a run endless.
  const float least = std::max(size / 16, 0.01f);
  const float reach = 2 * limit + 4 * size;
  float pen = start;
  float spent = 0;  // the pen's travel with every character counted at least `least`
  std::vector<FaceList::Shaped> shaped;
  for (const LayoutRun& run : runs) {
    if (pen - start > limit || spent > reach) break;
    if (run.face < 0) {
      for (std::size_t k = run.start; k < run.end && pen - start <= limit && spent <= reach; ++k) {
        pen += size / 2;
        spent += std::max(size / 2, least);
      }
      continue;
    }
    // The part of a long run that can be seen: its start in reading order, or its end when it is
    // drawn from the right.
    std::size_t from = run.start, to = run.end;
    if (!std::isinf(reach) && run.right_to_left()) {
      std::size_t k = run.end;
      while (k > run.start && spent <= reach) spent += std::max(faces.advance(line[--k], size), least);
      from = k;
    } else if (!std::isinf(reach)) {
      std::size_t k = run.start;
      while (k < run.end && spent <= reach) spent += std::max(faces.advance(line[k++], size), least);
      to = k;
    }
    shaped.clear();
    faces.shape(run.face, line, from, to, run.script, run.right_to_left(), size, shaped);
    for (const auto& g : shaped) {
      if (out && pen - start <= limit) out->push_back({GlyphChoice{run.face, g.glyph}, pen + g.x_offset, g.y_offset});
      pen += g.advance;
    }
  }
  return pen - start;
}

// Calls per_line(line, index) for each line until it returns false.
template <typename PerLine>
void for_each_line(const std::u32string& text, PerLine&& per_line) {
  std::size_t start = 0, line = 0;
  while (true) {
    const std::size_t end = text.find(U'\n', start);
    if (!per_line(
            std::u32string_view(text).substr(start, end == std::u32string::npos ? std::u32string::npos : end - start),
            line++)) {
      break;
    }
    if (end == std::u32string::npos) break;
    start = end + 1;
  }
}

}  // namespace

Path text_path(std::string_view text, float x, float y, float size, const std::vector<FontFace>& fonts,
               const TextClip& clip) {
  Path path;
  const FaceList faces(fonts);
  if (faces.empty()) return path;
  const float ascent = faces.ascent(size), line_height = faces.line_height(size);
  std::vector<PlacedGlyph> glyphs;
  for_each_line(code_points(text), [&](std::u32string_view line, std::size_t index) {
    const float baseline = y + ascent + static_cast<float>(index) * line_height;
    if (baseline - ascent - size > clip.bottom) return false;
    glyphs.clear();
    lay_line(faces, line, size, x, clip.right - x, &glyphs);
    for (const PlacedGlyph& g : glyphs) faces.outline(g.glyph, size, g.x, baseline - g.rise, path);
    return true;
  });
  return path;
}

void draw_text(Canvas& canvas, std::string_view text, float x, float y, float size, Color paint,
               const Affine& transform, const std::vector<FontFace>& fonts) {
  TextClip clip;
  // Under a plain shift the canvas's edges are known in the text's coordinates; a glyph may reach
  // back over the edge by about its size.
  if (transform.xx == 1 && transform.yy == 1 && transform.xy == 0 && transform.yx == 0) {
    clip.right = static_cast<float>(canvas.width() - transform.x0) + size;
    clip.bottom = static_cast<float>(canvas.height() - transform.y0) + size;
  }
  const Path path = text_path(text, x, y, size, fonts, clip);
  canvas.fill(path, paint, transform, true);
}

std::pair<float, float> measure_text(std::string_view text, float size, const std::vector<FontFace>& fonts,
                                     float max_width) {
  const FaceList faces(fonts);
  if (faces.empty()) return {0.0f, 0.0f};
  const float line_height = faces.line_height(size);
  float width = 0;
  std::size_t lines = 0;
  for_each_line(code_points(text), [&](std::u32string_view line, std::size_t) {
    width = std::max(width, lay_line(faces, line, size, 0, max_width, nullptr));
    ++lines;
    return true;
  });
  return {width, static_cast<float>(lines) * line_height};
}

}  // namespace pellucora_draw
