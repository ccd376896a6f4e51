// Naming the fields of a metadata change: a name that is not found is
// answered with the one the file has apart from letter case, or the nearest.
#include <gtest/gtest.h>

#include "pellucora/ops/metadata_edits.hpp"

using namespace pellucora_ops;
using pellucora_metadata::MetadataEntry;
using pellucora_metadata::MetadataGroup;
using pellucora_metadata::text_metadata_entry;

namespace {

// Two field names differ from the names the cases type only in letter case ("title", "COMMENT").
// "ENCODER" and "language" sit only in track groups, so typing them under another group exercises
// the cross-group answer.
std::vector<MetadataEntry> matroska_entries() {
  return {text_metadata_entry("title", "Trip", MetadataGroup::file()),
          text_metadata_entry("COMMENT", "Seaside", MetadataGroup::file()),
          text_metadata_entry("ARTIST", "Ann", MetadataGroup::file()),
          text_metadata_entry("ENCODER", "Lavc", MetadataGroup::track("Video", 1)),
          text_metadata_entry("language", "eng", MetadataGroup::track("Audio", 2))};
}

}  // namespace

// Each case names a field the entries lack, and the error's opening is compared. "file/coment" is
// nearest to `file/COMMENT` within its own group. "gps" is no group of the file, so the nearest is
// sought over all its fields.
TEST(MetadataChangeNames, AMissingNameIsAnsweredWithTheFieldsTheFileHas) {
  struct Case {
    bool set;
    std::string name;
    std::string message;
  } cases[] = {
      {true, "file/comment",
       "this file has no field `file/comment`; it has `file/COMMENT`, which differs only in letter case"},
      {false, "FILE/Title",
       "this file has no field `FILE/Title`; it has `file/title`, which differs only in letter case"},
      {true, "file/coment", "this file has no field `file/coment`; the nearest in `file`: `file/COMMENT`, "},
      {false, "track2-audio/lang",
       "this file has no field `track2-audio/lang`; the nearest in `track2-audio`: "
       "`track2-audio/language`"},
      {true, "gps/GPSLatitude", "this file has no field `gps/GPSLatitude`; the nearest of its fields: "},
      // The same name in another group comes before the near names of the group typed.
      {true, "track1-video/Language",
       "this file has no field `track1-video/Language`; it has `track2-audio/language`, in another group"},
      {false, "file/ENCODER", "this file has no field `file/ENCODER`; it has `track1-video/ENCODER`, in another group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    picture::MetadataChange change;
    // A set name goes into the `set` map and a removal into the `remove` list. The error's `field`
    // names whichever of the two held the bad name.
    if (c.set) change.set.emplace(c.name, "x");
    else change.remove.push_back(c.name);
    auto entries = matroska_entries();
    auto applied = apply_metadata_change(change, entries);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, EditError::Kind::BadParameter);
    EXPECT_EQ(applied.error().field, c.set ? "set" : "remove");
    EXPECT_TRUE(applied.error().message.starts_with(c.message)) << applied.error().message;
    // A refused change leaves the entry list as it was, all five entries still present.
    EXPECT_EQ(entries.size(), 5u);
  }
  // A name far longer than any field is near none: answered at once, and quoted short.
  {
    picture::MetadataChange change;
    // 5 << 20 gives 5,242,880 letters, about five million. The answer must still come at once and
    // stay under 400 bytes, cut short and closed with "…`".
    change.set.emplace("file/" + std::string(5 << 20, 'k'), "x");
    auto entries = matroska_entries();
    auto applied = apply_metadata_change(change, entries);
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().message.starts_with("this file has no field `file/kkk")) << applied.error().message;
    EXPECT_TRUE(applied.error().message.ends_with("…`")) << applied.error().message;
    EXPECT_LT(applied.error().message.size(), 400u);
  }
  // With an empty entry list there is nothing near or alike to offer, so the answer says the file
  // has no fields.
  std::vector<MetadataEntry> none;
  picture::MetadataChange change;
  change.remove.push_back("file/title");
  auto applied = apply_metadata_change(change, none);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "this file has no field `file/title`; it has no fields");
}
