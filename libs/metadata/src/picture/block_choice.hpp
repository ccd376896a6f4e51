#pragma once
// Which of a picture's blocks a rewrite keeps, asked block by block in file order.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pellucora/metadata/metadata.hpp"
#include "picture/picture_scan.hpp"

namespace pellucora_metadata {

// Which of a picture's blocks stay. A report read from the file knows each
// block by its place, so that removing file/Comment#2 takes that one alone,
// and the blocks past those the listing shows stay while the entry standing
// for them does; a report made without places keeps blocks by name.
class BlockChoice {
 public:
  explicit BlockChoice(std::span<const MetadataEntry> entries) {
    for (const auto& e : entries) {
      if (e.source != MetadataSource::Block) continue;
      if (e.block_index) {
        by_place_ = true;
        placed_.try_emplace(*e.block_index, &e);
      } else if (!e.more_blocks.empty()) {
        by_place_ = true;
        more_.try_emplace(e.more_blocks, &e);
      }
      named_.try_emplace(e.name, &e);
    }
  }

  /// The entry that keeps the file's next block, or none when it goes. Asked
  /// once for each block, in file order.
  const MetadataEntry* next(std::string_view kind, const std::string& name) {
    const std::uint64_t k = count_++;
    if (!by_place_) return find(named_, name);
    if (k < PictureScan::kListedBlocks) {
      const auto it = placed_.find(k);
      return it == placed_.end() ? nullptr : it->second;
    }
    return find(more_, std::string(kind));
  }

  /// Whether any block of this name and kind stays.
  bool any(std::string_view kind, const std::string& name) const {
    return named_.contains(name) || more_.contains(std::string(kind));
  }

 private:
  template <class Map, class Key>
  static const MetadataEntry* find(const Map& map, const Key& key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
  }

  bool by_place_ = false;
  std::uint64_t count_ = 0;
  std::unordered_map<std::uint64_t, const MetadataEntry*> placed_;
  std::unordered_map<std::string, const MetadataEntry*> more_;
  std::unordered_map<std::string, const MetadataEntry*> named_;
};

}  // namespace pellucora_metadata
