// The sqlarchiver command line: archive, query and status.
#include <csignal>
#include <fstream>
#include <iostream>

#include "agents/ledger/ledger.h"
#include "agents/sqlarchiver/archiver.h"
#include "agents/sqlarchiver/cells.h"
#include "agents/sqlarchiver/dsn.h"
#include "core/args/args.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/program.h"
#include "core/text.h"
#include "core/utf8.h"
#include "query/predicate.h"
#include "query/type_codes.h"

namespace sqlarchiver {
namespace {

using kz9_args::ArgKind;
using kz9_args::ArgSpec;

// Declares the three commands with their options and limits. run looks the values up by option
// name without the dashes, so a renamed option must change there too; the defaults of --batch and
// --limit are also repeated there.
kz9_args::Grammar grammar() {
  kz9_args::Grammar g;
  g.prog = "sqlarchiver";
  g.description = "auto-tier cold DB rows into queryable KZ-9";
  ArgSpec dsn{"--dsn", ArgKind::Text, {}, {}, "postgresql://\u2026 | mysql://\u2026 | <sqlite path>"};
  dsn.required = true;
  ArgSpec table{"--table", ArgKind::Text, {}};
  table.required = true;
  ArgSpec watermark{"--watermark", ArgKind::Text, {}, {}, "monotonic cold-cut column (ts / id)"};
  watermark.required = true;
  ArgSpec before{"--before", ArgKind::Text, {}, {}, "archive rows with watermark < this"};
  before.required = true;
  ArgSpec out{"--out", ArgKind::Text, {}, {}, "archive directory"};
  out.required = true;
  ArgSpec out_plain{"--out", ArgKind::Text, {}};
  out_plain.required = true;
  g.commands.push_back({"archive",
                        std::nullopt,
                        {dsn, table, watermark, before, out,
                         ArgSpec{"--delete", ArgKind::Flag, false, {}, "delete archived rows from source"},
                         ArgSpec{.name = "--batch", .kind = ArgKind::Int, .def = int64_t{100000}, .min = 1}}});
  g.commands.push_back({"query",
                        std::nullopt,
                        {out_plain, table,
                         ArgSpec{"--where", ArgKind::Repeat, std::vector<std::string>{}, {},
                                 "col=VALUE  or  col=LO..HI"},
                         ArgSpec{"--select", ArgKind::Text, {}, {}, "comma-separated columns"},
                         ArgSpec{.name = "--limit", .kind = ArgKind::Int, .def = int64_t{50}, .min = 0}}});
  g.commands.push_back({"status", std::nullopt, {out_plain}});
  return g;
}

// An equality clause's value: by value when it spells a number (52
// matches 52.0 and 5.2e1), else as text.
kz9::Predicate equality(const std::string& value) {
  // Two empty ends would make a range open on both sides, so "col=" has to be taken as equality
  // with the empty text before a range is built.
  if (value.empty()) return kz9_query::eq_from_text(value);
  kz9::Predicate by_value = kz9_query::range_from_texts(value, value);
  // The value is first tried as a range with equal ends, 52 as 52..52. If that range comes out as
  // TRange for a text column, the clause becomes a text equality; otherwise the range itself is
  // kept, which is what lets numbers compare by value.
  if (kz9_query::normalise(by_value, kz9_query::T_TEXT).kind == kz9_query::PredKind::TRange)
    return kz9_query::eq_from_text(value);
  return by_value;
}

// The --before value as bound to the query. Where each value carries its
// own type (SQLite), a text bound is above every number in a column
// without a declared type, so that "id < '500'" would take every row: a
// bound that spells an integer or a real in the cell form is bound as
// that number. Elsewhere the column's type reads the text.
SqlValue bound(const std::string& text, bool per_value_types) {
  if (per_value_types) {
    // The strict cell spelling decides: "500" is bound as an integer and "500.0" as a real, while
    // "5e2", "007" and "2024-01-01" stay text. Kind 'I' has already been parsed as an int64_t, so
    // stoll cannot overflow here.
    const char kind = unquoted_kind(text);
    if (kind == 'I') return SqlValue::integer(std::stoll(text));
    if (kind == 'R') return SqlValue::real(std::strtod(text.c_str(), nullptr));
  }
  return SqlValue::of_text(text);
}

// "col=VALUE" or "col=LO..HI" (either end may be empty, for an open end;
// numbers compare by value, other ends, such as dates, as text). Every
// clause holds, also several on one column.
NamedPredicates parse_where(const std::vector<std::string>& clauses) {
  NamedPredicates preds;
  for (const std::string& clause : clauses) {
    // Only the first "=" splits, so "a=b=c" asks column a for "b=c". A clause without "=" is taken
    // as a column name with an empty value.
    size_t eq = clause.find('=');
    std::string col = eq == std::string::npos ? clause : clause.substr(0, eq);
    std::string val = eq == std::string::npos ? "" : clause.substr(eq + 1);
    // The first ".." makes the clause a range: "10..20" gives the ends 10 and 20, and "10.."
    // leaves the upper end empty. A value that itself holds ".." is therefore read as a range, not
    // as an equality.
    size_t dots = val.find("..");
    try {
      if (dots != std::string::npos)
        preds.emplace_back(col, kz9_query::range_from_texts(val.substr(0, dots), val.substr(dots + 2)));
      else
        preds.emplace_back(col, equality(val));
    } catch (const base::ValueError& e) {
      // The clause is put into the message because the inner error comes from parsing the value
      // alone, and several --where clauses may have been given.
      throw base::ValueError("--where " + base::text_literal(clause) + ": " + e.what() +
                             "; give col=VALUE or col=LO..HI");
    }
  }
  return preds;
}

// Empty pieces are kept and blanks are not trimmed: "a,,b" gives three names, the middle one
// empty, and "" gives one empty name. run therefore calls this only for a non-empty --select.
std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(',', start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

std::string join_commas(const std::vector<std::string>& items) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) s += (i ? "," : "") + items[i];
  return s;
}

// A stored value in its plain text form.
std::string plain(const base::Json& v) {
  // A string is returned without the quotes that a JSON dump would add. Floats go through
  // float_repr, so a watermark of 52.0 prints as "52.0"; values such as null or lists fall through
  // to the JSON form.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return base::float_repr(v.get<double>());
  return base::dump_json(v, base::kSpacedJson);
}

// Counts code points rather than bytes, so that a table name with accented letters is padded to
// the right width: "é" is two bytes in UTF-8 but counts as one.
size_t char_count(std::string_view s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    base::next_code_point(s, i);
    ++n;
  }
  return n;
}

