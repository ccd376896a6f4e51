// The DOCX and ODT readers: one XML part of the package walked event by event.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pellucora/containers/compound_file.hpp"
#include "pellucora/containers/xml.hpp"
#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/documents/pdf_writer.hpp"
#include "pellucora/documents/read.hpp"
#include "pellucora/draw/fonts.hpp"
#include "pellucora/draw/text_layout.hpp"
#include "pellucora/platform/text.hpp"
#include "text_util.hpp"

namespace pellucora_documents {

using pellucora_containers::XmlEvent;
using pellucora_containers::XmlReader;
using pellucora_containers::ZipParts;

namespace {

// A `text:s` element may ask for billions of spaces; no real document needs more than a line's worth.
constexpr std::uint64_t kMaxRepeatedSpaces = 1024;
// The most columns a cell of a text document's table spans or repeats: Word's tables have at most
// 63, so a larger count is no real table's.
constexpr unsigned kMostGridColumns = 64;

std::expected<ZipParts, std::string> open_package(std::string_view bytes) {
  auto zip = ZipParts::open(bytes);
  if (!zip) {
    // A package saved with a password is a compound file around the encrypted ZIP.
    if (pellucora_containers::is_encrypted_package(bytes))
      return std::unexpected(std::string("the document is password-protected"));
    return std::unexpected(zip.error());
  }
  // An encrypted part reads as bytes that are not text; say why instead.
  if (pellucora_containers::odf_encrypted(*zip))
    return std::unexpected(std::string("the document is password-protected"));
  return zip;
}

// The main part that the package relationships name (OPC's officeDocument relationship), or
// `usual` when they name none: most writers use the usual name, but nothing obliges them to.
std::string main_part(const ZipParts& zip, std::string_view usual) {
  if (!zip.contains("_rels/.rels")) return std::string(usual);
  auto rels = zip.read_text("_rels/.rels");
  if (!rels) return std::string(usual);
  XmlReader r(*rels);
  r.use_usual_prefixes();
  for (auto ev = r.next(); ev && *ev != XmlEvent::Eof; ev = r.next()) {
    if (*ev != XmlEvent::Start || r.name() != "Relationship") continue;
    const std::string_view type = r.attribute("Type").value_or("");
    if (!type.ends_with("/officeDocument") || r.attribute("TargetMode") == "External") continue;
    // Targets of the root relationships are relative to the package root.
    std::string_view target = r.attribute("Target").value_or("");
    while (target.starts_with('/')) target.remove_prefix(1);
    while (target.starts_with("./")) target.remove_prefix(2);
    if (target.empty() || target.find("..") != std::string_view::npos || !zip.contains(target)) continue;
    return std::string(target);
  }
  return std::string(usual);
}

// Walks every event of `xml` through `on_event`; a syntax error ends the walk with its message.
template <class F>
std::expected<void, std::string> walk(std::string_view xml, F&& on_event) {
  XmlReader reader(xml);
  reader.use_usual_prefixes();
  while (true) {
    auto ev = reader.next();
    if (!ev) return std::unexpected(ev.error());
    if (*ev == XmlEvent::Eof) return {};
    on_event(*ev, reader);
  }
}

// The same, asking `stop` now and then (every thousand events) whether to end the walk: the
// message it gives ends it as a failure.
template <class Stop, class F>
std::expected<void, std::string> walk_until(std::string_view xml, Stop&& stop, F&& on_event) {
  XmlReader reader(xml);
  reader.use_usual_prefixes();
  for (std::uint32_t events = 1;; ++events) {
    auto ev = reader.next();
    if (!ev) return std::unexpected(ev.error());
    if (*ev == XmlEvent::Eof) return {};
    on_event(*ev, reader);
    if (events % 1024 == 0) {
      if (std::optional<std::string> why = stop()) return std::unexpected(std::move(*why));
    }
  }
}

// Why a document's reading ends early: a cancel, or more text than a document may hold.
std::optional<std::string> reading_stops(const pellucora_core::CancelFlag& cancel, const DocumentBuilder& builder) {
  if (cancel.is_set()) return std::string("cancelled");
  if (builder.text_overflowed()) return document_text_message();
  return std::nullopt;
}

// An unsigned 8-bit number with an optional "+", as the WordprocessingML and ODF readers take levels.
std::optional<std::uint8_t> parse_u8(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

/// WordprocessingML's on/off values: absent is on; "0", "false" and "none" are off.
bool xml_flag_on(std::optional<std::string_view> value) {
  if (!value) return true;
  return !(*value == "0" || *value == "false" || *value == "none");
}

namespace {

// What the styles and numbering parts say about paragraphs and runs. Every property the document
// model carries is resolved here, once, in Word's order: the run's own properties, its character
// style and the styles that one is based on, the paragraph's style (or the default one) and its
// chain, then the document's defaults (`w:docDefaults`). A heading is known by its style's name
// ("heading 1", which Word writes in English whatever the language of the id) or an outline level;
// a list's kind and numbers by the numbering its paragraph or style names.
struct DocxDefinitions {
  DocxDefinitions() = default;
  // Levels point into `texts`: the definitions move, never copy.
  DocxDefinitions(const DocxDefinitions&) = delete;
  DocxDefinitions(DocxDefinitions&&) = default;
  // A `w:lang`: the language of the text, that of its East Asian text and that of its right-to-left
  // text (`w:bidi`), each unset where not given.
  struct Lang {
    std::optional<std::string> main, east_asian, complex;
    void read(XmlReader& r) {
      if (auto v = r.attribute("w:val")) main = std::string(*v);
      if (auto v = r.attribute("w:eastAsia")) east_asian = std::string(*v);
      if (auto v = r.attribute("w:bidi")) complex = std::string(*v);
    }
    // Fills what is unset from `outer`.
    void inherit(const Lang& outer) {
      if (!main) main = outer.main;
      if (!east_asian) east_asian = outer.east_asian;
      if (!complex) complex = outer.complex;
    }
  };
  // Run properties as one place (a run, a style, the defaults) sets them; unset where it says nothing.
  struct RunProps {
    std::optional<bool> bold, italic, underline;
    Lang lang;
    void inherit(const RunProps& outer) {
      if (!bold) bold = outer.bold;
      if (!italic) italic = outer.italic;
      if (!underline) underline = outer.underline;
      lang.inherit(outer.lang);
    }
  };
  struct Style {
    std::string name;  // lower-cased
    std::string based_on;
    std::optional<unsigned> outline_level;
    std::optional<std::string> num_id;
    std::optional<unsigned> ilvl;
    std::optional<TextDirection> direction;
    RunProps run;
  };
  std::unordered_map<std::string, Style> styles;
  std::unordered_map<std::string, Style> character_styles;
  std::string default_paragraph_style;
  RunProps default_run;                            // `w:rPrDefault`
  std::optional<TextDirection> default_direction;  // `w:pPrDefault`

  // The chain of a style and those it is based on, at most a few deep (a loop ends it); `f` returns
  // true to stop.
  template <class F>
  static void walk_chain(const std::unordered_map<std::string, Style>& map, const std::string& id, F&& f) {
    const std::string* at = &id;
    for (int depth = 0; depth < 16 && !at->empty(); ++depth) {
      auto it = map.find(*at);
      if (it == map.end() || f(it->second)) return;
      at = &it->second.based_on;
    }
  }
  template <class F>
  void walk_chain(const std::string& id, F&& f) const {
    walk_chain(styles, id, std::forward<F>(f));
  }
  const std::string& paragraph_style(const std::string& id) const { return id.empty() ? default_paragraph_style : id; }

  // A run's properties: its own, then those of its character style, of its paragraph's style and of
  // the document, each property on its own. A heading's weight and slant are its kind's, which
  // every writer gives it: only the run's own and its character style's count there.
  RunProps run_props(RunProps own, const std::string& character_style, const std::string& style, bool heading) const {
    const auto inherit = [&](const Style& st) {
      own.inherit(st.run);
      return false;
    };
    walk_chain(character_styles, character_style, inherit);
    if (heading) {
      own.bold = own.bold.value_or(false);
      own.italic = own.italic.value_or(false);
    }
    walk_chain(styles, paragraph_style(style), inherit);
    own.inherit(default_run);
    return own;
  }

  // A paragraph's direction: its own, its style's chain's, the document's.
  TextDirection direction(std::optional<TextDirection> own, const std::string& style) const {
    if (own) return *own;
    walk_chain(paragraph_style(style), [&](const Style& st) {
      own = st.direction;
      return own.has_value();
    });
    return own.value_or(default_direction.value_or(TextDirection::Auto));
  }

  // The heading level a paragraph style gives, 0 for none; nullopt when the style is not defined.
  std::optional<std::uint8_t> heading_level(const std::string& id) const {
    if (!styles.contains(id)) return std::nullopt;
    std::uint8_t level = 0;
    walk_chain(id, [&](const Style& st) {
      const std::string_view name = st.name;
      if (name == "title") {
        level = 1;
        return true;
      }
      if (name.starts_with("heading ")) {
        if (auto n = parse_u8(name.substr(8)); n && *n >= 1 && *n <= 9) {
          level = std::min<std::uint8_t>(*n, 3);
          return true;
        }
      }
      if (st.outline_level) {
        level = outline_heading(*st.outline_level);
        return true;
      }
      return false;
    });
    return level;
  }
  // Outline levels 0 to 8 are headings 1 to 9 (kept to the model's 3); level 9 is body text.
  static std::uint8_t outline_heading(unsigned outline_level) {
    return outline_level < 9 ? static_cast<std::uint8_t>(std::min(outline_level + 1, 3u)) : 0;
  }

  // The numbering a paragraph style gives its paragraphs, when it gives one: its numbering and its
  // level, each from the nearest style in the chain that names it.
  std::optional<std::pair<std::string, unsigned>> style_numbering(const std::string& id) const {
    std::optional<std::string> num;
    std::optional<unsigned> ilvl;
    walk_chain(id, [&](const Style& st) {
      if (!num) num = st.num_id;
      if (!ilvl) ilvl = st.ilvl;
      return num && ilvl;
    });
    if (!num) return std::nullopt;
    return std::pair{*num, ilvl.value_or(0)};
  }

  // One level of a list definition as `w:lvl` gives it; unset where it says nothing.
  struct Level {
    std::optional<std::string> format;
    std::optional<std::uint32_t> start;
    std::optional<std::string_view> text;  // `w:lvlText`: "%1.%2.", "(%1)", held in `texts`
    std::optional<std::string> suffix;  // `w:suff`: what follows the label
    std::optional<bool> legal;          // `w:isLgl`: every level's number in digits
    void inherit(const Level& outer) {
      if (!format) format = outer.format;
      if (!start) start = outer.start;
      if (!text) text = outer.text;
      if (!suffix) suffix = outer.suffix;
      if (!legal) legal = outer.legal;
    }
  };
  // A `w:num`: the list definition it uses, and what it overrides of its levels.
  struct Num {
    std::string abstract;
    std::map<unsigned, std::uint32_t> start_override;
    std::map<unsigned, Level> level_override;
  };
  std::unordered_map<std::string, Num> nums;
  std::map<std::pair<std::string, unsigned>, Level> levels;  // (abstract id, level)
  // The levels' texts, which may be long: levels are copied for each paragraph, their texts never.
  std::deque<std::string> texts;
  // List styles (Word's "Define New List Style"): a numbering style's own numbering, and the list
  // definitions that only name one (`w:numStyleLink`) and take their levels from it.
  std::unordered_map<std::string, Style> numbering_styles;
  std::unordered_map<std::string, std::string> style_links;  // abstract id -> numbering style id

  // A numbering level as a paragraph sees it.
  struct ListLevel {
    std::string abstract;
    bool shown = true;      // false for the format "none": no marker at all
    bool numbered = false;  // false for bullets
    NumberFormat format = NumberFormat::Decimal;
    std::uint32_t start = 1;
    std::string format_name;  // as `w:numFmt` writes it
    std::string_view text;    // `w:lvlText`, held by the definitions
    bool legal = false;
    bool separated = true;  // a tab or a space after the label
  };
  // nullopt when the numbering part does not define the numbering or the level.
  std::optional<ListLevel> list_level(const std::string& num_id, unsigned ilvl) const {
    auto num = nums.find(num_id);
    if (num == nums.end()) return std::nullopt;
    Level level;
    if (auto it = num->second.level_override.find(ilvl); it != num->second.level_override.end()) level = it->second;
    auto lvl = levels.find({num->second.abstract, ilvl});
    if (lvl != levels.end()) level.inherit(lvl->second);
    if (lvl == levels.end() && !level.format) return std::nullopt;
    ListLevel out{num->second.abstract};
    const std::string_view format = level.format ? std::string_view(*level.format) : std::string_view("decimal");
    out.shown = format != "none";
    out.numbered = format != "bullet" && format != "none";
    if (format == "lowerLetter") out.format = NumberFormat::LowerLetterRepeated;
    if (format == "upperLetter") out.format = NumberFormat::UpperLetterRepeated;
    if (format == "lowerRoman") out.format = NumberFormat::LowerRoman;
    if (format == "upperRoman") out.format = NumberFormat::UpperRoman;
    if (format == "ordinal") out.format = NumberFormat::Ordinal;
    if (format == "cardinalText") out.format = NumberFormat::CardinalText;
    if (format == "ordinalText") out.format = NumberFormat::OrdinalText;
    if (format == "chicago") out.format = NumberFormat::Chicago;
    if (format == "decimalEnclosedCircle") out.format = NumberFormat::Circled;
    out.start = level.start.value_or(1);
    out.format_name = std::string(format);
    static constexpr std::string_view kUsualText[] = {"%1.", "%2.", "%3.", "%4.", "%5.", "%6.", "%7.", "%8.", "%9."};
    out.text = level.text.value_or(kUsualText[std::min(ilvl, 8u)]);
    out.legal = level.legal.value_or(false);
    out.separated = level.suffix.value_or("tab") != "nothing";
    return out;
  }

  // A list definition that names a list style takes the definition of that style's numbering.
  void follow_style_links() {
    for (auto& [id, num] : nums) {
      for (int hops = 0; hops < 4; ++hops) {
        auto link = style_links.find(num.abstract);
        if (link == style_links.end()) break;
        auto style = numbering_styles.find(link->second);
        if (style == numbering_styles.end() || !style->second.num_id) break;
        auto target = nums.find(*style->second.num_id);
        if (target == nums.end() || target->second.abstract == num.abstract) break;
        num.abstract = target->second.abstract;
      }
    }
  }
};

// A `w:u`: any line but "none" underlines.
bool underlined(XmlReader& r) { return r.attribute("w:val").value_or("single") != "none"; }

// The part that the main part's relationships name with a type ending in `type`, or the usual
// name beside the main part.
std::string related_part(const ZipParts& zip, std::string_view main, std::string_view type, std::string_view usual) {
  const std::size_t slash = main.rfind('/');
  const std::string folder(slash == std::string_view::npos ? std::string_view() : main.substr(0, slash + 1));
  const std::string rels_name =
      folder + "_rels/" + std::string(slash == std::string_view::npos ? main : main.substr(slash + 1)) + ".rels";
  if (zip.contains(rels_name)) {
    if (auto rels = zip.read_text(rels_name)) {
      XmlReader r(*rels);
      r.use_usual_prefixes();
      for (auto ev = r.next(); ev && *ev != XmlEvent::Eof; ev = r.next()) {
        if (*ev != XmlEvent::Start || r.name() != "Relationship") continue;
        if (!r.attribute("Type").value_or("").ends_with(type) || r.attribute("TargetMode") == "External") continue;
        std::string_view target = r.attribute("Target").value_or("");
        std::string name = target.starts_with('/') ? std::string(target.substr(1)) : folder + std::string(target);
        if (name.find("..") == std::string::npos && zip.contains(name)) return name;
      }
    }
  }
  return folder + std::string(usual);
}

std::optional<unsigned> parse_small(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  if (ec != std::errc() || end != s->data() + s->size()) return std::nullopt;
  return v;
}

// Reads the styles and numbering parts; a part that is missing or damaged defines nothing, as the
// body reads on without it.
DocxDefinitions read_definitions(const ZipParts& zip, std::string_view main) {
  DocxDefinitions defs;
  const std::string styles = related_part(zip, main, "/styles", "styles.xml");
  if (auto xml = zip.contains(styles) ? zip.read_text(styles) : std::expected<std::string, std::string>{}) {
    std::optional<std::pair<std::string, DocxDefinitions::Style>> cur;
    bool character = false, numbering_style = false, in_run_defaults = false, in_paragraph_defaults = false;
    std::size_t change_depth = 0;  // inside a record of changed properties: the old ones
    (void)walk(*xml, [&](XmlEvent ev, XmlReader& r) {
      const std::string_view name = r.name();
      if (change_depth != 0) {
        if (ev == XmlEvent::End && r.depth() + 1 == change_depth) change_depth = 0;
        return;
      }
      if (ev == XmlEvent::Start && (name == "w:rPrChange" || name == "w:pPrChange")) {
        change_depth = r.depth();
        return;
      }
      if (name == "w:rPrDefault") in_run_defaults = ev == XmlEvent::Start;
      if (name == "w:pPrDefault") in_paragraph_defaults = ev == XmlEvent::Start;
      if (ev == XmlEvent::Start && name == "w:style") {
        const auto type = r.attribute("w:type");
        character = type == "character";
        numbering_style = type == "numbering";
        if (!type || *type == "paragraph" || character || numbering_style) {
          cur.emplace(std::string(r.attribute("w:styleId").value_or("")), DocxDefinitions::Style{});
          if (!character && xml_flag_on(r.attribute("w:default")) && r.attribute("w:default") &&
              defs.default_paragraph_style.empty()) {
            defs.default_paragraph_style = cur->first;
          }
        }
        return;
      }
      if (ev == XmlEvent::End && name == "w:style") {
        if (cur)
          (character         ? defs.character_styles
           : numbering_style ? defs.numbering_styles
                             : defs.styles)
              .try_emplace(std::move(cur->first), std::move(cur->second));
        cur.reset();
        return;
      }
      if (ev != XmlEvent::Start) return;
      DocxDefinitions::RunProps* run = cur ? &cur->second.run : in_run_defaults ? &defs.default_run : nullptr;
      if (run) {
        if (name == "w:lang") run->lang.read(r);
        if (name == "w:b") run->bold = xml_flag_on(r.attribute("w:val"));
        if (name == "w:i") run->italic = xml_flag_on(r.attribute("w:val"));
        if (name == "w:u") run->underline = underlined(r);
      }
      std::optional<TextDirection>* direction = cur                     ? &cur->second.direction
                                                : in_paragraph_defaults ? &defs.default_direction
                                                                        : nullptr;
      if (direction && name == "w:bidi") {
        *direction = xml_flag_on(r.attribute("w:val")) ? TextDirection::RightToLeft : TextDirection::LeftToRight;
      }
      if (!cur) return;
      auto& st = cur->second;
      if (name == "w:name") {
        st.name = lower_ascii(r.attribute("w:val").value_or(""));
      } else if (name == "w:basedOn") {
        st.based_on = std::string(r.attribute("w:val").value_or(""));
      } else if (name == "w:outlineLvl") {
        st.outline_level = parse_small(r.attribute("w:val"));
      } else if (name == "w:numId") {
        st.num_id = std::string(r.attribute("w:val").value_or(""));
      } else if (name == "w:ilvl") {
        st.ilvl = parse_small(r.attribute("w:val"));
      }
    });
  }
  const std::string numbering = related_part(zip, main, "/numbering", "numbering.xml");
  if (auto xml = zip.contains(numbering) ? zip.read_text(numbering) : std::expected<std::string, std::string>{}) {
    std::optional<std::string> abstract, num;
    std::optional<unsigned> level, override_level;
    (void)walk(*xml, [&](XmlEvent ev, XmlReader& r) {
      const std::string_view name = r.name();
      if (ev == XmlEvent::End) {
        if (name == "w:abstractNum") abstract.reset();
        if (name == "w:num") num.reset();
        if (name == "w:lvl") level.reset();
        if (name == "w:lvlOverride") override_level.reset();
        return;
      }
      if (ev != XmlEvent::Start) return;
      // The level being defined: one of a list definition, or one that a `w:num` overrides whole.
      DocxDefinitions::Level* defining = nullptr;
      if (abstract && level) {
        defining = &defs.levels[{*abstract, *level}];
      } else if (num && override_level && level) {
        defining = &defs.nums[*num].level_override[*override_level];
      }
      if (name == "w:abstractNum") {
        abstract = std::string(r.attribute("w:abstractNumId").value_or(""));
      } else if (name == "w:lvl" && (abstract || override_level)) {
        level = parse_small(r.attribute("w:ilvl"));
        if (!abstract && level) level = override_level;
      } else if (name == "w:numFmt" && defining) {
        // The first format of a level counts (Word puts a fallback after a custom one).
        if (!defining->format) defining->format = std::string(r.attribute("w:val").value_or("decimal"));
      } else if (name == "w:start" && defining) {
        if (!defining->start) defining->start = parse_small(r.attribute("w:val"));
      } else if (name == "w:lvlText" && defining) {
        if (!defining->text) defining->text = defs.texts.emplace_back(r.attribute("w:val").value_or(""));
      } else if (name == "w:suff" && defining) {
        if (!defining->suffix) defining->suffix = std::string(r.attribute("w:val").value_or("tab"));
      } else if (name == "w:isLgl" && defining) {
        if (!defining->legal) defining->legal = xml_flag_on(r.attribute("w:val"));
      } else if (name == "w:numStyleLink" && abstract && !level) {
        defs.style_links.try_emplace(*abstract, std::string(r.attribute("w:val").value_or("")));
      } else if (name == "w:num") {
        num = std::string(r.attribute("w:numId").value_or(""));
        defs.nums.try_emplace(*num);
      } else if (name == "w:abstractNumId" && num) {
        auto& n = defs.nums[*num];
        if (n.abstract.empty()) n.abstract = std::string(r.attribute("w:val").value_or(""));
      } else if (name == "w:lvlOverride" && num) {
        override_level = parse_small(r.attribute("w:ilvl"));
      } else if (name == "w:startOverride" && num && override_level) {
        if (auto v = parse_small(r.attribute("w:val"))) defs.nums[*num].start_override.try_emplace(*override_level, *v);
      }
    });
  }
  defs.follow_style_links();
  return defs;
}

struct DocxState {
  std::uint8_t heading_level = 0;
  bool is_list = false;
  const DocxDefinitions* defs = nullptr;
  // The paragraph's style and numbering (its own `w:numPr`, else its style's).
  std::string style;
  std::optional<std::string> num_id;
  std::optional<unsigned> ilvl;
  std::optional<unsigned> outline_level;  // the paragraph's own
  std::optional<unsigned> indent;         // the paragraph's own left indent
  // The numbering of the last item at each depth, outer ones first: an item whose numbering differs
  // from the last one at its depth begins a new list there (two bullet lists in a row are two lists
  // to Word), while an outer item after a nested list of another numbering goes on with its own.
  std::array<std::optional<std::string>, 10> level_numbering;
  // Word counts list items per list definition and level: the last number given at each level, and
  // a start that a `w:num`'s override asks for when that numbering is first used.
  struct Counters {
    std::array<std::optional<std::uint32_t>, 10> last, restart;
  };
  std::unordered_map<std::string, Counters> counters;
  std::set<std::string> nums_used;
  std::optional<TextDirection> direction;  // the paragraph's own
  // The languages of the paragraph's first run, through its styles: the one of its first letter's
  // script is the one its list label is written in, as LibreOffice writes it.
  std::optional<DocxDefinitions::Lang> first_lang;
  std::vector<TextDirection> tables;  // the open tables' directions, innermost last
  // Per open table, innermost last: the grid columns the cell being read spans, and the ones its
  // row leaves empty after its last cell. Each spanned or left column becomes an empty cell, so
  // that every row has a cell for each column, as the table shows them.
  struct Grid {
    unsigned span = 1, after = 0;
  };
  std::vector<Grid> grids;
  bool in_paragraph_properties = false;
  bool in_run_properties = false;
  // The run's own properties and character style.
  DocxDefinitions::RunProps run;
  std::string run_style;
  // The run's properties as resolved through the styles, while its own and its paragraph's style stay.
  std::optional<TextRun> resolved;
  bool in_text = false;
  bool saw_body = false;
  // Depth of an open mc:Fallback: the same content again, for readers that do not
  // understand the chosen form (a text box is written both ways).
  std::size_t fallback_depth = 0;
  // Depth of an open element whose content is not text of the document as it stands: a tracked
  // deletion or a move's source, and the old properties of a tracked change of formatting.
  std::size_t removed_depth = 0;
  // The paragraph's mark is a tracked deletion: as the document stands, the paragraph joins the
  // next one, and one whose text is all deleted too is gone.
  bool mark_removed = false;
  // Page-number fields, read only in headers and footers: their shown result is
  // replaced by a mark that the PDF writer fills in on each page.
  bool page_fields = false;
  enum class Field : std::uint8_t { None, Code, Result } field = Field::None;
  bool in_instruction = false;
  std::string instruction;
  char32_t field_mark = 0;       // the mark of the field being read, 0 for other fields
  std::size_t simple_depth = 0;  // depth of an open w:fldSimple that is a page-number field
  // Set when the reading is to stop: a label that alone takes long to write stops with it.
  const pellucora_core::CancelFlag* cancel = nullptr;
  DocumentBuilder builder;
};

// The mark for a field instruction such as " PAGE \\* MERGEFORMAT ", or 0.
char32_t page_field_mark(std::string_view instruction) {
  const std::size_t start = instruction.find_first_not_of(' ');
  if (start == std::string_view::npos) return 0;
  instruction.remove_prefix(start);
  const std::string_view word = instruction.substr(0, instruction.find(' '));
  if (word == "PAGE") return kPageNumberMark;
  if (word == "NUMPAGES") return kPageCountMark;
  return 0;
}

// The run's style as its properties, its styles and the document give it (no text).
const TextRun& resolved_run(DocxState& st) {
  if (!st.resolved) {
    const bool heading =
        st.outline_level ? DocxDefinitions::outline_heading(*st.outline_level) > 0 : st.heading_level > 0;
    const DocxDefinitions::RunProps p = st.defs ? st.defs->run_props(st.run, st.run_style, st.style, heading) : st.run;
    st.resolved = TextRun{{},
                          p.bold.value_or(false),
                          p.italic.value_or(false),
                          east_asian_language(p.lang.east_asian.value_or(""), p.lang.main.value_or("")),
                          p.underline.value_or(false)};
  }
  return *st.resolved;
}

void push_text(DocxState& st, std::string_view text) {
  if (!st.first_lang && !text.empty()) {
    st.first_lang = (st.defs ? st.defs->run_props(st.run, st.run_style, st.style, false) : st.run).lang;
  }
  const TextRun& style = resolved_run(st);
  st.builder.push_text_run(text, style.bold, style.italic, style.language, style.underline);
}

void push_mark(DocxState& st, char32_t mark) {
  std::string utf8;
  pellucora_platform::append_utf8(utf8, mark);
  push_text(st, utf8);
}

// Field runs: "begin", the instruction, "separate", the shown result, "end".
// Returns true when the event belongs to a page-number field and is consumed.
bool page_field_event(DocxState& st, XmlEvent ev, XmlReader& r) {
  const std::string_view name = r.name();
  if (ev == XmlEvent::Text) {
    if (st.in_instruction) st.instruction += r.text();
    return st.in_instruction || st.simple_depth != 0 || (st.field == DocxState::Field::Result && st.field_mark != 0);
  }
  if (st.simple_depth != 0) {
    if (ev == XmlEvent::End && r.depth() + 1 == st.simple_depth) st.simple_depth = 0;
    return true;
  }
  if (ev == XmlEvent::Start && name == "w:fldSimple") {
    if (const char32_t mark = page_field_mark(r.attribute("w:instr").value_or(""))) {
      push_mark(st, mark);
      st.simple_depth = r.depth();
      return true;
    }
  } else if (ev == XmlEvent::Start && name == "w:fldChar") {
    const auto type = r.attribute("w:fldCharType").value_or("");
    if (type == "begin") {
      st.field = DocxState::Field::Code;
      st.instruction.clear();
      st.field_mark = 0;
    } else if (type == "separate" && st.field == DocxState::Field::Code) {
      st.field = DocxState::Field::Result;
      st.field_mark = page_field_mark(st.instruction);
      if (st.field_mark != 0) push_mark(st, st.field_mark);
    } else if (type == "end") {
      st.field = DocxState::Field::None;
      st.field_mark = 0;
    }
    return true;
  } else if (name == "w:instrText") {
    st.in_instruction = ev == XmlEvent::Start && st.field == DocxState::Field::Code;
    return true;
  }
  return false;
}

void apply_paragraph_style(DocxState& st, std::string_view value) {
  const std::string v = lower_ascii(value);
  if (v == "title") {
    st.heading_level = 1;
  } else if (v.size() > 6 && v.starts_with("heading")) {
    auto n = parse_u8(detail::trim(std::string_view(v).substr(7)));
    st.heading_level = (!n || *n == 0) ? 1 : std::min<std::uint8_t>(*n, 3);
  } else if (v.find("list") != std::string::npos) {
    st.is_list = true;
  }
}

// A list paragraph as the DOCX writer makes it starts with its marker and a tab: a bullet ("•",
// "◦", "▪") or digits and "."; each depth is indented a step further (720 twentieths of a point).
// The marker is taken off and tells the kind; any other label stays in the text. Without a label
// and a tab, a paragraph that only a list style's name or a numbering Word cannot find puts in a
// list is a plain paragraph, as Word, LibreOffice and pandoc show it.
ParagraphKind take_list_marker(Runs& runs, std::optional<unsigned> indent) {
  ParagraphKind kind{BlockKind::ListItem};
  if (runs.empty()) return {};
  std::string& first = runs.front().text;
  const std::size_t tab = first.find('\t');
  if (tab == std::string::npos || tab == 0) return {};
  const std::string_view marker = std::string_view(first).substr(0, tab);
  if (marker == "\xE2\x80\xA2" || marker == "\xE2\x97\xA6" || marker == "\xE2\x96\xAA") {
    kind.ordered = false;
  } else if (marker.size() >= 2 && marker.back() == '.' &&
             std::all_of(marker.begin(), marker.end() - 1, [](char c) { return c >= '0' && c <= '9'; })) {
    kind.ordered = true;
    // The number as written, so that a list starting at 0 (or going on from 7) stays so.
    if (marker.size() <= 10) {
      std::from_chars(marker.data(), marker.data() + marker.size() - 1, kind.number);
      kind.own_number = true;
    }
  } else {
    return kind;
  }
  if (indent && *indent >= 1440) kind.list_level = static_cast<std::uint8_t>(std::min(*indent / 720 - 1, 8u));
  first.erase(0, tab + 1);
  if (first.empty()) runs.erase(runs.begin());
  return kind;
}

// A number as Word writes it in a level's format (letters after z repeat: aa, bb); formats without
// a form here are written in digits.
std::string word_number(std::uint32_t n, const DocxDefinitions::ListLevel& level, std::string_view language) {
  if (level.format_name == "decimalZero") return n < 10 ? "0" + std::to_string(n) : std::to_string(n);
  return list_number_text(n, level.format, language);
}

// A numbered paragraph's label as its level's text writes it: each "%n" is the number of level n
// (the paragraph's own or the one it is inside) in that level's format. A label longer than `room`
// is cut just past it (the document then holds too much text), and one being made when `cancel` is
// set is cut short.
std::string word_label(const DocxDefinitions& defs, const std::string& num_id, const DocxDefinitions::ListLevel& own,
                       unsigned ilvl, std::uint32_t number, const std::array<std::optional<std::uint32_t>, 10>& last,
                       std::string_view language, std::size_t room, const pellucora_core::CancelFlag* cancel) {
  std::string out;
  const std::string_view text = own.text;
  // Each level's number is written once, however often the text names it.
  std::array<std::optional<std::string>, 10> numbers;
  for (std::size_t i = 0; i < text.size() && out.size() <= room; ++i) {
    if (i % 65536 == 65535 && cancel && cancel->is_set()) break;
    if (text[i] != '%' || i + 1 == text.size() || text[i + 1] < '1' || text[i + 1] > '9') {
      out += text[i];
      continue;
    }
    const unsigned at = static_cast<unsigned>(text[++i] - '1');
    if (at > ilvl) continue;
    if (!numbers[at]) {
      const auto level = at == ilvl ? std::optional(own) : defs.list_level(num_id, at);
      const std::uint32_t n = at == ilvl ? number : last[at].value_or(level ? level->start : 1);
      numbers[at] = own.legal || !level ? std::to_string(n) : word_number(n, *level, language);
    }
    out += *numbers[at];
  }
  return out;
}

bool in_words(NumberFormat format) {
  return format == NumberFormat::Ordinal || format == NumberFormat::CardinalText || format == NumberFormat::OrdinalText;
}

// The language a numbered paragraph's label is written in, as LibreOffice writes it: that of its
// first run for the script of its first character (its right-to-left language where that is
// Hebrew or Arabic, its East Asian one where it is Han, Kana or Hangul), else its style's; empty
// (English) when none is given. ASCII signs and digits count as Latin there; only other neutral
// characters (spaces and signs past Latin) leave it to the next one. Only labels written in words
// need it: digits and letters are the same in every language.
std::string label_language(DocxState& st, const std::string& num_id, unsigned ilvl) {
  bool words = false;
  for (unsigned at = 0; at <= ilvl && !words; ++at) {
    const auto level = st.defs->list_level(num_id, at);
    words = level && level->numbered && in_words(level->format);
  }
  if (!words) return {};
  const DocxDefinitions::Lang lang = st.first_lang ? *st.first_lang : st.defs->run_props({}, {}, st.style, false).lang;
  enum class Script { Latin, EastAsian, RightToLeft };
  const Script script = [&] {
    std::size_t looked = 0;
    for (const TextRun& run : st.builder.runs()) {
      for (std::size_t i = 0; i < run.text.size() && looked < 256; ++looked) {
        const char32_t c = pellucora_platform::next_code_point(run.text, i);
        if (c < 0x590) return Script::Latin;
        if (pellucora_draw::is_han(c) || pellucora_draw::is_kana(c) || pellucora_draw::is_hangul(c)) {
          return Script::EastAsian;
        }
        const auto direction = pellucora_draw::paragraph_direction(std::u32string_view(&c, 1));
        if (direction == pellucora_draw::BaseDirection::RightToLeft) return Script::RightToLeft;
        if (direction == pellucora_draw::BaseDirection::LeftToRight) return Script::Latin;
      }
    }
    return Script::Latin;
  }();
  const std::optional<std::string>& own = script == Script::EastAsian     ? lang.east_asian
                                          : script == Script::RightToLeft ? lang.complex
                                                                          : lang.main;
  return own.value_or(lang.main.value_or(""));
}

// A list paragraph's kind and number from the numbering it uses; the marker that the DOCX writer
// puts in the text tells the kind when the package defines no numbering. A level whose format is
// "none" shows no marker: its paragraph is no list item.
ParagraphKind list_kind(DocxState& st, bool heading = false) {
  std::optional<std::pair<std::string, unsigned>> numbering;
  const auto by_style = st.defs && !st.style.empty() ? st.defs->style_numbering(st.style) : std::nullopt;
  if (st.num_id) {
    numbering = std::pair{*st.num_id, st.ilvl.value_or(by_style ? by_style->second : 0)};
  } else if (by_style) {
    numbering = std::pair{by_style->first, st.ilvl.value_or(by_style->second)};
  }
  const auto level = numbering && st.defs ? st.defs->list_level(numbering->first, numbering->second) : std::nullopt;
  if (!level) {
    // Inside a table the paragraph becomes cell text whatever its kind: its text stays as it is.
    if (st.builder.in_table() || heading) return {};
    return take_list_marker(st.builder.runs(), st.indent);
  }
  if (!level->shown) return {};
  const unsigned ilvl = std::min<unsigned>(numbering->second, 9);
  DocxState::Counters& counters = st.counters[level->abstract];
  if (st.nums_used.insert(numbering->first).second) {
    const auto& overrides = st.defs->nums.at(numbering->first).start_override;
    for (const auto& [at, start] : overrides) {
      if (at >= counters.last.size()) continue;
      counters.last[at].reset();
      counters.restart[at] = start;
    }
  }
  const std::uint32_t number = counters.last[ilvl]      ? *counters.last[ilvl] + 1
                               : counters.restart[ilvl] ? *counters.restart[ilvl]
                                                        : level->start;
  counters.last[ilvl] = number;
  counters.restart[ilvl].reset();
  for (unsigned deeper = ilvl + 1; deeper < counters.last.size(); ++deeper) counters.last[deeper].reset();
  ParagraphKind kind{BlockKind::ListItem, 0, level->numbered};
  kind.list_level = static_cast<std::uint8_t>(ilvl);
  kind.no_label = level->text.empty();
  if (level->numbered) {
    kind.number = number;
    kind.own_number = true;
    kind.number_format = level->format;
    const std::string language = label_language(st, numbering->first, ilvl);
    kind.label = word_label(*st.defs, numbering->first, *level, ilvl, number, counters.last, language,
                            st.builder.text_room(), st.cancel);
    // An empty level text shows no label at all.
    kind.no_label = kind.label.empty();
    if (heading) {
      // A heading's label is written before its text, with the space Word puts after it.
      if (level->separated && !kind.label.empty()) kind.label += ' ';
    } else if (kind.label == list_number_text(number, kind.number_format) + ".") {
      kind.label.clear();
    }
  }
  if (!heading) {
    kind.list_start = st.level_numbering[ilvl] != numbering->first;
    st.level_numbering[ilvl] = numbering->first;
    for (unsigned deeper = ilvl + 1; deeper < st.level_numbering.size(); ++deeper) st.level_numbering[deeper].reset();
  }
  return kind;
}

// The Symbol font's characters, by their code in the font from 20 to FF hexadecimal (Word
// writes them in the private range F020 to F0FF); 0 where the font has none.
constexpr char16_t kSymbolFont[224] = {
    0x0020, 0x0021, 0x2200, 0x0023, 0x2203, 0x0025, 0x0026, 0x220B, 0x0028, 0x0029, 0x2217, 0x002B, 0x002C, 0x2212,
    0x002E, 0x002F, 0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B,
    0x003C, 0x003D, 0x003E, 0x003F, 0x2245, 0x0391, 0x0392, 0x03A7, 0x0394, 0x0395, 0x03A6, 0x0393, 0x0397, 0x0399,
    0x03D1, 0x039A, 0x039B, 0x039C, 0x039D, 0x039F, 0x03A0, 0x0398, 0x03A1, 0x03A3, 0x03A4, 0x03A5, 0x03C2, 0x03A9,
    0x039E, 0x03A8, 0x0396, 0x005B, 0x2234, 0x005D, 0x22A5, 0x005F, 0x203E, 0x03B1, 0x03B2, 0x03C7, 0x03B4, 0x03B5,
    0x03C6, 0x03B3, 0x03B7, 0x03B9, 0x03D5, 0x03BA, 0x03BB, 0x03BC, 0x03BD, 0x03BF, 0x03C0, 0x03B8, 0x03C1, 0x03C3,
    0x03C4, 0x03C5, 0x03D6, 0x03C9, 0x03BE, 0x03C8, 0x03B6, 0x007B, 0x007C, 0x007D, 0x223C, 0,
    // 80 to 9F: nothing
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20AC, 0x03D2,
    0x2032, 0x2264, 0x2044, 0x221E, 0x0192, 0x2663, 0x2666, 0x2665, 0x2660, 0x2194, 0x2190, 0x2191, 0x2192, 0x2193,
    0x00B0, 0x00B1, 0x2033, 0x2265, 0x00D7, 0x221D, 0x2202, 0x2022, 0x00F7, 0x2260, 0x2261, 0x2248, 0x2026, 0x23D0,
    0x23AF, 0x21B5, 0x2135, 0x2111, 0x211C, 0x2118, 0x2297, 0x2295, 0x2205, 0x2229, 0x222A, 0x2283, 0x2287, 0x2284,
    0x2282, 0x2286, 0x2208, 0x2209, 0x2220, 0x2207, 0x00AE, 0x00A9, 0x2122, 0x220F, 0x221A, 0x22C5, 0x00AC, 0x2227,
    0x2228, 0x21D4, 0x21D0, 0x21D1, 0x21D2, 0x21D3, 0x25CA, 0x2329, 0x00AE, 0x00A9, 0x2122, 0x2211, 0x239B, 0x239C,
    0x239D, 0x23A1, 0x23A2, 0x23A3, 0x23A7, 0x23A8, 0x23A9, 0x23AA, 0, 0x232A, 0x222B, 0x2320, 0x23AE, 0x2321, 0x239E,
    0x239F, 0x23A0, 0x23A4, 0x23A5, 0x23A6, 0x23AB, 0x23AC, 0x23AD, 0};

// A symbol character: its code, in the private range where Word puts the Symbol font's characters.
void push_symbol(DocxState& st, XmlReader& r) {
  const std::string_view hex = r.attribute("w:char").value_or("");
  std::uint32_t code = 0;
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), code, 16);
  if (hex.empty() || ec != std::errc() || end != hex.data() + hex.size()) return;
  if (lower_ascii(r.attribute("w:font").value_or("")) == "symbol") {
    const std::uint32_t low = code >= 0xF000 && code <= 0xF0FF ? code - 0xF000 : code;
    code = low >= 0x20 && low <= 0xFF ? kSymbolFont[low - 0x20] : 0;
  }
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code < 0x20) return;
  push_mark(st, static_cast<char32_t>(code));
}

void docx_event(DocxState& st, XmlEvent ev, XmlReader& r) {
  if (st.fallback_depth != 0) {
    if (ev == XmlEvent::End && r.depth() + 1 == st.fallback_depth) st.fallback_depth = 0;
    return;
  }
  if (st.removed_depth != 0) {
    if (ev == XmlEvent::End && r.depth() + 1 == st.removed_depth) st.removed_depth = 0;
    return;
  }
  if (ev == XmlEvent::Start && r.name() == "mc:Fallback") {
    st.fallback_depth = r.depth();
    return;
  }
  if (st.page_fields && page_field_event(st, ev, r)) return;
  if (ev == XmlEvent::Text) {
    if (st.in_text) push_text(st, r.text());
    return;
  }
  const std::string_view name = r.name();
  if (!name.starts_with("w:")) return;
  const std::string_view local = name.substr(2);
  if (ev == XmlEvent::Start) {
    if (local == "del" || local == "moveFrom" || local == "rPrChange" || local == "pPrChange") {
      // The document as it stands: deleted and moved-away content (text, tabs, symbols, breaks)
      // and the properties a change replaced are not part of it.
      st.removed_depth = r.depth();
      if (st.in_paragraph_properties && local != "rPrChange" && local != "pPrChange") st.mark_removed = true;
    } else if (local == "body") {
      st.saw_body = true;
    } else if (local == "p") {
      st.heading_level = 0;
      st.mark_removed = false;
      st.is_list = false;
      st.style.clear();
      st.num_id.reset();
      st.ilvl.reset();
      st.indent.reset();
      st.outline_level.reset();
      st.direction.reset();
      st.first_lang.reset();
      st.resolved.reset();
    } else if (local == "bidi") {
      if (st.in_paragraph_properties) {
        st.direction = xml_flag_on(r.attribute("w:val")) ? TextDirection::RightToLeft : TextDirection::LeftToRight;
      }
    } else if (local == "pPr") {
      st.in_paragraph_properties = true;
    } else if (local == "rPr") {
      st.in_run_properties = !st.in_paragraph_properties;
    } else if (local == "pStyle") {
      st.style = std::string(r.attribute("w:val").value_or(""));
      st.resolved.reset();
      const auto defined = st.defs ? st.defs->heading_level(st.style) : std::nullopt;
      if (defined && *defined > 0) {
        st.heading_level = *defined;
      } else {
        apply_paragraph_style(st, st.style);
      }
      if (st.defs && st.defs->style_numbering(st.style)) st.is_list = true;
    } else if (local == "outlineLvl") {
      if (st.in_paragraph_properties) st.outline_level = parse_small(r.attribute("w:val"));
      st.resolved.reset();
    } else if (local == "numPr") {
      if (st.in_paragraph_properties) st.is_list = true;
    } else if (local == "numId") {
      if (st.in_paragraph_properties) st.num_id = std::string(r.attribute("w:val").value_or(""));
    } else if (local == "ilvl") {
      if (st.in_paragraph_properties) st.ilvl = parse_small(r.attribute("w:val"));
    } else if (local == "ind") {
      if (st.in_paragraph_properties) st.indent = parse_small(r.attribute("w:left"));
    } else if (local == "noBreakHyphen") {
      if (!st.in_paragraph_properties) push_text(st, "\u2011");
    } else if (local == "sym") {
      if (!st.in_paragraph_properties) push_symbol(st, r);
    } else if (local == "r") {
      st.run = {};
      st.run_style.clear();
      st.resolved.reset();
    } else if (st.in_run_properties &&
               (local == "lang" || local == "rStyle" || local == "b" || local == "i" || local == "u")) {
      if (local == "u") st.run.underline = underlined(r);
      if (local == "lang") st.run.lang.read(r);
      if (local == "rStyle") st.run_style = std::string(r.attribute("w:val").value_or(""));
      if (local == "b") st.run.bold = xml_flag_on(r.attribute("w:val"));
      if (local == "i") st.run.italic = xml_flag_on(r.attribute("w:val"));
      st.resolved.reset();
    } else if (local == "t") {
      st.in_text = true;
    } else if (local == "tab") {
      if (!st.in_paragraph_properties) push_text(st, "\t");
    } else if (local == "br" || local == "cr") {
      push_text(st, "\n");
    } else if (local == "tbl") {
      st.builder.start_table();
      st.tables.push_back(TextDirection::Auto);
      st.grids.emplace_back();
    } else if (!st.grids.empty() && (local == "gridSpan" || local == "gridBefore" || local == "gridAfter")) {
      // Word's tables have at most 63 columns; a larger count is no table's.
      const unsigned n = std::min<unsigned>(parse_small(r.attribute("w:val")).value_or(1), kMostGridColumns);
      if (local == "gridSpan") st.grids.back().span = std::max(n, 1u);
      if (local == "gridAfter") st.grids.back().after = n;
      // A row's leading empty columns come before any of its cells.
      for (unsigned k = 0; local == "gridBefore" && k < n; ++k) st.builder.finish_table_cell();
    } else if (local == "tc") {
      if (!st.grids.empty()) st.grids.back().span = 1;
    } else if (local == "bidiVisual") {
      if (!st.tables.empty()) {
        st.tables.back() = xml_flag_on(r.attribute("w:val")) ? TextDirection::RightToLeft : TextDirection::LeftToRight;
      }
    } else if (local == "tr") {
      st.builder.start_table_row();
      if (!st.grids.empty()) st.grids.back().after = 0;
    }
    return;
  }
  // End.
  if (local == "t") {
    st.in_text = false;
  } else if (local == "pPr") {
    st.in_paragraph_properties = false;
  } else if (local == "rPr") {
    st.in_run_properties = false;
  } else if (local == "tc") {
    st.builder.finish_table_cell();
    // The columns a merged cell covers: its text once, then empty cells.
    for (unsigned k = 1; !st.grids.empty() && k < st.grids.back().span; ++k) st.builder.finish_table_cell();
  } else if (local == "tr") {
    for (unsigned k = 0; !st.grids.empty() && k < st.grids.back().after; ++k) st.builder.finish_table_cell();
  } else if (local == "tbl") {
    st.builder.finish_table(st.tables.empty() ? TextDirection::Auto : st.tables.back());
    if (!st.tables.empty()) st.tables.pop_back();
    if (!st.grids.empty()) st.grids.pop_back();
  } else if (local == "p") {
    if (st.mark_removed && st.builder.runs().empty()) return;
    ParagraphKind kind;
    // The paragraph's own outline level goes before its style's.
    if (st.outline_level) st.heading_level = DocxDefinitions::outline_heading(*st.outline_level);
    if (st.heading_level > 0) {
      // A heading numbered by a list (Word's outline numbering) shows its number before its text,
      // counted with the items of that list.
      if (st.is_list && st.num_id != "0" && !st.builder.in_table()) {
        ParagraphKind numbered = list_kind(st, true);
        if (numbered.ordered && !numbered.label.empty() && !st.builder.runs().empty() &&
            st.builder.count_text(numbered.label.size())) {
          st.builder.runs().insert(st.builder.runs().begin(), TextRun{std::move(numbered.label)});
        }
      }
      kind = {BlockKind::Heading, st.heading_level, false};
    } else if (st.is_list && st.num_id == "0") {
      // Numbering 0 takes the paragraph out of the list its style would put it in.
    } else if (st.is_list) {
      // Items in table cells are counted too, so that a list going on after the table goes on
      // with the right number; in the cell the kind does not matter.
      kind = list_kind(st);
    }
    kind.direction = st.defs ? st.defs->direction(st.direction, st.style) : st.direction.value_or(TextDirection::Auto);
    st.builder.finish_paragraph(std::move(kind));
  }
}

}  // namespace

