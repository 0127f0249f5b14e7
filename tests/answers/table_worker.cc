// table_answers_worker DIR WHERES CSV...: appends each CSV file to a new
// table in DIR as one segment, scans it once per "where" of WHERES (a JSON
// list of objects of column reference to predicate, as the services take
// them, or of lists of [reference, predicate] pairs, which may name one
// column more than once), compacts every segment into one and scans again. Prints, as its
// last line, one JSON object: {"before": [rows of each where], "after":
// [...]}, rows as lists of cells, or {"error": text} for a scan refused for
// its column reference.
//
// The table has no command that compacts, so the answer test drives the
// library through this program.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "core/program.h"
#include "query/predicate.h"
#include "table/table.h"

namespace {

base::Json scans(const kz9_table::AppendableTable& table, const std::vector<kz9_readers::RefPredicates>& wheres) {
  base::Json out = base::Json::array();
  for (const auto& where : wheres) {
    base::Json rows = base::Json::array();
    try {
      for (const auto& row : table.scan(where).rows) rows.push_back(row);
    } catch (const base::LookupError& e) {
      rows = base::Json{{"error", e.what()}};  // a column the scan refuses to name
    }
    out.push_back(std::move(rows));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: table_answers_worker DIR WHERES CSV...\n";
    return 2;
  }
  return base::run_program([&] {
    kz9_table::AppendableTable table(argv[1]);
    // Test programs live apart from the user programs: appends run the kz9
    // the test names, not one beside this worker.
    if (const char* bin = std::getenv("KZ9_BIN_DIR")) table.set_program(std::string(bin) + "/kz9");
    std::vector<kz9_readers::RefPredicates> wheres;
    for (const base::Json& w : base::parse_json(argv[2], base::JsonNumbers::exact)) {
      kz9_readers::RefPredicates where;
      if (w.is_array())
        for (const base::Json& pair : w)
          where.emplace_back(kz9_table::ColumnRef(pair.at(0).get<std::string>()), kz9_query::predicate_from_json(pair.at(1)));
      else
        for (auto it = w.begin(); it != w.end(); ++it)
          where.emplace_back(kz9_table::ColumnRef(it.key()), kz9_query::predicate_from_json(it.value()));
      wheres.push_back(std::move(where));
    }
    for (int i = 3; i < argc; ++i) table.append_csv(argv[i]);
    base::Json out = base::Json::object();
    out["before"] = scans(table, wheres);
    table.compact();
    out["after"] = scans(table, wheres);
    std::cout << base::dump_json(out, base::kSpacedJson) << "\n";
    return 0;
  });
}
