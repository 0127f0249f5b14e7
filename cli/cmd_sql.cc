// kz9 sql INPUT QUERY [--extract OUT]: one query of the SQL subset over a
// queryable container, printed as kz9_sql prints it, or its matching rows
// written to a new verified queryable container.
#include <iostream>
#include <regex>
#include <sstream>

#include "bridges/sql.h"
#include "bridges/sql_cli.h"
#include "cli/subcommand.h"
#include "container/inspect/query.h"
#include "core/errors.h"
#include "core/text.h"

namespace kz9_cli {
namespace {

std::string strip(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n\f\v"), b = s.find_last_not_of(" \t\r\n\f\v");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The header of extracted rows: the select list as written (cut to the row
// width), or the archive's names for "*" or an empty list, else c0, c1, ...
std::vector<std::string> extract_header(const std::string& statement, const std::vector<std::string>& names,
                                        size_t ncols) {
  static const std::regex select_list(R"(select\s+([\s\S]*?)\s+(?:where|order|limit|$))", std::regex::icase);
  std::smatch m;
  std::string list = "*";
  if (std::regex_search(statement, m, select_list)) list = strip(m[1].str());
  std::vector<std::string> header;
  if (list == "*" || list.empty()) {
    for (size_t i = 0; i < names.size() && i < ncols; ++i) header.push_back(names[i]);
  } else {
    std::stringstream ss(list);
    std::string piece;
    while (header.size() < ncols && std::getline(ss, piece, ',')) header.push_back(strip(piece));
  }
  if (header.empty())
    for (size_t i = 0; i < ncols; ++i) header.push_back("c" + std::to_string(i));
  return header;
}

int sql(Args& a, const CommonSetup& setup) {
  const std::string input = a.text("input"), statement = a.text("query");
  const std::string extract = a.text("extract");
  try {
    if (extract.empty()) {
      kz9_bridges::sql_main({"kz9_sql", input, statement}, std::cout, std::cerr);
      return 0;
    }
    kz9_bridges::SqlResult r = kz9_bridges::run_sql(input, statement);
    std::vector<std::string> names = r.reader->column_names().value_or(std::vector<std::string>{});
    size_t ncols = r.scan.rows.empty() ? 0 : r.scan.rows[0].size();
    kz9::_extract_rows(extract, extract_header(statement, names, ncols), r.scan.rows, setup.backend);
    std::cout << "extracted " << base::group_u(r.scan.rows.size()) << " matching rows -> " << extract
              << "  (a new verified, queryable .kz9)\n";
    return 0;
  } catch (const base::NotQueryable&) {
    std::cout.flush();
    std::cerr << "error: " << kz9::_friendly_not_queryable(input) << "\n";
    return 3;
  }
}

int run(Args& a, const CommonSetup& setup) {
  return reading([&] { return sql(a, setup); });
}

}  // namespace

CommandRow sql_command() {
  return {{"sql",
           "SQL-ish SELECT ... WHERE over a queryable file (range-GET)",
           {pos("input"), pos("query", "e.g. \"SELECT a,b WHERE ts BETWEEN x AND y AND price >= 42000\""),
            text("--extract", ArgValue{}, "write the matching rows to a NEW verified, queryable .kz9 instead of printing",
                 "OUT.kz9")}},
          run};
}

}  // namespace kz9_cli
