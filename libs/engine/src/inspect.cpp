#include "pellucora/engine/inspect.hpp"

#include <algorithm>
#include <atomic>
#include <span>
#include <thread>

#include "pellucora/core/kinds.hpp"
#include "pellucora/engine/failure.hpp"
#include "pellucora/platform/text.hpp"

namespace pellucora_engine {

namespace fs = std::filesystem;

nlohmann::json inspection_json(const Inspection& in) {
  nlohmann::json o = nlohmann::json::object();
  o["kind"] = in.kind;
  o["bytes"] = in.bytes;
  if (in.pages) o["pages"] = *in.pages;
  if (!in.page_sizes.empty()) {
    nlohmann::json sizes = nlohmann::json::array();
    // Points are stored as 32-bit floats and written widened, as stored.
    for (auto [w, h] : in.page_sizes) sizes.push_back({static_cast<double>(w), static_cast<double>(h)});
    o["page_sizes"] = std::move(sizes);
  }
  if (in.size) o["size"] = {in.size->first, in.size->second};
  if (in.turned) o["turned"] = *in.turned;
  if (in.duration) o["duration"] = *in.duration;
  if (in.has_audio) o["has_audio"] = *in.has_audio;
  if (!in.fields.empty()) {
    nlohmann::json fields = nlohmann::json::array();
    for (const auto& f : in.fields) fields.push_back({{"editable", f.editable}, {"name", f.name}, {"value", f.value}});
    o["fields"] = std::move(fields);
  }
  return o;
}

std::vector<nlohmann::json> inspect_files(const std::vector<fs::path>& files, const pellucora_tools::ToolPaths& tools) {
  std::vector<std::expected<Inspection, pellucora_ops::EditError>> found(
      files.size(), std::unexpected(pellucora_ops::EditError::failed("")));
  // A file that asks for more memory than there is fails alone, as in a batch.
  auto failed = [] {
    return std::unexpected(pellucora_ops::EditError::failed(file_failure_from_exception().message));
  };
  auto one = [&](std::size_t i) {
    try {
      found[i] = pellucora_ops::inspect_file(files[i], tools);
    } catch (...) {
      found[i] = failed();
    }
  };
  // Video and sound files are read from FFmpeg's report, and starting FFmpeg
  // costs far more than its reading of a file's header: one run reads several.
  auto together = [&](std::span<const std::size_t> batch) {
    if (batch.size() == 1) return one(batch.front());
    std::vector<fs::path> paths;
    for (std::size_t i : batch) paths.push_back(files[i]);
    try {
      auto each = pellucora_ops::inspect_media_files(paths, tools);
      for (std::size_t k = 0; k < batch.size(); ++k) found[batch[k]] = std::move(each[k]);
    } catch (...) {
      for (std::size_t i : batch) one(i);
    }
  };
  // The fields are cut to a budget per file and one for the whole answer, in
  // the files' order, so that the same files always give the same answer.
  auto answer = [&] {
    std::vector<nlohmann::json> out(files.size());
    pellucora_ops::ListingBudget all = pellucora_ops::kAnswerListingBudget;
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto& in = found[i];
      nlohmann::json o;
      if (in) {
        pellucora_ops::ListingBudget budget{std::min(all.values, pellucora_ops::kFileListingBudget.values),
                                            std::min(all.fields, pellucora_ops::kFileListingBudget.fields)};
        const pellucora_ops::ListingBudget before = budget;
        pellucora_ops::fit_fields(in->fields, budget);
        all.values -= before.values - budget.values;
        all.fields -= before.fields - budget.fields;
        o = inspection_json(*in);
      } else {
        o = nlohmann::json{{"error", pellucora_ops::edit_error_text(in.error())}};
      }
      o["file"] = pellucora_platform::lossy_utf8(files[i].native());
      out[i] = std::move(o);
      in = std::unexpected(pellucora_ops::EditError::failed(""));
    }
    return out;
  };
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::size_t> media, others;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto kind = pellucora_core::file_kind(files[i]);
    // What is no regular file (a folder, a FIFO, a device) is said so, never handed to FFmpeg.
    std::error_code ec;
    const bool probed = tools.ffmpeg &&
                        (kind == pellucora_core::FileKind::Video || kind == pellucora_core::FileKind::Audio) &&
                        std::filesystem::is_regular_file(files[i], ec);
    (probed ? media : others).push_back(i);
  }
  // One run per core, each with its share of the files: a start of FFmpeg maps
  // some two hundred libraries, which costs more than reading dozens of headers.
  // The runs go first, as they take longest. A run holds at most kMediaBatch
  // files, so that its arguments and open files stay far below the system's limits.
  constexpr std::size_t kMediaBatch = 256;
  const std::size_t per = std::clamp<std::size_t>((media.size() + cores - 1) / cores, 1, kMediaBatch);
  std::vector<std::span<const std::size_t>> tasks;
  for (std::size_t at = 0; at < media.size(); at += per) {
    tasks.push_back(std::span<const std::size_t>(media).subspan(at, std::min(per, media.size() - at)));
  }
  for (std::size_t at = 0; at < others.size(); ++at)
    tasks.push_back(std::span<const std::size_t>(others).subspan(at, 1));
  // Files are independent and mostly wait on FFmpeg or the disk: look at
  // several at once, keeping the given order in the answer.
  const std::size_t workers = std::min(tasks.size(), cores);
  if (workers <= 1) {
    for (auto t : tasks) together(t);
    return answer();
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < tasks.size();) together(tasks[i]);
    });
  }
  for (auto& t : threads) t.join();
  return answer();
}

}  // namespace pellucora_engine
