// kz9 query INPUT: predicate/projection pushdown on a queryable container
// ("qcolumnar" or "qjson"), printing the matching rows or extracting them to
// a new verified queryable container, then one statistics line on standard
// error:
//   "# matched 12 rows | scanned 1/4 row-groups (skipped 3) | read 1,024/8,192
//    block bytes (8x less I/O than full decode)"
// or a VCF region extracted to a new container.
#include <algorithm>
#include <iostream>
#include <memory>
#include <regex>

#include "cli/subcommand.h"
#include "container/inspect/extract.h"
#include "container/inspect/region.h"
#include "core/errors.h"
#include "core/lines.h"
#include "core/text.h"
#include "query/predicate.h"
#include "readers/kz9_reader.h"

namespace kz9_cli {
namespace {

// A --where filter is COL:LO:HI with each bound empty (open) or a number.
bool well_formed_where(const std::string& w) {
  static const std::regex form(R"(([^:]*):(\s*[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?\s*)?:(\s*[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?\s*)?)");
  return std::regex_match(w, form);
}

int64_t stat(const base::Stats& s, const char* key) { return s.at(key).as_int(); }

[[noreturn]] void fail(const std::string& message, int status) {
  std::cout.flush();
  std::cerr << "error: " << message << "\n";
  std::cerr.flush();
  throw base::ExitRequest{status};
}

// Runs one scan. `where` holds "COL:LO:HI" range filters, `eq` "COL:VALUE"
// equality filters (split at the first ":"; "COL=VALUE" when there is no
// ":"), `select` "C0,C1,..."; COL is an index or a field/header name. Every
// filter holds on a row printed, also several on one column (their ranges
// intersect; an equality keeps only the cells the other filters keep too).
// Without `extract` prints at most `limit`
// rows (cells joined by the table's delimiter) and a "... (N rows total;
// showing L)" line when more matched, holding no other row; with it writes
// every matched row as the scan finds it (RowExtract), holding no more than
// a row group's. Ends the program with status 2 (base::ExitRequest,
// message on standard error) for a file that is not queryable and for a
// column that names no column; a malformed filter text is a ValueError;
// other errors pass.
void scan_and_print(const std::string& input_path, const std::optional<std::vector<std::string>>& where,
                    const std::optional<std::vector<std::string>>& eq, const std::optional<std::string>& select,
                    int64_t limit, const std::optional<std::string>& extract, int backend) {
  std::unique_ptr<kz9_readers::KZ9Reader> reader;
  try {
    reader = std::make_unique<kz9_readers::KZ9Reader>(input_path);
  } catch (const base::NotQueryable& e) {
    fail(e.what(), 2);
  }

  kz9::Predicates preds;
  kz9::Projection projection;
  try {
    for (const std::string& w : where.value_or(std::vector<std::string>{})) {
      std::vector<std::string> parts = kz9_query::split_filter(w);
      if (parts.size() != 3)
        throw base::ValueError("bad --where filter " + base::text_literal(w) + ", expected COL:LO:HI");
      const int64_t col = reader->resolve(parts[0]);
      preds.emplace_back(col, kz9_query::range_from_texts(parts[1], parts[2]));
    }
    for (const std::string& e : eq.value_or(std::vector<std::string>{})) {
      size_t p = e.find(':');
      if (p == std::string::npos) p = e.find('=');
      if (p == std::string::npos)
        throw base::ValueError("bad --eq filter " + base::text_literal(e) + ", expected COL:VALUE");
      const int64_t col = reader->resolve(e.substr(0, p));
      preds.emplace_back(col, kz9_query::eq_from_text(e.substr(p + 1)));
    }
    if (select && !select->empty()) {
      projection.emplace();
      for (base::BytesView ref : base::split_on(*select, ',')) projection->push_back(reader->resolve(std::string(ref)));
    }
  } catch (const base::KeyError& e) {
    fail(base::text_literal(e.what()), 2);  // the reader's message, quoted
  }

  kz9::QueryResult result;
  if (extract && !extract->empty()) {
    // Rows are written out a row group at a time as the scan finds them.
    const std::vector<std::string> names = reader->column_names().value_or(std::vector<std::string>{});
    std::vector<std::string> header;
    if (projection && !names.empty()) {
      // A projected index outside the names gets the positional name.
      for (int64_t c : *projection)
        header.push_back(c >= 0 && static_cast<uint64_t>(c) < names.size() ? names[static_cast<size_t>(c)]
                                                                           : "c" + std::to_string(c));
    } else if (!names.empty()) {
      header = names;
    }
    // Without names the header is c0, c1, ... as wide as the first row,
    // and empty when no row matched.
    kz9::RowExtract out(*extract, backend);
    bool started = !header.empty();
    if (started) out.header(header);
    result = reader->scan(preds, projection, std::nullopt, [&](auto& rows, auto&) {
      for (auto& row : rows) {
        if (!started) {
          for (size_t i = 0; i < row.size(); ++i) header.push_back("c" + std::to_string(i));
          out.header(header);
          started = true;
        }
        out.row(row);
      }
    });
    if (!started) out.header(header);
    out.finish();
    std::cout << "extracted " << base::group(stat(result.stats, "matched")) << " matching rows -> " << *extract
              << "  (a new verified, queryable .kz9 \u2014 source never rehydrated)\n";
  } else {
    // Only the rows printed are kept; the rest are counted.
    const uint64_t shown = limit > 0 ? static_cast<uint64_t>(limit) : 0;
    result = reader->scan(preds, projection, shown);
    const auto& rows = result.rows;
    const uint64_t matched = static_cast<uint64_t>(stat(result.stats, "matched"));
    // Rows in the table's own delimiter (qjson: a comma), each cell as
    // stored unless it needs quotes to stay one field.
    const std::string delim = reader->meta().delim.value_or(",");
    std::string out;
    for (size_t r = 0; r < rows.size() && std::cout; ++r) {
      kz9_readers::append_delimited_row(out, rows[r], delim);
      if (out.size() >= (size_t{1} << 20)) {
        std::cout << out;
        out.clear();
      }
    }
    if (matched > shown)
      out += "... (" + base::group_u(matched) + " rows total; showing " + std::to_string(limit) + ")\n";
    std::cout << out;
  }
  std::cout.flush();
  const base::Stats& st = result.stats;

  const double ratio =
      static_cast<double>(stat(st, "total_block_bytes")) / static_cast<double>(std::max<int64_t>(stat(st, "bytes_read"), 1));
  std::cerr << "# matched " << base::group(stat(st, "matched")) << " rows | scanned " << stat(st, "groups_scanned")
            << "/" << stat(st, "total_groups") << " row-groups (skipped " << stat(st, "groups_skipped") << ") | read "
            << base::group(stat(st, "bytes_read")) << "/" << base::group(stat(st, "total_block_bytes"))
            << " block bytes (" << base::fixed(ratio, 0) << "x less I/O than full decode)\n";
  std::cerr.flush();
}

int query(Args& a, const CommonSetup& setup) {
  for (const std::string& w : a.list("where").value_or(std::vector<std::string>{}))
    if (!well_formed_where(w))
      command_usage_error("query", "argument --where: expected COL:LO:HI with numbers or empty bounds, got " +
                                       base::text_literal(w));
  for (const std::string& e : a.list("eq").value_or(std::vector<std::string>{}))
    if (e.find(':') == std::string::npos && e.find('=') == std::string::npos)
      command_usage_error("query", "argument --eq: expected COL:VALUE, got " + base::text_literal(e));
  auto region = a.opt_text("region");
  auto extract = a.opt_text("extract");
  if (extract && extract->empty()) extract.reset();
  if (region && !region->empty()) {
    if (!extract) {
      std::cerr << "error: --region requires --extract OUT.kz9\n";
      return 2;
    }
    uint64_t n = kz9::extract_vcf_region(a.text("input"), *region, *extract, setup.backend);
    std::cout << "extracted " << base::group_u(n) << " variants in " << *region << " -> " << *extract
              << "  (a new verified sub-cohort .kz9)\n";
    return 0;
  }
  try {
    scan_and_print(a.text("input"), a.list("where"), a.list("eq"), a.opt_text("select"),
                   a.integer("limit").value_or(50), extract, setup.backend);
  } catch (const base::NotQueryable&) {
    std::cout.flush();
    std::cerr << "error: " << kz9::_friendly_not_queryable(a.text("input")) << "\n";
    return 3;
  }
  return 0;
}

int run(Args& a, const CommonSetup& setup) {
  // A region no extraction can use is the user's text, not damage:
  // refused first, with status 2 as a usage error is.
  if (const auto region = a.opt_text("region"); region && !region->empty() && a.opt_text("extract").value_or("") != "") {
    try {
      kz9::parse_vcf_region(*region);
    } catch (const base::KZ9Error& e) {
      std::cerr << "error: " << e.display() << "\n";
      return 2;
    }
  }
  return reading(a.text("input"), [&] { return query(a, setup); });
}

}  // namespace

CommandRow query_command() {
  return {{"query",
           "predicate/projection pushdown on a queryable (qcolumnar) file",
           {pos("input"),
            repeat("--where", "COL:LO:HI",
                   "range filter on COL (index OR field name), inclusive; int or decimal (repeatable)"),
            repeat("--eq", "COL:VALUE", "equality filter on COL (index OR field name; int/decimal/text; repeatable)"),
            text("--select", ArgValue{}, "comma-separated columns to return (indices OR field names)", "C0,C1,..."),
            within(integer("--limit", int64_t{50}, "max rows to print (default 50)"), 0),
            text("--extract", ArgValue{},
                 "write the matching rows to a NEW verified, queryable .kz9 (the \"then what\") instead of printing "
                 "\u2014 source is never rehydrated",
                 "OUT.kz9"),
            text("--region", ArgValue{},
                 "genomics: extract a region of a vcf .kz9 into a new verified sub-cohort (use with --extract "
                 "OUT.kz9)",
                 "CHR:START-END")}},
          run};
}

}  // namespace kz9_cli
