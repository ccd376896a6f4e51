// What an inspection lists: field values cut to a budget, and a picture's size as shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pellucora/ops/inspect.hpp"
#include "pellucora/testing/support.hpp"

namespace {

using pellucora_ops::fit_fields;
using pellucora_ops::ListingBudget;
using pellucora_ops::MetadataField;

std::size_t value_bytes(const std::vector<MetadataField>& fields) {
  std::size_t n = 0;
  for (const auto& f : fields) n += f.value.size();
  return n;
}

TEST(FitFields, CutsLongValuesAndSaysHowLongTheyWere) {
  struct Case {
    std::string value;
    std::string expected;
  };
  const std::string e_acute = "\xC3\xA9";
  std::string accents;
  for (int i = 0; i < 5000; ++i) accents += e_acute;  // 10,000 bytes, cut inside no character
  const Case cases[] = {
      {"short", "short"},
      {std::string(8192, 'a'), std::string(8192, 'a')},
      {std::string(8193, 'a'), std::string(8192, 'a') + "… (cut; 8193 bytes)"},
      {std::string(1 << 20, 'b'), std::string(8192, 'b') + "… (cut; 1048576 bytes)"},
      {accents, accents.substr(0, 8192) + "… (cut; 10000 bytes)"},
      {"x" + accents, "x" + accents.substr(0, 8190) + "… (cut; 10001 bytes)"},
  };
  for (const auto& c : cases) {
    std::vector<MetadataField> fields{{"exif/MakerNote", c.value, false}};
    ListingBudget budget = pellucora_ops::kFileListingBudget;
    fit_fields(fields, budget);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].value, c.expected) << c.value.size();
  }
}

TEST(FitFields, OneFileCarriesABoundedTotal) {
  // 200 values of 64 KB: past the file's budget only the length is left.
  std::vector<MetadataField> big(200, MetadataField{"exif/UserComment", std::string(65536, 'c'), false});
  ListingBudget budget = pellucora_ops::kFileListingBudget;
  fit_fields(big, budget);
  ASSERT_EQ(big.size(), 200u);
  EXPECT_LE(value_bytes(big), pellucora_ops::kFileListingBudget.values + 200 * 32);
  EXPECT_EQ(big.back().value, "… (cut; 65536 bytes)");

  // A million small fields: the list ends with one saying how many were left out.
  std::vector<MetadataField> many(1000000, MetadataField{"file/Comment", "0 bytes", false});
  budget = pellucora_ops::kFileListingBudget;
  fit_fields(many, budget);
  ASSERT_LT(many.size(), 20000u);
  std::size_t weight = 0;
  for (const auto& f : many) weight += f.name.size() + f.value.size() + 48;
  EXPECT_LE(weight, pellucora_ops::kFileListingBudget.fields);
  EXPECT_EQ(many.back().name, "…");
  EXPECT_EQ(many.back().value, "(cut; " + std::to_string(1000000 - (many.size() - 1)) + " more fields)");
}

}  // namespace
