#pragma once
// Writing the tags of the commonest video and sound files in place: the
// boxes or chunks that hold the tags an edit changed are rewritten, every
// other byte (tracks, sample tables, timed metadata, XMP, boxes nobody here
// knows) is copied as it was. A file or a change these writers do not know
// through and through is left to FFmpeg's remux.
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellucora/core/engine_error.hpp"
#include "pellucora/metadata/metadata.hpp"

namespace pellucora_metadata::inplace {

/// The first bytes of an ASF file: its header object's GUID.
inline constexpr std::string_view kAsfHeader{"\x30\x26\xb2\x75\x8e\x66\xcf\x11\xa6\xd9\x00\xaa\x00\x62\xce\x6c", 16};

/// One tag an edit removed (no value) or changed, by the name the report lists.
struct TagChange {
  MetadataGroup group;
  std::string name;
  std::optional<std::string> value;
};

/// The changes from the entries as read to the report's; none when the edit
/// did more than remove or change listed text tags (or the report was not read
/// from a file), which only a remux can do.
std::optional<std::vector<TagChange>> tag_changes(const MetadataReport& report);

/// A byte range of the input replaced by new bytes (empty: removed).
struct Splice {
  std::uint64_t at = 0;
  std::uint64_t length = 0;
  std::string bytes;
};

/// The new file's bytes: the input with the splices (sorted, not overlapping).
std::vector<std::string_view> spliced(std::string_view input, std::vector<Splice>& splices);

/// Seconds since 1970 of a date as FFmpeg lists it ("2019-07-24T08:25:57.000000Z")
/// or as a user types it ("2019-07-24 08:25:57"); none for anything else.
std::optional<std::int64_t> parse_media_time(std::string_view text);

/// A position as FFmpeg lists a 3GPP `loci` box or a QuickTime `©xyz`
/// string: ISO 6709 signed degrees, an altitude when there is one, a slash
/// and the place's name ("+34.0754-118.2543/", "+52.3693+006.6761+10.534988/").
struct Iso6709 {
  double latitude = 0;
  double longitude = 0;
  double altitude = 0;
  std::string place;
};
std::optional<Iso6709> parse_iso6709(std::string_view text);

/// The text FFmpeg lists for the position once written to a `loci` box, in
/// its fixed point of 1/65536 degree.
std::string loci_text(const Iso6709& position);

/// Whether FFmpeg's tag of an MP4/MOV file is its structure, which no copy
/// loses: the file type box's brands and a sample description's vendor.
bool iso_structure_tag(const MetadataGroup& group, std::string_view name);

/// The new bytes of an MP4/MOV file (ISO boxes) with the changes; none when
/// this writer does not take the file or one of its changes. With
/// `without_camera` every XMP packet loses its GPS position and the camera too.
/// With `drop_unlisted` (a copy without tags) the user data, the tag lists
/// with their covers and the XMP go whole, the chapters and the brands stay.
/// A value an item of numbers cannot hold as the listing shows it (a track
/// "3 of 12") leaves the reason in `why`.
std::optional<std::vector<Splice>> iso_splices(std::string_view file, std::uint64_t streams,
                                               const std::vector<TagChange>& changes, bool without_camera,
                                               bool drop_unlisted = false, std::string* why = nullptr);

/// The same for a RIFF file (WAV, AVI): its INFO list, `bext` and `IDIT` chunks.
std::optional<std::vector<Splice>> riff_splices(std::string_view file, const std::vector<TagChange>& changes);

/// A WAV's or AVI's new bytes, and whether the covers FFmpeg showed as
/// streams went with the chunk that held them.
struct RiffEdit {
  std::vector<Splice> splices;
  bool pictures_dropped = false;
};

/// The whole edit of a WAV or AVI file: the tag changes (none given when the
/// report's list cannot be told as changes); with `drop_unlisted` every chunk
/// that is not the sound's or the picture's own instead; with `without_camera`
/// also the position out of its XMP and iXML chunks and the makers' chunks
/// gone. None when the file is left to FFmpeg; the reason when no writer may
/// do what was asked (a text longer than its field, an offset that cannot be
/// mended).
std::expected<std::optional<RiffEdit>, std::string> riff_edit(std::string_view file,
                                                              const std::vector<TagChange>* changes, bool drop_unlisted,
                                                              bool without_camera);

/// Where a remux's AVI copy names a stream's handler otherwise than the
/// input did (the muxer writes the codec's tag there: a camera's SPMP became
/// MJPG), with the input's name.
std::vector<Splice> avi_handlers_restored(std::string_view input, std::string_view copy);

/// Why a WAV's or AVI's copy does not hold what such an edit promised (a
/// chunk a strip keeps no more, a position left); none when it does.
std::optional<std::string> riff_promise_broken(std::string_view copy, bool drop_unlisted, bool without_camera);

/// The same for an MP3 file's ID3v2 tag, written in its own version, and
/// its tags at the end (`trailing_tag_splices`; with `drop_trailing` they go
/// whole). Each change must name a tag FFmpeg lists: of the ID3v2 tag, or of
/// the ID3v1 tag when the ID3v2 tag holds none.
/// A date the tag's version cannot hold as given leaves the reason in `why`.
std::optional<std::vector<Splice>> id3_splices(std::string_view file, const std::vector<TagChange>& changes,
                                               bool drop_trailing = false, std::string* why = nullptr);

/// An MP3 file without its tags: every ID3v2 tag in front and every tag at
/// the end, the sound (its LAME header too) as it was. The reason when a tag
/// at the end cannot be told apart from the sound.
std::expected<std::vector<Splice>, std::string> mp3_strip_splices(std::string_view file);

/// Why these changes cannot be made to an MP3 without changing how it plays
/// (its audio stream's encoder is named by its LAME header); none when they can.
std::optional<std::string> lame_change_refused(const std::vector<TagChange>& changes);

/// The ID3v1, APE and Lyrics3 tags at the end of the file (after `from`,
/// where the sound starts) with the changes made to the fields they hold, by
/// FFmpeg's names; `found[k]` is set for a change an ID3v1 field took. With
/// `drop` the tags go whole. None when such a tag is there but broken.
std::optional<std::vector<Splice>> trailing_tag_splices(std::string_view file, std::uint64_t from,
                                                        const std::vector<TagChange>& changes, std::vector<bool>& found,
                                                        bool drop);

/// An ID3v2 tag rewritten: the bytes it took and its new bytes.
struct Id3Rewrite {
  std::uint64_t length = 0;
  std::string bytes;
};

/// The ID3v2 tag at the start of `tag` with those of the changes whose names
/// it holds; `found` tells which. None when the tag is not one this writer
/// takes through and through. A date is written in the tag's own version:
/// TDRC in 2.4, the year, day and time frames in 2.3 and 2.2, those made or
/// dropped as the date has them; a date of another form than
/// those frames hold is refused, the reason in `why`.
std::optional<Id3Rewrite> id3_rewritten(std::string_view tag, const std::vector<TagChange>& changes,
                                        std::vector<bool>& found, std::string* why = nullptr);

/// The same for an AIFF/AIFC file: its NAME, AUTH, "(c) " and ANNO chunks and
/// its `ID3 ` chunk.
std::optional<std::vector<Splice>> aiff_splices(std::string_view file, const std::vector<TagChange>& changes);

/// The same for an ASF file (WMA, WMV): its content description objects and
/// the metadata objects of its header extension.
std::optional<std::vector<Splice>> asf_splices(std::string_view file, const std::vector<TagChange>& changes);

/// The same for a FLAC file's VORBIS_COMMENT block, and for the comment
/// headers of an Ogg file's Vorbis and Opus streams (the changes of track N
/// go to its N-th stream; a stream of another codec stays as it is).
std::optional<std::vector<Splice>> flac_splices(std::string_view file, const std::vector<TagChange>& changes);
/// With `drop_unlisted` (a copy without tags) the Ogg comment list keeps
/// only the chapters' times and the channel mask, whatever the changes.
std::optional<std::vector<Splice>> ogg_splices(std::string_view file, const std::vector<TagChange>& changes,
                                               bool drop_unlisted = false);

/// The same for a Matroska or WebM file: the segment's title and its tags.
std::optional<std::vector<Splice>> matroska_splices(std::string_view file, std::uint64_t streams,
                                                    const std::vector<TagChange>& changes);

}  // namespace pellucora_metadata::inplace

