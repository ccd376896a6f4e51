#pragma once
// The workbook route to PDF, open to the tests.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "pellucora/core/progress.hpp"

namespace pellucora_documents::detail {

/// Writes the PDF of the workbook at `input` to `output` as its rows are read, when it holds more
/// than `whole_below` bytes of text; none when it is to be read whole instead (see lay_out_as_read).
/// A failure leaves no output.
std::optional<std::expected<void, std::string>> write_workbook_pdf(const std::filesystem::path& input,
                                                                   const std::filesystem::path& output,
                                                                   const pellucora_core::CancelFlag& cancel,
                                                                   std::size_t whole_below);

}  // namespace pellucora_documents::detail
