#include "services/kz9_cloud/cloud_sql.h"

#include <algorithm>
#include <map>

#include "core/program.h"
#include "core/text.h"
#include "readers/column_ref.h"
#include "services/s3/s3_wire.h"

namespace kz9_cloud {
namespace {

uint64_t stat_or_zero(const base::Stats& s, const char* name) {
  const base::Value* v = s.find(name);
  return v && v->is_int() && v->as_int() > 0 ? static_cast<uint64_t>(v->as_int()) : 0;
}

}  // namespace

base::Json SqlResult::to_json() const {
  base::Json j = base::Json::object();
  j["columns"] = columns;
  base::Json values = base::Json::array();
  for (const auto& row : rows) {
    base::Json cells = base::Json::array();
    for (const auto& cell : row) cells.push_back(cell ? base::Json(*cell) : base::Json(nullptr));
    values.push_back(std::move(cells));
  }
  j["rows"] = std::move(values);
  j["row_count"] = rows.size();
  j["object"] = object;
  j["stats"] = base::stats_json(stats);
  return j;
}

SqlResult run_sql(CloudStore& store, std::string_view sql, int64_t max_rows, kz9_http::Work* work) {
  ParsedQuery q = parse_sql(sql);
  // Damage met on the way (opening reads the header row's blocks) is the
  // object's, told in the words every reader gives it.
  auto damaged = [&](const base::Error& e) { return DamagedObject(base::damage_words(q.object_key, e)); };
  std::shared_ptr<const QueryableObject> obj;
  try {
    obj = store.reader_for(q.object_key);
  } catch (const base::Error& e) {
    if (base::is_damage(e)) throw damaged(e);
    throw;
  }
  if (!obj) throw SqlError("object " + base::text_literal(q.object_key) + " not found or not queryable");
  const kz9_readers::KZ9Reader& r = *obj->reader;
  const std::vector<std::string> names = obj->names.value_or(std::vector<std::string>{});

  // Names as the selects take them (kz9_readers::select_column).
  auto resolve = [&](const std::string& col) -> int64_t {
    std::optional<int64_t> i;
    try {
      i = kz9_readers::select_column(col, obj->names, r.meta().ncols);
    } catch (const base::KeyError& e) {
      throw SqlError(e.what());  // a name several columns share
    } catch (const base::ValueError&) {
      throw SqlError("unknown column " + base::text_literal(col));
    }
    if (!i) throw SqlError("unknown column " + base::text_literal(col));
    return *i;
  };

  // The pushed-down predicates are exact: the scan's rows are the answer.
  kz9::Predicates where;
  if (!q.conditions.empty()) where = _compile_pushdown(q.conditions, resolve);
  std::vector<int64_t> want;
  if (q.select_list) {
    for (const std::string& name : *q.select_list) want.push_back(resolve(name));
  } else {
    const auto schema = r.schema();  // a copy: the pointer below points into it
    const base::Value* n = schema.find("columns");
    int64_t ncols = n && n->is_int() ? n->as_int() : 0;
    for (int64_t i = 0; i < ncols; ++i) want.push_back(i);
  }

  // Only the rows answered are kept; every match is counted.
  const int64_t cap = q.limit ? std::min(*q.limit, max_rows) : max_rows;
  kz9::QueryResult scan;
  try {
    // With a budget the kept rows are reserved for twice (as scanned and
    // as answered) with their JSON form, as they come.
    const uint64_t limit = static_cast<uint64_t>(std::max<int64_t>(cap, 0));
    scan = kz9_http::scan_rows(work, std::min(limit, r.meta().n_struct), want.size(), 2,
                               [&](const kz9::RowsSink& sink) { return r.scan(where, want, limit, sink); });
  } catch (const kz9_http::HttpError&) {
    throw;
  } catch (const kz9_http::ClientGone&) {
    throw;
  } catch (const base::KZ9Error& e) {
    if (base::is_damage(e)) throw damaged(e);
    throw;
  } catch (const base::Error& e) {
    throw SqlError(std::string("query error: ") + e.kind() + ": " + e.display());
  } catch (const std::exception& e) {
    throw SqlError(std::string("query error: Exception: ") + e.what());
  }

  SqlResult out;
  for (std::vector<std::string>& row : scan.rows) {
    if (static_cast<int64_t>(out.rows.size()) >= cap) break;
    std::vector<std::optional<std::string>> cells;
    cells.reserve(row.size());
    for (const std::string& cell : row) {
      if (cell.empty() && r.empty_is_null())
        cells.emplace_back();
      else
        cells.emplace_back(base::csv_unquote(cell));
    }
    std::vector<std::string>().swap(row);  // the scanned row is done with
    out.rows.push_back(std::move(cells));
  }
  for (int64_t c : want) {
    bool named = c >= 0 && static_cast<size_t>(c) < names.size();
    out.columns.push_back(named ? names[static_cast<size_t>(c)] : "c" + std::to_string(c));
  }
  out.object = q.object_key;
  out.stats = std::move(scan.stats);
  store.count_sql(out.rows.size(), stat_or_zero(out.stats, "bytes_read"), stat_or_zero(out.stats, "total_block_bytes"));
  return out;
}

}  // namespace kz9_cloud
