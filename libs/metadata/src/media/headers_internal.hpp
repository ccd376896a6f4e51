#pragma once
// Shared by the header readers of MP4/MOV, MP3 and WAV: bounded reads of the
// file, FFmpeg's tag dictionary and its way of showing a length.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pellucora/metadata/media_headers.hpp"

namespace pellucora_metadata::headers {

/// Reads of one open file (or of a file's bytes in memory) at given places;
/// each read is exact or fails.
class Source {
 public:
  Source(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  explicit Source(std::string_view bytes) : fd_(-1), size_(bytes.size()), bytes_(bytes.data()) {}
  std::uint64_t size() const { return size_; }
  /// Exactly `n` bytes at `at` into `out`; false past the end, on an error, or
  /// when `n` is over `most` (`kMaxRead` unless a structure's own limit is given).
  bool read(std::uint64_t at, std::uint64_t n, std::string& out, std::uint64_t most = kMaxRead) const;
  /// The bytes from `at` on, read as a file of their own (a FLAC stream behind an ID3v2 tag).
  Source from(std::uint64_t at) const;

  /// The most one read takes: tags and header boxes are far smaller.
  static constexpr std::uint64_t kMaxRead = 4u << 20;

 private:
  int fd_;
  std::uint64_t size_;
  const char* bytes_ = nullptr;
  std::uint64_t base_ = 0;
};

/// Reads of the bytes before `end` through one window of at least 1 MiB, so
/// that walking a long list of small items costs one read per window.
class Window {
 public:
  Window(const Source& src, std::uint64_t end) : src_(src), end_(end) {}
  /// The `n` bytes at `at`, valid until the next call; null past `end` or
  /// on a failed read.
  const char* bytes(std::uint64_t at, std::uint64_t n);

 private:
  const Source& src_;
  std::uint64_t end_;
  std::string window_;
  std::uint64_t at_ = 0;
};

/// FFmpeg's tag dictionary: keys compared without regard to ASCII case;
/// setting a key already there moves the last entry into its place and adds
/// the new one at the end (the order its report then shows). Keys are found
/// by hash, so a file of a million distinct tags costs a million steps; once
/// `kListed` keys are held, a tag of a key not held is only counted, as a
/// picture's blocks past the listed ones are.
class TagDict {
 public:
  static constexpr std::size_t kListed = 10000;

