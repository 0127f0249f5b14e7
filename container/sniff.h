// Structural sniffing: classifies a file into a coarse family from its
// first 64 KiB, so that automatic selection knows which codecs are worth a
// trial. Pure functions; nothing is written and the file is read once.
//
// Families: "dicom", "embed" (NumPy array), "vcf", "ndjson", "jsondoc",
// "table" (with its one-character delimiter) and "log" (everything else).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace kz9 {

struct Family {
  std::string family;                   // one of the seven family names
  std::optional<std::string> delimiter;  // set only for "table"
  bool operator==(const Family&) const = default;
};

// Number of head bytes that sniffing reads.
inline constexpr size_t SNIFF_HEAD = 65536;

// Classifies the file at `path` from its head. A file that cannot be read
// raises the file error.
Family detect_family(const std::string& path);

// The same classification for head bytes already in memory.
Family detect_family_head(base::BytesView head);

// True when `stripped` (UTF-32 text without leading white space) parses as
// one JSON text, or shows a quoted key followed by a colon in its first
// 8192 characters.
bool _looks_like_json(const std::u32string& stripped);

// The delimiter (",", "\t", ";" or "|") with the most consistent field
// count over the first 200 non-blank lines, or none.
std::optional<std::string> _detect_delim(const std::u32string& sample_text);

// The delimiter of a text taken to be a delimited table (its head): the
// one _detect_delim finds, or, in a head of only one or two non-blank
// lines (too few for its vote), the candidate that every line holds, the
// most consistent one as there; none when no candidate qualifies.
std::optional<std::string> table_delimiter(base::BytesView head);

}  // namespace kz9
