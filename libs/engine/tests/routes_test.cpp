/*
 * Tests builtin_route, which returns the conversion the program does itself for an action row, a
 * file name and the found tools: picture, subtitle, sheet, document, or office-to-PDF through the
 * worker. It returns nothing when an outside tool must run instead. The found tools change the
 * answer: libheif's program widens which pictures are read, an FFmpeg with libwebp takes animated
 * GIFs, and LibreOffice takes office documents the built-in converter would otherwise handle.
 * Error paths of job_tool_path and the mapping of codec errors are checked too.
 */
#include "pellucora/engine/routes.hpp"

#include <gtest/gtest.h>

#include "pellucora/ops/codec_error.hpp"
#include "pellucora/testing/support.hpp"

namespace pellucora_engine {
namespace {

using namespace pellucora_core;
using namespace pellucora_documents;
using namespace pellucora_sheets;
using namespace pellucora_tools;

using pellucora_codec::PictureFormat;
using pellucora_codec::PictureOp;

// Tools default to none. The id must name an existing row, because find_action's result is
// dereferenced.
std::optional<BuiltinRoute> route(const char* id, const char* file, const ToolPaths& tools = {}) {
  return builtin_route(*find_action(id), file, tools);
}

TEST(BuiltinRoute, PicturesTheProgramReads) {
  EXPECT_EQ(route("img.png", "photo.JPEG"), BuiltinRoute::picture_route(PictureOp::Keep, PictureFormat::Png));
  // AVIF is the codec's own (libavif), in and out, with or without libheif's program.
  EXPECT_EQ(route("img.png", "scan.avif"), BuiltinRoute::picture_route(PictureOp::Keep, PictureFormat::Png));
  EXPECT_EQ(route("img.avif", "scan.TIF"), BuiltinRoute::picture_route(PictureOp::Keep, PictureFormat::Avif));
  // HEIC is not read without libheif's program.
  EXPECT_FALSE(route("img.png", "photo.heic"));
  EXPECT_FALSE(route("img.png", "page.pdf"));
  // A rotation carries PictureFormat::None as its target instead of a named format.
  EXPECT_EQ(route("tool.rotate_cw", "a.gif"), BuiltinRoute::picture_route(PictureOp::RotateCw, PictureFormat::None));
  EXPECT_EQ(route("img.pdf", "a.bmp")->picture.target, PictureFormat::Pdf);
  // The jpg row writes at quality 90.
  EXPECT_EQ(route("img.jpg", "a.png")->picture.quality, 90);

  EXPECT_EQ(route("img.webp", "logo.png"), BuiltinRoute::picture_route(PictureOp::Keep, PictureFormat::Webp));
  EXPECT_FALSE(route("vid.mp4", "clip.mov"));

  // With libheif's program, HEIC, HEIF and AVIF pictures are read too.
  ToolPaths heif;
  heif.heif_convert = "/usr/bin/heif-convert";
  for (const char* file : {"photo.heic", "photo.HEIF", "scan.avif"})
    EXPECT_EQ(route("img.jpg", file, heif), BuiltinRoute::picture_route(PictureOp::Keep, PictureFormat::Jpeg)) << file;
  EXPECT_EQ(route("img.avif", "photo.heic", heif), BuiltinRoute::picture_route(PictureOp::Keep, PictureFormat::Avif))
      << "the codec writes AVIF";
  // Being able to write AVIF is not enough, because reading HEIC still needs libheif's program.
  EXPECT_FALSE(route("img.avif", "photo.heic")) << "without libheif's program";
}

// A still picture the codec reads is written as WebP by the program's own encoder even where
// FFmpeg could, and as FFmpeg's encoder would write it there: lossy, at the row's quality. Only the
// stand-in for a missing encoder writes lossless. FFmpeg keeps an animation's frames.
TEST(BuiltinRoute, WebpFromTheCodecForStillsAndFromFfmpegForAnimations) {
  pellucora_testing::TempDir dir;
  // This builds a GIF with the given number of frames. The explicit lengths keep the embedded zero
  // bytes, which the C-string constructor would otherwise stop at.
  auto gif = [](int frames) {
    std::string out("GIF89a\x01\x00\x01\x00\x00\x00\x00", 13);
    for (int i = 0; i < frames; ++i) out += std::string("\x2c\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0", 15);
    return out + ";";
  };
  // The GIFs are written to disk because the route depends on their frame count, while logo.png
  // never needs to exist.
  pellucora_testing::write_file(dir / "still.gif", gif(1));
  pellucora_testing::write_file(dir / "moving.gif", gif(3));
  ToolPaths webp;
  webp.ffmpeg = "/usr/bin/ffmpeg";
  webp.capabilities = {"libwebp"};
  // The lossy route differs from the lossless one only in its lossy flag.
  const auto lossless = BuiltinRoute::picture_route(PictureOp::Keep, PictureFormat::Webp);
  auto lossy = lossless;
  lossy.picture.lossy = true;
  // A one-frame GIF counts as a still, so the codec writes it even though FFmpeg could.
  EXPECT_EQ(route("img.webp", (dir / "still.gif").c_str(), webp), lossy);
  EXPECT_EQ(route("img.webp", "logo.png", webp), lossy);
  EXPECT_EQ(route("img.webp", "logo.png"), lossless) << "without FFmpeg's encoder";
  // Three frames leave no built-in route, so FFmpeg converts the file.
  EXPECT_FALSE(route("img.webp", (dir / "moving.gif").c_str(), webp)) << "FFmpeg keeps the frames";
  EXPECT_EQ(route("img.webp", (dir / "moving.gif").c_str()), lossless) << "without FFmpeg, the first frame";
}

TEST(BuiltinRoute, DocumentsSheetsSubtitlesAndOffice) {
  EXPECT_EQ(route("sub.vtt", "captions.srt"), BuiltinRoute::subtitle_route(SubtitleFormat::Vtt));
  EXPECT_FALSE(route("sub.vtt", "captions.ass"));
  EXPECT_EQ(route("sheet.csv", "data.ods"), BuiltinRoute::sheet_route(SheetFormat::Csv));
  // The binary workbook is read like the others.
  EXPECT_EQ(route("sheet.xlsx", "data.xlsb"), BuiltinRoute::sheet_route(SheetFormat::Xlsx));
  EXPECT_EQ(route("office.pdf", "data.XLSB"), BuiltinRoute::document_route(DocumentFormat::Pdf));
  EXPECT_FALSE(route("sheet.csv", "data.docx"));
  EXPECT_FALSE(route("doc.html", "report.doc"));
  EXPECT_EQ(route("doc.html", "report.docx"), BuiltinRoute::document_route(DocumentFormat::Html));

  ToolPaths lo;
  lo.libreoffice = "/usr/bin/soffice";
  ToolPaths worker;
  worker.cli_program = "/usr/bin/pellucora-cli";
  // When LibreOffice is found, it converts a docx instead of the program. The worker gives the
  // office route, and with neither, the built-in document converter takes the file.
  EXPECT_FALSE(route("office.pdf", "report.docx", lo));
  EXPECT_EQ(route("office.pdf", "report.docx", worker), BuiltinRoute::office_pdf_route());
  EXPECT_EQ(route("office.pdf", "report.docx"), BuiltinRoute::document_route(DocumentFormat::Pdf));
  // Without the worker or LibreOffice, nothing draws a presentation.
  EXPECT_FALSE(route("office.pdf", "deck.pptx"));
  // ODT and CSV stay with the built-in converter even when LibreOffice is found.
  EXPECT_EQ(route("office.pdf", "notes.odt", lo), BuiltinRoute::document_route(DocumentFormat::Pdf));
  EXPECT_EQ(route("office.pdf", "data.csv", lo), BuiltinRoute::document_route(DocumentFormat::Pdf));
  EXPECT_FALSE(route("office.pdf", "old.doc"));
}

// A conversion the program alone can do has no other way to run: its route
// must be on its row.
TEST(BuiltinRoute, EveryConversionWithoutAToolCarriesItsRoute) {
  // Each conversion row whose job tool is Builtin must carry its built-in route, because it has no
  // other way to run.
  for (const auto& action : actions()) {
    const auto* job = action.job();
    if (!job || action.category != ActionCategory::Convert || job->tool != Tool::Builtin) continue;
    EXPECT_TRUE(job->builtin) << action.id;
  }
}

// job_tool_path first checks for the program, then for the encoder the row needs, and only then
// returns the path.
TEST(JobToolPath, MissingToolOrEncoder) {
  ToolPaths t;
  const auto& mp4 = *find_action("vid.mp4")->job();
  auto missing = job_tool_path(mp4, t);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, EngineError::Kind::ToolNotFound);
  t.ffmpeg = "/usr/bin/ffmpeg";
  auto no_encoder = job_tool_path(mp4, t);
  ASSERT_FALSE(no_encoder);
  EXPECT_EQ(no_encoder.error().text, "this FFmpeg build has no `libx264` encoder");
  EXPECT_EQ(no_encoder.error().tool, "FFmpeg");
  t.capabilities = {"libx264"};
  EXPECT_EQ(job_tool_path(mp4, t).value(), "/usr/bin/ffmpeg");
}

// Codec failures count as plain failures of Pellucora itself, and the codec's text is kept word
// for word.
TEST(EngineErrorFromCodec, KeepsTheCodecText) {
  auto e = pellucora_ops::engine_error_from_codec(pellucora_codec::CodecError::no_output_format());
  EXPECT_EQ(e.kind, EngineError::Kind::Failed);
  EXPECT_EQ(e.text, "cannot tell the output format");
  EXPECT_EQ(e.tool, "Pellucora");
}

}  // namespace
}  // namespace pellucora_engine
