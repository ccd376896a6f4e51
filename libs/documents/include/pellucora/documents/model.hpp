#pragma once
/// The one small document model every reader makes and every writer takes: headings of three levels,
/// paragraphs, list items, tables, and bold and italic text. Fonts, sizes, colours, pictures, links,
/// notes, headers and footers are not modelled.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellucora_documents {

/// The direction a paragraph is written in, as its file says: `Auto` where the file says nothing,
/// and its first strong character then decides.
enum class TextDirection : std::uint8_t { Auto = 0, LeftToRight = 1, RightToLeft = 2 };

/// A piece of text in one style. The text may hold "\n" (a line break inside the paragraph) and "\t".
struct TextRun {
  std::string text;
  bool bold = false;
  bool italic = false;
  /// The language the file gives the run's East Asian text ("zh-TW", "ja-JP"), where it names
  /// Chinese, Japanese or Korean; empty otherwise. It decides the forms its Han characters take.
  std::string language;
  /// Underlined text (writers that have no underline leave it out).
  bool underline = false;
  /// In a table cell, the direction of the paragraph the run belongs to (a cell's paragraphs are
  /// one run list; the "\n" run between two of them takes the second's). Elsewhere the block
  /// carries the direction and this stays `Auto`.
  TextDirection direction = TextDirection::Auto;

  bool plain() const { return !bold && !italic; }
  bool operator==(const TextRun&) const = default;
};

using Runs = std::vector<TextRun>;
/// A table row: its cells, each a list of runs (a cell's paragraphs are separated by "\n" runs).
using TableRow = std::vector<Runs>;

/// The kind of a block; the numbers are the codes writers switch on.
enum class BlockKind : std::uint8_t { Heading = 0, Paragraph = 1, ListItem = 2, Table = 3 };

/// How a numbered list item's number is written: 1, a, A, i, I; letters go on after z as aa, ab, or
/// (Word's way, and LibreOffice's "letter sync") repeated: aa, bb; in words (1st, One, First); as
/// signs (*, †, ‡, §, then doubled); circled (①).
enum class NumberFormat : std::uint8_t {
  Decimal = 0,
  LowerLetter = 1,
  UpperLetter = 2,
  LowerRoman = 3,
  UpperRoman = 4,
  LowerLetterRepeated = 5,
  UpperLetterRepeated = 6,
  Ordinal = 7,
  CardinalText = 8,
  OrdinalText = 9,
  Chicago = 10,
  Circled = 11
};

/// One block of a document. `level` (1 to 3) is used by headings, `ordered` by list items, `runs` by
/// every kind but tables, `rows` by tables only. Ordered items carry the number their source gives
/// them where it counts them itself (Word's and LibreOffice's lists); otherwise writers number them
/// by their position in a run of consecutive list items. Rows of one table may have different
/// numbers of cells.
struct DocBlock {
  BlockKind kind = BlockKind::Paragraph;
  std::uint8_t level = 0;
  bool ordered = false;
  /// A list item where the source begins a new list: its numbers start again at 1, even right
  /// after another list of the same kind.
  bool list_start = false;
  /// A list item's depth, 0 for the outermost list.
  std::uint8_t list_level = 0;
  /// An ordered item's number as its source counts it; 0 where the writers count, unless
  /// `own_number` says the source gives 0 itself (a list may start at 0).
  std::uint32_t number = 0;
  bool own_number = false;
  NumberFormat number_format = NumberFormat::Decimal;
  /// The label a numbered item shows as its source writes it ("1.1.", "(a)", "01."); empty where the
  /// writers make it from the number and format.
  std::string label;
  /// A list item whose source shows no label at all (Word's empty level text).
  bool no_label = false;
  /// A paragraph that belongs to the list item before it, at `list_level`: an item's later
  /// paragraph, or a list's header. Lists stay open around it, and their numbers go on.
  bool continues_item = false;
  /// How many times the block stands in a row. Readers fold a run of empty paragraphs into one
  /// block, so a file of millions of them costs little; writers write the block this many times.
  std::uint32_t repeat = 1;
  /// The paragraph's direction; a table's says which side its first column is on (right to left:
  /// the right).
  TextDirection direction = TextDirection::Auto;
  Runs runs;
  std::vector<TableRow> rows;

  static DocBlock heading(std::uint8_t level, Runs runs);
  static DocBlock paragraph(Runs runs = {});
  static DocBlock list_item(bool ordered, Runs runs);
  static DocBlock table(std::vector<TableRow> rows);

  bool operator==(const DocBlock&) const = default;
};

/// A whole document. Readers leave the title empty; the converter sets it from the input's name.
struct Document {
  std::string title;
  std::vector<DocBlock> blocks;
};

/// The most text a document may hold: as much as one package part may hold.
inline constexpr std::size_t kMaxDocumentText = 256u << 20;
/// The message for a document that holds more.
std::string document_text_message();

/// Of a run's two language tags as a file gives them (the one for its East Asian text and its main
/// one, either empty), the first that names Chinese, Japanese or Korean; empty when neither does.
std::string east_asian_language(std::string_view east_asian, std::string_view main);