namespace pellucora_metadata {

/// The report with the edit of one of the two names FFmpeg lists an MP4/MOV
/// user-data string with a language under ("location" and "location-eng")
/// made an edit of both: they are one box, and a name left behind would come
/// back as a tag of its own. The same for a Matroska SimpleTag with a language
/// and the default flag ("TITLE" and "TITLE-eng"), which is one element. None
/// when the file is no such file or the edit touched no such pair.
std::optional<MetadataReport> with_one_box_names(const MetadataReport& report, const std::filesystem::path& input);

/// Writes `output` as `input` with only the tags the report changed, when the
/// file is an MP4/MOV, WAV/AVI, MP3, AIFF, ASF, FLAC, Ogg or Matroska/WebM file these writers take
/// and the copy reads back with exactly the report's tags; false (nothing left at
/// `output` but what the caller removes) when FFmpeg must remux it. A cancel
/// during FFmpeg's reading of the copy fails as cancelled.
pellucora_core::EngineResult<bool> write_media_in_place(
    const MetadataReport& report, const pellucora_tools::ToolPaths& tools, const std::filesystem::path& input,
    const std::filesystem::path& output, const std::optional<pellucora_core::CancelFlag>& cancel = std::nullopt);

/// Why FFmpeg must not copy the file's tags: an unsynchronised ID3v2.2 or
/// 2.3 tag (in front or behind another one there, or in an AIFF or WAV
/// file's ID3 chunk), which it reads only up to the first frame the
/// unsynchronisation changed. None when it may.
std::optional<std::string> remux_refused(const std::filesystem::path& input);

/// Judges a remux's copy as an in-place copy is judged: it must list exactly
/// the tags asked for (`asked`), read by the program's own readers where they
/// read the input, by FFmpeg's listing where they did not (against `sent`, the
/// list FFmpeg was given; never past the bound of tags FFmpeg reads in good
/// time). A copy that differs is removed, and the error names what it would
/// lose, change or add.
pellucora_core::EngineResult<void> judge_remux_copy(const MetadataReport& asked, const MetadataReport& sent,
                                                    const pellucora_tools::ToolPaths& tools,
                                                    const std::filesystem::path& output,
                                                    const std::optional<pellucora_core::CancelFlag>& cancel);

/// Takes the tags at the end of a remux's MP3 or FLAC copy off it (FFmpeg
/// copies them as part of the last frame); fails when one is there that
/// cannot be told apart from the sound. Nothing for any other file.
pellucora_core::EngineResult<void> drop_trailing_tags(const std::filesystem::path& output);

/// Gives the streams of a remux's AVI copy the handlers the input named
/// them by; nothing for any other file.
pellucora_core::EngineResult<void> keep_avi_handlers(const std::filesystem::path& input,
                                                     const std::filesystem::path& output);

}  // namespace pellucora_metadata
