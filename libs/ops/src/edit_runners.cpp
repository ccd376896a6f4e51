// The runner of each catalogue row: the one place where runners plug into the
// dispatcher. A row without a runner fails its edit with "not built yet" and
// never pretends to have made anything.
#include <fmt/format.h>

#include "pellucora/ops/compress.hpp"
#include "pellucora/ops/compress_planner.hpp"
#include "pellucora/ops/metadata_edits.hpp"
#include "pellucora/ops/media_edits.hpp"
#include "pellucora/ops/pdf_edits.hpp"
#include "pellucora/ops/picture_edits.hpp"
#include "pellucora/ops/run_edit.hpp"

namespace pellucora_ops {

namespace {

// Produces an error only, never a path, and names the edit by its id so the message shows which
// edit is missing its runner.
std::expected<std::filesystem::path, EditError> not_built_yet(const EditRun& run) {
  return std::unexpected(EditError::failed(fmt::format("`{}` is not built yet", run.edit.id())));
}

// This dereferences the `Compress` alternative without checking it, and reads only the first file,
// so it must only be reached for the `Compress` row and with at least one file in the run.
std::expected<std::filesystem::path, EditError> run_compress_edit(const EditRun& run) {
  return run_compress(*run.edit.get_if<Compress>(), run.files.front(), run.output_folder, run.env.tools, run.cancel,
                      run.progress);
}

// Hands over the whole edit and every file, so the media runner itself tells which audio or video
// edit it is running and how many files it uses.
std::expected<std::filesystem::path, EditError> run_media(const EditRun& run) {
  return run_media_edit(run.edit, run.files, run.output_folder, run.env.tools, run.cancel, run.progress);
}

}  // namespace

// Maps a catalogue row index to the function that runs it; each `edit_row<T>()` must be a distinct
// constant for its record type, or the switch would not compile.
EditRunner edit_runner_builtin(std::size_t row) {
  switch (row) {
    case edit_row<pdf::PdfPages>(): return &pdf::run_pdf_pages_edit;
    case edit_row<pdf::PdfSplit>(): return &pdf::run_pdf_split_edit;
    case edit_row<pdf::PdfMerge>(): return &pdf::run_pdf_merge_edit;
    case edit_row<pdf::PdfRedact>(): return &pdf::run_pdf_redact_edit;
    // Wrapped rather than pointed to directly, since the compressor takes its own record and one
    // file instead of an `EditRun`.
    case edit_row<Compress>(): return &run_compress_edit;
    case edit_row<StripMetadata>(): return &run_strip_metadata_edit;
    case edit_row<picture::MetadataChange>(): return &run_metadata_edit;
    case edit_row<picture::ImageCrop>(): return &run_image_crop;
    case edit_row<picture::ImageResize>(): return &run_image_resize;
    case edit_row<picture::ImageRedact>(): return &run_image_redact;
    case edit_row<picture::ImageAnnotate>(): return &run_image_annotate;
    case edit_row<picture::ImageAdjust>(): return &run_image_adjust;
    case edit_row<picture::ImageFrame>(): return &run_image_frame;
    case edit_row<picture::ImageCollage>(): return &run_image_collage;
    // These seventeen audio and video rows all fall through to one shared runner.
    case edit_row<av::VideoTrim>():
    case edit_row<av::VideoCrop>():
    case edit_row<av::VideoSpeed>():
    case edit_row<av::VideoSplit>():
    case edit_row<av::VideoFrames>():
    case edit_row<av::VideoJoin>():
    case edit_row<av::VideoRedact>():
    case edit_row<av::VideoResize>():
    case edit_row<av::VideoMute>():
    case edit_row<av::VideoSubtitles>():
    case edit_row<av::AudioTrim>():
    case edit_row<av::AudioNormalize>():
    case edit_row<av::AudioBleep>():
    case edit_row<av::AudioChannels>():
    case edit_row<av::AudioVisualize>():
    case edit_row<av::AudioFade>():
    case edit_row<av::AudioBitrate>(): return &run_media;
    default: return &not_built_yet;
  }
}

}  // namespace pellucora_ops
