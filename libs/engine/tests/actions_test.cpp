// The catalogue checked row by row: order, every field and every template word.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pellucora/engine/actions.hpp"

namespace {

using namespace pellucora_core;
using namespace pellucora_engine;
using namespace pellucora_tools;
using K = FileKind;
using T = Tool;
using IC = InputCount;
using FA = FileAction;
using Words = std::vector<std::string_view>;
using Opt = std::optional<std::string_view>;

// Every FileKind in one list. `accepts` is compared as a vector, so its order has to match the
// catalogue's.
const std::vector<FileKind> kAll{K::Image,       K::Video,        K::Audio,    K::Pdf,     K::Document,
                                 K::Spreadsheet, K::Presentation, K::Subtitle, K::Archive, K::Other};

// The expected catalogue fields of one conversion row. The optional fields are nullopt where the
// catalogue has none; `needs` lists capability words beyond the encoder.
struct ConvRow {
  std::string_view id, icon;
  std::vector<FileKind> accepts;
  Opt label, ext, encoder;
  Tool tool;
  bool per_page;
  Words needs, args;
};
// The hardware variant expected on a conversion row with the same id.
struct HwRow {
  std::string_view id, encoder;
  Words args;
};
// An editor row expectation. A nullopt `tool` marks edits that start no external program, as
// `is_available` expects.
struct EditorRow {
  std::string_view id, icon;
  std::vector<FileKind> accepts;
  std::string_view editor;
  std::optional<Tool> tool;
  InputCount inputs;
  Words needs;
};
// A tool row expectation: a job with a `suffix` but no extension, encoder or hardware variant.
struct ToolRow {
  std::string_view id, icon;
  std::vector<FileKind> accepts;
  std::string_view suffix;
  Tool tool;
  bool per_page;
  Words needs, args;
};
// A file-action row expectation: it names only the FileAction the row carries.
struct FileRow {
  std::string_view id, icon;
  std::vector<FileKind> accepts;
  FileAction action;
};

// clang-format off
const std::vector<ConvRow> kConversions = {
  {"img.png", "image", {K::Image}, "PNG", "png", std::nullopt, T::FFmpeg, false, {}, {"-i", "{in}", "-frames:v", "1", "{out}"}},
  {"img.jpg", "image", {K::Image}, "JPG", "jpg", "mjpeg", T::FFmpeg, false, {}, {"-i", "{in}", "-frames:v", "1", "-vf", "split[a][b];[a]drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill[bg];[bg][b]overlay=shortest=1,format=rgb24", "-q:v", "2", "{out}"}},
  {"img.webp", "image", {K::Image}, "WEBP", "webp", "libwebp", T::FFmpeg, false, {}, {"-i", "{in}", "-c:v", "libwebp", "-quality", "90", "-loop", "0", "-enc_time_base", "1:1000", "{out}"}},
  {"img.avif", "image", {K::Image}, "AVIF", "avif", "libaom-av1", T::FFmpeg, false, {}, {"-i", "{in}", "-frames:v", "1", "-c:v", "libaom-av1", "-still-picture", "1", "-crf", "28", "-cpu-used", "6", "{out}"}},
  {"img.gif", "image", {K::Image}, "GIF", "gif", std::nullopt, T::FFmpeg, false, {}, {"-i", "{in}", "{out}"}},
  {"img.bmp", "image", {K::Image}, "BMP", "bmp", std::nullopt, T::FFmpeg, false, {}, {"-i", "{in}", "-frames:v", "1", "-vf", "split[a][b];[a]drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill[bg];[bg][b]overlay=shortest=1,format=rgb24", "{out}"}},
  {"img.tiff", "image", {K::Image}, "TIFF", "tiff", std::nullopt, T::FFmpeg, false, {}, {"-i", "{in}", "-frames:v", "1", "{out}"}},
  {"img.ico", "image", {K::Image}, "ICO", "ico", std::nullopt, T::FFmpeg, false, {}, {"-i", "{in}", "-frames:v", "1", "-vf", "scale='min(256,iw)':'min(256,ih)':force_original_aspect_ratio=decrease", "{out}"}},
  {"img.pdf", "document", {K::Image}, "PDF", "pdf", std::nullopt, T::Builtin, false, {}, {}},
  {"vid.mp4", "video", {K::Video}, "MP4", "mp4", "libx264", T::FFmpeg, false, {}, {"-i", "{in}", "-c:v", "libx264", "-crf", "20", "-preset", "medium", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", "{out}"}},
  {"vid.mkv", "video", {K::Video}, "MKV", "mkv", std::nullopt, T::FFmpeg, false, {}, {"-i", "{in}", "-map", "0", "-c", "copy", "{out}"}},
  {"vid.webm", "video", {K::Video}, "WEBM", "webm", "libvpx-vp9", T::FFmpeg, false, {}, {"-i", "{in}", "-c:v", "libvpx-vp9", "-crf", "32", "-b:v", "0", "-row-mt", "1", "-deadline", "good", "-cpu-used", "4", "-c:a", "libopus", "{out}"}},
  {"vid.mov", "video", {K::Video}, "MOV", "mov", "libx264", T::FFmpeg, false, {}, {"-i", "{in}", "-c:v", "libx264", "-crf", "20", "-pix_fmt", "yuv420p", "-c:a", "aac", "{out}"}},
  {"vid.avi", "video", {K::Video}, "AVI", "avi", "mpeg4", T::FFmpeg, false, {"libmp3lame", "muxer:avi"}, {"-i", "{in}", "-c:v", "mpeg4", "-vtag", "xvid", "-q:v", "3", "-c:a", "libmp3lame", "-q:a", "3", "{out}"}},
  {"vid.wmv", "video", {K::Video}, "WMV", "wmv", "wmv2", T::FFmpeg, false, {"wmav2", "muxer:asf"}, {"-i", "{in}", "-c:v", "wmv2", "-q:v", "3", "-c:a", "wmav2", "-b:a", "192k", "{out}"}},
  {"vid.gif", "video", {K::Video}, "GIF", "gif", std::nullopt, T::FFmpeg, false, {}, {"-i", "{in}", "-vf", "fps=15,scale='min(720,iw)':-2:flags=lanczos,split[s0][s1];[s0]palettegen[p];[s1][p]paletteuse", "-loop", "0", "{out}"}},
  {"vid.mp3", "audio", {K::Video}, "MP3", "mp3", "libmp3lame", T::FFmpeg, false, {}, {"-i", "{in}", "-vn", "-c:a", "libmp3lame", "-q:a", "2", "{out}"}},
  {"aud.mp3", "audio", {K::Audio}, "MP3", "mp3", "libmp3lame", T::FFmpeg, false, {}, {"-i", "{in}", "-vn", "-c:a", "libmp3lame", "-q:a", "2", "{out}"}},
  {"aud.wav", "audio", {K::Audio}, "WAV", "wav", std::nullopt, T::FFmpeg, false, {}, {"-i", "{in}", "-vn", "-c:a", "pcm_s16le", "{out}"}},
  {"aud.flac", "audio", {K::Audio}, "FLAC", "flac", std::nullopt, T::FFmpeg, false, {}, {"-i", "{in}", "-vn", "-c:a", "flac", "{out}"}},
  {"aud.ogg", "audio", {K::Audio}, "OGG", "ogg", "libvorbis", T::FFmpeg, false, {}, {"-i", "{in}", "-vn", "-c:a", "libvorbis", "-q:a", "5", "{out}"}},
  {"aud.opus", "audio", {K::Audio}, "OPUS", "opus", "libopus", T::FFmpeg, false, {}, {"-i", "{in}", "-vn", "-c:a", "libopus", "-b:a", "128k", "{out}"}},
  {"aud.m4a", "audio", {K::Audio}, "M4A", "m4a", "aac", T::FFmpeg, false, {}, {"-i", "{in}", "-vn", "-c:a", "aac", "-b:a", "192k", "{out}"}},
  {"aud.aiff", "audio", {K::Audio}, "AIFF", "aiff", "pcm_s16be", T::FFmpeg, false, {"muxer:aiff"}, {"-i", "{in}", "-vn", "-c:a", "pcm_s16be", "{out}"}},
  {"aud.wma", "audio", {K::Audio}, "WMA", "wma", "wmav2", T::FFmpeg, false, {"muxer:asf"}, {"-i", "{in}", "-vn", "-c:a", "wmav2", "-b:a", "192k", "{out}"}},
  {"pdf.png", "image", {K::Pdf}, "PNG", "png", std::nullopt, T::Ghostscript, true, {}, {"-sDEVICE=png16m", "-r200", "-dUseCropBox", "-o", "{out}", "{in}"}},
  {"pdf.jpg", "image", {K::Pdf}, "JPG", "jpg", std::nullopt, T::Ghostscript, true, {}, {"-sDEVICE=jpeg", "-r200", "-dJPEGQ=92", "-dUseCropBox", "-o", "{out}", "{in}"}},
  {"pdf.txt", "document", {K::Pdf}, "TXT", "txt", std::nullopt, T::Ghostscript, false, {}, {"-sDEVICE=txtwrite", "-o", "{out}", "{in}"}},
  {"office.pdf", "document", {K::Document, K::Spreadsheet, K::Presentation}, "PDF", "pdf", std::nullopt, T::LibreOffice, false, {}, {}},
  {"doc.docx", "document", {K::Document}, "DOCX", "docx", std::nullopt, T::LibreOffice, false, {}, {"docx:MS Word 2007 XML"}},
  {"doc.odt", "document", {K::Document}, "ODT", "odt", std::nullopt, T::LibreOffice, false, {}, {}},
  {"doc.rtf", "document", {K::Document}, "RTF", "rtf", std::nullopt, T::LibreOffice, false, {}, {}},
  {"doc.txt", "document", {K::Document}, "TXT", "txt", std::nullopt, T::LibreOffice, false, {}, {"txt:Text (encoded):UTF8"}},
  {"doc.html", "document", {K::Document}, "HTML", "html", std::nullopt, T::LibreOffice, false, {}, {"html:XHTML Writer File:UTF8"}},
  {"doc.epub", "document", {K::Document}, "EPUB", "epub", std::nullopt, T::LibreOffice, false, {}, {}},
  {"doc.md", "document", {K::Document}, "MD", "md", std::nullopt, T::Builtin, false, {}, {}},
  {"sheet.xlsx", "table", {K::Spreadsheet}, "XLSX", "xlsx", std::nullopt, T::LibreOffice, false, {}, {"xlsx:Calc MS Excel 2007 XML"}},
  {"sheet.ods", "table", {K::Spreadsheet}, "ODS", "ods", std::nullopt, T::LibreOffice, false, {}, {}},
  {"sheet.csv", "table", {K::Spreadsheet}, "CSV", "csv", std::nullopt, T::LibreOffice, false, {}, {"csv:Text - txt - csv (StarCalc):44,34,76,1"}},
  {"sheet.tsv", "table", {K::Spreadsheet}, "TSV", "tsv", std::nullopt, T::LibreOffice, false, {}, {"csv:Text - txt - csv (StarCalc):9,34,76,1"}},
  {"slides.pptx", "slides", {K::Presentation}, "PPTX", "pptx", std::nullopt, T::LibreOffice, false, {}, {"pptx:Impress MS PowerPoint 2007 XML"}},
  {"slides.odp", "slides", {K::Presentation}, "ODP", "odp", std::nullopt, T::LibreOffice, false, {}, {}},
  {"sub.srt", "subtitles", {K::Subtitle}, "SRT", "srt", std::nullopt, T::Builtin, false, {}, {}},
  {"sub.vtt", "subtitles", {K::Subtitle}, "VTT", "vtt", std::nullopt, T::Builtin, false, {}, {}},
  {"sub.txt", "document", {K::Subtitle}, "TXT", "txt", std::nullopt, T::Builtin, false, {}, {}},
};
// Only vid.mp4 and vid.mov have hardware variants. Their arguments follow the software rows, with
// h264_mf's quality control in place of `-crf`.
const std::vector<HwRow> kHardware = {
  {"vid.mp4", "h264_mf", {"-i", "{in}", "-c:v", "h264_mf", "-rate_control", "quality", "-quality", "75", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", "{out}"}},
  {"vid.mov", "h264_mf", {"-i", "{in}", "-c:v", "h264_mf", "-rate_control", "quality", "-quality", "75", "-pix_fmt", "yuv420p", "-c:a", "aac", "{out}"}},
};
// Editors and tools share the second ring, in this order.
const std::vector<std::variant<EditorRow, ToolRow>> kToolRing = {
  EditorRow{"edit.compress", "minimize", {K::Image, K::Video, K::Audio, K::Pdf}, "compress", std::nullopt, IC::Any, {}},
  EditorRow{"edit.metadata", "eraser", {K::Image, K::Video, K::Audio, K::Pdf}, "metadata", std::nullopt, IC::Any, {}},
  EditorRow{"edit.crop", "crop", {K::Image}, "crop", std::nullopt, IC::One, {}},
  EditorRow{"edit.photo", "photo", {K::Image}, "photo", std::nullopt, IC::One, {}},
  EditorRow{"edit.annotate", "annotate", {K::Image}, "annotate", std::nullopt, IC::One, {}},
  EditorRow{"edit.redact", "blur", {K::Image}, "redact", std::nullopt, IC::One, {}},
  EditorRow{"edit.background", "background", {K::Image}, "background", std::nullopt, IC::One, {}},
  EditorRow{"edit.collage", "collage", {K::Image}, "collage", std::nullopt, IC::Several, {}},
  EditorRow{"edit.resize", "scaling", {K::Image}, "resize", std::nullopt, IC::One, {}},
  ToolRow{"tool.rotate_cw", "rotate", {K::Image}, " (rotated)", T::FFmpeg, false, {}, {"-i", "{in}", "-frames:v", "1", "-vf", "transpose=1", "-q:v", "2", "{out}"}},
  EditorRow{"edit.trim_video", "cut", {K::Video}, "trim_video", T::FFmpeg, IC::One, {}},
  EditorRow{"edit.crop_video", "crop", {K::Video}, "crop_video", T::FFmpeg, IC::One, {}},
  EditorRow{"edit.speed", "speed", {K::Video}, "speed", T::FFmpeg, IC::One, {}},
  EditorRow{"edit.split", "split", {K::Video}, "split", T::FFmpeg, IC::One, {}},
  EditorRow{"edit.frames", "camera", {K::Video}, "frames", T::FFmpeg, IC::One, {}},
  EditorRow{"edit.redact_video", "blur", {K::Video}, "redact_video", T::FFmpeg, IC::One, {}},
  EditorRow{"edit.join", "merge", {K::Video}, "join", T::FFmpeg, IC::Several, {}},
  EditorRow{"edit.resize_video", "scaling", {K::Video}, "resize_video", T::FFmpeg, IC::One, {"filter:scale"}},
  EditorRow{"edit.mute", "volume-off", {K::Video}, "mute", T::FFmpeg, IC::One, {}},
  EditorRow{"edit.subtitles", "subtitles", {K::Video}, "subtitles", T::FFmpeg, IC::One, {"filter:subtitles"}},
  // The sound edits take videos too: an editor takes what its edit takes.
  EditorRow{"edit.normalize", "audio-lines", {K::Audio, K::Video}, "normalize", T::FFmpeg, IC::One, {"filter:loudnorm"}},
  EditorRow{"edit.trim_audio", "cut", {K::Audio, K::Video}, "trim_audio", T::FFmpeg, IC::One, {}},
  EditorRow{"edit.bleep", "volume-off", {K::Audio, K::Video}, "bleep", T::FFmpeg, IC::One, {"filter:sine", "filter:amix"}},
  EditorRow{"edit.channels", "mono", {K::Audio, K::Video}, "channels", T::FFmpeg, IC::One, {"filter:pan"}},
  EditorRow{"edit.visualizer", "video", {K::Audio, K::Video}, "visualizer", T::FFmpeg, IC::One, {"filter:loop", "filter:overlay"}},
  EditorRow{"edit.fade", "audio-lines", {K::Audio, K::Video}, "fade", T::FFmpeg, IC::One, {"filter:volume"}},
  EditorRow{"edit.bitrate", "minimize", {K::Audio, K::Video}, "bitrate", T::FFmpeg, IC::One, {}},
  ToolRow{"tool.denoise", "denoise", {K::Audio}, " (denoised)", T::FFmpeg, false, {"filter:afftdn"}, {"-i", "{in}", "-c:v", "copy", "-af", "afftdn=nf=-25", "{out}"}},
  ToolRow{"tool.pdf_grayscale", "grayscale", {K::Pdf}, " (grayscale)", T::Ghostscript, false, {}, {"-sDEVICE=pdfwrite", "-sColorConversionStrategy=Gray", "-dProcessColorModel=/DeviceGray", "-dCompatibilityLevel=1.6", "-dAutoRotatePages=/None", "-o", "{out}", "{in}"}},
  ToolRow{"tool.split_pdf", "split", {K::Pdf}, " (pages)", T::Ghostscript, true, {}, {"-sDEVICE=pdfwrite", "-o", "{out}", "{in}"}},
  EditorRow{"edit.organize_pdf", "document", {K::Pdf}, "organize_pdf", std::nullopt, IC::One, {}},
  EditorRow{"edit.merge_pdf", "merge", {K::Pdf}, "merge_pdf", std::nullopt, IC::Several, {}},
  EditorRow{"edit.redact_pdf", "blur", {K::Pdf}, "redact_pdf", T::Ghostscript, IC::One, {}},
};
// Six rows take every kind, and extract takes only archives; KindCoverage counts on exactly this.
const std::vector<FileRow> kFileActions = {
  {"act.copy_path", "link", kAll, FA::CopyPath},
  {"act.reveal", "folder-open", kAll, FA::Reveal},
  {"act.terminal", "terminal", kAll, FA::Terminal},
  {"act.copy_to", "copy", kAll, FA::CopyTo},
  {"act.move_to", "folder-input", kAll, FA::MoveTo},
  {"act.zip", "zip", kAll, FA::Zip},
  {"act.extract", "extract", {K::Archive}, FA::Extract},
};
// clang-format on

TEST(ActionCatalogue, HasEightyFiveEntriesInThreeRings) {
  // 85 = 45 conversions + 33 rows in the tool ring + 7 file actions. Rings stay in one block each,
  // so indices 45 and 78 are the borders.
  ASSERT_EQ(actions().size(), 85u);
  // `actions()` returns the ACTIONS object itself: the addresses are equal.
  EXPECT_EQ(&ACTIONS, &actions());
  int convert = 0, tools = 0, file = 0;
  for (std::size_t i = 0; i < actions().size(); ++i) {
    const auto cat = actions()[i].category;
    if (i < 45) EXPECT_EQ(cat, ActionCategory::Convert) << i;
    else if (i < 78) EXPECT_EQ(cat, ActionCategory::Tools) << i;
    else EXPECT_EQ(cat, ActionCategory::Actions) << i;
    convert += cat == ActionCategory::Convert;
    tools += cat == ActionCategory::Tools;
    file += cat == ActionCategory::Actions;
  }
  EXPECT_EQ(convert, 45);
  EXPECT_EQ(tools, 33);
  EXPECT_EQ(file, 7);
  // Together the tables are as long as the catalogue, so the order test below shows that every
  // catalogue row has an expected row.
  EXPECT_EQ(kConversions.size() + kToolRing.size() + kFileActions.size(), 85u);
}

// The tables above list every row in the catalogue's order.
TEST(ActionCatalogue, RowsStandInTheTablesOrder) {
  std::vector<std::string_view> ids;
  for (const auto& r : kConversions) ids.push_back(r.id);
  // Both row types have `id`, so one generic lambda reads it from either alternative.
  for (const auto& r : kToolRing) ids.push_back(std::visit([](const auto& x) { return x.id; }, r));
  for (const auto& r : kFileActions) ids.push_back(r.id);
  std::vector<std::string_view> catalogue;
  for (const auto& a : actions()) catalogue.push_back(a.id);
  EXPECT_EQ(catalogue, ids);
}

TEST(ActionCatalogue, ConversionRowsMatchWordForWord) {
  for (const auto& r : kConversions) {
    SCOPED_TRACE(std::string(r.id));
    // Rows are found by id, so this test holds even if the order test fails.
    const Action* found = find_action(r.id);
    ASSERT_NE(found, nullptr);
    const Action& a = *found;
    EXPECT_EQ(a.icon, r.icon);
    EXPECT_EQ(a.accepts, r.accepts);
    EXPECT_EQ(a.label, r.label);
    ASSERT_NE(a.job(), nullptr);
    const auto& j = *a.job();
    EXPECT_EQ(j.ext, r.ext);
    EXPECT_EQ(j.encoder, r.encoder);
    EXPECT_EQ(j.tool, r.tool);
    EXPECT_EQ(j.per_page, r.per_page);
    EXPECT_EQ(j.needs, r.needs);
    EXPECT_EQ(j.args, r.args);
    // Conversion rows never carry a suffix and never take several inputs.
    EXPECT_TRUE(j.suffix.empty());
    EXPECT_FALSE(j.several_inputs);
    // A hardware variant exists exactly for the two ids listed in kHardware.
    const bool has_hw = r.id == "vid.mp4" || r.id == "vid.mov";
    EXPECT_EQ(j.hardware.has_value(), has_hw);
  }
}

TEST(ActionCatalogue, HardwareVariantsMatch) {
  ASSERT_EQ(kHardware.size(), 2u);
  for (const auto& r : kHardware) {
    SCOPED_TRACE(std::string(r.id));
    const Action* a = find_action(r.id);
    ASSERT_NE(a, nullptr);
    // ASSERT stops before the variant is dereferenced if it is missing.
    ASSERT_TRUE(a->job()->hardware);
    EXPECT_EQ(a->job()->hardware->encoder, r.encoder);
    EXPECT_EQ(a->job()->hardware->args, r.args);
  }
}

TEST(ActionCatalogue, EditorRowsMatch) {
  for (const auto& ring_row : kToolRing) {
    // Tool rows are skipped here and checked in ToolRowsMatch.
    const auto* found_row = std::get_if<EditorRow>(&ring_row);
    if (!found_row) continue;
    const EditorRow& r = *found_row;
    SCOPED_TRACE(std::string(r.id));
    const Action* found = find_action(r.id);
    ASSERT_NE(found, nullptr);
    const Action& a = *found;
    EXPECT_EQ(a.icon, r.icon);
    EXPECT_EQ(a.accepts, r.accepts);
    // Only conversion rows carry a label.
    EXPECT_FALSE(a.label);
    ASSERT_NE(a.editor(), nullptr);
    EXPECT_EQ(a.editor()->editor, r.editor);
    EXPECT_EQ(a.editor()->tool, r.tool);
    EXPECT_EQ(a.editor()->inputs, r.inputs);
    EXPECT_EQ(a.editor()->needs, r.needs);
  }
}

TEST(ActionCatalogue, ToolRowsMatch) {
  for (const auto& ring_row : kToolRing) {
    const auto* found_row = std::get_if<ToolRow>(&ring_row);
    if (!found_row) continue;
    const ToolRow& r = *found_row;
    SCOPED_TRACE(std::string(r.id));
    const Action* found = find_action(r.id);
    ASSERT_NE(found, nullptr);
    const Action& a = *found;
    EXPECT_EQ(a.icon, r.icon);
    EXPECT_EQ(a.accepts, r.accepts);
    EXPECT_FALSE(a.label);
    ASSERT_NE(a.job(), nullptr);
    const auto& j = *a.job();
    EXPECT_EQ(j.suffix, r.suffix);
    EXPECT_EQ(j.tool, r.tool);
    EXPECT_EQ(j.per_page, r.per_page);
    EXPECT_EQ(j.needs, r.needs);
    EXPECT_EQ(j.args, r.args);
    // Without an extension, a tool row can never answer `plan_conversion`'s search by target
    // extension.
    EXPECT_FALSE(j.ext);
    EXPECT_FALSE(j.encoder);
    EXPECT_FALSE(j.hardware);
  }
}

TEST(ActionCatalogue, FileActionRowsMatch) {
  for (const auto& r : kFileActions) {
    SCOPED_TRACE(std::string(r.id));
    const Action* found = find_action(r.id);
    ASSERT_NE(found, nullptr);
    const Action& a = *found;
    EXPECT_EQ(a.icon, r.icon);
    EXPECT_EQ(a.accepts, r.accepts);
    ASSERT_NE(a.file_action(), nullptr);
    // `file_action()` must be non-null before it is dereferenced.
    EXPECT_EQ(*a.file_action(), r.action);
  }
}

// Compares every pair once: 85 rows give 85 × 84 / 2 = 3570 comparisons.
TEST(ActionCatalogue, IdsAreUnique) {
  for (std::size_t i = 0; i < actions().size(); ++i)
    for (std::size_t k = i + 1; k < actions().size(); ++k) EXPECT_NE(actions()[i].id, actions()[k].id);
}

TEST(FindAction, MatchesIdsExactly) {
  // Lookup is exact and case-sensitive, an empty id finds nothing, and the first and last rows are
  // both reachable.
  EXPECT_EQ(find_action("img.png"), &actions().front());
  EXPECT_EQ(find_action("IMG.PNG"), nullptr);
  EXPECT_EQ(find_action(""), nullptr);
  EXPECT_EQ(find_action("act.extract"), &actions().back());
}

TEST(ActionCatalogue, KindCoverage) {
  // Other matches only the first six file actions; an archive also extract.
  int other = 0, archive = 0;
  for (const auto& a : actions()) {
    other += a.accepts_kind(K::Other);
    archive += a.accepts_kind(K::Archive);
  }
  // The six rows built on kAll are the only ones that take Other.
  EXPECT_EQ(other, 6);
  // Archive adds extract to those six, giving seven.
  EXPECT_EQ(archive, 7);
  int three = 0;
  for (const auto& a : actions()) three += a.accepts.size() == 3;
  // office.pdf is the only row with exactly three kinds.
  EXPECT_EQ(three, 1);
  EXPECT_EQ(find_action("office.pdf")->accepts.size(), 3u);
  // Extensions are the canonical spellings only; aliases such as "tif" and "jpeg" are matched by
  // `same_format`, as SameFormat shows.
  for (const auto& a : actions())
    if (const auto* j = a.job(); j && j->ext) {
      EXPECT_NE(*j->ext, "tif");
      EXPECT_NE(*j->ext, "aif");
      EXPECT_NE(*j->ext, "jpeg");
    }
}

// The hardware job replaces the software one only when h264_mf is present and libx264 is absent.
// Having both, having neither, or having only libx264 keeps the software arguments.
TEST(EffectiveJob, SwapsInHardwareOnlyWhenSoftwareMissing) {
  const ConversionJob& mp4 = *find_action("vid.mp4")->job();
  struct Case {
    std::vector<std::string> caps;
    bool hardware;
  } cases[] = {
      {{"h264_mf"}, true},
      {{"libx264", "h264_mf"}, false},
      {{}, false},
      {{"libx264"}, false},
  };
  for (const auto& c : cases) {
    auto eff = effective_job(mp4, c.caps);
    if (c.hardware) {
      EXPECT_EQ(eff.encoder, Opt("h264_mf"));
      EXPECT_EQ(eff.args, mp4.hardware->args);
      // Once the variant has been swapped in, the effective job carries no hardware variant of its
      // own, while extension and tool stay the same.
      EXPECT_FALSE(eff.hardware);
      EXPECT_EQ(eff.ext, mp4.ext);
      EXPECT_EQ(eff.tool, mp4.tool);
    } else {
      EXPECT_EQ(eff.encoder, Opt("libx264"));
      EXPECT_EQ(eff.args, mp4.args);
      // When software is kept, the variant stays on the job.
      EXPECT_TRUE(eff.hardware);
    }
  }
  // A job without a hardware variant never changes.
  const ConversionJob& webm = *find_action("vid.webm")->job();
  // vid.webm has no variant, so even h264_mf leaves its arguments unchanged.
  EXPECT_EQ(effective_job(webm, {"h264_mf"}).args, webm.args);
}

TEST(IsAvailable, FollowsToolsAndCapabilities) {
  // `none` has no program paths and no capabilities; `ff` has FFmpeg with three encoders.
  ToolPaths none;
  ToolPaths ff;
  ff.ffmpeg = "/usr/bin/ffmpeg";
  ff.capabilities = {"libx264", "mpeg4", "libmp3lame"};
  EXPECT_TRUE(is_available(*find_action("tool.split_pdf"), none));
  EXPECT_FALSE(is_available(*find_action("img.pdf"), none));
  EXPECT_TRUE(is_available(*find_action("act.zip"), none));
  // vid.avi has its mpeg4 encoder and its libmp3lame need, so the missing "muxer:avi" need is the
  // only gap.
  EXPECT_FALSE(is_available(*find_action("vid.avi"), ff));  // no muxer:avi
  ff.capabilities.push_back("muxer:avi");
  EXPECT_TRUE(is_available(*find_action("vid.avi"), ff));
  EXPECT_TRUE(is_available(*find_action("vid.mp4"), ff));
  EXPECT_FALSE(is_available(*find_action("vid.mp4"), none));
  // pdf.png runs Ghostscript, which `ff` does not have.
  EXPECT_FALSE(is_available(*find_action("pdf.png"), ff));
  EXPECT_TRUE(is_available(*find_action("img.png"), ff));
  // Editors: FFmpeg edits need FFmpeg and their filters; program-only edits need nothing.
  EXPECT_FALSE(is_available(*find_action("edit.normalize"), ff));
  ff.capabilities.push_back("filter:loudnorm");
  EXPECT_TRUE(is_available(*find_action("edit.normalize"), ff));
  EXPECT_TRUE(is_available(*find_action("edit.crop"), none));
  EXPECT_FALSE(is_available(*find_action("edit.trim_video"), none));
  // Hardware only: the hardware encoder counts.
  ToolPaths hw;
  hw.ffmpeg = "/usr/bin/ffmpeg";
  hw.capabilities = {"h264_mf"};
  // vid.mov counts as available with only h264_mf, because the hardware variant stands in for the
  // missing libx264.
  EXPECT_TRUE(is_available(*find_action("vid.mov"), hw));
}

// Extensions are compared without regard to case and with aliases such as jpeg, tif and aif. Rows
// without an extension (tools, editors, file actions) never count as the same format, nor does a
// file without an extension.
TEST(SameFormat, ComparesExtensions) {
  struct Case {
    std::string_view id, path;
    bool same;
  } cases[] = {
      {"img.jpg", "a/photo.jpeg", true}, {"img.tiff", "scan.tif", true},  {"aud.aiff", "song.AIF", true},
      {"img.png", "photo.jpg", false},   {"tool.rotate_cw", "x.png", false}, {"img.png", "X.PNG", true},
      {"img.tiff", "scan.tiff", true},   {"img.jpg", "photo.JPG", true},    {"act.zip", "a.zip", false},
      {"edit.crop", "a.png", false},     {"img.jpg", "photo", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_format(*find_action(c.id), std::string(c.path)), c.same) << c.id << " " << c.path;
}

}  // namespace