std::string docx_main_part(const ZipParts& package) { return main_part(package, "word/document.xml"); }

std::expected<Document, std::string> read_docx(std::string_view bytes, const pellucora_core::CancelFlag& cancel) {
  auto zip = open_package(bytes);
  if (!zip) return std::unexpected(zip.error());
  const std::string part = docx_main_part(*zip);
  auto xml = zip->read_text(part);
  if (!xml) return std::unexpected(xml.error());
  const DocxDefinitions defs = read_definitions(*zip, part);
  DocxState st;
  st.defs = &defs;
  st.cancel = &cancel;
  const auto stop = [&] { return reading_stops(cancel, st.builder); };
  auto walked = walk_until(*xml, stop, [&](XmlEvent ev, XmlReader& r) { docx_event(st, ev, r); });
  if (!walked) return std::unexpected(walked.error());
  if (cancel.is_set()) return std::unexpected(std::string("cancelled"));
  // A part in another vocabulary would otherwise convert to an empty document as if all was well.
  if (!st.saw_body) return std::unexpected(fmt::format("the part {} holds no WordprocessingML body", part));
  if (st.builder.text_overflowed()) return std::unexpected(document_text_message());
  Document doc;
  doc.blocks = std::move(st.builder).finish_document();
  return doc;
}

