// The DOCX and ODT readers: one XML part of the package walked event by event.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "pellucora/containers/compound_file.hpp"
#include "pellucora/containers/xml.hpp"
#include "pellucora/containers/zip_parts.hpp"
#include "pellucora/documents/pdf_writer.hpp"
#include "pellucora/documents/read.hpp"
#include "pellucora/platform/text.hpp"
#include "text_util.hpp"

namespace pellucora_documents {

using pellucora_containers::XmlEvent;
using pellucora_containers::XmlReader;
using pellucora_containers::ZipParts;

namespace {

// A `text:s` element may ask for billions of spaces; no real document needs more than a line's worth.
constexpr std::uint64_t kMaxRepeatedSpaces = 1024;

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

std::expected<std::string, std::string> open_part(std::string_view bytes, std::string_view part) {
  auto zip = open_package(bytes);
  if (!zip) return std::unexpected(zip.error());
  return zip->read_text(part);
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

struct DocxState {
  std::uint8_t heading_level = 0;
  bool is_list = false;
  TextDirection direction = TextDirection::Auto;
  bool in_paragraph_properties = false;
  bool bold = false;
  bool italic = false;
  bool in_text = false;
  bool saw_body = false;
  // Depth of an open mc:Fallback: the same content again, for readers that do not
  // understand the chosen form (a text box is written both ways).
  std::size_t fallback_depth = 0;
  // Page-number fields, read only in headers and footers: their shown result is
  // replaced by a mark that the PDF writer fills in on each page.
  bool page_fields = false;
  enum class Field : std::uint8_t { None, Code, Result } field = Field::None;
  bool in_instruction = false;
  std::string instruction;
  char32_t field_mark = 0;       // the mark of the field being read, 0 for other fields
  std::size_t simple_depth = 0;  // depth of an open w:fldSimple that is a page-number field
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

void push_mark(DocxState& st, char32_t mark) {
  std::string utf8;
  pellucora_platform::append_utf8(utf8, mark);
  st.builder.push_text_run(utf8, st.bold, st.italic);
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

// A list paragraph as the DOCX writer makes it starts with its marker and a tab: "•" for a bullet,
// digits and "." for a number. The marker is taken off and tells the kind.
bool take_list_marker(Runs& runs) {
  if (runs.empty()) return false;
  std::string& first = runs.front().text;
  const std::size_t tab = first.find('\t');
  if (tab == std::string::npos) return false;
  const std::string_view marker = std::string_view(first).substr(0, tab);
  bool ordered;
  if (marker == "\xE2\x80\xA2") {
    ordered = false;
  } else if (marker.size() >= 2 && marker.back() == '.' &&
             std::all_of(marker.begin(), marker.end() - 1, [](char c) { return c >= '0' && c <= '9'; })) {
    ordered = true;
  } else {
    return false;
  }
  first.erase(0, tab + 1);
  if (first.empty()) runs.erase(runs.begin());
  return ordered;
}

void docx_event(DocxState& st, XmlEvent ev, XmlReader& r) {
  if (st.fallback_depth != 0) {
    if (ev == XmlEvent::End && r.depth() + 1 == st.fallback_depth) st.fallback_depth = 0;
    return;
  }
  if (ev == XmlEvent::Start && r.name() == "mc:Fallback") {
    st.fallback_depth = r.depth();
    return;
  }
  if (st.page_fields && page_field_event(st, ev, r)) return;
  if (ev == XmlEvent::Text) {
    if (st.in_text) st.builder.push_text_run(r.text(), st.bold, st.italic);
    return;
  }
  const std::string_view name = r.name();
  if (!name.starts_with("w:")) return;
  const std::string_view local = name.substr(2);
  if (ev == XmlEvent::Start) {
    if (local == "body") {
      st.saw_body = true;
    } else if (local == "p") {
      st.heading_level = 0;
      st.is_list = false;
      st.direction = TextDirection::Auto;
    } else if (local == "bidi") {
      if (st.in_paragraph_properties) {
        st.direction = xml_flag_on(r.attribute("w:val")) ? TextDirection::RightToLeft : TextDirection::LeftToRight;
      }
    } else if (local == "pPr") {
      st.in_paragraph_properties = true;
    } else if (local == "pStyle") {
      apply_paragraph_style(st, r.attribute("w:val").value_or(""));
    } else if (local == "numPr") {
      if (st.in_paragraph_properties) st.is_list = true;
    } else if (local == "r") {
      st.bold = st.italic = false;
    } else if (local == "b") {
      if (!st.in_paragraph_properties) st.bold = xml_flag_on(r.attribute("w:val"));
    } else if (local == "i") {
      if (!st.in_paragraph_properties) st.italic = xml_flag_on(r.attribute("w:val"));
    } else if (local == "t") {
      st.in_text = true;
    } else if (local == "tab") {
      if (!st.in_paragraph_properties) st.builder.push_text_run("\t", st.bold, st.italic);
    } else if (local == "br" || local == "cr") {
      st.builder.push_text_run("\n", st.bold, st.italic);
    } else if (local == "tbl") {
      st.builder.start_table();
    } else if (local == "tr") {
      st.builder.start_table_row();
    }
    return;
  }
  // End.
  if (local == "t") {
    st.in_text = false;
  } else if (local == "pPr") {
    st.in_paragraph_properties = false;
  } else if (local == "tc") {
    st.builder.finish_table_cell();
  } else if (local == "tbl") {
    st.builder.finish_table();
  } else if (local == "p") {
    ParagraphKind kind;
    if (st.heading_level > 0) {
      kind = {BlockKind::Heading, st.heading_level, false};
    } else if (st.is_list && !st.builder.in_table()) {
      kind = {BlockKind::ListItem, 0, take_list_marker(st.builder.runs())};
    }
    kind.direction = st.direction;
    st.builder.finish_paragraph(kind);
  }
}

}  // namespace

std::string docx_main_part(const ZipParts& package) { return main_part(package, "word/document.xml"); }

std::expected<Document, std::string> read_docx(std::string_view bytes) {
  auto zip = open_package(bytes);
  if (!zip) return std::unexpected(zip.error());
  const std::string part = docx_main_part(*zip);
  auto xml = zip->read_text(part);
  if (!xml) return std::unexpected(xml.error());
  DocxState st;
  auto walked = walk(*xml, [&](XmlEvent ev, XmlReader& r) { docx_event(st, ev, r); });
  if (!walked) return std::unexpected(walked.error());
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
};

}  // namespace

std::expected<Document, std::string> read_odt(std::string_view bytes) {
  auto xml = open_part(bytes, "content.xml");
  if (!xml) return std::unexpected(xml.error());

  // First pass: the automatic styles' bold and italic, and the levels that
  // the automatic list styles number.
  std::vector<OdtStyle> styles;
  std::set<std::pair<std::string, std::uint8_t>> numbered;
  std::optional<std::string> current;
  std::optional<std::string> list_style;
  std::map<std::string, TextDirection, std::less<>> writing_modes;  // paragraph styles that set one
  auto first = walk(*xml, [&](XmlEvent ev, XmlReader& r) {
    if (ev == XmlEvent::Start && r.name() == "text:list-style") {
      auto n = r.attribute("style:name");
      list_style = n ? std::optional<std::string>(std::string(*n)) : std::nullopt;
    } else if (ev == XmlEvent::End && r.name() == "text:list-style") {
      list_style.reset();
    } else if (ev == XmlEvent::Start && r.name() == "text:list-level-style-number" && list_style &&
               r.attribute("style:num-format") != "") {
      // An empty number format is LibreOffice's "no numbering".
      auto level = r.attribute("text:level");
      auto parsed = level ? parse_u8(*level) : std::optional<std::uint8_t>(1);
      if (parsed && *parsed > 0) numbered.emplace(*list_style, *parsed);
    } else if (ev == XmlEvent::Start && r.name() == "style:style") {
      auto n = r.attribute("style:name");
      current = n ? std::optional<std::string>(std::string(*n)) : std::nullopt;
    } else if (ev == XmlEvent::End && r.name() == "style:style") {
      current.reset();
    } else if (ev == XmlEvent::Start && r.name() == "style:paragraph-properties" && current) {
      const auto mode = r.attribute("style:writing-mode").value_or("");
      if (mode.starts_with("rl")) writing_modes.try_emplace(*current, TextDirection::RightToLeft);
      if (mode.starts_with("lr")) writing_modes.try_emplace(*current, TextDirection::LeftToRight);
    } else if (ev == XmlEvent::Start && r.name() == "style:text-properties" && current) {
      styles.push_back({*current, r.attribute("fo:font-weight") == "bold", r.attribute("fo:font-style") == "italic"});
    }
  });
  if (!first) return std::unexpected(first.error());

  // The first entry of each name counts; looked up by hash, as a file may hold many styles and spans.
  std::unordered_map<std::string_view, SpanStyle> style_of;
  for (const auto& s : styles) style_of.try_emplace(s.name, SpanStyle{s.bold, s.italic});
  auto own_style = [&](std::optional<std::string_view> name) -> SpanStyle {
    if (!name) return {};
    auto it = style_of.find(*name);
    return it == style_of.end() ? SpanStyle{} : it->second;
  };

  // Second pass: the body.
  DocumentBuilder b;
  bool in_body = false;
  std::uint8_t heading_level = 0;
  TextDirection direction = TextDirection::Auto;  // of the paragraph being read
  std::vector<SpanStyle> spans;
  // The open lists, innermost last: each one's list style (a list without
  // one continues its outer list's) and whether that style numbers its level.
  struct OpenList {
    std::string style;
    bool ordered = false;
  };
  std::vector<OpenList> lists;
  auto top = [&] { return spans.empty() ? SpanStyle{} : spans.back(); };
  auto push_span = [&](SpanStyle own) {
    const SpanStyle parent = top();
    spans.push_back({parent.bold || own.bold, parent.italic || own.italic});
  };
  // Comments are not body text: everything inside an annotation is left out.
  std::size_t in_annotation = 0;
  auto second = walk(*xml, [&](XmlEvent ev, XmlReader& r) {
    if (in_annotation != 0) {
      if (ev == XmlEvent::Start) ++in_annotation;
      if (ev == XmlEvent::End) --in_annotation;
      return;
    }
    if (ev == XmlEvent::Start && r.name() == "office:annotation") {
      in_annotation = 1;
      return;
    }
    if (ev == XmlEvent::Text) {
      if (in_body && !spans.empty()) b.push_text_run(r.text(), spans.back().bold, spans.back().italic);
      return;
    }
    const std::string_view name = r.name();
    if (ev == XmlEvent::Start) {
      if (name == "office:text") {
        in_body = true;
      } else if (name == "text:p" || name == "text:h") {
        const auto mode = writing_modes.find(r.attribute("text:style-name").value_or(""));
        direction = mode == writing_modes.end() ? TextDirection::Auto : mode->second;
      }
      if (name == "text:p") {
        if (in_body) push_span(own_style(r.attribute("text:style-name")));
      } else if (name == "text:h") {
        if (in_body) {
          auto level = parse_u8(r.attribute("text:outline-level").value_or(""));
          heading_level = (!level || *level == 0) ? 1 : std::min<std::uint8_t>(*level, 3);
          push_span({});
        }
      } else if (name == "text:span") {
        if (in_body) push_span(own_style(r.attribute("text:style-name")));
      } else if (name == "text:list") {
        OpenList list;
        if (auto style = r.attribute("text:style-name")) {
          list.style = std::string(*style);
        } else if (!lists.empty()) {
          list.style = lists.back().style;
        }
        const auto level = std::min<std::size_t>(lists.size() + 1, 255);
        list.ordered = numbered.contains(std::pair{list.style, static_cast<std::uint8_t>(level)});
        lists.push_back(std::move(list));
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
        if (count > 0) b.push_text_run(std::string(count, ' '), top().bold, top().italic);
      } else if (name == "text:tab") {
        b.push_text_run("\t", top().bold, top().italic);
      } else if (name == "text:line-break") {
        b.push_text_run("\n", top().bold, top().italic);
      } else if (name == "table:table") {
        b.start_table();
      } else if (name == "table:table-row") {
        b.start_table_row();
      }
      return;
    }
    // End.
    if ((name == "text:p" || name == "text:h") && in_body) {
      if (!spans.empty()) spans.pop_back();
      ParagraphKind kind;
      if (name == "text:h") {
        kind = {BlockKind::Heading, heading_level, false};
      } else if (!lists.empty()) {
        kind = {BlockKind::ListItem, 0, lists.back().ordered};
      }
      kind.direction = direction;
      b.finish_paragraph(kind);
    } else if (name == "text:span") {
      if (!spans.empty()) spans.pop_back();
    } else if (name == "text:list") {
      if (!lists.empty()) lists.pop_back();
    } else if (name == "table:table-cell") {
      b.finish_table_cell();
    } else if (name == "table:table") {
      b.finish_table();
    }
  });
  if (!second) return std::unexpected(second.error());
  if (!in_body) return std::unexpected(std::string("the part content.xml holds no OpenDocument text"));
  if (b.text_overflowed()) return std::unexpected(document_text_message());
  Document doc;
  doc.blocks = std::move(b).finish_document();
  return doc;
}

}  // namespace pellucora_documents