/// The concatenated texts of a run list.
std::string runs_text(const Runs& runs);

/// A list number written in a format: 3, c, C, iii, III (letters go on as aa, ab... after z, or
/// repeated as aa, bb...), 3rd, Three, Third, ‡, ③. Words are in `language` (a tag such as "de-DE";
/// English when empty).
std::string list_number_text(std::uint32_t number, NumberFormat format, std::string_view language = {});
/// The marker before a list item's text: a bullet that tells each depth from the one around it
/// ("•", "◦", "▪"), or the item's own label, else the number and "."; empty for an item that shows
/// no label.
std::string list_marker(const DocBlock& block, std::uint32_t number);

/// The numbers the writers give ordered list items: the one an item carries, else its position.
/// Each kind of list counts on its own, so bullets between numbered items neither take nor reset a
/// number; the count starts again at 1 after any block that is not a list item and at an item that
/// begins a new list, and goes on from an item's own number.
class ListNumbering {
 public:
  /// The number of `block` when it is an ordered list item, else 0. Called once per block, in order.
  /// Each depth counts on its own; an item ends the counts of the depths inside it.
  std::uint32_t next(const DocBlock& block);

 private:
  std::vector<std::uint32_t> ordered_;
};

/// How a writer whose lists nest (HTML, ODT) wraps list items: each item goes into a list at its own
/// depth, a deeper list inside the item before it, as pandoc and the office suites write them. A new
/// list begins at its depth at a change between bullets and numbers, and for numbers at an item that
/// begins a new list, at a change of format and where the numbers do not go on by one (the new list
/// then starts at the item's number).
class ListNesting {
 public:
  struct Step {
    /// Lists to close before the block, innermost first, each with its item still open.
    std::size_t close = 0;
    /// The block is a list item that begins a list (inside the item left open, if any); otherwise
    /// a list item goes on in the innermost open list after closing its previous item.
    bool open = false;
  };
  /// Called once per block, in order, with its number from `ListNumbering`.
  Step next(const DocBlock& block, std::uint32_t number);
  /// The lists still open (to close after the last block).
  std::size_t depth() const { return open_.size(); }

 private:
  struct Open {
    std::uint8_t level = 0;
    bool ordered = false;
    NumberFormat format = NumberFormat::Decimal;
    std::uint32_t next = 0;
  };
  std::vector<Open> open_;
};

/// The kind a finished paragraph becomes outside tables.
struct ParagraphKind {
  BlockKind kind = BlockKind::Paragraph;
  std::uint8_t level = 0;
  bool ordered = false;
  bool list_start = false;
  TextDirection direction = TextDirection::Auto;
  std::uint8_t list_level = 0;
  std::uint32_t number = 0;
  bool own_number = false;
  NumberFormat number_format = NumberFormat::Decimal;
  std::string label;
  bool no_label = false;
  bool continues_item = false;
};

/// The working state of the event-driven readers (DOCX, ODT, RTF): it collects runs into paragraphs,
/// paragraphs into blocks or table cells, and tables (nested ones flattened into their cell's text).
/// Nothing here fails.
class DocumentBuilder {
 public:
  /// Adds text to the current paragraph, joined to the last run when its style and language are the same.
  void push_text_run(std::string_view text, bool bold, bool italic, std::string_view language = {},
                     bool underline = false);
  /// Ends the current paragraph: inside a table it becomes cell content (after a "\n" run when the cell
  /// already holds something); otherwise a block of `kind`, except that leading empty paragraphs vanish.
  void finish_paragraph(ParagraphKind kind = {});
  void start_table();
  void start_table_row();
  void finish_table_cell();
  /// Ends the innermost open table; when it is not nested in a cell, its block takes `direction`.
  void finish_table(TextDirection direction = TextDirection::Auto);
  /// The finished blocks, without trailing empty paragraphs. What is still open is dropped.
  std::vector<DocBlock> finish_document() &&;

  /// The runs of the paragraph being read (the RTF reader moves them into a cell itself).
  Runs& runs() { return runs_; }
  Runs& cell_runs() { return cell_runs_; }
  bool in_table() const { return !tables_.empty(); }
  bool has_blocks() const { return !blocks_.empty(); }
  /// True once more text was pushed than a document may hold (`kMaxDocumentText`); what came
  /// after the limit is dropped, and the reader fails with `document_text_message()`.
  bool text_overflowed() const { return text_ > kMaxDocumentText; }
  /// How much more text the document may hold.
  std::size_t text_room() const { return kMaxDocumentText - std::min(text_, kMaxDocumentText); }
  /// Counts `size` bytes of text the reader makes itself (list labels) with the rest; false, and
  /// the document overflows, when they do not fit.
  bool count_text(std::size_t size);

 private:
  std::vector<DocBlock> blocks_;
  Runs runs_;
  struct OpenTable {
    std::vector<TableRow> rows;
    Runs enclosing_cell;  // what the enclosing cell held when this table started inside it
  };
  std::vector<OpenTable> tables_;
  Runs cell_runs_;
  std::size_t text_ = 0;
};

}  // namespace pellucora_documents
