#pragma once
/// Document writers: the document model into DOCX, ODT, RTF, Markdown, plain text, HTML and EPUB.
/// Each builds the whole output in memory; the same blocks always give the same bytes.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pellucora/documents/model.hpp"

namespace pellucora_documents {

/// A minimal Office Open XML package (five parts) and a minimal OpenDocument text (three parts).
std::expected<std::string, std::string> write_docx(const std::vector<DocBlock>& blocks);
std::expected<std::string, std::string> write_odt(const std::vector<DocBlock>& blocks);
/// The inline markup of a run list in each format.
std::string docx_runs(const Runs& runs);
std::string odt_runs(const Runs& runs);

std::string write_rtf(const std::vector<DocBlock>& blocks);
std::string write_markdown(const std::vector<DocBlock>& blocks);
/// Plain text with CR LF line ends; list items get a bullet, table cells are joined with tabs.
std::string write_txt(const std::vector<DocBlock>& blocks);
std::string rtf_runs(const Runs& runs);
std::string md_runs(const Runs& runs);

/// One HTML page titled `title`, and a one-chapter EPUB 3 book ("Document" when the title is empty).
std::string write_html(std::string_view title, const std::vector<DocBlock>& blocks);
std::expected<std::string, std::string> write_epub(std::string_view title, const std::vector<DocBlock>& blocks);
std::string html_runs(const Runs& runs);
std::string html_blocks(const std::vector<DocBlock>& blocks);

/// The 64-bit FNV-1a hash, as the EPUB book identifier uses it.
std::uint64_t fnv1a64(std::string_view bytes);

}  // namespace pellucora_documents