  void set(std::string key, std::string value);
  /// Sets only when the key is not there yet.
  void set_if_absent(std::string key, std::string value);
  /// Sets the key to the value it has, `separator` and `value`, or to
  /// `value` when it has none; in either case as `set` does, under this
  /// spelling of the key and at the end.
  void append(std::string key, std::string_view value, std::string_view separator);
  /// Takes the key out as FFmpeg does: the last entry moves into its place.
  void erase(std::string_view key);
  /// The value of the key spelt exactly so; none otherwise.
  const std::string* exactly(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty() && left_out_ == 0; }
  /// The tags past the listed ones (a key seen again among them counts again).
  std::uint64_t left_out() const { return left_out_; }
  void add_left_out(std::uint64_t n) { left_out_ += n; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  std::unordered_map<std::string, std::size_t> index_;  ///< lower-cased key to its place
  std::uint64_t left_out_ = 0;
};

/// One stream as the report lists it.
struct StreamTags {
  std::string kind;  ///< "Video" or "Audio"
  TagDict tags;
  bool attached_picture = false;  ///< a cover, which FFmpeg shows as a video stream
};

/// a × b ÷ c to the nearest, halves away from zero (FFmpeg's av_rescale);
/// none when it does not fit.
std::optional<std::int64_t> rescale(std::int64_t a, std::int64_t b, std::int64_t c);

/// The length of `microseconds` as the report shows and this program reads it.
std::optional<double> report_duration(std::int64_t microseconds);

/// The text up to its first zero byte, as FFmpeg keeps a C string.
std::string_view c_string(std::string_view bytes);

/// UTF-8 of one code point.
void append_utf8(std::string& out, std::uint32_t code_point);

std::uint16_t be16(const char* p);
std::uint32_t be32(const char* p);
std::uint64_t be64(const char* p);
std::uint32_t le32(const char* p);
std::uint16_t le16(const char* p);

/// The report of the global tags and the streams' tags.
MetadataReport media_report(const TagDict& global, const std::vector<StreamTags>& streams);

std::optional<MediaHeaders> read_iso_media(const Source& src);

/// The name FFmpeg gives a user-data or iTunes tag of this type that holds
/// text; null for any other.
const char* iso_tag_key(std::uint32_t type);
/// With `tags_only` (an edit's reading and its check of the copy) what only
/// the length depends on does not turn the file away: the tags at the end of
/// an MP3 are read as FFmpeg reads them, and an MP3 or FLAC file whose length
/// FFmpeg would work out otherwise is still read for its tags.
std::optional<MediaHeaders> read_mp3(const Source& src, bool tags_only = false);

/// The fields of an ID3v1 (or v1.1) tag of 128 bytes, as FFmpeg lists them.
void id3v1_tags(std::string_view v1, TagDict& tags);
std::optional<MediaHeaders> read_wav(const Source& src);
std::optional<MediaHeaders> read_flac(const Source& src, bool tags_only = false);
/// One stream of an Ogg file, as its header packets come in.
struct OggStream {
  std::uint32_t serial = 0;
  std::vector<std::string> packets;  ///< its identification header, then as many more as wanted
  std::vector<bool> ended_page;      ///< for each packet, whether its page ended with it
  /// Where the pages that carried those packets lie, its first page first.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pages;
  std::uint64_t after_bos = 0;  ///< where the file's first pages end
  std::size_t wanted = 0;
  std::string partial;
  bool continued = false;  ///< the last segment read went on past its page
};

/// The first header packets of every stream of an Ogg file: the first pages,
/// one per stream (as many as FFmpeg lists streams), each holding that
/// stream's identification header whole, then `more(id)` packets of each
/// stream, their pages in any order. Each page is read once: the one walk of
/// reading and writing. None when the pages do not hold that, or `more` says none.
std::optional<std::vector<OggStream>> ogg_headers(
    const Source& src, const std::function<std::optional<std::size_t>(std::string_view)>& more);

/// Ogg: every stream Vorbis or Opus, each stream's comments its tags, the
/// length the longest stream's.
std::optional<MediaHeaders> read_ogg(const Source& src);
/// The comments of every stream of an Ogg file, of whatever codec, as their
/// lists count them; none when the headers cannot be walked.
std::optional<std::uint64_t> ogg_comment_count(const Source& src);
/// The items of an MP4's iTunes list and its user-data strings, counted box
/// by box; none when its boxes cannot be walked.
std::optional<std::uint64_t> iso_tag_count(const Source& src);
/// The picture size an H.264 or H.265 decoder gives for the first sequence
/// parameter set of a decoder configuration record (`avcC`, `hvcC`).
std::optional<std::pair<std::uint32_t, std::uint32_t>> avc_config_size(std::string_view record);
std::optional<std::pair<std::uint32_t, std::uint32_t>> hevc_config_size(std::string_view record);
/// Matroska and WebM; without `tags_only` only files whose picture size can
/// be told as the decoder's (H.264, H.265, VP8, VP9, AV1) or without pictures.
std::optional<MediaHeaders> read_matroska(const Source& src, bool tags_only);
/// The tags FFmpeg lists for a Matroska or WebM file, counted from the heads
/// of its `Tags` elements alone (chapters and attachments passed over); none
/// for a file that is not one.
std::optional<std::uint64_t> matroska_tag_count(const Source& src);

/// Where a FLAC stream starts behind an ID3v2 tag, as taggers leave it; none
/// when the file is not one.
std::optional<std::uint64_t> flac_after_id3(const Source& src);

/// One metadata block of a FLAC file: where its 4-byte header lies and the
/// length of what follows it.
struct FlacBlock {
  unsigned type = 0;
  bool last = false;
  std::uint64_t at = 0;
  std::uint32_t size = 0;
};

/// Visits the metadata blocks of a FLAC file (its "fLaC" at the start) in
/// order, the one walk of both reading and writing; false when a block runs
/// past the end of the file, the last block comes without its flag, or
/// `visit` says false.
bool flac_blocks(const Source& src, const std::function<bool(const FlacBlock&)>& visit);

/// A Vorbis comment list (FLAC's VORBIS_COMMENT block, Ogg's comment packet
/// after its mark) split into its parts, each a view into the bytes given.
struct VorbisCommentList {
  std::string_view vendor;  ///< with its length in front, as stored
  std::vector<std::string_view> comments;
  std::string_view rest;  ///< whatever follows the last comment
};
std::optional<VorbisCommentList> split_vorbis_comments(std::string_view bytes);

/// The comments as FFmpeg lists them: none when FFmpeg reads one of them as
/// something other than a tag (a picture, a chapter) or the list is broken.
std::optional<TagDict> vorbis_comments(std::string_view bytes);

/// Whether FFmpeg lists a comment of this key as a tag, rather than reading
/// it as a picture, a chapter or a channel mask.
bool vorbis_key_is_tag(std::string_view key);

/// The name FFmpeg lists a comment's key under ("TRACKNUMBER" is "track").
std::string vorbis_tag_name(std::string_view key);

/// One Ogg page: where it lies, its header's fields and its lacing values.
struct OggPage {
  std::uint64_t at = 0;
  std::uint64_t data_at = 0;  ///< where its segments start
  std::uint64_t end = 0;
  unsigned char type = 0;  ///< 1: continues a packet, 2: first page, 4: last page
  std::uint64_t granule = 0;
  std::uint32_t serial = 0;
  std::uint32_t sequence = 0;
  std::string lacing;
};

/// The page at `at`, the one page reader of reading and writing; none when
/// no page of version 0 starts there or it runs past the end of the file.
std::optional<OggPage> ogg_page(const Source& src, std::uint64_t at);

/// The first packets of an Ogg file's one stream, put together from its pages.
class OggPackets {
 public:
  explicit OggPackets(const Source& src) : src_(src) {}

