// The wire form of a select request and its answer, as both S3 services
// read and write it: the row cap of "limit", the values a request counts
// as empty, and the answer map (columns, rows, row_count, truncated,
// stats). How a request's "where" becomes predicates is each service's,
// through the readers' predicate builder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/json.h"
#include "services/s3/s3_wire.h"

namespace kz9_s3 {

// A select body as both services read it (an empty body is {}): JSON
// whose numbers a double would change are kept as their text
// (base::JsonNumbers::exact), so "where" compares them exactly. Raises
// what base::parse_json raises.
base::Json read_select_body(std::string_view body);

// The row cap of a select "limit" member, or nothing when it is no
// integer: an integer as itself (clamped to 64 bits), true and false as 1
// and 0, a number cut toward zero, a text of an optional sign and digits
// (white space around it allowed) as its value; anything else (null, a
// list, a map, other texts, a number that is not finite) is none.
std::optional<int64_t> select_limit(const base::Json& limit);

// The refusal of a select body that is an XML SelectObjectContentRequest
// (what `aws s3api select-object-content` and the SDKs send: an SQL
// expression over CSV, JSON or Parquet input, answered as an event
// stream), which the services do not implement: 501 NotImplemented naming
// the JSON select they do answer. Nothing for any other body (a body that
// is no JSON is then refused as malformed JSON).
std::optional<Refusal> sql_select_refusal(base::BytesView body);

// Empty JSON values in the sense of a select request: null, false, 0, "",
// [] and {}.
bool is_empty_value(const base::Json& j);

// The answer of a select whose scan gave `rows` (cell texts, one per
// answer column; the scan may have kept only the first `cap`) of `matched`
// matching rows, and `stats`: "columns" names each of `columns` from
// `names` (entry i, when `names` has one) or as "c" and its index; "rows"
// the first `cap` rows with every cell's value (base::cell_json; with
// `empty_is_null`, the rows of a qjson archive, an empty cell is null);
// "row_count"; "truncated" when more rows matched than the cap let through;
// "stats".
base::Json select_answer(const std::vector<int64_t>& columns, const std::vector<std::string>& names,
                         const std::vector<std::vector<std::string>>& rows, uint64_t matched, base::Json stats,
                         int64_t cap, bool empty_is_null = false);

}  // namespace kz9_s3