std::expected<std::vector<DocBlock>, std::string> read_docx_header_footer(std::string_view xml) {
  DocxState st;
  st.page_fields = true;
  auto walked = walk(xml, [&](XmlEvent ev, XmlReader& r) { docx_event(st, ev, r); });
  if (!walked) return std::unexpected(walked.error());
  if (st.builder.text_overflowed()) return std::unexpected(document_text_message());
  // Margins are a few lines, each drawn as its own: runs of empty paragraphs are unfolded.
  std::vector<DocBlock> blocks;
  for (auto& b : std::move(st.builder).finish_document()) {
    const std::uint32_t times = std::exchange(b.repeat, 1);
    for (std::uint32_t k = 1; k < times && blocks.size() < 4096; ++k) blocks.push_back(b);
    blocks.push_back(std::move(b));
  }
  return blocks;
}

namespace {

struct OdtStyle {
  std::string name;
  bool bold = false;
  bool italic = false;
};

struct SpanStyle {
  bool bold = false;
  bool italic = false;
  std::string language;  // of its East Asian text
};

// The languages that OpenDocument styles give their text: a style's own (its text properties'
// language, script and country, and the same for Asian text), its parent, and the default style of
// paragraphs, from both "styles.xml" and the automatic styles of "content.xml".
class OdtLanguages {
 public:
  void read(XmlEvent ev, XmlReader& r) {
    const std::string_view name = r.name();
    if (ev == XmlEvent::Start && name == "style:style") {
      current_ = std::string(r.attribute("style:name").value_or(""));
      if (auto parent = r.attribute("style:parent-style-name")) parents_.try_emplace(*current_, std::string(*parent));
      if (auto master = r.attribute("style:master-page-name"); master && !master->empty()) {
        masters_.try_emplace(*current_, std::string(*master));
      }
    } else if (ev == XmlEvent::Start && name == "style:page-layout") {
      layout_ = std::string(r.attribute("style:name").value_or(""));
    } else if (ev == XmlEvent::End && name == "style:page-layout") {
      layout_.reset();
    } else if (ev == XmlEvent::Start && name == "style:page-layout-properties" && layout_) {
      const auto mode = r.attribute("style:writing-mode").value_or("");
      if (mode.starts_with("rl")) layout_modes_.try_emplace(*layout_, TextDirection::RightToLeft);
      if (mode.starts_with("lr")) layout_modes_.try_emplace(*layout_, TextDirection::LeftToRight);
    } else if (ev == XmlEvent::Start && name == "style:master-page") {
      const std::string master(r.attribute("style:name").value_or(""));
      if (first_master_.empty()) first_master_ = master;
      page_layouts_.try_emplace(master, std::string(r.attribute("style:page-layout-name").value_or("")));
    } else if (ev == XmlEvent::Start && name == "style:default-style") {
      current_ = r.attribute("style:family") == "paragraph" ? std::optional<std::string>(kDefault) : std::nullopt;
    } else if (ev == XmlEvent::End && (name == "style:style" || name == "style:default-style")) {
      current_.reset();
    } else if (ev == XmlEvent::Start && name == "style:paragraph-properties" && current_) {
      const auto mode = r.attribute("style:writing-mode").value_or("");
      if (mode.starts_with("rl")) modes_.try_emplace(*current_, TextDirection::RightToLeft);
      if (mode.starts_with("lr")) modes_.try_emplace(*current_, TextDirection::LeftToRight);
      if (mode == "page") modes_.try_emplace(*current_, TextDirection::Auto);
    } else if (ev == XmlEvent::Start && name == "style:text-properties" && current_) {
      Tags tags{tag(r, "fo:language", "fo:script", "fo:country"),
                tag(r, "style:language-asian", "style:script-asian", "style:country-asian")};
      if (tags.main || tags.asian) own_.try_emplace(*current_, std::move(tags));
    }
  }

