/*
 * Builds the catalogue of rows once and answers questions about them. A small builder makes each
 * kind of row: conversions in the Convert ring, tool entries and editors in the Tools ring, and
 * file actions in the Actions ring. `with_route` then attaches the built-in route by which the
 * program can do a conversion itself. After all rows are pushed, each editor's accepted kinds are
 * replaced by those of its edit's entry. The table is a function-local static behind `actions()`.
 * `is_available` and `effective_job` judge each external job against the found tools and FFmpeg's
 * capabilities, with a hardware encoder used only when the software one is absent.
 */
#include "pellucora/engine/actions.hpp"

#include "pellucora/engine/operations.hpp"
#include "pellucora/ops/edit.hpp"
#include "pellucora/tools/tool_runner.hpp"

#include <algorithm>

namespace pellucora_engine {

using namespace pellucora_core;
using namespace pellucora_tools;

namespace {

using FK = FileKind;
using W = std::vector<std::string_view>;

// A filter graph that splits the picture and fills one copy with opaque white. It lays the
// original over that copy and ends in rgb24, so transparent areas come out white in formats that
// cannot keep alpha (used below for JPG and BMP).
constexpr std::string_view kFlattenWhite =
    "split[a][b];[a]drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill[bg];[bg][b]overlay=shortest=1,format=rgb24";

// A Convert-ring row. `ext` is the target extension. `encoder`, when set, must be among FFmpeg's
// capabilities for the row to be available. `needs` are further capability names that must all be
// present. `hw` is an alternative encoder and argument list that `effective_job` may swap in.
// `per_page` makes `recipe_args` pass an output pattern instead of a single path.
Action convert(std::string_view id, std::string_view icon, std::vector<FileKind> accepts, std::string_view label,
               std::string_view ext, std::optional<std::string_view> encoder, Tool tool, W needs, W args,
               bool per_page = false, std::optional<HardwareVariant> hw = std::nullopt) {
  ConversionJob job;
  job.hardware = std::move(hw);
  job.ext = ext;
  job.encoder = encoder;
  job.args = std::move(args);
  job.needs = std::move(needs);
  job.tool = tool;
  job.per_page = per_page;
  return Action{std::move(job), id, icon, std::move(accepts), label, ActionCategory::Convert};
}

// A Tools-ring row that keeps the file's kind. It has a name `suffix` instead of a target
// extension, so `same_format` never treats it as a conversion. It accepts exactly one kind and has
// no label.
Action tool_entry(std::string_view id, std::string_view icon, FileKind accepts, std::string_view suffix, Tool tool,
                  W needs, W args, bool per_page = false) {
  ConversionJob job;
  job.suffix = suffix;
  job.args = std::move(args);
  job.needs = std::move(needs);
  job.tool = tool;
  job.per_page = per_page;
  return Action{std::move(job), id, icon, {accepts}, std::nullopt, ActionCategory::Tools};
}

// An editor row. The `accepts` given here is overwritten at the end of `build_catalogue` whenever
// an edit entry exists for the row's edit id. `tool` is the external program it starts, if any;
// none or Builtin means no tool path is checked.
Action editor(std::string_view id, std::string_view icon, std::vector<FileKind> accepts, std::string_view name,
              std::optional<Tool> tool, InputCount inputs, W needs = {}) {
  return Action{EditorSpec{name, std::move(needs), tool, inputs}, id, icon, std::move(accepts), std::nullopt,
                ActionCategory::Tools};
}

// A file action needs no tool, and `is_available` always reports it as available.
Action file_action(std::string_view id, std::string_view icon, std::vector<FileKind> accepts, FileAction a) {
  return Action{a, id, icon, std::move(accepts), std::nullopt, ActionCategory::Actions};
}

/// The row with the route by which the program does its job itself.
Action with_route(BuiltinRoute route, Action action) {
  // std::get throws std::bad_variant_access if the row is not a ConversionJob. Every call here
  // wraps a `convert` or `tool_entry` result.
  std::get<ConversionJob>(action.kind).builtin = route;
  return action;
}

// A picture route with the Keep operation: the picture is only re-encoded into `target`.
BuiltinRoute picture(pellucora_codec::PictureFormat target) {
  return BuiltinRoute::picture_route(pellucora_codec::PictureOp::Keep, target);
}

// Marks the route so the row's own external tool is preferred whenever it can run, with the
// program only standing in for it.
BuiltinRoute tool_first(BuiltinRoute route) {
  route.tool_first = true;
  return route;
}

// All ten file kinds, for the file actions that apply to any file except extract.
std::vector<FileKind> all_kinds() {
  return {FK::Image, FK::Video, FK::Audio, FK::Pdf, FK::Document,
          FK::Spreadsheet, FK::Presentation, FK::Subtitle, FK::Archive, FK::Other};
}

std::vector<Action> build_catalogue() {
  const auto ff = Tool::FFmpeg;
  const auto gs = Tool::Ghostscript;
  const auto lo = Tool::LibreOffice;
  const auto bi = Tool::Builtin;
  const std::nullopt_t none = std::nullopt;
  using R = BuiltinRoute;
  using PF = pellucora_codec::PictureFormat;
  using SF = pellucora_sheets::SheetFormat;
  using DF = pellucora_documents::DocumentFormat;
  std::vector<Action> a;
  // Only a capacity hint. More pushes than this simply grow the vector, and the order of pushes is
  // the catalogue order that listings and `applicable_actions` keep.
  a.reserve(85);
  // Conversions.
  a.push_back(with_route(picture(PF::Png), convert("img.png", "image", {FK::Image}, "PNG", "png", none, ff, {},
                                                   {"-i", "{in}", "-frames:v", "1", "{out}"})));
  // The JPG row flattens transparency onto white and asks FFmpeg's mjpeg encoder for quality 2.
  // `-frames:v 1` keeps a single picture from an animated input.
  a.push_back(with_route(picture(PF::Jpeg),
                         convert("img.jpg", "image", {FK::Image}, "JPG", "jpg", "mjpeg", ff, {},
                                 {"-i", "{in}", "-frames:v", "1", "-vf", kFlattenWhite, "-q:v", "2", "{out}"})));
  // Frame times counted in milliseconds, as WebP keeps them: at the frame rate FFmpeg guesses for a
  // GIF, a frame of 200 ms would last 250.
  a.push_back(with_route(
      tool_first(picture(PF::Webp)),
      convert("img.webp", "image", {FK::Image}, "WEBP", "webp", "libwebp", ff, {},
              {"-i", "{in}", "-c:v", "libwebp", "-quality", "90", "-loop", "0", "-enc_time_base", "1:1000", "{out}"})));
  // Written by the codec through libavif, at the quality and speed this job asks of libaom.
  a.push_back(with_route(picture(PF::Avif),
                         convert("img.avif", "image", {FK::Image}, "AVIF", "avif", "libaom-av1", ff, {},
                                 {"-i", "{in}", "-frames:v", "1", "-c:v", "libaom-av1", "-still-picture", "1", "-crf",
                                  "28", "-cpu-used", "6", "{out}"})));
  // GIF keeps every frame (there is no `-frames:v 1`), so an animation stays animated when FFmpeg
  // does the job.
  a.push_back(with_route(
      picture(PF::Gif), convert("img.gif", "image", {FK::Image}, "GIF", "gif", none, ff, {}, {"-i", "{in}", "{out}"})));
  a.push_back(with_route(picture(PF::Bmp), convert("img.bmp", "image", {FK::Image}, "BMP", "bmp", none, ff, {},
                                                   {"-i", "{in}", "-frames:v", "1", "-vf", kFlattenWhite, "{out}"})));
  a.push_back(with_route(picture(PF::Tiff), convert("img.tiff", "image", {FK::Image}, "TIFF", "tiff", none, ff, {},
                                                    {"-i", "{in}", "-frames:v", "1", "{out}"})));
  // Scales down only: `min(256,iw)` leaves a 100×80 picture as is and reduces a 1024×512 one to
  // 256×128 with its aspect ratio kept.
  a.push_back(with_route(picture(PF::Ico),
                         convert("img.ico", "image", {FK::Image}, "ICO", "ico", none, ff, {},
                                 {"-i", "{in}", "-frames:v", "1", "-vf",
                                  "scale='min(256,iw)':'min(256,ih)':force_original_aspect_ratio=decrease", "{out}"})));
  // The tool is Builtin and the arguments are empty, so `is_available` reports this row as
  // unavailable. Only its picture route can do the job.
  a.push_back(
      with_route(picture(PF::Pdf), convert("img.pdf", "document", {FK::Image}, "PDF", "pdf", none, bi, {}, {})));
  // When FFmpeg lacks libx264 but has h264_mf, `effective_job` swaps in the h264_mf arguments
  // below. Both argument lists keep yuv420p, AAC sound and faststart.
  a.push_back(convert("vid.mp4", "video", {FK::Video}, "MP4", "mp4", "libx264", ff, {},
                      {"-i", "{in}", "-c:v", "libx264", "-crf", "20", "-preset", "medium", "-pix_fmt", "yuv420p",
                       "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", "{out}"},
                      false,
                      HardwareVariant{"h264_mf",
                                      {"-i", "{in}", "-c:v", "h264_mf", "-rate_control", "quality", "-quality", "75",
                                       "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", "-movflags",
                                       "+faststart", "{out}"}}));
  // Remuxes every stream (`-map 0`) without re-encoding, so no encoder is checked.
  a.push_back(convert("vid.mkv", "video", {FK::Video}, "MKV", "mkv", none, ff, {},
                      {"-i", "{in}", "-map", "0", "-c", "copy", "{out}"}));
  a.push_back(convert("vid.webm", "video", {FK::Video}, "WEBM", "webm", "libvpx-vp9", ff, {},
                      {"-i", "{in}", "-c:v", "libvpx-vp9", "-crf", "32", "-b:v", "0", "-row-mt", "1", "-deadline",
                       "good", "-cpu-used", "4", "-c:a", "libopus", "{out}"}));
  a.push_back(convert("vid.mov", "video", {FK::Video}, "MOV", "mov", "libx264", ff, {},
                      {"-i", "{in}", "-c:v", "libx264", "-crf", "20", "-pix_fmt", "yuv420p", "-c:a", "aac", "{out}"},
                      false,
                      HardwareVariant{"h264_mf",
                                      {"-i", "{in}", "-c:v", "h264_mf", "-rate_control", "quality", "-quality", "75",
                                       "-pix_fmt", "yuv420p", "-c:a", "aac", "{out}"}}));
  // Besides the video encoder, the MP3 sound encoder and the AVI muxer must both be present,
  // checked by `all_present`.
  a.push_back(convert("vid.avi", "video", {FK::Video}, "AVI", "avi", "mpeg4", ff, {"libmp3lame", "muxer:avi"},
                      {"-i", "{in}", "-c:v", "mpeg4", "-vtag", "xvid", "-q:v", "3", "-c:a", "libmp3lame", "-q:a", "3",
                       "{out}"}));
  a.push_back(convert("vid.wmv", "video", {FK::Video}, "WMV", "wmv", "wmv2", ff, {"wmav2", "muxer:asf"},
                      {"-i", "{in}", "-c:v", "wmv2", "-q:v", "3", "-c:a", "wmav2", "-b:a", "192k", "{out}"}));
  // Caps the width at 720 and keeps the height even (`-2`). It builds a palette from the clip
  // itself in one pass, so colours are chosen for this video.
  a.push_back(convert("vid.gif", "video", {FK::Video}, "GIF", "gif", none, ff, {},
                      {"-i", "{in}", "-vf",
                       "fps=15,scale='min(720,iw)':-2:flags=lanczos,split[s0][s1];[s0]palettegen[p];[s1][p]paletteuse",
                       "-loop", "0", "{out}"}));
  // The same MP3 job as `aud.mp3` but for video inputs. `-vn` drops the picture, so only the sound
  // is written.
  a.push_back(convert("vid.mp3", "audio", {FK::Video}, "MP3", "mp3", "libmp3lame", ff, {},
                      {"-i", "{in}", "-vn", "-c:a", "libmp3lame", "-q:a", "2", "{out}"}));
  a.push_back(convert("aud.mp3", "audio", {FK::Audio}, "MP3", "mp3", "libmp3lame", ff, {},
                      {"-i", "{in}", "-vn", "-c:a", "libmp3lame", "-q:a", "2", "{out}"}));
  a.push_back(convert("aud.wav", "audio", {FK::Audio}, "WAV", "wav", none, ff, {},
                      {"-i", "{in}", "-vn", "-c:a", "pcm_s16le", "{out}"}));
  a.push_back(convert("aud.flac", "audio", {FK::Audio}, "FLAC", "flac", none, ff, {},
                      {"-i", "{in}", "-vn", "-c:a", "flac", "{out}"}));
  a.push_back(convert("aud.ogg", "audio", {FK::Audio}, "OGG", "ogg", "libvorbis", ff, {},
                      {"-i", "{in}", "-vn", "-c:a", "libvorbis", "-q:a", "5", "{out}"}));
  a.push_back(convert("aud.opus", "audio", {FK::Audio}, "OPUS", "opus", "libopus", ff, {},
                      {"-i", "{in}", "-vn", "-c:a", "libopus", "-b:a", "128k", "{out}"}));
  a.push_back(convert("aud.m4a", "audio", {FK::Audio}, "M4A", "m4a", "aac", ff, {},
                      {"-i", "{in}", "-vn", "-c:a", "aac", "-b:a", "192k", "{out}"}));
  // Both the pcm_s16be encoder and the AIFF muxer must be present.
  a.push_back(convert("aud.aiff", "audio", {FK::Audio}, "AIFF", "aiff", "pcm_s16be", ff, {"muxer:aiff"},
                      {"-i", "{in}", "-vn", "-c:a", "pcm_s16be", "{out}"}));
  a.push_back(convert("aud.wma", "audio", {FK::Audio}, "WMA", "wma", "wmav2", ff, {"muxer:asf"},
                      {"-i", "{in}", "-vn", "-c:a", "wmav2", "-b:a", "192k", "{out}"}));
  // Pictures of pages show what viewers show: the CropBox (clipped to the MediaBox).
  a.push_back(convert("pdf.png", "image", {FK::Pdf}, "PNG", "png", none, gs, {},
                      {"-sDEVICE=png16m", "-r200", "-dUseCropBox", "-o", "{out}", "{in}"}, true));
  // `per_page` is true, so one JPG per page is written through an output pattern. Pages are
  // rendered at 200 dpi.
  a.push_back(convert("pdf.jpg", "image", {FK::Pdf}, "JPG", "jpg", none, gs, {},
                      {"-sDEVICE=jpeg", "-r200", "-dJPEGQ=92", "-dUseCropBox", "-o", "{out}", "{in}"}, true));
  a.push_back(convert("pdf.txt", "document", {FK::Pdf}, "TXT", "txt", none, gs, {},
                      {"-sDEVICE=txtwrite", "-o", "{out}", "{in}"}));
  // One row for documents, spreadsheets and presentations. The office PDF route decides how the
  // program does it without LibreOffice; LibreOffice is the row's external tool.
  a.push_back(with_route(R::office_pdf_route(),
                         convert("office.pdf", "document", {FK::Document, FK::Spreadsheet, FK::Presentation}, "PDF",
                                 "pdf", none, lo, {}, {})));
  // With LibreOffice, the single argument names the export filter. The document route lets the
  // program write DOCX itself.
  a.push_back(with_route(R::document_route(DF::Docx), convert("doc.docx", "document", {FK::Document}, "DOCX", "docx",
                                                              none, lo, {}, {"docx:MS Word 2007 XML"})));
  a.push_back(with_route(R::document_route(DF::Odt),
                         convert("doc.odt", "document", {FK::Document}, "ODT", "odt", none, lo, {}, {})));
  a.push_back(with_route(R::document_route(DF::Rtf),
                         convert("doc.rtf", "document", {FK::Document}, "RTF", "rtf", none, lo, {}, {})));
  a.push_back(with_route(R::document_route(DF::Txt), convert("doc.txt", "document", {FK::Document}, "TXT", "txt", none,
                                                             lo, {}, {"txt:Text (encoded):UTF8"})));
  a.push_back(with_route(R::document_route(DF::Html), convert("doc.html", "document", {FK::Document}, "HTML", "html",
                                                              none, lo, {}, {"html:XHTML Writer File:UTF8"})));
  a.push_back(with_route(R::document_route(DF::Epub),
                         convert("doc.epub", "document", {FK::Document}, "EPUB", "epub", none, lo, {}, {})));
  // Markdown has no external job (Builtin, no arguments); only the document route produces it.
  a.push_back(with_route(R::document_route(DF::Md),
                         convert("doc.md", "document", {FK::Document}, "MD", "md", none, bi, {}, {})));
  a.push_back(with_route(R::sheet_route(SF::Xlsx), convert("sheet.xlsx", "table", {FK::Spreadsheet}, "XLSX", "xlsx",
                                                           none, lo, {}, {"xlsx:Calc MS Excel 2007 XML"})));
  a.push_back(with_route(R::sheet_route(SF::Ods),
                         convert("sheet.ods", "table", {FK::Spreadsheet}, "ODS", "ods", none, lo, {}, {})));
  a.push_back(with_route(R::sheet_route(SF::Csv), convert("sheet.csv", "table", {FK::Spreadsheet}, "CSV", "csv", none,
                                                          lo, {}, {"csv:Text - txt - csv (StarCalc):44,34,76,1"})));
  a.push_back(with_route(R::sheet_route(SF::Tsv), convert("sheet.tsv", "table", {FK::Spreadsheet}, "TSV", "tsv", none,
                                                          lo, {}, {"csv:Text - txt - csv (StarCalc):9,34,76,1"})));
  // Presentations have no built-in route, so these two rows run only with LibreOffice.
  a.push_back(convert("slides.pptx", "slides", {FK::Presentation}, "PPTX", "pptx", none, lo, {},
                      {"pptx:Impress MS PowerPoint 2007 XML"}));
  a.push_back(convert("slides.odp", "slides", {FK::Presentation}, "ODP", "odp", none, lo, {}, {}));
  // Subtitle rows are built-in only. `convert_subtitles` does the work, and their Builtin tool
  // makes `is_available` false.
  a.push_back(with_route(R::subtitle_route(SubtitleFormat::Srt),
                         convert("sub.srt", "subtitles", {FK::Subtitle}, "SRT", "srt", none, bi, {}, {})));
  a.push_back(with_route(R::subtitle_route(SubtitleFormat::Vtt),
                         convert("sub.vtt", "subtitles", {FK::Subtitle}, "VTT", "vtt", none, bi, {}, {})));
  a.push_back(with_route(R::subtitle_route(SubtitleFormat::Txt),
                         convert("sub.txt", "document", {FK::Subtitle}, "TXT", "txt", none, bi, {}, {})));

  // Tools and edits.
  const std::vector<FileKind> media4{FK::Image, FK::Video, FK::Audio, FK::Pdf};
  using IC = InputCount;
  // Compress and metadata take any number of files and name no tool here, so `is_available` checks
  // no tool path for them.
  a.push_back(editor("edit.compress", "minimize", media4, "compress", none, IC::Any));
  a.push_back(editor("edit.metadata", "eraser", media4, "metadata", none, IC::Any));
  a.push_back(editor("edit.crop", "crop", {FK::Image}, "crop", none, IC::One));
  a.push_back(editor("edit.photo", "photo", {FK::Image}, "photo", none, IC::One));
  a.push_back(editor("edit.annotate", "annotate", {FK::Image}, "annotate", none, IC::One));
  a.push_back(editor("edit.redact", "blur", {FK::Image}, "redact", none, IC::One));
  a.push_back(editor("edit.background", "background", {FK::Image}, "background", none, IC::One));
  a.push_back(editor("edit.collage", "collage", {FK::Image}, "collage", none, IC::Several));
  a.push_back(editor("edit.resize", "scaling", {FK::Image}, "resize", none, IC::One));
  // The route rotates clockwise and names no target format. The FFmpeg job does the same with
  // `transpose=1` and keeps the name with " (rotated)" appended.
  a.push_back(with_route(R::picture_route(pellucora_codec::PictureOp::RotateCw, PF::None),
                         tool_entry("tool.rotate_cw", "rotate", FK::Image, " (rotated)", ff, {},
                                    {"-i", "{in}", "-frames:v", "1", "-vf", "transpose=1", "-q:v", "2", "{out}"})));
  a.push_back(editor("edit.trim_video", "cut", {FK::Video}, "trim_video", ff, IC::One));
  a.push_back(editor("edit.crop_video", "crop", {FK::Video}, "crop_video", ff, IC::One));
  a.push_back(editor("edit.speed", "speed", {FK::Video}, "speed", ff, IC::One));
  a.push_back(editor("edit.split", "split", {FK::Video}, "split", ff, IC::One));
  a.push_back(editor("edit.frames", "camera", {FK::Video}, "frames", ff, IC::One));
  a.push_back(editor("edit.redact_video", "blur", {FK::Video}, "redact_video", ff, IC::One));
  a.push_back(editor("edit.join", "merge", {FK::Video}, "join", ff, IC::Several));
  // `filter:scale` must be among FFmpeg's capabilities, alongside FFmpeg itself being found.
  a.push_back(editor("edit.resize_video", "scaling", {FK::Video}, "resize_video", ff, IC::One, {"filter:scale"}));
  a.push_back(editor("edit.mute", "volume-off", {FK::Video}, "mute", ff, IC::One));
  a.push_back(editor("edit.subtitles", "subtitles", {FK::Video}, "subtitles", ff, IC::One, {"filter:subtitles"}));
  a.push_back(editor("edit.normalize", "audio-lines", {FK::Audio}, "normalize", ff, IC::One, {"filter:loudnorm"}));
  a.push_back(editor("edit.trim_audio", "cut", {FK::Audio}, "trim_audio", ff, IC::One));
  // Both filters are needed, and `all_present` fails the row if either is missing.
  a.push_back(editor("edit.bleep", "volume-off", {FK::Audio}, "bleep", ff, IC::One, {"filter:sine", "filter:amix"}));
  a.push_back(editor("edit.channels", "mono", {FK::Audio}, "channels", ff, IC::One, {"filter:pan"}));
  a.push_back(
      editor("edit.visualizer", "video", {FK::Audio}, "visualizer", ff, IC::One, {"filter:loop", "filter:overlay"}));
  a.push_back(editor("edit.fade", "audio-lines", {FK::Audio}, "fade", ff, IC::One, {"filter:volume"}));
  a.push_back(editor("edit.bitrate", "minimize", {FK::Audio}, "bitrate", ff, IC::One));
  // `-c:v copy` passes any picture stream through unchanged while only the sound is filtered.
  a.push_back(tool_entry("tool.denoise", "denoise", FK::Audio, " (denoised)", ff, {"filter:afftdn"},
                         {"-i", "{in}", "-c:v", "copy", "-af", "afftdn=nf=-25", "{out}"}));
  a.push_back(tool_entry("tool.pdf_grayscale", "grayscale", FK::Pdf, " (grayscale)", gs, {},
                         {"-sDEVICE=pdfwrite", "-sColorConversionStrategy=Gray", "-dProcessColorModel=/DeviceGray",
                          "-dCompatibilityLevel=1.6", "-dAutoRotatePages=/None", "-o", "{out}", "{in}"}));
  // `per_page` is true, so Ghostscript's pdfwrite gets an output pattern and writes one PDF per
  // page.
  a.push_back(tool_entry("tool.split_pdf", "split", FK::Pdf, " (pages)", gs, {},
                         {"-sDEVICE=pdfwrite", "-o", "{out}", "{in}"}, true));
  a.push_back(editor("edit.organize_pdf", "document", {FK::Pdf}, "organize_pdf", none, IC::One));
  // Merge takes several PDFs and names no tool.
  a.push_back(editor("edit.merge_pdf", "merge", {FK::Pdf}, "merge_pdf", none, IC::Several));
  a.push_back(editor("edit.redact_pdf", "blur", {FK::Pdf}, "redact_pdf", gs, IC::One));

  // File actions.
  a.push_back(file_action("act.copy_path", "link", all_kinds(), FileAction::CopyPath));
  a.push_back(file_action("act.reveal", "folder-open", all_kinds(), FileAction::Reveal));
  a.push_back(file_action("act.terminal", "terminal", all_kinds(), FileAction::Terminal));
  a.push_back(file_action("act.copy_to", "copy", all_kinds(), FileAction::CopyTo));
  a.push_back(file_action("act.move_to", "folder-input", all_kinds(), FileAction::MoveTo));
  a.push_back(file_action("act.zip", "zip", all_kinds(), FileAction::Zip));
  // Extract is the only file action limited to one kind.
  a.push_back(file_action("act.extract", "extract", {FK::Archive}, FileAction::Extract));

  // An editor that runs an edit takes what the edit's row takes (the sound
  // edits also take videos), so listings offer exactly what the edit runs on.
  for (auto& action : a) {
    // Only editors are adjusted. `operation_edit_id` gives the edit's id, and a row whose id has
    // no edit entry keeps the kinds given above.
    if (!action.editor()) continue;
    if (const auto* entry = pellucora_ops::find_edit_entry(operation_edit_id(action)))
      action.accepts.assign(entry->kinds.begin(), entry->kinds.end());
  }
  return a;
}

// FFmpeg is asked what it can do only when something is needed of it.
bool all_present(const std::vector<std::string_view>& needs, const pellucora_tools::Capabilities& caps) {
  if (needs.empty()) return true;
  return std::all_of(needs.begin(), needs.end(), [&](std::string_view n) { return has_capability(caps, n); });
}

}  // namespace

// A linear search over the row's few accepted kinds.
bool Action::accepts_kind(FileKind k) const { return std::find(accepts.begin(), accepts.end(), k) != accepts.end(); }

const std::vector<Action>& actions() {
  // Built on the first call only; the language guarantees one initialisation even with concurrent
  // callers. Pointers into the table, such as those from `find_action` or in `FileJob::action`,
  // stay valid for the whole run.
  static const std::vector<Action> table = build_catalogue();
  return table;
}

// Initialised through `actions()`, so the table exists before this reference is bound, whatever
// the order of static initialisation.
const std::vector<Action>& ACTIONS = actions();

// A linear scan in catalogue order, returning the first row with this id. An unknown id gives
// nullptr.
const Action* find_action(std::string_view id) {
  for (const auto& a : actions()) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// Chooses which argument list runs. For `vid.mp4` with libx264 present, the job is unchanged. With
// libx264 absent and h264_mf present, the result is a copy whose encoder is h264_mf, whose args
// are the hardware args, and whose hardware variant is cleared, while `needs` stay those of the
// original. With neither, the original is returned, and `is_available` then fails on its encoder
// check.
ConversionJob effective_job(const ConversionJob& job, const pellucora_tools::Capabilities& caps) {
  if (!job.encoder || !job.hardware) return job;
  if (has_capability(caps, *job.encoder)) return job;
  if (has_capability(caps, job.hardware->encoder)) {
    ConversionJob hw = job;
    hw.encoder = job.hardware->encoder;
    hw.args = job.hardware->args;
    hw.hardware.reset();
    return hw;
  }
  return job;
}

// A file action is always available. An editor is available when its named tool (other than
// Builtin) has a path and its needs are met. A job row with the Builtin tool counts as unavailable
// here; its built-in route is judged elsewhere.
bool is_available(const Action& action, const ToolPaths& paths) {
  if (action.file_action()) return true;
  if (const auto* ed = action.editor()) {
    if (ed->tool && *ed->tool != Tool::Builtin && !tool_path(paths, *ed->tool)) return false;
    return all_present(ed->needs, paths.capabilities);
  }
  const auto* job = action.job();
  if (!job || job->tool == Tool::Builtin) return false;
  // `tool.split_pdf` is reported available without checking for Ghostscript or any capability.
  if (action.id == "tool.split_pdf") return true;
  // The hardware variant, when chosen, replaces the encoder and arguments before the tool path,
  // encoder and needs are checked.
  const ConversionJob eff = effective_job(*job, paths.capabilities);
  if (!tool_path(paths, eff.tool)) return false;
  if (eff.encoder && !has_capability(paths.capabilities, *eff.encoder)) return false;
  return all_present(eff.needs, paths.capabilities);
}

bool same_format(const Action& action, const std::filesystem::path& path) {
  const auto* job = action.job();
  // Only rows with a target extension and no name suffix compare. Tool entries and editors always
  // give false.
  if (!job || !job->ext || !job->suffix.empty()) return false;
  // The path's extension in lower case, compared with the row's target through `extensions_match`.
  const std::string e = lowercase_extension(path);
  const std::string_view ext = *job->ext;
  return extensions_match(e, ext);
}

std::vector<std::string> recipe_args(const ConversionJob& job, std::span<const std::filesystem::path> inputs,
                                     const std::filesystem::path& output, std::string_view input_format) {
  // `{in}` and `{out}` in the row's arguments are filled by `build_tool_args`. A per-page row gets
  // an output pattern because it writes several files, and every other row gets the one output
  // path.
  return build_tool_args(job.tool, std::span<const std::string_view>(job.args), inputs, output,
                         job.per_page ? OutputArg::Pattern : OutputArg::Path, input_format);
}

}  // namespace pellucora_engine
