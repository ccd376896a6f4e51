// The picture format rows of the codec are the one list of picture formats:
// the file kinds and the HEIF family sit below the codec and cannot read the
// rows, so they are held to them here, and every route follows the rows.
#include <gtest/gtest.h>

#include <string>

#include "pellucora/codec/picture_formats.hpp"
#include "pellucora/core/kinds.hpp"
#include "pellucora/engine/routes.hpp"
#include "pellucora/tools/heif.hpp"

namespace pellucora_engine {
namespace {

using pellucora_codec::PictureFormat;
using pellucora_codec::PictureFormatRow;
using pellucora_codec::PictureReader;
using pellucora_core::FileKind;

std::string file(std::string_view ext) { return "picture." + std::string(ext); }

TEST(PictureFormatRows, TheImageKindHoldsExactlyThePictureFileExtensions) {
  for (const auto& row : pellucora_codec::picture_formats()) {
    for (auto ext : row.extensions) {
      EXPECT_EQ(pellucora_core::file_kind(file(ext)) == FileKind::Image, row.picture_file) << ext;
    }
  }
  for (auto ext : pellucora_core::file_kind_extensions(FileKind::Image)) {
    const auto* row = pellucora_codec::picture_format_row(ext);
    ASSERT_TRUE(row) << ext << " is an image extension without a picture format row";
    EXPECT_TRUE(row->picture_file) << ext;
  }
}

TEST(PictureFormatRows, TheHeifFamilyIsTheRowsLibheifReads) {
  for (const auto& row : pellucora_codec::picture_formats()) {
    const bool heif = row.reader == PictureReader::HeifConvert || row.reader == PictureReader::HeifConvertElseFfmpeg;
    for (auto ext : row.extensions) EXPECT_EQ(pellucora_tools::is_heif_family(file(ext)), heif) << ext;
  }
}

TEST(PictureFormatRows, WordsOfOneFormatMatchAndCodesAreTheirs) {
  for (const auto& row : pellucora_codec::picture_formats()) {
    ASSERT_FALSE(row.extensions.empty()) << row.name;
    if (row.picture_file) {
      for (auto ext : row.extensions) EXPECT_TRUE(pellucora_core::extensions_match(ext, row.extensions.front())) << ext;
    }
    for (auto ext : row.extensions) {
      EXPECT_EQ(pellucora_codec::picture_format_row(ext), &row) << ext;
      EXPECT_EQ(pellucora_codec::picture_format_from_extension(ext), row.code) << ext;
    }
    if (row.code != PictureFormat::None) EXPECT_EQ(pellucora_codec::picture_format_row(row.code), &row) << row.name;
    if (row.reads) EXPECT_EQ(row.reader, PictureReader::Codec) << row.name;
  }
}

// Whether the program converts a picture itself follows its row alone, not
// where its code sits among the others.
TEST(PictureFormatRows, ThePictureRouteTakesWhatTheRowsRead) {
  pellucora_tools::ToolPaths none;
  pellucora_tools::ToolPaths heif;
  heif.heif_convert = "/usr/bin/heif-convert";
  const Action& to_png = *find_action("img.png");
  for (const auto& row : pellucora_codec::picture_formats()) {
    const bool codec = row.picture_file && row.reader == PictureReader::Codec;
    const bool heif_reads = row.picture_file && row.reader != PictureReader::None;
    for (auto ext : row.extensions) {
      EXPECT_EQ(builtin_route(to_png, file(ext), none).has_value(), codec) << ext;
      EXPECT_EQ(builtin_route(to_png, file(ext), heif).has_value(), heif_reads) << ext;
    }
  }
}

}  // namespace
}  // namespace pellucora_engine