  // A paragraph's direction: the nearest writing mode in its style's chain, else the default style's.
  // "page", and a paragraph that says nothing, take the direction around it, `around` (the page's,
  // or a table's where one is written in a direction of its own), as LibreOffice lays them out.
  TextDirection direction(std::string_view style, TextDirection around) const {
    std::string at(style);
    for (int depth = 0; depth < 16 && !at.empty(); ++depth) {
      if (auto it = modes_.find(at); it != modes_.end()) return mode_or(it->second, around);
      auto parent = parents_.find(at);
      if (parent == parents_.end()) break;
      at = parent->second;
    }
    auto it = modes_.find(std::string(kDefault));
    return it == modes_.end() ? around : mode_or(it->second, around);
  }

  // The master page a paragraph of the style starts, from the style's chain; empty when it starts none.
  std::string_view master_page(std::string_view style) const {
    std::string at(style);
    for (int depth = 0; depth < 16 && !at.empty(); ++depth) {
      if (auto it = masters_.find(at); it != masters_.end()) return it->second;
      auto parent = parents_.find(at);
      if (parent == parents_.end()) break;
      at = parent->second;
    }
    return {};
  }

  // The master page the body starts with: LibreOffice's default one, else the first defined.
  std::string_view first_master_page() const {
    return page_layouts_.contains("Standard") ? std::string_view("Standard") : std::string_view(first_master_);
  }