// A missing key raises KeyError with the key as its text; status turns that into a message about
// the ledger.
base::Json member(const base::Json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end()) throw base::KeyError(key);
  return *it;
}

void status(const std::string& out) {
  std::string path = _ledger_path(out);
  // A directory without a ledger is a normal state before the first run, so it is reported on
  // standard output and not as an error.
  if (!base::path_exists(path)) {
    std::cout << "no archives yet\n";
    return;
  }
  size_t line = 0;      // lines read so far
  bool parsed = false;  // the current line parsed
  auto print_record = [&](const base::Json& rec) {
    ++line;
    parsed = true;
    auto action = rec.find("action");
    // Records of other actions, such as "deleting", are passed over: they do not stand for a
    // finished archive.
    if (action == rec.end() || !action->is_string() || action->get<std::string>() != "archived") return;
    std::string table = plain(member(rec, "table"));
    std::string wm_low = plain(member(rec, "wm_low")), wm_high = plain(member(rec, "wm_high"));
    base::Json rows = member(rec, "rows");
    std::string ratio = plain(member(rec, "ratio")), kz9 = plain(member(rec, "kz9"));
    std::string rows_text;
    if (rows.is_number_integer()) {
      rows_text = base::group(rows.get<int64_t>());
    } else if (rows.is_number()) {
      rows_text = base::float_repr(rows.get<double>());
    } else {
      throw base::TypeError("its rows is not a number");
    }
    size_t width = char_count(table);
    // Short names are filled up to 20 columns; a longer one is printed whole and pushes the rest
    // of its line to the right.
    if (width < 20) table.append(20 - width, ' ');
    std::cout << table << " [" << wm_low << ".." << wm_high << "]  " << base::pad_right_align(rows_text, 8)
              << " rows  " << ratio << "x  " << kz9 << "\n";
    parsed = false;
  };
  try {
    kz9_ledger::for_each_record(path, print_record, /*skip_blank=*/false);
  } catch (const base::OSError& e) {
    // OSError is also a base::Error, so its clause has to stand before the general one. os_reason
    // leaves the path out, which is why the message adds it.
    throw base::OSError("cannot read the ledger '" + path + "': " + os_reason(e));
  } catch (const base::Error& e) {
    throw base::ValueError(ledger_problem(path, e, parsed ? line : line + 1));
  }
}

