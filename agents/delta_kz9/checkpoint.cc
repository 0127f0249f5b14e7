// Checkpoint files read through DuckDB, and the resolver entry points.
#include <iostream>

#include "agents/delta_kz9/delta_kz9.h"
#include "agents/delta_kz9/delta_log.h"
#include "bridges/duckdb_session.h"
#include "core/errors.h"
#include "core/text.h"

namespace delta_kz9 {
namespace {

using kz9_bridges::DuckSession;

// A scan of one checkpoint file as it is (see literal_file), to be bound
// to the name literal_file() gave it.
const std::string kScan = std::string("read_parquet($1, ") + kz9_bridges::LITERAL_READ + ")";

// The column types of a Parquet file, by column name.
std::vector<std::pair<std::string, std::string>> columns_of(DuckSession& s, const std::string& file) {
  std::vector<std::pair<std::string, std::string>> out;
  // DESCRIBE returns one row per column, in the file's column order: the name in cell 0, the type
  // text in cell 1. A null cell becomes an empty string.
  for (const auto& row : s.rows("DESCRIBE SELECT * FROM " + kScan, {file}))
    out.emplace_back(row.at(0).value_or(""), row.at(1).value_or(""));
  return out;
}

// A struct column's type text names the field (DuckDB writes "name TYPE").
bool struct_has(const std::string& type, const std::string& field) {
  // The "(" or ", " before the name and the space after it make the match a whole name: `path` is
  // found in "STRUCT(path VARCHAR, size BIGINT)" but not in "STRUCT(fullpath VARCHAR)".
  return type.rfind("STRUCT(", 0) == 0 &&
         (type.find("(" + field + " ") != std::string::npos || type.find(", " + field + " ") != std::string::npos);
}

CheckpointContent read_checkpoint(const std::vector<std::string>& files) {
  CheckpointContent content;
  DuckSession s;
  // One thread and kept insertion order return rows in file order. The order of content.adds and
  // the choice of rows.back() below both depend on it.
  s.exec("SET threads = 1");
  s.exec("SET preserve_insertion_order = true");
  for (const std::string& path : files) {
    const std::string file = s.literal_file(path);
    for (const auto& [name, type] : columns_of(s, file)) {
      // Checking the type first lets a file without this column or field add nothing, where naming
      // it in the query would fail.
      if (name == "add" && struct_has(type, "path")) {
        for (const auto& row : s.rows("SELECT struct_extract(\"add\", 'path') FROM " + kScan +
                                          " WHERE struct_extract(\"add\", 'path') IS NOT NULL",
                                      {file}))
          content.adds.push_back(*row.at(0));
      } else if (name == "protocol") {
        std::string where = " FROM " + kScan + " WHERE protocol IS NOT NULL";
        bool has_version = struct_has(type, "minReaderVersion");
        bool has_features = struct_has(type, "readerFeatures");
        if (!has_version && !has_features) continue;
        // Selecting NULL for an absent version still yields one row per protocol action, so an
        // empty result means the file holds none.
        auto rows = s.rows(std::string("SELECT ") +
                               (has_version ? "struct_extract(protocol, 'minReaderVersion')" : "NULL") + where,
                           {file});
        // Skipping here keeps the protocol an earlier part gave: with parts 1 and 2, and protocol
        // rows only in part 1, part 1's value stands.
        if (rows.empty()) continue;
        base::Json p = base::Json::object();
        // The last protocol row decides the version; a null one leaves the key out.
        if (rows.back().at(0)) p["minReaderVersion"] = base::parse_int(*rows.back().at(0));
        if (has_features) {
          // The array exists even when unnest yields no rows, as it does for a NULL or empty list.
          p["readerFeatures"] = base::Json::array();
          for (const auto& row :
               s.rows("SELECT unnest(struct_extract(protocol, 'readerFeatures'))" + where, {file}))
            if (row.at(0)) p["readerFeatures"].push_back(*row.at(0));
        }
        content.protocol = p;
      }
    }
  }
  return content;
}

}  // namespace

std::vector<std::string> active_data_files(const std::string& table_path) {
  return resolve_active(base::abspath(table_path), read_checkpoint);
}

std::vector<std::string> _active_from_log(const std::string& table_path) {
  return active_from_log(base::abspath(table_path), std::cerr);
}

}  // namespace delta_kz9
