#pragma once
/// The seven picture edits and their shared steps: opening any picture (the
/// built-in codec, else FFmpeg's first frame), reading canvas shapes and
/// marks, and saving a result under a new unique name through a temporary file.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pellucora/codec/picture.hpp"
#include "pellucora/core/engine_error.hpp"
#include "pellucora/imaging/collage.hpp"
#include "pellucora/imaging/frame.hpp"
#include "pellucora/imaging/marks.hpp"
#include "pellucora/imaging/adjust.hpp"
#include "pellucora/ops/edit.hpp"
#include "pellucora/ops/run_edit.hpp"
#include "pellucora/tools/heif.hpp"
#include "pellucora/tools/tool_paths.hpp"

namespace pellucora_ops {

/// The largest side FFmpeg may hand over; larger frames are shrunk to fit.
inline constexpr std::uint32_t kFfmpegPictureSide = 32768;

/// Opens a picture for editing: the built-in codec first (EXIF orientation
/// applied), else, when FFmpeg is found, its first frame as a BMP on a pipe,
/// read only up to the picture memory cap. Always the codec's message on failure.
std::expected<pellucora_codec::Picture, EditError> decode_picture(const std::filesystem::path& path,
                                                                  const pellucora_tools::ToolPaths& tools);

/// Whether the picture is read by heif-convert rather than the codec or FFmpeg:
/// HEIC and HEIF always, AVIF when heif-convert is found.
bool read_by_heif_convert(const std::filesystem::path& path, const pellucora_tools::ToolPaths& tools);

/// A HEIC, HEIF or AVIF picture decoded by heif-convert into a PNG inside a
/// new temporary folder of `folder` (see `pellucora_tools::decode_heif`): only
/// its primary picture is decoded, and one whose ICC profile cannot go into a
/// PNG is decoded without it.
pellucora_core::EngineResult<pellucora_tools::HeifPicture> decode_heif_primary(
    const pellucora_tools::ToolPaths& tools, const std::filesystem::path& input, const std::filesystem::path& folder,
    const pellucora_core::CancelFlag& cancel);

/// An AVIF that libavif refuses and heif-convert reads (two `ipma` boxes, a
/// colour matrix libavif cannot turn into RGB), decoded by heif-convert as
/// `decode_heif_primary` decodes; called with the codec's message after it
/// failed on the file. None when the message is another failure (a damaged
/// file, the decoding limit), when the file is no AVIF (by its extension or its
/// `ftyp` brand), when heif-convert is missing, or when it cannot read the file
/// either: the codec's own reason then stands.
std::optional<pellucora_tools::HeifPicture> avif_through_heif_convert(const pellucora_tools::ToolPaths& tools,
                                                                      const std::filesystem::path& input,
                                                                      const std::filesystem::path& folder,
                                                                      const pellucora_core::CancelFlag& cancel,
                                                                      std::string_view codec_message);

/// What an edit reports when heif-convert is missing for `path`: a missing
/// tool, in the words `convert` uses.
EditError heif_convert_missing(const std::filesystem::path& path);

/// The same for a picture named inside a request (a frame's backdrop, a
/// placed picture): it must be an existing regular file, not a folder, a FIFO
/// or a device.
std::expected<pellucora_codec::Picture, EditError> decode_named_picture(const std::filesystem::path& path,
                                                                        const pellucora_tools::ToolPaths& tools);

/// FFmpeg's arguments for the first frame of `path` as a BMP on standard output.
std::vector<std::string> first_frame_args(const std::filesystem::path& path);

/// "4:5" (blanks around either number allowed) as width and height, each 1 to
/// 2^32-1; anything else is a parameter error on `ratio`.
std::expected<std::pair<std::uint32_t, std::uint32_t>, EditError> parse_ratio(std::string_view text);

/// One mark as the annotation the picture code draws (a placed picture is opened).
std::expected<pellucora_imaging::Annotation, EditError> mark_to_annotation(const picture::Mark& mark,
                                                                           const pellucora_tools::ToolPaths& tools);
/// Every mark in order; the first failing mark's error.
std::expected<std::vector<pellucora_imaging::Annotation>, EditError> prepare_annotations(
    std::span<const picture::Mark> marks, const pellucora_tools::ToolPaths& tools);

/// Writes `picture` at quality 92; a codec failure is Failed with the tool "Pellucora".
pellucora_core::EngineResult<void> write_picture(const std::filesystem::path& path, pellucora_codec::Picture picture,
                                                 pellucora_codec::PictureFormat format,
                                                 const pellucora_codec::EncodeWatch& watch = {});

/// "stem{suffix}[ n].ext" in `folder`, in the input's format (PNG when it has
/// none that can be written, or is a PDF), through a temporary file. `watch`
/// hears the encoder, as `save_picture` says.
std::expected<std::filesystem::path, EditError> save_edited_picture(const std::filesystem::path& input,
                                                                    const std::filesystem::path& folder,
                                                                    std::string_view suffix,
                                                                    pellucora_codec::Picture picture,
                                                                    const pellucora_codec::EncodeWatch& watch = {});

/// "stem (collage)[ n].jpg", a JPEG whatever the inputs were.
pellucora_core::EngineResult<std::filesystem::path> save_collage(const std::filesystem::path& first_input,
                                                                 const std::filesystem::path& folder,
                                                                 pellucora_codec::Picture picture,
                                                                 const pellucora_codec::EncodeWatch& watch = {});

/// The nine backdrop gradients of a frame, numbered 1 to 9 (index 0 is gradient 1).
const std::array<std::vector<pellucora_imaging::Rgba>, 9>& frame_gradients();

std::expected<pellucora_imaging::Adjustments, EditError> adjust_settings(const picture::ImageAdjust& record);
std::expected<pellucora_imaging::FrameSpec, EditError> frame_settings(const picture::ImageFrame& record,
                                                                      float longer_side,
                                                                      const pellucora_tools::ToolPaths& tools);
std::expected<pellucora_imaging::CollageSpec, EditError> collage_settings(const picture::ImageCollage& record,
                                                                          std::size_t inputs);
/// The collage's pictures in order, as 8-bit RGBA. `loaded` hears how many
/// are open after each one; when it answers false, the loading stops: Cancelled.
std::expected<std::vector<pellucora_codec::Picture>, EditError> load_collage_pictures(
    std::span<const std::filesystem::path> inputs, const pellucora_tools::ToolPaths& tools,
    const std::function<bool(std::size_t loaded)>& loaded = {});

/// An 8-bit RGBA picture shrunk or enlarged to fit inside box x box, keeping
/// its proportions, by area averaging (linear when enlarging); sides at least 1.
pellucora_codec::Picture fit_by_area(const pellucora_codec::Picture& rgba, std::uint32_t box);

/// The runners of the seven `image_` rows.
std::expected<std::filesystem::path, EditError> run_image_crop(const EditRun& run);
std::expected<std::filesystem::path, EditError> run_image_resize(const EditRun& run);
std::expected<std::filesystem::path, EditError> run_image_redact(const EditRun& run);
std::expected<std::filesystem::path, EditError> run_image_annotate(const EditRun& run);
std::expected<std::filesystem::path, EditError> run_image_adjust(const EditRun& run);
std::expected<std::filesystem::path, EditError> run_image_frame(const EditRun& run);
std::expected<std::filesystem::path, EditError> run_image_collage(const EditRun& run);

}  // namespace pellucora_ops
