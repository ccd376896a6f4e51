// libFuzzer target: subtitle files (SRT, WebVTT, any text encoding) converted
// to each form the program writes, and every output read back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pellucora/engine/subtitles.hpp"

using pellucora_engine::SubtitleFormat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (auto target : {SubtitleFormat::Srt, SubtitleFormat::Vtt, SubtitleFormat::Txt}) {
    auto out = pellucora_engine::convert_subtitles(bytes, target);
    if (out && target != SubtitleFormat::Txt) (void)pellucora_engine::convert_subtitles(*out, SubtitleFormat::Srt);
  }
  return 0;
}
