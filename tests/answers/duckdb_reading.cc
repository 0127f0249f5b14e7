// duckdb_reading csv|csv-data|parquet FILE: DuckDB's own reading of a
// file, as the oracle of the shapes test: read_csv with every option
// sniffed (delimiter, header, types; csv-data: every option but the header,
// the first line being data), or read_parquet. Prints one JSON object: "names",
// "types" (DuckDB's type names), "rows", each value as DuckDB casts it
// to text (null for NULL), in file order, and "aggregates": for each
// column of numbers, by name, AGGREGATES of it cast to text.
// duckdb_reading write-parquet QUERY FILE: writes the rows of QUERY as the
// Parquet table FILE (the shapes that start as Parquet tables).
#include <iostream>
#include <string>

#include "bridges/duckdb_session.h"
#include "core/json.h"
#include "core/program.h"

namespace {

// The aggregates of a number column, each cast to text; the shapes test
// asks kz9_duckdb the same of an archive.
std::string aggregates(const std::string& col) {
  std::string list;
  for (const char* f : {"count", "min", "max", "sum", "avg"})
    list += std::string(list.empty() ? "" : ", ") + f + "(" + col + ")::VARCHAR";
  return "to_json([" + list + "])";
}

}  // namespace

int main(int argc, char** argv) {
  return base::run_program([&] {
    const std::string how = argc >= 3 ? argv[1] : "";
    if (!((how == "csv" || how == "csv-data" || how == "parquet") && argc == 3) &&
        !(how == "write-parquet" && argc == 4)) {
      std::cerr << "usage: duckdb_reading csv|csv-data|parquet FILE | write-parquet QUERY FILE\n";
      return 2;
    }
    kz9_bridges::DuckSession s;
    s.exec("SET threads = 1");
    s.exec("SET preserve_insertion_order = true");
    if (how == "write-parquet") {
      s.exec("COPY (" + std::string(argv[2]) + ") TO $1 (FORMAT parquet)", {argv[3]});
      return 0;
    }
    const std::string file = s.literal_file(argv[2]);
    const std::string from = how == "csv-data"
                                 ? std::string("read_csv($1, header = false, ") + kz9_bridges::LITERAL_READ + ")"
                                 : "read_" + how + "($1, " + kz9_bridges::LITERAL_READ + ")";
    base::Json got{{"names", base::Json::array()}, {"types", base::Json::array()}, {"rows", base::Json::array()},
                   {"aggregates", base::Json::object()}};
    for (const auto& col : s.rows("SELECT column_name, column_type FROM (DESCRIBE FROM " + from + ")", {file})) {
      got["names"].push_back(*col.at(0));
      got["types"].push_back(*col.at(1));
      if (*col.at(1) != "BIGINT" && *col.at(1) != "DOUBLE") continue;
      const auto values = s.rows("SELECT " + aggregates(kz9_bridges::quote_ident(*col.at(0))) + " FROM " + from, {file});
      base::Json list = base::Json::array();
      for (const auto& v : base::parse_json(*values.at(0).at(0))) list.push_back(v);
      got["aggregates"][*col.at(0)] = list;
    }
    for (const auto& row : s.rows("FROM " + from, {file})) {
      base::Json cells = base::Json::array();
      for (const auto& v : row) cells.push_back(v ? base::Json(*v) : base::Json());
      got["rows"].push_back(std::move(cells));
    }
    std::cout << base::compact_json(got) << "\n";
    return 0;
  });
}
