// Codec registry: the codec table (one row per codec), domain names <->
// codec ids, make_codec, and three small probes on container files.
//
//   id  domain       id  domain       id  domain
//   0   ssh          4   columnar     8   qjson
//   1   json         5   vcf          9   dicom
//   2   osm          6   jsondoc      10  embed
//   3   log          7   qcolumnar    11  qjson2
//
// Ids 12 (bundle) and RAW_ID (255) are container kinds, not domains.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/codec.h"
#include "container/constants.h"
#include "core/bytes.h"
#include "core/ordered_map.h"

namespace kz9 {

// Options of make_codec that a codec takes (CodecRow::options).
enum CodecOption : unsigned {
  OPT_TEMPLATES = 1u << 0,      // template_csv
  OPT_DELIMITER = 1u << 1,      // delimiter
  OPT_QUOTE_AWARE = 1u << 2,    // quote_aware
  OPT_ROW_GROUP = 1u << 3,      // row_group
  OPT_BLOOM = 1u << 4,          // bloom
  OPT_BLOCK_BACKEND = 1u << 5,  // block_backend (set on the object after construction)
};

struct MakeCodecOptions;

// One row of the codec table: everything the container layer, the readers
// and the command line know about a codec. To add a codec, add its row to
// codec_table() in registry.cc (and its library to container/CMakeLists.txt).
struct CodecRow {
  using Factory = CodecPtr (*)(const MakeCodecOptions&);

  int id = 0;               // codec id byte of its containers
  std::string domain{};     // its name on the command line and in reports
  bool streamable = false;  // encode_lines: compress --stream and the framed container take it
  bool queryable = false;   // the readers, query and info read it in place
  // Compress treats its structured container as queryable (each template
  // of "qjson2" is): keep_queryable keeps it, a raw win prints the note.
  bool keeps_queryable = false;
  bool bounded_encode = false;  // encode_streaming: compress --stream takes the bounded-memory pipeline
  unsigned options = 0;         // CodecOption bits of the make_codec options it takes
  Factory factory = nullptr;    // builds the codec; null when it is not part of this build
  // Automatic selection: the sniffed family it competes in ("" for none),
  // whether it competes only under the "query" policy, and a text the
  // file's first 64 KiB must hold for it to compete.
  std::string family{};
  bool auto_query_only = false;
  std::string auto_marker{};
  // The names of the streams its encoder can write (any of them may be
  // left out): in a name, "#" stands for a decimal number, and a final "*"
  // for any rest. A directory holding another name is not this codec's.
  std::vector<std::string> streams{};
};

// Every codec, in id order (ids 0 to 11). Ids 12 (bundle) and RAW_ID (255)
// are container kinds, not codecs, and have no row.
const std::vector<CodecRow>& codec_table();

// The row of `domain` / of codec id `id`, or null.
const CodecRow* find_codec(std::string_view domain);
const CodecRow* find_codec(int id);

// Whether `name` is one of the stream names of `row` (CodecRow::streams).
bool writes_stream(const CodecRow& row, std::string_view name);

// Domain name -> codec id, in id order (the command line's domain choices).
inline const base::OrderedMap<int> CODEC_ID = [] {
  base::OrderedMap<int> m;
  for (const CodecRow& row : codec_table()) m.set(row.domain, row.id);
  return m;
}();

// Codec id -> domain name: CODEC_ID with each pair swapped.
inline const std::map<int, std::string> ID_DOMAIN = [] {
  std::map<int, std::string> m;
  for (const CodecRow& row : codec_table()) m.emplace(row.id, row.domain);
  return m;
}();

// Options of make_codec; a domain ignores those it does not use.
struct MakeCodecOptions {
  std::optional<std::string> template_csv;  // "ssh": template CSV path
  std::string delimiter = ",";              // "columnar", "qcolumnar" (may be several characters)
  bool quote_aware = false;                 // RFC 4180 quoting in delimited tables
  std::optional<uint64_t> row_group;        // queryable codecs; absent = the codec's default
  bool bloom = false;                       // "qcolumnar"
  std::string block_backend = "auto";       // "qcolumnar", "qjson", "qjson2"; passed on unvalidated
  bool operator==(const MakeCodecOptions&) const = default;
};

// A fresh codec object for `domain` (exact match, no trimming or case
// folding). Unknown domain: ValueError "unknown domain: " + domain. A
// registry domain whose codec is not part of this build: NotImplementedError
// naming the domain. Constructor errors pass unchanged.
CodecPtr make_codec(const std::string& domain, const MakeCodecOptions& options = {});

// The codec id byte of the container at `path` (after MAGIC or
// MAGIC_STREAM), or absent when the file is not a container or cannot be
// read. Reads at most five bytes.
std::optional<int> kz9_codec_id(const std::string& path);

// True for the domains whose structured container compress treats as
// queryable in place, so keep_queryable keeps it (the codec table's
// keeps_queryable column); false for a name that is no domain.
bool keeps_queryable(std::string_view domain);

// True when the file's codec id is that of a queryable codec ("qcolumnar"
// or "qjson").
bool is_queryable_kz9(const std::string& path);

// At most the first `n` bytes of the file; I/O errors pass (OSError,
// FileNotFoundError).
Bytes _read_head(const std::string& path, size_t n);

}  // namespace kz9
