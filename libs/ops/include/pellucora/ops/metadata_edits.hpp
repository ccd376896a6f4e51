#pragma once
/// The metadata edits: `strip_metadata` (everything that can go, a photo keeps
/// its orientation) and `metadata` (chosen fields removed or changed). Results
/// are "NAME (no metadata).EXT" and "NAME (edited).EXT"; inputs never change.
#include <expected>
#include <filesystem>
#include <vector>

#include "pellucora/metadata/metadata.hpp"
#include "pellucora/ops/edit.hpp"
#include "pellucora/ops/records.hpp"
#include "pellucora/ops/run_edit.hpp"

namespace pellucora_ops {

/// Applies a change to an entry list, fields named as `inspect` lists them:
/// the two filters, the checks of every name, then the new values and the
/// removals. Nothing changes when a check fails.
std::expected<void, EditError> apply_metadata_change(const picture::MetadataChange& change,
                                                     std::vector<pellucora_metadata::MetadataEntry>& entries);

/// The dispatcher's entries for the two edits (see run_edit.hpp).
std::expected<std::filesystem::path, EditError> run_strip_metadata_edit(const EditRun& run);
std::expected<std::filesystem::path, EditError> run_metadata_edit(const EditRun& run);

}  // namespace pellucora_ops
