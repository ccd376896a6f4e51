#include "pellucora/engine/inspect.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include "pellucora/core/kinds.hpp"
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
  auto one = [&](std::size_t i) { found[i] = pellucora_ops::inspect_file(files[i], tools); };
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
  // Files are independent and mostly wait on FFmpeg or the disk: look at
  // several at once, keeping the given order in the answer.
  const std::size_t workers = std::min<std::size_t>(files.size(), std::max(1u, std::thread::hardware_concurrency()));
  if (workers <= 1) {
    for (std::size_t i = 0; i < files.size(); ++i) one(i);
    return answer();
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < files.size();) one(i);
    });
  }
  for (auto& t : threads) t.join();
  return answer();
}

}  // namespace pellucora_engine
