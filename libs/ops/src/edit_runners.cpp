// The runner of each catalogue row: the one place where runners plug into the
// dispatcher. A row without a runner fails its edit with "not built yet" and
// never pretends to have made anything.
#include <fmt/format.h>

#include "pellucora/ops/run_edit.hpp"

namespace pellucora_ops {

namespace {

std::expected<std::filesystem::path, EditError> not_built_yet(const EditRun& run) {
  return std::unexpected(EditError::failed(fmt::format("`{}` is not built yet", run.edit.id())));
}

}  // namespace

EditRunner edit_runner_builtin(std::size_t row) {
  switch (row) {
    default: return &not_built_yet;
  }
}

}  // namespace pellucora_ops