  // The direction its page layout gives a master page's text; `Auto` where it gives none.
  TextDirection page_direction(std::string_view master) const {
    auto layout = page_layouts_.find(std::string(master));
    if (layout == page_layouts_.end()) return TextDirection::Auto;
    auto it = layout_modes_.find(layout->second);
    return it == layout_modes_.end() ? TextDirection::Auto : it->second;
  }

  // The language of the East Asian text of a paragraph (with the default style) or of a span.
  std::string language(std::string_view style, bool paragraph) const {
    Tags found;
    std::string at(style);
    for (int depth = 0; depth < 16 && !at.empty(); ++depth) {
      if (auto it = own_.find(at); it != own_.end()) found.inherit(it->second);
      auto parent = parents_.find(at);
      if (parent == parents_.end()) break;
      at = parent->second;
    }
    if (paragraph) {
      if (auto it = own_.find(std::string(kDefault)); it != own_.end()) found.inherit(it->second);
    }
    if (!found.main && !found.asian) return {};
    return east_asian_language(found.asian.value_or(""), found.main.value_or(""));
  }

 private:
  static constexpr const char* kDefault = "default paragraph";  // a space: no style's name
  // A style's writing mode, `Auto` standing for "page".
  static TextDirection mode_or(TextDirection mode, TextDirection around) {
    return mode == TextDirection::Auto ? around : mode;
  }
  struct Tags {
    std::optional<std::string> main, asian;
    void inherit(const Tags& outer) {
      if (!main) main = outer.main;
      if (!asian) asian = outer.asian;
    }
  };
  // "zh-Hant-TW" from the three attributes; empty for "none"; unset without a language.
  static std::optional<std::string> tag(XmlReader& r, const char* language, const char* script, const char* country) {
    const auto lang = r.attribute(language);
    if (!lang) return std::nullopt;
    if (*lang == "none" || *lang == "zxx") return std::string();
    std::string out(*lang);
    if (auto v = r.attribute(script); v && !v->empty() && *v != "none") out += "-" + std::string(*v);
    if (auto v = r.attribute(country); v && !v->empty() && *v != "none") out += "-" + std::string(*v);
    return out;
  }
  std::optional<std::string> current_;
  std::unordered_map<std::string, std::string> parents_;
  std::unordered_map<std::string, Tags> own_;
  std::unordered_map<std::string, TextDirection> modes_;
  std::optional<std::string> layout_;                            // the page layout being read
  std::unordered_map<std::string, TextDirection> layout_modes_;  // by page layout
  std::unordered_map<std::string, std::string> page_layouts_;    // each master page's layout
  std::unordered_map<std::string, std::string> masters_;         // the master page a style starts
  std::string first_master_;
};

// The list styles of both parts, and the headings' outline numbering: per level, whether it
// numbers, bullets or shows nothing, its number format and start, and what its label shows around
// the number.
class OdtListStyles {
 public:
  struct Level {
    bool numbered = false;
    bool shown = true;
    NumberFormat format = NumberFormat::Decimal;
    std::uint32_t start = 1;
    std::string prefix, suffix;
    std::uint8_t display_levels = 1;  // how many levels' numbers the label shows, this one last
  };
  static constexpr std::size_t kLevels = 10;
  /// The name the outline numbering is kept under (XML cannot name a list style so).
  static constexpr std::string_view kOutline = "\x01outline";

