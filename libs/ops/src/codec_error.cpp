/*
 * Turns a codec error into a built-in engine failure that carries the codec's own message.
 */
#include "pellucora/ops/codec_error.hpp"

namespace pellucora_ops {

pellucora_core::EngineError engine_error_from_codec(const pellucora_codec::CodecError& error) {
  return pellucora_core::failed_builtin(pellucora_codec::codec_error_message(error));
}

}  // namespace pellucora_ops
