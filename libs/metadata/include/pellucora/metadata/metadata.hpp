#pragma once
/// The metadata of one file (a picture, a PDF, a video or a sound file) as one
/// flat list of entries: read from the file, filtered or changed by an edit,
/// then written into a copy that holds exactly the entries left.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellucora/core/engine_error.hpp"
#include "pellucora/core/progress.hpp"
#include "pellucora/metadata/exif.hpp"
#include "pellucora/tools/tool_paths.hpp"

namespace pellucora_pdf {
struct PdfInfo;
}

namespace pellucora_metadata {

/// Which writer handles the file.
enum class MetadataContainer : std::uint8_t { Picture = 0, ReadOnlyPicture = 1, Media = 2, Pdf = 3 };

/// Where a field lives in the file.
struct MetadataGroup {
  enum class Kind : std::uint8_t { File, Image, Exif, Gps, Interop, Track, Chapter };
  Kind kind = Kind::File;
  std::string track_kind;  ///< Track: "Video", "Audio", "Subtitle", "Data" or "Attachment"
  std::uint64_t number = 0;  ///< Track: the stream from 1; Chapter: the chapter from 1

  static MetadataGroup file() { return {}; }
  static MetadataGroup track(std::string kind, std::uint64_t index) { return {Kind::Track, std::move(kind), index}; }
  static MetadataGroup chapter(std::uint64_t n) { return {Kind::Chapter, {}, n}; }
  static MetadataGroup of(Kind kind) { return {kind, {}, 0}; }
  friend bool operator==(const MetadataGroup& a, const MetadataGroup& b);
};

/// "file", "image", "exif", "gps", "interop", "track2-audio", "chapter1".
std::string group_text(const MetadataGroup& group);

/// How the writer finds and writes an entry again.
enum class MetadataSource : std::uint8_t {
  ExifField,  ///< an EXIF field, kept in `exif` as read
  Text,       ///< a plain text field: the writer writes `name` and `value`
  Block,      ///< a whole block known by its name, kept or dropped whole
};

struct MetadataEntry {
  std::string name;
  std::string value;  ///< as shown to the user
  MetadataGroup group;
  MetadataSource source = MetadataSource::Text;
  bool editable = false;
  std::optional<ExifField> exif;  ///< with source ExifField: the field as read
  /// The value as it was listed when read. An EXIF text whose `value` still
  /// equals it was not changed and is written with its stored bytes.
  std::string listed_value;
  /// A picture's block as read (XMP, IPTC, comment, PNG text): its place among
  /// the file's blocks, in file order from 0, so that the writer keeps or drops
  /// exactly this one. None for the entry that stands for the blocks past the
  /// listed ones: that one names their kind in `more_blocks` ("comment blocks").
  std::optional<std::uint64_t> block_index;
  std::string more_blocks;
  /// An XMP block kept without the camera and the GPS position it holds:
  /// the writer takes their properties out of the packet.
  bool without_camera = false;
  /// A PDF's CreationDate or ModDate: listed and set as "YYYY-MM-DD HH:MM:SS"
  /// with its zone when it has one ("2005-07-18 14:30:45-04:00"), written in
  /// the PDF's own form ("D:20050718143045-04'00'").
  bool pdf_date = false;
  /// A PDF date's bytes as the file holds them, written back while the entry
  /// keeps its listed value.
  std::string stored_bytes;
};

/// What a media rewrite keeps of a stream besides its tags.
struct MediaStream {
  /// The language FFmpeg shows beside the stream ("eng"); it lists it apart
  /// from the tags, so the rewrite puts it back itself. Empty when none.
  std::string language;
  /// A QuickTime chapter text track: the muxer makes it anew from the
  /// chapters, so the rewrite leaves the old one out.
  bool chapter_track = false;
  /// "Video", "Audio", "Subtitle", "Data" or "Attachment", as the report shows it.
  std::string kind;
  /// A picture FFmpeg shows as a video stream ("attached pic"): a cover. A
  /// Matroska file holds it as an attachment, which its muxer writes only
  /// from an attached file, so the rewrite hands it over as one.
  bool attached_picture = false;
  /// An attachment's (or attached picture's) "filename" and "mimetype" tags
  /// as read: Matroska cannot hold an attachment without them, so the
  /// rewrite keeps them even when their entries go.
  std::string filename;
  std::string mimetype;
};

struct MetadataReport {
  std::vector<MetadataEntry> entries;
  std::vector<std::pair<double, double>> chapters;  ///< seconds; media files only
  std::uint64_t stream_count = 0;
  /// Media files: one per stream as read, in order (may be shorter than
  /// `stream_count` when the report was built by hand).
  std::vector<MediaStream> streams;
  bool exif_little_endian = false;
  MetadataContainer container = MetadataContainer::Picture;
  /// Set for a copy without the camera's data: the writer also drops what the
  /// list cannot name (a JPEG's application segments a viewer does not need,
  /// the EXIF of its embedded previews, a PDF's page-level metadata).
  bool drop_unlisted = false;
  /// Set for a copy without the camera: every XMP packet the writer keeps
  /// loses the camera and its GPS position, listed or not (a PDF page's, an
  /// image's in it), a JPEG's records of other makers go and its previews
  /// keep only their orientation.
  bool without_camera = false;
  /// Media files: the entries as read, before any edit, so that the writer
  /// rewrites only the tags an edit changed. None for a report made by hand.
  std::optional<std::vector<MetadataEntry>> as_read;
  /// Media files: the tags were read by the program itself (`read_media_tags`),
  /// not by FFmpeg; a copy that FFmpeg must make reads them again with it.
  bool read_by_program = false;
};

/// The most tags a media file may hold for FFmpeg to read or copy them: it
/// takes time in the square of their number, while the program's own readers
/// and writers take it in proportion. A file past it is read, judged and
/// written by the program, or refused.
inline constexpr std::uint64_t kFfmpegTagBound = 10000;

/// Fails, naming the count, when the file holds more tags than FFmpeg reads
/// in good time, counted without it (FFmpeg's reading then takes minutes);
/// nothing when it holds fewer or they cannot be counted so.
pellucora_core::EngineResult<void> ffmpeg_may_read_tags(const std::filesystem::path& path);

/// The tags a media report stands for: its text entries and those past the
/// listed ones that an "and N more tags" entry counts.
std::uint64_t media_tag_count(std::span<const MetadataEntry> entries);

/// A text entry (source Text, editable), as PDF Info strings and FFmpeg tags are.
MetadataEntry text_metadata_entry(std::string name, std::string value, MetadataGroup group);

/// Leaves only the EXIF orientation of the main image (tag 274), in order.
void keep_orientation_only(std::vector<MetadataEntry>& entries);

/// Removes the GPS fields and the camera fields (make, model, serial numbers,
/// lens, maker notes, software, unique id) of the EXIF, wherever its IFDs hold
/// them, a video's location tags and its camera's (QuickTime make, model and
/// software keys, user-data make and model), a PNG's text chunks that name the
/// camera or carry a copy of the EXIF, and marks every XMP block to lose the
/// camera and its GPS position. Dates stay.
void remove_camera_fields(std::vector<MetadataEntry>& entries);

/// True when some Block entry has exactly this name.
bool block_is_kept(std::span<const MetadataEntry> entries, std::string_view name);

/// Gives an editable entry the value a user set. An EXIF date and time
/// (DateTime, DateTimeOriginal, DateTimeDigitized) is taken as listed,
/// "YYYY-MM-DD HH:MM:SS", or in EXIF's own "YYYY:MM:DD HH:MM:SS", and kept in
/// EXIF's form; a PDF's date is taken in the same forms and kept in the PDF's;
/// any other text, or a day the month lacks, fails with a message that shows
/// the form. A text the field already holds leaves it as read, byte for byte.
std::expected<void, std::string> set_entry_value(MetadataEntry& entry, std::string_view value);

/// The public names: "group/name", the n-th repeat of a name with "#n".
std::vector<std::string> metadata_field_names(std::span<const MetadataEntry> entries);

/// The entries of parsed EXIF data: main image fields only, without the
/// structural ones the writer recomputes and without undecoded types.
std::vector<MetadataEntry> metadata_report_entries(const ExifData& exif);

/// Reads every metadata field of the file: pictures and PDFs by the program
/// itself, everything else from FFmpeg's report.
pellucora_core::EngineResult<MetadataReport> read_metadata(const pellucora_tools::ToolPaths& tools,
                                                          const std::filesystem::path& path);
/// The same for an edit's run: a media file is read by the program itself
/// wherever its header readers read it, and any FFmpeg it starts stops at
/// once, as cancelled, when `cancel` is set.
pellucora_core::EngineResult<MetadataReport> read_metadata(const pellucora_tools::ToolPaths& tools,
                                                           const std::filesystem::path& path,
                                                           const pellucora_core::CancelFlag& cancel);

/// The report of a PDF whose information was read already, as `read_metadata`
/// gives it for that file.
MetadataReport pdf_metadata_report(const pellucora_pdf::PdfInfo& info);

/// What an inspection reads of a picture, from one opening of the file.
struct PictureFacts {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  ///< as stored, from the header
  std::string exif;  ///< a JPEG's, PNG's or WebP's first EXIF data (from its TIFF header); empty when none
  std::optional<MetadataReport> metadata;  ///< as `read_metadata` gives it; none when that fails
  /// Why a JPEG, PNG or WebP file's segments or chunks cannot be walked (the
  /// segment editor's text, without the path); none when they can, or when the
  /// file holds none of these.
  std::optional<std::string> damage;
};

/// The picture's stored size, read from its header as `picture_header_size`
/// reads it, and its metadata as `read_metadata` reads it. Of a JPEG, PNG or
/// WebP only the segments before the picture data are read.
PictureFacts read_picture_facts(const pellucora_tools::ToolPaths& tools, const std::filesystem::path& path);

/// The report of a JPEG, PNG or WebP file held in memory.
pellucora_core::EngineResult<MetadataReport> read_picture_metadata(std::span<const std::uint8_t> bytes,
                                                                  const std::filesystem::path& path);

/// Writes a copy of `input` to `output` whose metadata is exactly the report's
/// entries. Picture data, page content and media streams are copied untouched.
pellucora_core::EngineResult<void> write_metadata(const MetadataReport& report,
                                                  const pellucora_tools::ToolPaths& tools,
                                                  const std::filesystem::path& input,
                                                  const std::filesystem::path& output);
/// The same for an edit's run, whose FFmpeg runs stop at once when `cancel` is set.
pellucora_core::EngineResult<void> write_metadata(const MetadataReport& report, const pellucora_tools::ToolPaths& tools,
                                                  const std::filesystem::path& input,
                                                  const std::filesystem::path& output,
                                                  const pellucora_core::CancelFlag& cancel);

/// The picture rewrite on bytes: the new file's bytes.
pellucora_core::EngineResult<std::string> rewrite_picture(const MetadataReport& report,
                                                          std::span<const std::uint8_t> bytes,
                                                          const std::filesystem::path& path);

// ---- FFmpeg's side: the report it prints and the metadata file it reads.

/// The number after "label " in the text, up to the next comma or space; 0 when absent.
double number_after(std::string_view text, std::string_view label);

/// Reads FFmpeg's report (its standard error for "-i FILE") into the report:
/// entries, chapters and the stream count of the first input.
void parse_ffmpeg_report(std::string_view text, MetadataReport& report);

/// FFmpeg's report for "-hide_banner -i FILE" (its standard error, invalid UTF-8
/// replaced), the one run both the media facts and the metadata are read from.
/// ToolNotFound without FFmpeg; Io when it cannot be started.
pellucora_core::EngineResult<std::string> ffmpeg_report(
    const pellucora_tools::ToolPaths& tools, const std::filesystem::path& path,
    std::optional<pellucora_core::CancelFlag> cancel = std::nullopt);

/// The reports of several files from one FFmpeg run ("-hide_banner -i A -i B
/// ..."), each as that file's own run prints it; none for a file FFmpeg did
/// not get to (it stops at the first input it cannot open, and the lines
/// before that input belong to it), which is then read alone.
std::vector<std::optional<std::string>> ffmpeg_reports(const pellucora_tools::ToolPaths& tools,
                                                       std::span<const std::filesystem::path> paths);

/// The metadata of a media file from that report; fails when it lists no stream.
pellucora_core::EngineResult<MetadataReport> media_metadata_from_report(std::string_view text,
                                                                       const std::filesystem::path& path);

// ---- The exact tags. FFmpeg's printed report shows a value cut at 255 bytes,
// a carriage return as a space, without trailing blanks, vertical tabs and
// form feeds, and a name holding ":" split there; its metadata file format
// holds every tag byte for byte.

/// The tags of one file as FFmpeg's metadata file lists them.
struct ExactTags {
  using Tags = std::vector<std::pair<std::string, std::string>>;
  Tags global;
  std::vector<Tags> streams;   ///< one per "[STREAM]" section, in order
  std::vector<Tags> chapters;  ///< one per "[CHAPTER]" section, without its times
};

/// Reads the ";FFMETADATA1" text FFmpeg writes (its escapes undone); none
/// when the text does not start with that header.
std::optional<ExactTags> parse_ffmetadata(std::string_view text);

/// Puts the exact tags in place of the report's printed ones, keeping the
/// streams and chapters as read. False, with the report unchanged, when the
/// tags describe another number of streams or chapters.
bool use_exact_tags(MetadataReport& report, const ExactTags& tags);

/// What one FFmpeg run tells of a media file: its report (standard error, up
/// to the output it was asked for) and, on standard output, the metadata file
/// of its tags (empty when FFmpeg could not write it).
struct MediaProbe {
  std::string report;
  std::string tags;
};

/// FFmpeg's arguments for that run: the file opened as for its report, every
/// stream copied into FFmpeg's metadata file format on standard output,
/// without reading a single packet.
std::vector<std::string> ffmpeg_probe_args(const std::filesystem::path& path);

/// Runs FFmpeg once for the report and the exact tags of the file.
/// ToolNotFound without FFmpeg; Io when it cannot be started.
pellucora_core::EngineResult<MediaProbe> ffmpeg_probe(const pellucora_tools::ToolPaths& tools,
                                                      const std::filesystem::path& path,
                                                      std::optional<pellucora_core::CancelFlag> cancel = std::nullopt);

/// `ffmpeg_reports` with each file's exact tags, from the same one run.
std::vector<std::optional<MediaProbe>> ffmpeg_probes(const pellucora_tools::ToolPaths& tools,
                                                     std::span<const std::filesystem::path> paths);

/// The metadata of a media file from that run: the report's streams and
/// chapters with the exact tags, or the printed ones when there are none.
pellucora_core::EngineResult<MetadataReport> media_metadata_from_probe(const MediaProbe& probe,
                                                                       const std::filesystem::path& path);

/// A backslash before every character FFmpeg's metadata file reads as
/// structure: "#", ";", "=", "\", line feeds, carriage returns, NUL bytes, and
/// a "[" that starts the text (a name there would open a section).
std::string ffmetadata_escape(std::string_view text);

/// What the output's muxer needs besides the tags, by the output's format
/// (its extension) and the tags it is given.
struct MediaTarget {
  /// The QuickTime family: a chapter without a title gets an empty one.
  bool chapters_need_titles = false;
  /// The QuickTime family with reverse-DNS names ("com.apple.quicktime.make"):
  /// such a tag exists only as a `mdta` key, which the muxer writes only when
  /// told to, and then for every tag.
  bool quicktime_keys = false;
  /// AVI and WAV: the RIFF INFO fields that the reader names differently
  /// from the writer ("product", "software") are written by their ids.
  bool riff_info = false;
  /// AIFF: the tags live in an ID3 chunk, which the muxer writes only when told to.
  bool id3_chunk = false;
  /// Matroska: an attached picture goes back as an attachment, not as a video track.
  bool attachments = false;
};

MediaTarget media_target(const MetadataReport& report, const std::filesystem::path& output);

/// The ";FFMETADATA1" text of a media report. With `chapters_need_titles`
/// (an MP4 or MOV output) every chapter without a title gets an empty one.
std::string ffmetadata_text(const MetadataReport& report, bool chapters_need_titles = false);
std::string ffmetadata_text(const MetadataReport& report, const MediaTarget& target);

/// Where an attached picture of a Matroska file waits, taken out of the
/// input, to be attached to the output: beside the output, like the metadata file.
std::filesystem::path attachment_path(const std::filesystem::path& output, std::uint64_t stream);

/// The streams that go back as attachments (from 0, in input order).
std::vector<std::uint64_t> attached_streams(const MetadataReport& report, const MediaTarget& target);

/// Whether stream `i` (from 0) is a cover a copy without what the list cannot
/// name (`drop_unlisted`) leaves out: a picture is metadata too.
bool cover_left_out(const MetadataReport& report, std::uint64_t i);

/// Whether the output's format (by its extension) keeps only titled chapters:
/// the QuickTime family (MP4, MOV, M4A, 3GP and the like).
bool chapters_need_titles(const std::filesystem::path& output);

/// The metadata file beside the output: its extension replaced by "ffmeta.txt".
std::filesystem::path ffmetadata_path(const std::filesystem::path& output);

/// FFmpeg's arguments that take the attached pictures out of the input,
/// each to its `attachment_path`, before a rewrite into Matroska.
std::vector<std::string> attachment_args(const MetadataReport& report, const std::filesystem::path& input,
                                         const std::filesystem::path& output);

/// FFmpeg's arguments for the rewrite (paths made absolute).
std::vector<std::string> ffmetadata_args(const MetadataReport& report, const std::filesystem::path& input,
                                         const std::filesystem::path& metadata_file,
                                         const std::filesystem::path& output);

/// Writes `output` as the HEIF or AVIF picture `input` with its primary
/// picture as its only top-level one (and, with `without_profile`, without
/// its ICC profile), every byte of the pictures where it was, for a decoder
/// that would otherwise decode every top-level picture. Gives false, writing
/// nothing, when the copy would equal the file or the file is not laid out in
/// ISO boxes; fails with the reason when its item boxes cannot be read.
pellucora_core::EngineResult<bool> write_primary_picture_copy(const std::filesystem::path& input,
                                                              const std::filesystem::path& output,
                                                              bool without_profile);

}  // namespace pellucora_metadata