  void read(XmlEvent ev, XmlReader& r) {
    const std::string_view name = r.name();
    if (ev == XmlEvent::Start && (name == "text:list-style" || name == "text:outline-style")) {
      const auto n = name == "text:outline-style" ? std::optional(kOutline) : r.attribute("style:name");
      current_ = n ? std::optional<std::string>(std::string(*n)) : std::nullopt;
      // The first definition of a name counts: the automatic styles are read before the common ones.
      if (current_ && styles_.contains(*current_)) current_.reset();
      if (current_) styles_[*current_];
      if (current_ && r.attribute("text:consecutive-numbering") == "true") consecutive_.insert(*current_);
    } else if (ev == XmlEvent::End && (name == "text:list-style" || name == "text:outline-style")) {
      current_.reset();
    } else if (ev == XmlEvent::Start && current_ &&
               (name.starts_with("text:list-level-style-") || name == "text:outline-level-style")) {
      const auto level = parse_u8(r.attribute("text:level").value_or("1"));
      if (!level || *level == 0 || *level > kLevels) return;
      Level& l = styles_[*current_][*level - 1];
      l = {};
      if (name == "text:list-level-style-number" || name == "text:outline-level-style") {
        l.prefix = std::string(r.attribute("style:num-prefix").value_or(""));
        l.suffix = std::string(r.attribute("style:num-suffix").value_or(""));
        l.display_levels =
            std::clamp<std::uint8_t>(parse_u8(r.attribute("text:display-levels").value_or("1")).value_or(1), 1, *level);
        // An empty number format is LibreOffice's "no numbering".
        const std::string_view format = r.attribute("style:num-format").value_or("1");
        l.shown = !format.empty();
        l.numbered = !format.empty();
        // LibreOffice writes its formats in words and signs by their first numbers.
        l.format = format == "a"                                      ? NumberFormat::LowerLetter
                   : format == "A"                                    ? NumberFormat::UpperLetter
                   : format == "i"                                    ? NumberFormat::LowerRoman
                   : format == "I"                                    ? NumberFormat::UpperRoman
                   : format == "1st"                                  ? NumberFormat::Ordinal
                   : format == "One"                                  ? NumberFormat::CardinalText
                   : format == "First"                                ? NumberFormat::OrdinalText
                   : format.starts_with("*, \xE2\x80\xA0")            ? NumberFormat::Chicago
                   : format.starts_with("\xE2\x91\xA0, \xE2\x91\xA1") ? NumberFormat::Circled
                                                                      : NumberFormat::Decimal;
        if (r.attribute("style:num-letter-sync") == "true") {
          if (l.format == NumberFormat::LowerLetter) l.format = NumberFormat::LowerLetterRepeated;
          if (l.format == NumberFormat::UpperLetter) l.format = NumberFormat::UpperLetterRepeated;
        }
        if (auto start = parse_small_number(r.attribute("text:start-value"))) l.start = *start;
      }
    }
  }

