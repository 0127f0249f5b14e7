// One in-memory DuckDB database and connection with fixed settings:
// extensions are never installed or loaded on their own, time zone UTC.
// Every value that comes from outside (paths, texts) travels as a bound
// parameter; names are quoted identifiers.
#pragma once

#include <duckdb.h>

#include <optional>
#include <string>
#include <vector>

#include "bridges/arrow_table.h"

namespace kz9_bridges {

// "name" with inner double quotes doubled.
std::string quote_ident(const std::string& name);
// 'text' with inner single quotes doubled.
std::string quote_literal(const std::string& text);

class DuckSession {
 public:
  DuckSession();
  ~DuckSession();
  DuckSession(const DuckSession&) = delete;
  DuckSession& operator=(const DuckSession&) = delete;

  duckdb_connection con() const { return con_; }
  // Runs one statement with `params` bound to $1, $2, ... as texts.
  // RuntimeError with DuckDB's message on failure.
  void exec(const std::string& sql, const std::vector<std::string>& params = {});
  // Every row of the result, values as text (absent for NULL).
  std::vector<std::vector<std::optional<std::string>>> rows(const std::string& sql,
                                                            const std::vector<std::string>& params = {});
  // The result as a table (DuckDB's Arrow export, one batch per chunk).
  Table table(const std::string& sql, const std::vector<std::string>& params = {});

 private:
  duckdb_result run(const std::string& sql, const std::vector<std::string>& params);

  duckdb_database db_ = nullptr;
  duckdb_connection con_ = nullptr;
};

}  // namespace kz9_bridges
