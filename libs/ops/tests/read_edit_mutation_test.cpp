// Random requests built from the catalogue's own field names and from hostile
// values: reading never crashes, every refusal has a message, and every
// accepted request reads back the same from its written form.
#include <gtest/gtest.h>

#include <random>

#include "pellucora/ops/edit.hpp"

namespace {

using namespace pellucora_ops;

Json random_value(std::mt19937& rng, int depth) {
  std::uniform_int_distribution<int> pick(0, depth > 2 ? 11 : 13);
  switch (pick(rng)) {
    case 0: return nullptr;
    case 1: return true;
    case 2: return -1;
    case 3: return 0;
    case 4: return 4294967295u;
    case 5: return 18446744073709551615ull;
    case 6: return 2.5;
    case 7: return -1e30;  // within a 32-bit float: infinity has no JSON form to read back
    case 8: return "#ff0000";
    case 9: return "arrow";
    case 10: return Json::object();
    case 11: return std::string("\x01\"\\\xff", 4);
    case 12: {
      Json a = Json::array();
      const int n = std::uniform_int_distribution<int>(0, 5)(rng);
      for (int i = 0; i < n; ++i) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      static const char* const keys[] = {"x", "y", "w", "h", "from", "to", "shape", "points", "at", "n", "size",
                                         "text", "color", "width", "pages", "outline", "a", "b", "portrait"};
      Json o = Json::object();
      const int n = std::uniform_int_distribution<int>(0, 5)(rng);
      for (int i = 0; i < n; ++i) {
        o[keys[std::uniform_int_distribution<std::size_t>(0, std::size(keys) - 1)(rng)]] = random_value(rng, depth + 1);
      }
      return o;
    }
  }
}

TEST(ReadEditMutation, NeverCrashesAndRoundTrips) {
  std::mt19937 rng(20261214);
  std::size_t accepted = 0, refused = 0;
  for (int round = 0; round < 20000; ++round) {
    const auto& entry = edit_catalog[std::uniform_int_distribution<std::size_t>(0, edit_catalog.size() - 1)(rng)];
    Json request = edit_request(*read_edit(Json{{"edit", entry.id}}));
    // Replace a few of the record's own keys, and sometimes add a stray one.
    std::vector<std::string> keys;
    for (const auto& [k, v] : request.items()) {
      if (k != "edit") keys.push_back(k);
    }
    const int changes = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int c = 0; c < changes && !keys.empty(); ++c) {
      request[keys[std::uniform_int_distribution<std::size_t>(0, keys.size() - 1)(rng)]] = random_value(rng, 0);
    }
    if (std::uniform_int_distribution<int>(0, 9)(rng) == 0) request["zz"] = 1;
    auto read = read_edit(request);
    if (read) {
      ++accepted;
      auto again = read_edit(edit_request(*read));
      ASSERT_TRUE(again.has_value()) << request.dump() << ": " << again.error();
      // A number read from null is NaN, never equal to itself: such records are
      // compared in their written form (NaN is written as null again).
      auto written = [](const Edit& e) { return edit_request(e).dump(-1, ' ', false, Json::error_handler_t::replace); };
      EXPECT_TRUE(*again == *read || written(*again) == written(*read))
          << request.dump(-1, ' ', false, Json::error_handler_t::replace);
    } else {
      ++refused;
      EXPECT_FALSE(read.error().empty());
    }
  }
  EXPECT_GT(accepted, 1000u);
  EXPECT_GT(refused, 1000u);
}

}  // namespace
