// kz9_table: append a CSV file to a table as a new segment, or scan every
// segment with range filters that all hold (several on one column
// intersect); then print the table's statistics.
//
//   kz9_table DIR append CSV
//   kz9_table DIR scan [COL:LO:HI ...]
//
// Positional words only, read straight from argv: words after an append's
// file are ignored and an unknown operation word just prints the statistics,
// which an option parser would refuse. The words are checked before the
// table is opened: a request for help or a malformed command line touches
// nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "core/program.h"
#include "core/text.h"
#include "core/value.h"
#include "query/number_grammar.h"
#include "query/predicate.h"
#include "table/table.h"

namespace {

constexpr const char* kUsage = "usage: kz9_table <dir> append <csv> | <dir> scan [col:lo:hi ...]";

constexpr const char* kHelp = R"(

An appendable table: a folder of verified queryable segments listed in a
hash-chained manifest, _manifest.json.

  kz9_table DIR append CSV
      appends the CSV file as a new segment and prints its record; words
      after CSV are ignored
  kz9_table DIR scan [COL:LO:HI ...]
      counts the rows every filter keeps (filters on one column
      intersect); COL is a name of the table's header, an index or
      c<index>; LO and HI are numbers, or empty for an open end (price:100:)

Every run ends with the table's statistics, {'segments': N, 'rows': N,
'bytes': N}. Another operation word does nothing but print them (status 0;
a missing DIR is still made, empty, as a scan makes it). Compaction, time
travel and extraction are library operations that no command runs;
kz9_attest checks a table and kz9_live appends standard input to one.)";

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

// Refuses, before the table is touched, a CSV file that cannot be read.
void check_readable(const std::string& csv) {
  struct stat st {};
  const int fd = ::open(csv.c_str(), O_RDONLY | O_CLOEXEC);
  const int err = fd < 0 ? errno : ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (fd >= 0) ::close(fd);
  if (err == 0) return;
  throw base::ValueError("cannot append " + base::text_literal(csv) + ": " + base::errno_words(err) +
                         "; nothing was changed");
}

// The scan filter COL:LO:HI: LO and HI each a number or empty (an open
// end). ValueError naming the filter otherwise.
std::pair<kz9_table::ColumnRef, kz9::Predicate> scan_filter(const std::string& filter) {
  const std::vector<std::string> parts = kz9_query::split_filter(filter);
  auto refuse = [&](const std::string& why) {
    return base::ValueError("bad filter " + base::text_literal(filter) + ": " + why +
                            "; write COL:LO:HI with LO and HI numbers or empty (an open end), as in price:100:");
  };
  if (parts.size() != 3) throw refuse("it has " + std::to_string(parts.size()) + " part(s), not 3");
  for (const std::string& end : {parts[1], parts[2]})
    if (!end.empty() && !kz9_query::_decimal_syntax(base::trim(end)))
      throw refuse(base::text_literal(end) + " is not a number");
  kz9::Predicate range;
  try {
    range = kz9_query::range_from_texts(parts[1], parts[2]);
  } catch (const base::ValueError& e) {
    throw refuse(e.what());
  }
  return {kz9_table::ColumnRef(parts[0]), std::move(range)};
}

int run(const std::vector<std::string>& args) {
  const bool help = std::any_of(args.begin(), args.end(), [](const std::string& a) { return base::is_help_option(a); });
  // The table and the operation are words, never options: one that looks
  // like an option is named, as a parser names an option it does not know.
  for (size_t i = 0; i < args.size() && i < 2 && !help; ++i)
    if (base::is_option_word(args[i])) return base::refuse_option(kUsage, args[i], std::cerr);
  if (args.size() < 2 || help) {
    std::cout << kUsage << (help ? kHelp : "") << "\n";
    return help ? 0 : 2;
  }
  const std::string& op = args[1];
  // The command line first: nothing is opened or created for one that is
  // refused.
  if (op == "append" && args.size() < 3) throw base::ValueError("append needs the CSV file to append: " + std::string(kUsage));
  if (op == "append") check_readable(args[2]);
  kz9_table::RefPredicates where;
  if (op == "scan")
    for (size_t i = 2; i < args.size(); ++i) where.push_back(scan_filter(args[i]));

  kz9_table::AppendableTable table(args[0]);
  if (op == "append") {
    const base::Json rec = table.append_csv(args[2]);
    // The batch is in the table: a report that cannot be written says so,
    // or a script would append it again.
    try {
      std::cout << base::repr(from_record(rec)) << "\n" << base::repr(table.stats()) << "\n";
      base::flush_stdout();
    } catch (const base::StdoutLost& e) {
      throw base::StdoutLost(e.err(), "the batch was appended as segment " + std::to_string(rec.at("id").get<int64_t>()));
    }
    return 0;
  }
  if (op == "scan") {
    kz9_table::TableScan s = table.scan(where);
    std::cout << s.rows.size() << " rows; " << scan_json(s.stats) << "\n" << std::flush;
  }
  std::cout << base::repr(table.stats()) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return base::run_program([&] { return run(args); });
}
