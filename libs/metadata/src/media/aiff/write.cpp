// AIFF and AIFC tags rewritten in place: the text chunks (NAME, AUTH, "(c) ",
// ANNO) and the `ID3 ` chunk, each in the form the file used. Nothing in an
// AIFF points at a place in the file, so the chunks after one that changed
// size simply move; the sound and every other chunk keep their bytes.
#include <algorithm>

#include "media/headers_internal.hpp"
#include "media/write.hpp"

namespace pellucora_metadata::inplace {

namespace {

using headers::be32;

std::string put_be32(std::uint64_t v) {
  return {static_cast<char>((v >> 24) & 0xff), static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>(v & 0xff)};
}

std::string chunk_bytes(std::string_view id, std::string_view body) {
  std::string out(id);
  out += put_be32(body.size());
  out += body;
  if (body.size() & 1) out += '\0';
  return out;
}

// The key FFmpeg sets from a text chunk; empty for any other chunk.
std::string_view text_chunk_key(std::string_view id) {
  if (id == "NAME") return "title";
  if (id == "AUTH") return "author";
  if (id == "(c) ") return "copyright";
  if (id == "ANNO") return "comment";
  return {};
}

struct Chunk {
  std::string_view id;
  std::uint64_t start = 0;
  std::uint64_t size = 0;  ///< as declared
  std::uint64_t end = 0;   ///< past its pad byte
};

}  // namespace

std::optional<std::vector<Splice>> aiff_splices(std::string_view f, const std::vector<TagChange>& changes) {
  if (f.size() < 12 || f.substr(0, 4) != "FORM" || (f.substr(8, 4) != "AIFF" && f.substr(8, 4) != "AIFC"))
    return std::nullopt;
  // A form that declares more than the file holds was cut: left to the remux.
  const std::uint64_t declared = be32(f.data() + 4);
  if (declared < 4 || declared > f.size() - 8) return std::nullopt;
  const std::uint64_t form_end = 8 + declared;
  std::vector<Chunk> chunks;
  for (std::uint64_t at = 12; form_end - at >= 8;) {
    const std::uint64_t size = be32(f.data() + at + 4);
    // A form of countless empty chunks is no sound file's: left to the remux.
    if (size > form_end - at - 8 || chunks.size() > 100000) return std::nullopt;
    const Chunk c{f.substr(at, 4), at, size, std::min(form_end, at + 8 + size + (size & 1))};
    chunks.push_back(c);
    at = c.end;
  }

  // Every chunk that holds a changed tag takes the change: FFmpeg keeps the
  // last one it reads, so a name left in another would come back.
  std::vector<std::optional<std::string>> replaced(chunks.size());
  std::vector<bool> found(changes.size(), false);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    const std::string_view body = f.substr(c.start + 8, c.size);
    if (c.id == "ID3 ") {
      std::vector<bool> here;
      auto tag = id3_rewritten(body, changes, here);
      if (!tag) return std::nullopt;
      bool any = false;
      for (std::size_t k = 0; k < changes.size(); ++k) {
        found[k] = found[k] || here[k];
        any = any || here[k];
      }
      if (any) replaced[i] = chunk_bytes(c.id, tag->bytes + std::string(body.substr(tag->length)));
      continue;
    }
    const std::string_view key = text_chunk_key(c.id);
    if (key.empty()) continue;
    for (std::size_t k = 0; k < changes.size(); ++k) {
      const TagChange& change = changes[k];
      if (change.group.kind != MetadataGroup::Kind::File) return std::nullopt;
      if (change.name != key) continue;
      found[k] = true;
      if (!change.value) {
        replaced[i] = std::string();
      } else {
        // A zero byte would end the text FFmpeg reads.
        if (change.value->find('\0') != std::string::npos || change.value->size() > 0xfffffff0u) return std::nullopt;
        replaced[i] = chunk_bytes(c.id, *change.value);
      }
    }
  }
  if (std::find(found.begin(), found.end(), false) != found.end()) return std::nullopt;

  std::vector<Splice> out;
  std::int64_t growth = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (!replaced[i]) continue;
    const std::uint64_t old_size = chunks[i].end - chunks[i].start;
    growth += static_cast<std::int64_t>(replaced[i]->size()) - static_cast<std::int64_t>(old_size);
    out.push_back(Splice{chunks[i].start, old_size, std::move(*replaced[i])});
  }
  const std::int64_t size = static_cast<std::int64_t>(declared) + growth;
  if (size < 4 || size > 0xffffffffLL) return std::nullopt;
  if (growth != 0) out.insert(out.begin(), Splice{4, 4, put_be32(static_cast<std::uint64_t>(size))});
  return out;
}

}  // namespace pellucora_metadata::inplace