  // The label of a numbered item at `depth` (from 1) numbered `numbers` (one per depth, outer ones
  // first), as the level writes it: its prefix, the numbers of the levels it shows joined by ".",
  // each in its own level's format, and its suffix.
  std::string label(const std::string& style, std::size_t depth, std::span<const std::uint32_t> numbers) const {
    const Level own = level(style, depth);
    std::string out = own.prefix;
    const std::size_t shown = std::min<std::size_t>(own.display_levels, depth);
    for (std::size_t d = depth - shown + 1; d <= depth; ++d) {
      const Level l = level(style, d);
      if (d > depth - shown + 1) out += '.';
      out += list_number_text(numbers[d - 1], l.format);
    }
    return out + own.suffix;
  }

  // Whether the list style counts its items at every level with one count ("1.", then "b." inside
  // it, then "3." back out), as LibreOffice counts them.
  bool consecutive(const std::string& style) const { return consecutive_.contains(style); }

  // The level of a list style (depth from 1); a bullet where the style or the level is not defined.
  Level level(const std::string& style, std::size_t depth) const {
    auto it = styles_.find(style);
    if (it == styles_.end() || depth == 0) return {};
    return it->second[std::min(depth, kLevels) - 1];
  }

 private:
  static std::optional<std::uint32_t> parse_small_number(std::optional<std::string_view> s) {
    if (!s) return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    if (ec != std::errc() || end != s->data() + s->size()) return std::nullopt;
    return v;
  }
  std::optional<std::string> current_;
  std::unordered_map<std::string, std::array<Level, kLevels>> styles_;
  std::unordered_set<std::string> consecutive_;
};

}  // namespace

