#pragma once
// PDFs whose objects are packed in object streams laid out as a test needs them: in
// any order, with any bytes between them, the cross-reference data in a stream.
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellucora_pdf_testing {

/// Zlib data found as runs only: quick, even for megabytes of padding.
inline std::string deflated(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15, 8, Z_RLE);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

/// One object of an object stream, and the bytes stored after it (before the next).
/// `offset`, when given, is what the stream's header says in place of where it is.
struct Packed {
  int number;
  std::string text;
  std::string after;
  std::optional<std::size_t> offset = {};
};

/// A file of `plain` objects (1 the catalogue) and of object streams (stream number →
/// its objects in stored order, listed in that order in its header or, with
/// `listed_backwards`, in the other), with its cross-reference data in a stream.
inline std::string packed_file(const std::map<int, std::string>& plain,
                               const std::map<int, std::vector<Packed>>& streams, bool listed_backwards = false) {
  std::map<int, std::string> stored = plain;
  std::map<int, std::pair<int, int>> packed;  // object → its stream and place in it
  for (const auto& [s, objects] : streams) {
    std::string body;
    std::vector<std::string> pairs;
    for (std::size_t k = 0; k < objects.size(); ++k) {
      pairs.push_back(fmt::format("{} {} ", objects[k].number, objects[k].offset.value_or(body.size())));
      body += objects[k].text + objects[k].after;
    }
    if (listed_backwards) std::reverse(pairs.begin(), pairs.end());
    std::string header;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      header += pairs[k];
      const std::size_t listed = listed_backwards ? objects.size() - 1 - k : k;
      packed[objects[listed].number] = {s, static_cast<int>(k)};
    }
    header += '\n';
    const std::string data = deflated(header + body);
    stored[s] = fmt::format("<< /Type /ObjStm /N {} /First {} /Filter /FlateDecode /Length {} >>\nstream\n",
                            objects.size(), header.size(), data.size()) +
                data + "\nendstream";
  }
  const int xref = std::max(stored.rbegin()->first, packed.empty() ? 0 : packed.rbegin()->first) + 1;
  std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
  std::map<int, std::size_t> at;
  for (const auto& [n, body] : stored) {
    at[n] = out.size();
    out += fmt::format("{} 0 obj\n{}\nendobj\n", n, body);
  }
  at[xref] = out.size();
  std::string rows;
  auto row = [&](int type, std::size_t f1, int f2) {
    rows.push_back(static_cast<char>(type));
    for (int shift = 24; shift >= 0; shift -= 8) rows.push_back(static_cast<char>(f1 >> shift));
    rows.push_back(static_cast<char>(f2 >> 8));
    rows.push_back(static_cast<char>(f2));
  };
  row(0, 0, 0xffff);
  for (int n = 1; n < xref; ++n) {
    if (auto p = packed.find(n); p != packed.end()) row(2, static_cast<std::size_t>(p->second.first), p->second.second);
    else if (at.contains(n)) row(1, at[n], 0);
    else row(0, 0, 1);
  }
  row(1, at[xref], 0);
  const std::string table = deflated(rows);
  out += fmt::format(
             "{} 0 obj\n<< /Type /XRef /Size {} /W [1 4 2] /Root 1 0 R /Filter /FlateDecode /Length {} >>\n"
             "stream\n",
             xref, xref + 1, table.size()) +
         table + "\nendstream\nendobj\n";
  out += fmt::format("startxref\n{}\n%%EOF\n", at[xref]);
  return out;
}

}  // namespace pellucora_pdf_testing
