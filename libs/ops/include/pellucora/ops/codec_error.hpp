#pragma once
/// The one place a picture codec's failure becomes an engine error.
#include "pellucora/codec/picture.hpp"
#include "pellucora/core/engine_error.hpp"

namespace pellucora_ops {

/// Failed with the codec's text and the tool "Pellucora": the program's own
/// picture code did the work, so no external tool is blamed.
pellucora_core::EngineError engine_error_from_codec(const pellucora_codec::CodecError& error);

}  // namespace pellucora_ops
