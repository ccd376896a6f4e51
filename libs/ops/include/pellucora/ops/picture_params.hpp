#pragma once
/// Readers of the parameters that picture, video and PDF edits share: colours
/// and the new size of a resized picture.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "pellucora/imaging/colour.hpp"
#include "pellucora/ops/edit.hpp"

namespace pellucora_ops {

using pellucora_imaging::Rgba;

/// "#rrggbb" or "#rrggbbaa" (blanks around it and any leading "#" ignored);
/// anything else is a parameter error on `field`.
std::expected<Rgba, EditError> parse_color(std::string_view field, std::string_view text);

/// The size of a W x H picture fitted to the given sides (each `smallest` to
/// `largest`); with both, inside both.
std::expected<std::pair<std::uint32_t, std::uint32_t>, EditError> fit_size(std::uint32_t width, std::uint32_t height,
                                                                           std::optional<std::uint32_t> to_width,
                                                                           std::optional<std::uint32_t> to_height,
                                                                           std::uint32_t smallest,
                                                                           std::uint32_t largest);

/// W x H times `factor`, each side rounded (halves away from zero), at least 1,
/// at most `largest`.
std::expected<std::pair<std::uint32_t, std::uint32_t>, EditError> scale_size(std::uint32_t width, std::uint32_t height,
                                                                             double factor, std::uint32_t largest);

}  // namespace pellucora_ops
