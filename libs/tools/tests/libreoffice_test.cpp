#include "pellucora/tools/libreoffice.hpp"

#include <gtest/gtest.h>

namespace pellucora_tools {
namespace {

TEST(ProfileUrl, EscapesEverythingButSafeBytes) {
  EXPECT_EQ(profile_url("C:\\Temp\\my work\\job\\profile"), "file:///C:/Temp/my%20work/job/profile");
  EXPECT_EQ(profile_url("/tmp/caf\xC3\xA9 ~_:x/profile"), "file:///tmp/caf%C3%A9%20~_:x/profile");
  EXPECT_EQ(profile_url("/a%b#c"), "file:///a%25b%23c");
}

TEST(LibreofficeConvert, MissingProgramFailsAsLibreOffice) {
  pellucora_core::CancelFlag cancel;
  const auto work = std::filesystem::temp_directory_path() / "pellucora-lo-missing-test";
  auto r = libreoffice_convert("/nonexistent/soffice", "a.doc", work, "docx", std::nullopt, cancel);
  std::filesystem::remove_all(work);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, pellucora_core::EngineError::Kind::Failed);
  EXPECT_EQ(r.error().tool, "LibreOffice");
}

}  // namespace
}  // namespace pellucora_tools
