#pragma once
// Shared by the media tests that edit a file through FFmpeg's reading and
// judge the copy with the programs that read it: exiftool's tags before and
// after, ffprobe's packet hashes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pellucora/metadata/metadata.hpp"
#include "pellucora/testing/support.hpp"
#include "pellucora/tools/fake_runner.hpp"

namespace metadata_test {

using namespace pellucora_metadata;
using nlohmann::json;
using pellucora_testing::read_file;
using pellucora_testing::TempDir;
using pellucora_testing::write_file;
namespace fs = std::filesystem;

inline pellucora_tools::ToolPaths ffmpeg_tools() {
  pellucora_tools::ToolPaths t;
  t.ffmpeg = pellucora_testing::find_program("ffmpeg");
  return t;
}

inline int run(const std::vector<std::string>& argv) { return pellucora_testing::run_quiet(argv); }

/// Whether `program` is installed; when it is not, says so on the test's
/// output with what goes unjudged, so a pass without it is visible.
inline bool installed(const char* program, std::string_view unjudged) {
  if (!pellucora_testing::find_program(program).empty()) return true;
  std::cout << "[  SKIPPED ] " << program << " not installed: " << unjudged << "\n";
  return false;
}

/// Every tag exiftool finds, by group and name, without the file system's and
/// those `left_out` names. `option` is `-b` (binary tags as their bytes) or
/// `-ee` (every embedded block read).
inline std::map<std::string, std::string> exif_tags(const std::filesystem::path& file, const std::string& option,
                                                    const std::function<bool(const std::string&)>& left_out = {}) {
  auto j = nlohmann::json::parse(
      pellucora_testing::run_program({"exiftool", "-j", "-a", "-G1", "-u", option, "-n", file.string()}).out, nullptr,
      false);
  std::map<std::string, std::string> out;
  if (j.is_discarded() || !j.is_array() || j.empty()) return out;
  for (auto it = j[0].begin(); it != j[0].end(); ++it) {
    const std::string& key = it.key();
    if (key.starts_with("System:") || key.starts_with("ExifTool:") || key == "SourceFile") continue;
    if (left_out && left_out(key)) continue;
    // A repeated name (the ASF Author of both descriptions) counts each time.
    std::string k = key;
    while (out.contains(k)) k += "+";
    out[k] = it->dump();
  }
  return out;
}

/// What differs between two tag lists, each value cut at `shown` characters.
inline std::string differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b,
                               std::size_t shown = std::string::npos) {
  std::string out;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end()) out += "-" + k + "=" + v.substr(0, shown) + "\n";
    else if (it->second != v) out += "~" + k + ": " + v.substr(0, shown) + " -> " + it->second.substr(0, shown) + "\n";
  }
  for (const auto& [k, v] : b)
    if (!a.contains(k)) out += "+" + k + "=" + v.substr(0, shown) + "\n";
  return out;
}

/// Judges an edit by exiftool's tags before and after: each of `changed`
/// that was there differs, and but for those and `ignored` (tags that may
/// follow from the change) every tag is as it was.
inline void expect_only_changed(const std::map<std::string, std::string>& before,
                                std::map<std::string, std::string> after, const std::vector<std::string>& changed,
                                const std::vector<std::string>& ignored = {}, std::size_t shown = std::string::npos) {
  for (const auto& name : changed) {
    if (before.contains(name)) {
      EXPECT_NE(before.at(name), after[name]) << name;
    }
  }
  auto b = before;
  for (const auto& names : {changed, ignored}) {
    for (const auto& name : names) {
      b.erase(name);
      after.erase(name);
    }
  }
  EXPECT_EQ(b, after) << differences(b, after, shown);
}

/// Every packet of every stream: its timing, size and content hash.
inline std::string packets(const std::filesystem::path& file) {
  return pellucora_testing::run_program({"ffprobe", "-v", "error", "-show_data_hash", "md5", "-show_entries",
                                         "packet=stream_index,pts,dts,duration,size,flags,data_hash", "-of", "compact",
                                         file.string()})
      .out;
}

/// Reads the file, applies the edit to its entries and writes the copy
/// `name` beside it (by default "edited" with the input's extension).
inline std::filesystem::path edit(const std::filesystem::path& in,
                                  const std::function<void(pellucora_metadata::MetadataReport&)>& change,
                                  const std::string& name = {}) {
  auto report = pellucora_metadata::read_metadata(ffmpeg_tools(), in);
  EXPECT_TRUE(report) << report.error().text;
  if (!report) return {};
  change(*report);
  const std::filesystem::path out = in.parent_path() / (name.empty() ? "edited" + in.extension().string() : name);
  auto written = pellucora_metadata::write_metadata(*report, ffmpeg_tools(), in, out);
  EXPECT_TRUE(written) << written.error().text;
  return out;
}

inline void set(pellucora_metadata::MetadataReport& r, const std::string& group, const std::string& name,
                const std::string& value) {
  for (auto& e : r.entries) {
    if (pellucora_metadata::group_text(e.group) == group && e.name == name) {
      ASSERT_TRUE(pellucora_metadata::set_entry_value(e, value));
      return;
    }
  }
  FAIL() << "no " << group << "/" << name;
}

inline void remove(pellucora_metadata::MetadataReport& r, const std::string& group, const std::string& name) {
  const auto n = r.entries.size();
  std::erase_if(r.entries, [&](const pellucora_metadata::MetadataEntry& e) {
    return pellucora_metadata::group_text(e.group) == group && e.name == name;
  });
  ASSERT_EQ(r.entries.size(), n - 1) << group << "/" << name;
}

// The tags ffprobe lists for the format and each stream, in order, named as the listing names them.
inline std::vector<std::pair<std::string, std::string>> by_ffprobe(const fs::path& file) {
  auto run = pellucora_testing::run_program(
      {"ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json", file.string()});
  const auto doc = nlohmann::ordered_json::parse(run.out, nullptr, false);
  std::vector<std::pair<std::string, std::string>> out;
  if (!doc.is_object()) return out;
  if (doc.contains("format") && doc["format"].contains("tags"))
    for (const auto& [k, v] : doc["format"]["tags"].items()) out.emplace_back("file/" + k, v.get<std::string>());
  std::size_t i = 0;
  for (const auto& stream : doc.value("streams", nlohmann::ordered_json::array())) {
    ++i;
    if (!stream.contains("tags")) continue;
    for (const auto& [k, v] : stream["tags"].items())
      out.emplace_back(fmt::format("track{}-{}/{}", i, stream.value("codec_type", "data"), k), v.get<std::string>());
  }
  return out;
}

inline std::vector<std::pair<std::string, std::string>> listed(const MetadataReport& report) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto names = metadata_field_names(report.entries);
  for (std::size_t i = 0; i < names.size(); ++i) out.emplace_back(names[i], report.entries[i].value);
  return out;
}

// An edit made with a runner that starts nothing: the program's own reading and writing.
struct NoFfmpeg {
  pellucora_tools::FakeToolRunner runner;
  pellucora_tools::ToolPaths tools;
  NoFfmpeg() {
    tools.ffmpeg = "/usr/bin/ffmpeg";
    tools.runner = &runner;
  }
};

}  // namespace metadata_test
