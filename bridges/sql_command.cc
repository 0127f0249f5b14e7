// The handler of kz9 sql (its row is cli/cmd_sql.cc): the query printed as
// kz9_sql prints it, or its matching rows written to a new verified
// queryable container. Linked into kz9, where it registers itself
// (cli/engines.h).
#include <cstdint>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>

#include "bridges/sql.h"
#include "bridges/sql_cli.h"
#include "cli/engines.h"
#include "container/inspect/extract.h"
#include "core/errors.h"
#include "core/text.h"

namespace {

// The header of extracted rows of `width` cells: the select list as
// written (cut to the row width), or the archive's names for "*" or an
// empty list, else c0, c1, .... Without rows (`width` absent) the header
// is still the table's: the whole list, or for "*" the archive's `ncols`
// columns.
std::vector<std::string> extract_header(const std::string& statement, const std::vector<std::string>& names,
                                        std::optional<size_t> width, size_t archive_ncols) {
  static const std::regex select_list(R"(select\s+([\s\S]*?)\s+(?:where|order|limit|$))", std::regex::icase);
  std::smatch m;
  std::string list = "*";
  if (std::regex_search(statement, m, select_list)) list = base::trim(m[1].str());
  const size_t ncols = width.value_or(list == "*" ? archive_ncols : list.empty() ? 0 : SIZE_MAX);
  std::vector<std::string> header;
  if (list == "*" || list.empty()) {
    for (size_t i = 0; i < names.size() && i < ncols; ++i) header.push_back(names[i]);
  } else {
    std::stringstream ss(list);
    std::string piece;
    while (header.size() < ncols && std::getline(ss, piece, ',')) header.emplace_back(base::trim(piece));
  }
  if (header.empty())
    for (size_t i = 0; i < ncols; ++i) header.push_back("c" + std::to_string(i));
  return header;
}

// kz9 sql INPUT QUERY [--extract OUT].
int run_sql(kz9_cli::Args& a, const kz9_cli::CommonSetup& setup) {
  const std::string input = a.text("input"), statement = a.text("query");
  const std::string extract = a.text("extract");
  try {
    if (extract.empty()) {
      kz9_bridges::sql_main({"kz9_sql", input, statement}, std::cout, std::cerr);
      return 0;
    }
    kz9_readers::RangeReader reader(input);
    // Rows are written out a row group at a time as the scan finds them. The
    // header is as wide as the first row, or the table's without rows.
    kz9::RowExtract out(extract, setup.backend);
    bool started = false;
    auto start = [&](std::optional<size_t> width) {
      const std::vector<std::string> names = reader.column_names().value_or(std::vector<std::string>{});
      out.header(extract_header(statement, names, width, reader.meta().ncols));
      started = true;
    };
    kz9_bridges::query_sql(reader, input, statement, std::nullopt, [&](auto& rows, auto&) {
      for (auto& row : rows) {
        if (!started) start(row.size());
        out.row(row);
      }
    });
    if (!started) start(std::nullopt);
    out.finish();
    std::cout << "extracted " << base::group_u(out.rows()) << " matching rows -> " << extract
              << "  (a new verified, queryable .kz9)\n";
    return 0;
  } catch (const base::NotQueryable&) {
    std::cout.flush();
    std::cerr << "error: " << kz9::_friendly_not_queryable(input) << "\n";
    return 3;
  }
}

// A damaged container met on the way is a decode failure (status 2).
int run_reading(kz9_cli::Args& a, const kz9_cli::CommonSetup& setup) {
  return kz9_cli::reading(a.text("input"), [&] { return run_sql(a, setup); });
}

const bool registered = [] {
  kz9_cli::register_command("sql", run_reading);
  return true;
}();

}  // namespace
