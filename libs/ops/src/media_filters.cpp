// Filter texts of the video edits: the redaction graph, and the escaping that
// puts a file path safely inside a filter's options.
#include <fmt/format.h>

#include "pellucora/ops/media_edits.hpp"

namespace pellucora_ops {

namespace {

std::string window(const RedactBox& box) { return fmt::format("enable='between(t,{:.3f},{:.3f})'", box.start, box.end); }

}  // namespace

std::string video_redact_filter(std::span<const RedactBox> boxes, bool blur, float strength, Rgba color) {
  std::string graph;
  if (blur) {
    // Each blurred piece is cut from its own copy of the untouched picture and
    // laid back over the result of the boxes before it.
    graph = fmt::format("[0:v]split={}[base]", boxes.size() + 1);
    for (std::size_t i = 0; i < boxes.size(); ++i) graph += fmt::format("[c{}]", i);
    graph += ";";
    std::string previous = "base";
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const RedactBox& b = boxes[i];
      graph += fmt::format("[c{0}]crop={1}:{2}:{3}:{4},gblur=sigma={5:.1f}[k{0}];", i, b.w, b.h, b.x, b.y, strength);
      const std::string next = i + 1 == boxes.size() ? "v" : fmt::format("o{}", i);
      graph += fmt::format("[{}][k{}]overlay={}:{}:{}[{}];", previous, i, b.x, b.y, window(b), next);
      previous = next;
    }
    if (!graph.empty() && graph.back() == ';') graph.pop_back();
    return graph;
  }
  std::string chain;
  for (const RedactBox& b : boxes) {
    if (!chain.empty()) chain += ",";
    chain += fmt::format("drawbox=x={}:y={}:w={}:h={}:color=0x{:02x}{:02x}{:02x}@1:t=fill:{}", b.x, b.y, b.w, b.h,
                         color.r, color.g, color.b, window(b));
  }
  return fmt::format("[0:v]{}[v]", chain);
}

std::string escape_filter_path(std::string_view text, std::string_view chars) {
  // Every character of the set is ASCII, and no byte of a multi-byte UTF-8
  // sequence is ASCII, so walking bytes escapes exactly whole characters.
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (chars.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace pellucora_ops