std::expected<Document, std::string> read_odt(std::string_view bytes, const pellucora_core::CancelFlag& cancel) {
  auto package = open_package(bytes);
  if (!package) return std::unexpected(package.error());
  auto xml = package->read_text("content.xml");
  if (!xml) return std::unexpected(xml.error());
  // The common and default styles, for the languages they give; a damaged part gives none.
  OdtLanguages languages;
  std::optional<std::string> styles_xml;
  if (package->contains("styles.xml")) {
    if (auto part = package->read_text("styles.xml")) styles_xml = std::move(*part);
  }
  if (styles_xml) (void)walk(*styles_xml, [&](XmlEvent ev, XmlReader& r) { languages.read(ev, r); });

  // First pass: the automatic styles' bold and italic, and the list styles of both parts (the
  // automatic ones first).
  std::vector<OdtStyle> styles;
  OdtListStyles list_styles;
  std::optional<std::string> current;
  std::unordered_map<std::string, TextDirection> table_modes;  // table styles written in a direction
  auto first = walk(*xml, [&](XmlEvent ev, XmlReader& r) {
    languages.read(ev, r);
    list_styles.read(ev, r);
    if (ev == XmlEvent::Start && r.name() == "style:style") {
      auto n = r.attribute("style:name");
      current = n ? std::optional<std::string>(std::string(*n)) : std::nullopt;
    } else if (ev == XmlEvent::End && r.name() == "style:style") {
      current.reset();
    } else if (ev == XmlEvent::Start && r.name() == "style:table-properties" && current) {
      const auto mode = r.attribute("style:writing-mode").value_or("");
      if (mode.starts_with("rl")) table_modes.try_emplace(*current, TextDirection::RightToLeft);
      if (mode.starts_with("lr")) table_modes.try_emplace(*current, TextDirection::LeftToRight);
    } else if (ev == XmlEvent::Start && r.name() == "style:text-properties" && current) {
      styles.push_back({*current, r.attribute("fo:font-weight") == "bold", r.attribute("fo:font-style") == "italic"});
    }
  });
  if (!first) return std::unexpected(first.error());
  if (styles_xml) (void)walk(*styles_xml, [&](XmlEvent ev, XmlReader& r) { list_styles.read(ev, r); });

  // The first entry of each name counts; looked up by hash, as a file may hold many styles and spans.
  std::unordered_map<std::string_view, SpanStyle> style_of;
  for (const auto& s : styles) style_of.try_emplace(s.name, SpanStyle{s.bold, s.italic, {}});
  auto own_style = [&](std::optional<std::string_view> name, bool paragraph) -> SpanStyle {
    SpanStyle own;
    if (name) {
      if (auto it = style_of.find(*name); it != style_of.end()) own = it->second;
    }
    own.language = languages.language(name.value_or(""), paragraph);
    return own;
  };

  // Second pass: the body.
  DocumentBuilder b;
  bool in_body = false;
  std::uint8_t heading_level = 0;
  std::size_t heading_depth = 1;                  // the heading's outline level, up to the numbering's ten
  TextDirection direction = TextDirection::Auto;  // of the paragraph being read
  std::vector<TextDirection> tables;              // the open tables' directions, innermost last
  // The direction of the page being filled, from its master page's layout; a paragraph whose style
  // names a master page starts a page of that one.
  TextDirection page_direction = languages.page_direction(languages.first_master_page());
  std::vector<SpanStyle> spans;
  // Per open table, innermost last: how many columns the cell being read stands for.
  std::vector<unsigned> cell_repeats;
  // The open lists, innermost last: each one's list style (a list without one continues its outer
  // list's), whether its item being read is a header (no marker) and whether that item's first
  // paragraph is still to come (only that one takes the marker).
  struct OpenList {
    std::string style;
    std::string item_style;  // the list style the item being read takes instead (`text:style-override`)
    bool header = false;
    bool first_paragraph = false;
    // Whether the item being read already holds a list: a second one inside it starts its numbers
    // again, as LibreOffice numbers it, unless it says it continues them.
    bool holds_list = false;
    // The list style of the item being read, which lists inside it without one of their own take too.
    const std::string& item() const { return item_style.empty() ? style : item_style; }
  };
  std::vector<OpenList> lists;
  bool list_starts = false;
  // LibreOffice's numbers: a count per level for the outermost list being read, which a list that
  // continues the numbering (or a named list) takes over.
  struct Counters {
    std::array<std::optional<std::uint32_t>, OdtListStyles::kLevels> last, restart;
    std::optional<std::uint32_t> any;  // the last number given at any level, for consecutive numbering
  };
  Counters counters;
  std::unordered_map<std::string, Counters> counters_of_list;  // by the list's xml:id
  std::string outer_list_id;
  std::optional<std::string> outer_list_style;  // of the outermost list read last
  // The headings' outline numbers: the last one given at each level.
  std::array<std::optional<std::uint32_t>, OdtListStyles::kLevels> outline;
  bool list_header_heading = false;  // a heading that takes no number
  auto top = [&] { return spans.empty() ? SpanStyle{} : spans.back(); };
  auto push_span = [&](SpanStyle own) {
    const SpanStyle parent = top();
    spans.push_back(
        {parent.bold || own.bold, parent.italic || own.italic, own.language.empty() ? parent.language : own.language});
  };
  // Not body text, and left out with everything inside: comments; the record of tracked changes,
  // which holds the deleted text (the body is read as accepted); a note's body, which would
  // otherwise end the paragraph its citation stands in (the citation stays, as office suites
  // show it in their text).
  std::size_t in_skipped = 0;
  const auto stop = [&] { return reading_stops(cancel, b); };
  auto second = walk_until(*xml, stop, [&](XmlEvent ev, XmlReader& r) {
    if (in_skipped != 0) {
      if (ev == XmlEvent::Start) ++in_skipped;
      if (ev == XmlEvent::End) --in_skipped;
      return;
    }
    if (ev == XmlEvent::Start &&
        (r.name() == "office:annotation" || r.name() == "text:tracked-changes" || r.name() == "text:note-body")) {
      in_skipped = 1;
      return;
    }
    if (ev == XmlEvent::Text) {
      if (in_body && !spans.empty())
        b.push_text_run(r.text(), spans.back().bold, spans.back().italic, spans.back().language);
      return;
    }
    const std::string_view name = r.name();
    if (ev == XmlEvent::Start) {
      if (name == "office:text") {
        in_body = true;
      } else if (name == "text:p" || name == "text:h") {
        const std::string_view style = r.attribute("text:style-name").value_or("");
        if (const std::string_view starts = languages.master_page(style); !starts.empty()) {
          page_direction = languages.page_direction(starts);
        }
        // A table written in a direction of its own is what its cells' paragraphs sit in.
        const TextDirection around =
            !tables.empty() && tables.back() != TextDirection::Auto ? tables.back() : page_direction;
        direction = languages.direction(style, around);
      }
      if (name == "text:p") {
        if (in_body) push_span(own_style(r.attribute("text:style-name"), true));
      } else if (name == "text:h") {
        if (in_body) {
          auto level = parse_u8(r.attribute("text:outline-level").value_or(""));
          heading_level = (!level || *level == 0) ? 1 : std::min<std::uint8_t>(*level, 3);
          list_header_heading = r.attribute("text:is-list-header") == "true";
          // The outline numbering counts every level the file gives, beyond the model's three.
          const std::size_t at = std::min<std::size_t>(level && *level > 0 ? *level : 1, OdtListStyles::kLevels) - 1;
          if (!list_header_heading) {
            const auto start = list_styles.level(std::string(OdtListStyles::kOutline), at + 1).start;
            outline[at] = outline[at] ? *outline[at] + 1 : start;
            if (r.attribute("text:restart-numbering") == "true") {
              outline[at] = parse_small(r.attribute("text:start-value")).value_or(start);
            }
            for (std::size_t deeper = at + 1; deeper < outline.size(); ++deeper) outline[deeper].reset();
            for (std::size_t outer = 0; outer < at; ++outer) {
              if (!outline[outer])
                outline[outer] = list_styles.level(std::string(OdtListStyles::kOutline), outer + 1).start;
            }
          }
          heading_depth = at + 1;
          // Only its language: a heading's style does not make it bold or italic.
          push_span({false, false, own_style(r.attribute("text:style-name"), true).language});
        }
      } else if (name == "text:span") {
        if (in_body) push_span(own_style(r.attribute("text:style-name"), false));
      } else if (name == "text:list") {
        OpenList list;
        if (auto style = r.attribute("text:style-name")) {
          list.style = std::string(*style);
        } else if (!lists.empty()) {
          list.style = lists.back().item();
        }
        // An outermost list numbers from its start again unless it says it continues an earlier one:
        // the list before it, or the one it names.
        if (lists.empty()) {
          const auto continued = r.attribute("text:continue-list");
          // Continued numbering goes on from the list before only when that one has the same list
          // style, as LibreOffice continues it.
          list_starts =
              !continued && (r.attribute("text:continue-numbering") != "true" || outer_list_style != list.style);
          if (continued) {
            auto it = counters_of_list.find(std::string(*continued));
            counters = it == counters_of_list.end() ? Counters{} : it->second;
          } else if (list_starts) {
            counters = {};
          }
          outer_list_id = std::string(r.attribute("xml:id").value_or(""));
          outer_list_style = list.style;
        } else {
          if (std::exchange(lists.back().holds_list, true) && r.attribute("text:continue-numbering") != "true") {
            for (std::size_t at = std::min(lists.size(), OdtListStyles::kLevels - 1); at < counters.last.size(); ++at) {
              counters.last[at].reset();
            }
          }
        }
        lists.push_back(std::move(list));
      } else if (name == "text:list-item" || name == "text:list-header") {
        if (!lists.empty()) {
          lists.back().header = name == "text:list-header";
          lists.back().first_paragraph = true;
          lists.back().holds_list = false;
          lists.back().item_style = std::string(r.attribute("text:style-override").value_or(""));
          const std::size_t at = std::min(lists.size(), OdtListStyles::kLevels) - 1;
          // LibreOffice takes an item's start up to 32767 only, and leaves a larger one out.
          if (auto start = parse_small(r.attribute("text:start-value")); start && *start <= 32767) {
            counters.last[at].reset();
            counters.restart[at] = *start;
          }
        }
      } else if (name == "text:s") {
        std::uint64_t count = 1;
        if (auto c = r.attribute("text:c")) {
          std::uint64_t v = 0;
          auto [end, ec] = std::from_chars(c->data(), c->data() + c->size(), v);
          if (ec == std::errc::result_out_of_range) {
            count = kMaxRepeatedSpaces;
          } else if (ec == std::errc() && end == c->data() + c->size()) {
            count = v;
          }
        }
        count = std::min(count, kMaxRepeatedSpaces);
        if (count > 0) b.push_text_run(std::string(count, ' '), top().bold, top().italic, top().language);
      } else if (name == "text:tab") {
        b.push_text_run("\t", top().bold, top().italic, top().language);
      } else if (name == "text:line-break") {
        b.push_text_run("\n", top().bold, top().italic, top().language);
      } else if (name == "table:table") {
        b.start_table();
        const std::string style(r.attribute("table:style-name").value_or(""));
        if (const std::string_view starts = languages.master_page(style); !starts.empty()) {
          page_direction = languages.page_direction(starts);
        }
        // A table that gives no direction of its own (or "page") takes the one it stands in: the
        // page's, as LibreOffice lays it out, its first column on the right of a right-to-left page.
        const auto mode = table_modes.find(style);
        tables.push_back(mode != table_modes.end() ? mode->second : tables.empty() ? page_direction : tables.back());
        cell_repeats.push_back(1);
      } else if (name == "table:table-row") {
        b.start_table_row();
      } else if (name == "table:table-cell" || name == "table:covered-table-cell") {
        const auto repeated = parse_small(r.attribute("table:number-columns-repeated")).value_or(1);
        if (!cell_repeats.empty()) cell_repeats.back() = std::clamp(repeated, 1u, kMostGridColumns);
      }
      return;
    }
    // End.
    if ((name == "text:p" || name == "text:h") && in_body) {
      if (!spans.empty()) spans.pop_back();
      ParagraphKind kind;
      if (!lists.empty() && std::exchange(lists.back().first_paragraph, false) && !lists.back().header) {
        // An item's later paragraphs, and a header's, go on without a marker of their own.
        const std::size_t depth = std::min(lists.size(), OdtListStyles::kLevels);
        // The item's own list style, else its list's.
        const std::string item_style = lists.back().item();
        const OdtListStyles::Level level = list_styles.level(item_style, depth);
        const std::size_t at = depth - 1;
        const bool consecutive = list_styles.consecutive(item_style);
        const std::uint32_t number = consecutive && !counters.restart[at] && counters.any ? *counters.any + 1
                                     : counters.last[at] && !consecutive                  ? *counters.last[at] + 1
                                     : counters.restart[at]                               ? *counters.restart[at]
                                                                                          : level.start;
        counters.last[at] = number;
        counters.any = number;
        counters.restart[at].reset();
        for (std::size_t deeper = at + 1; deeper < counters.last.size(); ++deeper) counters.last[deeper].reset();
        // A deeper item counts as the first of each outer level that has none yet (one under a
        // header, say), as LibreOffice counts: the next item out there takes the number after.
        for (std::size_t outer = 0; outer < at; ++outer) {
          if (!counters.last[outer]) counters.last[outer] = list_styles.level(lists[outer].item(), outer + 1).start;
        }
        if (level.shown) {
          kind = {BlockKind::ListItem, 0, level.numbered, level.numbered && list_starts && !b.in_table()};
          kind.list_level = static_cast<std::uint8_t>(at);
          if (level.numbered) {
            kind.number = number;
            kind.own_number = true;
            kind.number_format = level.format;
            std::array<std::uint32_t, OdtListStyles::kLevels> numbers{};
            for (std::size_t k = 0; k <= at; ++k) numbers[k] = counters.last[k].value_or(1);
            // Past the document's limit, labels are no longer made: the reading stops on it.
            if (!b.text_overflowed()) kind.label = list_styles.label(item_style, depth, numbers);
            if (kind.label == list_number_text(number, level.format) + ".") kind.label.clear();
            if (!b.in_table()) list_starts = false;
          }
        }
      }
      if (kind.kind == BlockKind::Paragraph && name == "text:p" && !lists.empty() && !b.in_table()) {
        // An item's later paragraphs, and a header's, stay in the list at their depth.
        kind.continues_item = true;
        kind.list_level = static_cast<std::uint8_t>(std::min(lists.size(), OdtListStyles::kLevels) - 1);
      }
      if (name == "text:h") {
        // A heading that is a list item's first paragraph takes the item's number; another one
        // numbered by the outline numbering shows that number. Either goes before its text.
        const ParagraphKind item = std::exchange(kind, ParagraphKind{BlockKind::Heading, heading_level, false});
        const std::string outline_style(OdtListStyles::kOutline);
        std::string label;
        if (item.kind == BlockKind::ListItem) {
          if (item.ordered)
            label = item.label.empty() ? list_number_text(item.number, item.number_format) + "." : item.label;
        } else if (!list_header_heading && !b.text_overflowed() &&
                   list_styles.level(outline_style, heading_depth).numbered) {
          std::array<std::uint32_t, OdtListStyles::kLevels> numbers{};
          for (std::size_t k = 0; k < heading_depth; ++k) numbers[k] = outline[k].value_or(1);
          label = list_styles.label(outline_style, heading_depth, numbers);
        }
        if (!label.empty() && !b.runs().empty() && b.count_text(label.size() + 1))
          b.runs().insert(b.runs().begin(), TextRun{label + " "});
      }
      kind.direction = direction;
      b.finish_paragraph(std::move(kind));
    } else if (name == "text:span") {
      if (!spans.empty()) spans.pop_back();
    } else if (name == "text:list") {
      if (!lists.empty()) lists.pop_back();
      if (lists.empty() && !outer_list_id.empty()) counters_of_list[outer_list_id] = counters;
    } else if (name == "table:table-cell" || name == "table:covered-table-cell") {
      // A cell that a merged one covers stands in its row as an empty cell (or with the text it
      // holds), so that the row keeps a cell for each column; a repeated cell stands as often as
      // it says.
      const unsigned times = cell_repeats.empty() ? 1 : std::exchange(cell_repeats.back(), 1);
      for (unsigned k = 1; k < times; ++k) {
        Runs copy = b.cell_runs();
        b.finish_table_cell();
        b.cell_runs() = std::move(copy);
      }
      b.finish_table_cell();
    } else if (name == "table:table") {
      // The block says only which side the first column is on.
      b.finish_table(!tables.empty() && tables.back() == TextDirection::RightToLeft ? TextDirection::RightToLeft
                                                                                    : TextDirection::Auto);
      if (!tables.empty()) tables.pop_back();
      if (!cell_repeats.empty()) cell_repeats.pop_back();
    }
  });
  if (!second) return std::unexpected(second.error());
  if (cancel.is_set()) return std::unexpected(std::string("cancelled"));
  if (!in_body) return std::unexpected(std::string("the part content.xml holds no OpenDocument text"));
  if (b.text_overflowed()) return std::unexpected(document_text_message());
  Document doc;
  doc.blocks = std::move(b).finish_document();
  return doc;
}

}  // namespace pellucora_documents
