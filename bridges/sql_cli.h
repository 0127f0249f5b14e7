// The kz9_sql command line: kz9_sql ARCHIVE QUERY. Prints up to 50
// matching rows (cells joined by ",", unquoted) and, past that, a count
// line on standard output, then the pushdown summary on standard error:
//   # matched 1,234 | groups 3/40 | read 123,456/9,876,543 B (80x less I/O)
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kz9_bridges {

inline constexpr size_t SQL_ROW_LIMIT = 50;

// The usage text of the kz9_sql program.
extern const char* const SQL_USAGE;

// Runs one query from an argument list whose entry 0 is the program name.
// Returns 2 after the usage text when ARCHIVE or QUERY is missing, 0 after
// the output; every error of the query passes to the caller.
int sql_main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

// The "(N x less I/O)" figure: file_size / max(read, 1), rounded half to even.
long long io_ratio(long long file_size, long long bytes_read);

}  // namespace kz9_bridges
