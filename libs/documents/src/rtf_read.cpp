// The RTF reader: one pass over the characters with a stack of group states feeding the builder.
// Destinations such as font tables, pictures, headers and footers are skipped; everything else that
// is not text is ignored.
#include <fmt/format.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "pellucora/containers/xml.hpp"
#include "pellucora/documents/read.hpp"
#include "pellucora/platform/text.hpp"
#include "text_util.hpp"

namespace pellucora_documents {

namespace {

struct RtfGroup {
  bool bold = false;
  bool italic = false;
  bool skip = false;
  bool font_table = false;
  bool hidden = false;  // "\v": text not shown, which readers and LibreOffice leave out
  // A list paragraph's label as its writer shows it ("\listtext", or "\pntext" of older writers):
  // the item's label, not its text.
  bool label = false;
  bool list_table = false, list_overrides = false;  // inside "\listtable" or "\listoverridetable"
  std::int64_t uc = 1;
  std::int64_t font = -1;  // -1: the document's default font
  // Windows language ids of the text ("\lang") and of its East Asian text ("\langfe"); -1: the
  // document's default.
  std::int64_t lang = -1, lang_east_asian = -1;
};

// The tag of a Windows language id, where it names Chinese, Japanese or Korean; empty otherwise.
std::string_view east_asian_tag(std::int64_t id) {
  switch (id) {
    case 0x0404: return "zh-TW";
    case 0x0804: return "zh-CN";
    case 0x0C04: return "zh-HK";
    case 0x1004: return "zh-SG";
    case 0x1404: return "zh-MO";
    case 0x0004: return "zh-Hans";
    case 0x7C04: return "zh-Hant";
    default: break;
  }
  if (id <= 0 || id > 0xFFFF) return {};
  switch (id & 0x3FF) {
    case 0x04: return "zh";
    case 0x11: return "ja";
    case 0x12: return "ko";
    default: return {};
  }
}

// Groups whose text is not body text: tables of fonts, colours and styles, pictures, headers and
// footers (for every page side), a field's instruction (its result is shown instead), and the
// fallback that writers put beside a nested table for readers without nested tables, and the
// entries of an index or a table of contents, which are built from them elsewhere.
constexpr std::string_view kSkippedDestinations[] = {
    "xe",        "tc",        "tcn",       "info",         "pict",      "header",
    "footer",    "headerl",   "headerr",   "headerf",      "footerl",   "footerr",
    "footerf",   "fonttbl",   "colortbl",  "stylesheet",   "listtable", "listoverridetable",
    "generator", "themedata", "datastore", "latentstyles", "fldinst",   "nonesttables",
    "revtbl",    "rsidtbl",   "filetbl",   "xmlnstbl"};

// Control words that stand for one character.
constexpr std::pair<std::string_view, char32_t> kCharacterWords[] = {
    {"lquote", 0x2018},  {"rquote", 0x2019},  {"ldblquote", 0x201C}, {"rdblquote", 0x201D},
    {"endash", 0x2013},  {"emdash", 0x2014},  {"bullet", 0x2022},    {"enspace", 0x2002},
    {"emspace", 0x2003}, {"qmspace", 0x2005}, {"zwj", 0x200D},       {"zwnj", 0x200C},
    {"ltrmark", 0x200E}, {"rtlmark", 0x200F}, {"zwbo", 0x200B},      {"zwnbo", 0x2060}};

// Windows-1252's characters for the bytes 80 to 9F; its five undefined bytes keep their own value.
constexpr std::array<char16_t, 32> kCp1252High = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                  0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

bool valid_char(std::int64_t cp) { return cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

// The Windows code page that a font's character set stands for; 0 for the ones that
// mean "the document's code page" (ANSI, default, symbol and the unknown ones).
int charset_code_page(std::int64_t charset) {
  switch (charset) {
    case 77: return 10000;
    case 128: return 932;
    case 129: return 949;
    case 130: return 1361;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 163: return 1258;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    case 254: return 437;
    case 255: return 850;
    default: return 0;
  }
}

// Lead bytes of the double-byte code pages: such a byte and the next one make one character.
bool is_lead_byte(int code_page, unsigned char b) {
  switch (code_page) {
    case 932: return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    case 936:
    case 949:
    case 950: return b >= 0x81 && b <= 0xFE;
    case 1361: return (b >= 0x84 && b <= 0xD3) || (b >= 0xD8 && b <= 0xDE) || (b >= 0xE0 && b <= 0xF9);
    default: return false;
  }
}

// Byte-to-text conversion for the code pages an RTF file names, each converter opened once per file.
class CodePages {
 public:
  CodePages() = default;
  CodePages(const CodePages&) = delete;
  CodePages& operator=(const CodePages&) = delete;
  ~CodePages() {
    for (auto& [cp, cd] : open_) {
      if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
  }

  // The UTF-8 text of one character's bytes in `code_page`; U+FFFD when the code page does not
  // define them. Windows-1252 is the RTF default and is read by its own table, so a file that
  // names no code page reads the same wherever it runs.
  std::string decode(int code_page, std::string_view bytes) {
    std::string out;
    if (code_page == 1252 || (bytes.size() == 1 && static_cast<unsigned char>(bytes[0]) < 0x80)) {
      for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        pellucora_containers::append_utf8(out, b >= 0x80 && b <= 0x9F ? kCp1252High[b - 0x80] : char32_t{b});
      }
      return out;
    }
    iconv_t cd = converter(code_page);
    if (cd == reinterpret_cast<iconv_t>(-1)) return decode(1252, bytes);
    std::string in(bytes);
    char buf[16];
    char* inp = in.data();
    std::size_t inleft = in.size();
    char* outp = buf;
    std::size_t outleft = sizeof buf;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::size_t r = iconv(cd, &inp, &inleft, &outp, &outleft);
    // Hebrew and Vietnamese hold a letter back for a combining mark that may follow.
    if (r != static_cast<std::size_t>(-1)) r = iconv(cd, nullptr, nullptr, &outp, &outleft);
    if (r == static_cast<std::size_t>(-1) || inleft != 0 || outp == buf) return "\xEF\xBF\xBD";
    return std::string(buf, outp);
  }

 private:
  iconv_t converter(int code_page) {
    auto it = open_.find(code_page);
    if (it != open_.end()) return it->second;
    const std::string name = code_page == 10000 ? std::string("MACINTOSH") : fmt::format("CP{}", code_page);
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    open_.emplace(code_page, cd);
    return cd;
  }

  std::map<int, iconv_t> open_;
};

constexpr std::string_view kNestedCellSeparator = " | ";
// Between the cells of a nested row written right to left: a right-to-left mark on each side of
// the bar keeps the cells in their order (first on the right) even where they hold Latin text.
constexpr std::string_view kRightToLeftCellSeparator = " \xE2\x80\x8F|\xE2\x80\x8F ";
constexpr std::size_t kGroupWordLookAhead = 256;

class RtfReader {
 public:
  explicit RtfReader(std::string_view bytes) : s_(bytes) { groups_.push_back(RtfGroup{}); }

  Document run() {
    while (i_ < s_.size()) step();
    end_lone_surrogate();
    overflowed_ = b_.text_overflowed();  // the builder is consumed below
    if (in_table_) b_.finish_table(table_direction_);
    b_.finish_paragraph();
    Document doc;
    doc.blocks = std::move(b_).finish_document();
    return doc;
  }
  /// True when the text outgrew what a document may hold (and was cut).
  bool overflowed() const { return overflowed_; }

 private:
  RtfGroup& group() { return groups_.back(); }

  // A table after a "\pard" goes on only when "\intbl" (or a new row) comes before the paragraph's
  // first content; LibreOffice writes "\plain" and a style first, so looking only a few characters
  // ahead would end every one of its tables in its first cell.
  void settle_pending_pard() {
    if (!pard_pending_) return;
    pard_pending_ = false;
    b_.finish_table(table_direction_);
    in_table_ = false;
  }

  void push(std::string_view text) {
    if (group().hidden) return;
    settle_pending_pard();
    end_lone_surrogate();
    // In a table cell the label stays in the cell's text, as cells hold no lists.
    if (group().label && !in_table_) {
      if (label_.size() < kMaxLabel) label_ += text;
      return;
    }
    b_.push_text_run(text, group().bold, group().italic, language());
  }

  // The language of the group's East Asian text: its own or the document's, East Asian or main.
  std::string language() const {
    const RtfGroup& g = groups_.back();
    return east_asian_language(east_asian_tag(g.lang_east_asian >= 0 ? g.lang_east_asian : default_lang_east_asian_),
                               east_asian_tag(g.lang >= 0 ? g.lang : default_lang_));
  }

  // A high surrogate joins the low one that follows it; text, a group or a paragraph's end between
  // them leaves it alone, and a lone half is no character. Control words that only change state
  // do not part them: LibreOffice writes "\uc0\u55357\uc1\u56832\'3f".
  void end_lone_surrogate() {
    if (!high_surrogate_) return;
    high_surrogate_.reset();
    settle_pending_pard();
    b_.push_text_run("\xEF\xBF\xBD", group().bold, group().italic, language());
  }

  void push_char(char32_t c) {
    std::string utf8;
    pellucora_containers::append_utf8(utf8, c);
    push(utf8);
  }

  // The code page of the text in the current group: its font's, else the document's.
  int code_page() {
    const std::int64_t font = group().font >= 0 ? group().font : default_font_;
    if (auto it = font_code_pages_.find(font); it != font_code_pages_.end() && it->second != 0) return it->second;
    return document_code_page_;
  }

  // One byte of text in the current code page; a lead byte of a double-byte code page waits for
  // the byte after it.
  void push_byte(unsigned char byte) {
    const int cp = code_page();
    if (lead_byte_) {
      const char pair[2] = {static_cast<char>(*lead_byte_), static_cast<char>(byte)};
      lead_byte_.reset();
      push(code_pages_.decode(cp, std::string_view(pair, 2)));
      return;
    }
    if (is_lead_byte(cp, byte)) {
      lead_byte_ = byte;
      return;
    }
    const char one = static_cast<char>(byte);
    push(code_pages_.decode(cp, std::string_view(&one, 1)));
  }

  void step() {
    const char c = s_[i_];
    if (c == '{') {
      end_lone_surrogate();
      ++i_;
      to_skip_ = 0;
      lead_byte_.reset();
      RtfGroup g = group();
      // Writers put line breaks and spaces between "{" and the word that names the group; a few
      // lines' worth is looked past, so that braces before a sea of spaces cost no more than the sea.
      std::size_t k = i_;
      const std::size_t look_until = std::min(s_.size(), i_ + kGroupWordLookAhead);
      while (k < look_until && (s_[k] == ' ' || s_[k] == '\t' || s_[k] == '\r' || s_[k] == '\n')) ++k;
      if (k + 1 < s_.size() && s_[k] == '\\') {
        if (s_[k + 1] == '*') {
          g.skip = true;
          // The list tables are starred: their words are read, their text is not.
          std::size_t j = k + 2;
          if (j < s_.size() && s_[j] == '\\') ++j;
          const std::size_t from = j;
          while (j < s_.size() && is_letter(s_[j])) ++j;
          const std::string_view word = s_.substr(from, j - from);
          if (word == "listtable") g.list_table = true;
          if (word == "listoverridetable") g.list_overrides = true;
        } else {
          std::size_t j = k + 1;
          while (j < s_.size() && is_letter(s_[j])) ++j;
          const std::string_view word = s_.substr(k + 1, j - k - 1);
          for (auto d : kSkippedDestinations) {
            if (word == d) g.skip = true;
          }
          if (word == "fonttbl") g.font_table = true;
          if (word == "listtable") g.list_table = true;
          if (word == "listoverridetable") g.list_overrides = true;
          if (word == "listtext" || word == "pntext") g.label = true;
        }
      }
      groups_.push_back(g);
      return;
    }
    if (c == '}') {
      end_lone_surrogate();
      ++i_;
      to_skip_ = 0;
      lead_byte_.reset();
      if (groups_.size() > 1) groups_.pop_back();
      return;
    }
    if (c == '\r' || c == '\n') {
      ++i_;
      return;
    }
    if (c == '\\') {
      if (i_ + 1 < s_.size() && is_letter(s_[i_ + 1])) {
        lead_byte_.reset();
        control_word();
      } else {
        control_symbol();
      }
      return;
    }
    // Any other character: a whole UTF-8 sequence at a time, or a byte that completes a
    // double-byte character. Other bytes that are not UTF-8 read as U+FFFD.
    std::size_t len = pellucora_platform::utf8_sequence_length(s_, i_);
    const bool valid = len != 0;
    if (lead_byte_ || !valid) len = 1;
    const std::string_view ch = s_.substr(i_, len);
    i_ += len;
    if (group().skip) return;
    if (to_skip_ > 0) {
      --to_skip_;
      return;
    }
    if (lead_byte_) {
      push_byte(static_cast<unsigned char>(ch[0]));
    } else {
      push(valid ? ch : std::string_view("\xEF\xBF\xBD"));
    }
  }

  void control_symbol() {
    ++i_;  // the backslash
    if (i_ >= s_.size()) return;
    const char sym = s_[i_++];
    if (sym == '\'') {
      const std::string_view hex = s_.substr(i_, 2);
      i_ += hex.size();
      if (to_skip_ > 0) {
        --to_skip_;
        return;
      }
      if (group().skip || hex.size() < 2 || !is_hex(hex[0]) || !is_hex(hex[1])) return;
      push_byte(static_cast<unsigned char>(hex_value(hex[0]) * 16 + hex_value(hex[1])));
      return;
    }
    lead_byte_.reset();
    to_skip_ = 0;
    end_lone_surrogate();
    if (group().skip) return;
    if (sym == '{' || sym == '}' || sym == '\\') {
      push(std::string_view(&s_[i_ - 1], 1));
    } else if (sym == '~') {
      push_char(0xA0);
    } else if (sym == '_') {
      push_char(0x2011);
    } else if (sym == '-') {
      push_char(0xAD);
    } else if (sym == '\n' || sym == '\r') {
      // A backslash before a line break is a paragraph end (TextEdit writes every paragraph so).
      paragraph_end();
    }
  }

  // Words that end a paragraph, cell or row, or hold raw bytes; text-making words part the halves
  // themselves when they push.
  static bool ends_text_between_halves(std::string_view word) {
    static constexpr std::string_view kWords[] = {"par", "sect", "cell", "row", "nestcell", "nestrow", "trowd", "bin"};
    return std::ranges::find(kWords, word) != std::end(kWords);
  }

  static char32_t character_word(std::string_view word) {
    for (const auto& [w, ch] : kCharacterWords) {
      if (w == word) return ch;
    }
    return 0;
  }

  void end_nested_row() {
    Runs& runs = b_.runs();
    for (const std::string_view separator : {kNestedCellSeparator, kRightToLeftCellSeparator}) {
      if (!runs.empty() && runs.back().text.ends_with(separator)) {
        runs.back().text.resize(runs.back().text.size() - separator.size());
        if (runs.back().text.empty()) runs.pop_back();
      }
    }
    if (!runs.empty()) push("\n");
  }

  void paragraph_end() {
    if (in_table_ && !pard_pending_) {
      // A cell's paragraphs are one run list: each keeps its own direction, and the line feed
      // between two takes the second's.
      end_cell_paragraph();
      Runs& runs = b_.runs();
      const std::size_t before = runs.size();
      const std::size_t last_size = before == 0 ? 0 : runs.back().text.size();
      push("\n");
      if (runs.size() == before && before > 0 && runs.back().text.size() > last_size) {
        // Joined to the paragraph's last run: the line feed goes into a run of its own, the first
        // of the next paragraph's.
        runs.back().text.pop_back();
        TextRun feed = runs.back();
        feed.text = "\n";
        runs.push_back(std::move(feed));
      }
    } else {
      settle_pending_pard();
      ParagraphKind kind = list_kind();
      kind.direction = direction_;
      b_.finish_paragraph(std::move(kind));
    }
    label_.clear();
  }

  // The kind of the paragraph being ended: a list item where it belongs to a list ("\ls") or shows
  // a label; its label is the one its writer shows, and its number and kind those of its list's
  // level. Each list and depth counts on its own, and a list after another at one depth is a new
  // one, as Word and LibreOffice count them.
  ParagraphKind list_kind() {
    std::string label(detail::trim(label_));
    if (!list_ && label.empty()) return {};
    while (!label.empty() && (label.back() == '\t' || label.back() == ' ')) label.pop_back();
    const unsigned depth = std::min<unsigned>(list_level_, kListDepths - 1);
    const std::int64_t list = list_.value_or(0);
    std::optional<RtfListLevel> defined;
    if (auto o = overrides_.find(list); o != overrides_.end()) {
      if (auto l = lists_.find(o->second); l != lists_.end() && depth < l->second.size()) defined = l->second[depth];
    }
    // A list that the file does not define shows no label in Word or LibreOffice: the text its
    // writer put beside it for other readers is left out with it.
    if (list_ && !defined) return {};
    RtfListLevel level = defined.value_or(RtfListLevel{});
    if (!defined) {
      // A label without its list's definition (older writers give none): numbered where it holds a
      // digit or ends as numbers do.
      const bool numbered = std::ranges::any_of(label, [](char c) { return c >= '0' && c <= '9'; }) ||
                            ((label.ends_with('.') || label.ends_with(')')) && label.size() > 1);
      level.format = numbered ? 0 : 23;
    }
    ParagraphKind kind{BlockKind::ListItem};
    kind.list_level = static_cast<std::uint8_t>(depth);
    kind.list_start = level_lists_[depth] != list;
    level_lists_[depth] = list;
    for (unsigned d = depth + 1; d < kListDepths; ++d) level_lists_[d].reset();
    auto& counters = counters_[list];
    std::uint32_t number = counters[depth] ? *counters[depth] + 1 : level.start;
    // A decimal label shows the number its writer counted, which goes before ours.
    if (level.format == 0) {
      std::uint32_t shown = 0;
      const auto [end, ec] = std::from_chars(label.data(), label.data() + label.size(), shown);
      const std::string_view rest(end, label.data() + label.size());
      if (ec == std::errc() && (rest.empty() || rest == "." || rest == ")")) number = shown;
    }
    counters[depth] = number;
    for (unsigned d = depth + 1; d < kListDepths; ++d) counters[d].reset();
    if (level.format == 255) {
      kind.no_label = true;
      return kind;
    }
    if (level.format == 23) return kind;
    kind.ordered = true;
    kind.number = number;
    kind.own_number = true;
    kind.number_format = rtf_number_format(level.format);
    if (label != list_number_text(number, kind.number_format) + ".") kind.label = std::move(label);
    return kind;
  }

  static NumberFormat rtf_number_format(int nfc) {
    switch (nfc) {
      case 1: return NumberFormat::UpperRoman;
      case 2: return NumberFormat::LowerRoman;
      case 3: return NumberFormat::UpperLetter;
      case 4: return NumberFormat::LowerLetter;
      default: return NumberFormat::Decimal;
    }
  }

  // The list definitions and their overrides, read from their tables (which hold no text).
  void list_table_word(std::string_view word, std::optional<std::int64_t> param) {
    if (group().list_table) {
      if (word == "list") {
        levels_being_defined_.clear();
      } else if (word == "listlevel") {
        if (levels_being_defined_.size() < kListDepths) levels_being_defined_.emplace_back();
      } else if (word == "levelnfc" && param && !levels_being_defined_.empty()) {
        levels_being_defined_.back().format = static_cast<int>(std::clamp<std::int64_t>(*param, 0, 255));
      } else if (word == "levelstartat" && param && !levels_being_defined_.empty()) {
        levels_being_defined_.back().start = static_cast<std::uint32_t>(std::clamp<std::int64_t>(*param, 0, 1'000'000));
      } else if (word == "listid" && param && lists_.size() < kMaxLists) {
        lists_[*param] = levels_being_defined_;
      }
    } else if (group().list_overrides) {
      if (word == "listid" && param) {
        override_list_ = *param;
      } else if (word == "ls" && param && overrides_.size() < kMaxLists) {
        overrides_[*param] = override_list_;
      }
    }
  }

  // Gives the runs of the cell paragraph being read (and the line feed before it) the paragraph's
  // direction, and parts them from the next paragraph's runs.
  void end_cell_paragraph() {
    Runs& runs = b_.runs();
    for (std::size_t k = std::min(cell_paragraph_, runs.size()); k < runs.size(); ++k) runs[k].direction = direction_;
    cell_paragraph_ = runs.size();
  }

  void control_word() {
    std::size_t j = i_ + 1;
    while (j < s_.size() && is_letter(s_[j])) ++j;
    const std::string_view word = s_.substr(i_ + 1, j - i_ - 1);
    const std::size_t p = j;
    // A minus sign only leads the number: in "\u8212-" the "-" is the stand-in for readers without
    // Unicode, not part of the parameter.
    if (j < s_.size() && s_[j] == '-') ++j;
    while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') ++j;
    const std::string_view param_text = s_.substr(p, j - p);
    std::optional<std::int64_t> param;
    if (!param_text.empty()) {
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(param_text.data(), param_text.data() + param_text.size(), v);
      if (ec == std::errc() && end == param_text.data() + param_text.size()) param = v;
    }
    if (j < s_.size() && s_[j] == ' ') ++j;
    i_ = j;
    const bool skipped = group().skip;
    // The characters that stand in for a "\u" character end at the next control word.
    to_skip_ = 0;
    if (skipped || ends_text_between_halves(word)) end_lone_surrogate();

    // Paragraph properties last until the next "\pard"; the one inside a label (Word writes
    // "{\listtext\pard\plain …}") is the label's own.
    if (!skipped && !group().label && (word == "pard" || word == "rtlpar" || word == "ltrpar")) {
      direction_ = word == "rtlpar"   ? TextDirection::RightToLeft
                   : word == "ltrpar" ? TextDirection::LeftToRight
                                      : TextDirection::Auto;
    }
    if (!skipped && !group().label && word == "pard") {
      list_.reset();
      list_level_ = 0;
    }
    if (skipped) list_table_word(word, param);
    if (word == "bin") {
      // Raw bytes follow, in any group: they are never text, and may hold braces and backslashes.
      if (param && *param > 0) i_ += static_cast<std::size_t>(std::min<std::int64_t>(*param, s_.size() - i_));
    } else if (word == "b") {
      group().bold = param.value_or(1) != 0;
    } else if (word == "i") {
      group().italic = param.value_or(1) != 0;
    } else if (word == "v") {
      group().hidden = param.value_or(1) != 0;
    } else if (word == "plain") {
      group().bold = group().italic = group().hidden = false;
      group().lang = group().lang_east_asian = -1;
    } else if (word == "lang" || word == "langnp") {
      if (param) group().lang = *param;
    } else if (word == "langfe" || word == "langfenp") {
      if (param) group().lang_east_asian = *param;
    } else if (word == "deflang") {
      if (param) default_lang_ = *param;
    } else if (word == "deflangfe") {
      if (param) default_lang_east_asian_ = *param;
    } else if (word == "ls" && !skipped && !group().label) {
      if (param && *param > 0) list_ = *param;
    } else if (word == "ilvl" && !skipped && !group().label) {
      if (param) list_level_ = static_cast<unsigned>(std::clamp<std::int64_t>(*param, 0, kListDepths - 1));
    } else if (word == "uc") {
      group().uc = (!param || *param < 0) ? 1 : *param;
    } else if (word == "ansicpg") {
      if (param && *param > 0 && *param < 100000) document_code_page_ = static_cast<int>(*param);
    } else if (word == "mac") {
      document_code_page_ = 10000;
    } else if (word == "pc") {
      document_code_page_ = 437;
    } else if (word == "pca") {
      document_code_page_ = 850;
    } else if (word == "deff") {
      if (param) default_font_ = *param;
    } else if (word == "f" && param) {
      if (group().font_table) {
        font_being_defined_ = *param;
      } else {
        group().font = *param;
      }
    } else if (word == "fcharset") {
      if (group().font_table && param && !font_code_pages_.contains(font_being_defined_)) {
        font_code_pages_[font_being_defined_] = charset_code_page(*param);
      }
    } else if (word == "cpg") {
      if (group().font_table && param && *param > 0 && *param < 100000) {
        font_code_pages_[font_being_defined_] = static_cast<int>(*param);
      }
    } else if (word == "u" && !skipped) {
      if (param) {
        std::int64_t cp = *param < 0 ? *param + 65536 : *param;
        if (cp >= 0xDC00 && cp <= 0xDFFF && high_surrogate_) {
          const char32_t high = *std::exchange(high_surrogate_, std::nullopt);
          push_char(0x10000 + ((high - 0xD800) << 10) + (static_cast<char32_t>(cp) - 0xDC00));
        } else if (cp >= 0xD800 && cp <= 0xDBFF) {
          end_lone_surrogate();
          high_surrogate_ = static_cast<char32_t>(cp);  // joined with a low half written right after it
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          push_char(0xFFFD);
        } else {
          end_lone_surrogate();
          if (valid_char(cp)) push_char(static_cast<char32_t>(cp));
        }
      }
      to_skip_ = group().uc;
    } else if ((word == "par" || word == "sect") && !skipped) {
      paragraph_end();
    } else if (const char32_t ch = character_word(word); ch != 0) {
      if (!skipped) push_char(ch);
    } else if (word == "nestcell" && !skipped) {
      // A nested table's cells and rows become lines of the enclosing cell, its cells parted by
      // " | ", as nested tables of other documents read; a row of right-to-left paragraphs (as
      // LibreOffice writes those of a right-to-left table) reads from the right.
      push(direction_ == TextDirection::RightToLeft ? kRightToLeftCellSeparator : kNestedCellSeparator);
    } else if (word == "nestrow") {
      // Written inside the nested table's starred properties group, so taken even when skipped.
      end_nested_row();
    } else if (word == "line" && !skipped) {
      push("\n");
    } else if (word == "tab" && !skipped) {
      push("\t");
    } else if ((word == "rtlrow" || word == "taprtl") && !skipped && in_table_) {
      // LibreOffice marks every row of a right-to-left table so, and Word the table: its first
      // column stands on the right. The first row tells the table's side.
      if (first_row_) table_direction_ = TextDirection::RightToLeft;
    } else if (word == "ltrrow" && !skipped && in_table_) {
      if (first_row_) table_direction_ = TextDirection::Auto;
    } else if (word == "trowd" && !skipped) {
      pard_pending_ = false;
      first_row_ = !in_table_;
      if (!in_table_) {
        b_.finish_paragraph();
        b_.start_table();
        table_direction_ = TextDirection::Auto;
      }
      b_.start_table_row();
      in_table_ = true;
    } else if (word == "cell" && !skipped && !in_table_) {
      // A row whose definition ("\trowd") comes after its cells, as LibreOffice writes a row that
      // holds a nested table: without a table to put it in, the cell's text stays a paragraph.
      paragraph_end();
    } else if (word == "cell" && !skipped) {
      pard_pending_ = false;
      end_cell_paragraph();
      cell_paragraph_ = 0;
      b_.cell_runs() = std::exchange(b_.runs(), {});
      b_.finish_table_cell();
    } else if (word == "intbl" && !skipped) {
      pard_pending_ = false;
    } else if (word == "pard" && !skipped && in_table_) {
      const std::string_view ahead = s_.substr(i_, 12);
      if (ahead.find("\\intbl") == std::string_view::npos && !ahead.starts_with("\\trowd")) pard_pending_ = true;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<RtfGroup> groups_;
  DocumentBuilder b_;
  bool in_table_ = false;
  bool pard_pending_ = false;
  TextDirection direction_ = TextDirection::Auto;  // of the paragraph being read
  TextDirection table_direction_ = TextDirection::Auto;  // of the table being read
  bool first_row_ = false;                               // the row being defined is its table's first
  std::size_t cell_paragraph_ = 0;                       // where its cell paragraph begins in the runs
  std::int64_t to_skip_ = 0;
  std::optional<char32_t> high_surrogate_;
  int document_code_page_ = 1252;
  std::int64_t default_font_ = 0;
  std::int64_t default_lang_ = -1, default_lang_east_asian_ = -1;
  std::int64_t font_being_defined_ = 0;
  std::map<std::int64_t, int> font_code_pages_;
  std::optional<unsigned char> lead_byte_;
  CodePages code_pages_;
  bool overflowed_ = false;
  // Lists: the definitions' levels by list id, the list each override ("\ls") stands for, the
  // paragraph's list and depth, its label, the list last seen at each depth and each list's counts.
  struct RtfListLevel {
    int format = 0;  // "\levelnfc": 0 decimal, 1-4 roman and letters, 23 bullet, 255 none
    std::uint32_t start = 1;
  };
  static constexpr unsigned kListDepths = 9;
  static constexpr std::size_t kMaxLists = 10'000;
  static constexpr std::size_t kMaxLabel = 1'000;
  std::vector<RtfListLevel> levels_being_defined_;
  std::map<std::int64_t, std::vector<RtfListLevel>> lists_;
  std::map<std::int64_t, std::int64_t> overrides_;
  std::int64_t override_list_ = 0;
  std::optional<std::int64_t> list_;
  unsigned list_level_ = 0;
  std::string label_;
  std::array<std::optional<std::int64_t>, kListDepths> level_lists_;
  std::map<std::int64_t, std::array<std::optional<std::uint32_t>, kListDepths>> counters_;
};

}  // namespace

Document read_rtf(std::string_view bytes) {
  // The bytes themselves, not decoded text: "\bin" counts raw bytes, and "\'" escapes are bytes of
  // the file's code pages.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return RtfReader(bytes).run();
}

namespace detail {

std::expected<Document, std::string> read_rtf_within_limit(std::string_view bytes) {
  // The bytes themselves, as `read_rtf` reads them: decoding them first as UTF-8 would turn each
  // byte of a "\bin" picture that is not UTF-8 into three, so the count would end inside the picture.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  RtfReader reader(bytes);
  Document doc = reader.run();
  if (reader.overflowed()) return std::unexpected(document_text_message());
  return doc;
}

}  // namespace detail

}  // namespace pellucora_documents
