// One in-memory DuckDB database and connection with fixed settings:
// extensions are never installed or loaded on their own, time zone UTC.
// Every value that comes from outside (paths, texts) travels as a bound
// parameter; names are quoted identifiers.
#pragma once

#include <duckdb.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridges/arrow_table.h"
#include "core/files.h"

namespace kz9_bridges {

// "name" with inner double quotes doubled.
std::string quote_ident(const std::string& name);
// 'text' with inner single quotes doubled.
std::string quote_literal(const std::string& text);

// Reader options that keep a file read through literal_file() to that one
// file's own columns: no `key=value` folders as hive partition columns, no
// union of schemas by name, no file-name column.
inline constexpr const char* LITERAL_READ = "hive_partitioning = false, union_by_name = false, filename = false";

class DuckSession {
 public:
  // `threads`: the worker threads the database starts with (0: one per
  // core, DuckDB's default); a session that runs one thread anyway says
  // so here, so that no others are started and stopped again.
  explicit DuckSession(int threads = 0);
  ~DuckSession();
  DuckSession(const DuckSession&) = delete;
  DuckSession& operator=(const DuckSession&) = delete;

  duckdb_connection con() const { return con_; }
  // Runs one statement with `params` bound to $1, $2, ... as texts.
  // RuntimeError with DuckDB's message on failure.
  void exec(const std::string& sql, const std::vector<std::string>& params = {});
  // Every row of the result, values as DuckDB casts them to VARCHAR
  // (absent for NULL), whatever their type.
  std::vector<std::vector<std::optional<std::string>>> rows(const std::string& sql,
                                                            const std::vector<std::string>& params = {});
  // The result as a table (DuckDB's Arrow export, one batch per chunk).
  Table table(const std::string& sql, const std::vector<std::string>& params = {});
  // The same batches, streamed: each is computed when the consumer asks
  // for it, so the result is never held whole. The session must outlive
  // the source and run nothing else meanwhile. A failure of the statement
  // is raised here, or by next() where DuckDB meets it as it goes.
  std::unique_ptr<BatchSource> stream(const std::string& sql, const std::vector<std::string>& params = {});

  // The name under which DuckDB's file readers see the local file `path`
  // and nothing else. DuckDB reads a path as a glob pattern ('*', '?', '[')
  // and a directory as the files below it, so the file is opened here,
  // checked to be a regular file and handed over by its descriptor
  // (/proc/self/fd/N), which stays open as long as the session. Pair it
  // with LITERAL_READ. Errors of later statements name `path` in place of
  // the descriptor. Raises the OSError kind naming `path` for a file that
  // cannot be opened, IsADirectoryError for a directory and OSError "not a
  // regular file" for anything else that is no file.
  std::string literal_file(const std::string& path);

 private:
  duckdb_result run(const std::string& sql, const std::vector<std::string>& params, bool streaming = false);
  // `message` with every descriptor name of literal_file() replaced by its path.
  std::string shown(std::string message) const;

  duckdb_database db_ = nullptr;
  duckdb_connection con_ = nullptr;
  std::vector<std::pair<base::UniqueFd, std::string>> literal_;  // open files and their paths
};

}  // namespace kz9_bridges