  /// The next whole packet; none at a page that does not fit or another stream.
  std::optional<std::string> next();
  bool first_page_alone() const { return pages_ == 1 && bos_; }
  std::uint32_t serial() const { return serial_; }
  /// Whether the last packet ended its page, and where that page ends.
  bool page_done() const { return segment_ == lacing_.size(); }
  std::uint64_t page_end() const { return at_; }

 private:
  bool page();

  const Source& src_;
  std::uint64_t at_ = 0, data_at_ = 0;
  std::string buf_, lacing_;
  std::size_t segment_ = 0;
  std::uint64_t pages_ = 0;
  std::uint32_t serial_ = 0;
  bool bos_ = false;
};

// FFmpeg's names of the picture types of an ID3v2 picture frame, which FLAC's
// PICTURE blocks share.
inline constexpr std::string_view kPictureTypes[] = {"Other",
                                              "32x32 pixels 'file icon'",
                                              "Other file icon",
                                              "Cover (front)",
                                              "Cover (back)",
                                              "Leaflet page",
                                              "Media (e.g. label side of CD)",
                                              "Lead artist/lead performer/soloist",
                                              "Artist/performer",
                                              "Conductor",
                                              "Band/Orchestra",
                                              "Composer",
                                              "Lyricist/text writer",
                                              "Recording Location",
                                              "During recording",
                                              "During performance",
                                              "Movie/video screen capture",
                                              "A bright coloured fish",
                                              "Illustration",
                                              "Band/artist logotype",
                                              "Publisher/Studio logotype"};

// FFmpeg's names of the ID3v1 genres, by number.
inline constexpr std::string_view kId3v1Genres[] = {
    "Blues",
    "Classic Rock",
    "Country",
    "Dance",
    "Disco",
    "Funk",
    "Grunge",
    "Hip-Hop",
    "Jazz",
    "Metal",
    "New Age",
    "Oldies",
    "Other",
    "Pop",
    "R&B",
    "Rap",
    "Reggae",
    "Rock",
    "Techno",
    "Industrial",
    "Alternative",
    "Ska",
    "Death Metal",
    "Pranks",
    "Soundtrack",
    "Euro-Techno",
    "Ambient",
    "Trip-Hop",
    "Vocal",
    "Jazz+Funk",
    "Fusion",
    "Trance",
    "Classical",
    "Instrumental",
    "Acid",
    "House",
    "Game",
    "Sound Clip",
    "Gospel",
    "Noise",
    "AlternRock",
    "Bass",
    "Soul",
    "Punk",
    "Space",
    "Meditative",
    "Instrumental Pop",
    "Instrumental Rock",
    "Ethnic",
    "Gothic",
    "Darkwave",
    "Techno-Industrial",
    "Electronic",
    "Pop-Folk",
    "Eurodance",
    "Dream",
    "Southern Rock",
    "Comedy",
    "Cult",
    "Gangsta",
    "Top 40",
    "Christian Rap",
    "Pop/Funk",
    "Jungle",
    "Native American",
    "Cabaret",
    "New Wave",
    "Psychedelic",
    "Rave",
    "Showtunes",
    "Trailer",
    "Lo-Fi",
    "Tribal",
    "Acid Punk",
    "Acid Jazz",
    "Polka",
    "Retro",
    "Musical",
    "Rock & Roll",
    "Hard Rock",
    "Folk",
    "Folk-Rock",
    "National Folk",
    "Swing",
    "Fast Fusion",
    "Bebop",
    "Latin",
    "Revival",
    "Celtic",
    "Bluegrass",
    "Avantgarde",
    "Gothic Rock",
    "Progressive Rock",
    "Psychedelic Rock",
    "Symphonic Rock",
    "Slow Rock",
    "Big Band",
    "Chorus",
    "Easy Listening",
    "Acoustic",
    "Humour",
    "Speech",
    "Chanson",
    "Opera",
    "Chamber Music",
    "Sonata",
    "Symphony",
    "Booty Bass",
    "Primus",
    "Porn Groove",
    "Satire",
    "Slow Jam",
    "Club",
    "Tango",
    "Samba",
    "Folklore",
    "Ballad",
    "Power Ballad",
    "Rhythmic Soul",
    "Freestyle",
    "Duet",
    "Punk Rock",
    "Drum Solo",
    "A Cappella",
    "Euro-House",
    "Dance Hall",
    "Goa",
    "Drum & Bass",
    "Club-House",
    "Hardcore Techno",
    "Terror",
    "Indie",
    "BritPop",
    "Negerpunk",
    "Polsk Punk",
    "Beat",
    "Christian Gangsta Rap",
    "Heavy Metal",
    "Black Metal",
    "Crossover",
    "Contemporary Christian",
    "Christian Rock",
    "Merengue",
    "Salsa",
    "Thrash Metal",
    "Anime",
    "Jpop",
    "Synthpop",
    "Abstract",
    "Art Rock",
    "Baroque",
    "Bhangra",
    "Big Beat",
    "Breakbeat",
    "Chillout",
    "Downtempo",
    "Dub",
    "EBM",
    "Eclectic",
    "Electro",
    "Electroclash",
    "Emo",
    "Experimental",
    "Garage",
    "Global",
    "IDM",
    "Illbient",
    "Industro-Goth",
    "Jam Band",
    "Krautrock",
    "Leftfield",
    "Lounge",
    "Math Rock",
    "New Romantic",
    "Nu-Breakz",
    "Post-Punk",
    "Post-Rock",
    "Psytrance",
    "Shoegaze",
    "Space Rock",
    "Trop Rock",
    "World Music",
    "Neoclassical",
    "Audiobook",
    "Audio Theatre",
    "Neue Deutsche Welle",
    "Podcast",
    "Indie Rock",
    "G-Funk",
    "Dubstep",
    "Garage Rock",
    "Psybient",
};

/// An ID3v1 tag: the file's last 128 bytes, starting "TAG".
inline constexpr std::uint64_t kId3v1Size = 128;

}  // namespace pellucora_metadata::headers
