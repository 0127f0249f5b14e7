// kz9 query INPUT: predicate/projection pushdown on a queryable container,
// or a VCF region extracted to a new container.
#include <iostream>
#include <regex>

#include "cli/subcommand.h"
#include "container/inspect/query.h"
#include "container/inspect/region.h"
#include "core/errors.h"
#include "core/text.h"

namespace kz9_cli {
namespace {

// A --where filter is COL:LO:HI with each bound empty (open) or a number.
bool well_formed_where(const std::string& w) {
  static const std::regex form(R"(([^:]*):(\s*[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?\s*)?:(\s*[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?\s*)?)");
  return std::regex_match(w, form);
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
    kz9::query(a.text("input"), a.list("where"), a.list("eq"), a.opt_text("select"), a.integer("limit").value_or(50),
               extract, setup.backend);
  } catch (const base::NotQueryable&) {
    std::cout.flush();
    std::cerr << "error: " << kz9::_friendly_not_queryable(a.text("input")) << "\n";
    return 3;
  }
  return 0;
}

int run(Args& a, const CommonSetup& setup) {
  return reading([&] { return query(a, setup); });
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
            integer("--limit", int64_t{50}, "max rows to print (default 50)"),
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
