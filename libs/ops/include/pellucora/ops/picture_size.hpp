#pragma once
/// Saving a trial picture and measuring it, for the compress planner.
#include <cstdint>
#include <filesystem>
#include <span>

#include "pellucora/codec/picture.hpp"
#include "pellucora/core/engine_error.hpp"

namespace pellucora_ops {

/// Saves a copy of the picture at `path` in `format` and returns the written
/// file's size in bytes. A codec failure is Failed with the tool "Pellucora";
/// an unreadable size is Io. The source's colour profile `icc` goes along as
/// `save_picture` takes it, and `watch` hears the encoder as there; a save
/// its `stop` ended is Cancelled.
pellucora_core::EngineResult<std::uint64_t> save_picture_size(
    const pellucora_codec::Picture& picture, const std::filesystem::path& path, pellucora_codec::PictureFormat format,
    std::uint8_t quality, std::span<const std::uint8_t> icc = {}, const pellucora_codec::EncodeWatch& watch = {});

}  // namespace pellucora_ops
