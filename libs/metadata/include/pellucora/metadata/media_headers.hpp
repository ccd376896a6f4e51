#pragma once
/// The facts and tags of the commonest video and sound files, read from their
/// headers by the program itself: MP4 and MOV (ISO BMFF), MP3 (ID3v2 and the
/// first MPEG audio frame), WAV (RIFF), FLAC, and Ogg Vorbis and Opus.
/// Starting FFmpeg costs far more than reading a header, and its report cuts
/// some values; what is read here is what FFmpeg lists for the same file (the
/// same names, in the same order, under the same groups, and the same length
/// and picture size), with each value exact.
///
/// Only a few bounded reads are made (never the media data). A file in any
/// form this reader does not know through and through (fragments, chapters,
/// timecode or subtitle tracks, unusual tags, a damaged or
/// truncated structure) gives none, and is left to FFmpeg. A cover is a
/// stream of its own, as FFmpeg shows it, and gives no picture size.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "pellucora/metadata/metadata.hpp"

namespace pellucora_metadata {

/// What FFmpeg's report of a media file says, read without FFmpeg.
struct MediaHeaders {
  std::optional<double> duration;  ///< seconds, as the report shows them (to the hundredth)
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  ///< of the first picture stream, as shown
  bool has_audio = false;
  MetadataReport report;  ///< entries, streams and stream count, as from the report
};

/// The headers of the file, or none when FFmpeg must read it.
std::optional<MediaHeaders> read_media_headers(const std::filesystem::path& path);

/// The tags of the file as FFmpeg lists them (entries, streams and stream
/// count), for an edit and its check of the copy: the same reading, but the
/// length need not be known, so that more files are read here (an MP3 with
/// an ID3v1 or APE tag at its end, a FLAC stream behind an ID3v2 tag, a FLAC
/// file FFmpeg would measure by its bit rate). None when FFmpeg must read it.
std::optional<MetadataReport> read_media_tags(const std::filesystem::path& path);

/// The tags of a file, counted without FFmpeg and without reading them (the
/// comments of every stream of an Ogg file, the items of an MP4's tag lists,
/// a Matroska file's tags under every name FFmpeg gives them, its chapters,
/// attachments and clusters passed over by their sizes), so that a file FFmpeg
/// would take minutes to read is known before it starts; none when the file is
/// of no such form or cannot be walked.
std::optional<std::uint64_t> count_media_tags(const std::filesystem::path& path);

}  // namespace pellucora_metadata
