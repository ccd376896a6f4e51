#pragma once
// Colour profiles made with Little CMS for the codec tests.
#include <lcms2.h>

#include <string>

#include "picture_helpers.hpp"

namespace codec_test {

/// The bytes of `profile`, which is closed here, with `description` written into it.
inline Bytes described_profile_bytes(cmsHPROFILE profile, const std::string& description) {
  cmsMLU* text = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(text, "en", "US", description.c_str());
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
  cmsMLUfree(text);
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  Bytes out(size);
  cmsSaveProfileToMem(profile, out.data(), &size);
  cmsCloseProfile(profile);
  return out;
}

}  // namespace codec_test
