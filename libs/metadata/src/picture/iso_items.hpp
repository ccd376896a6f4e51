#pragma once
// The item list (`iinf`) and item locations (`iloc`) of an ISO media picture
// (HEIF, AVIF), read by one bounded walk for every reader and rewriter.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellucora_metadata {

/// One entry of the item list: its id, its type ("mime" for an entry of
/// version 0 or 1, which names only a content type) and, for a `mime` item,
/// its content type; `start` and `end` place its `infe` box in the data read.
struct IsoItemInfo {
  std::uint32_t id = 0;
  std::string type;
  std::string content;
  std::uint64_t start = 0, end = 0;
};

/// The entries of the item list whose contents (after the box header, from
/// its version) lie in `data` between `body` and `end`. An entry that cannot
/// be read (cut short, of an unknown version) makes the whole list fail when
/// `strict` (a strip cannot tell whether it is metadata), and is passed over
/// otherwise (a reader of pictures keeps it as it is).
std::expected<std::vector<IsoItemInfo>, std::string> read_item_infos(std::string_view data, std::uint64_t body,
                                                                     std::uint64_t end, bool strict);

/// Where one item's bytes are: `from` and `to` place its entry in the
/// locations' contents; each extent is an offset (base included) and a
/// length, 0 running to the end of what holds it.
struct IsoItemLocation {
  std::uint32_t id = 0;
  std::size_t from = 0, to = 0;
  std::uint64_t method = 0, reference = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
};

/// What the locations' contents hold before the items.
struct IsoLocationsHead {
  std::size_t head = 0;  // the bytes before the item count
  unsigned count_size = 2;
};

/// Walks the item locations held in `body` (the box's contents, from its
/// version): every item and extent takes bytes of the box, so the walk ends
/// with it, and an item of several extents whose fields take no bytes (each
/// the same, for free) is refused. `visit` is called for each item in turn
/// and stops the walk by returning false. More than `max_items` items fail.
std::expected<IsoLocationsHead, std::string> walk_item_locations(std::string_view body, std::uint64_t max_items,
                                                                 const std::function<bool(IsoItemLocation&&)>& visit);

}  // namespace pellucora_metadata