void run(const std::vector<std::string>& argv, const std::function<void(std::string_view)>& at_point) {
  kz9_args::Args a = kz9_args::parse_args(grammar(), argv);
  if (a.cmd == "archive") {
    std::unique_ptr<Connection> conn;
    const std::string dsn = a.text("dsn");
    // Connecting has its own try block so that only failures to connect get the hint about --dsn;
    // errors of the run itself pass through the second block unchanged.
    try {
      conn = connect(dsn);
    } catch (const base::Error& e) {
      // The connection text may hold a password: only an SQLite file is named.
      std::string what = dsn_kind(dsn) == DsnKind::kSqlite ? "the SQLite database '" + sqlite_path(dsn) + "'"
                                                           : "the database";
      throw base::ConnectionError("cannot connect to " + what + ": " + e.what() + "; check --dsn");
    }
    try {
      ArchiveOptions o;
      o.delete_rows = a.flag("delete");
      o.batch = a.integer("batch").value_or(100000);
      o.at_point = at_point;
      // The bound can be built only once the connection is open, because per_value_types decides
      // whether "500" is bound as a number or as text.
      archive(*conn, a.text("table"), a.text("watermark"), bound(a.text("before"), conn->per_value_types()),
              a.text("out"), o);
    } catch (...) {
      // The connection is closed on the failing path as well, and the bare throw keeps the error's
      // type for the caller.
      conn->close();
      throw;
    }
    conn->close();
  } else if (a.cmd == "query") {
    NamedPredicates where = parse_where(a.list("where").value_or(std::vector<std::string>{}));
    std::optional<std::vector<std::string>> select;
    std::string sel = a.text("select");
    // An empty --select leaves the optional unset, so query receives no projection instead of a
    // list with one empty name.
    if (!sel.empty()) select = split_commas(sel);
    QueryOutput r;
    try {
      r = query(a.text("out"), a.text("table"), where, select, a.integer("limit").value_or(50));
    } catch (const UnknownColumn& e) {
      // The text of an UnknownColumn is just the column's name, so sentence() is used to tell the
      // user which archive lacks it and which columns that archive has.
      throw base::ValueError(e.sentence() + "; name the columns as the table does");
    }
    std::cout << join_commas(r.columns) << "\n";
    for (const auto& row : r.rows) std::cout << join_commas(row) << "\n";
    std::cout.flush();
    // The count goes to standard error, so a pipe receives only the header and the rows. Flushing
    // standard output first keeps the count below the rows when both streams reach the same
    // terminal.
    std::cerr << "-- " << r.rows.size() << " rows from " << r.files.size() << " archive(s)\n";
  } else if (a.cmd == "status") {
    status(a.text("out"));
  }
}

}  // namespace

int main(const std::vector<std::string>& argv, const std::function<void(std::string_view)>& at_point) {
  // With SIGPIPE ignored, writing to a closed pipe fails with an error instead of killing the
  // process, which could otherwise happen in the middle of an archive run. The setting holds for
  // the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  // One line per failure: what went wrong, in words, with no kind name.
  return base::run_program([&] {
    run(argv, at_point);
    return 0;
  });
}

}  // namespace sqlarchiver
