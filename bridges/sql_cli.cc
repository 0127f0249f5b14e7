/*
 * Runs one query from the command line and prints its result. The arguments go to run_sql with a
 * row limit; the kept rows become delimited text on the output stream, and the scan's statistics
 * become a one-line summary on the error stream. Exceptions from the query are not caught here, so
 * they reach the caller before anything is printed.
 */
#include "bridges/sql_cli.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "bridges/sql.h"
#include "core/text.h"
#include "readers/kz9_reader.h"

namespace kz9_bridges {

const char* const SQL_USAGE = R"usage(usage: kz9_sql ARCHIVE QUERY

Runs one constrained SELECT ... WHERE over a queryable KZ-9 archive. The
query compiles into predicate and projection pushdown on the seek reader,
so it reads only the column blocks it touches. ARCHIVE is a local file;
for an archive behind a URL, kz9remote fetches only those blocks' byte
ranges. At most 50 matching rows are printed, then a line with the total
("... (1,234 rows total; showing 50)"); a summary of what was read goes
to standard error. Arguments after QUERY are ignored.

  SELECT * | col [, col ...]
  [WHERE cond [AND cond ...]]
  cond: col BETWEEN v AND v | col >= v | col <= v | col > v | col < v | col = v
  v: a number (12, -2.5, 1e3), or a quoted text ('red'); keywords in any case

A column is a field or column name, or an index (2 or c2). Numbers compare
by their exact value (price = 5 matches 5 and 5.00; qty >= 2.5 keeps 3 and
up), quoted texts byte by byte; strict > and < exclude the bound on every
column.

example:
  kz9 sql trades.kz9 "SELECT ts, price WHERE ts BETWEEN 1700000000000 AND 1700003600000 AND price >= 100"
)usage";

// The divisor is raised to at least 1, so a scan that read nothing does not divide by zero. A file
// of 1000 bytes with 300 read gives 3.33, shown as 3.
long long io_ratio(long long file_size, long long bytes_read) {
  return static_cast<long long>(std::nearbyint(static_cast<double>(file_size) / std::max(bytes_read, 1LL)));
}

int sql_main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  // The first element is the program's name, so archive and query need three.
  if (argv.size() < 3) {
    out << SQL_USAGE;
    return 2;
  }
  // Only the rows printed are kept; the rest are counted.
  SqlResult r = run_sql(argv[1], argv[2], SQL_ROW_LIMIT);
  const auto& rows = r.scan.rows;
  // Taken from the statistics because the kept rows stop at the limit and cannot give the total.
  const int64_t matched = r.scan.stats.at("matched").as_int();
  // Rows in the table's own delimiter (qjson: a comma), cells quoted where
  // they would not stay one field.
  const std::string delim = r.reader->meta().delim.value_or(",");
  std::string text;
  for (size_t i = 0; i < rows.size() && i < SQL_ROW_LIMIT; ++i) kz9_readers::append_delimited_row(text, rows[i], delim);
  // Exactly as many matches as the limit print no such line, since nothing was left out.
  if (matched > static_cast<int64_t>(SQL_ROW_LIMIT))
    text += "... (" + base::group(matched) + " rows total; showing " + std::to_string(SQL_ROW_LIMIT) + ")\n";
  out << text;
  // Flushed before the summary is written, so the rows come first when both streams share a
  // terminal.
  out.flush();
  const auto& s = r.scan.stats;
  int64_t size = s.at("file_size").as_int(), read = s.at("file_bytes_read").as_int();
  err << "# matched " << base::group(s.at("matched").as_int()) << " | groups " << s.at("groups_scanned").as_int()
      << "/" << s.at("total_groups").as_int() << " | read " << base::group(read) << "/" << base::group(size)
      << " B (" << io_ratio(size, read) << "x less I/O)\n";
  return 0;
}

}  // namespace kz9_bridges
