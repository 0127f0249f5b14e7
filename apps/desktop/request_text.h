// The readers of request text that the desktop server applies to what a
// browser (or anyone on the machine) sends: the request target, the
// query of the schema route, the upload's file name, the cross-site
// headers and the query body. None of them touches a file; every refusal
// is an error of the system's own kinds, which the handler answers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "query/queryable_codec.h"
#include "readers/column_ref.h"
#include "services/http/request.h"

namespace kz9_desktop {

// File name used when the client gives none (or one that names no file).
inline constexpr const char* DEFAULT_UPLOAD_NAME = "input.bin";
// Longest upload name taken, in bytes: the files made from it (the upload's
// temporary, "<name>.kz9", "<name>.brightfold.html") add to it, and a file
// name holds 255 bytes.
inline constexpr size_t MAX_UPLOAD_NAME = 200;
// Most rows a query answer may carry, and the default.
inline constexpr int64_t MAX_QUERY_LIMIT = 100000;
inline constexpr int64_t DEFAULT_QUERY_LIMIT = 1000;

// Path and query of a request target, split at the first "?" (no "?": an
// empty query). Nothing is decoded.
std::pair<std::string_view, std::string_view> split_target(std::string_view target);

// The query of the schema route as parameters: pieces split at "&"
// (empties skipped), a piece without "=" dropped, name and value with "+"
// as a blank and percent escapes decoded as UTF-8 (ill-formed bytes as
// U+FFFD), pairs with an empty value dropped, the first value of a
// repeated name kept.
std::map<std::string, std::string> decode_query(std::string_view query);

// The upload's file name from the first X-Filename value, which carries
// any byte outside printable ASCII as a percent escape (the page escapes
// every name so): percent escapes decoded as UTF-8 (ill-formed bytes as
// U+FFFD), then the text after the last "/"; DEFAULT_UPLOAD_NAME when the
// header is missing or that text is empty, ".", ".." or holds a NUL.
// ValueError "the upload's name is too long: N bytes (at most 200)" past
// MAX_UPLOAD_NAME.
std::string upload_name(const kz9_http::Headers& headers);
std::string upload_name(std::optional<std::string_view> header);

// True when a request must be refused as coming from another site: an
// Origin that is not this server's own (http://127.0.0.1, localhost or
// [::1] with `port`), or a Sec-Fetch-Site other than "same-origin" and
// "none". Requests without either header (curl, scripts) pass.
bool cross_site(const kz9_http::Headers& headers, uint16_t port);

// A query body, read.
struct QueryRequest {
  std::optional<std::string> path;  // "path" when it is a text
  std::string url;                  // "url" when it is a non-empty text
  kz9_readers::RefPredicates where;  // body order; all hold
  kz9::Projection select;           // absent: every column
  int64_t limit = DEFAULT_QUERY_LIMIT;  // 0..MAX_QUERY_LIMIT
};

// Reads a query body (empty: "{}"). Raises JSONDecodeError for text that
// is not JSON, ValueError for a body that is not an object, a "where"
// that is neither empty nor an object, a predicate that is not [low,
// high] or ["=", value], a "select" that is not a list of integers, a
// column reference of two or more "-" before digits, and a "limit" that
// is null, not an integer (a number is cut toward zero, a text of digits
// read) or negative; a limit past MAX_QUERY_LIMIT becomes it.
QueryRequest parse_query_body(std::string_view body);

// The "limit" member as read by parse_query_body.
int64_t query_limit(const base::Json& limit);

}  // namespace kz9_desktop
