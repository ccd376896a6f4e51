/*
 * Checks how a path's extension picks a file kind, how extensions are lowercased and matched as
 * aliases, and the exact text each engine error variant renders to. Every test compares fixed
 * inputs against exact expected values and streams the input on failure, so a changed rule names
 * the case that broke.
 */
#include "pellucora/core/engine_error.hpp"
#include "pellucora/core/kinds.hpp"

#include <gtest/gtest.h>

using namespace pellucora_core;

// Only the text after the last dot of the final component counts: "archive.tar.gz" is an Archive
// by "gz", names that start or end with a dot have no extension, and "dir.png/file" is Other
// because the dot sits in a folder name.
TEST(FileKind, ComesFromTheLastExtensionIgnoringAsciiCase) {
  struct Case {
    std::string path;
    FileKind kind;
  } cases[] = {
      {"photo.JPG", FileKind::Image},      {"photo.Jpeg", FileKind::Image},
      {"report.PDF", FileKind::Pdf},       {"archive.tar.gz", FileKind::Archive},
      {"backup.tgz", FileKind::Archive},   {".bashrc", FileKind::Other},
      {"README", FileKind::Other},         {"name.", FileKind::Other},
      {"dir/..", FileKind::Other},         {"movie.ts", FileKind::Video},
      {"song.aac", FileKind::Audio},       {"book.epub", FileKind::Other},
      {"notes.markdown", FileKind::Other}, {"clip.MP4", FileKind::Video},
      {"bad.\xFFpng", FileKind::Other},    {"dir.png/file", FileKind::Other},
      {"book.XLSB", FileKind::Spreadsheet},
  };
  for (const auto& c : cases) EXPECT_EQ(file_kind(c.path), c.kind) << c.path;
}

TEST(LowercaseExtension, FollowsOurOwnDotRules) {
  EXPECT_EQ(lowercase_extension("a/b.TXT"), "txt");
  EXPECT_EQ(lowercase_extension("x."), "");
  EXPECT_EQ(lowercase_extension(".profile"), "");
  EXPECT_EQ(lowercase_extension("a.\xC3\x89"), "\xC3\x89");  // only A-Z change
}

TEST(EngineErrorText, MatchesEachVariant) {
  EXPECT_EQ(engine_error_message(EngineError::failed("M", "Ghostscript")), "Ghostscript failed: M");
  EXPECT_EQ(engine_error_message(EngineError::tool_not_found(Tool::LibreOffice)),
            "required tool `LibreOffice` was not found");
  EXPECT_EQ(engine_error_message(EngineError::cancelled()), "cancelled");
  // The io variant renders the system's own description followed by "(os error N)", here code 2
  // from the generic category.
  EXPECT_EQ(engine_error_message(EngineError::io(std::error_code(2, std::generic_category()))),
            "No such file or directory (os error 2)");
  EXPECT_EQ(engine_error_message(failed_builtin("x")), "Pellucora failed: x");
}

// Only known aliases change: canonical_extension does not fold case, so "JPEG" comes back as
// written rather than as "jpg".
TEST(ExtensionAliases, CanonicalFormsMatch) {
  EXPECT_EQ(canonical_extension("jpe"), "jpg");
  EXPECT_EQ(canonical_extension("markdown"), "md");
  EXPECT_EQ(canonical_extension("JPEG"), "JPEG");
  EXPECT_TRUE(extensions_match("htm", "html"));
  EXPECT_FALSE(extensions_match("jpg", "png"));
}
