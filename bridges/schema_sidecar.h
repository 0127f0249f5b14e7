// The schema sidecar beside an archive made from a typed table
// (ARCHIVE + ".schema.json"): one line of ASCII JSON,
//   {"columns": [{"name": "id", "type": "int64"}, ...], "rows": 3,
//    "header": false, "cluster_by": null}
// with Arrow's type texts. No DuckDB here: readers of sidecars (the S3
// gateway, the database archiver) link only this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace kz9_bridges {

inline constexpr size_t SIDECAR_MAX_CHARS = 1048576;

std::string sidecar_path(const std::string& kz9_path);

// The sidecar text for columns (name, type text) and the row count.
std::string sidecar_text(const std::vector<std::pair<std::string, std::string>>& columns, int64_t rows,
                         const std::optional<std::vector<std::string>>& cluster_by);

// The sidecar's JSON value, or absent when there is none. A sidecar longer
// than SIDECAR_MAX_CHARS raises ValueError; one that is not UTF-8 or not
// JSON raises UnicodeDecodeError or JSONDecodeError.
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
