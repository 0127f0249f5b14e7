// Codec registry: domain names <-> codec ids, make_codec, and three small
// probes on container files.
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

#include "codecs/codec.h"
#include "container/constants.h"
#include "core/bytes.h"
#include "core/ordered_map.h"

namespace kz9 {

// Domain name -> codec id, twelve entries in id order.
inline const base::OrderedMap<int> CODEC_ID{
    {"ssh", 0},     {"json", 1},       {"osm", 2},   {"log", 3},   {"columnar", 4}, {"vcf", 5},
    {"jsondoc", 6}, {"qcolumnar", 7}, {"qjson", 8}, {"dicom", 9}, {"embed", 10},   {"qjson2", 11},
};

// Codec id -> domain name: CODEC_ID with each pair swapped.
inline const std::map<int, std::string> ID_DOMAIN = [] {
  std::map<int, std::string> m;
  for (const auto& [name, id] : CODEC_ID) m.emplace(id, name);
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

// True when the file's codec id is that of "qcolumnar" or "qjson".
bool is_queryable_kz9(const std::string& path);

// At most the first `n` bytes of the file; I/O errors pass (OSError,
// FileNotFoundError).
Bytes _read_head(const std::string& path, size_t n);

}  // namespace kz9
