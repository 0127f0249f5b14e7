// Registers an archive's table on a caller's DuckDB connection.
#pragma once

#include <duckdb.h>

#include <string>

#include "bridges/duckdb_bridge.h"

namespace kz9_bridges {

// Reads the archive with read_kz9 and makes it a temporary table `name` on
// `con` (replacing one of that name); returns the reader's statistics.
// A read of no columns (an empty file's archive) becomes a table of its
// rows with one column, "(no columns)", of NULLs: DuckDB has no table
// without columns. Nothing is registered when the read fails. The connection stays the
// caller's: it is neither opened nor closed here.
kz9::Stats attach_kz9(duckdb_connection con, const std::string& name, const std::string& path,
                      const ReadOptions& options = {});

}  // namespace kz9_bridges
