#pragma once
// JPEG files in each coding that libjpeg writes, for the tests of what goes
// into a PDF as it is.
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>

#include "picture_helpers.hpp"

namespace codec_test {

enum class Coding { Baseline, Progressive, Arithmetic, ArithmeticProgressive };

/// A 48 x 32 colour JPEG written with libjpeg in the given coding.
Bytes make_jpeg(Coding coding) {
  const Picture p = gradient(48, 32, PixelLayout::Rgb8);
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = p.width;
  c.image_height = p.height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  if (coding == Coding::Progressive || coding == Coding::ArithmeticProgressive) jpeg_simple_progression(&c);
  if (coding == Coding::Arithmetic || coding == Coding::ArithmeticProgressive) c.arith_code = TRUE;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(p.row(c.next_scanline));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes bytes(out, out + size);
  std::free(out);
  return bytes;
}

}  // namespace codec_test
