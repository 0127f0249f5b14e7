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
#include <charconv>
#include <iostream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "core/value.h"
#include "table/table.h"

namespace {

constexpr const char* kUsage = "usage: kz9_table <dir> append <csv> | <dir> scan [col:lo:hi]";

// A base-10 integer with an optional sign, nothing else.
int64_t parse_int(const std::string& s) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (b == e || ec != std::errc() || p != e)
    throw base::ValueError("invalid literal for int() with base 10: " + base::repr(base::Value(s)));
  return v;
}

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

// The statistics as one JSON line with ", " and ": " between items.
std::string scan_json(const base::Stats& st) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : st) {
    out += first ? "" : ", ";
    first = false;
    out += base::Json(k).dump(-1, ' ', true) + ": ";
    out += v.is_int() ? std::to_string(v.as_int()) : base::Json(v.is_str() ? v.as_str() : base::repr(v)).dump(-1, ' ', true);
  }
  return out + "}";
}

int run(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    std::cout << kUsage << "\n";
    return 2;
  }
  kz9_table::AppendableTable table(args[0]);
  const std::string& op = args[1];
  if (op == "append") {
    if (args.size() < 3) throw base::IndexError("list index out of range");
    std::cout << base::repr(from_record(table.append_csv(args[2]))) << "\n" << std::flush;
  } else if (op == "scan") {
    kz9_table::RefPredicates where;
    if (args.size() >= 3) {
      std::vector<std::string> parts;
      size_t start = 0;
      while (true) {
        size_t p = args[2].find(':', start);
        parts.push_back(args[2].substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
      }
      if (parts.size() != 3)
        throw base::ValueError("expected col:lo:hi, got " + std::to_string(parts.size()) + " part(s)");
      where.emplace_back(kz9_table::ColumnRef(parts[0]),
                         kz9::Predicate::range(base::Json(parse_int(parts[1])), base::Json(parse_int(parts[2]))));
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
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << e.what() << "\n";
    return 1;
  }
}
