#pragma once
/// Document readers: DOCX, ODT, RTF, plain text and Markdown into the document model.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellucora/core/progress.hpp"
#include "pellucora/documents/model.hpp"

namespace pellucora_containers {
class ZipParts;
}

namespace pellucora_documents {

/// True when a reader takes documents of `extension` (lower-cased, without the dot): "docx", "odt",
/// "rtf", "txt" or "md". The engine's document routes take exactly these inputs.
bool reads_document(std::string_view extension);

/// Reads the file and chooses the reader by `extension` (lower-cased, without the dot), one of those
/// `reads_document` takes. Any other fails with "cannot read .{ext} documents". The title stays empty.
/// A set `cancel` ends the reading with "cancelled".
std::expected<Document, std::string> read_document(const std::filesystem::path& path, std::string_view extension,
                                                   const pellucora_core::CancelFlag& cancel = {});

/// The main part of a WordprocessingML package: the one its package relationships name, else
/// "word/document.xml".
std::string docx_main_part(const pellucora_containers::ZipParts& package);

/// The readers, each on a whole file's bytes. DOCX and ODT fail on a damaged package or malformed XML;
/// the text readers never fail.
std::expected<Document, std::string> read_docx(std::string_view bytes, const pellucora_core::CancelFlag& cancel = {});
std::expected<Document, std::string> read_odt(std::string_view bytes, const pellucora_core::CancelFlag& cancel = {});
Document read_rtf(std::string_view bytes);
Document read_txt(std::string_view bytes);
Document read_markdown(std::string_view bytes);

/// The blocks of a DOCX header or footer part (its XML). The shown result of a PAGE or NUMPAGES field
/// becomes `kPageNumberMark` or `kPageCountMark` (pdf_writer.hpp), for the writer to fill in per page.
std::expected<std::vector<DocBlock>, std::string> read_docx_header_footer(std::string_view xml);

/// The runs that Markdown emphasis marks ("**", "*", "__", "_") and escapes make of one line of text.
Runs parse_emphasis(std::string_view text);

/// WordprocessingML's on/off attribute: absent is on; "0", "false" and "none" are off; anything else is on.
bool xml_flag_on(std::optional<std::string_view> value);

/// Text as the text readers see it: without a leading UTF-8 byte order mark, every invalid UTF-8
/// sequence replaced by U+FFFD.
std::string decode_text(std::string_view bytes);

}  // namespace pellucora_documents
