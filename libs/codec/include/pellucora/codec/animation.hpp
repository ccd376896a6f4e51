#pragma once
// Mends around FFmpeg's reading and writing of animations: it cannot blend the
// frames of a 16-bit animated PNG (it drops them), and its WebP encoder ends
// the last frame at a time of its own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "pellucora/codec/picture.hpp"

namespace pellucora_codec {

/// Writes an 8-bit copy of an animated PNG stored at 16 bits per sample to `out`
/// (samples rounded, a transparent colour key turned into alpha, every other
/// chunk and each frame's timing kept). False, with nothing written, when the
/// file is no such animation or one this cannot follow (interlaced, damaged).
CodecResult<bool> write_eight_bit_animation(const std::filesystem::path& in, const std::filesystem::path& out);

/// Why an animated PNG cannot be read whole, in a sentence ("the animation is
/// damaged: frame 2 has no picture data"), or nothing for a sound one and for
/// any other file. Every frame's data is inflated (through a small window) and
/// must fill the frame: FFmpeg stops on such a file with a message that names
/// nothing, or waits for ever on a 16-bit one.
std::optional<std::string> apng_damage(const std::filesystem::path& path);

/// How long one pass of an animated GIF or PNG lasts, in milliseconds, each
/// frame's delay taken as FFmpeg takes it; nothing for other files.
std::optional<std::uint64_t> animation_length_ms(const std::filesystem::path& path);

/// The frames of an animation as its file lists them.
struct AnimationFrames {
  /// PNG (an animated one), GIF or WebP.
  PictureFormat format = PictureFormat::None;
  /// Frame controls of an animated PNG, pictures of a GIF, frames of a WebP (a still one: 1).
  std::uint32_t count = 0;
  /// Whether any frame's stored picture differs from the first's (its delay aside): an
  /// animation of one picture shown for a while may rightly become a still one.
  bool distinct = false;
};

/// The format and frame count of an animated PNG, of a GIF and of a WebP, read
/// from chunk and block headers; nothing for a still PNG, a damaged one and any
/// other file.
std::optional<AnimationFrames> animation_frames(const std::filesystem::path& path);

/// Sets the last frame of an animated WebP so that one pass lasts `total_ms`.
/// False, with the file unchanged, when it has no frames or the earlier
/// frames already last that long.
CodecResult<bool> set_webp_animation_length(const std::filesystem::path& webp, std::uint64_t total_ms);

/// Puts the RGB colour profile of the animated PNG `png` into the animated WebP `webp`
/// that FFmpeg made of it (which keeps the samples as they are and drops the profile),
/// so that viewers show the colours the PNG's own profile gives. False, with the
/// file unchanged, when the PNG has no such profile or the WebP is no animation
/// without one.
CodecResult<bool> carry_animation_profile(const std::filesystem::path& png, const std::filesystem::path& webp);

}  // namespace pellucora_codec
