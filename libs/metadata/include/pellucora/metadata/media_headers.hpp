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

/// How many tags FFmpeg would list for a Matroska or WebM file, nested ones
/// under every name they get, counted from the tags' element heads alone
/// (chapters, attachments and clusters passed over by their sizes), so that
/// a file FFmpeg would take minutes over is known before it starts. None for
/// any other file.
std::optional<std::uint64_t> matroska_tag_count(const std::filesystem::path& path);

}  // namespace pellucora_metadata
