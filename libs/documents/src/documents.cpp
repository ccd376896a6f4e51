#include "pellucora/documents/documents.hpp"

namespace pellucora_documents {

// The document model and its writers are not part of this build yet; callers
// report this text as the program's own failure.
std::expected<void, std::string> convert_document(const std::filesystem::path&, const std::filesystem::path&,
                                                  DocumentFormat) {
  return std::unexpected(std::string("document conversion is not built yet"));
}

}  // namespace pellucora_documents
