// The sqlarchiver command line: archive, query and status.
#include <csignal>
#include <fstream>
#include <iostream>

#include "agents/ledger/ledger.h"
#include "agents/sqlarchiver/archiver.h"
#include "core/args/args.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/program.h"
#include "core/text.h"
#include "core/utf8.h"
#include "query/predicate.h"

namespace sqlarchiver {
namespace {

using kz9_args::ArgKind;
using kz9_args::ArgSpec;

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
                         ArgSpec{"--batch", ArgKind::Int, int64_t{100000}}}});
  g.commands.push_back({"query",
                        std::nullopt,
                        {out_plain, table,
                         ArgSpec{"--where", ArgKind::Repeat, std::vector<std::string>{}, {},
                                 "col=VALUE  or  col=LO..HI"},
                         ArgSpec{"--select", ArgKind::Text, {}, {}, "comma-separated columns"},
                         ArgSpec{"--limit", ArgKind::Int, int64_t{50}}}});
  g.commands.push_back({"status", std::nullopt, {out_plain}});
  return g;
}

// "col=VALUE" or "col=LO..HI" (integer bounds, either may be empty).
NamedPredicates parse_where(const std::vector<std::string>& clauses) {
  NamedPredicates preds;
  for (const std::string& clause : clauses) {
    size_t eq = clause.find('=');
    std::string col = eq == std::string::npos ? clause : clause.substr(0, eq);
    std::string val = eq == std::string::npos ? "" : clause.substr(eq + 1);
    size_t dots = val.find("..");
    if (dots != std::string::npos) {
      // Integer ends, read as int() reads them; an empty end is open.
      auto end = [](const std::string& t) { return t.empty() ? t : std::to_string(base::parse_int(t)); };
      kz9_query::set_predicate(preds, col, kz9_query::range_from_texts(end(val.substr(0, dots)), end(val.substr(dots + 2))));
    } else {
      kz9_query::set_predicate(preds, col, kz9_query::eq_from_text(val));
    }
  }
  return preds;
}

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
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return base::float_repr(v.get<double>());
  return base::dump_json(v, base::kSpacedJson);
}

size_t char_count(std::string_view s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    base::next_code_point(s, i);
    ++n;
  }
  return n;
}

base::Json member(const base::Json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end()) throw base::KeyError(key);
  return *it;
}

void status(const std::string& out) {
  std::string path = _ledger_path(out);
  if (!base::path_exists(path)) {
    std::cout << "no archives yet\n";
    return;
  }
  kz9_ledger::for_each_record(
      path,
      [](const base::Json& rec) {
        auto action = rec.find("action");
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
          throw base::TypeError("rows is not a number: " + plain(rows));
        }
        size_t width = char_count(table);
        if (width < 20) table.append(20 - width, ' ');
        std::cout << table << " [" << wm_low << ".." << wm_high << "]  " << base::pad_right_align(rows_text, 8)
                  << " rows  " << ratio << "x  " << kz9 << "\n";
      },
      /*skip_blank=*/false);
}

void run(const std::vector<std::string>& argv, const std::function<void(std::string_view)>& at_point) {
  kz9_args::Args a = kz9_args::parse_args(grammar(), argv);
  if (a.cmd == "archive") {
    std::unique_ptr<Connection> conn = connect(a.text("dsn"));
    try {
      ArchiveOptions o;
      o.delete_rows = a.flag("delete");
      o.batch = a.integer("batch").value_or(100000);
      o.at_point = at_point;
      archive(*conn, a.text("table"), a.text("watermark"), SqlValue::of_text(a.text("before")), a.text("out"), o);
    } catch (...) {
      conn->close();
      throw;
    }
    conn->close();
  } else if (a.cmd == "query") {
    NamedPredicates where = parse_where(a.list("where").value_or(std::vector<std::string>{}));
    std::optional<std::vector<std::string>> select;
    std::string sel = a.text("select");
    if (!sel.empty()) select = split_commas(sel);
    QueryOutput r = query(a.text("out"), a.text("table"), where, select, a.integer("limit").value_or(50));
    std::cout << join_commas(r.columns) << "\n";
    for (const auto& row : r.rows) std::cout << join_commas(row) << "\n";
    std::cout.flush();
    std::cerr << "-- " << r.rows.size() << " rows from " << r.files.size() << " archive(s)\n";
  } else if (a.cmd == "status") {
    status(a.text("out"));
  }
}

}  // namespace

int main(const std::vector<std::string>& argv, const std::function<void(std::string_view)>& at_point) {
  std::signal(SIGPIPE, SIG_IGN);
  return base::run_program([&] {
    run(argv, at_point);
    return 0;
  });
}

}  // namespace sqlarchiver
