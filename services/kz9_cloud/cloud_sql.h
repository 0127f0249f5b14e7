// SQL over stored objects: one statement of the subset (sql.h) against one
// stored queryable object, through the store's cached reader. The
// conditions are pushed down to the zone maps as inclusive ranges, every
// returned row is tested exactly, and the answer is cut to the row cap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/value.h"
#include "services/http/work_budget.h"
#include "services/kz9_cloud/cloud_store.h"
#include "services/kz9_cloud/sql.h"

namespace kz9_cloud {

struct SqlResult {
  std::vector<std::string> columns;            // labels, in output order
  // Cell values, CSV quoting removed; absent where a JSON-lines object holds
  // no value (a JSON null, a missing field).
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::string object;                          // the key as parsed
  base::Stats stats;                           // the scan's statistics, as returned
  // {"columns", "rows", "row_count", "object", "stats"} in this order.
  base::Json to_json() const;
};

// A stored object whose bytes are damaged (a block that fails its check):
// the words every reader gives it ("'<key>' is damaged: corrupt block (row
// group G, column C): ...").
class DamagedObject : public base::KZ9Error {
 public:
  using KZ9Error::KZ9Error;
};

// Runs `sql` over `store` with at most `max_rows` rows in the answer (the
// smaller of it and the LIMIT); only those rows are kept, while the
// statistics count every match. Raises SqlError for every refusal ("object
// '...' not found or not queryable", "unknown column '...'", "query error:
// <kind>: <message>" for a scan error other than KZ9Error), the store's
// "invalid key", DamagedObject for damage the scan met, and any other
// KZ9Error of the scan unchanged. Counts the query in the store's
// statistics when it returns. With `work`, the rows and their forms are
// reserved in its budget before they are held, and its errors (the
// budget's refusal, a client gone) pass unchanged.
SqlResult run_sql(CloudStore& store, std::string_view sql, int64_t max_rows, kz9_http::Work* work = nullptr);

}  // namespace kz9_cloud
