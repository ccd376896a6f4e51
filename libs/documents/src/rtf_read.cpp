// The RTF reader: one pass over the characters with a stack of group states feeding the builder.
// Destinations such as font tables, pictures, headers and footers are skipped; everything else that
// is not text is ignored.
#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include "pellucora/containers/xml.hpp"
#include "pellucora/documents/read.hpp"
#include "text_util.hpp"

namespace pellucora_documents {

namespace {

struct RtfGroup {
  bool bold = false;
  bool italic = false;
  bool skip = false;
  std::int64_t uc = 1;
};

constexpr std::string_view kSkippedDestinations[] = {"info",        "pict",      "header",
                                                     "footer",      "fonttbl",   "colortbl",
                                                     "stylesheet",  "listtable", "listoverridetable",
                                                     "generator",   "themedata", "datastore",
                                                     "latentstyles"};

// Windows-1252's characters for the bytes 80 to 9F; its five undefined bytes keep their own value.
constexpr std::array<char16_t, 32> kCp1252High = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                  0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

bool valid_char(std::int64_t cp) { return cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

class RtfReader {
 public:
  explicit RtfReader(std::string_view text) : s_(text) { groups_.push_back(RtfGroup{}); }

  Document run() {
    while (i_ < s_.size()) step();
    overflowed_ = b_.text_overflowed();  // the builder is consumed below
    if (in_table_) b_.finish_table();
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
    b_.finish_table();
    in_table_ = false;
  }

  void push(std::string_view text) {
    settle_pending_pard();
    b_.push_text_run(text, group().bold, group().italic);
  }

  void push_char(char32_t c) {
    std::string utf8;
    pellucora_containers::append_utf8(utf8, c);
    push(utf8);
  }

  void step() {
    const char c = s_[i_];
    if (c == '{') {
      ++i_;
      RtfGroup g = group();
      if (i_ + 1 < s_.size() && s_[i_] == '\\') {
        if (s_[i_ + 1] == '*') {
          g.skip = true;
        } else {
          std::size_t j = i_ + 1;
          while (j < s_.size() && is_letter(s_[j])) ++j;
          const std::string_view word = s_.substr(i_ + 1, j - i_ - 1);
          for (auto d : kSkippedDestinations) {
            if (word == d) g.skip = true;
          }
        }
      }
      groups_.push_back(g);
      return;
    }
    if (c == '}') {
      ++i_;
      if (groups_.size() > 1) groups_.pop_back();
      return;
    }
    if (c == '\r' || c == '\n') {
      ++i_;
      return;
    }
    if (c == '\\') {
      if (i_ + 1 < s_.size() && is_letter(s_[i_ + 1])) {
        control_word();
      } else {
        control_symbol();
      }
      return;
    }
    // Any other character, a whole UTF-8 sequence at a time.
    std::size_t len = detail::utf8_length(static_cast<unsigned char>(c));
    if (i_ + len > s_.size()) len = s_.size() - i_;
    const std::string_view ch = s_.substr(i_, len);
    i_ += len;
    if (group().skip) return;
    if (to_skip_ > 0) {
      --to_skip_;
      return;
    }
    push(ch);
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
      const int byte = hex_value(hex[0]) * 16 + hex_value(hex[1]);
      push_char(byte >= 0x80 && byte <= 0x9F ? kCp1252High[byte - 0x80] : static_cast<char32_t>(byte));
      return;
    }
    if (group().skip) return;
    if (sym == '{' || sym == '}' || sym == '\\') {
      push(std::string_view(&s_[i_ - 1], 1));
    } else if (sym == '~') {
      push_char(0xA0);
    }
  }

  void control_word() {
    std::size_t j = i_ + 1;
    while (j < s_.size() && is_letter(s_[j])) ++j;
    const std::string_view word = s_.substr(i_ + 1, j - i_ - 1);
    const std::size_t p = j;
    while (j < s_.size() && ((s_[j] >= '0' && s_[j] <= '9') || s_[j] == '-')) ++j;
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

    if (word == "b") {
      group().bold = param.value_or(1) != 0;
    } else if (word == "i") {
      group().italic = param.value_or(1) != 0;
    } else if (word == "plain") {
      group().bold = group().italic = false;
    } else if (word == "uc") {
      group().uc = (!param || *param < 0) ? 1 : *param;
    } else if (word == "u" && !skipped) {
      if (param) {
        std::int64_t cp = *param < 0 ? *param + 65536 : *param;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          high_surrogate_ = static_cast<char32_t>(cp);  // joined with the low half that follows
        } else if (cp >= 0xDC00 && cp <= 0xDFFF && high_surrogate_) {
          push_char(0x10000 + ((*high_surrogate_ - 0xD800) << 10) + (static_cast<char32_t>(cp) - 0xDC00));
          high_surrogate_.reset();
        } else {
          high_surrogate_.reset();
          if (valid_char(cp)) push_char(static_cast<char32_t>(cp));
        }
      }
      to_skip_ = group().uc;
    } else if ((word == "par" || word == "sect") && !skipped) {
      if (in_table_ && !pard_pending_) {
        push("\n");
      } else {
        settle_pending_pard();
        b_.finish_paragraph();
      }
    } else if (word == "line" && !skipped) {
      push("\n");
    } else if (word == "tab" && !skipped) {
      push("\t");
    } else if (word == "trowd" && !skipped) {
      pard_pending_ = false;
      if (!in_table_) {
        b_.finish_paragraph();
        b_.start_table();
      }
      b_.start_table_row();
      in_table_ = true;
    } else if (word == "cell" && !skipped) {
      pard_pending_ = false;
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
  std::int64_t to_skip_ = 0;
  std::optional<char32_t> high_surrogate_;
  bool overflowed_ = false;
};

}  // namespace

Document read_rtf(std::string_view bytes) {
  const std::string text = decode_text(bytes);
  return RtfReader(text).run();
}

namespace detail {

std::expected<Document, std::string> read_rtf_within_limit(std::string_view bytes) {
  const std::string text = decode_text(bytes);
  RtfReader reader(text);
  Document doc = reader.run();
  if (reader.overflowed()) return std::unexpected(document_text_message());
  return doc;
}

}  // namespace detail

}  // namespace pellucora_documents
