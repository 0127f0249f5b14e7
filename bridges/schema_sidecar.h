// The schema sidecar beside an archive made from a typed table
// (ARCHIVE + ".schema.json"): one line of ASCII JSON,
//   {"columns": [{"name": "id", "type": "int64"}, ...], "rows": 3,
//    "header": false, "cluster_by": null, "contents_sha256": "<64 hex>"}
// with Arrow's type texts. "contents_sha256" names the archive the sidecar
// belongs to: the SHA-256 of the archive's contents that the archive itself
// ends in. A reader never pairs a sidecar with an archive of other
// contents (a publication cut between the sidecar's rename and the
// archive's leaves such a pair); sidecars without the key (earlier
// versions, the database archiver's) are read as before. docs/sidecar.md
// has the bytes. No DuckDB here: readers of sidecars (the S3 gateway, the
// database archiver) link only this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace kz9_bridges {

inline constexpr size_t SIDECAR_MAX_CHARS = 1048576;

// The sidecar of an archive is at the archive's path + this suffix.
inline constexpr std::string_view SIDECAR_SUFFIX = ".schema.json";
std::string sidecar_path(const std::string& kz9_path);

// The sidecar text for columns (name, type text) and the row count, for
// the archive at `kz9_path` (whose contents' digest it records).
std::string sidecar_text(const std::vector<std::pair<std::string, std::string>>& columns, int64_t rows,
                         const std::optional<std::vector<std::string>>& cluster_by, const std::string& kz9_path);

// The SHA-256 (64 lower-case hex digits) of its contents that the archive
// at `path` ends in, or absent for a file without one. Reads its last
// bytes only; errors name `path`.
std::optional<std::string> contents_sha256(const std::string& path);

// The sidecar's JSON value, or absent when there is none. A sidecar longer
// than SIDECAR_MAX_CHARS raises ValueError; one that is not UTF-8 or not
// JSON raises UnicodeDecodeError or JSONDecodeError; one whose
// "contents_sha256" is not the archive's raises ValueError "schema sidecar
// <path> was written for an archive of other contents than <kz9_path>:
// make the two again".
std::optional<base::Json> load_schema(const std::string& kz9_path);

// The names the sidecar gives the archive's `ncols` columns, in order;
// absent without a sidecar (or with an empty object, which the typed read
// also ignores) and for an archive without columns. ValueError when its
// "columns" is not a list of objects with a text "name" or names another
// count of columns (and the load_schema errors).
std::optional<std::vector<std::string>> sidecar_names(const std::string& kz9_path, uint64_t ncols);

// The DuckDB type a sidecar type text restores: int8..uint64, float,
// double, halffloat (as FLOAT), string, large_string (as VARCHAR), bool,
// date32[day], date64[ms] (as DATE) and timestamp[s|ms|us|ns(, tz=...)]
// (without zone). Absent for any other text.
std::optional<std::string> duckdb_type_for(const std::string& type_text);

}  // namespace kz9_bridges
