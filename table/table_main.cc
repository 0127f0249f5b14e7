// kz9_table: append a CSV file to a table as a new segment, or scan every
// segment with at most one integer range filter; then print the table's
// statistics.
//
//   kz9_table DIR append CSV
//   kz9_table DIR scan [COL:LO:HI]
//
// Positional words only, read straight from argv: words after the third
// are ignored and an unknown operation word just prints the statistics,
// which an option parser would refuse.
#include <iostream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "core/program.h"
#include "core/refusal.h"
#include "core/text.h"
#include "core/value.h"
#include "query/predicate.h"
#include "table/table.h"

namespace {

constexpr const char* kUsage = "usage: kz9_table <dir> append <csv> | <dir> scan [col:lo:hi]";

base::Stats from_record(const base::Json& rec) {
  base::Stats s;
  for (auto it = rec.begin(); it != rec.end(); ++it) {
    if (it->is_string())
      s.set(it.key(), it->get<std::string>());
    else if (it->is_number_integer())
      s.set(it.key(), it->get<int64_t>());
  }
  return s;
}

// The statistics (integer counters) as one JSON line, ", " and ": ".
std::string scan_json(const base::Stats& st) {
  base::Json j = base::Json::object();
  for (const auto& [k, v] : st) j[k] = v.is_int() ? base::Json(v.as_int()) : base::Json(base::repr(v));
  return base::dump_json(j, base::kSpacedJson);
}

int run(const std::vector<std::string>& args) {
  const bool help = !args.empty() && base::is_help_option(args[0]);
  if (args.size() < 2 || help) {
    std::cout << kUsage << "\n";
    return help ? 0 : 2;
  }
  kz9_table::AppendableTable table(args[0]);
  const std::string& op = args[1];
  if (op == "append") {
    if (args.size() < 3) throw base::IndexError("list index out of range");
    std::cout << base::repr(from_record(table.append_csv(args[2]))) << "\n" << std::flush;
  } else if (op == "scan") {
    kz9_table::RefPredicates where;
    if (args.size() >= 3) {
      std::vector<std::string> parts = kz9_query::split_filter(args[2]);
      if (parts.size() != 3)
        throw base::ValueError("expected col:lo:hi, got " + std::to_string(parts.size()) + " part(s)");
      // Integer ends only, read as int() reads them.
      const std::string lo = std::to_string(base::parse_int(parts[1]));
      const std::string hi = std::to_string(base::parse_int(parts[2]));
      where.emplace_back(kz9_table::ColumnRef(parts[0]), kz9_query::range_from_texts(lo, hi));
    }
    kz9_table::TableScan s = table.scan(where);
    std::cout << s.rows.size() << " rows; " << scan_json(s.stats) << "\n" << std::flush;
  }
  std::cout << base::repr(table.stats()) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return run(args);
  } catch (const base::ExitRequest& r) {
    return r.status;
  } catch (const base::ProofRefused& r) {
    return base::print_refusal(r);
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << e.what() << "\n";
    return 1;
  }
}
